// The version text fixed at build time, from the project's version.
#pragma once

#include <string_view>

namespace quarnel::engine {

inline constexpr std::string_view kVersion = QUARNEL_ENGINE_VERSION;

}  // namespace quarnel::engine
