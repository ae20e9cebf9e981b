/*
 * Moves a subscription from sale to termination: a sale inserts a signup row, activation commits
 * the terms of the plan's grants together with the active status, holds suspend and resume it, and
 * termination ends it with its own entitlements. Status updates are conditioned on the identity
 * and revision just read and are committed in one batch with their event, so a concurrent change
 * makes the batch lose and the step reads again. Grants come from the plan revision stored on the
 * subscription. Moving the billing clock and releasing credit or DNS happen after the status has
 * committed, as separate steps.
 */
#include <algorithm>
#include <chrono>
#include <optional>
#include <set>

#include "accounts/store.h"
#include "base/checked.h"
#include "base/format.h"
#include "base/random.h"
#include "base/strings.h"
#include "billing/credit_store.h"
#include "billing/lines.h"
#include "billing/periods_store.h"
#include "dns/store.h"
#include "dovrin-db-clients/errors.h"
#include "dovrin-db-clients/literal.h"
#include "plans/store.h"
#include "store/cells.h"
#include "store/events.h"
#include "store/lookup.h"
#include "store/store.h"
#include "subscriptions/store.h"

namespace quarnel::subscriptions {

namespace {

using dovrindb::Lit;

// Turns a plan's trial days into milliseconds: 14 days become 1,209,600,000.
constexpr int64_t kDayMs = 86'400'000;

const Error ErrTrialOutOfRange = Errorf("%w: trial_days out of range", store::ErrInvalidPlanSpec);
const Error ErrHoldOnSignup =
    Errorf("%w: a signup awaiting approval cannot be put on hold \u2014 activate or decline it",
           store::ErrIllegalTransition);

// The update of one row under the identity and revision read.
std::string guarded(std::string_view table, std::string_view sets, std::string_view xid, int64_t rev) {
  // Only `xid` is quoted here; `table` and `sets` go in as they are, so callers must pass text
  // values inside `sets` through Lit. If another writer has moved x_rev on, the WHERE clause
  // matches no row.
  return Format("UPDATE %s SET %s WHERE xid=%s AND x_rev=%d", table, sets, Lit(xid), rev);
}

// The row must come from the latest read: after any write to the subscription its Rev is stale,
// and an update built from it loses.
std::string subUpdate(const accounts::SubRow& row, std::string_view sets) {
  return guarded("subscriptions", sets, row.Xid, row.Rev);
}

// What a sale reads before its admission.
struct Sale {
  // The revision actually sold: the one asked for, or the plan's head when the request was below
  // 1.
  int64_t Revision = 0;
  plans::PlanSettings Settings;
  // Stored on the subscription row and in its event, and also the input of the signup credit
  // quote, so all three agree on the interval chosen.
  std::string IntervalJSON;
};

// Steps 2 to 7 of a sale: the parties, the plan and the revision sold.
Result<Sale> readSale(const Context& ctx, dovrindb::Conn& c, std::string_view owner_org, std::string_view payer_org,
                      std::string_view plan_id, int64_t plan_revision,
                      const std::vector<plans::PaymentInterval>& intervals) {
  // When the owner pays for itself both entries are the same organisation, which is then simply
  // checked twice.
  for (std::string_view org : {owner_org, payer_org}) {
    auto status = accounts::orgStatusOn(ctx, c, org);
    if (!status.ok()) return status.error();
    // The payer is checked by its admission; an owner that does not exist
    // would leave a sale that no portal or view finds.
    if (!status->Found && org == owner_org) return store::ErrNoSuchOrganization;
    if (status->Found && status->Text == "closed") return Errorf("%w: %s", store::ErrOrganizationClosed, org);
  }
  // Checked before the revision is chosen, so a retired plan is refused even when the caller names
  // one of its older revisions.
  auto plan_status = plans::planStatusOf(ctx, c, plan_id);
  if (!plan_status.ok()) return plan_status.error();
  if (*plan_status == "retired") return store::ErrPlanRetired;

  Sale sale;
  sale.Revision = plan_revision;
  // With a head of 4, a request for 0 sells revision 4, while a request for 3 sells 3. The number
  // is settled here once, so a later publication does not change what this sale stores.
  if (sale.Revision < 1) {
    auto head = plans::planHead(ctx, c, plan_id);
    if (!head.ok()) return head.error();
    if (!head->Found) return Errorf("%w: unknown plan", store::ErrInvalidPlanSpec);
    if (head->HeadRevision == 0) return Errorf("%w: plan has no published revision", store::ErrInvalidPlanSpec);
    sale.Revision = head->HeadRevision;
  }
  auto spec = plans::revisionSpec(ctx, c, plan_id, sale.Revision);
  if (!spec.ok()) return spec.error();
  // The result holds an optional: a failed read was returned above, while an empty value means
  // that the read worked and the revision does not exist.
  if (!*spec) return Errorf("%w: plan revision %d is missing", store::ErrInvalidPlanSpec, sale.Revision);
  sale.Settings = std::move((*spec)->Settings);
  if (Error err = plans::validateTrialGuarantee(sale.Settings)) return err;
  auto interval = billing::chosenInterval(intervals, sale.Settings);
  if (!interval.ok()) return interval.error();
  sale.IntervalJSON = std::move(*interval);
  return sale;
}

// A sale's request as sale_requests keeps it.
struct SaleRequest {
  std::string OwnerOrg;
  // Holds the payer after defaulting, so a request that leaves the payer out and a repeat that
  // names the owner as payer compare equal.
  std::string PayerOrg;
  std::string PlanID;
  std::string Actor;
};

// The subscription the request id sold, empty when it sold none;
// store::ErrRequestIDReused when it was sold with other values.
Result<std::string> soldFor(const Context& ctx, dovrindb::Conn& c, std::string_view request_id,
                            const SaleRequest& want) {
  // The column order fixes the indexes below: cells 0 to 3 are compared with the request, and cell
  // 4 is the subscription handed back.
  auto rs = c.Query(ctx, "SELECT owner_org, payer_org, plan_id, actor, sub_id FROM sale_requests WHERE request_id=" +
                             Lit(request_id));
  if (!rs.ok()) return rs.error();
  for (const dovrindb::Row& r : rs->Rows) {
    if (r.size() < 5) continue;
    const SaleRequest got{store::cellText(r[0]), store::cellText(r[1]), store::cellText(r[2]),
                          store::cellText(r[3])};
    // These four values alone decide whether a request is a repeat. Revision, currency, billed
    // flag and intervals are not compared, so a repeat differing only in those gets the
    // subscription sold first.
    if (got.OwnerOrg != want.OwnerOrg || got.PayerOrg != want.PayerOrg || got.PlanID != want.PlanID ||
        got.Actor != want.Actor) {
      return store::ErrRequestIDReused;
    }
    return store::cellText(r[4]);
  }
  // Empty is the normal answer for a new request id, and callers take it as leave to go on with
  // the sale.
  return std::string();
}

// The subscription and the revision it was sold at.
struct Sold {
  accounts::SubInfo Info;
  plans::PlanSpec Spec;
};

// Reads the subscription and then the plan revision recorded on it, not the plan's head, on one
// connection. A revision published after the sale therefore does not alter what the customer is
// granted.
Result<Sold> soldRevision(const Context& ctx, store::Store& st, std::string_view sub_id) {
  return st.WithConn(ctx, [&](dovrindb::Conn& c) -> Result<Sold> {
    auto info = accounts::subInfo(ctx, c, sub_id);
    if (!info.ok()) return info.error();
    if (!info->Found) return store::ErrNoSuchSubscription;
    auto spec = plans::revisionSpec(ctx, c, info->PlanID, info->PlanRevision);
    if (!spec.ok()) return spec.error();
    if (!*spec) return store::ErrNoSuchPlanRevision;
    return Sold{std::move(*info), std::move(**spec)};
  });
}

// The entitlement's subject for a grant's grain: the subscription, or for a
// wider grain the owner organisation.
std::pair<std::string, std::string> grantSubject(const plans::ResourceGrant& g, const accounts::SubInfo& info,
                                                 std::string_view sub_id) {
  // Blank and padded grains are normalised first: "" and " subscription " both give the
  // subscription itself, while any other text is kept as the subject type and paired with the
  // owner organisation's id.
  const std::string grain(TrimSpace(g.Grain));
  if (grain.empty() || grain == "subscription") return {"subscription", std::string(sub_id)};
  return {grain, info.OwnerOrg};
}

// The grant's terms for the subscription, an empty status standing for "active".
EntitlementTerms grantTerms(const plans::ResourceGrant& g, std::string ent_id, std::string_view sub_id) {
  // MaxQty and Enforcement are not copied, because they belong to the entitlement and are passed
  // to EnsureEntitlement. Subscriptions sharing an owner-level entitlement each have their own
  // terms, told apart by SubID.
  EntitlementTerms t;
  t.EntID = std::move(ent_id);
  t.SubID = std::string(sub_id);
  t.ResourceKey = g.ResourceKey;
  t.CostOwner = g.CostOwner;
  t.CredentialOwner = g.CredentialOwner;
  t.InvoiceParty = g.InvoiceParty;
  t.BillingModel = g.BillingModel;
  t.MeterUnit = g.MeterUnit;
  t.IncludedQty = g.IncludedQty;
  t.TariffID = g.TariffID;
  return t;
}

}  // namespace

// Sells a plan and returns the id of the new subscription, or of the earlier one when `request_id`
// repeats a sale. Reads, validation and the quote come first; the credit admission, the row, its
// event and the request record then commit in one batch, so a refused or failed sale leaves no
// part behind.
Result<std::string> LifecycleStore::CreateSubscription(const Context& ctx, std::string_view owner_org,
                                                       std::string_view payer_org, std::string_view plan_id,
                                                       int64_t plan_revision, std::string_view currency, bool billed,
                                                       std::string_view actor,
                                                       const std::vector<plans::PaymentInterval>& intervals,
                                                       std::string_view request_id) const {
  // An empty request id is allowed and turns off repeat detection: each such call is a sale of its
  // own.
  if (!request_id.empty() && !store::validRequestID(request_id)) return store::ErrInvalidPlanSpec;
  const std::string cur = currency.empty() ? std::string(billing::kCurrency) : std::string(currency);
  if (cur != billing::kCurrency) {
    return Errorf("%w: currency %q \u2014 the platform bills in %s", store::ErrInvalidPlanSpec, cur,
                  billing::kCurrency);
  }
  // Stored as the owner: the wallet, overdue holds and portal billing all
  // select by payer_org.
  const std::string payer = payer_org.empty() ? std::string(owner_org) : std::string(payer_org);
  const SaleRequest req{std::string(owner_org), payer, std::string(plan_id), std::string(actor)};
  // Asked before the sale is read, so that a repeat still finds its
  // subscription after the plan was retired.
  auto replay = [&]() -> Result<std::string> {
    if (request_id.empty()) return std::string();
    return st_.WithConn(ctx, [&](dovrindb::Conn& c) { return soldFor(ctx, c, request_id, req); });
  };
  auto earlier = replay();
  if (!earlier.ok()) return earlier.error();
  // The common repeat ends here, before any plan check or lock. The same question is asked again
  // inside the retry loop for a repeat that runs at the same time.
  if (!earlier->empty()) return *earlier;
  // Monotonic time is used because the difference is a duration, which a wall clock adjustment
  // would distort.
  const MonoTime read_at = st_.Time().Monotonic();
  auto sale = st_.WithConn(ctx, [&](dovrindb::Conn& c) {
    return readSale(ctx, c, owner_org, payer, plan_id, plan_revision, intervals);
  });
  if (!sale.ok()) return sale.error();
  // A loaded database stretches the window a sale loses in, and the reads
  // just made measure it: lost tries wait in steps of the longer of that
  // and the store's pause (none when the store has none).
  const auto read_took = std::chrono::duration_cast<std::chrono::milliseconds>(st_.Time().Monotonic() - read_at);
  // With a store pause of 20 ms and reads that took 150 ms the step is 150 ms; with reads of 5 ms
  // it stays 20 ms. A pause of zero stays zero however slow the reads were.
  const std::chrono::milliseconds pause =
      st_.RacePause().count() > 0 ? std::max(st_.RacePause(), read_took) : st_.RacePause();

  // Drawn once, outside the retry loop, so each try uses the same subscription id, reservation key
  // and event key.
  const std::string sub_id = "sub_" + randHex(10);
  const int64_t now = st_.NowMillis();
  int64_t trial_ends_at = 0;
  // A plan without billing overrides the caller's billed flag and skips the trial branch, so
  // trial_ends_at stays 0 whatever TrialDays says.
  if (sale->Settings.BillingType == "without_billing") {
    billed = false;
  } else if (sale->Settings.TrialDays >= 1) {
    // Both the product and the sum are checked, since a very large day count would overflow
    // int64_t, which is undefined behaviour for signed integers. Ten days at time T give T +
    // 864,000,000.
    auto span = CheckedMul(sale->Settings.TrialDays, kDayMs);
    auto end = span ? CheckedAdd(now, *span) : std::nullopt;
    if (!end) return ErrTrialOutOfRange;
    trial_ends_at = *end;
  }
  // The row starts as a signup with period_end 0, and its period_start is the time of sale only
  // until Activate sets it again. The text holds no revision guard, so it can be built once and
  // reused by each try.
  const std::string insert = Format(
      "INSERT INTO subscriptions (sub_id, owner_org, payer_org, plan_id, plan_revision, currency, status, billed, "
      "trial_ends_at, period_start, period_end, created, updated, interval_json) "
      "VALUES (%s,%s,%s,%s,%d,%s,%s,%d,%d,%d,0,%d,%d,%s)",
      Lit(sub_id), Lit(owner_org), Lit(payer), Lit(plan_id), sale->Revision, Lit(cur), Lit(accounts::kSubSignup),
      billed ? 1 : 0, trial_ends_at, now, now, now, Lit(sale->IntervalJSON));
  const std::string event = store::evInsert(store::EventSpec{.Type = "subscription.created",
                                                             .Aggregate = "subscription",
                                                             .AggregateID = sub_id,
                                                             .Actor = std::string(actor),
                                                             .OrgID = std::string(owner_org),
                                                             .DedupeKey = "sub:" + sub_id + ":created",
                                                             .Data = {{"owner_org", std::string(owner_org)},
                                                                      {"payer_org", payer},
                                                                      {"plan_id", std::string(plan_id)},
                                                                      {"revision", sale->Revision},
                                                                      {"billed", billed},
                                                                      {"trial_ends_at", trial_ends_at},
                                                                      {"interval_json", sale->IntervalJSON}}},
                                            st_.Time());
  // Quoted before the lock is taken, so a quote that fails neither holds up the payer's other
  // sales nor writes anything.
  auto amount = billing::signupCreditQuote(sale->IntervalJSON, billed, sale->Settings);
  if (!amount.ok()) return amount.error();

  const std::optional<plans::PlanSettings> settings(sale->Settings);
  // Every sale for one payer fences on its row: within this Store they take
  // turns, and against other processes losers retry paced, since trying
  // again at once collides again.
  const KeyedMutex::Guard one_sale = key_locks_.Lock("sale:" + payer);
  // Replaced only when the retry loop finds that the same request has already been sold; the new
  // id is then discarded without having been written.
  std::string sold = sub_id;
  Error err = store::retryRacesPaced(st_.Time(), pause, ctx, [&]() -> Error {
    // A race lost on the request's key is a repeat that sold first.
    auto first = replay();
    if (!first.ok()) return first.error();
    if (!first->empty()) {
      sold = *first;
      return Error();
    }
    // Built anew on every try, because after a lost race the payer's row has changed and
    // statements made from the earlier read would lose again.
    auto stmts = credit_.creditAdmission(ctx, payer, sub_id, billing::signupReservationKey(sub_id), *amount, settings);
    if (!stmts.ok()) return stmts.error();
    stmts->push_back(insert);
    stmts->push_back(event);
    // The request id commits with the sale it names. Written separately, a crash in between would
    // leave either a sale that a repeat makes twice or a record pointing at no subscription.
    if (!request_id.empty()) {
      stmts->push_back(Format(
          "INSERT INTO sale_requests (request_id, owner_org, payer_org, plan_id, actor, sub_id) VALUES (%s,%s,%s,%s,%s,%s)",
          Lit(request_id), Lit(req.OwnerOrg), Lit(req.PayerOrg), Lit(req.PlanID), Lit(req.Actor), Lit(sub_id)));
    }
    return st_.WithConn(ctx, [&](dovrindb::Conn& c) { return c.Atomic(ctx, *stmts); });
  });
  if (err) return err;
  return sold;
}

// Makes sure that each grant of the sold revision has its entitlement and then its terms, which
// need the entitlement's id. Grants are handled one after another and not in one batch, so an
// error returns with the earlier grants already processed. Unlike activationTerms, it looks at no
// status.
Error LifecycleStore::MaterializeSubscription(const Context& ctx, std::string_view sub_id,
                                              std::string_view actor) const {
  auto sold = soldRevision(ctx, st_, sub_id);
  if (!sold.ok()) return sold.error();
  for (const plans::ResourceGrant& g : sold->Spec.Resources) {
    const auto [subject_type, subject_id] = grantSubject(g, sold->Info, sub_id);
    auto ent =
        entitlements_.EnsureEntitlement(ctx, subject_type, subject_id, g.ResourceKey, g.MaxQty, g.Enforcement, actor);
    if (!ent.ok()) return Errorf("materialize %s: %w", g.ResourceKey, ent.error());
    auto terms = entitlements_.EnsureTerms(ctx, actor, grantTerms(g, ent->EntID, sub_id));
    if (!terms.ok()) return Errorf("materialize terms %s: %w", g.ResourceKey, terms.error());
  }
  return Error();
}

// Makes the entitlements at once but only returns the statements for their terms, leaving the
// caller to commit them with the status change. `row` is both input and output: it must be the
// current signup row on entry, and on success it holds the revision the caller has to guard its
// own update with.
Result<std::vector<std::string>> LifecycleStore::activationTerms(const Context& ctx, std::string_view sub_id,
                                                                 std::string_view actor, accounts::SubRow& row) const {
  auto sold = soldRevision(ctx, st_, sub_id);
  if (!sold.ok()) return sold.error();
  std::vector<std::string> out;
  std::set<std::string> termed;  // entitlements whose terms are in `out`
  for (const plans::ResourceGrant& g : sold->Spec.Resources) {
    const auto [subject_type, subject_id] = grantSubject(g, sold->Info, sub_id);
    // A termination that read the subscription before this entitlement was
    // made fails on the touch, and lists the entitlement when it tries again.
    auto ent = entitlements_.EnsureEntitlement(ctx, subject_type, subject_id, g.ResourceKey, g.MaxQty, g.Enforcement,
                                               actor, {subUpdate(row, Format("updated=%d", st_.NowMillis()))});
    if (!ent.ok()) return Errorf("materialize %s: %w", g.ResourceKey, ent.error());
    // The touch above may have moved the subscription's revision. Without this fresh read the next
    // grant's touch, or Activate's final update, would carry a stale revision and lose.
    auto fresh = st_.WithConn(ctx, [&](dovrindb::Conn& c) { return accounts::subscriptionRow(ctx, c, sub_id); });
    if (!fresh.ok()) return fresh.error();
    // Something else moved the subscription out of signup, so the error is that of a failed
    // precondition: Activate's retry then reads the new status and decides again.
    if (!fresh->Found || fresh->Status != accounts::kSubSignup) return dovrindb::ErrCASPrecondition;
    row = *fresh;
    // Two grants with the same resource and grain can lead to one entitlement. The first one's
    // terms are only in `out`, not yet in the database, so the lookup below would miss them and a
    // second write would be added; the first grant wins.
    if (!termed.insert(ent->EntID).second) continue;
    auto terms = st_.WithConn(ctx, [&](dovrindb::Conn& c) -> Result<std::vector<std::string>> {
      auto existing = termsRow(ctx, c, ent->EntID, sub_id);
      if (!existing.ok()) return existing.error();
      // Terms already stored for this entitlement and subscription are kept as they are, and add
      // nothing to the batch.
      if (*existing) return std::vector<std::string>{};
      EntitlementTerms t = grantTerms(g, ent->EntID, sub_id);
      return termsWrite(ctx, c, st_, actor, t);
    });
    if (!terms.ok()) return Errorf("materialize terms %s: %w", g.ResourceKey, terms.error());
    out.insert(out.end(), terms->begin(), terms->end());
  }
  return out;
}

// Puts a signup or a trial into service. Calling it on an active subscription succeeds without
// writing, so it can be repeated; a suspended subscription is refused and comes back through
// ClearHold.
Error LifecycleStore::Activate(const Context& ctx, std::string_view sub_id, std::string_view actor) const {
  return store::retryRaces([&]() -> Error {
    auto row = st_.WithConn(ctx, [&](dovrindb::Conn& c) { return accounts::subscriptionRow(ctx, c, sub_id); });
    if (!row.ok()) return row.error();
    if (!row->Found) return store::ErrNoSuchSubscription;
    if (row->Status == accounts::kSubActive) return Error();
    // Declared inside the attempt, so a retry starts empty and carries no statements guarded by
    // the lost revision.
    std::vector<std::string> batch;
    if (row->Status == accounts::kSubSignup) {
      // No flow materialises a signup before this; without its terms its
      // metered usage would never be billed. They commit with the status,
      // so a termination in between leaves none behind.
      auto terms = activationTerms(ctx, sub_id, actor, *row);
      if (!terms.ok()) return terms.error();
      batch = std::move(*terms);
      const int64_t now = st_.NowMillis();
      // The period starts at activation, so time spent waiting for approval is not part of it. The
      // trial branch below leaves period_start alone. `row` is the one refreshed by
      // activationTerms.
      batch.push_back(subUpdate(*row, Format("status='active', updated=%d, period_start=%d", now, now)));
    } else if (row->Status == accounts::kSubTrialing) {
      batch.push_back(subUpdate(*row, Format("status='active', updated=%d", st_.NowMillis())));
    } else {
      return store::ErrIllegalTransition;
    }
    return st_.WithConn(ctx, [&](dovrindb::Conn& c) {
      batch.push_back(accounts::subEvent(ctx, c, st_.Time(), "subscription.activated", sub_id, actor));
      return c.Atomic(ctx, batch);
    });
  });
}

// Places or renews a hold and suspends the subscription in the same batch. `extra` lets a caller
// commit statements of its own with it; with any present, a lost race is returned at once and not
// retried here.
Error LifecycleStore::placeHold(const Context& ctx, std::string_view sub_id, std::string_view hold_class,
                                std::string_view authority, std::string_view reason, std::string_view actor,
                                const std::vector<std::string>& extra) const {
  if (Error err = accounts::checkHoldAuthority(hold_class, authority)) return err;
  for (int i = 0; i < store::kRaceTries; ++i) {
    Error err = st_.WithConn(ctx, [&](dovrindb::Conn& c) -> Error {
      auto row = accounts::subscriptionRow(ctx, c, sub_id);
      if (!row.ok()) return row.error();
      if (!row->Found) return store::ErrNoSuchSubscription;
      if (row->Status == accounts::kSubTerminated) return ErrSubscriptionTerminated;
      // Clearing the hold would put an unapproved signup into service
      // without Activate.
      if (row->Status == accounts::kSubSignup) return ErrHoldOnSignup;
      // There is one row for each subscription and hold class, whether active or cleared. Placing
      // a class again switches that row back on with the new actor and reason, while other classes
      // keep rows of their own.
      auto hold = accounts::holdByKey(ctx, c, sub_id, hold_class);
      if (!hold.ok()) return hold.error();
      const int64_t now = st_.NowMillis();
      std::vector<std::string> batch;
      if (hold->Found) {
        batch.push_back(guarded("subscription_holds",
                                Format("active=1, actor=%s, reason=%s, updated=%d", Lit(actor), Lit(reason), now),
                                hold->Xid, hold->Rev));
      } else {
        batch.push_back(Format(
            "INSERT INTO subscription_holds (hold_id, sub_id, hold_class, hold_key, actor, reason, active, created, "
            "updated) VALUES (%s,%s,%s,%s,%s,%s,1,%d,%d)",
            Lit("hold_" + randHex(10)), Lit(sub_id), Lit(hold_class), Lit(std::string(sub_id) + ":" + std::string(hold_class)),
            Lit(actor), Lit(reason), now, now));
      }
      // Written even when the status is already suspended. It moves the hold and the status
      // together, and its guard makes the batch lose if an activation or termination came in after
      // the read.
      batch.push_back(subUpdate(*row, Format("status='suspended', updated=%d", now)));
      batch.push_back(accounts::subEvent(ctx, c, st_.Time(), "subscription.hold.placed", sub_id, actor,
                                         {{"class", std::string(hold_class)}, {"reason", std::string(reason)}}));
      batch.insert(batch.end(), extra.begin(), extra.end());
      return c.Atomic(ctx, batch);
    });
    // The caller's statements carry its guards: it re-reads and retries.
    if (!store::lostRace(err) || !extra.empty()) return err;
  }
  return store::ErrTooManyRaces;
}

// Switches one hold off and then works out the status from the holds that remain. These are two
// commits: if the second fails, calling again finds the hold inactive, skips the first and still
// reconciles.
Error LifecycleStore::ClearHold(const Context& ctx, std::string_view sub_id, std::string_view hold_class,
                                std::string_view authority, std::string_view actor) const {
  if (Error err = accounts::checkHoldAuthority(hold_class, authority)) return err;
  Error err = store::retryRaces([&]() -> Error {
    return st_.WithConn(ctx, [&](dovrindb::Conn& c) -> Error {
      auto hold = accounts::holdByKey(ctx, c, sub_id, hold_class);
      if (!hold.ok()) return hold.error();
      if (!hold->Found || !hold->Active) return Error();
      return c.Atomic(
          ctx, {guarded("subscription_holds", Format("active=0, updated=%d", st_.NowMillis()), hold->Xid, hold->Rev),
                accounts::subEvent(ctx, c, st_.Time(), "subscription.hold.cleared", sub_id, actor,
                                   {{"class", std::string(hold_class)}})});
    });
  });
  if (err) return err;
  return reconcileStatus(ctx, sub_id, actor);
}

// Derives the status from the number of active holds. Two holds on an active subscription make it
// suspended; clearing one leaves it so, and clearing the other makes it active. A trial without
// holds stays a trial.
Error LifecycleStore::reconcileStatus(const Context& ctx, std::string_view sub_id, std::string_view actor) const {
  bool resumed = false;
  Error err = store::retryRaces([&]() -> Error {
    return st_.WithConn(ctx, [&](dovrindb::Conn& c) -> Error {
      auto row = accounts::subscriptionRow(ctx, c, sub_id);
      if (!row.ok()) return row.error();
      if (!row->Found) return store::ErrNoSuchSubscription;
      // A hold never suspends a signup: clearing it would put an unapproved
      // signup into service without Activate.
      if (row->Status == accounts::kSubTerminated || row->Status == accounts::kSubCancellationScheduled ||
          row->Status == accounts::kSubSignup) {
        return Error();
      }
      auto holds = accounts::activeHoldCount(ctx, c, sub_id);
      if (!holds.ok()) return holds.error();
      std::string target = row->Status;
      if (*holds > 0) {
        target = accounts::kSubSuspended;
      } else if (row->Status == accounts::kSubSuspended) {
        target = accounts::kSubActive;
      }
      // Nothing to change means no write and no event, so repeated calls do not fill the event
      // log.
      if (target == row->Status) return Error();
      Error e = c.Atomic(ctx, {subUpdate(*row, Format("status=%s, updated=%d", Lit(target), st_.NowMillis())),
                               accounts::subEvent(ctx, c, st_.Time(), "subscription.status.reconciled", sub_id, actor,
                                                  {{"status", target}})});
      // Set only when this call's own commit took the subscription out of suspension. A lost try
      // leaves it false, so if another caller resumed the subscription first, the clock is not
      // moved from here.
      resumed = !e && row->Status == accounts::kSubSuspended && target == accounts::kSubActive;
      return e;
    });
  });
  if (err) return err;
  if (resumed) resumeBillingClock(ctx, sub_id, actor);
  return Error();
}

// Moves the billing marks up to now so that suspended time is not charged. It runs after the
// resume has committed and returns nothing, so a failure here does not undo or fail the resume.
void LifecycleStore::resumeBillingClock(const Context& ctx, std::string_view sub_id, std::string_view actor) const {
  // Retried, not given up after one loss: a clock left behind would let
  // the next settle bill the suspended months.
  (void)store::retryRaces([&]() -> Error {
    return st_.WithConn(ctx, [&](dovrindb::Conn& c) -> Error {
      auto rs = c.Query(ctx, "SELECT xid, x_rev, billed_through_ms FROM subscriptions WHERE sub_id=" + Lit(sub_id));
      if (!rs.ok()) return rs.error();
      if (rs->Rows.empty() || rs->Rows[0].size() < 3) return Error();
      const dovrindb::Row& r = rs->Rows[0];
      const int64_t through = dovrindb::AsInt64(r[2]);
      const int64_t now = st_.NowMillis();
      // Zero and marks at or beyond now are left alone, so the clock only moves forward. Billed
      // through 1 January and resumed on 1 March, all three billing marks become 1 March and the
      // two months between are skipped.
      if (through == 0 || through >= now) return Error();
      return c.Atomic(
          ctx, {guarded("subscriptions",
                        Format("billed_through_ms=%d, billed_from_ms=%d, billing_anchor_ms=%d, updated=%d", now, now,
                               now, now),
                        store::cellText(r[0]), dovrindb::AsInt64(r[1])),
                accounts::subEvent(ctx, c, st_.Time(), "billing.clock_resumed", sub_id, actor,
                                   {{"from", through}, {"to", now}})});
    });
  });
}

// Ends the subscription and its own entitlements in one batch, then releases what it held. An
// empty `expected` accepts any status; otherwise a different one is refused. `extra` commits in
// the same batch, and `prior`, when given, receives the status found before the change.
Error LifecycleStore::terminate(const Context& ctx, std::string_view sub_id, std::string_view actor,
                                std::string_view expected, const std::vector<std::string>& extra,
                                std::string* prior) const {
  std::string was;
  for (int i = 0;; ++i) {
    if (i == store::kRaceTries) return store::ErrTooManyRaces;
    Error err = st_.WithConn(ctx, [&](dovrindb::Conn& c) -> Error {
      auto row = accounts::subscriptionRow(ctx, c, sub_id);
      if (!row.ok()) return row.error();
      if (!row->Found) return store::ErrNoSuchSubscription;
      was = row->Status;
      // Comes before the `expected` check, so repeating a termination succeeds whatever status the
      // caller names. Neither the event nor `extra` is written again, and control goes on to the
      // releases below.
      if (was == accounts::kSubTerminated) return Error();
      if (!expected.empty() && was != expected) {
        return Errorf("%w: the subscription is %s, not %s", store::ErrIllegalTransition, was, expected);
      }
      // Finds only entitlements whose subject is this subscription. Those of a wider grain belong
      // to the owner organisation and are not ended here.
      auto ents = entitlementsBySubject(ctx, c, "subscription", sub_id);
      if (!ents.ok()) return ents.error();
      const int64_t now = st_.NowMillis();
      std::vector<std::string> batch{subUpdate(*row, Format("status='terminated', updated=%d", now))};
      for (const Entitlement& e : *ents) {
        // Entitlements already ended get no update, but the count in the event below includes
        // them: three found with one ended gives two updates and a count of 3.
        if (e.Status == "ended") continue;
        batch.push_back(guarded("entitlements", Format("status='ended', updated=%d", now), e.ID, e.Rev));
      }
      batch.push_back(accounts::subEvent(ctx, c, st_.Time(), "subscription.terminated", sub_id, actor,
                                         {{"entitlements", static_cast<int64_t>(ents->size())}}));
      batch.insert(batch.end(), extra.begin(), extra.end());
      return c.Atomic(ctx, batch);
    });
    if (!store::lostRace(err)) {
      if (err) return err;
      break;
    }
    // The caller's statements were built from its own reads and would lose again unchanged, so the
    // lost race goes back to the caller to read afresh.
    if (!extra.empty()) return err;
  }
  // Reached only after a commit or when the subscription was already terminated, so on an earlier
  // error `prior` is left untouched. `was` is set anew on every try and so holds the status the
  // successful one saw.
  if (prior != nullptr) *prior = was;
  // A terminated subscription repeats both releases: a failure of either
  // after the termination committed is mended by calling terminate again.
  if (was == accounts::kSubSignup || was == accounts::kSubTerminated) {
    dns::Released released = dns_.releaseUnplacedDNS(ctx, sub_id, actor);
    if (released.Err) return released.Err;
  }
  // Runs for every prior status, but only once any DNS release has succeeded; its error is
  // returned although the termination itself stands.
  return credit_.releaseCredit(ctx, sub_id);
}

}  // namespace quarnel::subscriptions
