// The command loop: long-polls the control API for one command at a time,
// runs it on the node and reports its result through a durable spool that is
// posted again on every turn until the engine answers terminally. One task
// runs a CommandLoop; the spool and the restart intents are touched only on
// it. The registry of units under transfer is process-wide and thread-safe.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/agent_update.h"
#include "agent/config.h"
#include "agent/enroll.h"
#include "agent/sandbox.h"
#include "agent/sys.h"
#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "base/time_source.h"
#include "controlapi/records.h"
#include "http/client.h"

namespace quarnel::agent {

inline const Error ErrInvalidDurableID = Error::New("invalid durable command identity");
// Marks a program's failure when SIGTERM or SIGKILL ended it.
inline const Error ErrEndedByTermOrKill = Error::New("ended by SIGTERM or SIGKILL");
inline constexpr std::chrono::seconds kCommandRetryPause{3};
inline constexpr std::chrono::seconds kResultRetryPause{2};
inline constexpr int kResultAttempts = 3;

// One result as spooled on disk until the engine has taken it.
struct resultRecord {
  std::string ID;
  bool OK = false;
  std::string Error;
  std::string Result;
};
template <class F>
void JsonFields(F& f, resultRecord& r) {
  f("id", r.ID);
  f("ok", r.OK);
  f("error", r.Error);
  f("result", r.Result, json::kOmitEmpty);
}

// Whether id may name a durable per-command file ("^cmd_[0-9a-f]+$").
bool validCommandID(std::string_view id);
// Writes json as dir/<id>.json: directory made 0700, atomic 0600 write, the
// directory and its parent flushed to disk.
Error persistCommandJSON(const std::string& dir, std::string_view id, std::string_view json);
// The files of dir that may be durable command files (not folders, names
// ending in ".json"), in directory order; none when it cannot be listed.
std::vector<std::string> durableFilesIn(const std::string& dir);

// Units whose data a transfer step is moving; "x" and "x.service" are one
// unit. Holds nest: a unit stays registered until every begin has its end.
void beginUnitTransfer(std::string_view unit);
void endUnitTransfer(std::string_view unit);
bool unitUnderTransfer(std::string_view unit);

// What the loop needs from the rest of the agent; tests replace the clock,
// the root and the process identity.
struct CommandEnv {
  const Config* cfg = nullptr;
  Endpoints* endpoints = nullptr;
  ControlClient* client = nullptr;  // the command client, 40 s per request
  Sandbox* sandbox = nullptr;       // null: ext.invoke fails naming the missing sandbox
  AgentLog log;
  Sys sys;
  const TimeSource* clock = &SystemTime();
  std::string process;  // this process's identity; empty: ProcessIdentity()
  UpdateEnv update;
};

std::string spoolDir(const Config& cfg);
Error spoolResult(const Config& cfg, std::string_view id, bool ok, std::string_view error, std::string_view result);
void clearSpool(const Config& cfg, std::string_view id);

// Runs program with args to its end; any failure is "exec %s %v: %w" and
// also goes to error reporting. A launcher ended by SIGTERM or SIGKILL is
// recognisable by restartLauncherInterrupted.
Error sh(const std::string& program, const std::vector<std::string>& args);
// The name in /proc/<pid>/comm below the root, trimmed.
Result<std::string> procName(const Sys& sys, int64_t pid);

class CommandLoop {
 public:
  explicit CommandLoop(CommandEnv env);

  // Turns until stop ends.
  void run(const Context& stop);
  // One turn: restart receipts, spool flush, one poll and what follows it.
  void turn(const Context& stop);

  // Runs one command and reports its result itself.
  void execute(const controlapi::Command& cmd);
  // The verbs that are a plain action on the node.
  Error runCommand(const controlapi::Command& cmd);
  Error doService(std::string_view op, std::string_view unit);
  Error doKill(int64_t pid, std::string_view signal, std::string_view pname);

  // Spools, posts, and clears the spool once the engine answered terminally.
  void reportResultWith(std::string_view id, bool ok, std::string_view error, std::string_view result);
  // True when the engine gave a terminal answer (200, 400, 403, 404, 413).
  bool postResult(std::string_view id, bool ok, std::string_view error, std::string_view result);
  void flushSpool();

 private:
  void sleep(std::chrono::milliseconds d);

  CommandEnv env_;
  const Context* stop_ = nullptr;  // the running loop's context, while it runs
};

}  // namespace quarnel::agent
