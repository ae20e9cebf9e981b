/*
 * Takes the engine's kept share off the limit first, gives the console at most a quarter of the
 * rest, and lets the control listener have what remains, up to its wish.
 */
#include "listener_caps.h"

#include <algorithm>

#include "base/file_limit.h"

namespace quarnel::engine {

namespace {

// Below this a listener serves nothing useful, whatever the limit says.
constexpr size_t kFloor = 8;

}  // namespace

ListenerCaps SplitFileLimit(uint64_t soft, size_t control_wanted) {
  if (soft == FileLimit::kUnlimited) return {kConsoleMaxConnections, control_wanted, 0};
  ListenerCaps caps;
  caps.kept = static_cast<size_t>(std::max<uint64_t>(256, soft / 16));
  // Guards the unsigned subtraction: a limit of 64 keeps 256, so free is 0 rather than a huge
  // number, and both caps rise to kFloor.
  const size_t free = soft > caps.kept ? static_cast<size_t>(soft) - caps.kept : 0;
  caps.console = std::max(kFloor, std::min(kConsoleMaxConnections, free / 4));
  caps.control = std::max(kFloor, std::min(control_wanted, free > caps.console ? free - caps.console : 0));
  return caps;
}

}  // namespace quarnel::engine
