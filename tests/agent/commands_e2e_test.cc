// The built agent's command loop against the built engine: console actions
// queued through the console routes run on the node (the service manager is
// the stand-in of agent/testing), and their results reach the engine also
// across an agent restart, an engine outage and a self-update.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "base/files.h"
#include "base/json.h"
#include "base/mutex.h"
#include "base/openssl.h"
#include "base/strings.h"
#include "base/time_source.h"
#include "commands/store.h"
#include "control/store.h"
#include "http/testing_server.h"
#include "http/testing_tls.h"
#include "testing/wait.h"
#include "tests/agent/fleet.h"

namespace quarnel {
namespace {

namespace fs = std::filesystem;
using std::chrono::seconds;
using testing::AgentFleet;
using testing::PendingNode;

// The part of a console action's answer that these tests read; Queue decodes it and hands on only
// the command's CommandID.
struct Queued {
  bool ok = false;
  commands::NodeCommand command;
};
// Ties the members to the JSON keys of the answer, so the two strings must stay as the console
// routes send them.
template <class F>
void JsonFields(F& f, Queued& q) {
  f("ok", q.ok);
  f("command", q.command);
}

std::string readText(const std::string& path) {
  Result<std::string> t = ReadFile(path);
  return t.ok() ? *t : "";
}

// How many lines of text hold `needle`.
int linesWith(const std::string& text, std::string_view needle) {
  int n = 0;
  // Each turn looks at the text up to the next newline and then drops it. With "a b\nc\n" and the
  // needle "a", rest becomes "c\n" and then empty, and n ends at 1. A line that holds the needle
  // twice counts once, and a last line without a newline still counts.
  for (std::string_view rest = text; !rest.empty();) {
    size_t nl = rest.find('\n');
    if (rest.substr(0, nl).find(needle) != std::string_view::npos) ++n;
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
  }
  return n;
}

// Each test calls Start itself, because the update test needs other options than the rest. The
// usual order after it is Enrolled, Run, Queue and Finished: the node needs the fleet, the agent
// needs the node's config, and a queued command needs an agent to carry it out.
class CommandsE2ETest : public ::testing::Test {
 protected:
  void Start(testing::FleetOptions options = {}) {
    Result<std::unique_ptr<AgentFleet>> f = AgentFleet::Start(std::move(options));
    ASSERT_TRUE(f.ok()) << f.error().message();
    fleet_ = std::move(*f);
    state_ = fleet_->dir() + "/fake";
    fs::create_directories(state_);
    const char* path = std::getenv("PATH");
    env_ = {{"PATH", std::string(QUARNEL_AGENT_FAKES) + ":" + (path != nullptr ? path : "")},
            {"QUARNEL_FAKE_STATE", state_},
            {"QUARNEL_TEST_ONLY_REPORT_INTERVAL_MS", "1000"}};
  }

  PendingNode Enrolled(const std::string& name) {
    Result<PendingNode> p = fleet_->Enrol(name);
    EXPECT_TRUE(p.ok()) << p.error().message();
    return p.ok() ? *p : PendingNode{};
  }

  // "run" of the node's agent (the built one, or `program`), until the
  // engine holds a health snapshot from it.
  std::unique_ptr<testing::Process> Run(const PendingNode& p, const std::string& program = "") {
    // Taken before the process starts and in whole seconds, the unit of LastSeen: 5999 ms gives 5,
    // so a report within that same second still counts while an older one does not.
    const int64_t since = NowMillis() / 1000;
    Result<std::unique_ptr<testing::Process>> agent =
        fleet_->StartAgent({"run", "--config", p.config_path}, env_, program);
    EXPECT_TRUE(agent.ok()) << agent.error().message();
    if (!agent.ok()) return nullptr;
    // This function returns a value, so it cannot use the ASSERT macros. It records the failure,
    // and the callers stop on HasFailure or on a null agent.
    EXPECT_TRUE(fleet_->Reported(p.node.ID, since)) << (*agent)->LogTail() << fleet_->engine().LogTail();
    return std::move(*agent);
  }

