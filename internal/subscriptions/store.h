// What subscriptions may consume: entitlements (one per subject and
// registered resource; subjects are subscriptions and, for wider grains,
// organisations) and their terms, the commercial binding for one
// subscription (entitlements.cc); and the read side of subscriptions, the
// list, summary and detail (views.cc) and the customer portal's reads
// (portal.cc). The readers take the caller's connection, for reads inside a
// change of their own; EntitlementStore holds the two idempotent writers,
// SubscriptionViews the views. Stateless; safe from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "accounts/store.h"
#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "base/keyed_mutex.h"
#include "billing/invoices_store.h"
#include "dovrin-db-clients/dovrindb.h"
#include "plans/spec.h"
#include "store/errors.h"

namespace quarnel::billing {
class CreditStore;
}
namespace quarnel::dns {
class DNSStore;
}
namespace quarnel::plans {
class PlanCatalogue;
}
namespace quarnel::store {
class Store;
}

namespace quarnel::subscriptions {

inline const Error ErrSubscriptionTerminated = Error::New("store: subscription is terminated", ErrorKind::kConflict);

inline const Error ErrNoEntitlement =
    Error::New("store: no entitlement for this subject/resource", ErrorKind::kInvalid);

struct Entitlement {
  std::string ID;  // the row's xid
  int64_t Rev = 0;
  std::string EntID;
  std::string SubjectType;
  std::string SubjectID;
  std::string ResourceKey;
  int64_t MaxQty = 0;
  int64_t ReservedQty = 0;
  std::string Enforcement;
  std::string Status;
  int64_t Created = 0;
  int64_t Updated = 0;
};

// ID and Rev are never written.
template <class F>
void JsonFields(F& f, Entitlement& e) {
  f("ent_id", e.EntID);
  f("subject_type", e.SubjectType);
  f("subject_id", e.SubjectID);
  f("resource_key", e.ResourceKey);
  f("max_qty", e.MaxQty);
  f("reserved_qty", e.ReservedQty);
  f("enforcement", e.Enforcement);
  f("status", e.Status);
  f("created", e.Created);
  f("updated", e.Updated);
}

// One entitlement_terms row; never serialised. A caller of EnsureTerms
// fills EntID, SubID, ResourceKey, the seven commercial fields and
// optionally Status; the rest is the store's.
struct EntitlementTerms {
  std::string Xid;
  int64_t Rev = 0;
  std::string TermID;
  std::string EntID;
  std::string SubID;
  std::string ResourceKey;
  std::string CostOwner;
  std::string CredentialOwner;
  std::string InvoiceParty;
  std::string BillingModel;
  std::string MeterUnit;
  int64_t IncludedQty = 0;
  std::string TariffID;
  std::string Status;
  int64_t Created = 0;
  int64_t Updated = 0;
};

inline constexpr std::string_view kEntitlementColumns =
    "xid, x_rev, ent_id, subject_type, subject_id, resource_key, max_qty, reserved_qty, enforcement, status, "
    "created, updated";

// A row of kEntitlementColumns; none for a row of fewer cells.
std::optional<Entitlement> scanEnt(const dovrindb::Row& r);

// Readers on the caller's connection: a missing row is none without an
// error; values are compared as given.
Result<std::optional<Entitlement>> entitlementRow(const Context& ctx, dovrindb::Conn& c, std::string_view subject_type,
                                                  std::string_view subject_id, std::string_view resource_key);
Result<std::optional<Entitlement>> entitlementByID(const Context& ctx, dovrindb::Conn& c, std::string_view ent_id);
// Every entitlement of the subject, in the database's order; empty, not
// absent, when there is none.
Result<std::vector<Entitlement>> entitlementsBySubject(const Context& ctx, dovrindb::Conn& c,
                                                       std::string_view subject_type, std::string_view subject_id);
// The terms' identity only: Xid, Rev, TermID, EntID and SubID.
Result<std::optional<EntitlementTerms>> termsRow(const Context& ctx, dovrindb::Conn& c, std::string_view ent_id,
                                                 std::string_view sub_id);

// The whole terms row of the pair, every column but resource_key (left
// empty).
Result<std::optional<EntitlementTerms>> termsFull(const Context& ctx, dovrindb::Conn& c, std::string_view ent_id,
                                                  std::string_view sub_id);

// The statements of EnsureTerms for `terms` (its TermID set for an insert),
// for a caller that commits them in a batch of its own.
Result<std::vector<std::string>> termsWrite(const Context& ctx, dovrindb::Conn& c, const store::Store& st,
                                            std::string_view actor, EntitlementTerms& terms);

// The writers over the store's connections; each change is one atomic
// batch with its event row.
class EntitlementStore {
 public:
  explicit EntitlementStore(store::Store& st) : st_(st) {}

