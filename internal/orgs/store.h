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
#include "store/errors.h"
#include "users/store.h"

namespace quarnel::store {
class Store;
}

namespace quarnel::orgs {

// The roles a login holds in its organisation.
inline constexpr std::string_view kLoginOwner = "owner";
inline constexpr std::string_view kLoginAdmin = "admin";
inline constexpr std::string_view kLoginMember = "member";
inline constexpr std::array<std::string_view, 3> kLoginRoles = {kLoginOwner, kLoginAdmin, kLoginMember};

inline const Error ErrLoginRole = Errorf("%w: role must be owner|admin|member", store::ErrMemberInvalid);
inline const Error ErrNoSuchLogin = Errorf("%w: no such login on this organization", store::ErrInvalidPlanSpec);
inline const Error ErrNotReseller =
    Errorf("%w: only a reseller organization manages customers", store::ErrRelationshipKinds);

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
  std::string Name;    // empty when the customer's row cannot be read
  std::string Status;  // likewise
  int64_t Created = 0;  // of the relationship, not the organisation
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
  explicit LoginStore(store::Store& st) : st_(st), users_(st), accounts_(st) {}

  // One insert of its own, the role unchecked, no event: for flows that
  // made the user themselves (signup).
  Error linkOrgLogin(const Context& ctx, std::string_view org_id, std::string_view username,
                     std::string_view role) const;
  // Never null; a login whose user cannot be read is listed without a name.
  Result<std::vector<OrgLogin>> orgLogins(const Context& ctx, std::string_view org_id) const;
  // The organisation of the login's first membership; Found false for none.
  Result<accounts::TextCell> OrgForLogin(const Context& ctx, std::string_view username) const;
  // The login's role in the organisation, the name compared trimmed and
  // ignoring case; Found false for none.
  Result<accounts::TextCell> OrgLoginRole(const Context& ctx, std::string_view org_id,
                                          std::string_view username) const;

  // A customer user named by the trimmed, lower-cased e-mail, then its
  // membership, then "org.login_added": three writes, each kept when a
  // later one fails. A taken name is dovrindb::ErrUniqueViolation.
  Error AddOrgLogin(const Context& ctx, std::string_view org_id, std::string_view username,
                    std::string_view display_name, std::string_view role, std::string_view password_hash,
                    std::string_view actor) const;
  // Role, display name (empty blanks it) and, when given, the hash.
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
  users::UserStore users_;
  accounts::OrgStore accounts_;
};

}  // namespace quarnel::orgs
