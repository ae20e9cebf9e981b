// The certificates of hosted instances as the planner needs them: the one to
// deliver with an instance's plan now. The hosted certificate manager
// implements it; the saga holds it only while hosted TLS is configured.
#pragma once

#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "certificates/material.h"

namespace quarnel::certificates {

class CloudTLS {
 public:
  virtual ~CloudTLS() = default;
  // The certificate for the instance's host name in its managed zone,
  // scoped to its subscription. A renewal under way answers the certificate
  // still in service.
  virtual Result<Material> Certificate(const Context& ctx, std::string_view sub_id, std::string_view zone_id,
                                       std::string_view hostname) = 0;
};

}  // namespace quarnel::certificates
