/*
 * Joins the revision ranges into one list, hands that list to the database client to apply, and
 * compares it with a database's own revision. Migrate and Status each dial a connection of their
 * own and close it before returning, while applyMigrations works on a connection the caller keeps.
 * The overloads without a list argument use migrationList(); the ones with it hold the logic.
 */
#include "store/migrations.h"

#include "store/migration_list.h"
#include "store/store.h"

namespace quarnel::store {

// The function-local static is filled by the first call, and C++ makes concurrent first callers
// wait for it. The returned reference stays valid until program exit.
const std::vector<dovrindb::Migration>& migrationList() {
  static const std::vector<dovrindb::Migration> list = [] {
    std::vector<dovrindb::Migration> all;
    // This order becomes the list's order, and so the order in which Status reports pending
    // entries.
    for (auto part : {schema::revisions001to030, schema::revisions031to060, schema::revisions061to093,
                      schema::revisions094to120}) {
      auto range = part();
      // Moves the scripts and statement texts out of the temporary range instead of copying them.
      all.insert(all.end(), std::make_move_iterator(range.begin()), std::make_move_iterator(range.end()));
    }
    return all;
  }();
  return list;
}

Result<int64_t> RequiredVersion() { return RequiredVersion(migrationList()); }

// Takes the maximum, not the last entry, because the list is not sorted: the range 061 to 093 ends
// with 90 although its highest is 93. An empty list leaves the maximum at 0 and returns
// ErrNoMigrations.
Result<int64_t> RequiredVersion(const std::vector<dovrindb::Migration>& list) {
  int64_t highest = 0;
  for (const auto& m : list) highest = std::max(highest, m.Revision);
  if (highest <= 0) return ErrNoMigrations;
  return highest;
}

Error applyMigrations(const Context& ctx, dovrindb::Conn& c, const log::Logger* logger) {
  return applyMigrations(ctx, c, logger, migrationList());
}

Error applyMigrations(const Context& ctx, dovrindb::Conn& c, const log::Logger* logger,
                      const std::vector<dovrindb::Migration>& list) {
  std::vector<dovrindb::Migration> done;
  // The client fills `done` as well as returning an error, so the loop below can report a partial
  // run before the error goes back to the caller.
  Error err = c.Migrate(ctx, list, &done);
  // What was applied before a failure stays applied, so it is logged too.
  if (logger != nullptr) {
    for (const auto& m : done) logger->Info("migration applied", {{"revision", m.Revision}, {"script", m.Script}});
  }
  return err;
}

Error Migrate(const Context& ctx, const log::Logger& logger, const config::Engine& eng) {
  auto conn = dial(ctx, eng.DB, eng);
  if (!conn.ok()) return Errorf("store: connect: %w", conn.error());
  dovrindb::Conn& c = **conn;
  // The server's version is checked before the first schema change; when the check fails, no
  // migration runs and its error is returned after the close.
  Error err = CheckEngineVersion(c.EngineVersion());
  if (!err) err = applyMigrations(ctx, c, &logger);
  c.Close();
  return err;
}

Result<MigrationStatus> Status(const Context& ctx, const config::Engine& eng) {
  auto conn = dial(ctx, eng.DB, eng);
  if (!conn.ok()) return Errorf("store: connect: %w", conn.error());
  dovrindb::Conn& c = **conn;
  auto current = c.SchemaRevision(ctx);
  // Closes before looking at the result, so the failed read releases the connection too.
  c.Close();
  if (!current.ok()) return current.error();
  MigrationStatus status;
  status.Current = *current;
  for (const auto& m : migrationList()) {
    // Compares numbers only. With Current at 91, the range 061 to 093 contributes 93 and then 92;
    // a database ahead of this build gets an empty Pending.
    if (m.Revision > status.Current) status.Pending.push_back(m);
  }
  return status;
}

Error schemaOutOfDate(SchemaOutOfDate r) {
  // Current 121 against Required 120 selects the first sentence, 119 against 120 the second. Equal
  // revisions would also select the second, so call this only when the two differ.
  std::string text =
      r.Current > r.Required
          ? Format(
                "store: database schema is revision %d but this binary understands %d — it was migrated by a newer "
                "build; deploy that one",
                r.Current, r.Required)
          : Format(
                "store: database schema is revision %d, this binary needs %d — run 'quarnel-engine -config <file> "
                "migrate'",
                r.Current, r.Required);
  return Error::Marked(Error::New(std::move(text)), ErrSchemaOutOfDate);
}

}  // namespace quarnel::store
