// The built agent against the built engine on a real dovrin-db: enrolment
// with a one-time token, the report that brings the node online, renewal
// when the certificate runs short, failover past a dead control address and
// a clean stop on SIGTERM; and the agent as scripts/run installs it for the
// engine to hand out.
#include <sys/stat.h>
#include <sys/utsname.h>

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "agent/enroll.h"
#include "agent/health.h"
#include "agent/testing/tempdir.h"
#include "base/files.h"
#include "base/json.h"
#include "base/openssl.h"
#include "fleet/telemetry_store.h"
#include "http/testing_server.h"
#include "testing/wait.h"
#include "tests/agent/fleet.h"

namespace quarnel {
namespace {

using std::chrono::seconds;
using testing::AgentFleet;
using testing::PendingNode;

struct Capabilities {
  std::vector<std::string> delivery_capabilities;
};
template <class F>
void JsonFields(F& f, Capabilities& c) {
  f("delivery_capabilities", c.delivery_capabilities);
}

// Lower-case hex SHA-256 of the first certificate's DER, as the engine
// stores a node's fingerprint; "" when the file holds none.
std::string fingerprintOf(const std::string& path) {
  Result<std::string> pem = ReadFile(path);
  ossl::PemBlock block;
  if (!pem.ok() || !ossl::FirstPemBlock(*pem, block)) return "";
  return ossl::Sha256Hex(block.der);
}

class AgentE2ETest : public ::testing::Test {
 protected:
  void SetUp() override {
    Result<std::unique_ptr<AgentFleet>> f = AgentFleet::Start();
    ASSERT_TRUE(f.ok()) << f.error().message();
    fleet_ = std::move(*f);
  }

  // Enrols through the "enroll" subcommand and returns the node.
  PendingNode Enrolled(const std::string& name) {
    Result<PendingNode> p = fleet_->AddNode(name);
    EXPECT_TRUE(p.ok()) << p.error().message();
    if (!p.ok()) return {};
    std::string log;
    Result<ExitStatus> st = fleet_->RunAgent({"enroll", "--config", p->config_path}, &log);
    EXPECT_TRUE(st.ok() && st->ok()) << log;
    return *p;
  }

  // Until the node reads online with a snapshot stored after `after`.
  bool Online(const std::string& id, int64_t after = 0) {
    return testing::Eventually(
        [&] {
          Result<fleet::Node> n = fleet_->Node(id);
          return n.ok() && n->Online && n->LastSeen >= after;
        },
        seconds(60), std::chrono::milliseconds(50));
  }

  // SIGTERM; whether it exited 0 after its shutdown line.
  void StopCleanly(testing::Process& agent) {
    Result<ExitStatus> st = agent.Stop(seconds(30));
    ASSERT_TRUE(st.ok()) << st.error().message();
    EXPECT_TRUE(st->ok()) << st->String() << "\n" << agent.LogTail();
    EXPECT_NE(agent.Log().find("quarnel-agent: shutting down\n"), std::string::npos) << agent.LogTail();
  }

