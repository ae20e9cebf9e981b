// Extension roles assigned to nodes (tables `node_extensions` and
// `node_ext_caps`), the side the command queue needs below the rest of
// placement: the assignments' read view on one connection and the
// statements that record a role test's verdict. Stateless; safe from any
// thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "base/time_source.h"
#include "dovrin-db-clients/dovrindb.h"

namespace quarnel::placement {

struct NodeExtension {
  std::string ExtID;
  std::string Name;  // empty when the extension is no longer installed
  std::string Slug;
  std::string Version;
  std::string Status;
  int64_t Created = 0;  // Unix milliseconds
  std::vector<std::string> Capabilities;
  std::string Mode;  // "managed" when the column is empty
  json::Raw Config;  // empty until configured
  std::string State;
  std::string StateMsg;
  int64_t Checked = 0;
  int64_t Instances = 0;  // filled by the console
};

template <class F>
void JsonFields(F& f, NodeExtension& e) {
  f("ext_id", e.ExtID);
  f("name", e.Name);
  f("slug", e.Slug);
  f("version", e.Version);
  f("status", e.Status);
  f("created", e.Created);
  f("capabilities", e.Capabilities);
  f("mode", e.Mode, json::kOmitEmpty);
  f("config", e.Config, json::kOmitEmpty);
  f("state", e.State, json::kOmitEmpty);
  f("state_msg", e.StateMsg, json::kOmitEmpty);
  f("checked", e.Checked, json::kOmitEmpty);
  f("instances", e.Instances);
}

// The most of a check's message that is kept, cut on a character boundary.
inline constexpr size_t kRoleMessageMax = 300;

// The node id, ":" and the extension id: the key of an assignment.
std::string assignmentKey(std::string_view node_id, std::string_view ext_id);

// The statements of one role check (state, message cut to 300 bytes, time;
// then "node.role_checked"), addressed by the assignment key alone.
// command_id names the node command whose result this is, and so the event,
// so that two verdicts within one millisecond both stand; empty for a check
// run on the control plane, whose event is named by its time.
std::vector<std::string> roleStateStmts(std::string_view node_id, std::string_view ext_id, std::string_view state,
                                        std::string_view message, const TimeSource& time, std::string_view command_id);
// Stores the facts text as given on the assignment.
std::string factsStmt(std::string_view node_id, std::string_view ext_id, std::string_view facts);

// The node's role assignments with their extensions, on one connection.
Result<std::vector<NodeExtension>> nodeExtensionsOn(const Context& ctx, dovrindb::Conn& c, std::string_view node_id);
// The resource keys of the node's capability rows for one extension, in
// the database's order.
Result<std::vector<std::string>> capabilityKeysOn(const Context& ctx, dovrindb::Conn& c, std::string_view node_id,
                                                  std::string_view ext_id);
// Every capability row's resource key of the node, whatever the extension.
Result<std::vector<std::string>> nodeCapabilitiesOn(const Context& ctx, dovrindb::Conn& c, std::string_view node_id);

}  // namespace quarnel::placement
