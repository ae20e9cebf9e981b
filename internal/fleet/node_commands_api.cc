/*
 * Turns console requests about one node into entries of the command queue. Power, Service and Kill
 * share their steps: look up the node, read the JSON body, check and normalise it, then pass the
 * fields of a command to accept. accept stores the command, wakes the node and replies with what
 * was stored. List takes a separate path and reads one page of the queue, its size bounded by
 * listLimit.
 */
#include "fleet/node_commands_api.h"

#include <charconv>
#include <regex>

#include "base/strings.h"
#include "base/utf8.h"
#include "fleet/nodes_store.h"
#include "panel/reply.h"
#include "store/store.h"

namespace quarnel::fleet {

namespace {

using panel::Caller;

struct PowerRequest {
  std::string action;
};
template <class F>
void JsonFields(F& f, PowerRequest& r) {
  f("action", r.action);
}

struct ServiceRequest {
  std::string unit;
  std::string op;
};
template <class F>
void JsonFields(F& f, ServiceRequest& r) {
  f("unit", r.unit);
  f("op", r.op);
}

struct KillRequest {
  int64_t pid = 0;
  std::string signal;
  std::string name;
};
template <class F>
void JsonFields(F& f, KillRequest& r) {
  f("pid", r.pid);
  f("signal", r.signal);
  f("name", r.name);
}

struct QueuedReply {
  bool ok = true;
  commands::NodeCommand command;
};
template <class F>
void JsonFields(F& f, QueuedReply& r) {
  f("ok", r.ok);
  f("command", r.command);
}

struct ListReply {
  std::vector<commands::NodeCommand> commands;
  int64_t total = 0;
};
template <class F>
void JsonFields(F& f, ListReply& r) {
  f("commands", r.commands);
  f("total", r.total);
}

const std::regex kUnitName("^[A-Za-z0-9@._-]+$");
// Counted after the .service suffix is gone. The pattern admits ASCII only, so bytes and
// characters are the same here.
constexpr size_t kMaxUnitName = 128;
// In bytes, so a name with multi-byte characters fits fewer than 64 of them.
constexpr size_t kMaxProcessName = 64;

// The match is exact and case-sensitive: "Reset" is not "reset".
bool oneOf(std::string_view v, std::initializer_list<std::string_view> allowed) {
  for (std::string_view a : allowed) {
    if (v == a) return true;
  }
  return false;
}

// 20 unless the query holds a non-negative whole number; at most 100.
int64_t listLimit(const std::string& text) {
  int64_t v = 0;
  // from_chars stops at the first character it cannot use, so only reaching the end proves that
  // the whole text is a number: "2.5" stops at the point and gives 20. A value too large for
  // int64_t sets ec and gives 20 too, while 500 parses and is cut to 100.
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size() || v < 0) return 20;
  return std::min<int64_t>(v, 100);
}

}  // namespace

std::vector<panel::Route> NodeCommandsAPI::Routes() {
  return {
      {"POST /api/nodes/{id}/power", [this](auto& w, auto& r, const Caller& c) { Power(w, r, c); }},
      {"POST /api/nodes/{id}/service", [this](auto& w, auto& r, const Caller& c) { Service(w, r, c); }},
      {"POST /api/nodes/{id}/kill", [this](auto& w, auto& r, const Caller& c) { Kill(w, r, c); }},
      {"GET /api/nodes/{id}/commands", [this](auto& w, auto& r, const Caller&) { List(w, r); }},
  };
}

void NodeCommandsAPI::Power(http::ResponseWriter& w, http::Request& r, const Caller& caller) {
  Result<fleet::Node> node = fleet::NodeStore(store_, {}).NodeByID(r.Ctx(), r.PathValue("id"));
  if (!node.ok()) return panel::writeErr(w, 404, "no such node");
  PowerRequest req;
  if (panel::readJSON(w, r, req)) return;
  if (!oneOf(req.action, {"reset", "restart", "shutdown"})) return panel::writeErr(w, 400, "unknown action");
  accept(w, r, caller, *node, req.action, 0, "", "");
}