  std::unique_ptr<AgentFleet> fleet_;
};

TEST_F(AgentE2ETest, EnrolWritesKeyAndCertificateAndDropsTheToken) {
  Result<PendingNode> p = fleet_->AddNode("edge-1");
  ASSERT_TRUE(p.ok()) << p.error().message();
  std::string log;
  Result<ExitStatus> st = fleet_->RunAgent({"enroll", "--config", p->config_path}, &log);
  ASSERT_TRUE(st.ok()) << st.error().message();
  ASSERT_TRUE(st->ok()) << st->String() << "\n" << log;
  EXPECT_EQ(log, "node " + p->node.ID + " enrolled; certificate at " + p->dir + "/cert.pem\n");

  struct stat key {};
  ASSERT_EQ(::stat((p->dir + "/key.pem").c_str(), &key), 0);
  EXPECT_EQ(key.st_mode & 0777, 0600u);
  Result<std::string> key_pem = ReadFile(p->dir + "/key.pem");
  ASSERT_TRUE(key_pem.ok());
  EXPECT_NE(key_pem->find("-----BEGIN EC PRIVATE KEY-----"), std::string::npos);

  // The engine holds the very certificate the agent wrote.
  Result<fleet::Node> node = fleet_->Node(p->node.ID);
  ASSERT_TRUE(node.ok()) << node.error().message();
  EXPECT_EQ(node->Status, "enrolled");
  EXPECT_EQ(node->CertFP, fingerprintOf(p->dir + "/cert.pem"));
  EXPECT_FALSE(node->CertFP.empty());

  Result<std::string> cfg = ReadFile(p->config_path);
  ASSERT_TRUE(cfg.ok());
  EXPECT_EQ(cfg->find("enroll_token"), std::string::npos) << *cfg;
  EXPECT_EQ(cfg->find(p->token), std::string::npos) << *cfg;
  EXPECT_NE(cfg->find("\"cert_file\": \"" + p->dir + "/cert.pem\""), std::string::npos) << *cfg;
  struct stat cfg_st {};
  ASSERT_EQ(::stat(p->config_path.c_str(), &cfg_st), 0);
  EXPECT_EQ(cfg_st.st_mode & 0777, 0600u);

  // Without a token a second enrol keeps what it has.
  std::string fp = node->CertFP;
  st = fleet_->RunAgent({"enroll", "--config", p->config_path}, &log);
  ASSERT_TRUE(st.ok() && st->ok()) << log;
  EXPECT_EQ(fingerprintOf(p->dir + "/cert.pem"), fp);
  EXPECT_EQ(fleet_->Node(p->node.ID)->CertFP, fp);
}

// The architecture name the install script asks for ("linux-x86_64").
std::string machineArch() {
  struct utsname u {};
  ::uname(&u);
  std::string os = u.sysname;
  for (char& c : os) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return os + "-" + u.machine;
}

// scripts/lib.sh's install_agent, run as scripts/run runs it.
Result<ExitStatus> installAgent(const std::string& dir, const std::string& binary, const std::string& agents) {
  testing::ProcessOptions opts;
  opts.argv = {"bash", "-c", "source \"$0/scripts/lib.sh\" && install_agent \"$1\" \"$2\"", QUARNEL_SOURCE_DIR,
               binary, agents};
  opts.dir = dir;
  opts.log_path = dir + "/install-agent.log";
  Result<std::unique_ptr<testing::Process>> p = testing::Process::Start(std::move(opts));
  if (!p.ok()) return p.error();
  Result<ExitStatus> st = (*p)->Wait(std::chrono::seconds(60));
  if (st.ok() && !st->ok()) return Errorf("install_agent: %s\n%s", st->String(), (*p)->Log());
  return st;
}

TEST_F(AgentE2ETest, TheAgentScriptsRunInstallsIsServedStrippedAndEnrols) {
  Result<std::string> built = fleet_->CopyAgent("built/quarnel-agent");
  ASSERT_TRUE(built.ok()) << built.error().message();
  const std::string agents = fleet_->dir() + "/agents";  // beside the engine's configuration
  Result<ExitStatus> st = installAgent(fleet_->dir(), *built, agents);
  ASSERT_TRUE(st.ok() && st->ok()) << (st.ok() ? st->String() : st.error().message());
  const std::string installed = agents + "/quarnel-agent-" + machineArch();
  struct stat first {};
  ASSERT_EQ(::stat(installed.c_str(), &first), 0);
  EXPECT_EQ(first.st_mode & 0777, 0755u);

  Result<http::ClientResponse> latest = fleet_->Console("GET", "/api/agent/latest");
  ASSERT_TRUE(latest.ok()) << latest.error().message();
  ASSERT_EQ(latest->status, 200) << latest->body;
  Result<http::ClientResponse> download = fleet_->Console("GET", "/bootstrap/agent/" + machineArch());
  ASSERT_TRUE(download.ok()) << download.error().message();
  ASSERT_EQ(download->status, 200);
  const std::string& bytes = download->body;
  Result<std::string> original = ReadFile(*built);
  ASSERT_TRUE(original.ok());
  EXPECT_EQ(bytes.find(".debug_info"), std::string::npos) << "served without its debug information";
  EXPECT_LE(bytes.size(), original->size());
  EXPECT_NE(latest->body.find("\"sha256\":\"" + ossl::Sha256Hex(bytes) + "\""), std::string::npos) << latest->body;
  EXPECT_NE(latest->body.find("\"size\":" + std::to_string(bytes.size())), std::string::npos) << latest->body;
  EXPECT_EQ(latest->body.find("\"version\":\"\""), std::string::npos) << "the stripped agent still runs: "
                                                                    << latest->body;

  // What a node downloads enrols it.
  const std::string program = fleet_->dir() + "/downloaded-agent";
  FileWriteOptions executable;
  executable.mode = 0755;
  ASSERT_FALSE(WriteFileAtomic(program, bytes, executable));
  Result<PendingNode> p = fleet_->AddNode("edge-1");
  ASSERT_TRUE(p.ok()) << p.error().message();
  std::string log;
  st = fleet_->RunAgent({"enroll", "--config", p->config_path}, &log, std::chrono::seconds(120), program);
  ASSERT_TRUE(st.ok() && st->ok()) << log;
  EXPECT_EQ(fleet_->Node(p->node.ID)->Status, "enrolled");

  // A second run with the same build leaves the served file alone.
  st = installAgent(fleet_->dir(), *built, agents);
  ASSERT_TRUE(st.ok() && st->ok());
  struct stat again {};
  ASSERT_EQ(::stat(installed.c_str(), &again), 0);
  EXPECT_EQ(again.st_ino, first.st_ino);
  EXPECT_EQ(again.st_mtim.tv_nsec, first.st_mtim.tv_nsec);
  EXPECT_EQ(again.st_mtim.tv_sec, first.st_mtim.tv_sec);
}

TEST_F(AgentE2ETest, RunReportsTheNodeOnlineWithItsCapabilitiesAndStopsOnSigterm) {
  PendingNode p = Enrolled("edge-1");
  ASSERT_FALSE(HasFailure());
  Result<fleet::Node> before = fleet_->Node(p.node.ID);
  ASSERT_TRUE(before.ok());
  EXPECT_FALSE(before->Online) << "enrolled, not yet reported";

  Result<std::unique_ptr<testing::Process>> agent = fleet_->StartAgent({"run", "--config", p.config_path});
  ASSERT_TRUE(agent.ok()) << agent.error().message();
  ASSERT_TRUE(Online(p.node.ID)) << (*agent)->LogTail() << fleet_->engine().LogTail();

  Result<fleet::Node> node = fleet_->Node(p.node.ID);
  ASSERT_TRUE(node.ok());
  EXPECT_EQ(node->AgentVersion, "0.3.98");
  EXPECT_FALSE(node->Hostname.empty());
  // The snapshot may land just after the node's row.
  Result<fleet::NodeHealth> health = Error::New("not read");
  EXPECT_TRUE(testing::Eventually([&] {
    health = fleet::TelemetryStore(fleet_->store()).GetHealth(Context::Background(), p.node.ID);
    return health.ok() && !health->Snapshot.empty();
  }));
  ASSERT_TRUE(health.ok()) << health.error().message();
  Result<json::Value> snapshot = json::Parse(health->Snapshot);
  ASSERT_TRUE(snapshot.ok()) << health->Snapshot;
  Capabilities caps;
  ASSERT_FALSE(json::DecodeValue(*snapshot, caps)) << health->Snapshot;
  EXPECT_EQ(caps.delivery_capabilities.size(), 10u) << health->Snapshot;
  EXPECT_EQ(caps.delivery_capabilities, agent::DeliveryCapabilities());

  std::string log = (*agent)->Log();
  EXPECT_NE(
      log.find("quarnel-agent 0.3.98: node " + p.node.ID + " reporting to [" + fleet_->ControlURL() + "] every 30s\n"),
      std::string::npos)
      << log;
  EXPECT_EQ(log.find("report: "), std::string::npos) << log;
  EXPECT_EQ(log.find("renew: "), std::string::npos) << "a fresh certificate is not renewed\n" << log;
  StopCleanly(**agent);
}

TEST_F(AgentE2ETest, RenewsWhenItsClockIsTwentyDaysBeforeExpiry) {
  PendingNode p = Enrolled("edge-1");
  ASSERT_FALSE(HasFailure());
  const std::string cert = p.dir + "/cert.pem";
  const std::string old_fp = fingerprintOf(cert);
  Result<int64_t> not_after = agent::certNotAfter(cert);
  ASSERT_TRUE(not_after.ok()) << not_after.error().message();
  const int64_t shift = *not_after - 20 * 24 * 3600 - NowMillis() / 1000;

  Result<std::unique_ptr<testing::Process>> agent = fleet_->StartAgent(
      {"run", "--config", p.config_path}, {{"QUARNEL_TEST_ONLY_CLOCK_SHIFT_S", std::to_string(shift)}});
  ASSERT_TRUE(agent.ok()) << agent.error().message();
  ASSERT_TRUE(testing::Eventually([&] { return (*agent)->Log().find("renew: ") != std::string::npos; }, seconds(60)))
      << (*agent)->LogTail();
  // Renewal runs before the first report, which must then go out with the
  // new certificate: the engine refuses the replaced one.
  ASSERT_TRUE(Online(p.node.ID)) << (*agent)->LogTail() << fleet_->engine().LogTail();

  std::string log = (*agent)->Log();
  EXPECT_NE(log.find("renew: certificate renewed, now valid until "), std::string::npos) << log;
  EXPECT_EQ(log.find("report: "), std::string::npos) << log;
  const std::string new_fp = fingerprintOf(cert);
  EXPECT_NE(new_fp, old_fp);
  Result<fleet::Node> node = fleet_->Node(p.node.ID);
  ASSERT_TRUE(node.ok());
  EXPECT_EQ(node->CertFP, new_fp);
  StopCleanly(**agent);
}

struct SnapshotProcesses {
  std::vector<agent::Proc> processes;
};
template <class F>
void JsonFields(F& f, SnapshotProcesses& s) {
  f("processes", s.processes);
}

// A node whose process table holds one command line of 100 KB with a URL
// password and 2,000 more of 8 KiB: every report fits the engine's limit.
TEST_F(AgentE2ETest, LongCommandLinesAreRedactedAndCutAndTheReportsAreAccepted) {
  PendingNode p = Enrolled("edge-1");
  ASSERT_FALSE(HasFailure());
  agent::testing::TempDir root;
  auto process = [&](int pid, int rss_kb, const std::string& cmdline) {
    const std::string dir = "proc/" + std::to_string(pid) + "/";
    root.Write(dir + "status", "Name:\tp\nUid:\t0\t0\nVmRSS:\t" + std::to_string(rss_kb) + " kB\nThreads:\t1\n");
    root.Write(dir + "stat", std::to_string(pid) + " (p) S 1 1 1 0 -1 0 0 0 0 0 0 0 0 0 20 0 1 0\n");
    root.Write(dir + "cmdline", cmdline);
  };
  const std::string url = "--url=https://admin:hunter2-secret@db.internal/";
  process(7, 1 << 20, std::string("big\0", 4) + url + std::string(100 * 1024, 'q'));
  for (int pid = 100; pid < 2100; ++pid) process(pid, pid, "p " + std::string(8192, 'a' + pid % 26));

  Result<std::unique_ptr<testing::Process>> agent = fleet_->StartAgent(
      {"run", "--config", p.config_path},
      {{"QUARNEL_TEST_ONLY_HEALTH_ROOT", root.path()}, {"QUARNEL_TEST_ONLY_REPORT_INTERVAL_MS", "1000"}});
  ASSERT_TRUE(agent.ok()) << agent.error().message();
  ASSERT_TRUE(Online(p.node.ID)) << (*agent)->LogTail() << fleet_->engine().LogTail();
  const int64_t first = fleet_->Node(p.node.ID)->LastSeen;
  ASSERT_TRUE(Online(p.node.ID, first + 1)) << "a later report is accepted too\n" << (*agent)->LogTail();

  Result<fleet::NodeHealth> health = fleet::TelemetryStore(fleet_->store()).GetHealth(Context::Background(), p.node.ID);
  ASSERT_TRUE(health.ok()) << health.error().message();
  SnapshotProcesses snap;
  ASSERT_FALSE(json::Decode(health->Snapshot, snap)) << health->Snapshot.substr(0, 200);
  ASSERT_EQ(snap.processes.size(), 200u);
  EXPECT_EQ(snap.processes[0].pid, 7);
  const std::string& big = snap.processes[0].command;
  EXPECT_EQ(big.rfind("big --url=https://admin:<redacted>@db.internal/qqq", 0), 0u) << big.substr(0, 80);
  EXPECT_EQ(big.find("hunter2"), std::string::npos);
  EXPECT_TRUE(big.ends_with(agent::kCutMark));
  for (const agent::Proc& proc : snap.processes) EXPECT_TRUE(proc.command.ends_with(agent::kCutMark)) << proc.pid;
  EXPECT_EQ((*agent)->Log().find("report: "), std::string::npos) << (*agent)->LogTail();
  StopCleanly(**agent);
}

TEST_F(AgentE2ETest, ADeadFirstControlAddressFailsOverToTheNext) {
  const std::string dead = "https://" + http::testing::FreeLoopbackAddr();
  Result<PendingNode> p = fleet_->AddNode("edge-1", {dead, fleet_->ControlURL()});
  ASSERT_TRUE(p.ok()) << p.error().message();
  // "run" enrols first, since the configuration still carries the token.
  Result<std::unique_ptr<testing::Process>> agent = fleet_->StartAgent({"run", "--config", p->config_path});
  ASSERT_TRUE(agent.ok()) << agent.error().message();
  ASSERT_TRUE(Online(p->node.ID)) << (*agent)->LogTail() << fleet_->engine().LogTail();
  std::string log = (*agent)->Log();
  EXPECT_NE(log.find("control: failing over to " + fleet_->ControlURL() + "\n"), std::string::npos) << log;
  EXPECT_NE(log.find("reporting to [" + dead + " " + fleet_->ControlURL() + "]"), std::string::npos) << log;
  StopCleanly(**agent);
}

}  // namespace
}  // namespace quarnel
