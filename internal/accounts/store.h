// The commercial parties and their purchases: organisations with their
// reseller links and contact members (orgs.cc), and the subscription record
// with its small readers and the hold rule (subscriptions.cc). The readers
// that other features call inside their own batches take the connection
// they run on; OrgStore holds the organisation operations over the store's
// connections. Stateless; safe from any thread.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "base/time_source.h"
#include "dovrin-db-clients/dovrindb.h"
#include "store/errors.h"
#include "store/events.h"

namespace quarnel::store {
class Store;
}

namespace quarnel::accounts {

inline const Error ErrNoSuchRelationship = Error::New("store: no such relationship", ErrorKind::kNotFound);
inline const Error ErrNoSuchMember = Error::New("store: no such member", ErrorKind::kNotFound);
inline const Error ErrCustomerHasProvider =
    Error::New("store: customer already belongs to a provider", ErrorKind::kConflict);
inline const Error ErrMemberExists =
    Error::New("store: a member with this email already exists in the organization", ErrorKind::kConflict);
inline const Error ErrUnknownHoldClass = Error::New("store: unknown hold class", ErrorKind::kConflict);

// ---------------------------------------------------------------------------
// Organisations.

inline constexpr std::string_view kOrgCustomer = "customer";
inline constexpr std::string_view kOrgReseller = "reseller";
inline constexpr std::string_view kOrgPlatform = "platform";
// An organisation is made or changed only into one of these two kinds.
inline const Error ErrOrgKindValue = Errorf("%w: kind must be customer or reseller", store::ErrInvalidPlanSpec);

// The billing identity kept as JSON in tax_identity; empty when all four
// fields are, and then never stored nor returned.
struct OrgBilling {
  std::string LegalName;
  std::string TaxID;
  std::string Address;
  std::string Country;  // upper case, empty or two bytes
  bool empty() const { return LegalName.empty() && TaxID.empty() && Address.empty() && Country.empty(); }
};

template <class F>
void JsonFields(F& f, OrgBilling& b) {
  f("legal_name", b.LegalName, json::kOmitEmpty);
  f("tax_id", b.TaxID, json::kOmitEmpty);
  f("address", b.Address, json::kOmitEmpty);
  f("country", b.Country, json::kOmitEmpty);
}

// The stored identity text as a record; absent for blank text, text that
// is not an identity object, and an empty identity.
std::optional<OrgBilling> parseOrgBilling(std::string_view text);

struct Organization {
  std::string OrgID;
  std::string Name;
  std::string Kind;
  std::string Status;
  int64_t Created = 0;
  int64_t ClosedMs = 0;
  std::string CloseReason;
  int64_t PurgedMs = 0;
  std::optional<OrgBilling> Billing;
  // The credit snapshot; filled only by the organisation detail view.
  int64_t BalanceMinor = 0;
  int64_t CreditLimitMinor = 0;
  std::string CreditMode;
  int64_t ReservedMinor = 0;
  std::optional<int64_t> AvailableCreditMinor;  // null when the mode is "unlimited"
};

template <class F>
void JsonFields(F& f, Organization& o) {
  f("org_id", o.OrgID);
  f("name", o.Name);
  f("kind", o.Kind);
  f("status", o.Status);
  f("created", o.Created);
  f("closed_ms", o.ClosedMs, json::kOmitEmpty);
  f("close_reason", o.CloseReason, json::kOmitEmpty);
  f("purged_ms", o.PurgedMs, json::kOmitEmpty);
  f("billing", o.Billing, json::kOmitEmpty);
  f("balance_minor", o.BalanceMinor);
  f("credit_limit_minor", o.CreditLimitMinor);
  f("credit_mode", o.CreditMode);
  f("reserved_minor", o.ReservedMinor);
  f("available_credit_minor", o.AvailableCreditMinor);
}

// One reseller–customer link; the names are filled only by the detail view.
struct OrgRelationship {
  std::string RelID;
  std::string ProviderOrg;
  std::string CustomerOrg;
  std::string ProviderName;
  std::string CustomerName;
  std::string RelType;
  std::string Status;
  int64_t Created = 0;
};

template <class F>
void JsonFields(F& f, OrgRelationship& r) {
  f("rel_id", r.RelID);
  f("provider_org", r.ProviderOrg);
  f("customer_org", r.CustomerOrg);
  f("provider_name", r.ProviderName, json::kOmitEmpty);
  f("customer_name", r.CustomerName, json::kOmitEmpty);
  f("rel_type", r.RelType);
  f("status", r.Status);
  f("created", r.Created);
}

// A contact person of an organisation; not a login.
struct OrgMember {
  std::string MemberID;
  std::string OrgID;
  std::string Email;
  std::string Name;
  std::string Role;
  std::string Status;
  int64_t Created = 0;
};

template <class F>
void JsonFields(F& f, OrgMember& m) {
  f("member_id", m.MemberID);
  f("org_id", m.OrgID);
  f("email", m.Email);
  f("name", m.Name);
  f("member_role", m.Role);
  f("status", m.Status);
  f("created", m.Created);
}

// A row's identity for a guarded write.
struct RowRef {
  std::string Xid;
  int64_t Rev = 0;
  bool Found = false;
};

// A text column of one row: empty with Found for a cell without text.
struct TextCell {
  std::string Text;
  bool Found = false;
};

// Readers on the caller's connection; a missing organisation is found =
// false without an error, and database errors come back unchanged.
Result<RowRef> orgRef(const Context& ctx, dovrindb::Conn& c, std::string_view org_id);
Result<TextCell> orgKind(const Context& ctx, dovrindb::Conn& c, std::string_view org_id);
Result<TextCell> orgStatusOn(const Context& ctx, dovrindb::Conn& c, std::string_view org_id);
// Touches the organisation row under the identity and revision read, for a
// batch that must fail when the row moved since.
std::string orgTouch(const RowRef& ref, int64_t now_ms);
// The same for a subscription row.
std::string subTouch(const RowRef& ref, int64_t now_ms);
// 0 for a missing organisation; only a failed read is an error.
Result<int64_t> orgPurgedMs(const Context& ctx, dovrindb::Conn& c, std::string_view org_id);

// Organisations, their reseller links and contact members over the store's
// connections. Every change is one atomic batch with its event row.
class OrgStore {
 public:
  explicit OrgStore(store::Store& st) : st_(st) {}