void NodeCommandsAPI::Service(http::ResponseWriter& w, http::Request& r, const Caller& caller) {
  Result<fleet::Node> node = fleet::NodeStore(store_, {}).NodeByID(r.Ctx(), r.PathValue("id"));
  if (!node.ok()) return panel::writeErr(w, 404, "no such node");
  ServiceRequest req;
  if (panel::readJSON(w, r, req)) return;
  std::string unit(TrimSpace(req.unit));
  // Cut before the checks, so a bare ".service" becomes empty and is refused, and
  // "quarnel-agent.service" is recognised below as the agent's own unit.
  if (unit.ends_with(".service")) unit.resize(unit.size() - std::string_view(".service").size());
  // A leading "-" would reach the service manager's command line as an
  // option.
  if (unit.empty() || unit.size() > kMaxUnitName || unit.front() == '-' || !std::regex_match(unit, kUnitName)) {
    return panel::writeErr(w, 400, "invalid unit name");
  }
  if (unit == "quarnel-agent") {
    return panel::writeErr(w, 400, "the agent's own unit is managed from Power \u2192 reset");
  }
  if (!oneOf(req.op, {"start", "stop", "restart", "enable", "disable"})) {
    return panel::writeErr(w, 400, "op must be start|stop|restart|enable|disable");
  }
  // A service command shares its fields with a kill: the op travels as signal and the unit as
  // pname, with pid 0.
  accept(w, r, caller, *node, "service", 0, req.op, unit);
}

void NodeCommandsAPI::Kill(http::ResponseWriter& w, http::Request& r, const Caller& caller) {
  Result<fleet::Node> node = fleet::NodeStore(store_, {}).NodeByID(r.Ctx(), r.PathValue("id"));
  if (!node.ok()) return panel::writeErr(w, 404, "no such node");
  KillRequest req;
  if (panel::readJSON(w, r, req)) return;
  // Shuts out 0 and negative numbers, which kill(2) reads as process groups, and pid 1, the init
  // process.
  if (req.pid < 2) return panel::writeErr(w, 400, "invalid pid");
  // Anything but the exact text KILL, an empty or lower-case value included, becomes the gentler
  // TERM.
  const std::string_view signal = req.signal == "KILL" ? "KILL" : "TERM";
  // Cut at a character boundary: the database refuses broken UTF-8.
  const std::string name(utf8::Truncate(TrimSpace(req.name), kMaxProcessName));
  accept(w, r, caller, *node, "kill", req.pid, signal, name);
}

void NodeCommandsAPI::List(http::ResponseWriter& w, http::Request& r) {
  Result<fleet::Node> node = fleet::NodeStore(store_, {}).NodeByID(r.Ctx(), r.PathValue("id"));
  if (!node.ok()) return panel::writeErr(w, 404, "no such node");
  Result<commands::CommandPage> page = commands_.NodeCommandsPage(r.Ctx(), node->ID, listLimit(r.Query("limit")));
  if (!page.ok()) return panel::writeBadGateway(w, r, page.error());
  panel::writeJSON(w, ListReply{page->Commands, page->Total});
}

void NodeCommandsAPI::accept(http::ResponseWriter& w, http::Request& r, const Caller& caller, const fleet::Node& node,
                             std::string_view action, int64_t pid, std::string_view signal, std::string_view pname) {
  Result<commands::NodeCommand> cmd =
      commands_.CreateCommand(r.Ctx(), node.ID, node.Name, action, pid, signal, pname, caller.user.Username);
  if (!cmd.ok()) {
    // A full queue is something the caller can wait out, so it gets 429; other store errors are
    // answered 502.
    if (Is(cmd.error(), commands::ErrTooManyPendingCommands)) {
      return panel::writeErr(w, 429, "node has too many pending commands");
    }
    return panel::writeBadGateway(w, r, cmd.error());
  }
  // Comes after the command is stored, so that an agent woken by it can find the command.
  notify_.Wake(node.ID);
  panel::writeJSON(w, QueuedReply{true, *cmd});
}

}  // namespace quarnel::fleet
