#include "fleet/provider_calls.h"

#include "base/json.h"
#include "base/log.h"
#include "store/installed_extensions.h"
#include "store/node_origins.h"
#include "store/nodes.h"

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

Result<std::string> invokeCompute(const Context& ctx, store::Store& st, std::string_view ext_id, std::string_view verb,
                                  const std::string& body) {
  Result<store::InstalledExtension> ext = st.ComputeProvider(ctx, ext_id);
  if (!ext.ok()) return ext.error();
  if (!st.ExtInvoker) return store::ErrNoExtensionHost;
  Result<std::string> reply = st.ExtInvoker(ctx, ext->ExtID, std::string(verb), body);
  if (!reply.ok()) return Error::Marked(Errorf("provider: %w", reply.error()), store::ErrProviderFailed);
  ProviderAnswer answer;
  // A reply that is not an object carries no error text; the caller reads
  // what it needs of it.
  (void)json::Decode(*reply, answer);
  if (!answer.error.empty()) return Error::Marked(Error::New("provider: " + answer.error), store::ErrProviderFailed);
  return *reply;
}

int computeStatus(const Error& err) {
  const std::string& text = err.message();
  if (text.starts_with("provider: ")) return 502;
  if (Is(err, store::ErrNoSuchNode) || Is(err, store::ErrNotBoundToProvider)) return 404;
  if (Is(err, store::ErrExtensionNotInstalled) || Is(err, store::ErrNotComputeProvider) ||
      Is(err, store::ErrOriginInvalid)) {
    return 400;
  }
  if (Is(err, store::ErrServerBoundElsewhere)) return 409;
  return 502;
}

bool ownServer(const Context& ctx, store::Store& st, std::string_view ext_id, std::string_view account,
               std::string_view ref, std::string_view node_id, bool adopt) {
  if (ext_id.empty() || ref.empty()) return false;
  OwnRequest req{std::string(account), std::string(ref), adopt ? std::string(node_id) : std::string()};
  Result<std::string> reply = invokeCompute(ctx, st, ext_id, adopt ? "adopt" : "release", json::Encode(req));
  if (!reply.ok()) return false;
  ProviderAnswer answer;
  if (json::Decode(*reply, answer)) return false;
  return answer.ok;
}

void forgetRole(const Context& ctx, store::Store& st, std::string_view node_id, std::string_view ext_id) {
  Error err = st.ExtInvoker ? st.ExtInvoker(ctx, std::string(ext_id), "role_forget",
                                            json::Encode(ForgetRequest{std::string(node_id)}))
                                  .error()
                            : store::ErrNoExtensionHost;
  if (err) log::Warn("role_forget failed", {{"node", node_id}, {"ext", ext_id}, {"err", err}});
}

}  // namespace quarnel::fleet
