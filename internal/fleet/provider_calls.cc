/*
 * Calls a verb of a role extension and sorts the outcome into not implemented, failed or answered.
 * roleVerb reads the installed row, checks the manifest for the contract and only then invokes the
 * host; forgetRole builds on it and turns a failure into a log line. Nothing is kept between
 * calls.
 */
#include "fleet/provider_calls.h"

#include <optional>

#include "base/json.h"
#include "base/log.h"
#include "marketplace/manifest.h"
#include "marketplace/store.h"
#include "store/store.h"

namespace quarnel::fleet {

namespace {

struct ProviderAnswer {
  std::string error;
};
template <class F>
void JsonFields(F& f, ProviderAnswer& a) {
  f("error", a.error);
}

struct ForgetRequest {
  std::string node_id;
};
template <class F>
void JsonFields(F& f, ForgetRequest& r) {
  f("node_id", r.node_id);
}

}  // namespace

RoleVerbReply roleVerb(const Context& ctx, store::Store& st, exthost::Invoker* ext, std::string_view ext_id,
                       std::string_view verb, const std::string& payload) {
  Result<std::optional<marketplace::InstalledExtension>> row = marketplace::ExtensionStore(st).InstalledByID(ctx, ext_id);
  if (!row.ok()) return {"", false, row.error()};
  marketplace::Manifest manifest;
  // The order counts: the manifest is read only once the row exists and has decoded. Each of these
  // cases gives the default reply, without an error.
  if (!*row || json::Decode((*row)->Manifest, manifest) || !manifest.Provides("role@1") || ext == nullptr) return {};
  Result<std::string> reply = ext->Invoke(ctx, {(*row)->ExtID, std::string(verb), payload});
  if (!reply.ok()) return {"", true, reply.error()};
  ProviderAnswer answer;
  // A reply that doesn't decode is not a failure here: the caller gets the raw text and no error.
  if (!json::Decode(*reply, answer) && !answer.error.empty()) {
    return {*reply, true, Error::New(answer.error, ErrorKind::kUnavailable)};
  }
  return {*reply, true, Error()};
}

void forgetRole(const Context& ctx, store::Store& st, exthost::Invoker* ext, std::string_view node_id,
                std::string_view ext_id) {
  RoleVerbReply forgot = roleVerb(ctx, st, ext, ext_id, "role_forget", json::Encode(ForgetRequest{std::string(node_id)}));
  // An extension without the contract carries no error, so nothing is logged for it.
  if (forgot.err) log::Warn("role_forget failed", {{"node", node_id}, {"ext", ext_id}, {"err", forgot.err}});
}

}  // namespace quarnel::fleet
