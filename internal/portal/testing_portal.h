// A billed database with the commercial services as start-up builds them,
// staff logins of each role, and owner, admin and member logins of a
// customer organisation (org_1) and of a reseller (org_r); and one route
// group served behind the real console frame, signed in as any of them.
// For tests only; used from the test's thread.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <memory>
#include <string>

#include "accounts/store.h"
#include "auth/password.h"
#include "dovrin-db-clients/literal.h"
#include "invoicing/testing_billed.h"
#include "orgs/customer_orgs.h"
#include "panel/route_group.h"
#include "panel/sessions.h"
#include "panel/testing_console.h"
#include "planchange/testing_planchange.h"
#include "portal/access.h"
#include "users/store.h"

namespace quarnel::portal::testing {

inline constexpr const char* kPassword = "portal-password-1";

class PortalConsoleTest : public invoicing::testing::BilledDbTest {
 protected:
  void SetUp() override {
    BilledDbTest::SetUp();
    if (HasFatalFailure()) return;
    Org("org_r", "unlimited", 0, true);
    Exec("UPDATE organizations SET kind='reseller' WHERE org_id='org_r'");
    changes_ = std::make_unique<planchange::testing::Changes>(*st_, nullptr);
    customer_orgs_ = std::make_unique<orgs::CustomerOrgs>(logins(), changes_->signup.orgs.accounts);
    guards_ = std::make_unique<Guards>(customer_orgs_.get(), changes_->invoicing.subs.views, logins());
    Result<std::string> hash = auth::HashPassword(kPassword);
    ASSERT_TRUE(hash.ok());
    hash_ = *hash;
    for (const char* role : {"admin", "operator", "viewer"}) {
      ASSERT_FALSE(users::UserStore(*st_).CreateUser(ctx_, std::string(role) + "1", "", "", role, hash_, "test"));
    }
    for (const char* org : {"org_1", "org_r"}) {
      for (const char* role : {"owner", "admin", "member"}) {
        Error err = logins().AddOrgLogin(ctx_, org, Login(org, role), "", role, hash_, "test");
        ASSERT_FALSE(err) << err.message();
        // An organisation's login events are told apart by their time.
        clock_.Advance(std::chrono::milliseconds(1));
      }
    }
    clock_.Set(invoicing::testing::kApril);
  }
  void TearDown() override {
    console_.reset();
    sessions_.reset();
    guards_.reset();
    customer_orgs_.reset();
    changes_.reset();
    BilledDbTest::TearDown();
  }

  // The e-mail address of the organisation's login of that role.
  static std::string Login(const std::string& org, const std::string& role) { return role + "@" + org + ".example"; }

  // Serves the group (which must outlive the test) and signs in every login.
  void Serve(panel::RouteGroup& group) {
    sessions_ = std::make_unique<panel::Sessions>(*st_, "test session key", true, SystemTime());
    console_ = std::make_unique<panel::testing::GroupConsole>(*sessions_, *st_, group);
    for (const char* role : {"admin", "operator", "viewer"}) SignIn(std::string(role) + "1");
    for (const char* org : {"org_1", "org_r"}) {
      for (const char* role : {"owner", "admin", "member"}) SignIn(Login(org, role));
    }
  }
  void SignIn(const std::string& name) {
    cookies_[name] = console_->client().Login(name, kPassword);
    ASSERT_FALSE(cookies_[name].empty()) << name;
  }
  // A request as the signed-in user `as`.
  panel::testing::Reply Call(const std::string& as, const std::string& method, const std::string& path,
                             const std::string& body = "") {
    return console_->client().Call(method, path, cookies_.at(as), body);
  }

  orgs::LoginStore& logins() { return changes_->signup.orgs.logins; }

  std::unique_ptr<planchange::testing::Changes> changes_;
  std::unique_ptr<orgs::CustomerOrgs> customer_orgs_;
  std::unique_ptr<Guards> guards_;
  std::string hash_;
  std::unique_ptr<panel::Sessions> sessions_;
  std::unique_ptr<panel::testing::GroupConsole> console_;
  std::map<std::string, std::string> cookies_;
};

}  // namespace quarnel::portal::testing