  // A console action on the node; the id of the command it queued.
  std::string Queue(const PendingNode& p, const std::string& verb, const std::string& body) {
    Result<http::ClientResponse> r = fleet_->Console("POST", "/api/nodes/" + p.node.ID + "/" + verb, body);
    EXPECT_TRUE(r.ok()) << r.error().message();
    if (!r.ok()) return "";
    EXPECT_EQ(r->status, 200) << r->body;
    Queued q;
    // Decode returns an error, so false here means that the body was read.
    EXPECT_FALSE(json::Decode(r->body, q)) << r->body;
    EXPECT_TRUE(q.ok) << r->body;
    return q.command.CommandID;
  }

  // Reads the database through the fleet's own store and not through the engine, so it also
  // answers while the engine is stopped. A failed lookup gives an empty command, whose Status
  // matches none of the expected ones.
  commands::NodeCommand Command(const std::string& cid) {
    Result<commands::NodeCommand> c =
        commands::CommandStore(fleet_->store()).CommandByCommandID(Context::Background(), cid);
    return c.ok() ? *c : commands::NodeCommand{};
  }

  // The command once it is final (or as it stands after a minute).
  commands::NodeCommand Finished(const std::string& cid, testing::Process* agent) {
    // Lives outside the lambda so that the last state read is still there after a timeout, both
    // for the failure message and for the caller's own checks.
    commands::NodeCommand c;
    bool done = testing::Eventually(
        [&] {
          c = Command(cid);
          return c.Terminal();
        },
        seconds(60), std::chrono::milliseconds(50));
    EXPECT_TRUE(done) << cid << " is " << c.Status << "\n" << (agent != nullptr ? agent->LogTail() : "");
    return c;
  }

  // Until the service manager stand-in was called with exactly `line`.
  bool Called(const std::string& line) {
    return testing::Eventually([&] { return linesWith(readText(state_ + "/systemctl.calls"), line) > 0; }, seconds(60),
                               std::chrono::milliseconds(50));
  }
  void Set(const std::string& name, const std::string& text = "") {
    ASSERT_FALSE(WriteFileAtomic(state_ + "/" + name, text));
  }
  void Unset(const std::string& name) { fs::remove(state_ + "/" + name); }

  static std::vector<std::string> Files(const std::string& dir) {
    std::vector<std::string> out;
    // With the error code, a folder that does not exist gives an empty list and no exception, so a
    // results folder that was never made reads as an empty spool.
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(dir, ec)) out.push_back(e.path().filename().string());
    return out;
  }

