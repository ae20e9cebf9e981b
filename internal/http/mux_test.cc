/*
 * Tests routing from the outside: patterns go into a Mux, a running server serves through it, and
 * requests sent over one raw connection show which route was chosen. The handlers made by Named
 * put their route's name and captured parameters into the body, so a wrong choice shows up as a
 * different text. Pattern refusal and path cleaning need no server and are tested by direct calls.
 */
#include "http/mux.h"
#include "base/path.h"

#include <gtest/gtest.h>

#include "http/testing_server.h"

namespace quarnel::http {
namespace {

using testing::RawConn;
using testing::RunningServer;

// Appends ":value" for each non-empty "id" or "path" parameter, so "/api/nodes/7" gives "node:7".
// Other parameters are not echoed: "{kind}" matching "groups" leaves just "kindstream".
Handler Named(std::string name) {
  return [name](ResponseWriter& w, Request& r) {
    std::string out = name;
    for (const char* p : {"id", "path"}) {
      if (!r.PathValue(p).empty()) out += ":" + std::string(r.PathValue(p));
    }
    (void)w.Write(out);
  };
}

struct Exchange {
  int status;
  std::string body;
  std::string location;
  std::string allow;
};

// One request and its reply; the reply is read before returning, so calls can follow one another
// on the same connection. ReadResponse is told about HEAD because such a reply has no body to wait
// for, whatever its headers say. A failed read is recorded and yields status 0 with empty strings.
Exchange Send(RawConn& c, std::string_view method, std::string_view target) {
  std::string req = std::string(method) + " " + std::string(target) + " HTTP/1.1\r\nHost: t\r\n\r\n";
  EXPECT_FALSE(c.Send(req));
  auto r = c.ReadResponse(method == "HEAD");
  EXPECT_TRUE(r.ok()) << r.error().message();
  if (!r.ok()) return {};
  return {r->status, r->body, std::string(r->headers.Get("Location")), std::string(r->headers.Get("Allow"))};
}

// "/" takes any method and the whole tree, so no case here ends in 404 or 405; a request that
// misses the narrower patterns answers "root" instead.
TEST(Mux, MostSpecificPatternWins) {
  Mux mux;
  for (auto [pattern, name] : std::vector<std::pair<std::string, std::string>>{
           {"/", "root"},
           {"GET /api/nodes", "list"},
           {"POST /api/nodes", "create"},
           {"GET /api/nodes/{id}", "node"},
           {"PATCH /api/nodes/{id}", "patch"},
           {"GET /api/nodes/special", "special"},
           {"GET /api/nodes/{id}/stream", "stream"},
           {"GET /api/{kind}/stream", "kindstream"},
           {"/api/setup/", "setup"},
           {"GET /files/{path...}", "files"},
           {"GET /exact/{$}", "exact"},
           {"HEAD /api/nodes/head", "explicit-head"},
       }) {
    // An Error converts to true on failure, so ASSERT_FALSE means the pattern was accepted.
    ASSERT_FALSE(mux.Handle(pattern, Named(name))) << pattern;
  }
  // The handler refers to mux, so mux is declared first and destroyed after the server.
  RunningServer s([&] {
    ServerOptions o;
    o.handler = mux.AsHandler();
    return o;
  }());
  struct Case {
    std::string method, target;
    int status;
    std::string body;
    // Empty by default, so rows without a redirect also assert that no Location was sent.
    std::string location = "";
  };
  // "/api/nodes/stream" fits both "/api/nodes/{id}" and "/api/{kind}/stream"; in the second
  // segment the literal "nodes" beats "{kind}", which gives "node:stream". The redirect rows show
  // that the cleaned path keeps its query.
  const std::vector<Case> cases = {
      {"GET", "/api/nodes", 200, "list"},
      {"POST", "/api/nodes", 200, "create"},
      {"DELETE", "/api/nodes", 200, "root"},  // no DELETE pattern: the catch-all takes it
      {"GET", "/api/nodes/7", 200, "node:7"},
      {"PATCH", "/api/nodes/7", 200, "patch:7"},
      {"GET", "/api/nodes/special", 200, "special"},  // literal beats parameter
      {"GET", "/api/nodes/a%2Fb", 200, "node:a/b"},   // an escaped slash stays in its segment
      {"GET", "/api/nodes/", 200, "root"},            // a parameter never matches an empty segment
      {"GET", "/api/nodes/7/stream", 200, "stream:7"},
      {"GET", "/api/groups/stream", 200, "kindstream"},
      {"GET", "/api/nodes/stream", 200, "node:stream"},  // leftmost literal decides
      {"HEAD", "/api/nodes/7", 200, ""},                 // GET answers HEAD, without a body
      {"HEAD", "/api/nodes/head", 200, ""},
      {"GET", "/api/nodes/head", 200, "node:head"},
      {"GET", "/api/setup/deep/er", 200, "setup"},
      {"POST", "/api/setup/", 200, "setup"},
      {"GET", "/api/setup", 301, "", "/api/setup/"},
      {"GET", "/files/a/b/c.txt", 200, "files:a/b/c.txt"},
      {"GET", "/exact/", 200, "exact"},
      {"GET", "/exact/more", 200, "root"},
      {"GET", "/a/../api/nodes", 301, "", "/api/nodes"},
      {"GET", "//api/nodes?x=1", 301, "", "/api/nodes?x=1"},
      {"GET", "/nothing/here", 200, "root"},
  };
  auto c = RawConn::Dial(s.addr());
  ASSERT_TRUE(c.ok());
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.method + " " + tc.target);
    Exchange got = Send(**c, tc.method, tc.target);
    EXPECT_EQ(got.status, tc.status);
    // Redirect bodies are not compared; status and Location describe those replies.
    if (tc.status == 200) {
      EXPECT_EQ(got.body, tc.body);
    }
    EXPECT_EQ(got.location, tc.location);
  }
}

