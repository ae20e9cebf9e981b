#include "compute/settler.h"

#include <map>

#include "base/format.h"
#include "base/json.h"
#include "fleet/nodes_store.h"

namespace quarnel::compute {

namespace {

struct PollRequest {
  std::string account;
  std::string op_ref;
};
template <class F>
void JsonFields(F& f, PollRequest& r) {
  f("account", r.account);
  f("op_ref", r.op_ref);
}

constexpr std::string_view kNotDispatched =
    "not dispatched: the control plane restarted before the provider was called \u2014 run it again";

int64_t millis(std::chrono::milliseconds d) { return d.count(); }

}  // namespace

void ProviderOpSettler::RunProviderOpSettler(const Context& ctx) {
  while (!ctx.Done()) {
    // A wait on the source's timers rather than its Sleep, which a fake
    // clock answers at once by moving itself on.
    auto [tick, end_tick] = WithTimeout(ctx, kSettleEvery, time_);
    tick.Wait();
    end_tick();
    if (ctx.Done()) return;
    if (Error err = settleOpenProviderOps(ctx)) log_(Format("provider ops: %s", err.message()));
  }
}

Error ProviderOpSettler::settleOpenProviderOps(const Context& ctx) {
  Result<std::vector<ProviderOp>> open = ops_.OpenProviderOps(ctx);
  if (!open.ok()) return open.error();
  const int64_t now = time_.NowMillis();
  std::map<std::string, std::string> names;  // by node id; empty when unreadable
  for (const ProviderOp& op : *open) {
    if (ctx.Done()) break;
    auto [name, unread] = names.try_emplace(op.Node);
    if (unread) {
      Result<fleet::Node> node = nodes_.NodeByID(ctx, op.Node);
      if (node.ok()) name->second = node->Name;
    }
    if (op.Status == kOpRunning) {
      if (now - op.RequestedAt <= millis(kProviderOpDeadline)) {
        poll(ctx, op, name->second);
      } else {
        (void)ops_.SettleProviderOp(ctx, kOpTimedOut,
                                    "the provider did not finish within " + FormatDuration(kProviderOpDeadline),
                                    name->second, op);
      }
    } else if (op.Status == kOpRequested && now - op.Updated > millis(kUndispatchedAfter)) {
      (void)ops_.SettleProviderOp(ctx, kOpFailed, kNotDispatched, name->second, op);
    }
  }
  return Error();
}

// Only the provider's own "error" ends the operation: a call that failed
// on its way, or a reply that cannot be read, says nothing of it, and the
// next pass asks again.
void ProviderOpSettler::poll(const Context& ctx, const ProviderOp& op, const std::string& node_name) {
  Result<std::string> reply =
      gateway_.invokeCompute(ctx, op.ExtID, "poll", json::Encode(PollRequest{op.Account, op.OpRef}));
  if (!reply.ok()) {
    if (Is(reply.error(), ErrProviderAnswered)) {
      (void)ops_.SettleProviderOp(ctx, kOpFailed, reply.error().message(), node_name, op);
    }
    return;
  }
  Result<providerResult> answer = parseProviderResult(*reply);
  if (answer.ok() && answer->status != "pending") (void)steps_.finishProviderOp(ctx, node_name, op);
}

}  // namespace quarnel::compute