  // Null until Start. The state folder lies inside the fleet's directory and goes away with it.
  std::unique_ptr<AgentFleet> fleet_;
  std::string state_;
  testing::EnvVars env_;
};

TEST_F(CommandsE2ETest, AQueuedServiceOperationRunsInTheServiceManagerAndReportsItsOutcome) {
  Start();
  PendingNode p = Enrolled("edge-1");
  ASSERT_FALSE(HasFailure());
  std::unique_ptr<testing::Process> agent = Run(p);
  ASSERT_FALSE(HasFailure());

  std::string cid = Queue(p, "service", R"({"unit":"nginx.service","op":"restart"})");
  ASSERT_FALSE(cid.empty());
  commands::NodeCommand c = Finished(cid, agent.get());
  EXPECT_EQ(c.Status, "succeeded") << c.Result;
  EXPECT_EQ(c.Result, "");
  // Exactly one line: the operation must not run a second time, for example when the command is
  // fetched again.
  EXPECT_EQ(linesWith(readText(state_ + "/systemctl.calls"), "restart -- nginx.service"), 1);
  EXPECT_NE(agent->Log().find("command " + cid + ": service pid=0\n"), std::string::npos) << agent->LogTail();

  // A failing operation completes the command as failed with the program's
  // error text.
  Set("fail-stop");
  // The unit goes out without its suffix here, yet the result below names nginx.service, so the
  // name is completed on the way to systemctl.
  cid = Queue(p, "service", R"({"unit":"nginx","op":"stop"})");
  ASSERT_FALSE(cid.empty());
  c = Finished(cid, agent.get());
  EXPECT_EQ(c.Status, "failed");
  // Only the start is compared, because the rest is the error text that follows the call.
  EXPECT_TRUE(c.Result.starts_with("exec systemctl [stop -- nginx.service]: ")) << c.Result;
  // The engine records the result before the agent has its answer and
  // drops the spooled copy.
  EXPECT_TRUE(testing::Eventually([&] { return Files(p.dir + "/results").empty(); })) << agent->LogTail();
}

// A step whose chown never ends: SIGTERM ends the agent with status 0 after
// its grace, and the next process reports the step as cut.
TEST_F(CommandsE2ETest, SigtermDuringAStepThatDoesNotEndExitsAfterTheGraceAndTheStepIsReportedCut) {
  Start();
  PendingNode p = Enrolled("edge-1");
  ASSERT_FALSE(HasFailure());
  const std::string site = fleet_->dir() + "/site";
  fs::create_directories(site);
  // Must be in place before the agent runs, or the chown could finish before the test has a step
  // to interrupt.
  Set("hold-chown");
  // The release is written straight to the store, with no console action. Its owner entry is what
  // brings chown into the directory step.
  ASSERT_FALSE(
      control::ReleaseStore(fleet_->store()).SetRelease(Context::Background(), p.node.ID, "site:a", "test",
                                 {{"directory", "data", {{"v", 1}, {"path", site + "/data"}, {"owner", "app"}}}}));
  std::unique_ptr<testing::Process> agent = Run(p);
  ASSERT_TRUE(agent);
  // Waits until chown has really been called, so that the SIGTERM lands inside the step and not
  // before it.
  ASSERT_TRUE(testing::Eventually([&] { return !readText(state_ + "/chown.calls").empty(); }, seconds(60)))
      << agent->LogTail();

  // The steady clock keeps the measured time right when the wall clock is changed. The bound of 50
  // s leaves 30 s over the grace for a slow machine, and stays under Stop's own limit of 60 s.
  const auto asked = std::chrono::steady_clock::now();
  Result<ExitStatus> st = agent->Stop(seconds(60));
  const auto took = std::chrono::steady_clock::now() - asked;
  ASSERT_TRUE(st.ok()) << st.error().message();
  // The check before this one says that a status was obtained at all; this one says that the
  // status was 0.
  EXPECT_TRUE(st->ok()) << st->String() << "\n" << agent->LogTail();
  EXPECT_LT(took, seconds(50)) << "the grace is 20 s";
  EXPECT_NE(agent->Log().find("quarnel-agent: 1 task(s) still busy after 20s; leaving them"), std::string::npos)
      << agent->LogTail();

  // Lifted before the next process starts, since the release is still unapplied and its chown
  // would hang again.
  Unset("hold-chown");
  std::unique_ptr<testing::Process> next = Run(p);
  ASSERT_TRUE(next);
  EXPECT_TRUE(testing::Eventually(
      [&] {
        // Searched in two pieces because the generation's number stands between them.
        return next->Log().find("reconcile: directory/data of site:a generation ") != std::string::npos &&
               next->Log().find(" was cut by the agent's shutdown") != std::string::npos;
      },
      seconds(60)))
      << next->LogTail();
  EXPECT_TRUE(testing::Eventually(
      [&] {
        // The report of the cut is not the end: the next process must also carry the step out, so
        // the release ends as applied.
        Result<control::ReleaseState> s = control::ReleaseStore(fleet_->store()).releaseState(Context::Background(), p.node.ID, "site:a");
        return s.ok() && s->status.Outcome == "applied";
      },
      seconds(60)))
      << next->LogTail();
}

TEST_F(CommandsE2ETest, AResetIsReportedByTheNextAgentProcess) {
  Start();
  PendingNode p = Enrolled("edge-1");
  ASSERT_FALSE(HasFailure());
  std::unique_ptr<testing::Process> agent = Run(p);
  ASSERT_FALSE(HasFailure());

  std::string cid = Queue(p, "power", R"({"action":"reset"})");
  ASSERT_FALSE(cid.empty());
  ASSERT_TRUE(Called("--no-block restart quarnel-agent")) << agent->LogTail();
  // The stand-in restarts nothing: the process that launched the restart
  // cannot report it, so the command waits with its intent on disk.
  const std::string intent = p.dir + "/reset-intents/" + cid + ".json";
  ASSERT_TRUE(testing::Eventually([&] { return fs::exists(intent); })) << agent->LogTail();
  EXPECT_NE(readText(intent).find("\"action\":\"reset\""), std::string::npos) << readText(intent);
  // Two report intervals of 1000 ms, time enough for the old process to report the command if it
  // wrongly did so. The status must still be "delivered" afterwards.
  std::this_thread::sleep_for(seconds(2));
  EXPECT_EQ(Command(cid).Status, "delivered");

  Result<ExitStatus> stopped = agent->Stop(seconds(30));
  ASSERT_TRUE(stopped.ok() && stopped->ok()) << agent->LogTail();
  // Runs with the same config and node directory, which is how the new process comes upon the
  // intent its predecessor left.
  std::unique_ptr<testing::Process> next = Run(p);
  ASSERT_FALSE(HasFailure());
  commands::NodeCommand c = Finished(cid, next.get());
  EXPECT_EQ(c.Status, "succeeded");
  EXPECT_EQ(c.Result, "agent restart verified by a new process");
  // The intent must be gone once reported, or a later start could report the same reset again.
  EXPECT_FALSE(fs::exists(intent));
  EXPECT_TRUE(testing::Eventually([&] { return Files(p.dir + "/results").empty(); }));
}

TEST_F(CommandsE2ETest, ResultsWaitInTheSpoolWhileTheEngineIsDownAndAreDeliveredAfter) {
  Start();
  PendingNode p = Enrolled("edge-1");
  ASSERT_FALSE(HasFailure());
  std::unique_ptr<testing::Process> agent = Run(p);
  ASSERT_FALSE(HasFailure());

  // The operation holds until the engine is gone.
  Set("hold-restart");
  std::string cid = Queue(p, "service", R"({"unit":"nginx","op":"restart"})");
  ASSERT_FALSE(cid.empty());
  // The order matters: the call shows that the agent already has the command, then the engine
  // stops, and only then may the operation finish. Its result therefore has no engine to go to.
  ASSERT_TRUE(Called("restart -- nginx.service")) << agent->LogTail();
  ASSERT_FALSE(fleet_->StopEngine());
  Unset("hold-restart");

  // Three failed posts, and the result stays in the spool.
  const std::string spooled = p.dir + "/results/" + cid + ".json";
  // The prefix shared by the log lines of every delivery attempt for this command; the successful
  // one at the end is found by it too.
  const std::string attempt = "command result " + cid + ": ";
  ASSERT_TRUE(testing::Eventually([&] { return linesWith(agent->Log(), attempt) >= 3; }, seconds(60)))
      << agent->LogTail();
  ASSERT_TRUE(fs::exists(spooled)) << agent->LogTail();
  // The operation itself succeeded; what failed is only its delivery.
  EXPECT_NE(readText(spooled).find("\"ok\":true"), std::string::npos) << readText(spooled);
  // The database outlives the engine, so the status can be read during the outage. It shows that
  // no result has been recorded yet.
  EXPECT_EQ(Command(cid).Status, "delivered");

  // The engine comes back with the same config and so on the same addresses, and the running agent
  // reaches it without a restart of its own.
  ASSERT_FALSE(fleet_->StartEngine());
  commands::NodeCommand c = Finished(cid, agent.get());
  EXPECT_EQ(c.Status, "succeeded") << c.Result;
  EXPECT_TRUE(testing::Eventually([&] { return !fs::exists(spooled); })) << agent->LogTail();
  EXPECT_NE(agent->Log().find(attempt + "terminal HTTP 200\n"), std::string::npos) << agent->LogTail();
}

// An HTTPS front for the engine's agent downloads, whose authority reaches
// the agent only as a system root (SSL_CERT_FILE).
class DownloadFront {
 public:
  // A constructor cannot return an error, so a failure is kept in error_ and server_ stays null.
  // Check error() before calling url().
  DownloadFront() {
    Result<http::testing::TestCA> ca = http::testing::TestCA::Generate();
    Result<http::testing::KeyPair> pair = ca.ok() ? ca->LocalServer() : Result<http::testing::KeyPair>(ca.error());
    if (!pair.ok()) {
      error_ = pair.error();
      return;
    }
    ca_pem_ = ca->cert_pem();
    Result<http::Certificate> cert = http::LoadCertificate(pair->cert_pem, pair->key_pem);
    if (!cert.ok()) {
      error_ = cert.error();
      return;
    }
    auto tls = std::make_shared<http::ServerTLS>();
    tls->certificate = *cert;
    http::ServerOptions opts;
    opts.tls = tls;
    // The handler holds this, so the front must stay where it was built for as long as the server
    // runs.
    opts.handler = [this](http::ResponseWriter& w, http::Request& r) { relay(w, r); };
    server_ = std::make_unique<http::testing::RunningServer>(std::move(opts));
  }
  const Error& error() const { return error_; }
  const std::string& ca_pem() const { return ca_pem_; }
  std::string url() const { return server_->url(); }
  // Set after construction because each side needs the other's address: the engine's config takes
  // the front's URL, and the engine's own address is known only once the fleet has started.
  void SetUpstream(const std::string& url) {
    MutexLock lock(mu_);
    upstream_ = url;
  }
  int requests() const {
    MutexLock lock(mu_);
    return requests_;
  }

