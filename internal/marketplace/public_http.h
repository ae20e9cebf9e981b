// The rule for the public web path prefixes an extension declares: checked
// at install, so that no extension is reachable under the console's own
// surfaces. Pure; safe from any thread.
#pragma once

#include <string_view>

#include "base/error.h"

namespace quarnel::marketplace {

// The console's own surfaces, in the order they are tested.
inline constexpr std::string_view kReservedPrefixes[] = {"/api/", "/ext/", "/assets/"};

// Nothing when p (already trimmed) may be served: longer than "/", starting
// and ending with "/", neither under nor above a reserved prefix.
Error validatePublicPrefix(std::string_view p);

}  // namespace quarnel::marketplace
