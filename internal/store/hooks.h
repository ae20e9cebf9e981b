// What the store calls out to in features built above it. Each is declared
// here and implemented by its feature; start-up hands the store a borrowed
// pointer before the store is shared, and a null one means the service is
// not available (operations that need it say so).
#pragma once

#include <string>

#include "base/context.h"
#include "base/error.h"
#include "store/commands.h"

namespace quarnel::store {

// One call of an installed extension's verb; Request and the answer are the
// verb's JSON documents.
struct ExtensionCall {
  std::string ExtID;
  std::string Verb;
  std::string Request;
};

// The extension host: rates and invokes extension verbs in the engine.
class ExtensionHost {
 public:
  virtual ~ExtensionHost() = default;
  virtual Result<std::string> Rate(const Context& ctx, const std::string& ext_id, const std::string& request) = 0;
  virtual Result<std::string> Invoke(const Context& ctx, const ExtensionCall& call) = 0;
};

// An extension verb run on a node as a queued command.
struct NodeVerbRequest {
  std::string NodeID;
  std::string ExtID;
  std::string Verb;
  std::string Payload;
  std::string RequestKey;
  std::string Actor;
};

class NodeVerbs {
 public:
  virtual ~NodeVerbs() = default;
  virtual Result<NodeCommand> Queue(const Context& ctx, const NodeVerbRequest& req) = 0;
};

struct ProvisionRequest {
  std::string ExtID;
  std::string Account;
  std::string Offer;
  std::string Location;
  std::string ServerType;
  std::string Image;
  std::string NodeName;
  std::string Group;
};

struct ProvisionedServer {
  std::string NodeID;
  std::string ProviderRef;
};

struct FindServerRequest {
  std::string ExtID;
  std::string Account;
  std::string ServerName;
};

struct FoundServer {
  std::string ProviderRef;
  std::string Location;
  std::string NodeID;
  bool Found = false;
};

// Servers at compute providers, through their extensions.
class ComputeProvisioner {
 public:
  virtual ~ComputeProvisioner() = default;
  virtual Result<ProvisionedServer> ProvisionVPS(const Context& ctx, const ProvisionRequest& req) = 0;
  virtual Result<FoundServer> FindServer(const Context& ctx, const FindServerRequest& req) = 0;
};

}  // namespace quarnel::store
