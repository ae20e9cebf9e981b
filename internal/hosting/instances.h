// What the commercial features ask of hosted instances: whether a plan
// revision is hosted, and the instance administrator a sale sets. The
// hosted-instance feature implements it; start-up hands it to the stores
// that ask (null until that feature exists, and then no plan is hosted).
// Implementations are safe from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace quarnel::hosting {

class HostedInstances {
 public:
  virtual ~HostedInstances() = default;

  // Whether the revision has a hosted shape (dedicated or shared).
  virtual Result<bool> cloudShapeOf(const Context& ctx, std::string_view plan_id, int64_t revision) = 0;

  // Stores the subscription's instance administrator (an empty user is
  // "admin") as a SCRAM verifier, never the password itself, with
  // "instance.admin_set" and `extra` in one batch. Refusals wrap
  // store::ErrInvalidPlanSpec and never carry the password.
  virtual Error putCloudAdmin(const Context& ctx, std::string_view sub_id, std::string_view user,
                              std::string_view password, std::string_view actor,
                              const std::vector<std::string>& extra) = 0;
};

}  // namespace quarnel::hosting
