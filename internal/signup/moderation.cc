/*
 * Lists the signups that wait for approval and declines one on request. A decline checks the
 * reason, reads the subscription, counts its unplaced DNS rows, terminates it, appends an event
 * and then tries to close and purge the organisation. The order matters: the report is filled as
 * the steps succeed, and an error from the closing part comes back when the subscription is
 * already terminated. An organisation that has to stay is no error; the reasons go into Kept.
 */
#include <algorithm>
#include <unordered_map>
#include <unordered_set>

#include "accounts/store.h"
#include "base/format.h"
#include "base/strings.h"
#include "billing/names.h"
#include "dns/store.h"
#include "dovrin-db-clients/literal.h"
#include "orgs/close.h"
#include "orgs/store.h"
#include "signup/store.h"
#include "store/cells.h"
#include "store/events.h"
#include "store/store.h"
#include "subscriptions/store.h"

namespace quarnel::signup {

namespace {

using dovrindb::Lit;

Error notAwaitingApproval(std::string_view status) {
  return Errorf("%w: only a signup awaiting approval can be declined (it is %s)", store::ErrIllegalTransition, status);
}

// Organisation and plan names through one resolver, and the first login of
// each organisation read once however many of its signups wait.
void fillPendingNames(const Context& ctx, store::Store& st, const SignupDeps& deps,
                      std::vector<PendingSignup>& pending) {
  if (pending.empty()) return;
  billing::nameResolver names(st, deps.catalogue);
  names.primePlans(ctx);
  std::unordered_set<std::string_view> org_ids;
  // The views point into the strings of pending, so its elements must not move or change while the
  // set lives. Only the number of distinct organisations is used.
  for (const PendingSignup& p : pending) org_ids.insert(p.OrgID);
  names.primeOrgs(ctx, org_ids.size());
  const orgs::LoginStore& logins = deps.logins;
  std::unordered_map<std::string, std::string> first_login;
  for (PendingSignup& p : pending) {
    p.OrgName = names.org(ctx, p.OrgID);
    p.PlanName = names.plan(ctx, p.PlanID);
    // A failed lookup or an organisation without logins leaves the empty string in the map, so it
    // is not asked for again and Email stays empty.
    auto [it, fresh] = first_login.try_emplace(p.OrgID);
    if (fresh) {
      auto list = logins.orgLogins(ctx, p.OrgID);
      if (list.ok() && !list->empty()) it->second = list->front().Username;
    }
    p.Email = it->second;
  }
}

}  // namespace

Result<std::vector<PendingSignup>> SignupStore::PendingSignups(const Context& ctx) const {
  auto rs = st_.WithConn(ctx, [&](dovrindb::Conn& c) {
    return c.Query(ctx, Format("SELECT sub_id, owner_org, plan_id, created FROM subscriptions WHERE status=%s",
                               Lit(accounts::kSubSignup)));
  });
  if (!rs.ok()) return rs.error();
  std::vector<PendingSignup> out;
  out.reserve(rs->Rows.size());
  for (const dovrindb::Row& r : rs->Rows) {
    // A row too short for the four cells read below is left out of the list.
    if (r.size() < 4) continue;
    PendingSignup p;
    p.SubID = store::cellText(r[0]);
    p.OrgID = store::cellText(r[1]);
    p.PlanID = store::cellText(r[2]);
    p.Created = dovrindb::AsInt64(r[3]);
    out.push_back(std::move(p));
  }
  fillPendingNames(ctx, st_, deps_, out);
  // Signups created in the same millisecond keep the order the query returned them in.
  std::stable_sort(out.begin(), out.end(),
                   [](const PendingSignup& a, const PendingSignup& b) { return a.Created < b.Created; });
  return out;
}

Error SignupStore::DeclineSignup(const Context& ctx, std::string_view sub_id, std::string_view reason,
                                 std::string_view actor, SignupDecline& out) const {
  out = SignupDecline{};
  // The trimmed text is what the event and the close reason carry: "  spam  " is recorded as
  // "spam".
  const std::string why(TrimSpace(reason));
  if (why.empty()) return ErrDeclineReason;

  auto head = st_.WithConn(ctx, [&](dovrindb::Conn& c) { return accounts::subInfo(ctx, c, sub_id); });
  if (!head.ok()) return head.error();
  if (!head->Found) return store::ErrNoSuchSubscription;
  // Set before the status check, so that a refusal still tells the caller which subscription and
  // organisation it concerns.
  out.SubID = std::string(sub_id);
  out.OrgID = head->OwnerOrg;
  auto status = st_.WithConn(ctx, [&](dovrindb::Conn& c) { return accounts::subscriptionStatus(ctx, c, sub_id); });
  if (!status.ok()) return status.error();
  if (!status->Found) return store::ErrNoSuchSubscription;
  if (status->Text != accounts::kSubSignup) {
    return notAwaitingApproval(status->Text);
  }

  // Counted before the termination releases them; terminate refuses on its
  // own when the signup was approved since the status read.
  auto unplaced = deps_.ledger.unplacedDNSRows(ctx, sub_id);
  if (!unplaced.ok()) return unplaced.error();
  std::string prior;
  if (Error err = deps_.lifecycle.terminate(ctx, sub_id, actor, accounts::kSubSignup, {}, &prior)) {
    return err;
  }
  // Another decline ended it after our status read: that one reports it.
  if (prior != accounts::kSubSignup) {
    return notAwaitingApproval(prior);
  }
  // Stays 0 on each refusal above, even when rows were already counted.
  out.NamesReleased = static_cast<int64_t>(unplaced->size());

  store::EventSpec ev;
  ev.Type = "signup.declined";
  ev.Aggregate = "subscription";
  ev.AggregateID = std::string(sub_id);
  ev.Actor = std::string(actor);
  ev.OrgID = out.OrgID;
  ev.DedupeKey = Format("sub:%s:declined:%d", sub_id, st_.NowMillis());
  ev.Data = {{"reason", why}, {"names_released", out.NamesReleased}};
  (void)store::AppendEvent(st_, ctx, ev);  // best-effort: the decline stands without it

  return closeDeclinedOrg(ctx, sub_id, why, actor, out);
}

// Runs after the termination. Each early return with an OK error leaves OrgClosed false and says
// in Kept why the organisation stays.
Error SignupStore::closeDeclinedOrg(const Context& ctx, std::string_view sub_id, std::string_view reason,
                                    std::string_view actor, SignupDecline& out) const {
  const orgs::ClosureStore& closure = deps_.closure;
  auto subs = closure.orgSubscriptions(ctx, out.OrgID);
  if (!subs.ok()) return subs.error();
  for (const accounts::Subscription& s : *subs) {
    // The status of the other subscription is not looked at, so even a terminated one keeps the
    // organisation.
    if (s.SubID != sub_id) {
      out.Kept = {std::string(kKeptOtherSubscriptions)};
      return Error();
    }
  }
  auto verdict = closure.OrgClosePreflight(ctx, out.OrgID);
  if (!verdict.ok()) return verdict.error();
  if (verdict->Status == "closed") {
    out.Kept = {std::string(kKeptAlreadyClosed)};
    return Error();
  }
  if (!verdict->Closable) {
    out.Kept = verdict->Blockers();
    return Error();
  }
  // A decline never forfeits: the operator decides about the money.
  if (verdict->NeedsForfeit) {
    out.Kept = {Format("unspent credit of %s \u2014 forfeit it or refund it first",
                       FormatMinor(verdict->UnspentCreditMinor))};
    return Error();
  }

  // Read before the close and the purge, because the purge takes the logins away and the count
  // would be lost.
  auto logins = deps_.logins.orgLogins(ctx, out.OrgID);
  if (!logins.ok()) return logins.error();
  if (Error err = closure.CloseOrganization(ctx, out.OrgID, "signup declined: " + std::string(reason), false, actor)) {
    return err;
  }
  if (Error err = closure.PurgeOrganization(ctx, out.OrgID, actor)) return err;
  // Reached only when both the close and the purge succeeded.
  out.OrgClosed = true;
  out.LoginsRemoved = static_cast<int64_t>(logins->size());
  return Error();
}

}  // namespace quarnel::signup
