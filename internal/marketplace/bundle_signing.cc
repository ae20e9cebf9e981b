/*
 * Checks the parts, signs them and packs them into one Bundle. The manifest is trimmed before it
 * is signed, so the signature covers exactly the text the bundle carries. The module and UI script
 * are signed as raw bytes and carried as Base64, so a verifier has to decode them first. The first
 * failure ends the work and no partial bundle is returned.
 */
#include "marketplace/bundle_signing.h"

#include "base/encoding.h"
#include "base/strings.h"
#include "trust/trust.h"

namespace quarnel::marketplace {

Result<Bundle> SignBundle(const trust::Signer& key, const BundleParts& parts) {
  Bundle b;
  b.manifest.text = std::string(TrimSpace(parts.manifest));
  if (Result<json::Value> v = json::Parse(b.manifest.text); !v.ok() || v->kind() != json::Kind::kObject) {
    return Error::New("bundle: the manifest is not a JSON object");
  }
  b.params.text = TrimSpace(parts.params).empty() ? "{}" : std::string(TrimSpace(parts.params));
  if (Result<json::Value> v = json::Parse(b.params.text); !v.ok()) {
    return Error::New("bundle: the parameters are not JSON");
  }
  b.wasm_b64 = Base64Encode(parts.module);
  Result<std::string> sig = key.Sign(parts.module);
  if (!sig.ok()) return sig.error();
  b.signature = std::move(*sig);
  // The module's digest goes into this signature, which ties the manifest to this one module.
  Result<std::string> msig = key.SignManifest(b.manifest.text, trust::DigestText(parts.module));
  if (!msig.ok()) return msig.error();
  b.manifest_signature = std::move(*msig);
  if (!parts.ui_js.empty()) {
    // Only a UI script needs the decoded manifest.
    Manifest m;
    if (json::Decode(b.manifest.text, m) || m.id.empty() || m.version.empty()) {
      return Error::New("bundle: a UI script is signed for the manifest's id and version, and it has none");
    }
    b.ui_js_b64 = Base64Encode(parts.ui_js);
    Result<std::string> usig = key.SignUI(parts.ui_js, m.id, m.version);
    if (!usig.ok()) return usig.error();
    b.ui_signature = std::move(*usig);
  }
  return b;
}

}  // namespace quarnel::marketplace
