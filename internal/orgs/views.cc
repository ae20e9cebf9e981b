/*
 * Reads organisation rows and puts together the page of a single organisation. OrganizationByID
 * first finds the row, then adds logins, members, subscriptions with credit figures, and
 * relationships, stopping at the first part that fails. scanOrganization turns a row into an
 * organisation for both the list and the page, and the credit fields it leaves blank are filled in
 * on the page alone. Nothing is kept between calls; the cache of plan limits lives for one page.
 */
#include <map>
#include <utility>

#include "base/format.h"
#include "billing/credit_store.h"
#include "billing/ledger_store.h"
#include "dovrin-db-clients/literal.h"
#include "orgs/store.h"
#include "plans/store.h"
#include "store/cells.h"
#include "store/store.h"
#include "subscriptions/store.h"

namespace quarnel::orgs {

namespace {

using dovrindb::Lit;
using store::cellText;

// The plan credit limit of each subscription, reading each revision once:
// a revision missing or unreadable leaves the limit 0.
class RevisionLimits {
 public:
  // The 0 goes into the map before the read, so a failed read is remembered too and not repeated
  // for the next subscription. A thousand subscriptions on one plan revision cost one read. The
  // key needs the revision as well as the plan, since two revisions of a plan may grant different
  // limits.
  int64_t Of(const Context& ctx, dovrindb::Conn& c, const std::string& plan_id, int64_t revision) {
    auto [at, fresh] = seen_.try_emplace({plan_id, revision}, 0);
    if (fresh) {
      auto spec = plans::revisionSpec(ctx, c, plan_id, revision);
      // Two checks: ok() says that the read worked, *spec that there was a revision to read.
      if (spec.ok() && *spec) at->second = (*spec)->Settings.CreditLimitMinor;
    }
    return at->second;
  }

