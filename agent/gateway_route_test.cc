#include "agent/gateway_route.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "agent/testing/tempdir.h"
#include "controlapi/testing_gateway_routes.h"

namespace quarnel::agent {
namespace {

namespace fs = std::filesystem;

using testing::ModeOf;
using testing::ReadAll;

// A node under a temporary root, with the systemctl and journalctl stand-ins
// of agent/testing first on PATH.
class GatewayRouteTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "gateway-route-XXXXXX").string();
    // mkdtemp replaces the X characters in place, which is why it gets the string's own writable
    // buffer.
    root_ = ::mkdtemp(tmpl.data());
    // The systemd folder exists on a real node, so it is made here. The gateway's own folder is
    // left missing so that WriteRoutes has to create it.
    fs::create_directories(root_ + "/etc/systemd/system");
    state_ = root_ + "/fake";
    fs::create_directories(state_);
    ::setenv("QUARNEL_FAKE_STATE", state_.c_str(), 1);
    saved_path_ = ::getenv("PATH") ? ::getenv("PATH") : "";
    ::setenv("PATH", (std::string(QUARNEL_AGENT_FAKES) + ":" + saved_path_).c_str(), 1);
    env_.sys.root = root_;
    // A fixed program makes the unit text predictable; left empty, the path of the test binary
    // would go into ExecStart.
    env_.program = "/usr/local/bin/quarnel-agent";
  }
  void TearDown() override {
    ::setenv("PATH", saved_path_.c_str(), 1);
    std::error_code ec;
    fs::remove_all(root_, ec);
  }

  Outcome Apply(const std::string& spec, bool absent = false) { return ApplyGatewayRoute(spec, absent, env_); }
  std::string RoutesPath() const { return root_ + "/etc/quarnel/gateway/routes.json"; }
  std::string UnitPath() const { return root_ + "/etc/systemd/system/quarnel-gateway.service"; }
  // The systemctl arguments, one call a line, since the last call.
  std::string TakeCalls() {
    // The log is removed after reading, so the next call sees only newer lines. When no command
    // has run there is no file, and tests expect an empty string.
    std::string s = ReadAll(state_ + "/systemctl.calls");
    fs::remove(state_ + "/systemctl.calls");
    return s;
  }
  void Fake(const std::string& name, const std::string& text) { std::ofstream(state_ + "/" + name) << text; }

  std::string root_;
  std::string state_;
  std::string saved_path_;
  GatewayRouteEnv env_;
};

TEST_F(GatewayRouteTest, RefusesBadSpecsBeforeTouchingAnything) {
  struct Case {
    std::string spec;
    bool absent;
    const char* message;
  };
  const std::string host = R"("hostname":"app.test")";
  const char* kHost = "gateway-route needs a valid hostname";
  const char* kTarget = "gateway-route target must be a loopback host:port (the instance's internal listener)";
  const char* kProxy = "gateway-route proxy must be empty or v2";
  // The checks run in the order JSON, hostname, target, proxy, and the first failure gives the
  // message. The last case has no target at all and still reaches the proxy check, because a
  // removal skips the target. The 64-letter label is one longer than DNS allows, and ::1:9000
  // lacks the brackets that separate an IPv6 address from its port.
  const Case cases[] = {
      {"{", false, "gateway-route spec is not valid JSON"},
      {R"({"hostname":5})", false, "gateway-route spec is not valid JSON"},
      {R"({"hostname":"a_b.test","target":"127.0.0.1:1"})", false, kHost},
      {R"({"hostname":")" + std::string(64, 'a') + R"(.test","target":"127.0.0.1:1"})", false, kHost},
      {R"({"hostname":"-a.test","target":"127.0.0.1:1"})", false, kHost},
      {R"({"hostname":"a-.test","target":"127.0.0.1:1"})", false, kHost},
      {R"({"hostname":"a..test","target":"127.0.0.1:1"})", false, kHost},
      {R"({"hostname":"","target":"127.0.0.1:1"})", true, kHost},
      {"{" + host + R"(,"target":"localhost:8080"})", false, kTarget},
      {"{" + host + R"(,"target":"10.0.0.5:8080"})", false, kTarget},
      {"{" + host + R"(,"target":"127.0.0.1:0"})", false, kTarget},
      {"{" + host + R"(,"target":"127.0.0.1:65536"})", false, kTarget},
      {"{" + host + R"(,"target":"127.0.0.1"})", false, kTarget},
      {"{" + host + R"(,"target":"::1:9000"})", false, kTarget},
      {"{" + host + R"(,"target":"[::2]:9000"})", false, kTarget},
      {"{" + host + R"(,"target":""})", false, kTarget},
      {"{" + host + R"(,"target":"127.0.0.1:1","proxy":"V2"})", false, kProxy},
      {"{" + host + R"(,"target":"127.0.0.1:1","proxy":"v1"})", false, kProxy},
      {"{" + host + R"(,"proxy":"v1"})", true, kProxy},
  };
  for (const Case& c : cases) {
    Outcome o = Apply(c.spec, c.absent);
    EXPECT_FALSE(o.converged) << c.spec;
    EXPECT_EQ(o.message, c.message) << c.spec;
  }
  // A refused spec returns before the lock is taken, so there is neither a routes file nor a
  // systemctl call.
  EXPECT_FALSE(fs::exists(RoutesPath()));
  EXPECT_EQ(TakeCalls(), "");
}

