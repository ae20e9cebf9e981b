// The delivery capabilities: the names an agent lists under
// "delivery_capabilities" in every health report, and that the engine
// demands before it hands a node work of that kind. The one spelling of
// each name for both programs.
#pragma once

#include <string_view>

namespace quarnel::controlapi {

inline constexpr std::string_view kCapRelease = "release@1";
inline constexpr std::string_view kCapDirectory = "directory@1";
inline constexpr std::string_view kCapLoopVolumeGrow = "loop-volume-grow@1";
inline constexpr std::string_view kCapServiceStop = "service-stop@1";
inline constexpr std::string_view kCapDataTransfer = "data-transfer@1";
inline constexpr std::string_view kCapAptMaskedServices = "apt-package-masked-services@1";
inline constexpr std::string_view kCapExtSandbox = "ext-sandbox@1";
inline constexpr std::string_view kCapNetLocal = "net-local@1";
inline constexpr std::string_view kCapGateway = "gateway@1";
inline constexpr std::string_view kCapAgentUpdate = "agent-update@1";

}  // namespace quarnel::controlapi
