// How an organisation leaves the business: the close preflight and its
// verdict, close and reopen (close.cc); its billing identity, the retention
// setting, the anonymising purge and the retention sweep (purge.cc). Over the
// organisation, subscription, invoice, ledger, plan, login and hosting
// readers. Stateless; safe from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "accounts/store.h"
#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "orgs/store.h"
#include "store/errors.h"
#include "store/events.h"
#include "users/store.h"

namespace quarnel::hosting {
class HostingStore;
}
namespace quarnel::plans {
class PlanCatalogue;
}
namespace quarnel::store {
class Store;
}

namespace quarnel::orgs {

// Everything that still ties an organisation to the system. The lists are
// empty, never null; amounts are minor units.
struct OrgCloseVerdict {
  std::string OrgID;
  std::string Status;
  // Every list empty and every count and amount 0, NeedsForfeit,
  // BalanceMinor and UnspentCreditMinor excepted.
  bool Closable = false;
  bool NeedsForfeit = false;                   // UnspentCreditMinor > 0: closing forfeits it
  std::vector<std::string> OpenSubscriptions;  // not "terminated"
  std::vector<std::string> OpenInvoices;       // drafts, and issued ones with money due
  std::vector<std::string> LiveInstances;      // hosted instances not "removed"
  int64_t AttachedCustomers = 0;
  int64_t PlansOnSale = 0;  // owned plans not retired
  int64_t HeldReservations = 0;
  int64_t BalanceMinor = 0;        // positive: owed by the organisation
  int64_t UnspentCreditMinor = 0;  // the wallet pool, 0 when negative
  int64_t RefundDueMinor = 0;      // paid in and unused, owed back to it
  int64_t UnsettledMinor = 0;      // owed outside any open invoice

  // One reason per blocking condition, in a fixed order; empty when nothing
  // blocks. NeedsForfeit gives none.
  std::vector<std::string> Blockers() const;
};

template <class F>
void JsonFields(F& f, OrgCloseVerdict& v) {
  f("org_id", v.OrgID);
  f("status", v.Status);
  f("closable", v.Closable);
  f("needs_forfeit", v.NeedsForfeit);
  f("open_subscriptions", v.OpenSubscriptions);
  f("open_invoices", v.OpenInvoices);
  f("live_instances", v.LiveInstances);
  f("attached_customers", v.AttachedCustomers);
  f("plans_on_sale", v.PlansOnSale);
  f("held_reservations", v.HeldReservations);
  f("balance_minor", v.BalanceMinor);
  f("unspent_credit_minor", v.UnspentCreditMinor);
  f("refund_due_minor", v.RefundDueMinor);
  f("unsettled_minor", v.UnsettledMinor);
}

// The refusals with a fixed detail; those with a variable one wrap the same
// sentinels in close.cc and purge.cc.
inline const Error ErrCloseReasonRequired = Errorf("%w: a reason is required", store::ErrInvalidPlanSpec);
inline const Error ErrAlreadyClosed = Errorf("%w: already closed", store::ErrOrganizationClosed);
inline const Error ErrReopenAnonymized =
    Errorf("%w: organization was anonymized \u2014 its logins and identity are gone; open a new one",
           store::ErrIllegalTransition);
inline const Error ErrCountryCode = Errorf("%w: country must be a two-letter code", store::ErrInvalidPlanSpec);
inline const Error ErrRetentionDays = Errorf("%w: retention must be 0..3650 days", store::ErrInvalidPlanSpec);
inline const Error ErrAlreadyAnonymized = Errorf("%w: already anonymized", store::ErrIllegalTransition);

// The retention setting: whole days as decimal text; 0 (or anything not a
// day count) turns the sweep off.
inline constexpr std::string_view kOrgPurgeDaysSetting = "org_purge_after_days";
inline constexpr int64_t kMaxOrgPurgeDays = 3650;
// The actor of the retention sweep's purges.
inline constexpr std::string_view kOrgPurgeActor = "job:org-purge";

class ClosureStore {
 public:
  // The others borrowed; hosting for the instance administrators a purge
  // deletes.
  ClosureStore(store::Store& st, const accounts::OrgStore& accounts, const LoginStore& logins,
               const users::UserStore& users, const OrgViews& views, const plans::PlanCatalogue& catalogue,
               hosting::HostingStore& hosting)
      : st_(st),
        accounts_(accounts),
        logins_(logins),
        users_(users),
        views_(views),
        catalogue_(catalogue),
        hosting_(hosting) {}

  // Every subscription the organisation owns, then every one it pays, each
  // once in the order first met; any status.
  Result<std::vector<accounts::Subscription>> orgSubscriptions(const Context& ctx, std::string_view org_id) const;

  // Plain reads, nothing written; a closed organisation gets a verdict too.
  // store::ErrNoSuchOrganization for a missing one.
  Result<OrgCloseVerdict> OrgClosePreflight(const Context& ctx, std::string_view org_id) const;
  // Closes the organisation when its verdict allows, forfeiting its unspent
  // credit with a ledger entry when `forfeit_credit` is set and there is
  // some: one batch guarded by the organisation row's revision as read
  // before the preflight, so that a money write or an organisation change
  // during the preflight fails the close with the revision conflict.
  Error CloseOrganization(const Context& ctx, std::string_view org_id, std::string_view reason, bool forfeit_credit,
                          std::string_view actor) const;
  // A closed organisation not yet anonymised back to "active".
  Error ReopenOrganization(const Context& ctx, std::string_view org_id, std::string_view actor) const;

  // Replaces the billing identity as a whole (all four blank clears it);
  // the values trimmed and the country upper-cased, 0 or 2 bytes long.
  Error SetOrgBilling(const Context& ctx, std::string_view org_id, std::string_view actor, std::string_view legal_name,
                      std::string_view tax_id, std::string_view address, std::string_view country) const;
  // The retention in days; 0 (off) for a missing, unreadable, negative or
  // non-decimal setting. Never fails.
  int64_t OrgPurgeDays(const Context& ctx) const;
  // 0..kMaxOrgPurgeDays, else ErrRetentionDays and nothing written.
  Error SetOrgPurgeDays(const Context& ctx, int64_t days) const;
  // Anonymises a closed organisation: its logins (and their customer users),
  // contact members and hosted-instance administrators are deleted, each in
  // a batch of its own, then the name and billing identity are blanked and
  // purged_ms set in one guarded batch. A purge stopped part-way leaves the
  // organisation unpurged; the next one finds only what is left.
  Error PurgeOrganization(const Context& ctx, std::string_view org_id, std::string_view actor) const;
  // Purges every closed, unpurged organisation closed at least the
  // retention ago, as kOrgPurgeActor; the summary counts successes and
  // failures. Only a failed read of the organisations is an error.
  Result<std::string> SweepOrgPurge(const Context& ctx) const;

 private:
  store::Store& st_;
  const accounts::OrgStore& accounts_;
  const LoginStore& logins_;
  const users::UserStore& users_;
  const OrgViews& views_;
  const plans::PlanCatalogue& catalogue_;
  hosting::HostingStore& hosting_;
};

}  // namespace quarnel::orgs
