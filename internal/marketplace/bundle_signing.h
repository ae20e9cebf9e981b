// Making a signed bundle: the module, the manifest for that module and the
// optional UI script for the manifest's id and version, each signed with the
// publisher's key. For the bundle
// tool and tests; the engine only verifies. Stateless; safe from any thread.
#pragma once

#include <string_view>

#include "base/error.h"
#include "marketplace/manifest.h"
#include "trust/signer.h"

namespace quarnel::marketplace {

struct BundleParts {
  std::string_view manifest;  // JSON text; carried (and signed) without surrounding white space
  std::string_view module;    // WebAssembly bytes
  std::string_view ui_js;     // empty: no UI script
  std::string_view params;    // JSON text; empty: {}
};

// Fails when the manifest or the parameters are not one JSON value, or a UI
// script comes with a manifest without id or version.
Result<Bundle> SignBundle(const trust::Signer& key, const BundleParts& parts);

}  // namespace quarnel::marketplace
