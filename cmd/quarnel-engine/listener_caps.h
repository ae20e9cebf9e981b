// How the engine's two listeners share the open-descriptor limit: the
// control listener is sized for the fleet, the console for people and
// scripts, and a part of the limit stays for the store's connections, files
// and subprocesses. Stateless.
#pragma once

#include <cstddef>
#include <cstdint>

namespace quarnel::engine {

// The console's cap when the limit allows; more than people and scripts use.
inline constexpr size_t kConsoleMaxConnections = 4096;

struct ListenerCaps {
  size_t console = 0;
  size_t control = 0;
  size_t kept = 0;  // descriptors left to the rest of the engine
};

// The caps under a soft limit (FileLimit::kUnlimited for none) when the
// control listener asks for control_wanted.
ListenerCaps SplitFileLimit(uint64_t soft, size_t control_wanted);

}  // namespace quarnel::engine
