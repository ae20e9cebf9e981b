// The plan lint: the guard between a provisioner's plan and a node. The
// agent applies a release's resources strictly in list order, so a plan
// passes only when every resource is one of the seven primitives, uniquely
// keyed, carries the spec keys the agent reads, never meets a path whose
// parent the list has not yet made nor a directory a later volume would
// hide, and when the node announces the delivery capabilities its gateway
// routes and masked services need. It checks shape only: what a plan does on
// the node (as root) is trusted because its provisioner came signed from the
// marketplace. Stateless; safe from any thread.
#pragma once

#include <array>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/context.h"
#include "base/error.h"
#include "control/store.h"

namespace quarnel::fleet {
class NodeStore;
}

namespace quarnel::hosting {

// The resource types ("rtype") a plan may use, compared exactly.
inline constexpr std::array<std::string_view, 7> kPlanPrimitives = {
    "directory", "apt-package", "system-user", "loop-volume", "file", "systemd-unit", "gateway-route"};

// The one content slot the engine fills: the instance's certificate and key.
inline constexpr std::string_view kSlotTLSBundle = "tls_bundle";

// A text beginning with "/", reduced lexically (repeated slashes, "." and
// ".." that never climbs above the root) and without a trailing slash;
// nullopt when it is empty, relative or the root itself.
std::optional<std::string> cleanAbs(std::string_view text);

// The host-name, loopback-target and proxy rules of a "gateway-route"
// spec, as the agent applies them; identity names the resource in the
// refusal.
Error validateGatewayRoute(std::string_view identity, const std::map<std::string, nlohmann::json>& spec);

// Nil when the plan passes. With a node id, the node's last health report is
// read once, at the first resource that demands a capability; an empty node
// id lints the resources alone.
Error validatePlan(const Context& ctx, fleet::NodeStore& nodes, std::string_view node_id,
                   const std::vector<control::planResource>& resources);

}  // namespace quarnel::hosting
