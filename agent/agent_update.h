// Self-update: download a new build of the agent over HTTPS with its own
// client, check its digest and version, and rename it over the running
// program. Runs on the command loop's task; the restart that follows is the
// loop's.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "http/client.h"

namespace quarnel::agent {

inline const Error ErrUpdateNotHTTPS = Error::New("agent.update: the binary must come over https");
inline const Error ErrUpdateNoDigest = Error::New("agent.update: spec needs the binary's sha256");
inline constexpr uint64_t kMaxAgentBinaryBytes = 256ull << 20;
inline constexpr std::chrono::seconds kDownloadTimeout{300};

// The path of the running program, as the kernel names it.
Result<std::string> runningProgram();

struct UpdateEnv {
  // Null: runningProgram. Tests point it at a copy, never the test binary.
  std::function<Result<std::string>()> program;
  // Null: a new download client per update.
  http::Client* client = nullptr;
};

// The update's own client: 300 s overall, the system's roots, the
// environment's HTTPS proxy.
std::unique_ptr<http::Client> newDownloadClient();

// Everything but the restart; no error means the new program is in place.
Error applyAgentUpdate(std::string_view spec, const UpdateEnv& env = {});

}  // namespace quarnel::agent
