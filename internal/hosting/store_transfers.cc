/*
 * Decides from the rows of cloud_migrations which node may move a migration's artifact, and seals
 * the artifact's hash and size once it has been moved. A transfer starts with MigrationTransfer,
 * whose record carries the row id and revision that CompleteMigrationTransfer needs for its
 * guarded update. The two listing methods scan the whole table and sort migrations into unfinished
 * and finished. Nothing is kept between calls; the rows are the only shared state.
 */
#include "hosting/store.h"

#include "base/json.h"
#include "base/strings.h"
#include "dovrin-db-clients/literal.h"
#include "store/cells.h"
#include "store/store.h"

namespace quarnel::hosting {

namespace {

// The members of a migration's detail that decide its transfer.
struct TransferTerms {
  MigrationEnds Ends;  // flat in the detail
  int64_t MaxBytes = 0;
};

template <class F>
void JsonFields(F& f, TransferTerms& t) {
  // Visits the ends with the same f and no name of their own, so their fields sit beside max_bytes
  // and not in a nested object.
  JsonFields(f, t.Ends);
  f("max_bytes", t.MaxBytes);
}

bool mayUse(const TransferTerms& terms, std::string_view state, std::string_view node, bool write) {
  // Comes first because an end with no node recorded would otherwise equal an empty caller.
  if (node.empty()) return false;
  // The source writes and the target reads, in states that never overlap. With source n1 and
  // target n2, "exporting" admits only n1 writing, and "importing" only n2 reading.
  if (write) return terms.Ends.Source.NodeID == node && state == "exporting";
  return terms.Ends.Target.NodeID == node && (state == "importing" || state == "starting" || state == "cutover");
}

}  // namespace

Result<MigrationTransferAccess> HostingStore::MigrationTransfer(const Context& ctx, std::string_view transfer_id,
                                                                std::string_view node_id, bool write) const {
  const std::string stmt = Format(
      "SELECT xid, x_rev, state, detail, artifact_hash, artifact_size FROM cloud_migrations WHERE "
      "migration_id = %s",
      dovrindb::Lit(transfer_id));
  return st_.WithConn(ctx, [&](dovrindb::Conn& c) -> Result<MigrationTransferAccess> {
    Result<dovrindb::ResultSet> rs = c.Query(ctx, stmt);
    if (!rs.ok()) return rs.error();
    // An unknown migration gets the same error as a node that may not use it, so the answer does
    // not reveal which ids exist.
    if (rs->Rows.empty() || rs->Rows[0].size() < 6) return ErrTransferNotAllowed;
    const dovrindb::Row& r = rs->Rows[0];
    TransferTerms terms;
    if (Error err = json::Decode(store::cellText(r[3]), terms)) return Errorf("store: migration detail: %w", err);
    MigrationTransferAccess out;
    // The indexes follow the SELECT's column order; column 3, the detail, is skipped as it went
    // into the terms.
    out.Migration = MigrationTransferRecord{store::cellText(r[0]), dovrindb::AsInt64(r[1]), store::cellText(r[2]),
                                            store::cellText(r[4]), dovrindb::AsInt64(r[5])};
    if (!mayUse(terms, out.Migration.State, node_id, write)) return ErrTransferNotAllowed;
    out.MaxBytes = terms.MaxBytes;
    return out;
  });
}

Error HostingStore::CompleteMigrationTransfer(const Context& ctx, std::string_view sha256, int64_t size,
                                              const MigrationTransferRecord& migration) const {
  // A non-empty hash means sealed. Repeating the same hash and size succeeds without a write, so a
  // retry is harmless; the same hash with another size is refused.
  if (!migration.Hash.empty()) {
    if (migration.Hash == sha256 && migration.Size == size) return Error();
    return ErrTransferSealedOtherwise;
  }
  // Matching x_rev ties the seal to the row as it was when access was granted.
  const std::string stmt =
      Format("UPDATE cloud_migrations SET artifact_hash=%s,artifact_size=%d WHERE xid=%s AND x_rev=%d",
             dovrindb::Lit(sha256), size, dovrindb::Lit(migration.RowID), migration.Rev);
  return st_.WithConn(ctx, [&](dovrindb::Conn& c) -> Error { return c.Atomic(ctx, {stmt}); });
}

Result<std::set<std::string>> HostingStore::ActiveMigrationIDs(const Context& ctx) const {
  return st_.WithConn(ctx, [&](dovrindb::Conn& c) -> Result<std::set<std::string>> {
    Result<dovrindb::ResultSet> rs = c.Query(ctx, "SELECT migration_id, state FROM cloud_migrations");
    if (!rs.ok()) return rs.error();
    std::set<std::string> ids;
    for (const dovrindb::Row& r : rs->Rows) {
      if (r.size() < 2) continue;
      // Whatever does not count as finished is active, and a failed query returns an error, never
      // a partial set.
      if (!FinishedMigrationState(store::cellText(r[1]))) ids.insert(store::cellText(r[0]));
    }
    return ids;
  });
}

Result<std::vector<std::string>> HostingStore::FinishedTransfersForNode(const Context& ctx,
                                                                        std::string_view node_id) const {
  const std::string node(TrimSpace(node_id));
  return st_.WithConn(ctx, [&](dovrindb::Conn& c) -> Result<std::vector<std::string>> {
    Result<dovrindb::ResultSet> rs = c.Query(ctx, "SELECT migration_id, state, detail FROM cloud_migrations");
    if (!rs.ok()) return rs.error();
    std::vector<std::string> ids;
    for (const dovrindb::Row& r : rs->Rows) {
      if (r.size() < 3) continue;
      MigrationEnds ends;
      // Decoded ahead of the state check, so an unreadable detail fails the whole call, even on an
      // unfinished migration.
      if (Error err = json::Decode(store::cellText(r[2]), ends)) return Errorf("store: migration detail: %w", err);
      if (!FinishedMigrationState(store::cellText(r[1]))) continue;
      // A blank node id matches nothing and gives an empty list. One test covers both ends, so a
      // node that is source and target is listed once.
      if (!node.empty() && (ends.Source.NodeID == node || ends.Target.NodeID == node))
        ids.push_back(store::cellText(r[0]));
    }
    return ids;
  });
}

}  // namespace quarnel::hosting
