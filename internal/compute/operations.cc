/*
 * Takes a recorded provider operation through one exchange with its provider. The reply is first
 * parsed into an answer or an error, and that result decides whether the operation ends as failed,
 * stays running or goes on to the finishing step. Finishing refreshes the node's origin first,
 * because the status put in the closing event is read from it.
 */
#include "compute/operations.h"

#include <optional>

#include "base/json.h"
#include "fleet/origins_store.h"

namespace quarnel::compute {

namespace {

struct ServerStatus {
  std::string status;
};
template <class F>
void JsonFields(F& f, ServerStatus& s) {
  f("status", s.status);
}

}  // namespace

Result<providerResult> parseProviderResult(std::string_view reply) {
  providerResult r;
  if (json::Decode(reply, r)) return ErrUnreadableReply;
  if (!r.error.empty()) return Error::Marked(Error::New("provider: " + r.error), ErrProviderAnswered);
  return r;
}

Result<ProviderOp> ProviderOperations::dispatchProviderOp(const Context& ctx, std::string_view verb,
                                                          const std::string& payload, const ProviderOp& op,
                                                          std::string_view node_name) {
  Result<std::string> reply = gateway_.invokeCompute(ctx, op.ExtID, verb, payload);
  // A failed call and a bad reply end up in the same result, so the one branch below settles both.
  Result<providerResult> answer = reply.ok() ? parseProviderResult(*reply) : Result<providerResult>(reply.error());
  if (!answer.ok()) {
    (void)ops_.SettleProviderOp(ctx, kOpFailed, answer.error().message(), node_name, op);
    return answer.error();
  }
  if (answer->status == "pending" && !answer->op_ref.empty()) return ops_.ProviderOpDispatched(ctx, answer->op_ref, op);
  return finishProviderOp(ctx, node_name, op);
}

Result<ProviderOp> ProviderOperations::finishProviderOp(const Context& ctx, std::string_view node_name,
                                                        const ProviderOp& op) {
  fleet::OriginStore& origins = gateway_.origins();
  (void)origins.RefreshOriginFromProvider(ctx, op.Node, op.RequestedBy);
  EventExtra extra;
  // Read after the refresh to pick up what it stored. With no origin or no readable status, the
  // operation is still settled, just without the extra entry.
  if (Result<std::optional<fleet::NodeOrigin>> origin = origins.NodeOriginOf(ctx, op.Node); origin.ok() && *origin) {
    ServerStatus server;
    if (!json::Decode((*origin)->Attrs.text, server) && !server.status.empty()) extra["status"] = server.status;
  }
  if (Error err = ops_.SettleProviderOp(ctx, kOpDone, "", node_name, op, extra)) return err;
  // This copy is built from the op passed in, not read back from the store, so Updated is this
  // clock's time.
  ProviderOp settled = op;
  settled.Status = std::string(kOpDone);
  settled.Result.clear();
  settled.Updated = time_.NowMillis();
  return settled;
}

}  // namespace quarnel::compute