// The engine's plan lint judges the same table (hosting/plan_lint_test.cc):
// what it accepts, the executor applies.
TEST_F(GatewayRouteTest, GivesTheLintsVerdicts) {
  using controlapi::testing::RouteFault;
  // The cases share one root and their routes pile up in one file, so each accepted case looks for
  // its own name and not for a table size.
  for (const controlapi::testing::RouteCase& c : controlapi::testing::GatewayRouteCases()) {
    Outcome o = Apply(c.spec.dump());
    switch (c.fault) {
      case RouteFault::kNone: {
        EXPECT_EQ(o.message, "") << c.what;
        Result<RouteTable> table = ReadRoutes(RoutesPath());
        ASSERT_TRUE(table.ok());
        EXPECT_TRUE(table->count(c.name)) << c.what;
        break;
      }
      // The table tells two kinds of bad name apart; the executor has one message for both.
      case RouteFault::kHostname:
      case RouteFault::kDNSName:
        EXPECT_EQ(o.message, "gateway-route needs a valid hostname") << c.what;
        break;
      case RouteFault::kTarget:
        EXPECT_EQ(o.message, "gateway-route target must be a loopback host:port (the instance's internal listener)")
            << c.what;
        break;
      case RouteFault::kProxy:
        EXPECT_EQ(o.message, "gateway-route proxy must be empty or v2") << c.what;
        break;
    }
    EXPECT_EQ(o.converged, c.fault == RouteFault::kNone) << c.what;
  }
}

TEST_F(GatewayRouteTest, StoresNamesAndTargetsInCanonicalForm) {
  struct Case {
    std::string hostname, target;
    std::string name, stored;
  };
  const Case cases[] = {
      {"  App.Test. ", "127.0.0.2:16001", "app.test", "127.0.0.2:16001"},
      {"b.test", "[::1]:16001", "b.test", "[::1]:16001"},
      {"c.test", "[0:0:0:0:0:0:0:1]:9000", "c.test", "[::1]:9000"},
      {"d.test", " 127.0.0.1:80 ", "d.test", "127.0.0.1:80"},
      {std::string(63, 'x') + ".test", "127.255.255.254:65535", std::string(63, 'x') + ".test",
       "127.255.255.254:65535"},
  };
  for (const Case& c : cases) {
    // The spec's own v field is not among those RouteSpec reads, and it does no harm.
    Outcome o = Apply(R"({"v":1,"hostname":")" + c.hostname + R"(","target":")" + c.target + R"("})");
    ASSERT_TRUE(o.converged) << c.hostname << ": " << o.message;
    auto table = ReadRoutes(RoutesPath());
    ASSERT_TRUE(table.ok());
    ASSERT_TRUE(table->count(c.name)) << c.name;
    EXPECT_EQ(table->at(c.name).target, c.stored);
  }
}

// The text is compared whole because EnsureGatewayUnit does the same on the node: a change of a
// single byte there means a rewrite, a daemon-reload and a restart of the gateway.
TEST_F(GatewayRouteTest, UnitText) {
  EXPECT_EQ(GatewayUnitText("/usr/local/bin/quarnel-agent"),
            R"([Unit]
Description=Quarnel node gateway (SNI router for hosted instances)
After=network-online.target
Wants=network-online.target

[Service]
Type=simple
ExecStart=/usr/local/bin/quarnel-agent gateway
Restart=always
RestartSec=1
DynamicUser=yes
StateDirectory=quarnel-gateway
AmbientCapabilities=CAP_NET_BIND_SERVICE
CapabilityBoundingSet=CAP_NET_BIND_SERVICE
NoNewPrivileges=yes
ProtectHome=yes
PrivateTmp=yes
PrivateDevices=yes
ProtectKernelTunables=yes
ProtectControlGroups=yes
ProtectSystem=strict
RestrictAddressFamilies=AF_INET AF_INET6
LimitNOFILE=65536
MemoryMax=512M

[Install]
WantedBy=multi-user.target
)");
}

