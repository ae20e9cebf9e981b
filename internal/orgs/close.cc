/*
 * Decides whether an organization can be closed, closes it, and reopens it. The preflight only
 * reads: it gathers subscriptions, invoices, instances, reservations and balances into a verdict,
 * then derives the amounts due and whether closing is possible. CloseOrganization acts on that
 * verdict and writes the status, the events and any forfeited credit as one batch. Both writers
 * read the organization's revision before their other checks and make the update conditional on
 * it, so that order has to stay.
 */
#include <set>

#include "base/checked.h"
#include "base/format.h"
#include "base/strings.h"
#include "billing/invoices_store.h"
#include "billing/ledger_store.h"
#include "billing/lines.h"
#include "dovrin-db-clients/literal.h"
#include "hosting/store.h"
#include "orgs/close.h"
#include "plans/store.h"
#include "store/events.h"
#include "store/store.h"
#include "subscriptions/store.h"

namespace quarnel::orgs {

namespace {

using accounts::orgEvent;
using dovrindb::Lit;

// Collects the subscriptions the organization owns, then those it pays for. One that it both owns
// and pays for is found by both queries and kept once, which also keeps its invoices and
// reservations from being counted twice.
Result<std::vector<accounts::Subscription>> orgSubscriptionsOn(const Context& ctx, dovrindb::Conn& c,
                                                               std::string_view org_id) {
  std::vector<accounts::Subscription> out;
  // An empty id would match every subscription without a payer.
  if (org_id.empty()) return out;
  std::set<std::string, std::less<>> seen;
  for (std::string_view column : {"owner_org", "payer_org"}) {
    // The column name goes in unquoted, which works because it comes from the fixed list above;
    // the id goes through Lit.
    auto rs = c.Query(ctx, Format("SELECT %s FROM subscriptions WHERE %s=%s", subscriptions::kSubscriptionColumns,
                                  column, Lit(org_id)));
    if (!rs.ok()) return rs.error();
    for (const dovrindb::Row& r : rs->Rows) {
      std::optional<accounts::Subscription> sub = subscriptions::scanSubscription(r);
      // The id is copied into the set before sub is moved from, so the insert has to stay in the
      // condition.
      if (sub && seen.insert(sub->SubID).second) out.push_back(std::move(*sub));
    }
  }
  return out;
}

// The drafts and the issued invoices with money still due.
Error addOpenInvoices(const Context& ctx, dovrindb::Conn& c, std::string_view sub_id, OrgCloseVerdict& v) {
  auto invoices = billing::subscriptionInvoices(ctx, c, sub_id);
  if (!invoices.ok()) return invoices.error();
  for (const billing::Invoice& inv : *invoices) {
    // A draft is open whatever its total, even 0, so this test comes before the one on the amount.
    if (inv.Status == billing::kInvoiceDraft) {
      v.OpenInvoices.push_back(inv.InvoiceID);
      continue;
    }
    // Issued credit notes (a total of 0 or less) are never open.
    if (inv.Status != billing::kInvoiceIssued || inv.TotalMinor <= 0) continue;
    auto paid = billing::invoicePaidSoFarOn(ctx, c, inv.InvoiceID);
    if (!paid.ok()) return paid.error();
    // A partly paid invoice stays open: with a total of 12000 and 5000 paid it is listed, with
    // 12000 paid it is not.
    if (inv.TotalMinor > *paid) v.OpenInvoices.push_back(inv.InvoiceID);
  }
  return Error();
}

// Everything one subscription still holds open.
Error addSubscription(const Context& ctx, dovrindb::Conn& c, const accounts::Subscription& sub, OrgCloseVerdict& v) {
  // A terminated subscription is not skipped: its invoices, instances and reservations are still
  // examined, as they can block the closure on their own.
  if (sub.Status != accounts::kSubTerminated) v.OpenSubscriptions.push_back(sub.SubID);
  if (Error err = addOpenInvoices(ctx, c, sub.SubID, v)) return err;
  auto instances = hosting::cloudInstanceStatusesOf(ctx, c, sub.SubID);
  if (!instances.ok()) return instances.error();
  for (const hosting::InstanceStatus& inst : *instances) {
    if (inst.Status != "removed") v.LiveInstances.push_back(inst.InstID);
  }
  auto held =
      c.Query(ctx, Format("SELECT count(*) FROM reservations WHERE sub_id=%s AND state='held'", Lit(sub.SubID)));
  if (!held.ok()) return held.error();
  // Adds to the sum because the function runs once per subscription on the same verdict.
  if (!held->Rows.empty() && !held->Rows[0].empty()) v.HeldReservations += dovrindb::AsInt64(held->Rows[0][0]);
  return Error();
}

const Error ErrAmountRange = Errorf("%w: the organization's balance is outside int64", store::ErrInvalidPlanSpec);

// What is owed either way once the unspent credit is set aside.
Error settleAmounts(OrgCloseVerdict& v) {
  // A positive balance is owed to the platform and a negative one to the customer. Adding the
  // unspent credit back leaves what is due apart from it: a balance of -5000 with 2000 unspent
  // gives -3000, a refund of 3000, while -2000 with 2000 unspent gives 0 and nothing is due.
  std::optional<int64_t> rest = CheckedAdd(v.BalanceMinor, v.UnspentCreditMinor);
  if (!rest) return ErrAmountRange;
  if (*rest < 0) {
    // The smallest int64 has no positive counterpart, so the sign is changed with a checked
    // multiplication and that case ends as an error.
    std::optional<int64_t> refund = CheckedMul(*rest, -1);
    if (!refund) return ErrAmountRange;
    v.RefundDueMinor = *refund;
  } else if (*rest > 0 && v.OpenInvoices.empty()) {
    // With open invoices the debt is already shown by them.
    v.UnsettledMinor = *rest;
  }
  return Error();
}

}  // namespace

// Gives one reason for each of the eight conditions behind Closable in OrgClosePreflight. The two
// have to change together, or a closure could be refused with an empty list of reasons. Unspent
// credit is absent because CloseOrganization deals with it separately.
std::vector<std::string> OrgCloseVerdict::Blockers() const {
  std::vector<std::string> out;
  if (!OpenSubscriptions.empty()) out.push_back(Format("%d subscription(s) not terminated", OpenSubscriptions.size()));
  if (!OpenInvoices.empty()) {
    out.push_back(Format("%d invoice(s) with money due or still a draft", OpenInvoices.size()));
  }
  if (!LiveInstances.empty()) out.push_back(Format("%d hosted instance(s) not yet removed", LiveInstances.size()));
  if (AttachedCustomers > 0) out.push_back(Format("%d customer(s) still attached to this reseller", AttachedCustomers));
  if (PlansOnSale > 0) out.push_back(Format("%d plan(s) owned by this reseller not retired", PlansOnSale));
  if (HeldReservations > 0) out.push_back(Format("%d reservation(s) still held", HeldReservations));
  if (RefundDueMinor > 0) out.push_back(Format("a refund of %s is owed to the customer", FormatMinor(RefundDueMinor)));
  if (UnsettledMinor > 0) {
    out.push_back(Format("%s is owed to the platform outside any open invoice", FormatMinor(UnsettledMinor)));
  }
  return out;
}

// For callers without a connection; the preflight uses orgSubscriptionsOn directly on the one it
// already has.
Result<std::vector<accounts::Subscription>> ClosureStore::orgSubscriptions(const Context& ctx,
                                                                           std::string_view org_id) const {
  return st_.WithConn(ctx, [&](dovrindb::Conn& c) { return orgSubscriptionsOn(ctx, c, org_id); });
}

// Fills the verdict without changing anything. An organization that is already closed is no error
// here: its status is put in the verdict and CloseOrganization refuses it.
Result<OrgCloseVerdict> ClosureStore::OrgClosePreflight(const Context& ctx, std::string_view org_id) const {
  OrgCloseVerdict v;
  v.OrgID = std::string(org_id);
  auto status = accounts_.OrgStatus(ctx, org_id);
  if (!status.ok()) return status.error();
  if (!status->Found) return store::ErrNoSuchOrganization;
  v.Status = status->Text;

  // The subscriptions one by one on one connection, then the organisation's
  // own sums there too.
  Error err = st_.WithConn(ctx, [&](dovrindb::Conn& c) -> Error {
    auto subs = orgSubscriptionsOn(ctx, c, org_id);
    if (!subs.ok()) return subs.error();
    for (const accounts::Subscription& sub : *subs) {
      if (Error e = addSubscription(ctx, c, sub, v)) return e;
    }
    auto balance = billing::orgBalanceOn(ctx, c, org_id);
    if (!balance.ok()) return balance.error();
    v.BalanceMinor = *balance;
    auto pool = billing::creditPoolOn(ctx, c, org_id);
    if (!pool.ok()) return pool.error();
    // A pool below zero counts as no credit; otherwise settleAmounts would add a negative amount
    // and distort what is due.
    v.UnspentCreditMinor = *pool > 0 ? *pool : 0;
    return Error();
  });
  if (err) return err;

  auto customers = views_.orgRelationships(ctx, RelationshipSide::kProvider, org_id);
  if (!customers.ok()) return customers.error();
  v.AttachedCustomers = static_cast<int64_t>(customers->size());
  auto plans = catalogue_.ListPlans(ctx);
  if (!plans.ok()) return plans.error();
  for (const plans::Plan& p : *plans) {
    // The list is not limited to one owner, so the filter is applied here. Any status other than
    // retired counts as on sale.
    if (p.OwnerOrg == org_id && p.Status != "retired") ++v.PlansOnSale;
  }

  // Credit alone does not make the verdict unclosable; it only means that the caller must agree to
  // lose it.
  v.NeedsForfeit = v.UnspentCreditMinor > 0;
  // Needs the balance, the credit and the open invoices, and sets two amounts that Closable tests,
  // so it has to run between the two.
  if (Error e = settleAmounts(v)) return e;
  v.Closable = v.OpenSubscriptions.empty() && v.OpenInvoices.empty() && v.LiveInstances.empty() &&
               v.AttachedCustomers == 0 && v.PlansOnSale == 0 && v.HeldReservations == 0 && v.RefundDueMinor == 0 &&
               v.UnsettledMinor == 0;
  return v;
}

// Checks the reason, reads the revision, obtains the verdict, and only then builds the statements.
// A refusal at any of these steps returns before anything is written.
Error ClosureStore::CloseOrganization(const Context& ctx, std::string_view org_id, std::string_view reason,
                                      bool forfeit_credit, std::string_view actor) const {
  // Trimmed first, so a reason made of spaces is refused like an empty one, and the trimmed text
  // is what gets stored.
  const std::string why(TrimSpace(reason));
  if (why.empty()) return ErrCloseReasonRequired;
  // The revision is read before the verdict: a sale, payment or organisation
  // change during the preflight moves it, and the close then fails instead
  // of closing over what the verdict never saw.
  auto ref = st_.WithConn(ctx, [&](dovrindb::Conn& c) { return accounts::orgRef(ctx, c, org_id); });
  if (!ref.ok()) return ref.error();
  if (!ref->Found) return store::ErrNoSuchOrganization;
  auto v = OrgClosePreflight(ctx, org_id);
  if (!v.ok()) return v.error();
  // Tested before Closable so that a closed organization gets its own error rather than a list of
  // blockers.
  if (v->Status == "closed") return ErrAlreadyClosed;
  if (!v->Closable) return Errorf("%w: %s", ErrOrganizationCannotClose, Join(v->Blockers(), "; "));
  // The credit is given up only with the caller's consent. The flag has no effect when there is
  // none to forfeit.
  if (v->NeedsForfeit && !forfeit_credit) {
    return Errorf("%w: unspent credit of %s \u2014 forfeit it or refund it first", ErrOrganizationCannotClose,
                  FormatMinor(v->UnspentCreditMinor));
  }

  // Read once, so the ledger entry, the organization row and the event strings carry the same
  // time.
  const int64_t now = st_.NowMillis();
  const int64_t forfeited = v->NeedsForfeit ? v->UnspentCreditMinor : 0;
  std::vector<std::string> batch;
  if (forfeited > 0) {
    batch.push_back(billing::ledgerInsert(
        billing::LedgerEntry{"", std::string(billing::kLedgerCredit), "", forfeited, std::string(billing::kCurrency),
                             std::string(org_id), "credit forfeited at closure: " + why},
        now));
    store::EventSpec ev = orgEvent("org.credit_forfeited", org_id, actor, Format("org:%s:forfeit:%d", org_id, now));
    ev.Data = {{"amount_minor", forfeited}, {"reason", why}};
    batch.push_back(store::evInsert(ev, st_.Time()));
  }
  // The x_rev condition ties the update to the revision read before the preflight; with a revision
  // read here, changes made in between would go unnoticed.
  batch.push_back(
      Format("UPDATE organizations SET status='closed', closed_ms=%d, close_reason=%s, updated=%d WHERE xid=%s AND "
             "x_rev=%d",
             now, Lit(why), now, Lit(ref->Xid), ref->Rev));
  store::EventSpec ev = orgEvent("org.closed", org_id, actor, Format("org:%s:closed:%d", org_id, now));
  // The forfeited amount is recorded even when it is 0, whereas the separate forfeiture event
  // exists only for a positive amount.
  ev.Data = {{"reason", why}, {"forfeited_minor", forfeited}};
  batch.push_back(store::evInsert(ev, st_.Time()));
  // The forfeiture and the closure go in one batch, so credit is not written off for an
  // organization that stays open.
  return st_.WithConn(ctx, [&](dovrindb::Conn& c) { return c.Atomic(ctx, batch); });
}

// Only a closed organization that has not been anonymised can return to active. The closing time
// and reason are cleared, but credit forfeited at closure is not booked back: the batch holds just
// the update and the event.
Error ClosureStore::ReopenOrganization(const Context& ctx, std::string_view org_id, std::string_view actor) const {
  return st_.WithConn(ctx, [&](dovrindb::Conn& c) -> Error {
    // The revision first: a purge landing after it fails the update below,
    // so an anonymised organisation is never reopened.
    auto ref = accounts::orgRef(ctx, c, org_id);
    if (!ref.ok()) return ref.error();
    if (!ref->Found) return store::ErrNoSuchOrganization;
    auto status = accounts::orgStatusOn(ctx, c, org_id);
    if (!status.ok()) return status.error();
    if (!status->Found) return store::ErrNoSuchOrganization;
    // An organization that is already active ends here too, so reopening twice gives an error and
    // no second event.
    if (status->Text != "closed") {
      return Errorf("%w: organization is %s, not closed", store::ErrIllegalTransition, status->Text);
    }
    // A failed read counts as not anonymised.
    auto purged = accounts::orgPurgedMs(ctx, c, org_id);
    if (purged.ok() && *purged > 0) return ErrReopenAnonymized;
    const int64_t now = st_.NowMillis();
    store::EventSpec ev = orgEvent("org.reopened", org_id, actor, Format("org:%s:reopened:%d", org_id, now));
    // The update applies only at the revision read at the start, so a change made after the checks
    // is not overwritten.
    return c.Atomic(ctx, {Format("UPDATE organizations SET status='active', closed_ms=0, close_reason='', "
                                 "updated=%d WHERE xid=%s AND x_rev=%d",
                                 now, Lit(ref->Xid), ref->Rev),
                          store::evInsert(ev, st_.Time())});
  });
}

}  // namespace quarnel::orgs
