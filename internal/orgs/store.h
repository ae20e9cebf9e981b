// The people and parties around an organisation: its logins (console users
// of role "customer" joined to it by org_membership, each with a role in the
// organisation), a reseller's own customers (logins.cc), and the read views
// of organisations (views.cc). Over the store core and the accounts rows;
// stateless, safe from any thread.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "accounts/store.h"
#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "dovrin-db-clients/dovrindb.h"
#include "store/errors.h"
#include "users/store.h"

namespace quarnel::billing {
class CreditStore;
}
namespace quarnel::store {
class Generation;
class Store;
}  // namespace quarnel::store
namespace quarnel::subscriptions {
class SubscriptionViews;
}

namespace quarnel::orgs {

inline const Error ErrOrgKeepLogin =
    Error::New("store: an organization must keep at least one login \u2014 suspend the organization instead",
               ErrorKind::kConflict);
inline const Error ErrOrgKeepOwner =
    Error::New("store: the organization must keep at least one owner login", ErrorKind::kConflict);
inline const Error ErrOrganizationCannotClose =
    Error::New("store: organization cannot close yet", ErrorKind::kConflict);

// The roles a login holds in its organisation.
inline constexpr std::string_view kLoginOwner = "owner";
inline constexpr std::string_view kLoginAdmin = "admin";
inline constexpr std::string_view kLoginMember = "member";
inline constexpr std::array<std::string_view, 3> kLoginRoles = {kLoginOwner, kLoginAdmin, kLoginMember};

inline const Error ErrLoginRole = Errorf("%w: role must be owner|admin|member", store::ErrMemberInvalid);
inline const Error ErrNoSuchLogin = Errorf("%w: no such login on this organization", store::ErrInvalidPlanSpec);
inline const Error ErrNotReseller =
    Errorf("%w: only a reseller organization manages customers", store::ErrRelationshipKinds);

// The org_membership table's: every writer of the table in this process
// declares a store::Generation::Write on it.
store::Generation& membershipsGeneration();

// One login of an organisation as the team list shows it.
struct OrgLogin {
  std::string Username;
  std::string Name;  // the user's display name; empty when the user cannot be read
  std::string Role;
  int64_t Created = 0;  // of the membership
};

template <class F>
void JsonFields(F& f, OrgLogin& l) {
  f("username", l.Username);
  f("name", l.Name, json::kOmitEmpty);
  f("role", l.Role);
  f("created", l.Created);
}

// One subscription of a reseller's customer.
struct ResellerCustomerSub {
  std::string SubID;
  std::string PlanName;
  std::string Status;
};

template <class F>
void JsonFields(F& f, ResellerCustomerSub& s) {
  f("sub_id", s.SubID);
  f("plan_name", s.PlanName);
  f("status", s.Status);
}

// A customer organisation as its reseller lists it.
struct ResellerCustomerView {
  std::string OrgID;
  std::string Name;                                      // empty when the customer's row cannot be read
  std::string Status;                                    // likewise
  int64_t Created = 0;                                   // of the relationship, not the organisation
  std::optional<std::vector<ResellerCustomerSub>> Subs;  // null when there is none
};

template <class F>
void JsonFields(F& f, ResellerCustomerView& v) {
  f("org_id", v.OrgID);
  f("name", v.Name);
  f("status", v.Status);
  f("created", v.Created);
  f("subs", v.Subs);
}

struct OrgNameKind {
  std::string Name;
  std::string Kind;
};

// Logins and reseller customers. Writers that check the keep-one rules
// (at least one login, at least one owner) touch the organisation row under
// the revision read before the memberships, so concurrent removals and
// demotions cannot both pass; the loser re-reads and tries again.
class LoginStore {
 public:
  // users, accounts, subscriptions: borrowed.
  LoginStore(store::Store& st, const users::UserStore& users, const accounts::OrgStore& accounts,
             const subscriptions::SubscriptionViews& subscriptions)
      : st_(st), users_(users), accounts_(accounts), subscriptions_(subscriptions) {}

  // One insert of its own, the role unchecked, no event: for flows that
  // made the user themselves (signup). A name that a membership of any
  // organisation holds is store::ErrEmailHasAccount.
  Error linkOrgLogin(const Context& ctx, std::string_view org_id, std::string_view username,
                     std::string_view role) const;
  // Never null; a login whose user cannot be read is listed without a name.
  Result<std::vector<OrgLogin>> orgLogins(const Context& ctx, std::string_view org_id) const;
  // The login's organisation (a name has at most one); Found false for none.
  Result<accounts::TextCell> OrgForLogin(const Context& ctx, std::string_view username) const;
  // The login's role in the organisation, the name compared trimmed and
  // ignoring case; Found false for none.
  Result<accounts::TextCell> OrgLoginRole(const Context& ctx, std::string_view org_id, std::string_view username) const;

