/*
 * Answers two routes: one describes the agent binary the engine serves, the other queues a command
 * that tells one node's agent to fetch it. Both take the description from agentLatest and answer
 * 503 when it fails. Update checks the node, then its reported capability, then the binary, and
 * only then touches the queue, so an order refused by those checks leaves no command behind.
 */
#include "fleet/agent_update_api.h"

#include "base/json.h"
#include "controlapi/capabilities.h"
#include "fleet/nodes_store.h"
#include "panel/reply.h"
#include "store/store.h"

namespace quarnel::fleet {

namespace {

// The command's spec: exactly these keys in this order, compact.
struct UpdateSpec {
  std::string sha256;
  std::string url;
  std::string version;
};
template <class F>
void JsonFields(F& f, UpdateSpec& s) {
  f("sha256", s.sha256);
  f("url", s.url);
  f("version", s.version);
}

struct UpdateReply {
  bool ok = true;
  commands::NodeCommand command;
  enroll::AgentLatest latest;
};
template <class F>
void JsonFields(F& f, UpdateReply& r) {
  f("ok", r.ok);
  f("command", r.command);
  f("latest", r.latest);
}

}  // namespace

std::vector<panel::Route> AgentUpdateAPI::Routes() {
  return {
      {"GET /api/agent/latest", [this](auto& w, auto& r, const panel::Caller&) { Latest(w, r); }},
      {"POST /api/nodes/{id}/agent-update", [this](auto& w, auto& r, const panel::Caller& c) { Update(w, r, c); }},
  };
}

Result<enroll::AgentLatest> AgentUpdateAPI::agentLatest(const Context& ctx) {
  // The null test must come first, since settings() is called through the same pointer; both cases
  // give the same error.
  if (enroll_ == nullptr || enroll_->settings().AgentDir.empty()) return enroll::ErrNoAgentBinaries;
  return enroll_->agents().Latest(ctx, enroll_->settings().PublicURL);
}

void AgentUpdateAPI::Latest(http::ResponseWriter& w, http::Request& r) {
  Result<enroll::AgentLatest> latest = agentLatest(r.Ctx());
  if (!latest.ok()) return panel::writeErr(w, 503, latest.error().message());
  panel::writeJSON(w, *latest);
}

void AgentUpdateAPI::Update(http::ResponseWriter& w, http::Request& r, const panel::Caller& caller) {
  Result<fleet::Node> node = fleet::NodeStore(store_, {}).NodeByID(r.Ctx(), r.PathValue("id"));
  if (!node.ok()) return panel::writeErr(w, 404, "no such node");
  // A node that has never reported, or whose report cannot be read, fails this check just as an
  // old agent does.
  if (fleet::NodeStore(store_, {})
          .requireDeliveryCapabilities(r.Ctx(), node->ID, {std::string(controlapi::kCapAgentUpdate)})) {
    return panel::writeErr(w, 409,
                           "this node's agent predates self-update; install the current agent once by hand (its "
                           "install command is on the node's page)");
  }
  Result<enroll::AgentLatest> latest = agentLatest(r.Ctx());
  if (!latest.ok()) return panel::writeErr(w, 503, latest.error().message());
  // The URL's bytes as they are: the agent compares nothing but the text.
  const std::string spec =
      json::Encode(UpdateSpec{latest->sha256, latest->url, latest->version}, {.escape_html = false, .indent = ""});
  Result<commands::NodeCommand> cmd =
      commands_.CreateCommandSpec(r.Ctx(), node->ID, node->Name, "agent.update", 0, "", "", spec, caller.user.Username);
  if (!cmd.ok()) {
    // A full queue gets its own status, because the caller can order again once commands have
    // drained; other failures become 502.
    if (Is(cmd.error(), commands::ErrTooManyPendingCommands)) {
      return panel::writeErr(w, 429, "node has too many pending commands");
    }
    return panel::writeErr(w, 502, cmd.error().message());
  }
  // The wake follows the queueing, so that a node that looks at once finds the command there.
  if (notify_ != nullptr) notify_->Wake(node->ID);
  panel::writeJSON(w, UpdateReply{true, *cmd, *latest});
}

}  // namespace quarnel::fleet
