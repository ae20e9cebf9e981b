// Test support for the store's core features: a real dovrin-db server with a
// database "quarnel" holding the settings, events and users tables as the
// schema creates them, and connections to it. One fixture per test.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "base/context.h"
#include "dovrin-db-clients/dovrindb.h"
#include "dovrin-db-clients/literal.h"
#include "testing/dovrindb_server.h"

namespace quarnel::store {

class CoreDbTest : public quarnel::testing::DovrinDbTest {
 protected:
  static constexpr const char* kDB = "quarnel";

  void SetUp() override {
    DovrinDbTest::SetUp();
    if (HasFatalFailure()) return;
    {
      auto admin = Dial("dovrin");
      ASSERT_TRUE(admin.ok()) << admin.error().message();
      Error made = (*admin)->Exec(ctx_, std::string("CREATE DATABASE ") + kDB);
      ASSERT_TRUE(made.ok()) << made.message();
    }
    auto c = Dial(kDB, /*serialize=*/true);
    ASSERT_TRUE(c.ok()) << c.error().message();
    conn_ = std::move(*c);
    for (const char* stmt : {
             "CREATE ROWS TABLE settings (skey TEXT, sval TEXT, UNIQUE (skey))",
             "CREATE ROWS TABLE users (username TEXT, email TEXT, name TEXT, role TEXT, password_hash TEXT, UNIQUE "
             "(username) CASE INSENSITIVE)",
             "CREATE ROWS TABLE events (event_type TEXT, event_version INT, occurred_at INT, producer TEXT, actor "
             "TEXT, aggregate TEXT, aggregate_id TEXT, dedupe_key TEXT, data TEXT, UNIQUE (dedupe_key))",
             "ALTER TABLE events ADD COLUMN org_id TEXT",
         }) {
      Error e = conn_->Exec(ctx_, stmt);
      ASSERT_TRUE(e.ok()) << stmt << ": " << e.message();
    }
  }

  dovrindb::Config ConfigFor(const std::string& database, bool serialize = false) {
    dovrindb::Config cfg;
    cfg.Addr = db().addr();
    cfg.User = db().admin_user();
    cfg.Pass = db().admin_password();
    cfg.DB = database;
    cfg.Serialize = serialize;
    cfg.Reconnect = serialize;
    return cfg;
  }

  Result<std::unique_ptr<dovrindb::Conn>> Dial(const std::string& database, bool serialize = false) {
    return dovrindb::Connect(ctx_, ConfigFor(database, serialize));
  }

  dovrindb::Conn& conn() { return *conn_; }

  // The first column of every row, as text (non-text cells read as "").
  std::vector<std::string> Column(const std::string& stmt) {
    std::vector<std::string> out;
    auto rs = conn_->Query(ctx_, stmt);
    EXPECT_TRUE(rs.ok()) << stmt << ": " << rs.error().message();
    if (!rs.ok()) return out;
    for (const auto& row : rs->Rows) {
      const std::string* s = row.empty() ? nullptr : std::get_if<std::string>(&row[0]);
      out.push_back(s ? *s : std::string());
    }
    return out;
  }

  int64_t Count(const std::string& stmt) {
    auto rs = conn_->Query(ctx_, stmt);
    EXPECT_TRUE(rs.ok()) << stmt << ": " << rs.error().message();
    if (!rs.ok() || rs->Rows.empty() || rs->Rows[0].empty()) return -1;
    return dovrindb::AsInt64(rs->Rows[0][0]);
  }

  Context ctx_ = Context::Background();
  std::unique_ptr<dovrindb::Conn> conn_;
};

}  // namespace quarnel::store
