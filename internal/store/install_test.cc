/*
 * Exercises probing, provisioning and installing against a real server supplied by the fixture.
 * Tests build their settings with Admin, prepare databases through MustDial and MustExec or the
 * functions under test, and then check the returned values and error texts. Install is given
 * noAdmin as its writer, so an administrator's name shows up only where a test stores it as a
 * setting.
 */
#include "store/install.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "base/context.h"
#include "dovrin-db-clients/dovrindb.h"
#include "store/conn_ops.h"
#include "store/migrations.h"
#include "store/settings.h"
#include "store/store.h"
#include "testing/dovrindb_server.h"

namespace quarnel::store {
namespace {

class InstallTest : public quarnel::testing::DovrinDbTest {
 protected:
  // The login is the same whatever the argument; db_name changes only which database the settings
  // point at.
  config::Engine Admin(const std::string& db_name = "quarnel") {
    return config::Engine{
        .Addr = db().addr(), .User = db().admin_user(), .Pass = db().admin_password(), .DB = db_name, .TLS = false};
  }

  std::unique_ptr<dovrindb::Conn> MustDial(const std::string& db_name, const config::Engine& eng) {
    auto c = dial(ctx_, db_name, eng);
    // EXPECT and not ASSERT, as a gtest ASSERT cannot be used in a function that returns a value;
    // a failed dial gives null.
    EXPECT_TRUE(c.ok()) << c.error().message();
    return c.ok() ? std::move(*c) : nullptr;
  }

  void MustExec(dovrindb::Conn& c, const std::string& stmt) {
    Error err = c.Exec(ctx_, stmt);
    ASSERT_TRUE(err.ok()) << stmt << ": " << err.message();
  }

