/*
 * Takes a database server from unknown to installed in steps that pass config::Engine values
 * along. Probe reads the state and writes nothing. ProvisionAppUser has ensureDatabase create the
 * database, then makes the login and returns its settings. Install fills a database that must
 * already exist. An Error that tests true is a failure, hence the pattern of returning err from
 * inside the if.
 */
#include "store/install.h"

#include <memory>
#include <string_view>

#include "base/format.h"
#include "base/random.h"
#include "dovrin-db-clients/dovrindb.h"
#include "dovrin-db-clients/errors.h"
#include "dovrin-db-clients/literal.h"
#include "store/conn_ops.h"
#include "store/migrations.h"
#include "store/settings.h"
#include "store/store.h"

namespace quarnel::store {

namespace {

// Closes a connection on every way out of the caller.
struct Closer {
  dovrindb::Conn* c;
  ~Closer() {
    if (c) c->Close();
  }
};

// A setting that is missing or cannot be read counts as empty here: the
// probe only reports, it never decides to overwrite anything.
std::string settingOrEmpty(const Context& ctx, dovrindb::Conn& c, std::string_view key) {
  auto s = getSetting(ctx, c, key);
  return s.ok() ? s->value : std::string();
}

}  // namespace

Result<ProbeResult> Probe(const Context& ctx, const config::Engine& eng) {
  auto conn = dial(ctx, eng.DB, eng);
  if (!conn.ok()) {
    // Only a missing database leads to the second dial, into the database named after the user;
    // any other failure ends the probe as an error.
    if (!Is(conn.error(), dovrindb::ErrNoSuchDatabase)) return Errorf("connect: %w", conn.error());
    auto own = dial(ctx, eng.User, eng);
    if (!own.ok()) return Errorf("engine unreachable: %w", own.error());
    ProbeResult r;
    r.Reachable = true;
    r.Empty = true;
    r.EngineVersion = (*own)->EngineVersion();
    (*own)->Close();
    return r;
  }
  std::unique_ptr<dovrindb::Conn> c = std::move(*conn);
  // Declared after c, so it is destroyed first and closes a connection that still exists.
  Closer closer{c.get()};

  auto tables = c->Tables(ctx);
  if (!tables.ok()) return tables.error();
  auto revision = c->SchemaRevision(ctx);
  if (!revision.ok()) return revision.error();

  ProbeResult r;
  r.Reachable = true;
  r.DBExists = true;
  r.SchemaVersion = *revision;
  r.Empty = tables->empty();
  r.EngineVersion = c->EngineVersion();
  // At revision 0 the settings stay unread, so a database holding only foreign tables gives Empty
  // false, Installed false and no AdminUser.
  if (*revision > 0) {
    r.Installed = settingOrEmpty(ctx, *c, "installation_status") == "complete";
    r.AdminUser = settingOrEmpty(ctx, *c, "admin_username");
  }
  return r;
}

Error ensureDatabase(const Context& ctx, const config::Engine& admin) {
  auto conn = dial(ctx, admin.User, admin);
  if (!conn.ok()) return Errorf("store: engine: %w", conn.error());
  Closer closer{conn->get()};
  if (Error err = dovrindb::IgnoreExists((*conn)->Exec(ctx, "CREATE DATABASE " + admin.DB))) {
    return Errorf("store: create database %s: %w", admin.DB, err);
  }
  return {};
}

Result<config::Engine> ProvisionAppUser(const Context& ctx, const std::string& name, const config::Engine& admin) {
  // The name goes unquoted into the statements below, as database and as login, so it has to pass
  // before the first one is built.
  if (Error err = dovrindb::ValidIdent("database", name)) return err;
  config::Engine target = admin;
  target.DB = name;
  if (Error err = ensureDatabase(ctx, target)) return err;

  auto conn = dial(ctx, admin.User, admin);
  if (!conn.ok()) return Errorf("store: engine: %w", conn.error());
  Closer closer{conn->get()};

  const std::string pass = randHex(24);
  const std::string pass_lit = dovrindb::Lit(pass);
  Error err = (*conn)->Exec(ctx, Format("CREATE USER %s WITH PASSWORD %s DATABASE %s OWNER", name, pass_lit, name));
  if (err) {
    // An existing login is recognised by the message text alone. Its old password is not known
    // here, so it is replaced to make the returned settings work.
    if (err.message().find("already exist") == std::string::npos) return Errorf("store: create app user: %w", err);
    if (Error reset = (*conn)->Exec(ctx, Format("ALTER USER %s WITH PASSWORD %s", name, pass_lit))) {
      return Errorf("store: reset app user password: %w", reset);
    }
  }
  return config::Engine{.Addr = admin.Addr, .User = name, .Pass = pass, .DB = name, .TLS = admin.TLS};
}

Error Install(const Context& ctx, const AdminWriter& write_admin, const std::map<std::string, std::string>& settings,
              const config::Engine& app) {
  if (Error err = dovrindb::ValidIdent("database", app.DB)) return err;
  auto conn = dial(ctx, app.DB, app);
  if (!conn.ok()) return Errorf("store: %s: %w", app.DB, conn.error());
  dovrindb::Conn& c = **conn;
  Closer closer{&c};

  // Checked before the migrations, so a refused engine version leaves the database unwritten.
  if (Error err = CheckEngineVersion(c.EngineVersion())) return err;
  if (Error err = applyMigrations(ctx, c, nullptr)) return err;
  if (Error err = write_admin(ctx, c)) return err;
  for (const auto& [key, value] : settings) {
    if (Error err = setSetting(ctx, c, key, value)) return err;
  }
  // Coming after the loop, this also overrides an installation_status passed in settings.
  return setSetting(ctx, c, "installation_status", "complete");
}

}  // namespace quarnel::store
