// The built engine on a real dovrin-db, as an operator runs it, with pending
// nodes that the built agent can enrol as. Every file lives in one temporary
// folder (the agent's configuration, key and certificate included), removed
// with the object. The engine can be stopped and started again on the same
// database. For the agent's end-to-end tests and its benchmark; use it from
// one thread, the one that started it (the processes it starts die with that
// thread's process).
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/sealed.h"
#include "config/config.h"
#include "fleet/nodes_store.h"
#include "http/client.h"
#include "store/store.h"
#include "testing/dovrindb_server.h"
#include "testing/process.h"

namespace quarnel::testing {

// A node made through the store and the agent configuration written for it.
struct PendingNode {
  fleet::Node node;
  std::string dir;          // the agent's configuration folder
  std::string config_path;  // dir + "/config.json"
  std::string token;
};

using EnvVars = std::map<std::string, std::string>;

struct FleetOptions {
  // The engine's public URL (what agent downloads are offered under); empty:
  // its console URL.
  std::string public_url;
};

class AgentFleet {
 public:
  static Result<std::unique_ptr<AgentFleet>> Start(FleetOptions options = {});
  ~AgentFleet();
  AgentFleet(const AgentFleet&) = delete;
  AgentFleet& operator=(const AgentFleet&) = delete;

  const std::string& dir() const { return dir_; }
  std::string ConsoleURL() const { return "http://" + cfg_.Listen; }
  std::string ControlURL() const { return "https://" + cfg_.ControlListen; }
  const std::string& RootPEM() const { return root_pem_; }
  store::Store& store() { return *store_; }
  Process& engine() { return *engine_; }

  // SIGTERM to the engine; StartEngine brings it back on the same database,
  // files and addresses (an outage as agents see it).
  Error StopEngine();
  Error StartEngine();

  // A console request as a signed-in administrator, made on first use.
  Result<http::ClientResponse> Console(const std::string& method, const std::string& path,
                                       const std::string& body = "");

  // A pending node with a fresh one-time token; its agent configuration
  // names the console, the control addresses (this engine's one when
  // `control_urls` is empty) and the root.
  Result<PendingNode> AddNode(const std::string& name, const std::vector<std::string>& control_urls = {});

  // AddNode, then the agent's "enroll" subcommand.
  Result<PendingNode> Enrol(const std::string& name);
  // Whether the node reads online with a report from `since_s` (Unix
  // seconds) on and the engine holds its health snapshot, within a minute.
  bool Reported(const std::string& id, int64_t since_s);

  // A copy of the built agent binary at dir() + "/" + rel, for tests whose
  // agent replaces its own program.
  Result<std::string> CopyAgent(const std::string& rel);

  // The built agent binary (or `program`) with `args`, the test's
  // environment plus `env`; its output goes to a log of its own in dir().
  Result<std::unique_ptr<Process>> StartAgent(const std::vector<std::string>& args, const EnvVars& env = {},
                                              const std::string& program = "");
  // Runs it to its end (at most `limit`).
  Result<ExitStatus> RunAgent(const std::vector<std::string>& args, std::string* log,
                              std::chrono::milliseconds limit = std::chrono::seconds(120),
                              const std::string& program = "");

  // The node as the store reads it now.
  Result<fleet::Node> Node(const std::string& id);

 private:
  AgentFleet() = default;
  Error Launch(const FleetOptions& options);

  Context ctx_ = Context::Background();
  std::string dir_;
  std::unique_ptr<DovrinDbServer> db_;
  config::Config cfg_;
  std::unique_ptr<Process> engine_;
  std::optional<sealed::Key> sealing_;
  std::unique_ptr<store::Store> store_;
  std::string root_pem_;
  std::string config_path_;
  std::string session_;  // the console cookie, once signed in
  http::Client console_;
  int agent_runs_ = 0;
};

}  // namespace quarnel::testing
