/*
 * Runs the agent's command loop: each turn recovers saved restart intents, resends spooled
 * results, asks the server for one command and executes it. A result is written to the spool
 * before it is posted and removed once the server gives a final answer, so it survives a crash or
 * a dead connection. Commands that end this process save an intent first and report only failures
 * from here. The loop handles one command at a time; the table of units under transfer is the
 * state guarded by a mutex, because other code may hold units meanwhile.
 */
#include "agent/commands.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cstring>

#include <filesystem>
#include <map>
#include <regex>

#include "agent/logbuf.h"
#include "agent/obs.h"
#include "agent/reset_intents.h"
#include "agent/systemd_unit.h"
#include "base/files.h"
#include "base/mutex.h"
#include "base/strings.h"
#include "http/headers.h"
#include "obs/obs.h"

namespace quarnel::agent {

namespace {

namespace fs = std::filesystem;

// A new or renamed file survives a power loss only when its folder's entry is on disk too, so the
// folder itself is synced.
Error syncDir(const std::string& dir) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return Errorf("open %s: %s", dir, std::strerror(errno));
  int rc = ::fsync(fd);
  // close may overwrite errno, so the value from fsync is kept for the message.
  int saved = errno;
  ::close(fd);
  if (rc != 0) return Errorf("sync %s: %s", dir, std::strerror(saved));
  return Error();
}

void reportError(const Error& err) { (void)obs::CurrentHub().CaptureError(err); }

// Removes one suffix at most, so "db" and "db.service" share one key in the transfer table.
std::string_view withoutServiceSuffix(std::string_view unit) {
  constexpr std::string_view kSuffix = ".service";
  if (unit.size() >= kSuffix.size() && unit.substr(unit.size() - kSuffix.size()) == kSuffix) {
    unit.remove_suffix(kSuffix.size());
  }
  return unit;
}

// A leading "-" would reach systemctl as an option ("-H" connects elsewhere).
bool validUnitName(std::string_view unit) {
  // The length limit and the narrow character set also keep slashes and spaces out of the
  // systemctl argument.
  if (unit.empty() || unit.size() > 128 || unit.front() == '-') return false;
  for (char c : unit) {
    bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '@' || c == '.' ||
              c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

// Counts holds per unit, so two overlapping transfers of one unit keep it held until both have
// ended.
struct TransferUnits {
  Mutex mu;
  std::map<std::string, int, std::less<>> holds QUARNEL_GUARDED_BY(mu);
};

TransferUnits& transferUnits() {
  static TransferUnits* units = new TransferUnits();  // process-wide, never destroyed
  return *units;
}

}  // namespace

// The id becomes a file name, so only lower-case hex may follow the prefix: "cmd_1f" passes, while
// "cmd_", "cmd_1F" and "cmd_../x" do not.
bool validCommandID(std::string_view id) {
  constexpr std::string_view kPrefix = "cmd_";
  if (id.size() <= kPrefix.size() || id.substr(0, kPrefix.size()) != kPrefix) return false;
  for (char c : id.substr(kPrefix.size())) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// Stores json as <dir>/<id>.json and returns no error only after the file's folder and that
// folder's parent were synced. Callers rely on this before they start something that ends the
// process.
Error persistCommandJSON(const std::string& dir, std::string_view id, std::string_view json) {
  if (!validCommandID(id)) return ErrInvalidDurableID;
  std::error_code ec;
  fs::path p(dir);
  // Each missing folder is made 0700 whatever the umask.
  std::vector<fs::path> missing;
  // Walks up until a folder exists. For /a/b/c with only /a present it collects c, then b, and the
  // loop below goes backwards to make b first. The root is its own parent, which the break
  // catches.
  for (fs::path d = p; !d.empty() && !fs::exists(d, ec); d = d.parent_path()) {
    missing.push_back(d);
    if (d == d.parent_path()) break;
  }
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    // EEXIST is accepted, since the folder may have appeared after the check.
    if (::mkdir(it->c_str(), 0700) != 0 && errno != EEXIST) {
      return Errorf("mkdir %s: %s", it->string(), std::strerror(errno));
    }
    ::chmod(it->c_str(), 0700);
  }
  if (Error err = writeConfigAtomically(dir + "/" + std::string(id) + ".json", json)) return err;
  if (Error err = syncDir(dir)) return err;
  // The parent holds the entry of dir itself, which may have just been created. A bare relative
  // name has an empty parent, so "." is synced.
  return syncDir(p.parent_path().empty() ? "." : p.parent_path().string());
}

// Each call needs a matching endUnitTransfer, or the unit stays blocked for start, restart, enable
// and disable until the process ends.
void beginUnitTransfer(std::string_view unit) {
  TransferUnits& t = transferUnits();
  MutexLock lock(t.mu);
  ++t.holds[std::string(withoutServiceSuffix(unit))];
}

// The entry goes away with its last hold, because unitUnderTransfer tests only for presence.
// Ending a unit that is not held does nothing.
void endUnitTransfer(std::string_view unit) {
  TransferUnits& t = transferUnits();
  MutexLock lock(t.mu);
  auto it = t.holds.find(withoutServiceSuffix(unit));
  if (it != t.holds.end() && --it->second <= 0) t.holds.erase(it);
}

bool unitUnderTransfer(std::string_view unit) {
  TransferUnits& t = transferUnits();
  MutexLock lock(t.mu);
  return t.holds.find(withoutServiceSuffix(unit)) != t.holds.end();
}

std::string spoolDir(const Config& cfg) { return cfg.Dir() + "/results"; }

Error spoolResult(const Config& cfg, std::string_view id, bool ok, std::string_view error, std::string_view result) {
  resultRecord rec{std::string(id), ok, std::string(error), std::string(result)};
  return persistCommandJSON(spoolDir(cfg), id, json::Encode(rec));
}

// The id is checked here as well, since it becomes part of a path to delete. A file that is
// already gone is no error.
void clearSpool(const Config& cfg, std::string_view id) {
  if (!validCommandID(id)) return;
  std::error_code ec;
  fs::remove(spoolDir(cfg) + "/" + std::string(id) + ".json", ec);
}

// Failures are sent to the error hub as well as returned, so callers need only log or report them.
Error sh(const std::string& program, const std::vector<std::string>& args) {
  ExecResult r = execCmd(program, args);
  if (!r.error) return Error();
  Error err = Errorf("exec %s %v: %w", program, ListText(args), r.error);
  // The mark lets a caller tell a launcher that was ended by a signal, as happens during a
  // restart, from one that refused.
  if (r.status.signal == SIGTERM || r.status.signal == SIGKILL) err = Error::Marked(err, ErrEndedByTermOrKill);
  reportError(err);
  return err;
}

// The kernel cuts comm to 15 characters, so the name returned for a longer program name is the
// short form.
Result<std::string> procName(const Sys& sys, int64_t pid) {
  Result<std::string> text = ReadFile(sys.Path("/proc/" + std::to_string(pid) + "/comm"));
  if (!text.ok()) return text.error();
  return std::string(TrimSpace(*text));
}

CommandLoop::CommandLoop(CommandEnv env) : env_(std::move(env)) {
  if (env_.process.empty()) env_.process = ProcessIdentity();
}

// The pause ends early when the agent stops. Before the first turn there is no stop context, and
// the background one is used.
void CommandLoop::sleep(std::chrono::milliseconds d) {
  (void)env_.clock->Sleep(stop_ != nullptr ? *stop_ : Context::Background(), d);
}

void CommandLoop::run(const Context& stop) {
  while (!stop.Done()) turn(stop);
}

// Keeps a pointer to stop for sleep and execute, so the context must outlive the work of this
// turn.
void CommandLoop::turn(const Context& stop) {
  stop_ = &stop;
  recoverResetIntents(*env_.cfg, env_.process, env_.sys, *env_.clock, env_.log);
  flushSpool();
  // Kept in a local so that failover is told which address failed, even if the current one changes
  // in the meantime.
  const std::string base = env_.endpoints->base();
  Result<http::ClientResponse> resp = env_.client->Get(stop, base + "/agent/commands");
  if (!resp.ok()) {
    // A request cut off by shutdown is no server failure, so it causes neither a log line nor a
    // failover.
    if (stop.Done()) return;
    Logf(env_.log, "commands: %v", resp.error());
    env_.endpoints->failover(base);
    sleep(kCommandRetryPause);
    return;
  }
  // No command is waiting; the next turn asks again without a pause.
  if (resp->status == 204) return;
  if (resp->status != 200) {
    sleep(kCommandRetryPause);
    return;
  }
  controlapi::Command cmd;
  // A body that cannot be decoded, an empty id and a malformed id share one path: log, pause and
  // drop the command without a result.
  Error err = json::Decode(resp->body, cmd);
  if (!err && cmd.ID.empty()) err = Error::New("empty command id");
  // Its result could be neither spooled nor addressed: run it, and the
  // at-least-once result would be lost.
  if (!err && !validCommandID(cmd.ID)) err = ErrInvalidDurableID;
  if (err) {
    Logf(env_.log, "commands: bad command body: %v", err);
    sleep(kCommandRetryPause);
    return;
  }
  Logf(env_.log, "command %s: %s pid=%d", cmd.ID, cmd.Action, cmd.PID);
  guard(
      "command " + cmd.Action, [&] { execute(cmd); }, env_.log);
}

void CommandLoop::execute(const controlapi::Command& cmd) {
  const Config& cfg = *env_.cfg;
  const std::string& id = cmd.ID;
  if (cmd.Action == "reset" || cmd.Action == "restart") {
    // The intent must be on disk before systemctl runs, because the restart may end this process
    // at any moment. Without it the command is not run at all.
    if (Error err = saveResetIntent(cfg, id, env_.process, cmd.Action, env_.sys, *env_.clock)) {
      reportResultWith(id, false, Format("cannot persist restart intent: %v", err), "");
      return;
    }
    Error err = runCommand(cmd);
    // Success is not reported here: the launcher has only accepted the request, and the saved
    // intent stands for the outcome.
    if (!err) return;
    if (restartLauncherInterrupted(err)) {
      Logf(env_.log, "command %s: restart launcher interrupted; retaining intent", id);
      return;
    }
    // A refused restart will not happen, so the intent is removed before the failure is reported;
    // left behind, it would be picked up by recoverResetIntents on a later turn.
    clearResetIntent(cfg, id);
    reportResultWith(id, false, err.message(), "");
    return;
  }
  if (cmd.Action == "shutdown") {
    if (Error err = runCommand(cmd)) {
      Logf(env_.log, "command %s: %v", id, err);
      reportResultWith(id, false, err.message(), "");
      return;
    }
    Logf(env_.log, "command %s: power-off requested; completion requires independent verification", id);
    return;
  }
  if (cmd.Action == "ext.invoke") {
    ControlLink link{env_.client, env_.endpoints};
    // Ends with the agent's shutdown, so its (failed) result is spooled.
    Result<std::string> verdict =
        RunExtInvoke(stop_ != nullptr ? *stop_ : Context::Background(), env_.sandbox, link, id, cmd.Spec.text);
    if (!verdict.ok()) {
      Logf(env_.log, "command %s: ext.invoke: %v", id, verdict.error());
      reportResultWith(id, false, verdict.error().message(), "");
      return;
    }
    // The verdict counts as success only with a boolean true under "ok". {"ok":1}, a missing
    // member and text that is not JSON all give false, but the verdict text is passed on unchanged
    // in each case.
    bool ok = false;
    Result<json::Value> parsed = json::Parse(*verdict);
    if (parsed.ok()) {
      const json::Value* member = parsed->Find("ok");
      ok = member != nullptr && member->kind() == json::Kind::kBool && member->boolean();
    }
    reportResultWith(id, ok, "", *verdict);
    return;
  }
  if (cmd.Action == "agent.update") {
    // On success the new program is in place but this process still runs the old one, so the steps
    // below go on to a restart.
    if (Error err = applyAgentUpdate(cmd.Spec.text, env_.update)) {
      Logf(env_.log, "command %s: %v", id, err);
      reportResultWith(id, false, err.message(), "");
      return;
    }
    // Saved only after the update worked, so a failed download leaves no intent. From here on, the
    // messages say "updated" because the file has already been replaced.
    if (Error err = saveResetIntent(cfg, id, env_.process, "reset", env_.sys, *env_.clock)) {
      reportResultWith(id, false, Format("updated, but cannot persist restart intent: %v", err), "");
      return;
    }
    // Reuses the reset action under the update's own id, so the intent and any later result belong
    // to the same command.
    controlapi::Command reset;
    reset.ID = id;
    reset.Action = "reset";
    Error err = runCommand(reset);
    if (!err || restartLauncherInterrupted(err)) return;
    clearResetIntent(cfg, id);
    reportResultWith(id, false, Format("updated, but the restart was refused: %v", err), "");
    return;
  }
  // Kill, service and unknown actions finish while the agent keeps running, so their result is
  // reported at once.
  if (Error err = runCommand(cmd)) {
    Logf(env_.log, "command %s: %v", id, err);
    reportResultWith(id, false, err.message(), "");
    return;
  }
  reportResultWith(id, true, "", "");
}

// Maps the action to its effect without reporting a result. Both restart actions use --no-block,
// so systemctl returns once the job is queued instead of waiting for a restart that would end its
// caller.
Error CommandLoop::runCommand(const controlapi::Command& cmd) {
  if (cmd.Action == "kill") return doKill(cmd.PID, cmd.Signal, cmd.PName);
  if (cmd.Action == "reset") return sh("systemctl", {"--no-block", "restart", "quarnel-agent"});
  if (cmd.Action == "restart") return sh("systemctl", {"--no-block", "reboot"});
  if (cmd.Action == "service") return doService(cmd.Signal, cmd.PName);
  if (cmd.Action == "shutdown") return sh("systemctl", {"poweroff"});
  return Errorf("unknown action %q", cmd.Action);
}

// Checks run from cheap to specific: a fixed list of operations, the form of the name, the agent's
// own unit, then a running transfer. Nothing reaches systemctl before all have passed.
Error CommandLoop::doService(std::string_view op, std::string_view unit) {
  if (op != "start" && op != "stop" && op != "restart" && op != "enable" && op != "disable") {
    return Errorf("service: unknown op %q", op);
  }
  if (!validUnitName(unit)) return Errorf("service: invalid unit %q", unit);
  if (unit == "quarnel-agent") return Error::New(std::string(kOwnUnitRefusal));
  // Stopping stays possible during a transfer; the other operations have to wait.
  if (op != "stop" && unitUnderTransfer(unit)) {
    return Errorf("service: %s is the target of an in-flight data transfer; retry when it completes", unit);
  }
  return sh("systemctl", {std::string(op), "--", std::string(unit) + ".service"});
}

Error CommandLoop::doKill(int64_t pid, std::string_view signal, std::string_view pname) {
  // For kill(2), 0 and negative numbers address groups of processes, and 1 is the init process.
  if (pid < 2) return Errorf("kill: invalid pid %d", pid);
  // Process numbers are reused, so a given name is compared with the current one before the signal
  // is sent. An empty name skips the comparison.
  if (!pname.empty()) {
    Result<std::string> name = procName(env_.sys, pid);
    if (!name.ok()) return Errorf("kill %d: %w", pid, name.error());
    if (*name != pname) return Errorf("kill %d refused: process is now %q, not %q (pid reused)", pid, *name, pname);
  }
  // Only the exact text "KILL" gives SIGKILL; any other value, including an empty one, gives
  // SIGTERM.
  int sig = signal == "KILL" ? SIGKILL : SIGTERM;
  if (::kill(static_cast<pid_t>(pid), sig) != 0) {
    Error err = Errorf("kill %d: %s", pid, std::strerror(errno));
    reportError(err);
    return err;
  }
  return Error();
}

// Spools before posting, so a crash in between costs a repeated post and not the result. If
// spooling fails, the post is still tried, and when that fails too the result is lost.
void CommandLoop::reportResultWith(std::string_view id, bool ok, std::string_view error, std::string_view result) {
  if (Error err = spoolResult(*env_.cfg, id, ok, error, result)) {
    Logf(env_.log, "command result %s could not be persisted: %v", id, err);
  }
  if (postResult(id, ok, error, result)) clearSpool(*env_.cfg, id);
}

// Returns true when the server gave a final answer, accepted or not, and false when the attempts
// ran out. The requests use the background context, so shutdown does not cut them off; it only
// shortens the pauses.
bool CommandLoop::postResult(std::string_view id, bool ok, std::string_view error, std::string_view result) {
  // Exactly these three keys, always present.
  std::string body;
  {
    json::Writer w(body);
    w.BeginObject();
    w.Key("error");
    w.String(error);
    w.Key("ok");
    w.Bool(ok);
    w.Key("result");
    w.String(result);
    w.EndObject();
  }
  // The id names one path segment, whatever it holds.
  const std::string path = "/agent/commands/" + http::PathEscape(id) + "/result";
  std::string base = env_.endpoints->base();
  for (int attempt = 0; attempt < kResultAttempts; ++attempt) {
    Result<http::ClientResponse> resp = env_.client->Post(Context::Background(), base + path, "application/json", body);
    if (!resp.ok()) {
      Logf(env_.log, "command result %s: %v", id, resp.error());
      // The next attempt goes to the address failover returns. An HTTP answer that is not final is
      // retried at the same address.
      base = env_.endpoints->failover(base);
    } else {
      int s = resp->status;
      // These answers end the attempts, because sending the same body again would not change them.
      // Others, such as 500, are tried again.
      if (s == 200 || s == 400 || s == 403 || s == 404 || s == 413) {
        Logf(env_.log, "command result %s: terminal HTTP %d", id, s);
        return true;
      }
      Logf(env_.log, "command result %s: HTTP %d", id, s);
    }
    sleep(kResultRetryPause);
  }
  return false;
}

// A folder that cannot be opened, or does not exist yet, gives an empty list. The order is
// whatever the file system returns.
std::vector<std::string> durableFilesIn(const std::string& dir) {
  std::vector<std::string> files;
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return files;
  for (const fs::directory_entry& e : it) {
    std::error_code type_ec;
    if (e.is_directory(type_ec) || e.path().extension() != ".json") continue;
    files.push_back(e.path().string());
  }
  return files;
}

// Sends results left by earlier failures. The file list is complete before the first post, so
// deleting spool files does not disturb the directory walk.
void CommandLoop::flushSpool() {
  for (const std::string& p : durableFilesIn(spoolDir(*env_.cfg))) {
    Result<std::string> text = ReadFile(p);
    if (!text.ok()) continue;
    resultRecord rec;
    // A file that cannot be decoded or has no id is skipped and stays in the folder.
    if (json::Decode(*text, rec) || rec.ID.empty()) continue;
    if (postResult(rec.ID, rec.OK, rec.Error, rec.Result)) clearSpool(*env_.cfg, rec.ID);
  }
}

}  // namespace quarnel::agent
