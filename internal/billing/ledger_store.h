// The financial ledger: the one builder of its rows, which every money
// writer puts into its own batch, and the sums every balance is computed
// from (organisation and subscription balance, the wallet pool, what an
// invoice has been paid, the held credit reservations). Nothing is cached;
// each sum reads all matching rows and is exact: a sum outside int64 is
// store::ErrInvalidPlanSpec, never a wrapped figure. The readers take the
// caller's connection so that a writer sums inside its own reads;
// LedgerStore runs them on the store's connections. Stateless; safe from any
// thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/time_source.h"
#include "dovrin-db-clients/dovrindb.h"

namespace quarnel::store {
class Store;
}

namespace quarnel::billing {

inline constexpr std::string_view kLedgerCharge = "charge";
inline constexpr std::string_view kLedgerPayment = "payment";
inline constexpr std::string_view kLedgerCredit = "credit";
inline constexpr std::string_view kLedgerCreditSpent = "credit_spent";
inline constexpr std::string_view kLedgerVoid = "void";
inline constexpr std::string_view kLedgerRefund = "refund";

// One ledger row as a writer gives it; positive amounts are owed by the
// organisation, negative ones are in its favour.
struct LedgerEntry {
  std::string SubID;  // empty for the organisation-level kinds
  std::string Kind;
  std::string RefID;
  int64_t AmountMinor = 0;
  std::string Currency;
  std::string OrgID;                // the paying organisation
  std::optional<std::string> Note;  // absent: stored as NULL
};

// The INSERT of one ledger row: a new "led_" id, created at the clock's now.
std::string ledgerInsert(const LedgerEntry& e, const TimeSource& clock);
// The same at `created_ms`, for a change that stamps all its rows with one now.
std::string ledgerInsert(const LedgerEntry& e, int64_t created_ms);

// Sums on the caller's connection; failed reads come back unchanged.
Result<int64_t> orgBalanceOn(const Context& ctx, dovrindb::Conn& c, std::string_view org_id);
Result<int64_t> subBalanceOn(const Context& ctx, dovrindb::Conn& c, std::string_view sub_id);
// Credit granted and credit notes drafted, less what was applied,
// forfeited or voided.
Result<int64_t> creditPoolOn(const Context& ctx, dovrindb::Conn& c, std::string_view org_id);
// False when no row of the organisation could raise creditPoolOn above 0
// (none of its kinds with a negative amount), so the pool is at most 0;
// one round trip of reads that stop at their first row.
Result<bool> creditPoolMayBePositiveOn(const Context& ctx, dovrindb::Conn& c, std::string_view org_id);
// The sum of the invoice's payments (refunds do not lower it).
Result<int64_t> invoicePaidSoFarOn(const Context& ctx, dovrindb::Conn& c, std::string_view invoice_id);
// The organisation's credit held by reservations in state "held".
Result<int64_t> heldReservedOn(const Context& ctx, dovrindb::Conn& c, std::string_view org_id);

class LedgerStore {
 public:
  explicit LedgerStore(store::Store& st) : st_(st) {}

  // By the rows' org_id: everything the organisation pays for.
  Result<int64_t> OrgBalance(const Context& ctx, std::string_view org_id) const;
  // By the rows' sub_id.
  Result<int64_t> Balance(const Context& ctx, std::string_view sub_id) const;
  Result<int64_t> creditPool(const Context& ctx, std::string_view org_id) const;
  Result<int64_t> invoicePaidSoFar(const Context& ctx, std::string_view invoice_id) const;
  Result<int64_t> heldReserved(const Context& ctx, std::string_view org_id) const;

 private:
  store::Store& st_;
};

}  // namespace quarnel::billing
