/*
 * Turns a plan and an organisation into a subscription through three entry flows that share one
 * writing tail. Each flow first reads the plan's head revision and works out what it implies for
 * the signup, so a refused plan, interval or subdomain is reported before the tail writes. The
 * revision number read at the start travels to CreateSubscription, so a newer head published
 * meanwhile does not change which revision is sold. SelfSignup alone writes between the checks and
 * the tail: organisation, then user, then login link, in that order.
 */
#include "accounts/store.h"
#include "base/strings.h"
#include "billing/lines.h"
#include "billing/periods_store.h"
#include "dns/store.h"
#include "hosting/instances.h"
#include "orgs/store.h"
#include "plans/store.h"
#include "signup/store.h"
#include "store/store.h"
#include "subscriptions/store.h"
#include "users/store.h"

namespace quarnel::signup {

namespace {

// Every reservation is a claim only: no value, no provider yet.
constexpr std::string_view kReservationType = "CNAME";
constexpr int64_t kReservationTTL = 300;

}  // namespace

// The order of tests decides the refusal: a plan that is both closed to self-signup and not active
// answers ErrNotSelfSignup, because its status is read last.
Result<SignupStore::OpenHead> SignupStore::openHead(const Context& ctx, std::string_view plan_id) const {
  return st_.WithConn(ctx, [&](dovrindb::Conn& c) -> Result<OpenHead> {
    auto head = plans::planHead(ctx, c, plan_id);
    if (!head.ok()) return head.error();
    // A plan row with head revision 0 has nothing to sell and is answered like an unknown plan.
    if (!head->Found || head->HeadRevision == 0) return ErrSignupNoPlan;
    auto spec = plans::revisionSpec(ctx, c, plan_id, head->HeadRevision);
    if (!spec.ok()) return spec.error();
    // A successful read can still hold no spec, so that is tested before Settings is touched.
    if (!*spec || !(*spec)->Settings.SelfSignup) return ErrNotSelfSignup;
    auto status = plans::planStatusOf(ctx, c, plan_id);
    if (!status.ok()) return status.error();
    if (*status != plans::kPlanActive) return store::ErrPlanRetired;
    return OpenHead{head->HeadRevision, std::move(**spec)};
  });
}

Result<signupFacts> SignupStore::factsWithInterval(const Context& ctx, std::string_view plan_id, const OpenHead& head,
                                                   std::string_view subdomain, std::string_view admin_password,
                                                   const std::vector<plans::PaymentInterval>& interval) const {
  auto facts = signupFactsFor(ctx, plan_id, head.Revision, subdomain, head.Spec, admin_password);
  if (!facts.ok()) return facts.error();
  // Only the error of chosenInterval matters here. The requested interval itself is stored and
  // later handed to CreateSubscription, so this check must come before that assignment is relied
  // on.
  auto chosen = billing::chosenInterval(interval, head.Spec.Settings);
  if (!chosen.ok()) return chosen.error();
  facts->Interval = interval;
  return facts;
}

Result<SignupResult> SignupStore::SelfSignup(const Context& ctx, std::string_view plan_id, std::string_view org_name,
                                             std::string_view email, const SignupRequest& req) const {
  // The user name's own folding, so the e-mail stored is the same text.
  const std::string mail = users::canonUser(email);
  const std::string org = std::string(TrimSpace(org_name));
  // Tested after trimming, so an organisation name of blanks counts as missing.
  if (mail.empty() || org.empty()) return ErrSignupNeedsEmail;
  auto head = openHead(ctx, plan_id);
  if (!head.ok()) return head.error();
  const users::UserStore& users = deps_.users;
  auto existing = users.UserByUsername(ctx, mail);
  if (existing.ok()) return store::ErrEmailHasAccount;
  // Only "no such user" lets the flow go on. Any other error is returned, so a failed read is
  // never taken for a free e-mail.
  if (!Is(existing.error(), users::ErrNoSuchUser)) return existing.error();
  auto member = deps_.logins.OrgForLogin(ctx, mail);
  if (!member.ok()) return member.error();
  // A second check on the same name: a login may already be tied to an organisation even when no
  // user was found above.
  if (member->Found) return store::ErrEmailHasAccount;
  // Must stay above the first write: a taken subdomain or a short password is then refused without
  // leaving an organisation behind.
  auto facts = factsWithInterval(ctx, plan_id, *head, req.Subdomain, req.AdminPassword, req.Interval);
  if (!facts.ok()) return facts.error();

  // The first write: from here a failure leaves what was written.
  auto org_id = deps_.accounts.CreateOrganization(ctx, org, accounts::kOrgCustomer, req.Actor);
  if (!org_id.ok()) return org_id.error();
  // A display name of blanks trims to empty, and the organisation name is used instead.
  const std::string_view display = TrimSpace(req.DisplayName);
  if (Error err =
          users.CreateUser(ctx, mail, mail, display.empty() ? org : display, "customer", req.PasswordHash, req.Actor)) {
    return err;
  }
  if (Error err = deps_.logins.linkOrgLogin(ctx, *org_id, mail, "owner")) return err;
  auto result = subscribeOrgToPlanPayer(ctx, *org_id, *org_id, plan_id, head->Revision, *facts, req.Actor);
  // Only a lack of credit becomes a result. The tail hands back just the error, so there is no
  // subscription id to report, but the new organisation's id is. Other errors pass through
  // unchanged.
  if (!result.ok() && Is(result.error(), store::ErrInsufficientCredit)) {
    return SignupResult{*org_id, "", std::string(kSignupPaymentRequired), "", false};
  }
  return result;
}

Result<SignupResult> SignupStore::PortalSubscribe(const Context& ctx, std::string_view org_id, std::string_view plan_id,
                                                  const PortalSubscribeRequest& req) const {
  auto head = openHead(ctx, plan_id);
  if (!head.ok()) return head.error();
  auto facts = factsWithInterval(ctx, plan_id, *head, req.Subdomain, req.AdminPassword, req.Interval);
  if (!facts.ok()) return facts.error();
  // The organisation is both owner and payer. It exists beforehand, so the tail makes this flow's
  // first write.
  return subscribeOrgToPlanPayer(ctx, org_id, org_id, plan_id, head->Revision, *facts, req.Actor);
}

Result<SignupResult> SignupStore::ResellerSubscribeCustomer(const Context& ctx, std::string_view reseller_org,
                                                            std::string_view customer_org, std::string_view plan_id,
                                                            std::string_view actor) const {
  // Ownership comes first, so a customer of someone else is refused before the plan is looked at.
  auto owned = deps_.logins.ResellerOwnsCustomer(ctx, reseller_org, customer_org);
  if (!owned.ok()) return owned.error();
  if (!*owned) return ErrNotYourCustomer;
  // This flow does not use openHead: PlanSellableSelfServe decides instead, and the plan's
  // SelfSignup setting is not consulted.
  auto sellable = deps_.periods.PlanSellableSelfServe(ctx, plan_id);
  if (!sellable.ok()) return sellable.error();
  if (!*sellable) return store::ErrPlanRetired;
  auto head = st_.WithConn(ctx, [&](dovrindb::Conn& c) -> Result<OpenHead> {
    auto h = plans::planHead(ctx, c, plan_id);
    if (!h.ok()) return h.error();
    if (!h->Found || h->HeadRevision == 0) return ErrResellerNoPlan;
    auto spec = plans::revisionSpec(ctx, c, plan_id, h->HeadRevision);
    if (!spec.ok() || !*spec) return plans::ErrRevisionMissing;
    return OpenHead{h->HeadRevision, std::move(**spec)};
  });
  if (!head.ok()) return head.error();
  // With no subdomain and no password, Label and AdminPassword stay empty and the tail skips both
  // steps. Interval stays empty too.
  auto facts = signupFactsFor(ctx, plan_id, head->Revision, "", head->Spec, "");
  if (!facts.ok()) return facts.error();
  // Must follow signupFactsFor, which sets the flag from the spec; left true, the tail would stop
  // before Activate.
  facts->Moderated = false;  // a reseller's order is never moderated
  return subscribeOrgToPlanPayer(ctx, customer_org, reseller_org, plan_id, head->Revision, *facts, actor);
}

Result<SignupResult> SignupStore::subscribeOrgToPlanPayer(const Context& ctx, std::string_view owner_org,
                                                          std::string_view payer_org, std::string_view plan_id,
                                                          int64_t revision, const signupFacts& facts,
                                                          std::string_view actor) const {
  // Comes first because the reserved names, the administrator and the activation all refer to the
  // new subscription's id.
  auto sub_id = deps_.lifecycle.CreateSubscription(ctx, owner_org, payer_org, plan_id, revision, billing::kCurrency,
                                                   true, actor, facts.Interval);
  if (!sub_id.ok()) return sub_id.error();
  SignupResult result{std::string(owner_org), *sub_id, "", "", false};

  if (!facts.Label.empty()) {
    // Zones comes from a read that passes over failures and may be empty; the zone chosen by the
    // subdomain check is then still reserved.
    const std::vector<std::string> zones = facts.Zones.empty() ? std::vector<std::string>{facts.ZoneID} : facts.Zones;
    const dns::DNSStore& ledger = deps_.ledger;
    for (const std::string& zone : zones) {
      // One claim per zone: label "acme" with two zones gives two records under the same
      // subscription. If the second is refused, the first record and the subscription remain.
      auto rec = ledger.AddDNSRecord(
          ctx, {zone, facts.Label, std::string(kReservationType), "", kReservationTTL, "", *sub_id}, actor);
      if (!rec.ok()) return rec.error();
    }
    // Just one host name is reported, in the chosen zone: "acme" and "shop.test" give
    // "acme.shop.test", even when more zones were reserved.
    result.Hostname = facts.Label + "." + facts.ZoneName;
  }
  if (!facts.AdminPassword.empty()) {
    // signupFactsFor already refuses a password for a plan that is not hosted; this test guards
    // the pointer used below.
    if (hosted_ == nullptr) return store::ErrAdminNotHosted;
    if (Error err = hosted_->putCloudAdmin(ctx, *sub_id, "", facts.AdminPassword, actor, {})) return err;
  }
  // A moderated signup stops here with its names and administrator already stored, and only the
  // activation outstanding.
  if (facts.Moderated) {
    result.Status = std::string(kSignupPending);
    return result;
  }
  if (Error err = deps_.lifecycle.Activate(ctx, *sub_id, actor)) return err;
  result.Status = std::string(kSignupActive);
  // Set only after activation, so a pending signup to a hosted plan reports false.
  result.Provisioning = facts.Cloud;
  return result;
}

}  // namespace quarnel::signup