  // The entitlement of the trimmed triple, created when there is none. An
  // existing row is returned as it is, whatever its status, quantity or
  // enforcement. The resource must be registered, not "retired", and
  // counted at the subject's grain. Concurrent callers for one triple
  // converge on one row. A row made here comes back without ID and Rev
  // (they are not read back). `extra` joins the insert's batch; with it a
  // lost race goes back to the caller at once.
  Result<Entitlement> EnsureEntitlement(const Context& ctx, std::string_view subject_type, std::string_view subject_id,
                                        std::string_view resource_key, int64_t max_qty, std::string_view enforcement,
                                        std::string_view actor, const std::vector<std::string>& extra = {}) const;
  // Inserts the terms of (EntID, SubID) or rewrites every commercial field
  // and the status of the existing ones, after the validity matrix passed
  // with the stored entitlement's enforcement. One attempt: a lost race is
  // store::ErrTooManyRaces. The result is `terms`, with the new TermID
  // after an insert.
  Result<EntitlementTerms> EnsureTerms(const Context& ctx, std::string_view actor, EntitlementTerms terms) const;

 private:
  store::Store& st_;
};

// ---------------------------------------------------------------------------
// The lifecycle (lifecycle.cc): the sale with its credit admission, the
// grants turned into entitlements, activation, holds and the status they
// leave, the billing clock after a suspension, and termination with the
// release of unplaced DNS names and held credit. Each change is one atomic
// batch with its event, guarded by the row revisions it read; a lost race
// is retried from the read up to store::kRaceTries times, except where a
// caller's extra statements are given: they carry the caller's guards, so
// the database's conflict goes back to the caller at once. Safe from any
// thread; built once per engine, so that the sales of one payer take turns.
class LifecycleStore {
 public:
  // credit, entitlements: borrowed. dns: borrowed, the name ledger only; no
  // provider is called.
  LifecycleStore(store::Store& st, const billing::CreditStore& credit, const EntitlementStore& entitlements,
                 const dns::DNSStore& dns)
      : st_(st), credit_(credit), entitlements_(entitlements), dns_(dns) {}

  // A subscription in "signup" with its first charge admitted against the
  // payer's credit ("signup:" + sub_id); the new id. An empty payer is the
  // owner; plan_revision below 1 is the plan's head; an empty currency is
  // billing::kCurrency. `intervals` is empty or the one interval chosen.
  // A request id (store::kRequestIDPattern, else store::ErrInvalidPlanSpec)
  // sells once: a repeat with the same parties, plan and actor answers the
  // subscription it sold, other values store::ErrRequestIDReused.
  Result<std::string> CreateSubscription(const Context& ctx, std::string_view owner_org, std::string_view payer_org,
                                         std::string_view plan_id, int64_t plan_revision, std::string_view currency,
                                         bool billed, std::string_view actor,
                                         const std::vector<plans::PaymentInterval>& intervals = {},
                                         std::string_view request_id = {}) const;
  // Entitlements and terms for every grant of the sold revision, in order;
  // the first failure stops it and what earlier grants made stays.
  Error MaterializeSubscription(const Context& ctx, std::string_view sub_id, std::string_view actor) const;
  // Into service: from "signup" (materialising what is missing, its terms
  // in the batch that activates) and "trialing"; "active" writes nothing.
  Error Activate(const Context& ctx, std::string_view sub_id, std::string_view actor) const;
  // Suspends under the class's hold, `authority` permitting.
  Error placeHold(const Context& ctx, std::string_view sub_id, std::string_view hold_class,
                  std::string_view authority, std::string_view reason, std::string_view actor,
                  const std::vector<std::string>& extra = {}) const;
  // Clears the class's hold (none standing is no error), then reconciles.
  Error ClearHold(const Context& ctx, std::string_view sub_id, std::string_view hold_class,
                  std::string_view authority, std::string_view actor) const;
  // "suspended" while a hold stands, back to "active" when none does; a
  // "signup" stays as it is.
  Error reconcileStatus(const Context& ctx, std::string_view sub_id, std::string_view actor) const;
  // Moves the billing clock to now when the billed period ran out during a
  // suspension, so that the suspended time is never billed. Reports nothing.
  void resumeBillingClock(const Context& ctx, std::string_view sub_id, std::string_view actor) const;
  // Ends the subscription (when `expected` is given, only from that
  // status) and its subscription-subject entitlements, then releases its
  // unplaced DNS names (from "signup") and held credit. On "terminated" it
  // only repeats both releases. `prior`, when given, receives the status
  // the subscription had, so a caller can tell its own ending from another's.
  Error terminate(const Context& ctx, std::string_view sub_id, std::string_view actor,
                  std::string_view expected = {}, const std::vector<std::string>& extra = {},
                  std::string* prior = nullptr) const;

