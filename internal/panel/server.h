// The console Server: the one object behind the console listener. Every
// console API handler is a method of it; it carries the shared services and
// the session key. Built once at start-up; afterwards its fields do not
// change (the sign-in limiter has its own lock), so any request thread may
// use it.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/embed.h"
#include "base/error.h"
#include "events/feed.h"
#include "http/mux.h"
#include "http/server.h"
#include "store/events.h"
#include "store/store.h"

namespace quarnel::panel {

// Role text to rank: "admin" 3, "operator" 2, "customer" 0, anything else 1.
// Exact and case-sensitive.
int roleRank(std::string_view role);

// Bounds how many failed-sign-in audit events one host can add: 10 a minute.
class loginLimiter {
 public:
  bool allow(const std::string& key, int64_t now_unix);

 private:
  std::mutex mu;
  std::map<std::string, std::vector<int64_t>> hits;  // guarded by mu; Unix seconds
};

class Server {
 public:
  store::Store* Store = nullptr;
  std::string Secret;  // the session signing key; never logged or returned
  bool InsecureCookies = false;
  std::string Version;
  std::string PublicURL;
  events::Hub* Hub = nullptr;
  events::Feed* Feed = nullptr;
  std::string SentryDSN;
  std::string Environment;
  // The console application; null when this build carries none.
  const embed::Tree* UI = nullptr;
  // The organisation of a customer login and that organisation's status;
  // empty until the organisations feature provides them, which means "none".
  std::function<Result<std::string>(const Context&, const std::string& login)> OrgForLogin;
  std::function<Result<std::string>(const Context&, const std::string& org_id)> OrgStatus;
  // Cookie expiry, the limiter and the failed-sign-in delay read this clock.
  const Clock* clock = &SystemClock();
  // The enrolment service, command notifier, secret relay, mail service,
  // scheduler and extension host join here as their features are built.

  // Registers every route of the core and commercial tables whose handler
  // exists, then the commercial table (registerCommercial).
  Error Routes(http::Mux& mux);
  Error registerCommercial(http::Mux& mux);
  // The names of table handlers not registered (built by later features).
  std::vector<std::string> MissingHandlers() const;

  http::Handler requireRole(int min_rank, http::Handler next);
  http::Handler publicJSON(http::Handler next);

  // The catch-all "/": the console application and 404 for unknown API paths.
  void ServeSPA(http::ResponseWriter& w, http::Request& r);

  // Session cookie.
  std::string sign(std::string_view text) const;
  void setSession(http::ResponseWriter& w, http::Request& r, const std::string& username);
  std::optional<std::string> sessionUser(http::Request& r);

  void audit(http::Request& r, const store::EventSpec& spec);

  // Handlers.
  void clientConfig(http::ResponseWriter& w, http::Request& r);
  void marketplaceCategories(http::ResponseWriter& w, http::Request& r);
  void login(http::ResponseWriter& w, http::Request& r);
  void logout(http::ResponseWriter& w, http::Request& r);
  void me(http::ResponseWriter& w, http::Request& r);
  void listUsers(http::ResponseWriter& w, http::Request& r);
  void createUser(http::ResponseWriter& w, http::Request& r);
  void updateUser(http::ResponseWriter& w, http::Request& r);
  void deleteUser(http::ResponseWriter& w, http::Request& r);

 private:
  using Method = void (Server::*)(http::ResponseWriter&, http::Request&);
  static const std::map<std::string_view, Method>& Handlers();
  Error Register(http::Mux& mux, const std::vector<struct RouteSpec>& table);

  loginLimiter limiter_;
};

// Refuses state-changing requests from other sites: 403 "cross-origin
// request blocked".
http::Handler protectBrowserMutation(http::Handler next);

// The warning the node handlers add when the public URL is a loopback one.
std::string loopbackWarning(std::string_view public_url);

inline constexpr std::string_view kSessionCookie = "quarnel_session";
inline constexpr int64_t kSessionSeconds = 12 * 3600;

}  // namespace quarnel::panel
