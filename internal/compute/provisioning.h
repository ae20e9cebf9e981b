// Renting a server from a compute provider as a new node: a pending node
// first, then the provider's server, whose first boot fetches the agent's
// installer for exactly that node, then the node bound to it. Also the
// lookup of a managed server by name, so that a server bought earlier is
// found rather than bought twice. Provisioner serves the console's route
// and, as ComputeProvisioner, the dedicated servers of hosted plans. Built
// once at start-up after the enrolment server; stateless, so any thread
// may use it.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "base/random.h"
#include "compute/gateway.h"
#include "compute/provisioner.h"
#include "fleet/nodes_store.h"

namespace quarnel::enroll {
class Server;
}

namespace quarnel::compute {

// How long the pending node's first token and the handle its server's
// first boot carries stay valid.
inline constexpr int64_t kProvisionTokenLifeSeconds = 3600;
inline constexpr std::chrono::minutes kBootstrapHandleLife{45};

// Who rents the dedicated servers of hosted plans.
inline constexpr std::string_view kSagaActor = "saga";

inline const Error ErrBootstrapNotWired = Error::New("bootstrap is not wired on this engine", ErrorKind::kUnavailable);
// Over plain HTTP anyone on the way could read the handle or swap the root
// installer the new server runs.
inline const Error ErrInsecurePublicURL = Error::New(
    "provisioning needs an https public_url: the new server downloads its installer from it", ErrorKind::kInvalid);
// The mark of a creation whose outcome at the provider is unknown: the
// node stays pending without origin until the inventory is reconciled.
inline const Error ErrCreateUncertain = Error::New("provider create outcome is uncertain", ErrorKind::kUnavailable);
inline const Error ErrInventoryUnavailable =
    Error::New("provider: inventory is unavailable or incomplete", ErrorKind::kUnavailable);
inline const Error ErrAmbiguousInventory = Error::New("provider: ambiguous inventory match", ErrorKind::kConflict);

// What to rent: the offer's provider codes, the node's name and group, who
// asks and the extra entries of the provider's "create" request.
struct ServerOrder {
  std::string ExtID;
  std::string Account;
  std::string Offer;  // recorded only
  std::string Location;
  std::string ServerType;
  std::string Image;
  std::string Name;
  std::string Group;
  std::string Actor;
  json::Raw Params;  // a JSON object, or empty
};

struct ProvisionedNode {
  discoveredServer Server;
  std::string OpRef;  // the provider's, while it still creates; empty when none
  fleet::Node Node;
};

// The cloud-init user data whose one command is `command`, written as one
// double-quoted string.
std::string cloudInitUserData(std::string_view command);

// The one managed server of that name (trimmed, letter case ignored) in a
// "servers" reply; not found when none has it.
Result<FoundServer> serverByName(std::string_view reply, std::string_view name);

class Provisioner : public ComputeProvisioner {
 public:
  // enroll: borrowed; null when enrolment is not wired.
  Provisioner(Gateway& gateway, fleet::NodeStore& nodes, enroll::Server* enroll, const TimeSource& time,
              RandomSource& random)
      : gateway_(gateway), nodes_(nodes), enroll_(enroll), time_(time), random_(random) {}

  // A pending node bound to a fresh server of the provider. The node's
  // creation refuses a taken name (dovrindb::ErrUniqueViolation) before
  // the provider is called; once it was called the node stays.
  Result<ProvisionedNode> ProvisionNodeFromOffer(const Context& ctx, const ServerOrder& order);
  Result<FoundServer> ServerByName(const Context& ctx, std::string_view ext_id, std::string_view account,
                                   std::string_view name);

  // ComputeProvisioner, for the hosted-instance saga.
  Result<ProvisionedServer> ProvisionVPS(const Context& ctx, const ProvisionRequest& req) override;
  Result<FoundServer> FindServer(const Context& ctx, const FindServerRequest& req) override;

 private:
  Result<ProvisionedNode> createProviderNode(const Context& ctx, const ServerOrder& order);
  // The outcome of the provider's answer for the node it was asked for.
  Result<ProvisionedNode> bindCreated(const Context& ctx, const ServerOrder& order, const fleet::Node& node,
                                      const std::string& reply);

  Gateway& gateway_;
  fleet::NodeStore& nodes_;
  enroll::Server* const enroll_;
  const TimeSource& time_;
  RandomSource& random_;  // the enrolment tokens
};

}  // namespace quarnel::compute
