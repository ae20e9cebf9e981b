// Running a program: one posix_spawn-based runner for the whole tree (the
// caller never forks, so nothing runs between fork and exec). A Process owns
// its child and the parent's ends of its pipes; destroying one whose child
// still runs kills and reaps it, so no child outlives its owner unnoticed.
// Movable, not copyable; use one from one thread at a time.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace quarnel {

// Where one of the child's standard streams goes.
struct Stdio {
  // kStdout: standard error only, into whatever standard output goes to.
  enum class Kind { kInherit, kNull, kFile, kAppend, kPipe, kStdout };
  Kind kind = Kind::kInherit;
  std::string path;  // kFile (truncated, 0600 when made) and kAppend

  static Stdio Inherit() { return {}; }
  static Stdio Null() { return {Kind::kNull, {}}; }
  static Stdio File(std::string p) { return {Kind::kFile, std::move(p)}; }
  static Stdio Append(std::string p) { return {Kind::kAppend, std::move(p)}; }
  static Stdio Pipe() { return {Kind::kPipe, {}}; }
  static Stdio SameAsStdout() { return {Kind::kStdout, {}}; }
};

struct ProcessOptions {
  // argv[0] is the program: a path, or a bare name looked up in PATH.
  std::vector<std::string> argv;
  // "KEY=value" entries; empty optional: the parent's environment.
  std::optional<std::vector<std::string>> env;
  std::string dir;  // working directory; empty: the parent's
  Stdio in = Stdio::Null();
  Stdio out = Stdio::Inherit();
  Stdio err = Stdio::Inherit();
};

struct ExitStatus {
  int code = -1;   // exit code, -1 when killed by a signal
  int signal = 0;  // the signal that ended it, 0 when it exited
  bool ok() const { return signal == 0 && code == 0; }
  // "exit status 3" or "signal 9".
  std::string String() const;
};

class Process {
 public:
  // The child runs with an empty signal mask, default signal dispositions
  // and no descriptor of the parent's beyond its three streams. A program
  // still open for writing somewhere is tried again for up to 2 s.
  static Result<Process> Start(const ProcessOptions& opts);

  Process() = default;
  Process(Process&& o) noexcept;
  Process& operator=(Process&& o) noexcept;
  ~Process();

  pid_t pid() const { return pid_; }
  // True until the child's exit was collected by Wait or TryWait.
  bool running() const { return pid_ > 0 && !status_; }

  // The parent's ends of Stdio::Pipe() streams (-1 otherwise); the Process
  // closes them. CloseStdin signals end of input.
  int stdin_fd() const { return in_; }
  int stdout_fd() const { return out_; }
  int stderr_fd() const { return err_; }
  void CloseStdin();

  // Waits for the child to exit; when ctx ends first, returns its error and
  // the child keeps running.
  Result<ExitStatus> Wait(const Context& ctx);
  // The exit status when the child has exited, without waiting.
  std::optional<ExitStatus> TryWait();
  // Sends sig (nothing once the child's exit was collected).
  Error Signal(int sig);
  Error Kill();

 private:
  void Reset();

  pid_t pid_ = -1;
  std::optional<ExitStatus> status_;
  int in_ = -1, out_ = -1, err_ = -1;
};

// The convenience runner: one program to its end, standard input empty,
// standard output and error collected in one buffer in the order written.
struct RunOptions {
  std::vector<std::string> argv;                // argv[0]: a path, or a bare name looked up in PATH
  std::optional<std::vector<std::string>> env;  // "KEY=value"; empty: the parent's
  std::string dir;
  // Past it the child is killed; none: no limit beyond the context.
  std::optional<std::chrono::milliseconds> timeout;
};

struct RunResult {
  std::string output;  // standard output and error combined
  ExitStatus status;   // how it ended; code -1 when it never started
  bool timed_out = false;
  // Empty only for exit status 0; otherwise the start failure, "exit status
  // 3", "signal 9", "timed out after 2s" or the context's end.
  Error error;
};

// Blocks until the program ended (or was killed at its timeout or when ctx
// ended); whatever it wrote until then is in output. Safe from any thread:
// each call runs its own child.
RunResult RunProgram(const RunOptions& opts, const Context& ctx = Context::Background());

}  // namespace quarnel
