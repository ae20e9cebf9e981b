// Looking at a database server before anything is configured, creating the
// control plane's database and the engine's own login, and installing the
// control plane into that database. Each call dials its own connections and
// closes them on every way out; nothing is shared between calls.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "config/config.h"
#include "dovrin-db-clients/dovrindb.h"

namespace quarnel::store {

// What Probe found on a server and its database.
struct ProbeResult {
  bool Reachable = false;
  bool DBExists = false;
  int64_t SchemaVersion = 0;
  bool Empty = false;  // no tables; also true when the database is missing
  bool Installed = false;
  std::string AdminUser;
  std::string EngineVersion;  // as the server reported it
  friend bool operator==(const ProbeResult&, const ProbeResult&) = default;
};

// Looks at database eng.DB with eng's login; a missing database is reported
// as such when the login's own database answers instead.
Result<ProbeResult> Probe(const Context& ctx, const config::Engine& eng);

// Creates database admin.DB with the login of admin; an existing one is fine.
Error ensureDatabase(const Context& ctx, const config::Engine& admin);

// Makes sure database `name` exists and a login of the same name owns it,
// with a fresh random password (an existing login gets a new one). Answers
// the settings of that login; `admin` must be allowed to create both.
Result<config::Engine> ProvisionAppUser(const Context& ctx, const std::string& name, const config::Engine& admin);

// Writes the first administrator on the installing connection: the users
// feature's upsertUser, bound by the caller, as the core knows no feature.
using AdminWriter = std::function<Error(const Context& ctx, dovrindb::Conn& c)>;

// Migrates app.DB, writes the administrator (write_admin), each of
// `settings` and, last, installation_status "complete", so that an
// interrupted install is never probed as installed.
Error Install(const Context& ctx, const AdminWriter& write_admin, const std::map<std::string, std::string>& settings,
              const config::Engine& app);

}  // namespace quarnel::store
