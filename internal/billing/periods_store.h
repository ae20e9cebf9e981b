// Billing periods over the store: the payment interval a subscription was
// sold with and its effective settings, the interval a sale may choose, the
// intervals a plan offers and the money-back window. Nothing here writes.
// The readers take the caller's connection, so that a sale or the billing
// cycle runs them inside its own reads; PeriodStore runs the plan questions
// of the console and the signup on the store's connections. Stateless; safe
// from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "billing/periods.h"
#include "dovrin-db-clients/dovrindb.h"
#include "plans/spec.h"
#include "store/errors.h"

namespace quarnel::store {
class Store;
}

namespace quarnel::billing {

// The refusals of chosenInterval; each wraps store::ErrInvalidPlanSpec.
inline const Error ErrExpectedOneInterval = Errorf("%w: expected one payment interval", store::ErrInvalidPlanSpec);
inline const Error ErrIntervalUnitRequired = Errorf("%w: payment interval unit is required", store::ErrInvalidPlanSpec);
inline const Error ErrIntervalNotOffered =
    Errorf("%w: the plan does not offer this payment interval", store::ErrInvalidPlanSpec);

// The subscription's interval snapshot; absent when the read fails, there
// is no row, or the text is empty, undecodable or without a unit. Never an
// error.
std::optional<plans::PaymentInterval> subInterval(const Context& ctx, dovrindb::Conn& c, std::string_view sub_id);

// The lenient form: the settings unchanged (factor 1000, discount 0)
// without a usable snapshot or when the interval's fees leave int64; a unit
// outside the table counts as 30 days. Never fails.
EffectiveSettings effectiveSettings(const Context& ctx, dovrindb::Conn& c, std::string_view sub_id,
                                    const plans::PlanSettings& s);

// The strict form: a failed read as it is; store::ErrNoSuchSubscription;
// the base settings for an empty snapshot; the JSON layer's error for text
// that does not decode; store::ErrInvalidPlanSpec for a unit outside the
// table or empty, a size below 1, or fees outside int64.
Result<EffectiveSettings> effectiveSettingsChecked(const Context& ctx, dovrindb::Conn& c, std::string_view sub_id,
                                                   const plans::PlanSettings& s);

// The interval_json a sale stores for the buyer's request: empty for no
// request and for the plan's own period (never stored as a snapshot), else
// the snapshot of the plan's first matching entry with that entry's
// discounts, clamped (discounts never come from the request). An entry
// whose unit billing does not accept is not offered.
Result<std::string> chosenInterval(const std::vector<plans::PaymentInterval>& requested,
                                   const plans::PlanSettings& s);

// The end of the subscription's money-back window: created + the sold
// revision's money_back_days × 86,400,000. 0 when it has none or anything
// cannot be read; never an error.
int64_t moneyBackUntil(const Context& ctx, dovrindb::Conn& c, std::string_view sub_id);

class PeriodStore {
 public:
  explicit PeriodStore(store::Store& core) : core_(core) {}

  // Whether a customer may buy the plan on their own: the self_signup
  // setting of its head revision; false for a retired plan, no head or a
  // missing revision. A missing plan fails with store::ErrNoSuchPlan.
  Result<bool> PlanSellableSelfServe(const Context& ctx, std::string_view plan_id) const;

  // Whether the plan's head revision sells `unit` × `size` (below 1 counts
  // as 1): its own period (no unit: "month") or one of its intervals. False
  // for a missing plan or revision.
  Result<bool> PlanOffersInterval(const Context& ctx, std::string_view plan_id, std::string_view unit,
                                  int64_t size) const;

 private:
  store::Store& core_;
};

}  // namespace quarnel::billing
