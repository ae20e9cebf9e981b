#include "agent/systemd_unit.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>

#include "agent/testing/fake_node.h"
#include "base/encoding.h"
#include "base/files.h"

namespace quarnel::agent {
namespace {

namespace fs = std::filesystem;
using testing::FakeNode;

// The unit text travels as base64, so its newlines need no JSON escaping. The name goes in raw, so
// a quote or backslash in it would break the JSON rather than test the name check.
std::string Spec(const std::string& name, const std::string& unit, bool enabled, bool running) {
  return R"({"v":1,"name":")" + name + R"(","unit_b64":")" + Base64Encode(unit) + R"(","enabled":)" +
         (enabled ? "true" : "false") + R"(,"running":)" + (running ? "true" : "false") + "}";
}

class SystemdUnitTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(node_ / "etc/systemd/system");
    // With this root, /etc/systemd/system/ resolves inside the node's temporary folder, which is
    // where UnitPath looks; without it the executor would not work on the files checked here.
    env_.sys.root = node_.root();
  }
  Outcome Apply(const std::string& spec, bool absent = false) { return applySystemdUnit(spec, absent, env_); }
  std::string UnitPath(const std::string& name) { return node_ / ("etc/systemd/system/" + name); }

  FakeNode node_{QUARNEL_AGENT_FAKES};
  ExecutorEnv env_;
};

TEST_F(SystemdUnitTest, BadNamesAreRefusedBeforeAnythingRuns) {
  std::vector<std::string> names = {"",           "web",         "app.timer",  "../etc/x.service", "a/b.service",
                                    "-x.service", "a b.service", "a;b.service"};
  // 121 letters plus the 8 of ".service" make 129 characters, one too many; the 120-letter name
  // further down makes 128 and is accepted.
  names.push_back(std::string(129 - 8, 'a').append(".service"));
  for (const std::string& name : names) {
    Outcome o = Apply(Spec(name, "", true, true));
    EXPECT_FALSE(o.converged) << name;
    EXPECT_EQ(o.message, "systemd-unit spec needs a <name>.service") << name;
  }
  // The name is valid here; a "running" that is text instead of a boolean gets the same message.
  EXPECT_EQ(Apply(R"({"v":1,"name":"x.service","running":"yes"})").message, "systemd-unit spec needs a <name>.service");
  // This has to come before the accepted specs below, since those do call systemctl and would fill
  // the log.
  EXPECT_EQ(node_.Take("systemctl"), "");
  EXPECT_TRUE(Apply(Spec(std::string(120, 'a').append(".service"), "", false, false)).converged);
  EXPECT_TRUE(Apply(Spec("app@1.web_x-y.service", "", false, false)).converged);
  EXPECT_EQ(Apply(R"({"v":1,"name":"x.service","unit_b64":"%%"})").message, "unit_b64 is not valid base64");
}

TEST_F(SystemdUnitTest, TheAgentsAndTheGatewaysOwnUnitsAreRefused) {
  // Only the agent's unit exists beforehand, so the test can show both that a refused unit is
  // neither rewritten nor removed and that a missing one is not created.
  const std::string agent_unit = node_.dir().Write("etc/systemd/system/quarnel-agent.service", "[Service]\n");
  struct Case {
    std::string name;
    std::string message;
  };
  const Case cases[] = {
      {"quarnel-agent.service", "service: refusing to manage the agent's own unit (use Power → reset)"},
      {"quarnel-gateway.service", "service: refusing to manage the gateway's own unit (gateway routes manage it)"},
  };
  for (const Case& c : cases) {
    // Removal is refused as well as installation, with the same message.
    for (bool absent : {false, true}) {
      Outcome o = Apply(Spec(c.name, "[Service]\nExecStart=/bin/false\n", false, false), absent);
      EXPECT_FALSE(o.converged) << c.name << absent;
      EXPECT_EQ(o.message, c.message) << c.name << absent;
    }
  }
  EXPECT_EQ(node_.Take("systemctl"), "");
  EXPECT_EQ(*ReadFile(agent_unit), "[Service]\n");
  EXPECT_FALSE(fs::exists(UnitPath("quarnel-gateway.service")));
}

TEST_F(SystemdUnitTest, SameSpecTwiceWritesReloadsAndRestartsOnce) {
  const std::string unit = "[Service]\nExecStart=/bin/true\n";
  ASSERT_TRUE(Apply(Spec("web.service", unit, true, true)).converged);
  Result<std::string> text = ReadFile(UnitPath("web.service"));
  ASSERT_TRUE(text.ok());
  EXPECT_EQ(*text, unit);
  struct stat st {};
  ASSERT_EQ(::stat(UnitPath("web.service").c_str(), &st), 0);
  // The mask drops the file type bits that st_mode also holds, leaving the permissions.
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  EXPECT_EQ(node_.Take("systemctl"),
            "daemon-reload\nenable --quiet web.service\nrestart web.service\nis-active web.service\n");

  // The unit file already holds this text, so there is no daemon-reload, and start replaces
  // restart so that a running service is left alone.
  ASSERT_TRUE(Apply(Spec("web.service", unit, true, true)).converged);
  EXPECT_EQ(node_.Take("systemctl"), "enable --quiet web.service\nstart web.service\nis-active web.service\n");

  // Changed content restarts in that pass.
  ASSERT_TRUE(Apply(Spec("web.service", unit + "Restart=always\n", true, true)).converged);
  EXPECT_EQ(node_.Take("systemctl"),
            "daemon-reload\nenable --quiet web.service\nrestart web.service\nis-active web.service\n");

  // Wanted stopped and disabled.
  ASSERT_TRUE(Apply(Spec("web.service", unit + "Restart=always\n", false, false)).converged);
  // The text matches the previous pass, so nothing is reloaded. A stopped service is confirmed by
  // reading ActiveState through show, where a running one is confirmed with is-active.
  EXPECT_EQ(node_.Take("systemctl"),
            "disable --quiet web.service\nstop web.service\nshow --property=ActiveState --value web.service\n");
}

