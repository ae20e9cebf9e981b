/*
 * Starts real programs, many of them short /bin/sh scripts, and checks what Process and RunProgram
 * report about them. Sh starts a script and returns its Process, ReadAll empties a pipe and
 * WaitLong collects the exit under a time limit; tests with pipes read before they wait. ShRun
 * runs a script through RunProgram instead. Scripts that sleep until killed use exec, so the
 * signal reaches the sleeping program itself and not a shell in front of it.
 */
#include "base/process.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

namespace quarnel {
namespace {

using namespace std::chrono_literals;

// Blocks until every writer has closed its end, so it returns only after the child and whatever
// inherited the stream are done with it. A read error also ends it, with the text read so far.
std::string ReadAll(int fd) {
  std::string out;
  char buf[4096];
  for (;;) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n <= 0) return out;
    out.append(buf, size_t(n));
  }
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The 60 s limit turns a stuck child into a failed test instead of a hang. The child is still
// running then, and the destructor of its Process kills it.
Result<ExitStatus> WaitLong(Process& p) {
  auto [ctx, cancel] = WithTimeout(Context::Background(), 60s);
  return p.Wait(ctx);
}

// Replaces any argv in o and keeps the other options. When the start fails, the test is marked
// failed and an empty Process comes back; waiting on that gives an error, so callers need no check
// of their own.
Process Sh(std::string script, ProcessOptions o = {}) {
  o.argv = {"/bin/sh", "-c", std::move(script)};
  Result<Process> p = Process::Start(o);
  EXPECT_TRUE(p.ok()) << p.error().message();
  return p.ok() ? std::move(*p) : Process();
}

TEST(Process, ExitCodesAndSignals) {
  struct Case {
    std::string script;
    int code, signal;
  };
  // "$$" is the shell's own pid, so the last script ends itself by a signal. Its code then keeps
  // the default of -1.
  const Case cases[] = {{"exit 0", 0, 0}, {"exit 3", 3, 0}, {"kill -TERM $$", -1, SIGTERM}};
  for (const Case& c : cases) {
    Process p = Sh(c.script);
    Result<ExitStatus> s = WaitLong(p);
    ASSERT_TRUE(s.ok()) << c.script;
    EXPECT_EQ(s->code, c.code) << c.script;
    EXPECT_EQ(s->signal, c.signal) << c.script;
    EXPECT_EQ(s->ok(), c.code == 0 && c.signal == 0);
    EXPECT_FALSE(p.running());
  }
}

TEST(Process, PipesEnvironmentAndWorkingDirectory) {
  ProcessOptions o;
  o.in = Stdio::Pipe();
  o.out = Stdio::Pipe();
  o.err = Stdio::Pipe();
  // A given environment replaces the parent's instead of adding to it, which is why the script
  // finds no HOME and prints "nohome".
  o.env = std::vector<std::string>{"GREETING=hello there"};
  o.dir = "/tmp";
  Process p = Sh("read line; echo \"$line/$GREETING/$(pwd)/${HOME:-nohome}\"; echo oops >&2", o);
  const std::string input = "from the parent\n";
  ASSERT_EQ(write(p.stdin_fd(), input.data(), input.size()), ssize_t(input.size()));
  p.CloseStdin();
  // The double slash is the script's separator followed by the leading slash of "/tmp". Reading
  // one pipe to its end before the other works because "oops" fits in the pipe's buffer; a child
  // blocked on a full error pipe would never close its output.
  EXPECT_EQ(ReadAll(p.stdout_fd()), "from the parent/hello there//tmp/nohome\n");
  EXPECT_EQ(ReadAll(p.stderr_fd()), "oops\n");
  ASSERT_TRUE(WaitLong(p)->ok());
}

TEST(Process, FilesAndNoInheritedDescriptors) {
  std::string dir = std::filesystem::temp_directory_path() / ("proc-test-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  // A descriptor opened without O_CLOEXEC must still stay with the parent.
  // (numbered high, away from what the child itself opens).
  int opened = open("/dev/null", O_RDONLY);
  ASSERT_GE(opened, 0);
  // dup2 leaves close-on-exec off on the copy, so only the close step in Start can keep 100 from
  // the child.
  int leaky = dup2(opened, 100);
  close(opened);
  ASSERT_EQ(leaky, 100);
  ProcessOptions o;
  o.out = Stdio::File(dir + "/out");
  o.err = Stdio::Append(dir + "/err");
  { std::ofstream(dir + "/err") << "before\n"; }
  Process p = Sh("ls /proc/self/fd | sort -n | tr '\\n' ' '; echo after >&2", o);
  ASSERT_TRUE(WaitLong(p)->ok());
  close(leaky);
  // 0, 1, 2 and the descriptor ls opens to list the folder.
  std::string fds = ReadFile(dir + "/out");
  // tr turned the newlines into spaces, so the spaces around the number make this match a whole
  // entry and not part of a longer one.
  EXPECT_EQ(fds.find(" " + std::to_string(leaky) + " "), std::string::npos) << fds;
  EXPECT_EQ(fds.substr(0, 6), "0 1 2 ");
  EXPECT_EQ(ReadFile(dir + "/err"), "before\nafter\n");
  std::filesystem::remove_all(dir);
}

TEST(Process, WaitEndsWithTheContextAndKillEndsTheChild) {
  Process p = Sh("exec sleep 600");
  auto [ctx, cancel] = WithTimeout(Context::Background(), 50ms);
  // The end of the 50 ms context stops only the waiting. The child sleeps on until Kill, and the
  // second wait collects it.
  Result<ExitStatus> s = p.Wait(ctx);
  ASSERT_FALSE(s.ok());
  EXPECT_TRUE(Is(s.error(), ErrDeadlineExceeded));
  EXPECT_TRUE(p.running());
  ASSERT_TRUE(p.Kill().ok());
  s = WaitLong(p);
  ASSERT_TRUE(s.ok());
  EXPECT_EQ(s->signal, SIGKILL);
  EXPECT_EQ(s->String(), "signal 9");
  EXPECT_TRUE(p.Kill().ok());  // collected: nothing to signal
}

TEST(Process, DestroyingARunningOneKillsAndReapsIt) {
  pid_t pid;
  {
    Process p = Sh("exec sleep 600");
    pid = p.pid();
    ASSERT_GT(pid, 0);
    // The move leaves p with pid -1, so its destructor has nothing to kill; the child is ended
    // once, by moved.
    Process moved = std::move(p);
    EXPECT_EQ(p.pid(), -1);
    EXPECT_TRUE(moved.running());
  }
  // Reaped: the pid no longer names a child of ours.
  EXPECT_EQ(kill(pid, 0), -1);
}

TEST(Process, StartFailuresAreErrors) {
  ProcessOptions o;
  // With an empty argv, Start returns before it opens any stream.
  EXPECT_FALSE(Process::Start(o).ok());
  o.argv = {"/nonexistent/program"};
  Result<Process> p = Process::Start(o);
  ASSERT_FALSE(p.ok());
  EXPECT_NE(p.error().message().find("/nonexistent/program"), std::string::npos);
  o.argv = {"/bin/true"};
  // The program exists here, so the failure comes from opening the output file, before anything is
  // spawned.
  o.out = Stdio::File("/nonexistent/dir/out");
  EXPECT_FALSE(Process::Start(o).ok());
  // A bare name is looked up in PATH.
  o.argv = {"true"};
  o.out = Stdio::Null();
  p = Process::Start(o);
  ASSERT_TRUE(p.ok()) << p.error().message();
  EXPECT_TRUE(WaitLong(*p)->ok());
}

// A program just written can be held open for writing by a child that
// another thread is spawning at that moment; the kernel refuses to run it
// until that child has exec'd. Here the holder is a child whose standard
// output is the program itself.
TEST(Process, AProgramStillOpenForWritingElsewhereStartsOnceItIsClosed) {
  std::string dir = std::filesystem::temp_directory_path() / ("proc-busy-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  const std::string program = dir + "/prog";
  { std::ofstream(program) << "#!/bin/sh\necho ran\n"; }
  std::filesystem::permissions(program, std::filesystem::perms::owner_all);

  ProcessOptions holder;
  holder.argv = {"/bin/cat"};
  holder.in = Stdio::Pipe();
  // Append leaves the script's text intact, where Stdio::File would truncate it. cat writes
  // nothing, as it gets no input, and holds the file open until its standard input is closed.
  holder.out = Stdio::Append(program);
  Result<Process> cat = Process::Start(holder);
  ASSERT_TRUE(cat.ok()) << cat.error().message();

  // Held for good: a bounded wait, then the kernel's refusal as the error.
  ProcessOptions run;
  run.argv = {program};
  // This start takes about 2 s, as Start keeps retrying until its time limit before it reports the
  // refusal.
  Result<Process> refused = Process::Start(run);
  ASSERT_FALSE(refused.ok());
  EXPECT_NE(refused.error().message().find("busy"), std::string::npos) << refused.error().message();

  // Released while the start is under way (the holder exits on end of
  // input, not before the start's first try as a rule): it runs.
  cat->CloseStdin();
  run.out = Stdio::Pipe();
  Result<Process> started = Process::Start(run);
  ASSERT_TRUE(started.ok()) << started.error().message();
  EXPECT_EQ(ReadAll(started->stdout_fd()), "ran\n");
  EXPECT_TRUE(WaitLong(*started)->ok());
  EXPECT_TRUE(WaitLong(*cat)->ok());
  std::filesystem::remove_all(dir);
}

RunResult ShRun(std::string script, std::optional<std::chrono::milliseconds> timeout = std::nullopt) {
  RunOptions o;
  o.argv = {"/bin/sh", "-c", std::move(script)};
  o.timeout = timeout;
  return RunProgram(o);
}

TEST(RunProgram, EndingsAndTheirErrors) {
  struct Case {
    std::string script;
    int code, signal;
    std::string error;  // empty: none
  };
  const Case cases[] = {
      {"exit 0", 0, 0, ""},
      {"exit 3", 3, 0, "exit status 3"},
      {"kill -KILL $$", -1, SIGKILL, "signal 9"},
  };
  for (const Case& c : cases) {
    RunResult r = ShRun(c.script);
    EXPECT_EQ(r.status.code, c.code) << c.script;
    EXPECT_EQ(r.status.signal, c.signal) << c.script;
    EXPECT_EQ(r.error ? r.error.message() : "", c.error) << c.script;
    EXPECT_FALSE(r.timed_out);
  }
}

TEST(RunProgram, OutputAndErrorShareOneBufferInWrittenOrder) {
  // Standard error is a duplicate of standard output, so both feed one pipe and the bytes arrive
  // in the order the shell wrote them.
  RunResult r = ShRun("echo one; echo two >&2; echo three; printf four >&2");
  EXPECT_TRUE(r.error.ok()) << r.error.message();
  EXPECT_EQ(r.output, "one\ntwo\nthree\nfour");
}

TEST(RunProgram, StandardInputIsEmpty) {
  // Not the parent's: a program that reads must not wait on a terminal.
  RunResult r = ShRun("readlink /proc/$$/fd/0; cat; echo end", std::chrono::seconds(60));
  EXPECT_TRUE(r.error.ok()) << r.error.message();
  EXPECT_EQ(r.output, "/dev/null\nend\n");
}

TEST(RunProgram, ProgramIsFoundThroughPathAndGetsItsArguments) {
  RunOptions o;
  // No shell is involved: "a b" stays one argument and "$HOME" is printed as it stands.
  o.argv = {"printf", "%s|%s", "a b", "$HOME"};
  RunResult r = RunProgram(o);
  EXPECT_TRUE(r.error.ok()) << r.error.message();
  EXPECT_EQ(r.output, "a b|$HOME");

  o.argv = {"no-such-program-anywhere"};
  r = RunProgram(o);
  ASSERT_FALSE(r.error.ok());
  EXPECT_NE(r.error.message().find("no-such-program-anywhere"), std::string::npos) << r.error.message();
  EXPECT_EQ(r.status.code, -1);
}

TEST(RunProgram, TimeoutKillsTheChildAndKeepsWhatItWrote) {
  auto start = std::chrono::steady_clock::now();
  // 300 is not a whole number of seconds, so the message says "300ms"; a limit of 2000 would read
  // "2s".
  RunResult r = ShRun("echo before; exec sleep 600", std::chrono::milliseconds(300));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 60s);
  EXPECT_TRUE(r.timed_out);
  EXPECT_EQ(r.status.signal, SIGKILL);
  EXPECT_EQ(r.output, "before\n");
  ASSERT_FALSE(r.error.ok());
  EXPECT_NE(r.error.message().find("timed out after 300ms"), std::string::npos) << r.error.message();
}

TEST(RunProgram, EndedContextStopsTheChild) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  // Canceled before the run begins, yet RunProgram still starts the child. It skips reading, its
  // first wait returns the context's error, and it then kills and collects the child, hence the
  // SIGKILL status beside ErrCanceled.
  cancel();
  RunOptions o;
  o.argv = {"sleep", "600"};
  RunResult r = RunProgram(o, ctx);
  EXPECT_FALSE(r.timed_out);
  EXPECT_TRUE(Is(r.error, ErrCanceled)) << r.error.message();
  EXPECT_EQ(r.status.signal, SIGKILL);
}

}  // namespace
}  // namespace quarnel