  // Stores name and kind as given: only database failures are errors.
  Result<std::string> CreateOrganization(const Context& ctx, std::string_view name, std::string_view kind,
                                         std::string_view actor) const;
  Error UpdateOrgName(const Context& ctx, std::string_view org_id, std::string_view name, std::string_view actor) const;
  // "active" or "suspended"; a closed organisation is refused.
  Error SetOrgStatus(const Context& ctx, std::string_view org_id, std::string_view status,
                     std::string_view actor) const;
  // "customer" or "reseller", keeping the hierarchy one level deep.
  Error SetOrgKind(const Context& ctx, std::string_view org_id, std::string_view kind, std::string_view actor) const;
  Result<TextCell> OrgStatus(const Context& ctx, std::string_view org_id) const;
  // ErrNoSuchOrganization for a missing organisation.
  Result<int64_t> OrgCreditLimit(const Context& ctx, std::string_view org_id) const;
  // The new relationship's id.
  Result<std::string> AttachCustomer(const Context& ctx, std::string_view provider_org, std::string_view customer_org,
                                     std::string_view actor) const;
  // Only a link of org_id (as provider or customer): any other relationship
  // answers ErrNoSuchRelationship and nothing is written.
  Error DetachCustomer(const Context& ctx, std::string_view org_id, std::string_view rel_id,
                       std::string_view actor) const;
  // The new member's id.
  Result<std::string> AddOrgMember(const Context& ctx, std::string_view org_id, std::string_view email,
                                   std::string_view name, std::string_view role, std::string_view actor) const;
  // Never null: an organisation without members gives an empty list.
  Result<std::vector<OrgMember>> ListOrgMembers(const Context& ctx, std::string_view org_id) const;
  // Only a member of org_id: any other answers ErrNoSuchMember.
  Error RemoveOrgMember(const Context& ctx, std::string_view org_id, std::string_view member_id,
                        std::string_view actor) const;
  Result<std::optional<OrgBilling>> OrgBillingOf(const Context& ctx, std::string_view org_id) const;
  Result<int64_t> OrgPurgedMs(const Context& ctx, std::string_view org_id) const;

