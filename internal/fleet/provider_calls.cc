#include "fleet/provider_calls.h"

#include <optional>

#include "base/json.h"
#include "base/log.h"
#include "fleet/nodes_store.h"
#include "fleet/origins_store.h"
#include "marketplace/manifest.h"
#include "marketplace/store.h"
#include "store/store.h"

namespace quarnel::fleet {

namespace {

struct ProviderAnswer {
  std::string error;
  bool ok = false;
};
template <class F>
void JsonFields(F& f, ProviderAnswer& a) {
  f("error", a.error);
  f("ok", a.ok);
}

struct OwnRequest {
  std::string account;
  std::string ref;
  std::string node_id;
};
template <class F>
void JsonFields(F& f, OwnRequest& r) {
  f("account", r.account);
  f("ref", r.ref);
  f("node_id", r.node_id, json::kOmitEmpty);
}

struct ForgetRequest {
  std::string node_id;
};
template <class F>
void JsonFields(F& f, ForgetRequest& r) {
  f("node_id", r.node_id);
}

}  // namespace

Result<std::string> invokeCompute(const Context& ctx, store::Store& st, exthost::Invoker* ext, std::string_view ext_id,
                                  std::string_view verb, const std::string& body) {
  Result<marketplace::InstalledExtension> provider = fleet::OriginStore(st, nullptr).ComputeProvider(ctx, ext_id);
  if (!provider.ok()) return provider.error();
  if (ext == nullptr) return exthost::ErrNoExtensionHost;
  Result<std::string> reply = ext->Invoke(ctx, {provider->ExtID, std::string(verb), body});
  if (!reply.ok()) return Error::Marked(Errorf("provider: %w", reply.error()), fleet::ErrProviderFailed);
  ProviderAnswer answer;
  // A reply that is not an object carries no error text; the caller reads
  // what it needs of it.
  (void)json::Decode(*reply, answer);
  if (!answer.error.empty()) return Error::Marked(Error::New("provider: " + answer.error), fleet::ErrProviderFailed);
  return *reply;
}

int computeStatus(const Error& err) {
  const std::string& text = err.message();
  if (text.starts_with("provider: ")) return 502;
  if (Is(err, fleet::ErrNoSuchNode) || Is(err, fleet::ErrNotBoundToProvider)) return 404;
  if (Is(err, marketplace::ErrExtensionNotInstalled) || Is(err, fleet::ErrNotComputeProvider) ||
      Is(err, fleet::ErrOriginInvalid)) {
    return 400;
  }
  if (Is(err, fleet::ErrServerBoundElsewhere)) return 409;
  return 502;
}

bool ownServer(const Context& ctx, store::Store& st, exthost::Invoker* ext, std::string_view ext_id,
               std::string_view account, std::string_view ref, std::string_view node_id, bool adopt) {
  if (ext_id.empty() || ref.empty()) return false;
  OwnRequest req{std::string(account), std::string(ref), adopt ? std::string(node_id) : std::string()};
  Result<std::string> reply = invokeCompute(ctx, st, ext, ext_id, adopt ? "adopt" : "release", json::Encode(req));
  if (!reply.ok()) return false;
  ProviderAnswer answer;
  if (json::Decode(*reply, answer)) return false;
  return answer.ok;
}

RoleVerbReply roleVerb(const Context& ctx, store::Store& st, exthost::Invoker* ext, std::string_view ext_id,
                       std::string_view verb, const std::string& payload) {
  Result<std::optional<marketplace::InstalledExtension>> row = marketplace::ExtensionStore(st).InstalledByID(ctx, ext_id);
  if (!row.ok()) return {"", false, row.error()};
  marketplace::Manifest manifest;
  if (!*row || json::Decode((*row)->Manifest, manifest) || !manifest.Provides("role@1") || ext == nullptr) return {};
  Result<std::string> reply = ext->Invoke(ctx, {(*row)->ExtID, std::string(verb), payload});
  if (!reply.ok()) return {"", true, reply.error()};
  ProviderAnswer answer;
  if (!json::Decode(*reply, answer) && !answer.error.empty()) {
    return {*reply, true, Error::New(answer.error, ErrorKind::kUnavailable)};
  }
  return {*reply, true, Error()};
}

void forgetRole(const Context& ctx, store::Store& st, exthost::Invoker* ext, std::string_view node_id,
                std::string_view ext_id) {
  RoleVerbReply forgot = roleVerb(ctx, st, ext, ext_id, "role_forget", json::Encode(ForgetRequest{std::string(node_id)}));
  if (forgot.err) log::Warn("role_forget failed", {{"node", node_id}, {"ext", ext_id}, {"err", forgot.err}});
}

}  // namespace quarnel::fleet
