/*
 * Checks over real HTTP how the console application's files are served from an embedded tree:
 * content types, cache headers, the fallback to the index page, the refusal of unknown API paths,
 * and ETag and Range handling. Fetch starts a fresh server for each request and returns the
 * reply's parts, so the tests share no state but the constant file table.
 */
#include <gtest/gtest.h>

#include "http/client.h"
#include "http/testing_server.h"
#include "panel/frame.h"

namespace quarnel::panel {
namespace {

// The cases below take the index page's body from kFiles[3], so index.html must stay the fourth
// entry.
const embed::File kFiles[] = {
    {"assets/index-abc.css", "body{}"},
    {"assets/index-abc.js", "console.log(1)"},
    {"assets/logo.xyz", "?"},
    {"index.html", "<!doctype html><div id=root></div>"},
};

struct Got {
  int status;
  std::string type, cache, body;
  http::Headers header;
};

// A null tree stands for a binary built without the console. When the request itself fails, the
// failure is recorded and an empty Got with status 0 comes back. The server is declared after app,
// so it is destroyed before the app its handler refers to.
Got Fetch(const embed::Tree* tree, const std::string& path,
          std::vector<std::pair<std::string, std::string>> headers = {}) {
  ConsoleApp app(tree);
  http::ServerOptions opts;
  opts.handler = [&](http::ResponseWriter& w, http::Request& r) { app.Serve(w, r); };
  http::testing::RunningServer srv(opts);
  http::Client client;
  http::ClientRequest req;
  req.method = "GET";
  req.url = srv.url(path);
  for (auto& [k, v] : headers) req.header.Set(k, v);
  Result<http::ClientResponse> r = client.Do(Context(), req);
  EXPECT_TRUE(r.ok()) << r.error().message();
  if (!r.ok()) return {};
  return {r->status, std::string(r->header.Get("Content-Type")), std::string(r->header.Get("Cache-Control")), r->body,
          r->header};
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

TEST(ServeSPA, RangesAndRevalidation) {
  embed::Tree tree(kFiles);
  Got whole = Fetch(&tree, "/assets/index-abc.js");
  std::string etag(whole.header.Get("ETag"));
  // Fatal, because the revalidation checks below mean nothing without a tag.
  ASSERT_FALSE(etag.empty());
  // This request goes to a new server, so the tag must come out the same for the same file in each
  // instance.
  EXPECT_EQ(Fetch(&tree, "/assets/index-abc.js", {{"If-None-Match", etag}}).status, 304);
  EXPECT_EQ(Fetch(&tree, "/assets/index-abc.js", {{"If-None-Match", "\"other\""}}).status, 200);
  // Both ends of a byte range are inclusive: 0-6 is seven bytes, "console".
  Got part = Fetch(&tree, "/assets/index-abc.js", {{"Range", "bytes=0-6"}});
  EXPECT_EQ(part.status, 206);
  EXPECT_EQ(part.body, "console");
  EXPECT_NE(std::string(Fetch(&tree, "/assets/index-abc.css").header.Get("ETag")), etag);
}

}  // namespace
}  // namespace quarnel::panel
