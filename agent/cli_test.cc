/*
 * Calls Main in-process with string streams and checks exit status, standard output and standard
 * error for each kind of command line. The first test covers the modes and their failures from one
 * table, with the installer redirected by environment variables; the second covers the help texts.
 */
#include "agent/cli.h"

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

namespace quarnel::agent {
namespace {

struct Outcome {
  int status;
  std::string out, err;
};

Outcome Invoke(const std::vector<std::string>& args) {
  std::ostringstream out, err;
  int status = Main(args, out, err);
  return {status, out.str(), err.str()};
}

// Built once and returned by reference, with the newline that Main adds after the usage text.
const std::string& Usage() {
  static const std::string usage = [] {
    std::string u(kUsage);
    u.push_back('\n');
    return u;
  }();
  return usage;
}

// Covers what the exit statuses promise: 2 for a wrong command line, 1 for a mode that failed, 0
// for success and for a request for help.
TEST(AgentCommandLine, ModesOptionsAndExitStatuses) {
  const std::string& usage = Usage();
  const std::string missing = "/nonexistent/quarnel-agent/config.json";
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string out;
    std::string err_prefix;  // what standard error begins with
  };
  // The installer writes into a test folder and meets the fake systemctl.
  char tmpl[] = "/tmp/agentcliXXXXXX";
  // One folder serves as both the unit folder and the fake's state folder, so a single removal at
  // the end clears everything.
  const std::string units = ::mkdtemp(tmpl);
  const std::string saved_path = std::getenv("PATH") ? std::getenv("PATH") : "";
  ::setenv("QUARNEL_TEST_ONLY_UNIT_DIR", units.c_str(), 1);
  ::setenv("QUARNEL_FAKE_STATE", units.c_str(), 1);
  ::setenv("PATH", (std::string(QUARNEL_AGENT_FAKES) + ":" + saved_path).c_str(), 1);
  // For an unknown mode, a known flag leads to the usage line but an unknown flag is reported
  // first. The gateway case uses a listen address without a port, so it fails at once instead of
  // serving.
  const Case cases[] = {
      {{}, 2, "", usage},
      {{"version"}, 0, "quarnel-agent 0.3.98\n", ""},
      {{"--version", "extra", "--nope"}, 0, "quarnel-agent 0.3.98\n", ""},
      {{"-version"}, 0, "quarnel-agent 0.3.98\n", ""},
      {{"status"}, 2, "", usage},
      {{"status", "--config", "x"}, 2, "", usage},
      {{"status", "--bogus"}, 2, "", "flag provided but not defined: -bogus\n"},
      {{"run", "--config"}, 2, "", "flag needs an argument: -config\n"},
      {{"enroll", "-h"}, 0, "", "Usage of quarnel-agent enroll:\n  -config string\n"},
      {{"run", "--config", missing}, 1, "", "config: open " + missing + ": "},
      {{"enroll", "--config=" + missing}, 1, "", "config: open " + missing + ": "},
      // The installer does not read the configuration: a path that does not
      // exist reaches the unit as it is.
      {{"install", "--config", missing}, 0, "quarnel-agent installed and started\n", ""},
      {{"gateway", "--https", "nohost", "--http", "", "--status", ""}, 1, "", "gateway: gateway: listen nohost: "},
      {{"gateway", "--config", "x"}, 2, "", "flag provided but not defined: -config\n"},
  };
  for (const Case& c : cases) {
    Outcome o = Invoke(c.args);
    SCOPED_TRACE(::testing::PrintToString(c.args));
    EXPECT_EQ(o.status, c.status);
    EXPECT_EQ(o.out, c.out);
    // Only the beginning is compared, because the endings hold system error texts or longer help
    // lists.
    EXPECT_EQ(o.err.substr(0, c.err_prefix.size()), c.err_prefix) << o.err;
    // An empty prefix would match any text, so silence has to be checked separately.
    if (c.err_prefix.empty()) {
      EXPECT_EQ(o.err, "");
    }
  }
  ::setenv("PATH", saved_path.c_str(), 1);
  ::unsetenv("QUARNEL_TEST_ONLY_UNIT_DIR");
  // Reads back the unit written by the install case and looks for the missing path, followed
  // directly by the end of the line.
  std::ifstream unit(units + "/quarnel-agent.service");
  std::stringstream text;
  text << unit.rdbuf();
  EXPECT_NE(text.str().find(" run --config " + missing + "\n"), std::string::npos) << text.str();
  std::filesystem::remove_all(units);
}

// Help goes to standard error with status 0, and each default is shown in quotes after its
// description.
TEST(AgentCommandLine, OptionListsCarryDefaultsAndHelpTexts) {
  Outcome gw = Invoke({"gateway", "--help"});
  EXPECT_EQ(gw.status, 0);
  for (const char* want : {"routes file the agent maintains (default \"/etc/quarnel/gateway/routes.json\")",
                           "status file for the agent's health report (default "
                           "\"/var/lib/quarnel-gateway/status.json\")",
                           "TLS listener (SNI routed to the instances) (default \":443\")",
                           "plain listener (redirects to https; empty = off) (default \":80\")"}) {
    EXPECT_NE(gw.err.find(want), std::string::npos) << want << "\n" << gw.err;
  }
  // The single-dash spelling is accepted as well as "--help".
  Outcome run = Invoke({"run", "-help"});
  EXPECT_EQ(run.status, 0);
  EXPECT_NE(run.err.find("agent config file (default \"/etc/quarnel-agent/config.json\")"), std::string::npos)
      << run.err;
}

}  // namespace
}  // namespace quarnel::agent
