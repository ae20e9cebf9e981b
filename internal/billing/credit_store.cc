/*
 * Decides whether an organisation may buy on credit and builds the SQL that holds, captures or
 * releases the amount. A read of the organisation row yields its policy together with its xid and
 * revision; the balance and held sums are read after it, and the writes go into one batch guarded
 * by that same revision. A batch whose row moved in the meantime loses and must be rebuilt from a
 * new read. Some methods run their own batch, while creditAdmission and creditChargeWrites only
 * return statements, so nothing is held or captured until the caller runs them.
 */
#include "billing/credit_store.h"

#include "accounts/store.h"
#include "base/checked.h"
#include "base/format.h"
#include "base/random.h"
#include "billing/ledger_store.h"
#include "billing/periods.h"
#include "dovrin-db-clients/literal.h"
#include "hosting/store.h"
#include "store/cells.h"
#include "store/events.h"
#include "store/store.h"

namespace quarnel::billing {

namespace {

using dovrindb::AsInt64;
using dovrindb::Lit;
using store::cellText;

bool knownMode(std::string_view mode) {
  return mode == kCreditPrepaid || mode == kCreditLimited || mode == kCreditUnlimited;
}

// L - balance - reserved, L being the limit only in "limited" mode; absent
// in "unlimited" mode.
Result<std::optional<int64_t>> availableFor(std::string_view mode, int64_t limit, int64_t balance, int64_t reserved) {
  if (mode == kCreditUnlimited) return std::optional<int64_t>();
  // The sum is taken in a wider accumulator and refused if it doesn't fit int64. Limit 1,000 with
  // 500 owed and nothing held leaves 500; a prepaid wallet of 10,000 is a balance of -10,000 and
  // leaves 10,000.
  Int128Acc a(mode == kCreditLimited ? limit : 0);
  a.AddProduct(balance, -1).AddProduct(reserved, -1);
  auto v = a.Get();
  if (!v) return store::ErrInvalidPlanSpec;
  return std::optional<int64_t>(*v);
}

// Matches the row only while its revision is the one read, which is how a concurrent change shows
// up. Table and sets go into the text verbatim, so values within sets must already be rendered,
// strings through Lit.
std::string guardedUpdate(std::string_view table, std::string_view sets, std::string_view xid, int64_t rev) {
  return Format("UPDATE %s SET %s WHERE xid=%s AND x_rev=%d", table, sets, Lit(xid), rev);
}

// Carries the same row guard as the fence and can therefore replace it in a batch. Setting
// credit_policy_set stops later sales from adopting a plan's limit.
std::string policyUpdate(const CreditPolicy& row, std::string_view mode, int64_t limit, int64_t now) {
  return guardedUpdate("organizations",
                       Format("credit_mode=%s, credit_limit_minor=%d, credit_policy_set=1, updated=%d", Lit(mode),
                              limit, now),
                       row.RowXid, row.RowRev);
}

struct ReservationRow {
  std::string Xid;
  int64_t Rev = 0;
  std::string Key;
};

Result<std::vector<ReservationRow>> heldReservationsOf(const Context& ctx, dovrindb::Conn& c, std::string_view sub_id,
                                                       std::string_view key) {
  std::string where = Format("sub_id=%s AND state='held'", Lit(sub_id));
  if (!key.empty()) where += Format(" AND reservation_key=%s", Lit(key));
  auto rs = c.Query(ctx, "SELECT xid, x_rev, reservation_key FROM credit_reservations WHERE " + where);
  if (!rs.ok()) return rs.error();
  std::vector<ReservationRow> out;
  for (const dovrindb::Row& r : rs->Rows) {
    if (r.size() < 3) continue;
    out.push_back(ReservationRow{cellText(r[0]), AsInt64(r[1]), cellText(r[2])});
  }
  return out;
}

// Appends the fence of `row` to `stmts` and runs them as one batch.
Error fencedBatch(const Context& ctx, dovrindb::Conn& c, const CreditPolicy& row, std::vector<std::string> stmts,
                  int64_t now) {
  stmts.push_back(row.fence(now));
  return c.Atomic(ctx, stmts);
}

}  // namespace

std::string CreditPolicy::fence(int64_t now_ms) const {
  return guardedUpdate("organizations", Format("updated=%d", now_ms), RowXid, RowRev);
}

Result<CreditPolicy> creditPolicyRow(const Context& ctx, dovrindb::Conn& c, std::string_view org_id) {
  auto rs = c.Query(ctx, Format("SELECT xid, x_rev, credit_mode, credit_limit_minor, credit_policy_set, status FROM "
                                "organizations WHERE org_id=%s",
                                Lit(org_id)));
  if (!rs.ok()) return rs.error();
  if (rs->Rows.empty() || rs->Rows[0].size() < 6) return store::ErrNoSuchOrganization;
  const dovrindb::Row& r = rs->Rows[0];
  CreditPolicy p;
  p.RowXid = cellText(r[0]);
  p.RowRev = AsInt64(r[1]);
  p.Mode = cellText(r[2]);
  p.Limit = AsInt64(r[3]);
  p.PolicySet = AsInt64(r[4]) == 1;
  p.Status = cellText(r[5]);
  // An unset or unknown mode is refused here, so later code only has to tell the three modes
  // apart.
  if (!knownMode(p.Mode)) return store::ErrInvalidPlanSpec;
  return p;
}

Result<CreditPolicy> creditSnapshot(const Context& ctx, dovrindb::Conn& c, std::string_view org_id) {
  // The row has to be read before the sums. A money write landing after this read then moves the
  // revision held in RowRev and the fence catches it; read last, a new revision would accompany
  // old sums.
  auto p = creditPolicyRow(ctx, c, org_id);
  if (!p.ok()) return p.error();
  auto balance = orgBalanceOn(ctx, c, org_id);
  if (!balance.ok()) return balance.error();
  auto reserved = heldReservedOn(ctx, c, org_id);
  if (!reserved.ok()) return reserved.error();
  auto available = availableFor(p->Mode, p->Limit, *balance, *reserved);
  if (!available.ok()) return available.error();
  p->Balance = *balance;
  p->Reserved = *reserved;
  p->Available = *available;
  return p;
}

Result<int64_t> signupCreditQuote(std::string_view interval_json, bool billed, const plans::PlanSettings& s) {
  // These sales hold 0, and the interval isn't even parsed for them.
  if (!billed || s.BillingType == "without_billing" || s.TrialDays > 0) return int64_t{0};
  EffectiveSettings eff = baseSettings(s);
  if (!interval_json.empty()) {
    auto interval = parseIntervalSnapshot(interval_json);
    if (!interval.ok()) return interval.error();
    auto on = settingsForInterval(*interval, s);
    if (!on) return store::ErrInvalidPlanSpec;
    eff = std::move(*on);
  }
  // At 1,000 a month with a setup fee of 500, a year at 10 % off gives 10,800 + 500 = 11,300.
  auto sum = CheckedAdd(eff.Settings.SetupFeeMinor, eff.Settings.RecurrentFeeMinor);
  if (!sum || *sum < 0) return store::ErrInvalidPlanSpec;
  return *sum;
}

Result<CreditPolicy> CreditStore::creditPolicyRow(const Context& ctx, std::string_view org_id) const {
  return st_.WithConn(ctx, [&](dovrindb::Conn& c) { return billing::creditPolicyRow(ctx, c, org_id); });
}

Result<CreditPolicy> CreditStore::creditSnapshot(const Context& ctx, std::string_view org_id) const {
  return st_.WithConn(ctx, [&](dovrindb::Conn& c) { return billing::creditSnapshot(ctx, c, org_id); });
}

Result<CreditPolicy> CreditStore::OrgCreditPolicy(const Context& ctx, std::string_view org_id) const {
  return st_.WithConn(ctx, [&](dovrindb::Conn& c) -> Result<CreditPolicy> {
    // The sums are separate reads: only an unmoved row revision after them
    // proves no fenced money write landed in between.
    for (int i = 0; i < store::kRaceTries; ++i) {
      auto snap = billing::creditSnapshot(ctx, c, org_id);
      if (!snap.ok()) return snap.error();
      auto again = billing::creditPolicyRow(ctx, c, org_id);
      if (!again.ok()) return again.error();
      if (again->RowRev == snap->RowRev) return snap;
    }
    return store::ErrTooManyRaces;
  });
}

Error CreditStore::SetOrgCreditPolicy(const Context& ctx, std::string_view org_id, std::string_view mode,
                                      int64_t limit, std::string_view actor) const {
  // A limit has meaning in limited mode alone; elsewhere it must be 0, so prepaid with 100 is
  // refused.
  if (limit < 0 || !knownMode(mode) || (limit != 0 && mode != kCreditLimited)) return store::ErrInvalidPlanSpec;
  return st_.WithConn(ctx, [&](dovrindb::Conn& c) -> Error {
    return store::retryRaces([&]() -> Error {
      auto row = billing::creditPolicyRow(ctx, c, org_id);
      if (!row.ok()) return row.error();
      store::EventSpec ev;
      ev.Type = "org.credit_policy_set";
      ev.Aggregate = "organization";
      ev.AggregateID = std::string(org_id);
      ev.OrgID = std::string(org_id);
      ev.Actor = std::string(actor);
      // A random key gives each accepted setting its own event, even one that repeats the current
      // policy.
      ev.DedupeKey = "credit_policy_" + randHex(10);
      ev.Data = {{"credit_mode", std::string(mode)}, {"credit_limit_minor", limit}};
      // One batch, so the policy can't change without its event or the reverse.
      return c.Atomic(ctx, {policyUpdate(*row, mode, limit, st_.NowMillis()), store::evInsert(ev, st_.Time())});
    });
  });
}

Error CreditStore::moneyAtomic(const Context& ctx, std::string_view org_id, std::vector<std::string> stmts) const {
  return st_.WithConn(ctx, [&](dovrindb::Conn& c) -> Error {
    // The row is read here, so the fence guards from this point on and not any figures the caller
    // read earlier. A lost race goes back to the caller, as there is no retry.
    auto row = billing::creditPolicyRow(ctx, c, org_id);
    if (!row.ok()) return row.error();
    return fencedBatch(ctx, c, *row, std::move(stmts), st_.NowMillis());
  });
}

Result<std::vector<std::string>> CreditStore::creditAdmission(const Context& ctx, std::string_view org_id,
                                                              std::string_view sub_id, std::string_view key,
                                                              int64_t amount,
                                                              const std::optional<plans::PlanSettings>& settings,
                                                              std::optional<int64_t> quote) const {
  if (amount < 0) return store::ErrInvalidPlanSpec;
  auto snap = creditSnapshot(ctx, org_id);
  if (!snap.ok()) return snap.error();
  if (snap->Status == "closed") return store::ErrOrganizationClosed;
  const int64_t now = st_.NowMillis();
  std::vector<std::string> stmts{snap->fence(now)};
  std::optional<int64_t> available = snap->Available;
  // Adopts only while no policy is set and the sale has settings with billing. The check then uses
  // the adopted figure: a plan limit of 50,000 with no balance admits a sale of 10,000 and leaves
  // 40,000.
  if (!snap->PolicySet && settings && settings->BillingType != "without_billing") {
    const int64_t limit = settings->CreditLimitMinor;
    const std::string_view mode = limit < 1 ? kCreditPrepaid : kCreditLimited;
    auto adopted = availableFor(mode, limit, snap->Balance, snap->Reserved);
    if (!adopted.ok()) return adopted.error();
    available = *adopted;
    // The guarded adoption fences as the touch would.
    stmts[0] = policyUpdate(*snap, mode, limit, now);
  }
  // A sale of 0 passes even when available is negative, and no figure at all means unlimited.
  if (available && amount > 0 && *available < amount) return store::ErrInsufficientCredit;
  // quote_minor falls back to the amount held; a caller passes a quote when the two differ, such
  // as 700 held for a quote of -300.
  stmts.push_back(Format(
      "INSERT INTO credit_reservations (reservation_key, org_id, sub_id, amount_minor, quote_minor, state, created) "
      "VALUES (%s,%s,%s,%d,%d,'held',%d)",
      Lit(key), Lit(org_id), Lit(sub_id), amount, quote.value_or(amount), now));
  return stmts;
}

Result<std::vector<std::string>> CreditStore::creditChargeWrites(const Context& ctx, std::string_view org_id,
                                                                 std::string_view key, int64_t amount,
                                                                 bool enforce) const {
  return st_.WithConn(ctx, [&](dovrindb::Conn& c) -> Result<std::vector<std::string>> {
    auto snap = billing::creditSnapshot(ctx, c, org_id);
    if (!snap.ok()) return snap.error();
    const int64_t now = st_.NowMillis();
    std::vector<std::string> stmts{snap->fence(now)};
    // Stays 0 both when nothing is held and when the held amount is 0, and in both cases the
    // available credit decides below.
    int64_t captured = 0;
    if (!key.empty()) {
      auto rs = c.Query(ctx, Format("SELECT xid, x_rev, amount_minor, state FROM credit_reservations WHERE "
                                    "reservation_key=%s",
                                    Lit(key)));
      if (!rs.ok()) return rs.error();
      if (!rs->Rows.empty() && rs->Rows[0].size() >= 4 && cellText(rs->Rows[0][3]) == kReservationHeld) {
        const dovrindb::Row& r = rs->Rows[0];
        captured = AsInt64(r[2]);
        stmts.push_back(guardedUpdate("credit_reservations", "state='captured'", cellText(r[0]), AsInt64(r[1])));
      }
    }
    if (enforce) {
      // A held amount has already been taken off the available credit, so a captured reservation
      // is measured against the invoice alone. With 5,000 held, 5,000 passes and 5,001 is refused
      // whatever credit is left.
      if (captured == 0 && amount > 0 && snap->Available && *snap->Available < amount) {
        return store::ErrInsufficientCredit;
      }
      if (captured > 0 && captured < amount) return ErrChargeExceedsQuote;
    }
    return stmts;
  });
}

Error CreditStore::releaseCredit(const Context& ctx, std::string_view sub_id, std::string_view key) const {
  return st_.WithConn(ctx, [&](dovrindb::Conn& c) -> Error {
    return store::retryRaces([&]() -> Error {
      auto org = accounts::payerOrgOf(ctx, c, sub_id);
      if (!org.ok()) return org.error();
      // Read before the reservations, so that one added or captured after this point makes the
      // batch lose and the retry sees it.
      auto row = billing::creditPolicyRow(ctx, c, *org);
      if (!row.ok()) return row.error();
      auto held = heldReservationsOf(ctx, c, sub_id, key);
      if (!held.ok()) return held.error();
      if (held->empty()) return Error();
      std::vector<std::string> stmts;
      for (const ReservationRow& r : *held) {
        stmts.push_back(guardedUpdate("credit_reservations", "state='released'", r.Xid, r.Rev));
      }
      return fencedBatch(ctx, c, *row, std::move(stmts), st_.NowMillis());
    });
  });
}

Error CreditStore::reconcileStaleReservations(const Context& ctx, std::string_view sub_id) const {
  auto stale = st_.WithConn(ctx, [&](dovrindb::Conn& c) -> Result<std::vector<std::string>> {
    auto held = heldReservationsOf(ctx, c, sub_id, {});
    if (!held.ok()) return held.error();
    // The closing colon keeps sub_1 from matching keys of sub_1x. Signup reservations lack the
    // prefix and are left alone.
    const std::string prefix = "plan:" + std::string(sub_id) + ":";
    std::vector<std::string> keys;
    for (const ReservationRow& r : *held) {
      if (r.Key.starts_with(prefix)) keys.push_back(r.Key);
    }
    if (keys.empty()) return keys;
    // An applying change or an unfinished migration may still need its reservation, so either one
    // keeps the whole set held.
    auto applying = hosting::cloudPlanChangeInState(ctx, c, sub_id, "applying");
    if (!applying.ok()) return applying.error();
    if (*applying) return std::vector<std::string>();
    auto migration = hosting::cloudMigrationBySub(ctx, c, sub_id);
    if (!migration.ok()) return migration.error();
    if (*migration && !hosting::FinishedMigrationState((*migration)->State)) return std::vector<std::string>();
    return keys;
  });
  if (!stale.ok()) return stale.error();
  // Each key is released in a batch of its own; a failure stops the loop and leaves earlier
  // releases in place. Keys here are never empty, which releaseCredit would take as all.
  for (const std::string& key : *stale) {
    if (Error err = releaseCredit(ctx, sub_id, key)) return err;
  }
  return Error();
}

Result<FrozenCharge> CreditStore::frozenPlanCharge(const Context& ctx, std::string_view key) const {
  return st_.WithConn(ctx, [&](dovrindb::Conn& c) -> Result<FrozenCharge> {
    auto rs = c.Query(ctx,
                      Format("SELECT quote_minor, state FROM credit_reservations WHERE reservation_key=%s", Lit(key)));
    if (!rs.ok()) return rs.error();
    if (rs->Rows.empty() || rs->Rows[0].size() < 2) return FrozenCharge{};
    // The quote outlives the hold: a captured or released reservation still returns it, with Held
    // false.
    return FrozenCharge{AsInt64(rs->Rows[0][0]), cellText(rs->Rows[0][1]) == kReservationHeld};
  });
}

}  // namespace quarnel::billing
