// The fleet's route groups behind the real console frame over a real,
// migrated database, with an operator and a viewer signed in by cookie. For
// the fleet's tests only.
#pragma once

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "auth/password.h"
#include "base/time_source.h"
#include "commands/notifier.h"
#include "fleet/groups_api.h"
#include "fleet/node_commands_api.h"
#include "http/client.h"
#include "http/mux.h"
#include "http/testing_server.h"
#include "panel/frame.h"
#include "panel/sessions.h"
#include "panel/signin.h"
#include "testing/engine_db.h"

namespace quarnel::fleet {

struct Reply {
  int status = 0;
  nlohmann::json body;
};

class FleetConsoleTest : public quarnel::testing::EngineDbTest {
 protected:
  void SetUp() override {
    EngineDbTest::SetUp();
    if (HasFatalFailure()) return;
    st_ = OpenStore();
    ASSERT_NE(st_, nullptr);
    sessions_ = std::make_unique<panel::Sessions>(*st_, "test session key", true, SystemTime());
    frame_ = std::make_unique<panel::Frame>(*sessions_, nullptr);
    signin_ = std::make_unique<panel::SignInAPI>(*st_, *sessions_, SystemTime(), panel::SignInConfig{"1", nullptr, {}});
    groups_ = std::make_unique<GroupsAPI>(*st_, clock_);
    commands_ = std::make_unique<NodeCommandsAPI>(*st_, notify_);
    ASSERT_TRUE(frame_->Install(*signin_).ok());
    ASSERT_TRUE(frame_->Install(*groups_).ok());
    ASSERT_TRUE(frame_->Install(*commands_).ok());
    installGroups(*frame_);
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

  // A test's own route groups, installed before the frame registers.
  virtual void installGroups(panel::Frame&) {}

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
      // Appended rather than concatenated: GCC 12 misreads the inlined
      // temporary as out of bounds (-Warray-bounds).
      std::string prefix(panel::kSessionCookie);
      prefix.push_back('=');
      for (std::string_view sc : resp->header.Values("Set-Cookie")) {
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
  commands::Notifier notify_;
  std::unique_ptr<NodeCommandsAPI> commands_;
  http::Mux mux_;
  std::unique_ptr<http::testing::RunningServer> server_;
  http::Client client_;
  std::string operator_, viewer_;
};

}  // namespace quarnel::fleet
