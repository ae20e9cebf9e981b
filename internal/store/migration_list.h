// The build's schema revisions as data, one function per revision range, in
// the list's own order. Only migrations.cc assembles them; the data steps
// they name live in backfill*.cc.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "dovrin-db-clients/dovrindb.h"
#include "dovrin-db-clients/migrate.h"

namespace quarnel::store::schema {

// The data steps. All but the node address copy wrap the migrating
// connection in a Store of their own and return only its operation's error.
Error ledgerOrgBackfill(const Context& ctx, dovrindb::Conn& c);       // 42
Error eventOrgBackfill(const Context& ctx, dovrindb::Conn& c);        // 43
Error nodeIPsBackfill(const Context& ctx, dovrindb::Conn& c);         // 52
Error invoicePartiesBackfill(const Context& ctx, dovrindb::Conn& c);  // 57
Error creditPolicyBackfill(const Context& ctx, dovrindb::Conn& c);    // 80
Error migrationSecretsStrip(const Context& ctx, dovrindb::Conn& c);   // 82
Error setupFeesGrandfather(const Context& ctx, dovrindb::Conn& c);    // 84
Error planGroupsBackfill(const Context& ctx, dovrindb::Conn& c);      // 90
Error loginConflictsMove(const Context& ctx, dovrindb::Conn& c);      // 95
Error dnsRecordKeysBackfill(const Context& ctx, dovrindb::Conn& c);   // 100

// Entry builders, so each range reads as a table.
inline dovrindb::Migration schemaRevision(int64_t revision, std::string script, std::vector<std::string> stmts) {
  dovrindb::Migration m;
  m.Revision = revision;
  m.Script = std::move(script);
  m.Stmts = std::move(stmts);
  return m;
}

// Recorded without running on a database that already holds tables.
inline dovrindb::Migration baselineRevision(int64_t revision, std::string script, std::vector<std::string> stmts) {
  dovrindb::Migration m = schemaRevision(revision, std::move(script), std::move(stmts));
  m.Baseline = true;
  return m;
}

inline dovrindb::Migration dataRevision(int64_t revision, std::string script,
                                        Error (*step)(const Context&, dovrindb::Conn&)) {
  dovrindb::Migration m;
  m.Revision = revision;
  m.Script = std::move(script);
  m.Data = step;
  return m;
}

// A revision kept free: applying it only records it in the journal.
inline dovrindb::Migration reservedRevision(int64_t revision) {
  dovrindb::Migration m;
  m.Revision = revision;
  m.Script = "reserved_" + std::to_string(revision);
  return m;
}

std::vector<dovrindb::Migration> revisions001to030();
std::vector<dovrindb::Migration> revisions031to060();
std::vector<dovrindb::Migration> revisions061to093();
std::vector<dovrindb::Migration> revisions094to120();

}  // namespace quarnel::store::schema