  Context ctx_ = Context::Background();
};

// The core's tests write no administrator: that is the users feature's.
Error noAdmin(const Context&, dovrindb::Conn&) { return Error(); }

// Builds one database per state and compares whole ProbeResults, so a change to any field shows
// up. The "missing" case is deliberately not among the databases created.
TEST_F(InstallTest, ProbeReportsEachStateOfADatabase) {
  auto admin = MustDial(db().admin_user(), Admin());
  ASSERT_NE(admin, nullptr);
  for (const char* name : {"fresh", "foreign", "unfinished", "complete"}) {
    MustExec(*admin, std::string("CREATE DATABASE ") + name);
  }
  auto foreign = MustDial("foreign", Admin());
  // A table without migrations: the revision stays 0, yet the database is not empty.
  MustExec(*foreign, "CREATE ROWS TABLE things (label TEXT)");
  foreign->Close();
  auto unfinished = MustDial("unfinished", Admin());
  ASSERT_TRUE(applyMigrations(ctx_, *unfinished, nullptr).ok());
  ASSERT_TRUE(setSetting(ctx_, *unfinished, "admin_username", "Root").ok());
  // Any status other than "complete" must read as not installed, while the administrator's name is
  // still reported.
  ASSERT_TRUE(setSetting(ctx_, *unfinished, "installation_status", "started").ok());
  unfinished->Close();
  ASSERT_TRUE(Install(ctx_, noAdmin, {{"admin_username", "boss"}}, Admin("complete")).ok());

  // The expected revision is asked for and not written as a number, so a new migration does not
  // break the cases.
  auto required = RequiredVersion();
  ASSERT_TRUE(required.ok());
  const std::string version = admin->EngineVersion();
  struct Case {
    std::string db;
    ProbeResult want;
  };
  auto want = [&](bool exists, int64_t rev, bool empty, bool installed, std::string admin_user) {
    ProbeResult r;
    r.Reachable = true;
    r.DBExists = exists;
    r.SchemaVersion = rev;
    r.Empty = empty;
    r.Installed = installed;
    r.AdminUser = std::move(admin_user);
    r.EngineVersion = version;
    return r;
  };
  const Case cases[] = {
      {"missing", want(false, 0, true, false, "")},
      {"fresh", want(true, 0, true, false, "")},
      {"foreign", want(true, 0, false, false, "")},
      {"unfinished", want(true, *required, false, false, "Root")},
      {"complete", want(true, *required, false, true, "boss")},
  };
  // Were the version empty, the comparisons below would match even if Probe never filled it in.
  ASSERT_FALSE(version.empty());
  for (const Case& c : cases) {
    auto got = Probe(ctx_, Admin(c.db));
    ASSERT_TRUE(got.ok()) << c.db << ": " << got.error().message();
    EXPECT_EQ(*got, c.want) << c.db << ": exists=" << got->DBExists << " rev=" << got->SchemaVersion
                            << " empty=" << got->Empty << " installed=" << got->Installed
                            << " admin=" << got->AdminUser;
  }
}

TEST_F(InstallTest, ProbeOfAServerThatDoesNotAnswerFails) {
  config::Engine eng = Admin();
  Error stopped = db().Stop();
  ASSERT_TRUE(stopped.ok()) << stopped.message();
  auto got = Probe(ctx_, eng);
  ASSERT_FALSE(got.ok());
  // The text must start with "connect: ", which shows that the first dial's failure was returned;
  // the fallback's would start with "engine unreachable: ".
  EXPECT_EQ(got.error().message().rfind("connect: ", 0), 0u) << got.error().message();
}

// Both the database and the password are wrong. Whichever the server objects to first, Probe must
// fail: either the first dial reports the login, or the fallback dial with the same password is
// refused.
TEST_F(InstallTest, ProbeWithAWrongPasswordFailsInsteadOfReportingAMissingDatabase) {
  config::Engine eng = Admin("nosuch");
  eng.Pass = "wrong";
  auto got = Probe(ctx_, eng);
  EXPECT_FALSE(got.ok());
}

TEST_F(InstallTest, ProvisionRefusesBadNamesBeforeCreatingAnything) {
  // An upper-case letter, a hyphen, 129 characters, an empty name and a leading underscore are
  // each refused.
  for (const std::string& name : std::vector<std::string>{"Quarnel", "my-db", std::string(129, 'a'), "", "_x"}) {
    auto got = ProvisionAppUser(ctx_, name, Admin());
    ASSERT_FALSE(got.ok()) << name;
    EXPECT_NE(got.error().message().find("invalid database name"), std::string::npos) << got.error().message();
  }
  // This is "my-db" with the hyphen replaced: a refused name must not be repaired and created
  // under another spelling.
  auto probe = Probe(ctx_, Admin("my_db"));
  ASSERT_TRUE(probe.ok());
  EXPECT_FALSE(probe->DBExists);
}

// The second call finds the login in place and so takes the ALTER USER path.
TEST_F(InstallTest, ProvisionTwiceGivesANewPasswordAndOnlyTheNewOneWorks) {
  auto first = ProvisionAppUser(ctx_, "shop", Admin());
  ASSERT_TRUE(first.ok()) << first.error().message();
  auto second = ProvisionAppUser(ctx_, "shop", Admin());
  ASSERT_TRUE(second.ok()) << second.error().message();

  EXPECT_EQ(second->User, "shop");
  EXPECT_EQ(second->DB, "shop");
  EXPECT_EQ(second->Addr, db().addr());
  // randHex(24) gives two hex digits per byte, so 24 bytes make 48 characters.
  EXPECT_EQ(second->Pass.size(), 48u);
  EXPECT_EQ(second->Pass.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_NE(first->Pass, second->Pass);

  EXPECT_FALSE(dial(ctx_, "shop", *first).ok());
  auto app = dial(ctx_, "shop", *second);
  ASSERT_TRUE(app.ok()) << app.error().message();
  // Logging in is not enough: the new login must also be able to create tables in its database.
  EXPECT_TRUE((*app)->Exec(ctx_, "CREATE ROWS TABLE t (a TEXT)").ok());
  (*app)->Close();
}

TEST_F(InstallTest, EnsureDatabaseAcceptsAnExistingDatabase) {
  ASSERT_TRUE(ensureDatabase(ctx_, Admin("twice")).ok());
  Error again = ensureDatabase(ctx_, Admin("twice"));
  EXPECT_TRUE(again.ok()) << again.message();
}

// "Bad-Name" fails the identifier check before any dial. "nosuch" is a valid name and fails at the
// dial, since Install does not create databases; its error names the database.
TEST_F(InstallTest, InstallRefusesABadDatabaseNameAndAnUnreachableDatabase) {
  EXPECT_FALSE(Install(ctx_, noAdmin, {}, Admin("Bad-Name")).ok());
  auto got = Install(ctx_, noAdmin, {}, Admin("nosuch"));
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.message().rfind("store: nosuch: ", 0), 0u) << got.message();
}

}  // namespace
}  // namespace quarnel::store
