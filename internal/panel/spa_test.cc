#include <gtest/gtest.h>

#include "http/client.h"
#include "http/testing_server.h"
#include "panel/server.h"

namespace quarnel::panel {
namespace {

const embed::File kFiles[] = {
    {"assets/index-abc.css", "body{}"},
    {"assets/index-abc.js", "console.log(1)"},
    {"assets/logo.xyz", "?"},
    {"index.html", "<!doctype html><div id=root></div>"},
};

struct Got {
  int status;
  std::string type, cache, body;
};

Got Fetch(const embed::Tree* tree, const std::string& path) {
  Server s;
  s.UI = tree;
  http::ServerOptions opts;
  opts.handler = [&](http::ResponseWriter& w, http::Request& r) { s.ServeSPA(w, r); };
  http::testing::RunningServer srv(opts);
  http::Client client;
  Result<http::ClientResponse> r = client.Get(Context(), srv.url(path));
  EXPECT_TRUE(r.ok()) << r.error().message();
  if (!r.ok()) return {};
  return {r->status, std::string(r->header.Get("Content-Type")), std::string(r->header.Get("Cache-Control")), r->body};
}

TEST(ServeSPA, FilesFallbackAndMissingTree) {
  embed::Tree tree(kFiles);
  struct Case {
    std::string path;
    int status;
    std::string type, cache, body;
  } cases[] = {
      {"/", 200, "text/html; charset=utf-8", "no-cache", std::string(kFiles[3].data)},
      {"/nodes/n1", 200, "text/html; charset=utf-8", "no-cache", std::string(kFiles[3].data)},
      {"/assets", 200, "text/html; charset=utf-8", "no-cache", std::string(kFiles[3].data)},
      {"/assets/index-abc.js", 200, "text/javascript; charset=utf-8", "", "console.log(1)"},
      {"/x/../assets//index-abc.css", 200, "text/css; charset=utf-8", "", "body{}"},
      {"/../../../etc/passwd", 200, "text/html; charset=utf-8", "no-cache", std::string(kFiles[3].data)},
      // No type from the table: the HTTP layer sniffs one, as for any reply.
      {"/assets/logo.xyz", 200, "text/plain; charset=utf-8", "", "?"},
      {"/api/nothing", 404, "application/json", "", "{\"error\":\"no such API route\"}\n"},
  };
  for (const Case& c : cases) {
    Got g = Fetch(&tree, c.path);
    EXPECT_EQ(g.status, c.status) << c.path;
    EXPECT_EQ(g.type, c.type) << c.path;
    EXPECT_EQ(g.cache, c.cache) << c.path;
    EXPECT_EQ(g.body, c.body) << c.path;
  }
  Got none = Fetch(nullptr, "/");
  EXPECT_EQ(none.status, 500);
  EXPECT_EQ(none.body, "console UI is not built into this binary\n");
}

}  // namespace
}  // namespace quarnel::panel
