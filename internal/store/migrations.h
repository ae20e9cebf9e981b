// The build's schema: one ordered list of numbered migrations, built once
// and read-only afterwards, and the routines that apply it and report what
// is pending. Applying runs on a private connection from one task.
#pragma once

#include <cstdint>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/log.h"
#include "config/config.h"
#include "dovrin-db-clients/dovrindb.h"
#include "dovrin-db-clients/migrate.h"

namespace quarnel::store {

// Every revision once, in the list's own order (ascending to 89, then 93,
// 92, 91, 90, then ascending from 94).
const std::vector<dovrindb::Migration>& migrationList();

inline const Error ErrNoMigrations = Error::New("store: no migrations", ErrorKind::kInternal);

// The highest revision of the list: the one revision this build opens.
Result<int64_t> RequiredVersion();
// Over a given list, for tests of the empty case.
Result<int64_t> RequiredVersion(const std::vector<dovrindb::Migration>& list);

// Applies the whole list on `c`; with a logger, one "migration applied"
// record per revision applied, in the order of application.
Error applyMigrations(const Context& ctx, dovrindb::Conn& c, const log::Logger* logger);
Error applyMigrations(const Context& ctx, dovrindb::Conn& c, const log::Logger* logger,
                      const std::vector<dovrindb::Migration>& list);

// The "migrate" subcommand's work: dial the configured database, check the
// server's version, apply the list.
Error Migrate(const Context& ctx, const log::Logger& logger, const config::Engine& eng);

struct MigrationStatus {
  int64_t Current = 0;
  std::vector<dovrindb::Migration> Pending;  // in list order
};

// The database's revision and the list's entries above it; the server's
// version is not checked.
Result<MigrationStatus> Status(const Context& ctx, const config::Engine& eng);

// Every schema-revision refusal of Open answers Is() for this value; its own
// text is one of the two sentences of schemaOutOfDate. Until an operator
// migrates, this build cannot use the database.
inline const Error ErrSchemaOutOfDate =
    Error::New("store: database schema revision differs from this binary's", ErrorKind::kUnavailable);

// The two revisions of a refusal; Open hands them to its caller as values.
struct SchemaOutOfDate {
  int64_t Current = 0;   // the database's revision
  int64_t Required = 0;  // the build's
  friend bool operator==(const SchemaOutOfDate&, const SchemaOutOfDate&) = default;
};

Error schemaOutOfDate(SchemaOutOfDate revisions);

}  // namespace quarnel::store
