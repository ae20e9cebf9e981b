// Sign-in, sign-out and "who am I": the console's session routes, and the
// bounds on failed sign-ins. A failed sign-in is answered after a delay from
// a timer, so no worker waits; an address with too many recent failures is
// refused (429) before any password is checked; a user name with too many is
// only slowed, so that nobody can lock a real user out from elsewhere.
// Built once at start-up; the limiter has its own lock, so any request
// thread may use it.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/failure_window.h"
#include "panel/route_group.h"
#include "panel/sessions.h"
#include "store/events.h"

namespace quarnel::panel {

// The organisation of a customer login and that organisation's status; the
// organisations feature provides them. Absent means "none".
class CustomerOrgs {
 public:
  virtual ~CustomerOrgs() = default;
  virtual Result<std::string> OrgForLogin(const Context& ctx, const std::string& login) = 0;
  virtual Result<std::string> OrgStatus(const Context& ctx, const std::string& org_id) = 0;
  // The answer OrgForLogin would give from memory; nullopt when it would
  // read the store. Never waits.
  virtual std::optional<std::string> HeldOrgForLogin(const std::string& /*login*/) { return std::nullopt; }
  // Whether HeldOrgForLogin can answer at all.
  virtual bool HoldsInMemory() const { return false; }
};

struct SignInLimits {
  std::chrono::seconds window{60};
  // Failures per address inside the window before it is refused.
  int per_address = 10;
  // Failures per user name inside the window before its failures are slowed.
  int per_name = 10;
  std::chrono::milliseconds delay{400};
  std::chrono::milliseconds slowed_delay{3000};
};

struct SignInConfig {
  std::string version;           // the engine's, shown by "GET /api/me"
  CustomerOrgs* orgs = nullptr;  // may be absent
  SignInLimits limits;
};

class SignInAPI : public RouteGroup {
 public:
  SignInAPI(store::Store& st, const Sessions& sessions, const TimeSource& clock, SignInConfig config);
  std::string_view Name() const override { return "session"; }
  std::vector<Route> Routes() override;

 private:
  void Login(http::ResponseWriter& w, http::Request& r);
  void Logout(http::ResponseWriter& w, http::Request& r);
  void Me(http::ResponseWriter& w, http::Request& r, const Caller& caller);
  // False after answering: the login's organisation is not "active" (403)
  // or cannot be read (503). A login of no organisation may sign in.
  bool CustomerMaySignIn(http::ResponseWriter& w, http::Request& r, const std::string& username);
  // Answers 401 "invalid username or password" after d, from a timer.
  void FailLater(http::ResponseWriter& w, std::chrono::milliseconds d);

  store::Store& store_;
  users::UserStore users_;
  const Sessions& sessions_;
  const TimeSource& clock_;
  SignInConfig config_;
  FailureWindow by_address_;
  FailureWindow by_name_;
};

}  // namespace quarnel::panel