 private:
  // Activation's share of materialising a signup read as `row`: each
  // missing entitlement made under a touch of that row (kept at its latest
  // read), and the statements of the terms the subscription lacks. A row
  // that left "signup" meanwhile is a lost race.
  Result<std::vector<std::string>> activationTerms(const Context& ctx, std::string_view sub_id, std::string_view actor,
                                                   accounts::SubRow& row) const;

  store::Store& st_;
  const billing::CreditStore& credit_;
  const EntitlementStore& entitlements_;
  const dns::DNSStore& dns_;
  // Serialises the sales of one payer ("sale:" + payer), which would
  // otherwise only lose races against each other at the database.
  mutable KeyedMutex key_locks_;
};

// ---------------------------------------------------------------------------
// The read side: nothing here writes. Database errors come back unchanged;
// names that cannot be read are empty.

// The subscription columns every view reads, in scanSubscription's order.
inline constexpr std::string_view kSubscriptionColumns =
    "sub_id, owner_org, payer_org, plan_id, plan_revision, currency, status, billed, trial_ends_at, period_start, "
    "period_end, created, updated, billed_through_ms";

// A row of kSubscriptionColumns by position; none for fewer than thirteen
// cells (billed_through_ms is read when a fourteenth is there).
std::optional<accounts::Subscription> scanSubscription(const dovrindb::Row& r);

// -1, 0 or 1 under a list's sort key: "sub" and "status" as billing::cmpStr
// compares them, "created" as numbers, any other key equal.
int compareSubscriptions(std::string_view key, const accounts::Subscription& a, const accounts::Subscription& b);

// Every hold of the subscription, active or cleared, in the database's
// order; rows of fewer than five cells are skipped.
Result<std::vector<accounts::SubscriptionHold>> subscriptionHolds(const Context& ctx, dovrindb::Conn& c,
                                                                  std::string_view sub_id);

// Counts by status of the subscriptions in a creation window.
struct SubscriptionSummary {
  int64_t Total = 0;  // every status, also those outside the seven below
  int64_t Signup = 0;
  int64_t Trialing = 0;
  int64_t Active = 0;
  int64_t PastDue = 0;
  int64_t Suspended = 0;
  int64_t Cancelling = 0;  // "cancellation_scheduled"
  int64_t Terminated = 0;
};

template <class F>
void JsonFields(F& f, SubscriptionSummary& s) {
  f("total", s.Total);
  f("signup", s.Signup);
  f("trialing", s.Trialing);
  f("active", s.Active);
  f("past_due", s.PastDue);
  f("suspended", s.Suspended);
  f("cancelling", s.Cancelling);
  f("terminated", s.Terminated);
}

// One subscription as its page shows it; the lists are empty, never null.
struct SubscriptionDetail {
  accounts::Subscription Subscription;    // with plan_name; its own organisation names stay empty
  std::vector<Entitlement> Entitlements;  // subject this subscription only
  std::vector<accounts::SubscriptionHold> Holds;
  std::vector<billing::Invoice> Invoices;
  int64_t BalanceMinor = 0;
  std::string OwnerOrgName;
  std::string PayerOrgName;
  int64_t BilledThroughMs = 0;                     // 0: never billed
  std::optional<plans::PaymentInterval> Interval;  // absent: the plan's own period
};

template <class F>
void JsonFields(F& f, SubscriptionDetail& d) {
  f("subscription", d.Subscription);
  f("entitlements", d.Entitlements);
  f("holds", d.Holds);
  f("invoices", d.Invoices);
  f("balance_minor", d.BalanceMinor);
  f("owner_org_name", d.OwnerOrgName, json::kOmitEmpty);
  f("payer_org_name", d.PayerOrgName, json::kOmitEmpty);
  f("billed_through_ms", d.BilledThroughMs, json::kOmitEmpty);
  f("interval", d.Interval, json::kOmitEmpty);
}

// What ListSubscriptions keeps and how it orders and pages it.
// Every member has a default, so that callers name only what they set.
struct SubscriptionQuery {
  int64_t Limit = 0;        // 0 or below: everything from the offset on
  int64_t Offset = 0;       // below 0 counts as 0
  std::string OwnerOrg{};   // empty: every owner
  std::string Status{};     // compared exactly; empty: any
  int64_t CreatedFrom = 0;  // inclusive; 0 or below: open
  int64_t CreatedTo = 0;    // exclusive; 0 or below: open
  std::string SortKey{};    // "created", "status" or "sub"; any other: newest first
  std::string Direction{};  // "asc" or "desc"; any other: "created" newest first, other keys ascending
};

struct SubscriptionPage {
  std::vector<accounts::Subscription> Items;  // with their three names
  int64_t Total = 0;                          // matching, before paging
};

// A subscription of an organisation's portal home page.
struct PortalSubscription {
  std::string SubID;
  std::string PlanID;
  std::string PlanName;
  std::string Status;
  int64_t TrialEndsAt = 0;
  int64_t MoneyBackUntilMs = 0;  // 0: no money-back window
  bool ProviderManaged = false;  // another organisation (a reseller) pays
  std::string ProviderName;
};

template <class F>
void JsonFields(F& f, PortalSubscription& p) {
  f("sub_id", p.SubID);
  f("plan_id", p.PlanID);
  f("plan_name", p.PlanName);
  f("status", p.Status);
  f("trial_ends_at", p.TrialEndsAt, json::kOmitEmpty);
  f("money_back_until_ms", p.MoneyBackUntilMs, json::kOmitEmpty);
  f("provider_managed", p.ProviderManaged, json::kOmitEmpty);
  f("provider_name", p.ProviderName, json::kOmitEmpty);
}

// Whether a reseller pays for a subscription, and which.
struct ProviderManagement {
  bool Managed = false;
  std::string PayerOrg;  // set only when managed
};

// The console's and the portal's reads of subscriptions over the store's
// connections.
class SubscriptionViews {
 public:
  // The portal overview's share of an organisation's subscriptions.
  static constexpr int64_t kPortalLimit = 200;

