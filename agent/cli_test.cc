#include "agent/cli.h"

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

const std::string& Usage() {
  static const std::string usage = [] {
    std::string u(kUsage);
    u.push_back('\n');
    return u;
  }();
  return usage;
}

TEST(AgentCommandLine, ModesOptionsAndExitStatuses) {
  const std::string& usage = Usage();
  const std::string missing = "/nonexistent/quarnel-agent/config.json";
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string out;
    std::string err_prefix;  // what standard error begins with
  };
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
      // exist reaches it as it is.
      {{"install", "--config", missing},
       1,
       "",
       "install: the service installer (installService) is not in this build\n"},
      {{"gateway", "--https", ":8443"}, 1, "", "gateway: the gateway mode (runGateway) is not in this build\n"},
      {{"gateway", "--config", "x"}, 2, "", "flag provided but not defined: -config\n"},
  };
  for (const Case& c : cases) {
    Outcome o = Invoke(c.args);
    SCOPED_TRACE(::testing::PrintToString(c.args));
    EXPECT_EQ(o.status, c.status);
    EXPECT_EQ(o.out, c.out);
    EXPECT_EQ(o.err.substr(0, c.err_prefix.size()), c.err_prefix) << o.err;
    if (c.err_prefix.empty()) {
      EXPECT_EQ(o.err, "");
    }
  }
}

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
  Outcome run = Invoke({"run", "-help"});
  EXPECT_EQ(run.status, 0);
  EXPECT_NE(run.err.find("agent config file (default \"/etc/quarnel-agent/config.json\")"), std::string::npos)
      << run.err;
}

}  // namespace
}  // namespace quarnel::agent
