// Restart intents: the verbs that end the process which would report them
// (agent reset, reboot, the restart after an update) leave a file before the
// restart; a later turn of another process (and for a reboot, another boot)
// turns it into a spooled result, and after 6 hours into a failure. Used
// only by the command loop's task.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "agent/config.h"
#include "agent/sandbox_net.h"
#include "agent/sys.h"
#include "base/error.h"
#include "base/json.h"
#include "base/time_source.h"

namespace quarnel::agent {

inline const Error ErrIncompleteRestartIdentity = Error::New("restart identity is incomplete");
inline const Error ErrUnsupportedIntent = Error::New("unsupported restart intent");
inline const Error ErrNoBootIdentity = Error::New("cannot observe system boot identity");
inline constexpr std::chrono::hours kIntentLifetime{6};

struct resetIntent {
  std::string Command;
  std::string Node;
  std::string Process;
  std::string Action;
  std::string Boot;
  int64_t Created = 0;  // Unix seconds
};
template <class F>
void JsonFields(F& f, resetIntent& r) {
  f("command", r.Command);
  f("node", r.Node);
  f("process", r.Process);
  f("action", r.Action);
  f("boot", r.Boot, json::kOmitEmpty);
  f("created", r.Created, json::kOmitEmpty);
}

std::string resetIntentDir(const Config& cfg);
// The kernel's boot identity below the root, trimmed; "" when unreadable.
std::string bootIdentity(const Sys& sys);

Error saveResetIntent(const Config& cfg, std::string_view id, std::string_view process, std::string_view action,
                      const Sys& sys, const TimeSource& clock);
// Removes the intent of id (only a valid command id); failures are ignored.
void clearResetIntent(const Config& cfg, std::string_view id);
// Whether err is a restart launcher's being ended by SIGTERM or SIGKILL.
bool restartLauncherInterrupted(const Error& err);

// Turns confirmed and expired intents into spooled results.
void recoverResetIntents(const Config& cfg, std::string_view process, const Sys& sys, const TimeSource& clock,
                         const AgentLog& log);
void recoverRestartIntentsAt(const Config& cfg, std::string_view process, std::string_view boot, int64_t now_seconds,
                             const AgentLog& log);

}  // namespace quarnel::agent