TEST_F(GatewayRouteTest, ServiceFollowsTheRoutes) {
  const std::string unit = "quarnel-gateway.service";
  Outcome first = Apply(R"({"hostname":"a.test","target":"127.0.0.1:9000","proxy":"v2"})");
  ASSERT_TRUE(first.converged) << first.message;
  EXPECT_EQ(first.message, "");
  // No unit file existed, so the text counts as changed: reload first, then enable, then restart
  // instead of start, and last the check that the service is up.
  EXPECT_EQ(TakeCalls(),
            "daemon-reload\n"
            "enable --quiet " +
                unit +
                "\n"
                "restart " +
                unit +
                "\n"
                "is-active " +
                unit + "\n");
  EXPECT_EQ(ReadAll(UnitPath()), GatewayUnitText("/usr/local/bin/quarnel-agent"));
  EXPECT_EQ(ModeOf(UnitPath()), 0644u);
  EXPECT_EQ(ReadAll(RoutesPath()), R"({
  "v": 2,
  "routes": {
    "a.test": {
      "target": "127.0.0.1:9000",
      "proxy": "v2"
    }
  }
}
)");
  EXPECT_EQ(ModeOf(RoutesPath()), 0644u);
  EXPECT_EQ(ModeOf(root_ + "/etc/quarnel/gateway"), 0755u);

  // The second route leaves the unit text as it was, so there is no daemon-reload and the verb is
  // start, which does not interrupt a running gateway.
  ASSERT_TRUE(Apply(R"({"hostname":"b.test","target":"127.0.0.1:9001"})").converged);
  EXPECT_EQ(TakeCalls(), "enable --quiet " + unit +
                             "\n"
                             "start " +
                             unit +
                             "\n"
                             "is-active " +
                             unit + "\n");

  // Removal does not look at the target.
  ASSERT_TRUE(Apply(R"({"hostname":"a.test","target":"not an address"})", true).converged);
  EXPECT_EQ(ReadRoutes(RoutesPath())->size(), 1u);
  (void)TakeCalls();
  // The last route goes, and the spec needs no target for that.
  Outcome last = Apply(R"({"hostname":"b.test"})", true);
  ASSERT_TRUE(last.converged) << last.message;
  EXPECT_EQ(TakeCalls(), "disable --now --quiet " + unit + "\n");
  // An empty table is written out as such; the file is not deleted. The unit file stays too, only
  // disabled and stopped.
  EXPECT_EQ(ReadAll(RoutesPath()), "{\n  \"v\": 2,\n  \"routes\": {}\n}\n");
  EXPECT_TRUE(fs::exists(UnitPath()));

  // Removing what is not there still converges and keeps the service off.
  ASSERT_TRUE(Apply(R"({"hostname":"b.test"})", true).converged);
  EXPECT_EQ(TakeCalls(), "disable --now --quiet " + unit + "\n");
}

TEST_F(GatewayRouteTest, ChangedUnitIsRewrittenAndRestarted) {
  ASSERT_TRUE(Apply(R"({"hostname":"a.test","target":"127.0.0.1:9000"})").converged);
  env_.program = "/opt/new/quarnel-agent";
  (void)TakeCalls();
  ASSERT_TRUE(Apply(R"({"hostname":"a.test","target":"127.0.0.1:9000"})").converged);
  // rfind with position 0 matches only at the start, so this asks whether the calls begin with the
  // reload.
  EXPECT_EQ(TakeCalls().rfind("daemon-reload\n", 0), 0u);
  EXPECT_EQ(ReadAll(UnitPath()), GatewayUnitText("/opt/new/quarnel-agent"));
}

TEST_F(GatewayRouteTest, HandWrittenVersionOneComesBackAsVersionTwo) {
  fs::create_directories(root_ + "/etc/quarnel/gateway");
  // Version 1 stores a route as a bare target string, without a proxy setting.
  std::ofstream(RoutesPath()) << R"({"v":1,"routes":{"old.test":"127.0.0.1:7000"}})";
  ASSERT_TRUE(Apply(R"({"hostname":"new.test","target":"127.0.0.1:7001"})").converged);
  // The old route survives the change of form. An empty proxy is left out of the entry, and the
  // names come out in sorted order, so new.test stands first.
  EXPECT_EQ(ReadAll(RoutesPath()), R"({
  "v": 2,
  "routes": {
    "new.test": {
      "target": "127.0.0.1:7001"
    },
    "old.test": {
      "target": "127.0.0.1:7000"
    }
  }
}
)");
}

