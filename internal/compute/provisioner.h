// Servers at compute providers, through their extensions: the interface the
// features that provision take, implemented where compute provisioning
// lives and handed to them, borrowed, at start-up. A pure interface on base
// alone.
#pragma once

#include <string>

#include "base/context.h"
#include "base/error.h"

namespace quarnel::compute {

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

class ComputeProvisioner {
 public:
  virtual ~ComputeProvisioner() = default;
  virtual Result<ProvisionedServer> ProvisionVPS(const Context& ctx, const ProvisionRequest& req) = 0;
  virtual Result<FoundServer> FindServer(const Context& ctx, const FindServerRequest& req) = 0;
};

}  // namespace quarnel::compute
