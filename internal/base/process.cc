#include "base/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>
#include <tuple>

extern char** environ;

namespace quarnel {

namespace {

// How long a start waits for a program that is still open for writing.
constexpr auto kBusyProgramWait = std::chrono::seconds(2);


std::string Errno(int e) { return std::strerror(e); }

ExitStatus FromWaitStatus(int st) {
  ExitStatus s;
  if (WIFEXITED(st)) {
    s.code = WEXITSTATUS(st);
  } else if (WIFSIGNALED(st)) {
    s.signal = WTERMSIG(st);
  }
  return s;
}

void CloseFd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// Descriptors made for one spawn: the child's ends are closed once it runs.
struct Streams {
  int child[3] = {-1, -1, -1};
  int parent[3] = {-1, -1, -1};
  ~Streams() {
    for (int& fd : child) CloseFd(fd);
    for (int& fd : parent) CloseFd(fd);
  }
};

Error Open(const Stdio& s, int target, Streams& st) {
  int fd = -1;
  switch (s.kind) {
    case Stdio::Kind::kInherit:
      return Error();
    case Stdio::Kind::kStdout:
      if (target != 2) return Error::New("process: only standard error can follow standard output");
      return Error();
    case Stdio::Kind::kNull:
      fd = ::open("/dev/null", (target == 0 ? O_RDONLY : O_WRONLY) | O_CLOEXEC);
      break;
    case Stdio::Kind::kFile:
      fd = ::open(s.path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
      break;
    case Stdio::Kind::kAppend:
      fd = ::open(s.path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
      break;
    case Stdio::Kind::kPipe: {
      int p[2];
      if (::pipe2(p, O_CLOEXEC) != 0) return Errorf("process: pipe: %s", Errno(errno));
      // Standard input: the child reads p[0]; the others: the child writes p[1].
      st.child[target] = target == 0 ? p[0] : p[1];
      st.parent[target] = target == 0 ? p[1] : p[0];
      return Error();
    }
  }
  if (fd < 0) {
    return Errorf("process: open %s: %s", s.kind == Stdio::Kind::kNull ? std::string("/dev/null") : s.path,
                  Errno(errno));
  }
  st.child[target] = fd;
  return Error();
}

std::vector<char*> CStrings(std::vector<std::string>& v) {
  std::vector<char*> out;
  out.reserve(v.size() + 1);
  for (auto& s : v) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

// Closes a posix_spawn object however the spawn went.
struct SpawnSetup {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  SpawnSetup() {
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attr);
  }
  ~SpawnSetup() {
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
  }
};

}  // namespace

std::string ExitStatus::String() const {
  if (signal != 0) return "signal " + std::to_string(signal);
  return "exit status " + std::to_string(code);
}

Result<Process> Process::Start(const ProcessOptions& opts) {
  if (opts.argv.empty() || opts.argv[0].empty()) return Error::New("process: no program given");
  Streams st;
  const Stdio* stdio[3] = {&opts.in, &opts.out, &opts.err};
  for (int i = 0; i < 3; ++i) {
    if (Error err = Open(*stdio[i], i, st)) return err;
  }

  SpawnSetup s;
  for (int i = 0; i < 3; ++i) {
    if (st.child[i] >= 0) posix_spawn_file_actions_adddup2(&s.actions, st.child[i], i);
  }
  // After the child's standard output is in place, so 2 follows it there.
  if (opts.err.kind == Stdio::Kind::kStdout) posix_spawn_file_actions_adddup2(&s.actions, 1, 2);
  // Whatever the parent opened without O_CLOEXEC stays with the parent.
  posix_spawn_file_actions_addclosefrom_np(&s.actions, 3);
  if (!opts.dir.empty()) posix_spawn_file_actions_addchdir_np(&s.actions, opts.dir.c_str());
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&s.attr, &none);
  posix_spawnattr_setsigdefault(&s.attr, &all);
  posix_spawnattr_setflags(&s.attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  std::vector<std::string> args = opts.argv;
  std::vector<char*> argv = CStrings(args);
  std::vector<std::string> env_copy = opts.env.value_or(std::vector<std::string>());
  std::vector<char*> envp = CStrings(env_copy);
  char** env = opts.env ? envp.data() : environ;

  pid_t pid = -1;
  const bool search = opts.argv[0].find('/') == std::string::npos;
  // A program this process has just written can still be open for writing
  // in a child another thread is spawning (it holds a copy of every
  // descriptor until its exec closes them), and the kernel refuses to run
  // it meanwhile. That child execs within moments, so a short retry wins.
  int rc = 0;
  auto pause = std::chrono::milliseconds(2);
  for (auto give_up = std::chrono::steady_clock::now() + kBusyProgramWait;;) {
    rc = search ? posix_spawnp(&pid, argv[0], &s.actions, &s.attr, argv.data(), env)
                : posix_spawn(&pid, argv[0], &s.actions, &s.attr, argv.data(), env);
    if (rc != ETXTBSY || std::chrono::steady_clock::now() >= give_up) break;
    std::this_thread::sleep_for(pause);
    pause = std::min(pause * 2, std::chrono::milliseconds(100));
  }
  if (rc != 0) return Errorf("process: start %s: %s", opts.argv[0], Errno(rc));

  Process p;
  p.pid_ = pid;
  p.in_ = std::exchange(st.parent[0], -1);
  p.out_ = std::exchange(st.parent[1], -1);
  p.err_ = std::exchange(st.parent[2], -1);
  return p;
}

Process::Process(Process&& o) noexcept
    : pid_(std::exchange(o.pid_, -1)),
      status_(std::exchange(o.status_, std::nullopt)),
      in_(std::exchange(o.in_, -1)),
      out_(std::exchange(o.out_, -1)),
      err_(std::exchange(o.err_, -1)) {}

Process& Process::operator=(Process&& o) noexcept {
  if (this != &o) {
    Reset();
    pid_ = std::exchange(o.pid_, -1);
    status_ = std::exchange(o.status_, std::nullopt);
    in_ = std::exchange(o.in_, -1);
    out_ = std::exchange(o.out_, -1);
    err_ = std::exchange(o.err_, -1);
  }
  return *this;
}

Process::~Process() { Reset(); }

void Process::Reset() {
  if (running()) {
    ::kill(pid_, SIGKILL);
    int st = 0;
    while (::waitpid(pid_, &st, 0) < 0 && errno == EINTR) {
    }
  }
  pid_ = -1;
  status_.reset();
  CloseFd(in_);
  CloseFd(out_);
  CloseFd(err_);
}

void Process::CloseStdin() { CloseFd(in_); }

std::optional<ExitStatus> Process::TryWait() {
  if (status_ || pid_ <= 0) return status_;
  int st = 0;
  pid_t r = ::waitpid(pid_, &st, WNOHANG);
  if (r == pid_) status_ = FromWaitStatus(st);
  return status_;
}

Result<ExitStatus> Process::Wait(const Context& ctx) {
  if (pid_ <= 0) return Error::New("process: no child");
  if (auto s = TryWait()) return *s;
  // A pidfd turns "the child exited" into a descriptor to poll beside an
  // eventfd that the context's end writes.
  int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid_, 0));
  int wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (pidfd >= 0 && wake >= 0) {
    Context::Registration reg = ctx.OnDone([wake] {
      uint64_t one = 1;
      ssize_t n = ::write(wake, &one, sizeof one);
      (void)n;
    });
    pollfd fds[2] = {{pidfd, POLLIN, 0}, {wake, POLLIN, 0}};
    while (!ctx.Done() && !(fds[0].revents & POLLIN)) {
      if (::poll(fds, 2, -1) < 0 && errno != EINTR) break;
    }
    reg.reset();  // before the eventfd it writes goes
  } else {
    // No pidfd (an old kernel): poll the child's state.
    while (!ctx.Done() && !TryWait()) ctx.WaitFor(std::chrono::milliseconds(10));
  }
  if (pidfd >= 0) ::close(pidfd);
  if (wake >= 0) ::close(wake);
  if (auto s = TryWait()) return *s;
  if (ctx.Done()) return ctx.Err();
  // The pidfd said it exited; collect it.
  int st = 0;
  while (::waitpid(pid_, &st, 0) < 0) {
    if (errno != EINTR) return Errorf("process: wait %d: %s", int(pid_), Errno(errno));
  }
  status_ = FromWaitStatus(st);
  return *status_;
}

Error Process::Signal(int sig) {
  if (!running()) return Error();
  if (::kill(pid_, sig) != 0 && errno != ESRCH) return Errorf("process: signal %d: %s", int(pid_), Errno(errno));
  return Error();
}

Error Process::Kill() { return Signal(SIGKILL); }

namespace {

std::string Seconds(std::chrono::milliseconds d) {
  if (d.count() % 1000 == 0) return std::to_string(d.count() / 1000) + "s";
  return std::to_string(d.count()) + "ms";
}

// Reads fd to its end, or until ctx ends.
void Drain(int fd, const Context& ctx, std::string& out) {
  int wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  Context::Registration reg;
  if (wake >= 0) {
    reg = ctx.OnDone([wake] {
      uint64_t one = 1;
      ssize_t n = ::write(wake, &one, sizeof one);
      (void)n;
    });
  }
  char buf[16384];
  while (!ctx.Done()) {
    pollfd fds[2] = {{fd, POLLIN, 0}, {wake, POLLIN, 0}};
    // Without an eventfd, look at the context every 50 ms.
    int rc = ::poll(fds, wake >= 0 ? 2 : 1, wake >= 0 ? -1 : 50);
    if (rc < 0 && errno != EINTR) break;
    if (rc <= 0) continue;
    if ((fds[0].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  reg.reset();
  if (wake >= 0) ::close(wake);
}

}  // namespace

RunResult RunProgram(const RunOptions& opts, const Context& ctx) {
  RunResult r;
  ProcessOptions po;
  po.argv = opts.argv;
  po.env = opts.env;
  po.dir = opts.dir;
  po.in = Stdio::Null();
  po.out = Stdio::Pipe();
  po.err = Stdio::SameAsStdout();
  Result<Process> started = Process::Start(po);
  if (!started.ok()) {
    r.error = started.error();
    return r;
  }
  Process& p = *started;

  Context run = ctx;
  CancelFunc cancel = [] {};
  if (opts.timeout) std::tie(run, cancel) = WithTimeout(ctx, *opts.timeout);
  // A grandchild may keep the pipe open after the child exits; reading stops
  // at the end of the stream, which comes once every writer is gone.
  Drain(p.stdout_fd(), run, r.output);
  Result<ExitStatus> st = p.Wait(run);
  if (!st.ok()) {
    (void)p.Kill();  // fails only when it already ended; Wait collects it either way
    Result<ExitStatus> killed = p.Wait(Context::Background());
    if (killed.ok()) r.status = *killed;
  } else {
    r.status = *st;
  }
  cancel();

  const bool timed_out = opts.timeout && !ctx.Done() && run.Done() && !st.ok();
  if (timed_out) {
    r.timed_out = true;
    r.error = Errorf("%s: timed out after %s", opts.argv[0], Seconds(*opts.timeout));
  } else if (!st.ok()) {
    r.error = Errorf("%s: %w", opts.argv[0], ctx.Err() ? ctx.Err() : st.error());
  } else if (!r.status.ok()) {
    r.error = Error::New(r.status.String());
  }
  return r;
}

}  // namespace quarnel
