#include "testing/bundles.h"

#include "base/files.h"
#include "base/format.h"

namespace quarnel::testing {

std::string TestExtModule() { return ReadFile(QUARNEL_TESTEXT_WASM).value_or(""); }

Result<trust::Signer> DevReleaseKey() {
  const std::string path = QUARNEL_DEV_RELEASE_KEY;
  if (path.empty())
    return Error::New("testing: this build embeds its own release key; no development key to sign with");
  Result<std::string> pem = ReadFile(path);
  if (!pem.ok()) return pem.error();
  return trust::Signer::FromPEM(*pem);
}

std::string TestManifest(std::string_view id, std::string_view version, std::string_view implements,
                         std::string_view more) {
  std::string m = Format(R"({"id":%q,"name":%q,"version":%q,"publisher":"tests","category":"platform")", id,
                         std::string("Test ") + std::string(id), version);
  if (!implements.empty()) m += Format(R"(,"implements":%q)", implements);
  if (!more.empty()) m += "," + std::string(more);
  return m + "}";
}

Result<marketplace::Bundle> SignedBundle(const trust::Signer& key, const marketplace::BundleParts& parts) {
  return marketplace::SignBundle(key, parts);
}

}  // namespace quarnel::testing
