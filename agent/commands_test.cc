/*
 * Drives CommandLoop turn by turn against a scripted HTTP server, a clock that records sleeps, and
 * a fake systemctl found through PATH. The Loop fixture ties these together: a test calls serve()
 * first, builds a loop over the fixture's configuration, endpoints and client, and then calls
 * turn() or a single method. What happened is read back from the server's request list, the log
 * lines, the recorded sleeps, the systemctl journal and the spool folder. Files in the temporary
 * folder outlive a loop, so later turns and new loops can play retries and restarted processes.
 * Signal checks use real child processes and the real /proc.
 */
#include "agent/commands.h"

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <stdexcept>

#include <gtest/gtest.h>

#include "agent/reset_intents.h"
#include "agent/testing/fakes.h"
#include "agent/testing/tempdir.h"
#include "base/files.h"
#include "base/process.h"
#include "base/strings.h"
#include "testing/wait.h"

namespace quarnel::agent {
namespace {

namespace fs = std::filesystem;
using testing::Lines;
using testing::ScriptedServer;
using testing::TempDir;
using namespace std::chrono_literals;

bool contains(const std::vector<std::string>& lines, std::string_view part) {
  for (const std::string& l : lines) {
    if (l.find(part) != std::string::npos) return true;
  }
  return false;
}

// A file that cannot be read gives "", the same as an empty one, so calls() is "" when systemctl
// was never run.
std::string readText(const std::string& path) {
  Result<std::string> t = ReadFile(path);
  return t.ok() ? *t : "";
}

// The agent's surroundings for one test: a configuration in a fresh folder,
// a scripted control API, a fake clock and the fake systemctl on PATH.
class Loop : public ::testing::Test {
 protected:
  void SetUp() override {
    cfg_.NodeID = "node-1";
    cfg_.path = dir_ / "config.json";
    // The fake systemctl keeps its journal here, and tests plant files here that make it fail.
    fs::create_directories(dir_ / "state");
    // The folder is made without a boot_id file. Tests that need a boot identity write it
    // themselves, and the refusal test depends on its absence.
    fs::create_directories(dir_ / "root/proc/sys/kernel/random");
    // PATH is process-wide, so TearDown must put it back. The fakes go in front of the old value,
    // which keeps real programs such as sleep reachable.
    saved_path_ = std::getenv("PATH") ? std::getenv("PATH") : "";
    ::setenv("QUARNEL_FAKE_STATE", (dir_ / "state").c_str(), 1);
    ::setenv("PATH", (std::string(QUARNEL_AGENT_FAKES) + ":" + saved_path_).c_str(), 1);
  }
  void TearDown() override { ::setenv("PATH", saved_path_.c_str(), 1); }

  // Replaces server and endpoints, so request counts start again at zero. A loop holds a plain
  // pointer to the old endpoints; build a new loop after calling this instead of using an earlier
  // one.
  void serve(std::vector<ScriptedServer::Reply> replies) {
    server_ = std::make_unique<ScriptedServer>(std::move(replies));
    endpoints_ = std::make_unique<Endpoints>(std::vector<std::string>{server_->url()}, lines_.log());
  }
  // The loop borrows the fixture's members and must not outlive them. A different process name
  // over the same folder plays the agent after a restart.
  CommandLoop loop(std::string process = "PROCESSA") {
    CommandEnv env;
    env.cfg = &cfg_;
    env.endpoints = endpoints_.get();
    env.client = &client_;
    env.log = lines_.log();
    env.sys.root = dir_ / "root";
    env.clock = &clock_;
    env.process = std::move(process);
    return CommandLoop(std::move(env));
  }
  std::string calls() const { return readText(dir_ / "state/systemctl.calls"); }
  // Sorted because directory iteration has no fixed order. With the error code, a spool folder
  // that does not exist yields an empty list instead of an exception.
  std::vector<std::string> spooled() const {
    std::vector<std::string> names;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(spoolDir(cfg_), ec)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }
  // Holds the pauses since the fixture was made, across loops and serve() calls, so tests with
  // several cases compare against a count taken beforehand.
  std::vector<std::chrono::milliseconds> sleeps() const { return clock_.Sleeps(); }

