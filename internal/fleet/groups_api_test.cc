// The groups routes behind the real console frame, signed in with a cookie,
// over a real, migrated database.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "auth/password.h"
#include "base/time_source.h"
#include "fleet/groups_api.h"
#include "http/client.h"
#include "http/mux.h"
#include "http/testing_server.h"
#include "panel/frame.h"
#include "panel/sessions.h"
#include "panel/signin.h"
#include "testing/engine_db.h"

namespace quarnel::fleet {
namespace {

struct Reply {
  int status = 0;
  nlohmann::json body;
};

class GroupsAPITest : public quarnel::testing::EngineDbTest {
 protected:
  void SetUp() override {
    EngineDbTest::SetUp();
    if (HasFatalFailure()) return;
    st_ = OpenStore();
    ASSERT_NE(st_, nullptr);
    sessions_ = std::make_unique<panel::Sessions>(*st_, "test session key", true, SystemClock());
    frame_ = std::make_unique<panel::Frame>(*sessions_, nullptr);
    signin_ =
        std::make_unique<panel::SignInAPI>(*st_, *sessions_, SystemClock(), panel::SignInConfig{"1", nullptr, {}});
    groups_ = std::make_unique<GroupsAPI>(*st_, clock_);
    ASSERT_TRUE(frame_->Install(*signin_).ok());
    ASSERT_TRUE(frame_->Install(*groups_).ok());
    ASSERT_TRUE(frame_->Register(mux_).ok());
    http::ServerOptions opts;
    opts.handler = mux_.AsHandler();
    server_ = std::make_unique<http::testing::RunningServer>(opts);
    for (const char* role : {"operator", "viewer"}) {
      Result<std::string> hash = auth::HashPassword("password-1");
      ASSERT_TRUE(hash.ok());
      ASSERT_TRUE(st_->CreateUser(ctx_, role, "", "", role, *hash, "test").ok());
    }
    operator_ = login("operator");
    viewer_ = login("viewer");
  }
  void TearDown() override {
    server_.reset();
    st_.reset();
    EngineDbTest::TearDown();
  }

  Reply call(const std::string& method, const std::string& path, const std::string& cookie,
             const std::string& body = "", std::string* set_cookie = nullptr) {
    http::ClientRequest req;
    req.method = method;
    req.url = server_->url(path);
    req.body = body;
    if (!body.empty()) req.header.Set("Content-Type", "application/json");
    if (!cookie.empty()) req.header.Set("Cookie", std::string(panel::kSessionCookie) + "=" + cookie);
    Result<http::ClientResponse> resp = client_.Do(ctx_, req);
    EXPECT_TRUE(resp.ok()) << resp.error().message();
    if (!resp.ok()) return {};
    if (set_cookie != nullptr) {
      for (std::string_view sc : resp->header.Values("Set-Cookie")) {
        std::string prefix = std::string(panel::kSessionCookie) + "=";
        if (sc.starts_with(prefix)) *set_cookie = std::string(sc.substr(prefix.size(), sc.find(';') - prefix.size()));
      }
    }
    return {resp->status, nlohmann::json::parse(resp->body, nullptr, false)};
  }
  std::string login(const std::string& user) {
    std::string cookie;
    Reply r = call("POST", "/api/auth/login", "", nlohmann::json{{"username", user}, {"password", "password-1"}}.dump(),
                   &cookie);
    EXPECT_EQ(r.status, 200) << r.body;
    return cookie;
  }

