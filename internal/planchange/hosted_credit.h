// The hosted plan change's price admitted against the payer's credit, for
// the hosted-instance saga's own batch; reads only. Stateless; safe from any
// thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace quarnel::billing {
class CreditStore;
}
namespace quarnel::store {
class Store;
}

namespace quarnel::planchange {

class HostedCredit {
 public:
  // credit: borrowed.
  HostedCredit(store::Store& st, const billing::CreditStore& credit) : st_(st), credit_(credit) {}

  // The fence and the "held" reservation under `reservation_key` of the
  // difference between the new plan's and the old plan's fee for the rest
  // of the billed period (0 in the trial, for the current revision or for a
  // subscription that is not billed).
  Result<std::vector<std::string>> hostedCreditWrites(const Context& ctx, std::string_view sub_id,
                                                      std::string_view target_plan, int64_t target_revision,
                                                      std::string_view reservation_key) const;
  // The payer's fence and the held reservation set "released", guarded by
  // its revision: what a rolled-back migration puts into its batch. None
  // when no reservation is held under the key.
  Result<std::vector<std::string>> hostedCreditRelease(const Context& ctx, std::string_view reservation_key) const;

 private:
  store::Store& st_;
  const billing::CreditStore& credit_;
};

}  // namespace quarnel::planchange
