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
#include "dovrin-db-clients/dovrindb.h"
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

// The whole terms row of the pair, every column but resource_key (left
// empty).
Result<std::optional<EntitlementTerms>> termsFull(const Context& ctx, dovrindb::Conn& c, std::string_view ent_id,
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

}  // namespace quarnel::subscriptions