  TempDir dir_;
  Config cfg_;
  Lines lines_;
  FakeTimeSource clock_;
  // Ten seconds per request instead of the 40 s of the command client, so an unanswered request
  // ends sooner.
  ControlClient client_{[] {
    http::ClientOptions o;
    o.timeout = 10s;
    return o;
  }()};
  std::unique_ptr<ScriptedServer> server_;
  std::unique_ptr<Endpoints> endpoints_;
  std::string saved_path_;
};

// Builds a poll reply. Strings are quoted by %q, but spec is inserted as it stands and must
// already be JSON. Service commands carry the operation in signal and the unit in pname: "restart"
// with "nginx" becomes restart of nginx.service.
std::string command(std::string_view id, std::string_view action, int64_t pid = 0, std::string_view sig = "",
                    std::string_view pname = "", std::string_view spec = "null") {
  return Format(R"({"id":%q,"action":%q,"pid":%d,"signal":%q,"pname":%q,"spec":%s})", id, action, pid, sig, pname,
                spec);
}

TEST_F(Loop, PollsAgainAtOnceAfter204AndWaitsThreeSecondsOtherwise) {
  struct Case {
    const char* name;
    ScriptedServer::Reply reply;
    bool waits;
  };
  // The last three rows are well-formed commands whose ids cannot name a spool file; "cmd_AB"
  // fails because just lower-case hex digits are accepted. They are handled like an unreadable
  // body: logged, not run, and followed by the pause.
  const Case cases[] = {
      {"no command", {204, ""}, false},
      {"server error", {500, "boom"}, true},
      {"bad body", {200, "{not json"}, true},
      {"empty id", {200, command("", "service", 0, "start", "nginx")}, true},
      {"id the spool refuses", {200, command("../../x", "service", 0, "start", "nginx")}, true},
      {"upper-case id", {200, command("cmd_AB", "service", 0, "start", "nginx")}, true},
  };
  for (const Case& c : cases) {
    serve({c.reply});
    CommandLoop l = loop();
    size_t before = sleeps().size();
    l.turn(Context::Background());
    std::vector<std::chrono::milliseconds> s = sleeps();
    if (c.waits) {
      ASSERT_EQ(s.size(), before + 1) << c.name;
      EXPECT_EQ(s.back(), 3000ms) << c.name;
    } else {
      EXPECT_EQ(s.size(), before) << c.name;
    }
    // The one request is the poll itself; a second would be a result post.
    EXPECT_EQ(server_->calls(), 1u) << c.name << ": nothing is run or posted";
  }
  EXPECT_TRUE(contains(lines_.got(), "commands: bad command body: "));
  EXPECT_EQ(calls(), "") << "no command with a bad id was run";
  EXPECT_TRUE(contains(lines_.got(), "commands: bad command body: invalid durable command identity"));
}

TEST_F(Loop, TransportErrorFailsOverAndWaits) {
  serve({});
  // A second candidate that refuses connections comes first.
  std::string dead;
  {
    // This server is gone at the end of the block, which leaves a URL where nothing listens.
    ScriptedServer gone({});
    dead = gone.url();
  }
  endpoints_ = std::make_unique<Endpoints>(std::vector<std::string>{dead, server_->url()}, lines_.log());
  CommandLoop l = loop();
  l.turn(Context::Background());
  // The failed poll moves base() on to the next candidate, and the turn then pauses before another
  // poll is made.
  EXPECT_EQ(endpoints_->base(), server_->url());
  ASSERT_EQ(sleeps().size(), 1u);
  EXPECT_EQ(sleeps()[0], 3000ms);
  EXPECT_TRUE(contains(lines_.got(), "commands: "));
}

TEST_F(Loop, ServiceCommandRunsAndItsResultIsPosted) {
  // Replies are used in order: the first answers the poll, the second the result post.
  serve({{200, command("cmd_a1", "service", 0, "restart", "nginx")}, {200, "ok"}});
  loop().turn(Context::Background());
  // The "--" ends option parsing, so the unit cannot be taken for a systemctl option.
  EXPECT_EQ(calls(), "restart -- nginx.service\n");
  ASSERT_EQ(server_->paths().size(), 2u);
  EXPECT_EQ(server_->paths()[1], "/agent/commands/cmd_a1/result");
  // The posted body carries an empty result, whereas the spooled record leaves that field out.
  EXPECT_EQ(server_->bodies()[1], R"({"error":"","ok":true,"result":""})");
  EXPECT_TRUE(spooled().empty());
  EXPECT_TRUE(contains(lines_.got(), "command cmd_a1: service pid=0"));
  EXPECT_TRUE(contains(lines_.got(), "command result cmd_a1: terminal HTTP 200"));
}

TEST_F(Loop, FailedVerbReportsItsErrorText) {
  serve({{200, command("cmd_b2", "service", 0, "reload", "nginx")}, {200, "ok"}});
  loop().turn(Context::Background());
  EXPECT_EQ(server_->bodies()[1], R"({"error":"service: unknown op \"reload\"","ok":false,"result":""})");
  EXPECT_EQ(calls(), "");
}

TEST_F(Loop, ResultPostStatusesDecideWhetherTheSpoolStays) {
  struct Case {
    std::vector<int> statuses;
    bool terminal;
    size_t posts;
  };
  // A conflict (409) counts as unfinished, like 418 and the 5xx answers, so posting is repeated up
  // to kResultAttempts times.
  const Case cases[] = {
      {{200}, true, 1},           {{400}, true, 1},
      {{403}, true, 1},           {{404}, true, 1},
      {{413}, true, 1},           {{409, 409, 409}, false, 3},
      {{503, 502, 200}, true, 3}, {{409, 500, 418}, false, 3},
  };
  for (const Case& c : cases) {
    std::vector<ScriptedServer::Reply> replies;
    for (int s : c.statuses) replies.push_back({s, "x"});
    serve(replies);
    CommandLoop l = loop();
    size_t before = sleeps().size();
    l.reportResultWith("cmd_c3", true, "", "out");
    std::string what = ::testing::PrintToString(c.statuses);
    EXPECT_EQ(server_->calls(), c.posts) << what;
    EXPECT_EQ(spooled().empty(), c.terminal) << what;
    // Every attempt that did not end it is followed by 2 s.
    EXPECT_EQ(sleeps().size() - before, c.terminal ? c.posts - 1 : c.posts) << what;
    for (size_t i = before; i < sleeps().size(); ++i) EXPECT_EQ(sleeps()[i], 2000ms) << what;
    // The cases share one id, so a file kept by one would make the next look unfinished.
    clearSpool(cfg_, "cmd_c3");
  }
}

TEST_F(Loop, CommandIdStaysOnePathSegment) {
  serve({{200, "ok"}});
  CommandLoop l = loop();
  // postResult does not check the id as the spool does; escaping the slashes and the question mark
  // is what keeps them out of the URL's structure.
  EXPECT_TRUE(l.postResult("cmd_1/../../report?x", true, "", ""));
  ASSERT_EQ(server_->paths().size(), 1u);
  // Decoded by the server: the whole id arrived inside the one segment.
  EXPECT_EQ(server_->paths()[0], "/agent/commands/cmd_1/../../report?x/result");
}

TEST_F(Loop, KeptResultIsPostedAgainOnTheNextTurn) {
  // Three 409 answers use up the first report's attempts, the 200 answers the flush, and the 204
  // answers the poll.
  serve({{409, ""}, {409, ""}, {409, ""}, {200, "ok"}, {204, ""}});
  CommandLoop l = loop();
  l.reportResultWith("cmd_d4", false, "went wrong", "");
  EXPECT_EQ(spooled(), std::vector<std::string>{"cmd_d4.json"});
  l.turn(Context::Background());
  EXPECT_TRUE(spooled().empty());
  ASSERT_EQ(server_->calls(), 5u);
  EXPECT_EQ(server_->paths()[3], "/agent/commands/cmd_d4/result");
  EXPECT_EQ(server_->bodies()[3], R"({"error":"went wrong","ok":false,"result":""})");
  // The flush runs before the poll, so a kept result reaches the engine before a new command is
  // fetched.
  EXPECT_EQ(server_->paths()[4], "/agent/commands");
}

TEST_F(Loop, FlushLeavesOtherNamesAndFoldersAlone) {
  serve({{200, "ok"}, {204, ""}});
  ASSERT_FALSE(spoolResult(cfg_, "cmd_e5", true, "", ""));
  std::string dir = spoolDir(cfg_);
  // The content is a valid record, so the name alone keeps it from being posted.
  std::ofstream(dir + "/notes.txt") << R"({"id":"cmd_e6","ok":true,"error":""})";
  // Here the name fits, but the entry is a folder.
  fs::create_directories(dir + "/cmd_e7.json");
  // A record that cannot be parsed is not posted, and its file stays in the spool.
  std::ofstream(dir + "/cmd_e8.json") << "{broken";
  loop().turn(Context::Background());
  EXPECT_EQ(server_->calls(), 2u) << "one result and one poll";
  EXPECT_EQ(server_->paths()[0], "/agent/commands/cmd_e5/result");
  EXPECT_EQ(spooled(), (std::vector<std::string>{"cmd_e7.json", "cmd_e8.json", "notes.txt"}));
}

TEST(PersistCommandJSON, ChecksTheIdAndWritesPrivately) {
  TempDir dir;
  std::string target = dir / "a/b/results";
  for (const char* bad : {"", "cmd_", "cmd_XY", "cmd_12g", "../cmd_1", "cmd_1/../x", "job_12"}) {
    EXPECT_TRUE(Is(persistCommandJSON(target, bad, "{}"), ErrInvalidDurableID)) << bad;
  }
  // The id is checked before the folder is created, so a refused id leaves nothing on disk.
  EXPECT_FALSE(fs::exists(target));
  ASSERT_FALSE(persistCommandJSON(target, "cmd_0af", R"({"x":1})"));
  EXPECT_EQ(readText(target + "/cmd_0af.json"), R"({"x":1})");
  struct stat st {};
  ASSERT_EQ(::stat((target + "/cmd_0af.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  // Parents created on the way get the private mode too, not just the last folder.
  for (const std::string& d : {dir / "a", dir / "a/b", target}) {
    ASSERT_EQ(::stat(d.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0700u) << d;
  }
  // Replacing leaves no temporary file behind.
  ASSERT_FALSE(persistCommandJSON(target, "cmd_0af", R"({"x":2})"));
  EXPECT_EQ(readText(target + "/cmd_0af.json"), R"({"x":2})");
  EXPECT_EQ(std::distance(fs::directory_iterator(target), fs::directory_iterator()), 1);
}

TEST_F(Loop, ServiceChecksComeInOrder) {
  serve({});
  CommandLoop l = loop();
  // Registered with the suffix while the cases below use the bare name, since both forms mean one
  // unit.
  beginUnitTransfer("pg-main.service");
  struct Case {
    std::string op, unit, want;  // want: "" means it ran
  };
  // One character above the longest accepted name; the 128-character unit in the last row still
  // runs.
  const std::string long_unit(129, 'a');
  // The first row combines an unknown operation with the agent's own unit and gets the operation
  // error, which shows that the operation is checked first. Operations are case-sensitive. A
  // running transfer blocks start but lets stop through.
  const Case cases[] = {
      {"reload", "quarnel-agent", "service: unknown op \"reload\""},
      {"Start", "nginx", "service: unknown op \"Start\""},
      {"start", "", "service: invalid unit \"\""},
      {"start", "a b", "service: invalid unit \"a b\""},
      {"start", long_unit, "service: invalid unit \"" + long_unit + "\""},
      {"start", "-Hroot@host", "service: invalid unit \"-Hroot@host\""},
      {"stop", "quarnel-agent", "service: refusing to manage the agent's own unit (use Power → reset)"},
      {"start", "pg-main", "service: pg-main is the target of an in-flight data transfer; retry when it completes"},
      {"stop", "pg-main", ""},
      {"enable", std::string(128, 'b'), ""},
  };
  // Grows just for the cases that should run, so a refused call that still reached systemctl would
  // break the comparison.
  std::string want_calls;
  for (const Case& c : cases) {
    Error err = l.doService(c.op, c.unit);
    if (c.want.empty()) {
      EXPECT_FALSE(err) << c.op << " " << c.unit << ": " << err.message();
      want_calls += c.op + " -- " + c.unit + ".service\n";
    } else {
      EXPECT_EQ(err.message(), c.want);
    }
  }
  EXPECT_EQ(calls(), want_calls);
  // Ends the hold under the other spelling, after which the start refused above goes through.
  endUnitTransfer("pg-main");
  EXPECT_FALSE(unitUnderTransfer("pg-main"));
  EXPECT_FALSE(l.doService("start", "pg-main"));
}

TEST_F(Loop, SystemctlFailureIsTheExecErrorText) {
  serve({});
  std::ofstream(dir_ / "state/fail-restart") << "";
  Error err = loop().doService("restart", "nginx");
  // The text from sh() comes through unchanged, without the "service: " prefix used for refusals.
  EXPECT_EQ(err.message(), "exec systemctl [restart -- nginx.service]: exit status 1");
}

// A real child process to send signals to. The constructor waits until the kernel reports its name
// as "sleep", because doKill compares that name; a test that signalled earlier could be refused by
// chance.
class Sleeper {
 public:
  Sleeper() {
    ProcessOptions o;
    o.argv = {"sleep", "30"};
    Result<Process> p = Process::Start(o);
    EXPECT_TRUE(p.ok());
    if (p.ok()) proc_ = std::move(*p);
    // The kernel lets a vfork parent go on before the exec has renamed the
    // child, so for a moment it still carries this test's name.
    const std::string comm = "/proc/" + std::to_string(proc_.pid()) + "/comm";
    EXPECT_TRUE(quarnel::testing::Eventually([&] {
      Result<std::string> name = ReadFile(comm);
      return name.ok() && TrimSpace(*name) == "sleep";
    }));
  }
  pid_t pid() const { return proc_.pid(); }
  // The signal that ended it, waiting at most 10 s; 0 while it runs.
  int endedBy() {
    // 200 tries 50 ms apart make the 10 s. This is real waiting, as the fake clock has no effect
    // on a child process.
    for (int i = 0; i < 200; ++i) {
      if (auto st = proc_.TryWait()) return st->signal;
      ::usleep(50 * 1000);
    }
    return 0;
  }

 private:
  Process proc_;
};

TEST_F(Loop, KillChecksTheNameAndPicksTheSignal) {
  serve({});
  CommandLoop l = loop();
  // The real /proc: the test signals a real child.
  CommandEnv env;
  // sys.root is left at its default here, unlike in loop(), so names come from the running system.
  env.cfg = &cfg_;
  env.endpoints = endpoints_.get();
  env.client = &client_;
  env.log = lines_.log();
  env.clock = &clock_;
  env.process = "PROCESSA";
  CommandLoop real(std::move(env));

  // Pid 1 is init, and kill() with pid 0 would signal the caller's whole process group.
  EXPECT_EQ(real.doKill(1, "KILL", "").message(), "kill: invalid pid 1");
  EXPECT_EQ(real.doKill(0, "TERM", "").message(), "kill: invalid pid 0");
  {
    Sleeper s;
    Error err = real.doKill(s.pid(), "KILL", "nginx");
    EXPECT_EQ(err.message(), Format("kill %d refused: process is now \"sleep\", not \"nginx\" (pid reused)", s.pid()));
    EXPECT_EQ(::kill(s.pid(), 0), 0) << "no signal was sent";
  }
  struct Case {
    const char* signal;
    const char* pname;
    int want;
  };
  // Just the exact text "KILL" gives SIGKILL; lower-case "kill" falls back to SIGTERM. An empty
  // pname skips the name check.
  const Case cases[] = {{"KILL", "", SIGKILL}, {"kill", "sleep", SIGTERM}, {"TERM", "sleep", SIGTERM}};
  for (const Case& c : cases) {
    Sleeper s;
    EXPECT_FALSE(real.doKill(s.pid(), c.signal, c.pname)) << c.signal;
    EXPECT_EQ(s.endedBy(), c.want) << c.signal;
  }
  // A name that cannot be read under the fixture root.
  Error err = l.doKill(4242, "TERM", "sleep");
  EXPECT_EQ(err.message().rfind("kill 4242: ", 0), 0u) << err.message();
}

TEST_F(Loop, ExceptionInACommandIsLoggedAndTheLoopGoesOn) {
  serve({{200, command("cmd_f1", "agent.update", 0, "", "",
                       R"({"url":"https://example.invalid/a","sha256":")" + std::string(64, 'a') + R"("})")},
         {200, command("cmd_f2", "service", 0, "start", "nginx")},
         {200, "ok"}});
  CommandEnv env;
  env.cfg = &cfg_;
  env.endpoints = endpoints_.get();
  env.client = &client_;
  env.log = lines_.log();
  env.clock = &clock_;
  env.process = "PROCESSA";
  // Throws from inside the update command, so the exception has to be stopped within turn() for
  // the second turn to happen.
  env.update.program = []() -> Result<std::string> { throw std::runtime_error("program lookup exploded"); };
  CommandLoop l(std::move(env));
  l.turn(Context::Background());
  EXPECT_TRUE(contains(lines_.got(), "recovered panic in command agent.update: program lookup exploded"));
  EXPECT_EQ(server_->calls(), 1u) << "no result for the command that threw";
  EXPECT_TRUE(spooled().empty());
  l.turn(Context::Background());
  EXPECT_EQ(server_->paths().back(), "/agent/commands/cmd_f2/result");
}

TEST_F(Loop, ShutdownPostsNothingOnSuccess) {
  serve({{200, command("cmd_a2", "shutdown")}, {204, ""}});
  CommandLoop l = loop();
  l.turn(Context::Background());
  // A result left in the spool by the first turn would be posted here before the poll; two plain
  // polls show there was none.
  l.turn(Context::Background());
  EXPECT_EQ(calls(), "poweroff\n");
  EXPECT_EQ(server_->paths(), (std::vector<std::string>{"/agent/commands", "/agent/commands"}));
  EXPECT_TRUE(contains(lines_.got(), "power-off requested; completion requires independent verification"));
}

TEST_F(Loop, ExtInvokeWithoutSandboxFailsSayingSo) {
  serve({{200, command("cmd_a3", "ext.invoke", 0, "", "k",
                       R"({"ext_id":"e","digest":"sha256:00","verb":"v","payload_ref":""})")},
         {200, "ok"}});
  loop().turn(Context::Background());
  ASSERT_EQ(server_->calls(), 2u);
  // Parsed instead of compared as text, so the test depends on the error naming the sandbox and
  // not on its full wording.
  Result<json::Value> body = json::Parse(server_->bodies()[1]);
  ASSERT_TRUE(body.ok());
  EXPECT_FALSE(body->Find("ok")->boolean());
  EXPECT_NE(body->Find("error")->text().find("sandbox"), std::string::npos) << server_->bodies()[1];
}

TEST_F(Loop, ResetIsReportedByTheNextProcess) {
  // The boot identity stays the same throughout, so the process name is what tells the loops
  // apart.
  std::ofstream(dir_ / "root/proc/sys/kernel/random/boot_id") << "boot-1\n";
  serve({{200, command("cmd_a4", "reset")}, {200, "ok"}, {204, ""}});
  loop("PROCESSA").turn(Context::Background());
  // With --no-block systemctl returns once the job is queued instead of waiting for a restart that
  // ends its own caller.
  EXPECT_EQ(calls(), "--no-block restart quarnel-agent\n");
  EXPECT_EQ(server_->calls(), 1u) << "nothing reported before the restart";
  EXPECT_TRUE(fs::exists(resetIntentDir(cfg_) + "/cmd_a4.json"));
  // The same process never confirms its own intent.
  serve({{204, ""}});
  loop("PROCESSA").turn(Context::Background());
  EXPECT_EQ(server_->calls(), 1u);
  // The 200 answers the receipt for the stored intent, which goes out ahead of the poll.
  serve({{200, "ok"}, {204, ""}});
  loop("PROCESSB").turn(Context::Background());
  ASSERT_EQ(server_->calls(), 2u);
  EXPECT_EQ(server_->paths()[0], "/agent/commands/cmd_a4/result");
  EXPECT_EQ(server_->bodies()[0], R"({"error":"agent restart verified by a new process","ok":true,"result":""})");
  EXPECT_FALSE(fs::exists(resetIntentDir(cfg_) + "/cmd_a4.json"));
  EXPECT_TRUE(spooled().empty());
}

TEST_F(Loop, RestartLauncherOutcomes) {
  std::ofstream(dir_ / "root/proc/sys/kernel/random/boot_id") << "boot-1\n";
  struct Case {
    const char* file;
    const char* content;
    bool keeps_intent;
    bool reports;
  };
  // A launcher ended by TERM or KILL may have been taken down by the reboot it asked for, so the
  // outcome is open: the intent stays and nothing is reported. INT or a plain failure exit counts
  // as a failed command, so the intent is dropped and the error posted.
  const Case cases[] = {
      {"signal---no-block", "TERM", true, false},
      {"signal---no-block", "KILL", true, false},
      {"signal---no-block", "INT", false, true},
      {"fail---no-block", "", false, true},
  };
  for (const Case& c : cases) {
    // Clears the previous case's planted file, which would otherwise still steer the fake.
    fs::remove_all(dir_ / "state");
    fs::create_directories(dir_ / "state");
    // The file name ends in systemctl's first argument, here --no-block, which is why three dashes
    // follow each other.
    std::ofstream(dir_ / ("state/" + std::string(c.file))) << c.content;
    serve({{200, command("cmd_a5", "restart")}, {200, "ok"}});
    loop().turn(Context::Background());
    std::string what = std::string(c.file) + " " + c.content;
    EXPECT_EQ(fs::exists(resetIntentDir(cfg_) + "/cmd_a5.json"), c.keeps_intent) << what;
    EXPECT_EQ(server_->calls(), c.reports ? 2u : 1u) << what;
    if (c.keeps_intent) {
      EXPECT_TRUE(contains(lines_.got(), "command cmd_a5: restart launcher interrupted; retaining intent")) << what;
    } else {
      EXPECT_NE(server_->bodies()[1].find("exec systemctl [--no-block reboot]: "), std::string::npos)
          << server_->bodies()[1];
    }
    // The cases share one id, so a retained intent would be mistaken for one written by the next
    // case.
    clearResetIntent(cfg_, "cmd_a5");
  }
}

TEST_F(Loop, RestartWithoutBootIdentityIsRefusedBeforeLaunch) {
  serve({{200, command("cmd_a6", "restart")}, {200, "ok"}});
  loop().turn(Context::Background());
  // The intent must be on disk before systemctl is called; when it cannot be written, the reboot
  // is not attempted and the failure is reported like that of any other command.
  EXPECT_EQ(calls(), "");
  EXPECT_EQ(server_->bodies()[1],
            R"({"error":"cannot persist restart intent: cannot observe system boot identity","ok":false,"result":""})");
}

}  // namespace
}  // namespace quarnel::agent
