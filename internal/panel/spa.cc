// The console application from the binary, and the two small configuration
// replies it reads.
#include <vector>

#include "panel/reply.h"
#include "panel/server.h"

namespace quarnel::panel {

namespace {

// "/" + path with ".", ".." and repeated slashes resolved lexically, then the
// leading "/" dropped: the result never leaves the application's folder.
std::string CleanPath(std::string_view path) {
  // Works segment by segment: ".." pops the last kept segment, or is dropped when none is left.
  // "/x/../assets//index-abc.css" keeps x, pops it, then keeps assets and index-abc.css, giving
  // "assets/index-abc.css". The views point into path, so only the final join copies.
  std::vector<std::string_view> parts;
  size_t i = 0;
  // A path ending in "/" gets one more round with an empty segment; the last round leaves i at
  // size + 1, which ends the loop.
  while (i <= path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    std::string_view seg = path.substr(i, j - i);
    if (seg == "..") {
      if (!parts.empty()) parts.pop_back();
    } else if (!seg.empty() && seg != ".") {
      parts.push_back(seg);
    }
    i = j + 1;
  }
  std::string out;
  for (std::string_view p : parts) {
    if (!out.empty()) out += '/';
    out += p;
  }
  return out;
}

void WriteFile(http::ResponseWriter& w, const embed::File& f, std::string_view type, bool no_cache) {
  // Headers must be set before WriteHeader. An empty type leaves Content-Type unset here.
  if (!type.empty()) w.Header().Set("Content-Type", type);
  if (no_cache) w.Header().Set("Cache-Control", "no-cache");
  w.WriteHeader(200);
  (void)w.Write(f.data);
}

struct ClientConfig {
  std::string sentry_dsn, environment, version;
};
template <class F>
void JsonFields(F& f, ClientConfig& c) {
  f("sentry_dsn", c.sentry_dsn);
  f("environment", c.environment);
  f("version", c.version);
}

struct Category {
  std::string id, label, icon;
};
template <class F>
void JsonFields(F& f, Category& c) {
  f("id", c.id);
  f("label", c.label);
  f("icon", c.icon, json::kOmitEmpty);
}

struct Categories {
  std::vector<Category> categories;
};
template <class F>
void JsonFields(F& f, Categories& c) {
  f("categories", c.categories);
}

}  // namespace

void Server::ServeSPA(http::ResponseWriter& w, http::Request& r) {
  // Tested before the file lookup, so a mistyped API call gets a JSON 404 and not the index page
  // with status 200.
  if (r.Path().substr(0, 5) == "/api/") {
    writeErr(w, 404, "no such API route");
    return;
  }
  std::string path = CleanPath(r.Path());
  if (path.empty()) path = "index.html";
  const embed::File* f = UI ? UI->Find(path) : nullptr;
  if (f != nullptr) {
    std::string_view type = embed::ContentType(path);
    if (type == "application/octet-stream") type = "";  // unknown extension: no header
    WriteFile(w, *f, type, path == "index.html");
    return;
  }
  // A path that names no file, such as "/nodes/n1", still gets the index page with status 200, so
  // the application can be opened at its own deep links.
  const embed::File* index = UI ? UI->Find("index.html") : nullptr;
  if (index != nullptr) {
    WriteFile(w, *index, "text/html; charset=utf-8", true);
    return;
  }
  http::ErrorText(w, 500, "console UI is not built into this binary");
}

void Server::clientConfig(http::ResponseWriter& w, http::Request& r) {
  // The members are all strings, so values given in the wrong order would still compile.
  writeJSON(w, ClientConfig{SentryDSN, Environment, Version});
}

void Server::marketplaceCategories(http::ResponseWriter& w, http::Request& r) {
  // Built on the first request and shared read-only afterwards; C++ makes the initialisation of a
  // local static thread-safe.
  static const Categories kCategories{{
      {"platform", "Platform", "apps-24-regular"},
      {"compute", "Compute", "server-24-regular"},
      {"networking", "Networking", "globe-24-regular"},
      {"storage", "Storage", "storage-24-regular"},
      {"monitoring", "Monitoring", "pulse-24-regular"},
      {"security", "Security", "shield-keyhole-24-regular"},
      {"email", "Email", "mail-24-regular"},
  }};
  writeJSON(w, kCategories);
}

}  // namespace quarnel::panel
