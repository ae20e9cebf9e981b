// Test support for the client's tests: a fresh dovrin-db server per test with
// a database "app" owned by the login "app", and short ways to connect.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>

#include "dovrin-db-clients/dovrindb.h"
#include "dovrin-db-clients/literal.h"
#include "testing/dovrindb_server.h"

namespace quarnel::dovrindb {

class AppDbTest : public quarnel::testing::DovrinDbTest {
 protected:
  static constexpr char kAppPass[] = "app-secret'pw-31";

  void SetUp() override {
    DovrinDbTest::SetUp();
    if (HasFatalFailure()) return;
    auto admin = MustConnect(AdminConfig(db().admin_user()));
    for (const std::string& s : {std::string("CREATE DATABASE app"),
                                 "CREATE USER app WITH PASSWORD " + Lit(kAppPass) + " DATABASE app OWNER"}) {
      Error err = admin->Exec(ctx(), s);
      ASSERT_TRUE(err.ok()) << s << ": " << err.message();
    }
  }

  const Context& ctx() const { return ctx_; }

  Config AppConfig() const { return Login("app", kAppPass, "app"); }
  Config AdminConfig(std::string database = "app") const {
    return Login(server_->admin_user(), server_->admin_password(), database);
  }
  Config Login(std::string user, std::string pass, std::string database) const {
    Config c;
    c.Addr = server_->addr();
    c.User = std::move(user);
    c.Pass = std::move(pass);
    c.DB = std::move(database);
    return c;
  }

  // Fails the test (by an exception gtest reports) when it cannot connect.
  std::unique_ptr<Conn> MustConnect(const Config& cfg) const {
    auto c = Connect(ctx_, cfg);
    if (!c.ok()) {
      ADD_FAILURE() << "connect: " << c.error().message();
      throw std::runtime_error("connect failed");
    }
    return std::move(*c);
  }

  static int64_t Count(Conn& c, const std::string& table) {
    auto rs = c.Query(Context::Background(), "SELECT count(*) FROM " + table);
    if (!rs.ok() || rs->Rows.empty() || rs->Rows[0].empty()) {
      ADD_FAILURE() << "count " << table << ": " << rs.error().message();
      return -1;
    }
    return AsInt64(rs->Rows[0][0]);
  }

 private:
  Context ctx_ = Context::Background();
};

}  // namespace quarnel::dovrindb