 private:
  void relay(http::ResponseWriter& w, http::Request& r) {
    std::string upstream;
    {
      // The lock covers only the count and a copy of the address. Held across the download, it
      // would make requests and the test's own calls wait for one another.
      MutexLock lock(mu_);
      ++requests_;
      upstream = upstream_;
    }
    // Only the path is carried over, without query or request headers:
    // /bootstrap/agent/linux-x86_64 at the front becomes the same path at the console's address.
    Result<http::ClientResponse> got = client_.Get(Context::Background(), upstream + std::string(r.Path()));
    if (!got.ok()) {
      w.WriteHeader(502);
      (void)w.Write(got.error().message());
      return;
    }
    // The body is a whole agent program, so the write gets more time.
    w.SetWriteTimeout(std::chrono::minutes(2));
    w.Header().Set("Content-Type", "application/octet-stream");
    // The engine's status is passed on as it is, so a refusal there reaches the agent as a refusal
    // and not as a file.
    w.WriteHeader(got->status);
    (void)w.Write(got->body);
  }

  Error error_;
  std::string ca_pem_;
  http::Client client_;
  mutable Mutex mu_;
  std::string upstream_ QUARNEL_GUARDED_BY(mu_);
  int requests_ QUARNEL_GUARDED_BY(mu_) = 0;
  // Declared last and so destroyed first, before the client, the mutex and the address that its
  // handler uses.
  std::unique_ptr<http::testing::RunningServer> server_;
};

// The built agent with its version text changed: a build the engine, the
// update's check and the next report can each tell from the running one.
Result<std::string> newBuild(const std::string& from, const std::string& old_version, const std::string& version) {
  Result<std::string> bytes = ReadFile(from);
  if (!bytes.ok()) return bytes.error();
  int replaced = 0;
  // The search goes on from the place just replaced, so it ends only if the new version does not
  // itself contain the old one.
  for (size_t at = bytes->find(old_version); at != std::string::npos; at = bytes->find(old_version, at)) {
    bytes->replace(at, old_version.size(), version);
    ++replaced;
  }
  // Without this, a changed agent version would leave the build identical to the running one, and
  // the test would go on with nothing to update to.
  if (replaced == 0) return Errorf("%s holds no %q", from, old_version);
  return *bytes;
}

TEST_F(CommandsE2ETest, AnAgentUpdateOverHTTPSIsReportedByAProcessRunningTheNewBuild) {
  DownloadFront front;
  ASSERT_FALSE(front.error()) << front.error().message();
  // The front must exist first, because its URL becomes the engine's public URL, from which the
  // download address in the command is made.
  Start({.public_url = front.url()});
  front.SetUpstream(fleet_->ConsoleURL());
  // Both lines need Start behind them: it makes the directory and fills env_ anew.
  ASSERT_FALSE(WriteFileAtomic(fleet_->dir() + "/download-ca.pem", front.ca_pem()));
  env_["SSL_CERT_FILE"] = fleet_->dir() + "/download-ca.pem";

  // The update overwrites the program it runs from, so the agent runs from a copy and the built
  // one stays as it is for other tests.
  Result<std::string> program = fleet_->CopyAgent("bin/quarnel-agent");
  ASSERT_TRUE(program.ok()) << program.error().message();
  Result<std::string> build = newBuild(*program, "0.3.98", "0.3.99");
  ASSERT_TRUE(build.ok()) << build.error().message();
  const std::string served = fleet_->dir() + "/agents/quarnel-agent-linux-x86_64";
  fs::create_directories(fleet_->dir() + "/agents");
  FileWriteOptions exec;
  exec.mode = 0755;
  ASSERT_FALSE(WriteFileAtomic(served, *build, exec));

  PendingNode p = Enrolled("edge-1");
  ASSERT_FALSE(HasFailure());
  std::unique_ptr<testing::Process> agent = Run(p, *program);
  ASSERT_FALSE(HasFailure());
  EXPECT_EQ(fleet_->Node(p.node.ID)->AgentVersion, "0.3.98");

  std::string cid = Queue(p, "agent-update", "");
  ASSERT_FALSE(cid.empty());
  // Compared as whole text, so the order of the keys counts as well. The hash is that of the
  // changed build, which shows that the engine offers the file placed above.
  EXPECT_EQ(Command(cid).Spec, Format(R"({"sha256":%q,"url":%q,"version":"0.3.99"})", ossl::Sha256Hex(*build),
                                      front.url() + "/bootstrap/agent/linux-x86_64"));
  ASSERT_TRUE(Called("--no-block restart quarnel-agent")) << agent->LogTail();
  EXPECT_GE(front.requests(), 1);
  // By the time the restart is asked for, the new build must already be at the program's path,
  // with no temporary file left beside it.
  EXPECT_EQ(readText(*program), *build);
  EXPECT_FALSE(fs::exists(*program + ".new"));
  EXPECT_EQ(linesWith(readText(state_ + "/systemctl.calls"), "try-restart quarnel-gateway.service"), 1);

  // The stand-in service manager restarts nothing; the test does, from the
  // same program path, as the unit would.
  Result<ExitStatus> stopped = agent->Stop(seconds(30));
  ASSERT_TRUE(stopped.ok() && stopped->ok()) << agent->LogTail();
  std::unique_ptr<testing::Process> next = Run(p, *program);
  ASSERT_FALSE(HasFailure());
  commands::NodeCommand c = Finished(cid, next.get());
  EXPECT_EQ(c.Status, "succeeded");
  EXPECT_EQ(c.Result, "agent restart verified by a new process");
  // This link leads to the file the process was started from, so it shows the code really running
  // and not just what lies at the path.
  EXPECT_EQ(readText("/proc/" + std::to_string(next->pid()) + "/exe"), *build);
  // Polled, since the version reaches the engine with a report from the new process and may come
  // later than the command's result.
  EXPECT_TRUE(testing::Eventually([&] { return fleet_->Node(p.node.ID)->AgentVersion == "0.3.99"; }))
      << next->LogTail();
  EXPECT_NE(next->Log().find("quarnel-agent 0.3.99: node " + p.node.ID), std::string::npos) << next->LogTail();
}

}  // namespace
}  // namespace quarnel
