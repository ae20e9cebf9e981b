// Signed test bundles: the test extension's module (testing/ext/testext.c,
// built into the build tree), the development release key this build made,
// and bundles signed with it as the bundle tool makes them. For tests only;
// functions are safe from any thread.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "marketplace/bundle_signing.h"
#include "marketplace/manifest.h"
#include "trust/signer.h"

namespace quarnel::testing {

// The test extension's WebAssembly bytes; empty when the build holds none.
std::string TestExtModule();

// The build tree's development release key, whose public half the engine
// and the agent embed; an error when the build embeds a release key of its
// own (QUARNEL_RELEASE_KEY), whose private half the tree does not hold.
Result<trust::Signer> DevReleaseKey();

// A manifest for the test extension: id, version, category "platform" and
// the given contract, with `more` (members of the object, without braces,
// such as R"("capabilities":["http@1"])") appended.
std::string TestManifest(std::string_view id, std::string_view version, std::string_view implements = "",
                         std::string_view more = "");

// A bundle signed with key, as the bundle tool makes it.
Result<marketplace::Bundle> SignedBundle(const trust::Signer& key, const marketplace::BundleParts& parts);

}  // namespace quarnel::testing