TEST_F(GatewayRouteTest, UnparsableRoutesFileFailsTheStepAndStays) {
  fs::create_directories(root_ + "/etc/quarnel/gateway");
  const std::string text = R"({"v":3,"routes":{"old.test":"127.0.0.1:7000"}})";
  std::ofstream(RoutesPath()) << text;
  Outcome o = Apply(R"({"hostname":"new.test","target":"127.0.0.1:7001"})");
  EXPECT_FALSE(o.converged);
  // The prefix appears twice because ParseRoutes puts it into its own message and
  // ApplyGatewayRoute adds it again.
  EXPECT_EQ(o.message, "routes file: routes file: unknown version");
  // Writing an empty or partial table here would lose the stored routes, so the text must be
  // untouched.
  EXPECT_EQ(ReadAll(RoutesPath()), text);
  EXPECT_EQ(TakeCalls(), "");
}

TEST_F(GatewayRouteTest, GatewayThatDoesNotComeUpFailsWithItsJournal) {
  Fake("active-state", "failed\n");
  Fake("journal", "gateway: listen :443: Address already in use\nstopped\n");
  Outcome o = Apply(R"({"hostname":"a.test","target":"127.0.0.1:9000"})");
  EXPECT_FALSE(o.converged);
  // MessageTail trims the journal's final line feed and keeps the one between the lines.
  EXPECT_EQ(o.message, "gateway unit is failed: gateway: listen :443: Address already in use\nstopped");
  EXPECT_EQ(ReadAll(state_ + "/journalctl.calls"), "-u quarnel-gateway.service -n 5 --no-pager -o cat\n");
  // The route is in the file already; the next pass writes it again and starts.
  EXPECT_EQ(ReadRoutes(RoutesPath())->size(), 1u);
  fs::remove(state_ + "/active-state");
  EXPECT_TRUE(Apply(R"({"hostname":"a.test","target":"127.0.0.1:9000"})").converged);
}

TEST_F(GatewayRouteTest, FailingCommandsAreNamed) {
  struct Case {
    const char* verb;
    const char* message;
  };
  const Case cases[] = {
      {"daemon-reload", "gateway unit: daemon-reload: Failed to daemon-reload: fake failure"},
      {"enable", "gateway unit: enable: Failed to enable: fake failure"},
      {"restart", "gateway unit: restart: Failed to restart: fake failure"},
  };
  for (const Case& c : cases) {
    // With the unit file gone its text counts as changed, which is what leads to the daemon-reload
    // and restart steps.
    fs::remove(UnitPath());  // a changed unit each time
    Fake(std::string("fail-") + c.verb, "");
    Outcome o = Apply(R"({"hostname":"a.test","target":"127.0.0.1:9000"})");
    EXPECT_FALSE(o.converged) << c.verb;
    EXPECT_EQ(o.message, c.message);
    fs::remove(state_ + "/fail-" + c.verb);
  }
  // The last pass of the loop wrote the unit before its restart failed, so the text is now
  // unchanged and the verb is start.
  Fake("fail-start", "");
  EXPECT_EQ(Apply(R"({"hostname":"a.test","target":"127.0.0.1:9000"})").message,
            "gateway unit: start: Failed to start: fake failure");
}

TEST_F(GatewayRouteTest, UnwritableUnitFails) {
  // WriteFileAtomic does not create the missing parent folder, so opening its file fails.
  fs::remove_all(root_ + "/etc/systemd");
  Outcome o = Apply(R"({"hostname":"a.test","target":"127.0.0.1:9000"})");
  EXPECT_FALSE(o.converged);
  // Only the beginning is compared, since the rest contains the random temporary path.
  EXPECT_EQ(o.message.rfind("gateway unit: open ", 0), 0u) << o.message;
}

TEST(MessageTailTest, TrimsAndKeepsTheLast300Bytes) {
  EXPECT_EQ(MessageTail("  short\n"), "short");
  std::string long_text = std::string(100, 'a') + std::string(300, 'b');
  // Trimming comes before cutting: had the last 300 bytes been taken first, the two line feeds
  // would have used up two of them and left 298 letters.
  EXPECT_EQ(MessageTail(long_text + "\n\n"), std::string(300, 'b'));
  EXPECT_EQ(MessageTail(std::string(300, 'c')), std::string(300, 'c'));
}

}  // namespace
}  // namespace quarnel::agent