TEST_F(SystemdUnitTest, FailuresCarryTheirVerbAndOutput) {
  const std::string spec = Spec("web.service", "[Service]\n", true, true);
  struct Case {
    std::string fail;
    std::string message;
  };
  const Case cases[] = {
      {"daemon-reload", "daemon-reload: Failed to daemon-reload: fake failure"},
      {"enable", "enable: Failed to enable: fake failure"},
      {"restart", "restart: Failed to restart: fake failure"},
  };
  for (const Case& c : cases) {
    // Without the file each case counts as changed content; otherwise daemon-reload and restart
    // would be skipped and their failures never reached. On the first round there is nothing to
    // remove, which is no error.
    fs::remove(UnitPath("web.service"));
    node_.Set("fail-" + c.fail, "");
    Outcome o = Apply(spec);
    // Cleared at once, so that the next case gets past this verb and fails at its own.
    node_.Unset("fail-" + c.fail);
    EXPECT_FALSE(o.converged) << c.fail;
    EXPECT_EQ(o.message, c.message);
  }
  // The file stays after a later failure, so the next pass starts rather
  // than restarts.
  node_.Set("fail-start", "");
  EXPECT_EQ(Apply(spec).message, "start: Failed to start: fake failure");
  node_.Unset("fail-start");
  node_.Take("systemctl");

  node_.Set("fail-disable", "");
  EXPECT_EQ(Apply(Spec("web.service", "[Service]\n", false, false)).message,
            "disable: Failed to disable: fake failure");
  node_.Unset("fail-disable");
  // Disable works again by now, so the pass gets as far as stop, the verb after it.
  node_.Set("fail-stop", "");
  EXPECT_EQ(Apply(Spec("web.service", "[Service]\n", false, false)).message, "stop: Failed to stop: fake failure");
  node_.Unset("fail-stop");
}

TEST_F(SystemdUnitTest, AServiceThatDoesNotRunGivesItsStateAndJournal) {
  // The systemctl verbs themselves succeed here; the failure comes from the state check that
  // follows them.
  node_.Set("active-state", "failed");
  node_.Set("journal", "line 1\nline 2\nmain process exited, code=exited, status=1/FAILURE\n");
  Outcome o = Apply(Spec("web.service", "[Service]\n", true, true));
  EXPECT_FALSE(o.converged);
  // The journal's inner line breaks are kept and its final one is dropped.
  EXPECT_EQ(o.message, "unit is failed: line 1\nline 2\nmain process exited, code=exited, status=1/FAILURE");
  EXPECT_EQ(node_.Take("journalctl"), "-u web.service -n 5 --no-pager -o cat\n");
}

TEST_F(SystemdUnitTest, AServiceStillStoppingFails) {
  node_.Set("show-state", "deactivating\n");
  Outcome o = Apply(Spec("web.service", "", false, false));
  EXPECT_FALSE(o.converged);
  EXPECT_EQ(o.message, "service did not stop: deactivating");
  // When show itself fails, its output takes the place of the state in the message.
  node_.Set("fail-show", "");
  EXPECT_EQ(Apply(Spec("web.service", "", false, false)).message, "service did not stop: Failed to show: fake failure");
}

TEST_F(SystemdUnitTest, Removal) {
  std::string path = UnitPath("web.service");
  ASSERT_TRUE(Apply(Spec("web.service", "[Service]\n", true, true)).converged);
  node_.Take("systemctl");
  node_.Set("fail-stop", "");  // a unit that is not there fails to stop: fine
  ASSERT_TRUE(Apply(Spec("web.service", "", false, false), true).converged);
  EXPECT_FALSE(fs::exists(path));
  // The failed stop does not end the pass: disable and daemon-reload still follow it.
  EXPECT_EQ(node_.Take("systemctl"), "stop web.service\ndisable --quiet web.service\ndaemon-reload\n");
  // Already gone: converges.
  EXPECT_TRUE(Apply(Spec("web.service", "", false, false), true).converged);
  // Something that cannot be removed fails with the reason.
  fs::create_directories(path + "/inner");
  Outcome o = Apply(Spec("web.service", "", false, false), true);
  EXPECT_FALSE(o.converged);
  EXPECT_NE(o.message.find(path), std::string::npos) << o.message;
}

}  // namespace
}  // namespace quarnel::agent