TEST(Mux, UnmatchedPathsAnswer404AndOtherMethods405) {
  Mux mux;
  ASSERT_FALSE(mux.Handle("GET /api/nodes/{id}", Named("get")));
  ASSERT_FALSE(mux.Handle("PATCH /api/nodes/{id}", Named("patch")));
  RunningServer s([&] {
    ServerOptions o;
    o.handler = mux.AsHandler();
    return o;
  }());
  auto c = RawConn::Dial(s.addr());
  ASSERT_TRUE(c.ok());
  Exchange e = Send(**c, "DELETE", "/api/nodes/7");
  EXPECT_EQ(e.status, 405);
  // Allow joins the methods of the patterns that fit the path; HEAD is there because GET answers
  // it.
  EXPECT_EQ(e.allow, "GET, HEAD, PATCH");
  EXPECT_EQ(e.body, "Method Not Allowed\n");
  e = Send(**c, "GET", "/api/other");
  EXPECT_EQ(e.status, 404);
  EXPECT_EQ(e.body, "404 page not found\n");

  // The server's handler goes through mux, so replies replaced now show in the next requests. The
  // earlier exchanges have been read to their end by this point.
  mux.SetNotFound([](ResponseWriter& w, Request&) { ErrorText(w, 404, "no such API route"); });
  mux.SetMethodNotAllowed(
      [](ResponseWriter& w, Request& r) { ErrorText(w, 405, std::string(r.Method()) + " refused"); });
  EXPECT_EQ(Send(**c, "GET", "/api/other").body, "no such API route\n");
  e = Send(**c, "DELETE", "/api/nodes/7");
  EXPECT_EQ(e.body, "DELETE refused\n");
  EXPECT_EQ(e.allow, "GET, HEAD, PATCH");
}

TEST(Mux, BadAndConflictingPatternsAreRefused) {
  Mux mux;
  ASSERT_FALSE(mux.Handle("GET /a/{x}", Named("a")));
  ASSERT_FALSE(mux.Handle("/a/{x}", Named("any method is another pattern")));
  // "GET /a/{y}" conflicts with "GET /a/{x}" because a parameter's name does not change what it
  // matches. The others are malformed, for instance a rest parameter before the end, a parameter
  // filling only part of a segment, or a name used twice.
  for (std::string bad : {"GET /a/{y}", "GET", "GET a", "get /x", "/a/{x...}/b", "/a{x}", "/{x}/{x}", "/a//b", "/{$}",
                          "/a/{$}/b", "/{}"}) {
    EXPECT_TRUE(mux.Handle(bad, Named("bad"))) << bad;
  }
  EXPECT_TRUE(mux.Handle("/ok", nullptr));
}

// A ".." at the root stays there: "/a/b/../../.." drops "b", then "a", then has nothing left to
// drop and gives "/". A final slash survives, but a final ".." leaves none.
TEST(CleanPath, ResolvesDotsAndSlashes) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", "/"},         {"/", "/"},           {"/a/b", "/a/b"},       {"/a/b/", "/a/b/"},
      {"//a", "/a"},     {"/a/./b", "/a/b"},   {"/a/../b", "/b"},      {"/../a", "/a"},
      {"/a/b/..", "/a"}, {"/a//b//", "/a/b/"}, {"/a/b/../../..", "/"},
  };
  for (auto& [in, want] : cases) EXPECT_EQ(CleanRootedPath(in), want) << in;
}

}  // namespace
}  // namespace quarnel::http
