// What subscriptions may consume: entitlements (one per subject and
// registered resource; subjects are subscriptions and, for wider grains,
// organisations) and their terms, the commercial binding for one
// subscription (entitlements.cc). The readers take the caller's connection,
// for reads inside a change of their own; EntitlementStore holds the two
// idempotent writers. Stateless; safe from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "dns/store.h"
#include "dovrin-db-clients/dovrindb.h"
#include "plans/spec.h"
#include "store/errors.h"

namespace quarnel::store {
class Store;
}

namespace quarnel::subscriptions {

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
  // (they are not read back).
  Result<Entitlement> EnsureEntitlement(const Context& ctx, std::string_view subject_type, std::string_view subject_id,
                                        std::string_view resource_key, int64_t max_qty, std::string_view enforcement,
                                        std::string_view actor) const;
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
// the database's conflict goes back to the caller at once. Stateless; safe
// from any thread.
class LifecycleStore {
 public:
  explicit LifecycleStore(store::Store& st) : st_(st), dns_(st, nullptr) {}

  // A subscription in "signup" with its first charge admitted against the
  // payer's credit ("signup:" + sub_id); the new id. An empty payer is the
  // owner; plan_revision below 1 is the plan's head; an empty currency is
  // "USD". `intervals` is empty or the one interval chosen.
  Result<std::string> CreateSubscription(const Context& ctx, std::string_view owner_org, std::string_view payer_org,
                                         std::string_view plan_id, int64_t plan_revision, std::string_view currency,
                                         bool billed, std::string_view actor,
                                         const std::vector<plans::PaymentInterval>& intervals = {}) const;
  // Entitlements and terms for every grant of the sold revision, in order;
  // the first failure stops it and what earlier grants made stays.
  Error MaterializeSubscription(const Context& ctx, std::string_view sub_id, std::string_view actor) const;
  // Into service: from "signup" (materialising first what is missing) and
  // "trialing"; "active" writes nothing.
  Error Activate(const Context& ctx, std::string_view sub_id, std::string_view actor) const;
  // Suspends under the class's hold, `authority` permitting.
  Error placeHold(const Context& ctx, std::string_view sub_id, std::string_view hold_class,
                  std::string_view authority, std::string_view reason, std::string_view actor,
                  const std::vector<std::string>& extra = {}) const;
  // Clears the class's hold (none standing is no error), then reconciles.
  Error ClearHold(const Context& ctx, std::string_view sub_id, std::string_view hold_class,
                  std::string_view authority, std::string_view actor) const;
  // "suspended" while a hold stands, back to "active" when none does.
  Error reconcileStatus(const Context& ctx, std::string_view sub_id, std::string_view actor) const;
  // Moves the billing clock to now when the billed period ran out during a
  // suspension, so that the suspended time is never billed. Reports nothing.
  void resumeBillingClock(const Context& ctx, std::string_view sub_id, std::string_view actor) const;
  // Ends the subscription (when `expected` is given, only from that
  // status) and its subscription-subject entitlements, then releases its
  // unplaced DNS names (from "signup") and held credit. On "terminated" it
  // only repeats both releases.
  Error terminate(const Context& ctx, std::string_view sub_id, std::string_view actor,
                  std::string_view expected = {}, const std::vector<std::string>& extra = {}) const;

 private:
  // With missing_terms_only, terms are written only where the subscription
  // has none for the entitlement yet, so a materialised sale writes nothing.
  Error materialize(const Context& ctx, std::string_view sub_id, std::string_view actor,
                    bool missing_terms_only) const;

  store::Store& st_;
  dns::DNSStore dns_;  // the ledger only: no provider is called
};

}  // namespace quarnel::subscriptions