  // catalogue: borrowed, for the plan names of a page.
  SubscriptionViews(store::Store& st, const plans::PlanCatalogue& catalogue) : st_(st), catalogue_(catalogue) {}

  // The filtered, sorted page with the total before paging. Every row of
  // the scope is read and ordered in memory; names are resolved for the
  // page only, and the page's balance fields stay 0.
  Result<SubscriptionPage> ListSubscriptions(const Context& ctx, const SubscriptionQuery& q) const;
  // Counts of the owner's (empty: everyone's) subscriptions created in
  // [from, to), a bound of 0 or below being open.
  Result<subscriptions::SubscriptionSummary> SubscriptionSummary(const Context& ctx, std::string_view owner_org,
                                                                 int64_t created_from, int64_t created_to) const;
  // None for an unknown subscription. The entitlement, hold, invoice and
  // balance reads fail the call; names and billed-through time never do.
  Result<std::optional<SubscriptionDetail>> SubscriptionByID(const Context& ctx, std::string_view sub_id) const;

  // The organisation's own subscriptions (not those it only pays for),
  // newest first, the first kPortalLimit. Only the list's read fails it.
  Result<std::vector<PortalSubscription>> PortalOverview(const Context& ctx, std::string_view org_id) const;
  // The owner organisation; none, without an error, for an unknown id.
  Result<std::optional<std::string>> SubscriptionOwner(const Context& ctx, std::string_view sub_id) const;
  // Managed when the payer is set and is not the owner;
  // store::ErrNoSuchSubscription for an unknown id.
  Result<ProviderManagement> SubProviderManaged(const Context& ctx, std::string_view sub_id) const;

 private:
  store::Store& st_;
  const plans::PlanCatalogue& catalogue_;
};

}  // namespace quarnel::subscriptions
