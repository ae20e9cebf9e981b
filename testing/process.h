// A program that a test starts (a server, a tool under test), on the tree's
// one process runner: its standard output and error go to a log file that
// Log() reads back, standard input is empty, and the child is killed when
// this object goes or when the test process dies (a parent-death signal, so
// start it from the test's main thread, not a thread that ends first). Use
// one from one thread.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/process.h"

namespace quarnel::testing {

struct ProcessOptions {
  std::vector<std::string> argv;
  std::optional<std::vector<std::string>> env;  // empty optional: the test's own
  std::string dir;
  // Appended to across restarts; required.
  std::string log_path;
};

class Process {
 public:
  static Result<std::unique_ptr<Process>> Start(ProcessOptions opts);
  ~Process() = default;
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  pid_t pid() const { return proc_.pid(); }
  bool running() { return proc_.pid() > 0 && !proc_.TryWait(); }

  // The exit status, or an error when it still ran after `timeout`.
  Result<ExitStatus> Wait(std::chrono::milliseconds timeout);
  // SIGTERM, then SIGKILL when it has not exited within `grace`; its status
  // (the signal when it had to be killed) or an error when even that failed.
  Result<ExitStatus> Stop(std::chrono::milliseconds grace);
  // SIGKILL, as a crash, and waits for it to go.
  Result<ExitStatus> Kill();

  std::string Log() const;
  // The last `n` bytes of the log, for a failure message.
  std::string LogTail(size_t n = 2000) const;

 private:
  Process(ProcessOptions opts, quarnel::Process proc) : opts_(std::move(opts)), proc_(std::move(proc)) {}
  ProcessOptions opts_;
  quarnel::Process proc_;
};

}  // namespace quarnel::testing