  // A customer user named by the trimmed, lower-cased e-mail, then its
  // membership, then "org.login_added": three writes, each kept when a
  // later one fails. A taken name is dovrindb::ErrUniqueViolation.
  Error AddOrgLogin(const Context& ctx, std::string_view org_id, std::string_view username,
                    std::string_view display_name, std::string_view role, std::string_view password_hash,
                    std::string_view actor) const;
  // Role, display name (empty blanks it) and, when given, the hash; only
  // of a customer user (any other is ErrNoSuchLogin, nothing written).
  Error UpdateOrgLogin(const Context& ctx, std::string_view org_id, std::string_view username,
                       std::string_view display_name, std::string_view role, std::string_view password_hash,
                       std::string_view actor) const;
  // The membership, then the user behind it when that user is a customer
  // (a membership naming a staff user never deletes the staff account).
  Error RemoveOrgLogin(const Context& ctx, std::string_view org_id, std::string_view username,
                       std::string_view actor) const;

  // store::ErrNoSuchOrganization for a missing organisation.
  Result<OrgNameKind> OrgDisplay(const Context& ctx, std::string_view org_id) const;
  Result<std::string> OrgKindOf(const Context& ctx, std::string_view org_id) const;
  // Whether the reseller's link to the customer exists and is "active".
  Result<bool> ResellerOwnsCustomer(const Context& ctx, std::string_view reseller_org,
                                    std::string_view customer_org) const;
  // A customer organisation with one owner login, attached to the
  // reseller; each step commits on its own and stays when a later one fails.
  Result<std::string> ResellerCreateCustomer(const Context& ctx, std::string_view reseller_org,
                                             std::string_view org_name, std::string_view email,
                                             std::string_view display_name, std::string_view password_hash,
                                             std::string_view actor) const;
  // Oldest link first, each with the customer's newest kResellerSubs
  // subscriptions; never null. Only the links' read fails it.
  Result<std::vector<ResellerCustomerView>> ResellerCustomers(const Context& ctx, std::string_view reseller_org) const;

  static constexpr int64_t kResellerSubs = 50;

 private:
  struct Team;
  // The organisation row's identity, then its memberships: the order the
  // keep-one guards rely on.
  Result<Team> team(const Context& ctx, std::string_view org_id) const;
  Error updateOrgLoginAttempt(const Context& ctx, std::string_view org_id, std::string_view username,
                              std::string_view display_name, std::string_view role, std::string_view password_hash,
                              std::string_view actor) const;
  Result<users::User> removeOrgLoginAttempt(const Context& ctx, std::string_view org_id, std::string_view username,
                                            std::string_view actor) const;

  store::Store& st_;
  const users::UserStore& users_;
  const accounts::OrgStore& accounts_;
  const subscriptions::SubscriptionViews& subscriptions_;
};

// ---------------------------------------------------------------------------
// Views: nothing here writes.

// The organisation columns the views read, in scanOrganization's order.
inline constexpr std::string_view kOrganizationColumns =
    "org_id, name, kind, status, created, closed_ms, close_reason, tax_identity, purged_ms";

// A row of kOrganizationColumns, the credit fields left 0, empty and null;
// none for a row of fewer cells.
std::optional<accounts::Organization> scanOrganization(const dovrindb::Row& r);

// Which end of a reseller link the organisation is.
enum class RelationshipSide {
  kProvider,  // its customers
  kCustomer,  // its providers
};

// One organisation as its console page shows it; every list is empty, never null.
struct OrgDetailView {
  accounts::Organization Organization;  // with its credit snapshot
  std::vector<OrgLogin> Users;
  std::vector<accounts::OrgMember> Members;
  std::vector<accounts::Subscription> Subscriptions;  // owned, with balance and plan credit limit
  std::vector<accounts::OrgRelationship> Customers;   // with customer_name
  std::vector<accounts::OrgRelationship> Providers;   // with provider_name
};

template <class F>
void JsonFields(F& f, OrgDetailView& v) {
  f("organization", v.Organization);
  f("users", v.Users);
  f("members", v.Members);
  f("subscriptions", v.Subscriptions);
  f("customers", v.Customers);
  f("providers", v.Providers);
}

class OrgViews {
 public:
  // The owned subscriptions the detail shows at most.
  static constexpr int64_t kDetailSubscriptions = 1000;

  // logins, accounts, subscriptions, credit: borrowed.
  OrgViews(store::Store& st, const LoginStore& logins, const accounts::OrgStore& accounts,
           const subscriptions::SubscriptionViews& subscriptions, const billing::CreditStore& credit)
      : st_(st), logins_(logins), accounts_(accounts), subscriptions_(subscriptions), credit_(credit) {}

  // Every organisation in the database's order, without credit figures.
  Result<std::vector<accounts::Organization>> ListOrganizations(const Context& ctx) const;
  // The links at that end, without names.
  Result<std::vector<accounts::OrgRelationship>> orgRelationships(const Context& ctx, RelationshipSide side,
                                                                  std::string_view org_id) const;
  // None for an unknown organisation. Each list's read and the credit
  // snapshot fail the view; a subscription's balance and plan credit limit
  // and a login's user never do. The organisation list is read only to
  // name relationships.
  Result<std::optional<OrgDetailView>> OrganizationByID(const Context& ctx, std::string_view org_id) const;

 private:
  Error fillSubscriptions(const Context& ctx, std::string_view org_id, OrgDetailView& view) const;
  Error fillRelationships(const Context& ctx, std::string_view org_id, OrgDetailView& view) const;

  store::Store& st_;
  const LoginStore& logins_;
  const accounts::OrgStore& accounts_;
  const subscriptions::SubscriptionViews& subscriptions_;
  const billing::CreditStore& credit_;
};

}  // namespace quarnel::orgs
