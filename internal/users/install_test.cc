// store::Install with the users feature's administrator.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "base/context.h"
#include "dovrin-db-clients/dovrindb.h"
#include "store/conn_ops.h"
#include "store/install.h"
#include "store/migrations.h"
#include "store/store.h"
#include "testing/dovrindb_server.h"
#include "users/store.h"

namespace quarnel::users {
namespace {

// The tests provision an application login, install through it, and dial the database again to
// read back what was written.
class InstallTest : public quarnel::testing::DovrinDbTest {
 protected:
  // Settings of the server's own administrator. The tests use them only to provision the
  // application login; everything after that runs as the login ProvisionAppUser returns.
  config::Engine Admin(const std::string& db_name = "quarnel") {
    return config::Engine{
        .Addr = db().addr(), .User = db().admin_user(), .Pass = db().admin_password(), .DB = db_name, .TLS = false};
  }

  // Records a failed dial and returns null, because a fatal ASSERT is only allowed in a function
  // returning void.
  std::unique_ptr<dovrindb::Conn> MustDial(const std::string& db_name, const config::Engine& eng) {
    auto c = store::dial(ctx_, db_name, eng);
    EXPECT_TRUE(c.ok()) << c.error().message();
    return c.ok() ? std::move(*c) : nullptr;
  }

  Context ctx_ = Context::Background();
};

TEST_F(InstallTest, InstallAsTheApplicationLoginWritesAdminAndSettingsLast) {
  auto app = store::ProvisionAppUser(ctx_, "quarnel", Admin());
  ASSERT_TRUE(app.ok()) << app.error().message();
  // The name goes in as "Admin" and the login is looked up below as "admin": upsertUser stores the
  // canonical form, while Probe still reports the spelling given here.
  Error err = store::Install(ctx_, installAdmin("Admin", "$2b$10$first", SystemTime()),
                             {{"admin_username", "Admin"}, {"system_domain", "example.com"}}, *app);
  ASSERT_TRUE(err.ok()) << err.message();

  auto probe = store::Probe(ctx_, *app);
  ASSERT_TRUE(probe.ok());
  EXPECT_TRUE(probe->Installed);
  EXPECT_EQ(probe->AdminUser, "Admin");
  auto c = MustDial("quarnel", *app);
  ASSERT_NE(c, nullptr);
  auto domain = store::getSetting(ctx_, *c, "system_domain");
  ASSERT_TRUE(domain.ok());
  EXPECT_EQ(domain->value, "example.com");
  store::Store st(*c, {SystemTime()});
  auto user = UserStore(st).UserByUsername(ctx_, "admin");
  ASSERT_TRUE(user.ok()) << user.error().message();
  EXPECT_EQ(user->Role, "admin");
  c->Close();
}

TEST_F(InstallTest, InstallOverAnExistingUserMakesThemAdminWithTheNewHash) {
  auto app = store::ProvisionAppUser(ctx_, "quarnel", Admin());
  ASSERT_TRUE(app.ok()) << app.error().message();
  {
    auto c = MustDial("quarnel", *app);
    ASSERT_TRUE(store::applyMigrations(ctx_, *c, nullptr).ok());
    store::Store st(*c, {SystemTime()});
    // Starts as a viewer with an old hash and a filled-in e-mail and name, so each value the
    // install replaces is different beforehand.
    ASSERT_TRUE(
        UserStore(st).CreateUser(ctx_, "boss", "boss@example.com", "The Boss", "viewer", "$2b$10$old", "test").ok());
    c->Close();
  }
  // All migrations are applied already: none runs, the rest still happens.
  Error err = store::Install(ctx_, installAdmin("boss", "$2b$10$new", SystemTime()), {}, *app);
  ASSERT_TRUE(err.ok()) << err.message();

  auto c = MustDial("quarnel", *app);
  store::Store st(*c, {SystemTime()});
  auto user = UserStore(st).UserByUsername(ctx_, "boss");
  ASSERT_TRUE(user.ok()) << user.error().message();
  EXPECT_EQ(user->Role, "admin");
  // installAdmin passes an empty e-mail and name, and the conflict branch of upsertUser writes
  // them over the old values instead of keeping those.
  EXPECT_EQ(user->Email, "");
  EXPECT_EQ(user->Name, "");
  auto session = UserStore(st).SessionUser(ctx_, "boss");
  ASSERT_TRUE(session.ok()) << session.error().message();
  EXPECT_EQ(session->PasswordHash, "$2b$10$new");
  auto status = store::getSetting(ctx_, *c, "installation_status");
  ASSERT_TRUE(status.ok());
  // No settings were passed in this time, yet the installation is still marked complete.
  EXPECT_EQ(status->value, "complete");
  c->Close();
}

}  // namespace
}  // namespace quarnel::users
