// The ledger of provider operations (table `provider_ops`): every power
// action, server deletion and unfinished creation asked of a compute
// provider, from its request to its end, each step with its event in one
// guarded batch. ProviderOpStore is built once at start-up; stateless
// between calls, so any thread may use it.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"

namespace quarnel::store {
class Store;
}

namespace quarnel::compute {

inline constexpr std::string_view kOpRequested = "requested";
inline constexpr std::string_view kOpRunning = "running";
inline constexpr std::string_view kOpDone = "done";
inline constexpr std::string_view kOpFailed = "failed";
inline constexpr std::string_view kOpTimedOut = "timed_out";

inline constexpr std::string_view kPowerKindPrefix = "power.";
inline constexpr std::string_view kKindDelete = "delete";
inline constexpr std::string_view kKindCreate = "create";

struct ProviderOp {
  std::string RowID;  // the row's xid; never serialised
  int64_t Rev = 0;
  std::string ID;  // "pop_" + 16 hex
  std::string Node;
  std::string ExtID;
  std::string Account;
  std::string Kind;  // "power.start", "power.stop", "power.reboot", "delete" or "create"
  std::string ProviderRef;
  std::string OpRef;   // the provider's id while it runs
  std::string Status;  // "requested", "running", "done", "failed" or "timed_out"
  std::string RequestedBy;
  int64_t RequestedAt = 0;  // Unix milliseconds
  int64_t Updated = 0;
  std::string Result;  // the error of a failed or timed-out operation
};

template <class F>
void JsonFields(F& f, ProviderOp& op) {
  f("id", op.ID);
  f("node", op.Node);
  f("ext_id", op.ExtID);
  f("account", op.Account);
  f("kind", op.Kind);
  f("provider_ref", op.ProviderRef);
  f("op_ref", op.OpRef, json::kOmitEmpty);
  f("status", op.Status);
  f("requested_by", op.RequestedBy, json::kOmitEmpty);
  f("requested_at", op.RequestedAt);
  f("updated", op.Updated);
  f("result", op.Result, json::kOmitEmpty);
}

// The kind without a leading "power.": "start", "stop", "reboot",
// "delete" or "create".
std::string opAction(std::string_view kind);

// A node's latest operations, newest first, and how many it has.
struct ProviderOpPage {
  std::vector<ProviderOp> Ops;
  int64_t Total = 0;
};

inline const Error ErrNoSuchProviderOp = Error::New("store: no such provider operation", ErrorKind::kNotFound);

// Entries an event's data carries beside the ledger's own.
using EventExtra = std::map<std::string, nlohmann::json>;

class ProviderOpStore {
 public:
  explicit ProviderOpStore(store::Store& st) : st_(st) {}

  // Records the operation (node, ext_id, account, kind, provider_ref,
  // op_ref, status and requested_by as given; status "requested" and
  // requested_by "system" when empty) with a fresh id, requested and
  // updated now; a power or delete request writes its event. The node's
  // name only feeds the event. Returns the row as stored.
  Result<ProviderOp> CreateProviderOp(const Context& ctx, std::string_view node_name, const ProviderOp& op);
  // "running" with the provider's op_ref, guarded by the revision read; a
  // lost race is no error. The row as it now stands.
  Result<ProviderOp> ProviderOpDispatched(const Context& ctx, std::string_view op_ref, const ProviderOp& op);
  // Closes the operation with status and message (its result) and the
  // closing event, guarded by the revision read: the first settlement
  // wins, a later one writes nothing and succeeds.
  Error SettleProviderOp(const Context& ctx, std::string_view status, std::string_view message,
                         std::string_view node_name, const ProviderOp& op, const EventExtra& extra = {});
  Result<ProviderOp> ProviderOpByID(const Context& ctx, std::string_view op_id);
  // Every operation "requested" or "running", oldest request first (ties:
  // requested before running, then as stored).
  Result<std::vector<ProviderOp>> OpenProviderOps(const Context& ctx);
  // The node's last `limit` operations (10 when 0 or less) by request
  // time, newest first, and its total.
  Result<ProviderOpPage> NodeProviderOps(const Context& ctx, std::string_view node_id, int64_t limit);

 private:
  store::Store& st_;  // its pool, batches and clock
};

}  // namespace quarnel::compute