  FakeTimeSource clock_{1'700'000'123'000};
  std::unique_ptr<store::Store> st_;
  std::unique_ptr<panel::Sessions> sessions_;
  std::unique_ptr<panel::Frame> frame_;
  std::unique_ptr<panel::SignInAPI> signin_;
  std::unique_ptr<GroupsAPI> groups_;
  http::Mux mux_;
  std::unique_ptr<http::testing::RunningServer> server_;
  http::Client client_;
  std::string operator_, viewer_;
};

TEST_F(GroupsAPITest, OperatorsManageGroupsAndViewersList) {
  Reply empty = call("GET", "/api/groups", viewer_);
  EXPECT_EQ(empty.status, 200);
  EXPECT_EQ(empty.body, nlohmann::json::parse(R"({"groups":[]})"));

  Reply created = call("POST", "/api/groups", operator_, R"({"name":" Web ","color":"#ff0000"})");
  ASSERT_EQ(created.status, 200) << created.body;
  const nlohmann::json& g = created.body["group"];
  EXPECT_EQ(g["name"], "Web");
  EXPECT_EQ(g["color"], "#ff0000");
  EXPECT_EQ(g["created"], 1'700'000'123);
  EXPECT_EQ(g["nodes"], 0);
  const std::string id = g["id"];
  for (const char* name : {"a", "b", "c"}) ASSERT_TRUE(st_->CreateNode(ctx_, name, "", 0, 1, "", id, "t").ok());

  Reply listed = call("GET", "/api/groups", viewer_);
  ASSERT_EQ(listed.status, 200);
  EXPECT_EQ(listed.body["groups"][0]["nodes"], 3);

  Reply renamed = call("PATCH", "/api/groups/" + id, operator_, R"({"name":"Edge","color":""})");
  ASSERT_EQ(renamed.status, 200) << renamed.body;
  EXPECT_EQ(renamed.body["group"]["name"], "Edge");
  EXPECT_EQ(renamed.body["group"]["nodes"], 0);
  Reply unchanged = call("PATCH", "/api/groups/" + id, operator_, R"({"name":"Edge","color":""})");
  EXPECT_EQ(unchanged.status, 200);
  EXPECT_EQ(unchanged.body["group"]["name"], "Edge");
  EXPECT_EQ(Count("SELECT count(*) FROM events WHERE event_type = 'group.updated'"), 1);

  Reply deleted = call("DELETE", "/api/groups/" + id, operator_);
  EXPECT_EQ(deleted.status, 200);
  EXPECT_EQ(deleted.body, nlohmann::json::parse(R"({"ok":true})"));
}

TEST_F(GroupsAPITest, RefusalsAndRoles) {
  ASSERT_EQ(call("POST", "/api/groups", operator_, R"({"name":"Web"})").status, 200);
  std::string id = call("GET", "/api/groups", viewer_).body["groups"][0]["id"];
  struct Case {
    std::string label, method, path, cookie, body;
    int status;
    std::string error;
  };
  const Case cases[] = {
      {"taken name", "POST", "/api/groups", operator_, R"({"name":"Web"})", 409,
       "a group with that name already exists"},
      {"blank name", "POST", "/api/groups", operator_, R"({"name":"  "})", 400, "group name is required"},
      {"bad JSON", "POST", "/api/groups", operator_, "{", 400, "bad request"},
      {"viewer creates", "POST", "/api/groups", viewer_, R"({"name":"Other"})", 403, "insufficient role"},
      {"not signed in", "GET", "/api/groups", "", "", 401, "not signed in"},
      {"unknown group", "PATCH", "/api/groups/missing", operator_, R"({"name":"X"})", 404, "no such group"},
      {"blank rename", "PATCH", "/api/groups/" + id, operator_, R"({"name":""})", 400, "group name is required"},
      {"viewer deletes", "DELETE", "/api/groups/" + id, viewer_, "", 403, "insufficient role"},
      {"unknown deletion", "DELETE", "/api/groups/missing", operator_, "", 404, "no such group"},
  };
  for (const Case& c : cases) {
    Reply r = call(c.method, c.path, c.cookie, c.body);
    EXPECT_EQ(r.status, c.status) << c.label << ": " << r.body;
    EXPECT_EQ(r.body["error"], c.error) << c.label;
  }
  ASSERT_EQ(call("POST", "/api/groups", operator_, R"({"name":"Other"})").status, 200);
  Reply clash = call("PATCH", "/api/groups/" + id, operator_, R"({"name":"Other"})");
  EXPECT_EQ(clash.status, 409);
  EXPECT_EQ(clash.body["error"], "a group with that name already exists");
}

}  // namespace
}  // namespace quarnel::fleet
