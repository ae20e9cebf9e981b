// Node lifecycle changes that end a node's queue: reissuing it and deleting
// it cancel its pending commands in the batch of their own change.
#include "base/strings.h"
#include "commands/store.h"
#include "dns/store.h"
#include "dovrin-db-clients/errors.h"
#include "dovrin-db-clients/literal.h"
#include "fleet/nodes_store.h"
#include "store/cells.h"
#include "store/events.h"
#include "store/store.h"

namespace quarnel::fleet {

namespace {

using dovrindb::Lit;

}  // namespace

// Runs the change and the cancellation of the node's pending commands as one atomic batch. A
// command claimed between the read and the batch makes a cancel's precondition fail, and then the
// whole batch is dropped and built again from a new read. Success and errors of another kind
// return at once. Three lost races end in ErrLifecycleRaced with nothing of the change written.
Error NodeStore::withCanceledCommands(const Context& ctx, std::string_view actor, std::string_view reason,
                                      const Node& node, const std::vector<std::string>& change) {
  return st_.WithConn(ctx, [&](dovrindb::Conn& c) -> Error {
    for (int attempt = 0; attempt < 3; ++attempt) {
      // Every pending command: one left behind would run once the node is
      // back.
      Result<std::vector<commands::NodeCommand>> pending = commands::pendingCommandsOn(ctx, c, node.ID, 0);
      if (!pending.ok()) return pending.error();
      // Tests use this point, after the read and before the batch, to let another engine claim a
      // command.
      if (opts_.lifecycle_race_hook) opts_.lifecycle_race_hook(attempt);
      // Starts again from the bare change, so cancels built for commands of a lost attempt don't
      // carry over into the next one.
      std::vector<std::string> batch = change;
      for (const commands::NodeCommand& cmd : *pending) {
        std::vector<std::string> cancel = commands::cancelCommandStmts(actor, reason, cmd, st_.Time());
        batch.insert(batch.end(), cancel.begin(), cancel.end());
      }
      Error err = c.Atomic(ctx, batch);
      // An ok result does not match the marker either, so this line is also the way out on
      // success.
      if (!Is(err, dovrindb::ErrCASPrecondition)) return err;
    }
    return Error::Marked(Error::New(Format("store: node lifecycle kept racing command claims for %s", node.Name)),
                         commands::ErrLifecycleRaced);
  });
}

// Puts the node back to pending with a new token hash and expiry and clears its certificate
// fields. The device fingerprint is not in the update and so survives. The event takes was_status
// from the node as the caller read it.
Error NodeStore::ReissueToken(const Context& ctx, std::string_view token_hash, int64_t token_expires,
                              std::string_view actor, const Node& node) {
  if (TrimSpace(node.ID).empty()) return ErrNoSuchNode;
  store::EventSpec ev;
  ev.Type = "node.reissued";
  ev.Aggregate = "node";
  ev.AggregateID = node.ID;
  ev.Actor = std::string(actor);
  ev.Data = {{"node", node.ID}, {"name", node.Name}, {"was_status", node.Status}};
  std::vector<std::string> change{
      Format("UPDATE nodes SET status='pending', enroll_token_hash=%s, enroll_expires=%d, cert_fingerprint='', "
             "cert_expires=0 WHERE xid=%s",
             Lit(token_hash), token_expires, Lit(node.ID)),
      store::evInsert(ev, st_.Time())};
  return withCanceledCommands(ctx, actor, "node unregistered", node, change);
}

// Deletes the node with the rows that hang on it. DNS cleanup comes first, then the row ids are
// collected, and the deletes run in one batch with the cancels.
Error NodeStore::DeleteNode(const Context& ctx, std::string_view actor, const Node& node) {
  const std::string id(TrimSpace(node.ID));
  if (id.empty()) return ErrNoSuchNode;
  // DNS cleanup must succeed before anything else is touched. If it fails or is still pending, the
  // node and its commands stay as they are and the delete can be tried again.
  if (Error err = dns::DNSStore(st_, opts_.extensions).removeNodeDNS(ctx, id, actor)) return err;
  store::EventSpec ev;
  ev.Type = "node.deleted";
  ev.Aggregate = "node";
  ev.AggregateID = id;
  ev.Actor = std::string(actor);
  ev.Data = {{"node", id}, {"name", node.Name}, {"status", node.Status}, {"group", node.Grp}};
  Result<std::vector<std::string>> change =
      st_.WithConn(ctx, [&](dovrindb::Conn& c) -> Result<std::vector<std::string>> {
        std::vector<std::string> stmts{"DELETE FROM nodes WHERE xid = " + Lit(id), store::evInsert(ev, st_.Time())};
        Result<std::optional<OriginRow>> origin = originRowOn(ctx, c, id);
        if (!origin.ok()) return origin.error();
        if (*origin) stmts.push_back("DELETE FROM node_origins WHERE xid = " + Lit((*origin)->RowID));
        struct Dependent {
          std::string_view table, column;
        };
        // Tables and columns are constants placed straight into the SQL, and just the values go
        // through Lit. Rows are looked up by node and deleted by xid, so two extensions on the
        // node add two DELETE statements. Tables not listed here, such as node_ips, keep their
        // rows.
        for (const Dependent& d :
             {Dependent{"node_extensions", "node_id"}, Dependent{"logical_server_nodes", "node_id"},
              Dependent{"node_releases", "node"}, Dependent{"node_release_status", "node"}}) {
          Result<dovrindb::ResultSet> rows =
              c.Query(ctx, Format("SELECT xid FROM %s WHERE %s = %s", d.table, d.column, Lit(id)));
          if (!rows.ok()) return rows.error();
          for (const dovrindb::Row& r : rows->Rows) {
            if (!r.empty())
              stmts.push_back(Format("DELETE FROM %s WHERE xid = %s", d.table, Lit(store::cellText(r[0]))));
          }
        }
        return stmts;
      });
  if (!change.ok()) return change.error();
  // The connection used for the reads has been given back by now, and the batch takes one of its
  // own.
  return withCanceledCommands(ctx, actor, "node deleted", node, *change);
}

}  // namespace quarnel::fleet
