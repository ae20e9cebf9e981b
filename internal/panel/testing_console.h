// Test support: console requests as the console application sends them
// (JSON bodies, the session cookie) and sign-in by password, against a
// listener at a base URL; and such a listener for one route group. For
// tests only; one per test thread.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "base/context.h"
#include "base/mutex.h"
#include "base/time_source.h"
#include "http/client.h"
#include "http/mux.h"
#include "http/testing_server.h"
#include "panel/frame.h"
#include "panel/route_group.h"
#include "panel/sessions.h"
#include "panel/signin.h"

namespace quarnel::panel::testing {

struct Reply {
  int status = 0;
  nlohmann::json body;  // discarded when the reply is no JSON
  http::Headers header;
  std::string text;  // the body's bytes as they came
};

class ConsoleClient {
 public:
  // base: "http://127.0.0.1:port".
  explicit ConsoleClient(std::string base) : base_(std::move(base)) {}

  // The session cookie a reply set goes to set_cookie, when given.
  Reply Call(const std::string& method, const std::string& path, const std::string& cookie,
             const std::string& body = "", std::string* set_cookie = nullptr) {
    http::ClientRequest req;
    req.method = method;
    req.url = base_ + path;
    req.body = body;
    if (!body.empty()) req.header.Set("Content-Type", "application/json");
    if (!cookie.empty()) req.header.Set("Cookie", std::string(kSessionCookie) + "=" + cookie);
    Result<http::ClientResponse> resp = client_.Do(Context::Background(), req);
    EXPECT_TRUE(resp.ok()) << resp.error().message();
    if (!resp.ok()) return {};
    if (set_cookie != nullptr) {
      // Appended rather than concatenated: GCC 12 misreads the inlined
      // temporary as out of bounds (-Warray-bounds).
      std::string prefix(kSessionCookie);
      prefix.push_back('=');
      for (std::string_view sc : resp->header.Values("Set-Cookie")) {
        if (sc.starts_with(prefix)) *set_cookie = std::string(sc.substr(prefix.size(), sc.find(';') - prefix.size()));
      }
    }
    return {resp->status, nlohmann::json::parse(resp->body, nullptr, false), resp->header, resp->body};
  }

  // The session cookie of a sign-in that must succeed.
  std::string Login(const std::string& user, const std::string& password) {
    std::string cookie;
    Reply r =
        Call("POST", "/api/auth/login", "", nlohmann::json{{"username", user}, {"password", password}}.dump(), &cookie);
    EXPECT_EQ(r.status, 200) << r.body;
    return cookie;
  }

 private:
  std::string base_;
  http::Client client_;
};

// One console listener on loopback with the sign-in routes and one
// feature's route group behind the real frame; the group must outlive it.
class GroupConsole {
 public:
  GroupConsole(Sessions& sessions, store::Store& st, RouteGroup& group)
      : frame_(sessions, nullptr), signin_(st, sessions, SystemTime(), SignInConfig{"1", nullptr, {}}) {
    EXPECT_FALSE(frame_.Install(signin_));
    EXPECT_FALSE(frame_.Install(group));
    EXPECT_FALSE(frame_.Register(mux_));
    http::ServerOptions opts;
    opts.handler = mux_.AsHandler();
    opts.runs_inline = mux_.InlineRoutes();
    server_ = std::make_unique<http::testing::RunningServer>(opts);
    client_ = std::make_unique<ConsoleClient>(server_->url());
  }
  ConsoleClient& client() { return *client_; }
  // "http://127.0.0.1:port", for a client of a thread of its own.
  std::string url() const { return server_->url(); }

 private:
  Frame frame_;
  SignInAPI signin_;
  http::Mux mux_;
  std::unique_ptr<http::testing::RunningServer> server_;
  std::unique_ptr<ConsoleClient> client_;
};

// A listener on loopback serving mux with its inline routes, noting where
// each run of a handler took place: "io " on the connection's I/O thread,
// "worker " on the pool. The mux must outlive it.
class RunNotingServer {
 public:
  explicit RunNotingServer(http::Mux& mux) {
    http::ServerOptions o;
    o.handler = [this, &mux](http::ResponseWriter& w, http::Request& r) {
      {
        MutexLock lock(mu_);
        runs_ += r.OnIOThread() ? "io " : "worker ";
      }
      mux.ServeHTTP(w, r);
    };
    o.runs_inline = mux.InlineRoutes();
    server_ = std::make_unique<http::testing::RunningServer>(o);
  }
  std::string url() const { return server_->url(); }
  // The runs noted since the last call.
  std::string TakeRuns() {
    MutexLock lock(mu_);
    return std::exchange(runs_, "");
  }

 private:
  Mutex mu_;
  std::string runs_ QUARNEL_GUARDED_BY(mu_);
  std::unique_ptr<http::testing::RunningServer> server_;  // last: stops first
};

}  // namespace quarnel::panel::testing
