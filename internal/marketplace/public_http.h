// The rule for the public web path prefixes an extension declares: checked
// at install, so that no extension is reachable under the console's own
// surfaces. Pure; safe from any thread.
#pragma once

#include <string_view>
#include <vector>

#include "base/error.h"

namespace quarnel::marketplace {

// The console's own surfaces, in the order they are tested.
inline constexpr std::string_view kReservedPrefixes[] = {"/api/", "/ext/", "/assets/"};

// The console application's own top-level paths ("/nodes/", ...), from the
// route list its pages are served by (webui/shared/console-routes.json).
extern const std::vector<std::string_view> kConsolePaths;

// Nothing when p (already trimmed) may be served: longer than "/", starting
// and ending with "/", neither under nor above a reserved prefix or a
// console path.
Error validatePublicPrefix(std::string_view p);

}  // namespace quarnel::marketplace
