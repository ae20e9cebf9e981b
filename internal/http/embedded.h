// One server for a web application compiled into the binary: its files with
// byte ranges and revalidation (entity tags made once from their content),
// and the page shell for every other path so that client-side routes load
// the application. Built once at start-up; immutable, safe from any thread.
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "base/embed.h"
#include "http/server.h"

namespace quarnel::http {

struct EmbeddedAppOptions {
  // The plain-text 500 reply when the application is not in this build.
  std::string missing_message;
  // Files whose extension has no known type get none (the server then picks
  // one from the content) instead of "application/octet-stream".
  bool untyped_unknown = false;
};

class EmbeddedApp {
 public:
  // tree may be null (a build without the application); it must outlive this.
  EmbeddedApp(const embed::Tree* tree, EmbeddedAppOptions options);

  // The file at the cleaned path, else "index.html" as
  // "text/html; charset=utf-8"; the shell is always revalidated
  // ("Cache-Control: no-cache"), assets carry their hashed names.
  void Serve(ResponseWriter& w, const Request& r) const;

 private:
  void ServeFile(ResponseWriter& w, const Request& r, const embed::File& f, std::string_view type) const;

  const embed::Tree* tree_;
  EmbeddedAppOptions options_;
  std::map<std::string_view, std::string> etags_;  // by path; filled in the constructor
};

// "/" + path with ".", ".." and repeated slashes resolved lexically, then the
// leading "/" dropped: the result never leaves the application's folder.
std::string CleanAppPath(std::string_view path);

}  // namespace quarnel::http
