// Bootstrap handles: base64url("<node id>.<expiry>.<hex HMAC-SHA256 of
// node id "." expiry>") under the installation's bootstrap key.
#include <charconv>

#include "base/encoding.h"
#include "base/openssl.h"
#include "base/strings.h"
#include "enroll/install_script.h"
#include "enroll/server.h"
#include "fleet/nodes_store.h"
#include "http/server.h"
#include "store/settings.h"
#include "store/store.h"

namespace quarnel::enroll {

namespace {

// Names the settings row that holds the signing key as hex text; changing it would make
// bootstrapKey create a new key and leave handles already given out unverifiable.
constexpr std::string_view kKeySetting = "bootstrap_hmac_key";
constexpr size_t kKeyBytes = 32;

// Minting and checking both sign through here. The expiry is signed as std::to_string prints it,
// so a handle's own spelling of the number is not covered and bootstrapNode has to compare it
// separately.
std::string signature(std::string_view key, std::string_view node_id, int64_t expiry) {
  return HexEncode(ossl::HmacSha256(key, std::string(node_id) + "." + std::to_string(expiry)));
}

// Empty parts are kept, so "a..b" gives "a", "" and "b", and an empty input gives one empty part.
// The views point into the caller's text, which must outlive them.
std::vector<std::string_view> splitDots(std::string_view s) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  for (;;) {
    size_t dot = s.find('.', start);
    parts.push_back(s.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
    if (dot == std::string_view::npos) return parts;
    start = dot + 1;
  }
}

void scriptError(http::ResponseWriter& w, int status, std::string_view text) { http::ErrorText(w, status, text); }

}  // namespace

Result<std::string> Server::bootstrapKey(const Context& ctx) {
  Result<store::Setting> held = store::GetSetting(store_, ctx, kKeySetting);
  // A failed read returns before the creation branch below, so a key that cannot be read is not
  // taken for a missing one.
  if (!held.ok()) return held.error();
  std::string hex = held->value;
  if (!held->found || hex.empty()) {
    uint8_t fresh[kKeyBytes];
    if (Error err = random_.Fill(fresh)) return err;
    Result<std::string> stored =
        store::SettingOrInsert(store_, ctx, kKeySetting, HexEncode(std::span<const uint8_t>(fresh, sizeof fresh)));
    if (!stored.ok()) return stored.error();
    // The store's answer replaces the fresh bytes: when two first uses race, both must sign with
    // the one key that was kept.
    hex = std::move(*stored);
  }
  std::optional<std::string> key = HexDecode(hex);
  if (!key) return Error::New("enroll: the stored bootstrap key is not hexadecimal");
  return std::move(*key);
}

Result<std::string> Server::MintBootstrapHandle(const Context& ctx, std::string_view node_id,
                                                std::chrono::seconds lifetime) {
  Result<std::string> key = bootstrapKey(ctx);
  if (!key.ok()) return key.error();
  const int64_t expiry = nowSeconds() + lifetime.count();
  return Base64URLEncode(std::string(node_id) + "." + std::to_string(expiry) + "." + signature(*key, node_id, expiry));
}

// Checks run from cheap to costly: shape, signature, expiry, then the node's state. A token is
// minted and armed after all of them pass, and the script is sent once the store has accepted the
// token's hash.
void Server::bootstrapNode(http::ResponseWriter& w, http::Request& r) {
  const Context& ctx = r.Ctx();
  if (refuseFailingAddress(w, r, true)) return;
  std::optional<std::string> text = Base64URLDecode(r.PathValue("bid"));
  std::vector<std::string_view> parts;
  if (text) parts = splitDots(*text);
  if (parts.size() != 3) {
    countFailure(r);
    return scriptError(w, 404, "# bootstrap handle is malformed");
  }
  const std::string_view node_id = parts[0];
  // Stays 0 when the text is no number or overflows, so "abc" is compared as "0" below and fails
  // the plain-form check.
  int64_t expiry = 0;
  (void)std::from_chars(parts[1].data(), parts[1].data() + parts[1].size(), expiry);
  // Only the plain decimal form was signed: "+5", "05" or "5x" are not it.
  const bool plain = std::to_string(expiry) == parts[1];
  Result<std::string> key = bootstrapKey(ctx);
  const std::string want = key.ok() ? signature(*key, node_id, expiry) : "";
  // The key test comes first because want is empty without a key, and an empty signature part
  // would equal it. Lengths are compared before the contents.
  if (!key.ok() || !plain || parts[2].size() != want.size() || !ConstantTimeEqual(parts[2], want)) {
    if (!key.ok()) log_->Warn("enroll: bootstrap key unavailable", {{"err", key.error()}});
    // An unavailable key is the engine's own failure, so it is logged and not counted against the
    // caller.
    if (key.ok()) countFailure(r);
    return scriptError(w, 404, "# bootstrap handle is not valid");
  }
  // The expiry second itself still counts: with expiry 1000 a fetch at 1000 passes and one at 1001
  // is refused.
  if (expiry < nowSeconds()) {
    return scriptError(w, 404,
                       "# bootstrap handle has expired \u2014 recreate the server or run the install command by hand");
  }
  Result<fleet::Node> node = fleet::NodeStore(store_, {}).NodeByID(ctx, node_id);
  if (!node.ok() || node->Status != "pending") {
    return scriptError(w, 404, "# this node is not waiting for enrollment");
  }
  Result<fleet::EnrollToken> token = fleet::GenerateEnrollToken(random_);
  if (!token.ok()) return scriptError(w, 500, "# could not mint an enroll token");
  const int64_t expires = nowSeconds() + std::chrono::seconds(kBootstrapTokenLife).count();
  if (Error err = fleet::NodeStore(store_, {}).ReissueToken(ctx, token->Hash, expires, "bootstrap", *node)) {
    log_->Warn("enroll: could not arm a bootstrap token", {{"node", node->ID}, {"err", err}});
    return scriptError(w, 502, "# could not arm the enroll token");
  }
  w.Header().Set("Content-Type", "text/x-shellscript");
  // It carries a fresh token: no cache may keep it.
  w.Header().Set("Cache-Control", "no-store");
  w.WriteHeader(200);
  (void)w.Write("#!/bin/sh\n" + FetchAndRun(PublicBase(settings_.PublicURL) + "/bootstrap/install/" + token->Token));
}

}  // namespace quarnel::enroll
