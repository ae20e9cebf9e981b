// The fleet's route groups behind the real console frame over a real,
// migrated database, with an operator and a viewer signed in by cookie. For
// the fleet's tests only.
#pragma once

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "auth/password.h"
#include "base/time_source.h"
#include "commands/notifier.h"
#include "commands/store.h"
#include "fleet/groups_api.h"
#include "fleet/node_commands_api.h"
#include "http/client.h"
#include "http/mux.h"
#include "http/testing_server.h"
#include "panel/frame.h"
#include "panel/sessions.h"
#include "panel/signin.h"
#include "panel/testing_console.h"
#include "testing/engine_db.h"
#include "users/store.h"

namespace quarnel::fleet {

using panel::testing::Reply;

// Runs an HTTP server over a migrated database, with the sign-in, group and node-command routes
// installed in one frame, and keeps the cookies of two users made during setup. SetUp builds from
// the store outwards: the API objects take *st_, the frame registers them on mux_, the server
// takes the mux as its handler, and the client takes the server's URL. A test sends its requests
// through call() with operator_ or viewer_ as the cookie.
class FleetConsoleTest : public quarnel::testing::EngineDbTest {
 protected:
  void SetUp() override {
    EngineDbTest::SetUp();
    // An ASSERT that fails in the base SetUp returns from the base function alone, so without this
    // check the setup would go on without its database.
    if (HasFatalFailure()) return;
    st_ = OpenStore();
    ASSERT_NE(st_, nullptr);
    sessions_ = std::make_unique<panel::Sessions>(*st_, "test session key", true, SystemTime());
    frame_ = std::make_unique<panel::Frame>(*sessions_, nullptr);
    signin_ = std::make_unique<panel::SignInAPI>(*st_, *sessions_, SystemTime(), panel::SignInConfig{"1", nullptr, {}});
    // The groups take the fake clock while sessions and sign-in above run on system time, so the
    // cookies do not depend on clock_.
    groups_ = std::make_unique<GroupsAPI>(*st_, clock_);
    command_store_ = std::make_unique<commands::CommandStore>(*st_);
    commands_ = std::make_unique<NodeCommandsAPI>(*st_, *command_store_, notify_);
    ASSERT_TRUE(frame_->Install(*signin_).ok());
    ASSERT_TRUE(frame_->Install(*groups_).ok());
    ASSERT_TRUE(frame_->Install(*commands_).ok());
    installGroups(*frame_);
    ASSERT_TRUE(frame_->Register(mux_).ok());
    http::ServerOptions opts;
    opts.handler = mux_.AsHandler();
    server_ = std::make_unique<http::testing::RunningServer>(opts);
    console_ = std::make_unique<panel::testing::ConsoleClient>(server_->url());
    for (const char* role : {"operator", "viewer"}) {
      Result<std::string> hash = auth::HashPassword("password-1");
      ASSERT_TRUE(hash.ok());
      // The loop value serves both as user name and as role, which is why login("viewer") gives a
      // cookie with the viewer's rights.
      ASSERT_TRUE(users::UserStore(*st_).CreateUser(ctx_, role, "", "", role, *hash, "test").ok());
    }
    // Logging in is itself a request, so it has to follow both the server's start and the creation
    // of the users.
    operator_ = login("operator");
    viewer_ = login("viewer");
  }
  void TearDown() override {
    // The server goes before the store its handlers read from, and the store before the base class
    // takes down the database.
    server_.reset();
    st_.reset();
    EngineDbTest::TearDown();
  }

  // A test's own route groups, installed before the frame registers.
  virtual void installGroups(panel::Frame&) {}

  Reply call(const std::string& method, const std::string& path, const std::string& cookie,
             const std::string& body = "", std::string* set_cookie = nullptr) {
    return console_->Call(method, path, cookie, body, set_cookie);
  }
  std::string login(const std::string& user) { return console_->Login(user, "password-1"); }

  FakeTimeSource clock_{1'700'000'123'000};
  std::unique_ptr<store::Store> st_;
  std::unique_ptr<panel::Sessions> sessions_;
  std::unique_ptr<panel::Frame> frame_;
  std::unique_ptr<panel::SignInAPI> signin_;
  std::unique_ptr<GroupsAPI> groups_;
  commands::Notifier notify_;
  std::unique_ptr<commands::CommandStore> command_store_;
  std::unique_ptr<NodeCommandsAPI> commands_;
  http::Mux mux_;
  std::unique_ptr<http::testing::RunningServer> server_;
  std::unique_ptr<panel::testing::ConsoleClient> console_;
  std::string operator_, viewer_;
};

}  // namespace quarnel::fleet
