/*
 * Calls compute provider extensions through the extension host and turns their failures into
 * errors and HTTP statuses. invokeCompute first has callable confirm the provider and the host,
 * then sends the verb and checks the reply, since a delivered reply can still carry an error.
 * ownServer builds on it, while computeProviderList reads manifests without calling an extension.
 * The message prefix "provider: " links the two halves: computeStatus relies on it.
 */
#include "compute/gateway.h"

#include "fleet/nodes_store.h"
#include "fleet/origins_store.h"
#include "marketplace/store.h"

namespace quarnel::compute {

// Also marked as ErrProviderFailed, so callers that test for the general failure match it; a
// failed call gets that mark alone.
const Error ErrProviderAnswered =
    Error::Marked(Error::New("provider: the reply carries an error"), fleet::ErrProviderFailed);

namespace {

struct ReplyError {
  std::string error;
  std::string create_outcome;
};
template <class F>
void JsonFields(F& f, ReplyError& r) {
  f("error", r.error);
  f("create_outcome", r.create_outcome);
}

struct OwnRequest {
  std::string account;
  std::string ref;
  std::optional<std::string> node_id;  // adopt only; "release" carries none
};
template <class F>
void JsonFields(F& f, OwnRequest& r) {
  f("account", r.account);
  f("ref", r.ref);
  f("node_id", r.node_id, json::kOmitEmpty);
}

struct OwnReply {
  // Optional, so that a reply without the field can be told from an explicit false.
  std::optional<bool> ok;
};
template <class F>
void JsonFields(F& f, OwnReply& r) {
  f("ok", r.ok);
}

// What a provider's manifest says of itself beyond the contract.
struct ProviderManifest {
  std::string slug;
  std::string account_label;
  json::Raw account_fields;
};
template <class F>
void JsonFields(F& f, ProviderManifest& m) {
  f("slug", m.slug);
  f("account_label", m.account_label);
  f("account_fields", m.account_fields);
}

}  // namespace

// A reply that does not parse counts as free of errors here; reading its content is left to the
// caller. For "create", an error "full" with outcome "rejected" becomes ErrProviderRejected; for
// other verbs it becomes "provider: full".
Error providerReplyError(std::string_view verb, std::string_view reply) {
  ReplyError answer;
  if (json::Decode(reply, answer) || answer.error.empty()) return Error();
  if (verb == "create" && answer.create_outcome == "rejected") return Errorf("%w: %s", ErrProviderRejected, answer.error);
  return Error::Marked(Error::New("provider: " + answer.error), ErrProviderAnswered);
}

int originStatus(const Error& err) {
  if (Is(err, fleet::ErrNoSuchNode) || Is(err, fleet::ErrNotBoundToProvider)) return 404;
  if (Is(err, marketplace::ErrExtensionNotInstalled) || Is(err, fleet::ErrNotComputeProvider) ||
      Is(err, fleet::ErrOriginInvalid)) {
    return 400;
  }
  if (Is(err, fleet::ErrServerBoundElsewhere)) return 409;
  return 502;
}

int computeStatus(const Error& err) {
  // Tested first because the failure wraps the host's error, which originStatus might otherwise
  // map to a 4xx.
  if (err.message().starts_with("provider: ")) return 502;
  return originStatus(err);
}

Result<std::string> Gateway::callable(const Context& ctx, std::string_view ext_id) {
  // Looked up before the host check, so an unsuitable extension is reported as such even without a
  // host.
  Result<marketplace::InstalledExtension> provider = origins_.ComputeProvider(ctx, ext_id);
  if (!provider.ok()) return provider.error();
  if (host_ == nullptr) return exthost::ErrNoExtensionHost;
  return std::move(provider->ExtID);
}

Error Gateway::usable(const Context& ctx, std::string_view ext_id) { return callable(ctx, ext_id).error(); }

Result<std::string> Gateway::invokeCompute(const Context& ctx, std::string_view ext_id, std::string_view verb,
                                           const std::string& payload) {
  Result<std::string> provider = callable(ctx, ext_id);
  if (!provider.ok()) return provider.error();
  Result<std::string> reply = host_->Invoke(ctx, {*provider, std::string(verb), payload});
  if (!reply.ok()) return Error::Marked(Errorf("provider: %w", reply.error()), fleet::ErrProviderFailed);
  if (Error err = providerReplyError(verb, *reply)) return err;
  return std::move(*reply);
}

// False covers missing ids, a failed call, an unreadable reply and a refusal alike; the caller
// cannot tell them apart.
bool Gateway::ownServer(const Context& ctx, std::string_view ext_id, std::string_view account, std::string_view ref,
                        std::string_view node_id, bool adopt) {
  if (ext_id.empty() || ref.empty()) return false;
  OwnRequest req{std::string(account), std::string(ref), std::nullopt};
  if (adopt) req.node_id = std::string(node_id);
  Result<std::string> reply = invokeCompute(ctx, ext_id, adopt ? "adopt" : "release", json::Encode(req));
  if (!reply.ok()) return false;
  OwnReply answer;
  if (json::Decode(*reply, answer) || !answer.ok) return false;
  return *answer.ok;
}

Result<std::vector<computeProvider>> Gateway::computeProviderList(const Context& ctx) {
  Result<std::vector<marketplace::InstalledExtension>> installed = extensions_.ListInstalled(ctx);
  if (!installed.ok()) return installed.error();
  std::vector<computeProvider> out;
  for (const marketplace::InstalledExtension& ext : *installed) {
    if (ext.Status != marketplace::kStatusInstalled || !marketplace::implementsContract(ext, fleet::kComputeContract)) {
      continue;
    }
    ProviderManifest m;
    // One unreadable manifest drops that provider, not the whole list.
    if (json::Decode(ext.Manifest, m)) continue;
    out.push_back({ext.ExtID, ext.Name, ext.Version, m.slug, m.account_label, m.account_fields});
  }
  return out;
}

}  // namespace quarnel::compute