 private:
  store::Store& st_;
};

// ---------------------------------------------------------------------------
// Subscriptions.

inline constexpr std::string_view kSubSignup = "signup";
inline constexpr std::string_view kSubTrialing = "trialing";
inline constexpr std::string_view kSubActive = "active";
inline constexpr std::string_view kSubPastDue = "past_due";
inline constexpr std::string_view kSubSuspended = "suspended";
inline constexpr std::string_view kSubCancellationScheduled = "cancellation_scheduled";
inline constexpr std::string_view kSubTerminated = "terminated";

struct Subscription {
  std::string SubID;
  std::string OwnerOrg;
  std::string PayerOrg;
  std::string PlanID;
  int64_t PlanRevision = 0;
  std::string Currency;
  std::string Status;
  int64_t Billed = 0;
  int64_t TrialEndsAt = 0;
  int64_t PeriodStart = 0;
  int64_t PeriodEnd = 0;
  int64_t Created = 0;
  int64_t Updated = 0;
  int64_t BilledThroughMs = 0;
  // Filled by the views.
  std::string PlanName;
  std::string OwnerOrgName;
  std::string PayerOrgName;
  int64_t BalanceMinor = 0;
  int64_t CreditLimitMinor = 0;
};

template <class F>
void JsonFields(F& f, Subscription& s) {
  f("sub_id", s.SubID);
  f("owner_org", s.OwnerOrg);
  f("payer_org", s.PayerOrg);
  f("plan_id", s.PlanID);
  f("plan_revision", s.PlanRevision);
  f("currency", s.Currency);
  f("status", s.Status);
  f("billed", s.Billed);
  f("trial_ends_at", s.TrialEndsAt);
  f("period_start", s.PeriodStart);
  f("period_end", s.PeriodEnd);
  f("created", s.Created);
  f("updated", s.Updated);
  f("billed_through_ms", s.BilledThroughMs, json::kOmitEmpty);
  f("plan_name", s.PlanName, json::kOmitEmpty);
  f("owner_org_name", s.OwnerOrgName, json::kOmitEmpty);
  f("payer_org_name", s.PayerOrgName, json::kOmitEmpty);
  f("balance_minor", s.BalanceMinor);
  f("credit_limit_minor", s.CreditLimitMinor);
}

struct SubscriptionHold {
  std::string Class;
  std::string Actor;
  std::string Reason;
  int64_t Active = 0;
  int64_t Created = 0;
};

template <class F>
void JsonFields(F& f, SubscriptionHold& h) {
  f("class", h.Class);
  f("actor", h.Actor);
  f("reason", h.Reason);
  f("active", h.Active);
  f("created", h.Created);
}

// Hold classes by precedence; an authority is itself a class name.
inline constexpr std::array<std::pair<std::string_view, int>, 5> kHoldPrecedence = {{
    {"security", 5},
    {"abuse", 4},
    {"billing", 3},
    {"reseller", 2},
    {"voluntary", 1},
}};

// ErrUnknownHoldClass for a class outside kHoldPrecedence, else
// ErrHoldPrecedence when the authority ranks below it (an unknown
// authority ranks 0). Every place and clear asks this before it reads.
Error checkHoldAuthority(std::string_view hold_class, std::string_view authority);

struct SubInfo {
  std::string OwnerOrg;
  std::string PlanID;
  int64_t PlanRevision = 0;
  int64_t TrialEndsAt = 0;
  bool Billed = false;  // true only for a stored 1
  bool Found = false;
};

// The subscription's row identity and status, for a guarded fence.
struct SubRow {
  std::string Xid;
  int64_t Rev = 0;
  std::string Status;
  bool Found = false;
};

struct HoldRef {
  std::string Xid;
  int64_t Rev = 0;
  bool Active = false;
  bool Found = false;
  std::string Reason;
};

// Readers on the caller's connection: a missing row is Found = false
// without an error; only a failed query is an error.
Result<SubInfo> subInfo(const Context& ctx, dovrindb::Conn& c, std::string_view sub_id);
Result<TextCell> subscriptionStatus(const Context& ctx, dovrindb::Conn& c, std::string_view sub_id);
Result<SubRow> subscriptionRow(const Context& ctx, dovrindb::Conn& c, std::string_view sub_id);
Result<HoldRef> holdByKey(const Context& ctx, dovrindb::Conn& c, std::string_view sub_id, std::string_view hold_class);
// holdByKey of each subscription, in order, a few hundred to a round trip.
std::vector<Result<HoldRef>> holdsByKey(const Context& ctx, dovrindb::Conn& c, const std::vector<std::string>& sub_ids,
                                        std::string_view hold_class);
Result<int64_t> activeHoldCount(const Context& ctx, dovrindb::Conn& c, std::string_view sub_id);
// Empty when the subscription is missing or cannot be read (or the id is
// empty); never an error.
std::string ownerOrgOf(const Context& ctx, dovrindb::Conn& c, std::string_view sub_id);
// The payer, else the owner; ErrNoSuchSubscription for a missing row.
Result<std::string> payerOrgOf(const Context& ctx, dovrindb::Conn& c, std::string_view sub_id);
// The subscriptions whose paying organisation (payerOrgOf's rule) is
// org_id, those with the payer set first, each once, in the database's
// order within each group.
Result<std::vector<std::string>> subscriptionsPaidBy(const Context& ctx, dovrindb::Conn& c, std::string_view org_id);
// ErrNoSuchSubscription for a missing row.
Result<std::string> subCurrency(const Context& ctx, dovrindb::Conn& c, std::string_view sub_id);

// The event insert of a subscription change, for the caller's batch:
// aggregate "subscription", organisation the owner (empty when unreadable),
// a random dedupe key. Sends nothing but the owner's read.
std::string subEvent(const Context& ctx, dovrindb::Conn& c, const TimeSource& clock, std::string_view type,
                     std::string_view sub_id, std::string_view actor, std::map<std::string, nlohmann::json> data = {});

// An event of the organisation aggregate, for the caller to fill and send.
store::EventSpec orgEvent(std::string type, std::string_view org_id, std::string_view actor, std::string dedupe);

}  // namespace quarnel::accounts
