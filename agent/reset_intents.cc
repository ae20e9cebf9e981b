/*
 * Keeps a JSON file per pending restart, named after its command id, and later turns it into that
 * command's result. Recovery compares the stored process and boot identities with the current ones
 * and either settles the intent or leaves its file for a later pass. Settling spools the result
 * first and removes the file second, so an interruption in between repeats the settlement instead
 * of losing it.
 */
#include "agent/reset_intents.h"

#include <filesystem>

#include "agent/commands.h"
#include "agent/logbuf.h"
#include "base/files.h"
#include "base/strings.h"

namespace quarnel::agent {

namespace {

namespace fs = std::filesystem;

std::string intentPath(const Config& cfg, std::string_view id) {
  return resetIntentDir(cfg) + "/" + std::string(id) + ".json";
}

// Spools the intent's outcome and removes the intent once that is durable.
void settle(const Config& cfg, const resetIntent& in, bool ok, const std::string& text, const AgentLog& log) {
  // A failed spool keeps the file, so a later recovery pass settles the intent again.
  if (Error err = spoolResult(cfg, in.Command, ok, text, "")) {
    Logf(log, "restart receipt %s could not be persisted: %v", in.Command, err);
    return;
  }
  clearResetIntent(cfg, in.Command);
}

}  // namespace

std::string resetIntentDir(const Config& cfg) { return cfg.Dir() + "/reset-intents"; }

std::string bootIdentity(const Sys& sys) {
  Result<std::string> text = ReadFile(sys.Path("/proc/sys/kernel/random/boot_id"));
  if (!text.ok()) return "";
  return std::string(TrimSpace(*text));
}

Error saveResetIntent(const Config& cfg, std::string_view id, std::string_view process, std::string_view action,
                      const Sys& sys, const TimeSource& clock) {
  if (cfg.NodeID.empty() || cfg.path.empty() || process.empty()) return ErrIncompleteRestartIdentity;
  if (action != "reset" && action != "restart") return ErrUnsupportedIntent;
  std::string boot = bootIdentity(sys);
  // A restart is confirmed only by a changed boot identity; without one recorded it could do
  // nothing but expire. A reset may go without.
  if (action == "restart" && boot.empty()) return ErrNoBootIdentity;
  resetIntent in{std::string(id),     cfg.NodeID, std::string(process),
                 std::string(action), boot,       clock.NowMillis() / 1000};
  return persistCommandJSON(resetIntentDir(cfg), id, json::Encode(in));
}

void clearResetIntent(const Config& cfg, std::string_view id) {
  // The id becomes part of a path, so an invalid one must not reach the removal.
  if (!validCommandID(id)) return;
  std::error_code ec;
  fs::remove(intentPath(cfg, id), ec);
}

bool restartLauncherInterrupted(const Error& err) { return err && Is(err, ErrEndedByTermOrKill); }

void recoverResetIntents(const Config& cfg, std::string_view process, const Sys& sys, const TimeSource& clock,
                         const AgentLog& log) {
  recoverRestartIntentsAt(cfg, process, bootIdentity(sys), clock.NowMillis() / 1000, log);
}

void recoverRestartIntentsAt(const Config& cfg, std::string_view process, std::string_view boot, int64_t now_seconds,
                             const AgentLog& log) {
  const int64_t lifetime = std::chrono::duration_cast<std::chrono::seconds>(kIntentLifetime).count();
  for (const std::string& p : durableFilesIn(resetIntentDir(cfg))) {
    Result<std::string> text = ReadFile(p);
    if (!text.ok()) continue;
    resetIntent in;
    if (json::Decode(*text, in)) continue;
    // The file name has to match the command inside, because settle() removes by command id and
    // not by this path.
    if (!validCommandID(in.Command) || fs::path(p).filename().string() != in.Command + ".json") continue;
    if (in.Node != cfg.NodeID) continue;
    // The process that wrote an intent never settles it, not even after the lifetime.
    if (in.Process.empty() || in.Process == process) continue;
    if (in.Action != "reset" && in.Action != "restart") continue;
    // Age is judged before any confirmation: 21600 s still passes, 21601 s fails even if the
    // restart took place. An intent without a creation time does not expire.
    if (in.Created > 0 && now_seconds - in.Created > lifetime) {
      settle(cfg, in, false,
             Format("%s was not observed within %s; the intent expired", in.Action,
                    std::chrono::duration_cast<std::chrono::seconds>(kIntentLifetime)),
             log);
      continue;
    }
    if (in.Action == "restart") {
      if (boot.empty() || in.Boot.empty() || in.Boot == boot) continue;
      settle(cfg, in, true, "system restart verified by a new boot", log);
      continue;
    }
    // A reset needs no boot comparison, since the differing process checked above is the proof.
    settle(cfg, in, true, "agent restart verified by a new process", log);
  }
}

}  // namespace quarnel::agent