 private:
  std::map<std::pair<std::string, int64_t>, int64_t> seen_;
};

}  // namespace

std::optional<accounts::Organization> scanOrganization(const dovrindb::Row& r) {
  // Nine is the number of names in kOrganizationColumns, and the indexes below follow their order.
  // A column added there needs this count and the indexes changed with it.
  if (r.size() < 9) return std::nullopt;
  accounts::Organization o;
  o.OrgID = cellText(r[0]);
  o.Name = cellText(r[1]);
  o.Kind = cellText(r[2]);
  o.Status = cellText(r[3]);
  o.Created = dovrindb::AsInt64(r[4]);
  o.ClosedMs = dovrindb::AsInt64(r[5]);
  o.CloseReason = cellText(r[6]);
  o.Billing = accounts::parseOrgBilling(cellText(r[7]));
  o.PurgedMs = dovrindb::AsInt64(r[8]);
  return o;
}

Result<std::vector<accounts::Organization>> OrgViews::ListOrganizations(const Context& ctx) const {
  auto rs = st_.WithConn(ctx, [&](dovrindb::Conn& c) {
    return c.Query(ctx, Format("SELECT %s FROM organizations", kOrganizationColumns));
  });
  if (!rs.ok()) return rs.error();
  std::vector<accounts::Organization> out;
  out.reserve(rs->Rows.size());
  for (const dovrindb::Row& r : rs->Rows) {
    // A row too short to scan is left out of the list and does not fail it.
    if (auto o = scanOrganization(r)) out.push_back(std::move(*o));
  }
  return out;
}

Result<std::vector<accounts::OrgRelationship>> OrgViews::orgRelationships(const Context& ctx, RelationshipSide side,
                                                                          std::string_view org_id) const {
  // The organisation is matched at its own end of the link: kProvider matches provider_org, so the
  // rows found name its customers. The column is one of two fixed words and can go in unquoted,
  // while the id passes through Lit.
  const std::string_view column = side == RelationshipSide::kProvider ? "provider_org" : "customer_org";
  auto rs = st_.WithConn(ctx, [&](dovrindb::Conn& c) {
    return c.Query(ctx, Format("SELECT rel_id, provider_org, customer_org, rel_type, status, created FROM "
                               "org_relationship WHERE %s=%s",
                               column, Lit(org_id)));
  });
  if (!rs.ok()) return rs.error();
  std::vector<accounts::OrgRelationship> out;
  for (const dovrindb::Row& r : rs->Rows) {
    if (r.size() < 6) continue;
    accounts::OrgRelationship rel;
    rel.RelID = cellText(r[0]);
    rel.ProviderOrg = cellText(r[1]);
    rel.CustomerOrg = cellText(r[2]);
    rel.RelType = cellText(r[3]);
    rel.Status = cellText(r[4]);
    rel.Created = dovrindb::AsInt64(r[5]);
    out.push_back(std::move(rel));
  }
  return out;
}

Result<std::optional<OrgDetailView>> OrgViews::OrganizationByID(const Context& ctx, std::string_view org_id) const {
  auto rs = st_.WithConn(ctx, [&](dovrindb::Conn& c) {
    return c.Query(ctx, Format("SELECT %s FROM organizations WHERE org_id=%s", kOrganizationColumns, Lit(org_id)));
  });
  if (!rs.ok()) return rs.error();
  std::optional<accounts::Organization> org;
  for (const dovrindb::Row& r : rs->Rows) {
    // The assignment is the test: the loop ends at the first row that scans, and org stays empty
    // when none does.
    if ((org = scanOrganization(r))) break;
  }
  // An unknown organisation is a successful result holding an empty optional, so callers must
  // check both ok() and has_value().
  if (!org) return std::optional<OrgDetailView>();

  OrgDetailView view;
  view.Organization = std::move(*org);
  // From here each part is read by a call of its own, and an error drops the half-filled view.
  auto users = logins_.orgLogins(ctx, org_id);
  if (!users.ok()) return users.error();
  view.Users = std::move(*users);
  auto members = accounts_.ListOrgMembers(ctx, org_id);
  if (!members.ok()) return members.error();
  view.Members = std::move(*members);
  if (Error err = fillSubscriptions(ctx, org_id, view)) return err;
  if (Error err = fillRelationships(ctx, org_id, view)) return err;
  return std::optional<OrgDetailView>(std::move(view));
}

Error OrgViews::fillSubscriptions(const Context& ctx, std::string_view org_id, OrgDetailView& view) const {
  auto page = subscriptions_.ListSubscriptions(
      ctx, subscriptions::SubscriptionQuery{.Limit = kDetailSubscriptions, .OwnerOrg = std::string(org_id)});
  if (!page.ok()) return page.error();
  view.Subscriptions = std::move(page->Items);

  auto credit = credit_.OrgCreditPolicy(ctx, org_id);
  if (!credit.ok()) return credit.error();
  accounts::Organization& o = view.Organization;
  // These replace the blanks left by scanOrganization, so the page shows the figures of the credit
  // policy read.
  o.BalanceMinor = credit->Balance;
  o.CreditLimitMinor = credit->Limit;
  o.CreditMode = credit->Mode;
  o.ReservedMinor = credit->Reserved;
  o.AvailableCreditMinor = credit->Available;

  // One connection for the per-subscription reads, none of which fails the view.
  return st_.WithConn(ctx, [&](dovrindb::Conn& c) -> Error {
    // Shared by all subscriptions of this page and gone with it, so a limit is never carried over
    // to a later page.
    RevisionLimits limits;
    for (accounts::Subscription& s : view.Subscriptions) {
      auto balance = billing::subBalanceOn(ctx, c, s.SubID);
      // A balance that cannot be read shows as 0, the same as a settled one.
      s.BalanceMinor = balance.ok() ? *balance : 0;
      s.CreditLimitMinor = limits.Of(ctx, c, s.PlanID, s.PlanRevision);
    }
    return Error();
  });
}

Error OrgViews::fillRelationships(const Context& ctx, std::string_view org_id, OrgDetailView& view) const {
  auto customers = orgRelationships(ctx, RelationshipSide::kProvider, org_id);
  if (!customers.ok()) return customers.error();
  view.Customers = std::move(*customers);
  auto providers = orgRelationships(ctx, RelationshipSide::kCustomer, org_id);
  if (!providers.ok()) return providers.error();
  view.Providers = std::move(*providers);
  if (view.Customers.empty() && view.Providers.empty()) return Error();

  auto all = ListOrganizations(ctx);
  if (!all.ok()) return all.error();
  std::map<std::string, std::string, std::less<>> names;
  // The names are moved out of the list, which is not used again after this loop. emplace keeps
  // the first name should an id occur twice.
  for (accounts::Organization& o : *all) names.emplace(std::move(o.OrgID), std::move(o.Name));
  auto nameOf = [&](const std::string& id) {
    auto it = names.find(id);
    // A party without an organisation row gets an empty name; its relationship stays in the list.
    return it == names.end() ? std::string() : it->second;
  };
  // Each list names just the other party. The organisation's own name is already on the page, so
  // ProviderName stays empty among its customers and CustomerName among its providers.
  for (accounts::OrgRelationship& r : view.Customers) r.CustomerName = nameOf(r.CustomerOrg);
  for (accounts::OrgRelationship& r : view.Providers) r.ProviderName = nameOf(r.ProviderOrg);
  return Error();
}

}  // namespace quarnel::orgs
