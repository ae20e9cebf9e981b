// Credit policy and reservations: how much an organisation may buy on
// credit, the amounts held against it until they are invoiced or no longer
// needed, and the fence on the organisation row that serialises every money
// write of one organisation. The fence is a guarded touch of that row: any
// two batches carrying it for one organisation cannot both commit, so a
// writer that read balances, reservations or the policy before its batch
// loses the race when any of them moved, re-reads and retries. No
// in-process locks. Stateless; safe from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/time_source.h"
#include "dovrin-db-clients/dovrindb.h"
#include "plans/spec.h"
#include "store/errors.h"

namespace quarnel::store {
class Store;
}

namespace quarnel::billing {

inline constexpr std::string_view kCreditPrepaid = "prepaid";
inline constexpr std::string_view kCreditLimited = "limited";
inline constexpr std::string_view kCreditUnlimited = "unlimited";

inline constexpr std::string_view kReservationHeld = "held";
inline constexpr std::string_view kReservationCaptured = "captured";
inline constexpr std::string_view kReservationReleased = "released";

// An enforced capture found a held reservation smaller than the invoice.
inline const Error ErrChargeExceedsQuote = Errorf("%w: charge exceeds reserved quote", store::ErrInsufficientCredit);

// The reservation key of a sale.
inline std::string signupReservationKey(std::string_view sub_id) { return "signup:" + std::string(sub_id); }

// An organisation's credit policy as read with its row's identity; the
// snapshot fields are filled only by a snapshot.
struct CreditPolicy {
  std::string Mode;
  int64_t Limit = 0;
  int64_t Reserved = 0;
  std::optional<int64_t> Available;  // absent in "unlimited" mode; may be negative
  int64_t Balance = 0;               // positive: owed
  std::string RowXid;
  int64_t RowRev = 0;
  bool PolicySet = false;
  std::string Status;

  // Touches the organisation row under the identity and revision read.
  std::string fence(int64_t now_ms) const;
};

// The agreed quote of a reservation; zero and not held when there is none.
struct FrozenCharge {
  int64_t QuoteMinor = 0;
  bool Held = false;
};

// The row alone (no snapshot fields): store::ErrNoSuchOrganization for a
// missing organisation, store::ErrInvalidPlanSpec for a mode that is none
// of the three.
Result<CreditPolicy> creditPolicyRow(const Context& ctx, dovrindb::Conn& c, std::string_view org_id);
// The row with balance, held reservations and available credit.
Result<CreditPolicy> creditSnapshot(const Context& ctx, dovrindb::Conn& c, std::string_view org_id);

// What a sale reserves: 0 when not billed, without billing or with a
// trial; else the first period's setup plus recurrent fee on the chosen
// interval (`interval_json` empty: the plan's own period). A negative or
// overflowing sum is store::ErrInvalidPlanSpec.
Result<int64_t> signupCreditQuote(std::string_view interval_json, bool billed, const plans::PlanSettings& s);

class CreditStore {
 public:
  explicit CreditStore(store::Store& st) : st_(st) {}

  Result<CreditPolicy> creditPolicyRow(const Context& ctx, std::string_view org_id) const;
  Result<CreditPolicy> creditSnapshot(const Context& ctx, std::string_view org_id) const;
  // A snapshot whose row did not move while it was taken, so that
  // available = L - balance - reserved holds between its figures.
  Result<CreditPolicy> OrgCreditPolicy(const Context& ctx, std::string_view org_id) const;
  // An administrator's setting: a negative limit, an unknown mode or a
  // limit outside "limited" mode is store::ErrInvalidPlanSpec.
  Error SetOrgCreditPolicy(const Context& ctx, std::string_view org_id, std::string_view mode, int64_t limit,
                           std::string_view actor) const;

  // Runs `stmts` as one atomic batch with the organisation's fence last:
  // the one way a money batch is sent.
  Error moneyAtomic(const Context& ctx, std::string_view org_id, std::vector<std::string> stmts) const;

  // The statements of a sale's admission for the caller's batch: the fence
  // (or, at a first billed sale of an unset policy, the adoption of the
  // plan's limit), then the "held" reservation of `amount` under `key`,
  // stored also at 0. A second admission under a key already used loses
  // on the unique key when its batch runs.
  Result<std::vector<std::string>> creditAdmission(const Context& ctx, std::string_view org_id,
                                                   std::string_view sub_id, std::string_view key, int64_t amount,
                                                   const std::optional<plans::PlanSettings>& settings,
                                                   std::optional<int64_t> quote = std::nullopt) const;
  // The capture of an invoice's reservation for the drafting batch: the
  // fence, and the held reservation under `key` (if any) set "captured".
  // With `enforce`: ErrInsufficientCredit when nothing is captured and the
  // credit does not cover `amount`, ErrChargeExceedsQuote when the captured
  // amount is smaller than `amount`.
  Result<std::vector<std::string>> creditChargeWrites(const Context& ctx, std::string_view org_id,
                                                      std::string_view key, int64_t amount, bool enforce) const;
  // Releases the subscription's held reservations (only `key`'s when given).
  Error releaseCredit(const Context& ctx, std::string_view sub_id, std::string_view key = {}) const;
  // Releases the subscription's held plan-change reservations unless a
  // hosted plan change or a migration is still under way.
  Error reconcileStaleReservations(const Context& ctx, std::string_view sub_id) const;
  Result<FrozenCharge> frozenPlanCharge(const Context& ctx, std::string_view key) const;

 private:
  store::Store& st_;
};

}  // namespace quarnel::billing
