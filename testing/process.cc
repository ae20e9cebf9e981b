#include "testing/process.h"

#include <signal.h>

#include <fstream>
#include <sstream>

namespace quarnel::testing {

Result<std::unique_ptr<Process>> Process::Start(ProcessOptions opts) {
  if (opts.log_path.empty()) return Error::New("test process: a log path is required");
  quarnel::ProcessOptions p;
  // setpriv sets the parent-death signal and then runs the program itself:
  // the runner never runs code of ours in the child.
  p.argv = {"setpriv", "--pdeathsig", "KILL", "--"};
  p.argv.insert(p.argv.end(), opts.argv.begin(), opts.argv.end());
  p.env = opts.env;
  p.dir = opts.dir;
  p.in = Stdio::Null();
  p.out = Stdio::Append(opts.log_path);
  p.err = Stdio::Append(opts.log_path);
  Result<quarnel::Process> proc = quarnel::Process::Start(p);
  if (!proc) return proc.error();
  return std::unique_ptr<Process>(new Process(std::move(opts), std::move(*proc)));
}

Result<ExitStatus> Process::Wait(std::chrono::milliseconds timeout) {
  auto [ctx, cancel] = WithTimeout(Context::Background(), timeout);
  Result<ExitStatus> s = proc_.Wait(ctx);
  cancel();
  if (!s) return Errorf("test process %s: still running after %v", opts_.argv.at(0), timeout);
  return s;
}

Result<ExitStatus> Process::Stop(std::chrono::milliseconds grace) {
  if (auto s = proc_.TryWait()) return *s;
  if (Error err = proc_.Signal(SIGTERM)) return err;
  Result<ExitStatus> s = Wait(grace);
  if (s) return s;
  return Kill();
}

Result<ExitStatus> Process::Kill() {
  if (auto s = proc_.TryWait()) return *s;
  if (Error err = proc_.Kill()) return err;
  return Wait(std::chrono::seconds(30));
}

std::string Process::Log() const {
  std::ifstream in(opts_.log_path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::string Process::LogTail(size_t n) const {
  std::string log = Log();
  return log.size() <= n ? log : log.substr(log.size() - n);
}

}  // namespace quarnel::testing
