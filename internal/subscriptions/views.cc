/*
 * Reads subscriptions back for display: a filtered, sorted page, a count by status, and one
 * subscription in full detail. The list and the summary narrow rows in SQL through the same
 * filter, then check the time window again in memory, so both agree on which rows are inside. The
 * list sorts in memory, cuts the page and only then looks up names. The detail runs its reads one
 * after another on one connection and stops at the first required read that fails.
 */
#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "base/format.h"
#include "base/paging.h"
#include "base/utf8.h"
#include "billing/ledger_store.h"
#include "billing/names.h"
#include "billing/periods_store.h"
#include "dovrin-db-clients/literal.h"
#include "store/cells.h"
#include "store/store.h"
#include "subscriptions/store.h"

namespace quarnel::subscriptions {

namespace {

using accounts::Subscription;
using dovrindb::AsInt64;
using dovrindb::Lit;
using store::cellText;

// Cells are read by position, so this count and the indexes in scanSubscription must change
// together with the selected column list.
constexpr size_t kSubscriptionCellsNeeded = 13;

// Compares instead of subtracting, since a - b can overflow for int64 values far apart.
int threeWay(int64_t a, int64_t b) { return a < b ? -1 : (a > b ? 1 : 0); }

// Must agree with textField, which takes the status for anything but "sub": a text key added only
// here would sort by status.
bool isTextKey(std::string_view key) { return key == "sub" || key == "status"; }

// The field a text sort key compares.
const std::string& textField(std::string_view key, const Subscription& s) { return key == "sub" ? s.SubID : s.Status; }

// Any other direction, empty or unknown, falls back to the key's own: newest first for "created",
// ascending for the rest.
bool descendingFor(std::string_view key, std::string_view direction) {
  if (direction == "desc") return true;
  if (direction == "asc") return false;
  return key == "created";
}

// The list's order given c, the sort key's comparison of a and b: the
// direction for a difference; otherwise newest first, then the larger id,
// whatever the direction. Ids are unique, so the order is total.
bool listedBefore(int c, bool descending, const Subscription& a, const Subscription& b) {
  // Equal rows must give false both ways, as sorting needs a strict order, hence c > 0 for
  // descending and not a negated c < 0.
  if (c != 0) return descending ? c > 0 : c < 0;
  if (a.Created != b.Created) return a.Created > b.Created;
  return a.SubID > b.SubID;
}

// The statement's filter: an equality on the owner and the status and the
// window's bounds. Every bound is checked again in memory. The upper bound
// goes into the statement only with a lower one: a row without a creation
// time reads as 0, which the window keeps below an upper bound alone but
// SQL's < would not.
std::string scopeFilter(std::string_view owner_org, std::string_view status, int64_t created_from, int64_t created_to) {
  // An empty text or a bound of 0 or less adds no term. From 3000 to 5000 gives " WHERE
  // created>=3000 AND created<5000"; with only the 5000 the window is left wholly to the caller's
  // check.
  std::vector<std::string> terms;
  if (!owner_org.empty()) terms.push_back("owner_org=" + Lit(owner_org));
  if (!status.empty()) terms.push_back("status=" + Lit(status));
  if (created_from > 0) terms.push_back(Format("created>=%d", created_from));
  if (created_from > 0 && created_to > 0) terms.push_back(Format("created<%d", created_to));
  std::string where;
  for (const std::string& t : terms) where += (where.empty() ? " WHERE " : " AND ") + t;
  return where;
}

// Puts the rows of [start, stop) of the list's order in place, sorted;
// the rest only as far as selecting them needs.
void orderPage(std::vector<Subscription>& subs, const SubscriptionQuery& q, size_t start, size_t stop) {
  // Sorting moves these small entries, while the rows stay where they are until the page is known.
  struct Ranked {
    size_t at;
    std::string text;  // the text key's field lower-cased once, as cmpStr would each time
  };
  const bool text_key = isTextKey(q.SortKey);
  const bool descending = descendingFor(q.SortKey, q.Direction);
  std::vector<Ranked> ranked;
  ranked.reserve(subs.size());
  for (size_t i = 0; i < subs.size(); ++i) {
    // Filled in index order, so at names the row's place in subs. Numeric and unknown keys leave
    // the text empty and compare the rows themselves.
    ranked.push_back({i, text_key ? utf8::Lower(textField(q.SortKey, subs[i])) : std::string()});
  }
  auto before = [&](const Ranked& x, const Ranked& y) {
    const Subscription& a = subs[x.at];
    const Subscription& b = subs[y.at];
    // Only the sign of c matters to listedBefore. The text branch must order as
    // compareSubscriptions does, or pages would differ from the documented order.
    const int c = text_key ? std::clamp(x.text.compare(y.text), -1, 1) : compareSubscriptions(q.SortKey, a, b);
    return listedBefore(c, descending, a, b);
  };
  SortPage(ranked, start, stop, before);

  // Rows are moved out only after sorting, because the comparison reads them through subs. The
  // caller must pass start <= stop <= subs.size(), or the reserve and the indexing go out of
  // range.
  std::vector<Subscription> page;
  page.reserve(stop - start);
  for (size_t i = start; i < stop; ++i) page.push_back(std::move(subs[ranked[i].at]));
  subs = std::move(page);
}

}  // namespace

// Gives nullopt for a row that is too short, which callers skip instead of failing the whole read.
std::optional<Subscription> scanSubscription(const dovrindb::Row& r) {
  if (r.size() < kSubscriptionCellsNeeded) return std::nullopt;
  Subscription s;
  s.SubID = cellText(r[0]);
  s.OwnerOrg = cellText(r[1]);
  s.PayerOrg = cellText(r[2]);
  s.PlanID = cellText(r[3]);
  s.PlanRevision = AsInt64(r[4]);
  s.Currency = cellText(r[5]);
  s.Status = cellText(r[6]);
  s.Billed = AsInt64(r[7]);
  s.TrialEndsAt = AsInt64(r[8]);
  s.PeriodStart = AsInt64(r[9]);
  s.PeriodEnd = AsInt64(r[10]);
  s.Created = AsInt64(r[11]);
  s.Updated = AsInt64(r[12]);
  // The fourteenth cell is optional; without it BilledThroughMs keeps its default.
  if (r.size() > 13) s.BilledThroughMs = AsInt64(r[13]);
  return s;
}

// An unknown key makes all rows equal, so the list then falls to its tie rule, newest first.
int compareSubscriptions(std::string_view key, const Subscription& a, const Subscription& b) {
  if (key == "created") return threeWay(a.Created, b.Created);
  if (isTextKey(key)) return billing::cmpStr(textField(key, a), textField(key, b));
  return 0;
}

// Returns inactive holds too, with their active flag, in whatever order the database gives, as the
// statement has neither a filter on it nor an ORDER BY. It takes a connection so that
// SubscriptionByID can call it inside its own.
Result<std::vector<accounts::SubscriptionHold>> subscriptionHolds(const Context& ctx, dovrindb::Conn& c,
                                                                  std::string_view sub_id) {
  auto rs = c.Query(
      ctx, "SELECT hold_class, actor, reason, active, created FROM subscription_holds WHERE sub_id=" + Lit(sub_id));
  if (!rs.ok()) return rs.error();
  std::vector<accounts::SubscriptionHold> out;
  for (const dovrindb::Row& r : rs->Rows) {
    if (r.size() < 5) continue;
    out.push_back({cellText(r[0]), cellText(r[1]), cellText(r[2]), AsInt64(r[3]), AsInt64(r[4])});
  }
  return out;
}

// Fetches every row the filter lets through, with no SQL limit, because the total and the
// case-folded order are worked out here.
Result<SubscriptionPage> SubscriptionViews::ListSubscriptions(const Context& ctx, const SubscriptionQuery& q) const {
  auto rs = st_.WithConn(ctx, [&](dovrindb::Conn& c) {
    return c.Query(ctx, Format("SELECT %s FROM subscriptions%s", kSubscriptionColumns,
                               scopeFilter(q.OwnerOrg, q.Status, q.CreatedFrom, q.CreatedTo)));
  });
  if (!rs.ok()) return rs.error();
  SubscriptionPage page;
  for (const dovrindb::Row& r : rs->Rows) {
    std::optional<Subscription> s = scanSubscription(r);
    // The status is compared again byte for byte, so "Active" never matches "active" even if the
    // database's comparison is looser.
    if (!s || (!q.Status.empty() && s->Status != q.Status) || !InWindow(s->Created, q.CreatedFrom, q.CreatedTo)) {
      continue;
    }
    page.Items.push_back(std::move(*s));
  }
  // Taken before orderPage cuts Items to the page. With six rows, limit 2 and offset 1, Total is 6
  // while rows 1 and 2 of the order remain.
  page.Total = static_cast<int64_t>(page.Items.size());
  const auto [start, stop] = PageBounds(q.Offset, q.Limit, page.Items.size());
  orderPage(page.Items, q, start, stop);
  // Runs on the cut page, so the lookups grow with the page and not with the table.
  billing::enrichSubscriptionNames(ctx, st_, catalogue_, page.Items);
  return page;
}

Result<subscriptions::SubscriptionSummary> SubscriptionViews::SubscriptionSummary(const Context& ctx,
                                                                                  std::string_view owner_org,
                                                                                  int64_t created_from,
                                                                                  int64_t created_to) const {
  auto rs = st_.WithConn(ctx, [&](dovrindb::Conn& c) {
    return c.Query(ctx,
                   "SELECT status, created FROM subscriptions" + scopeFilter(owner_org, "", created_from, created_to));
  });
  if (!rs.ok()) return rs.error();
  subscriptions::SubscriptionSummary sum;
  // Maps each status to the counter it raises. A status not listed here counts in Total alone, so
  // the counters may add up to less than Total.
  const std::pair<std::string_view, int64_t subscriptions::SubscriptionSummary::*> counts[] = {
      {accounts::kSubSignup, &subscriptions::SubscriptionSummary::Signup},
      {accounts::kSubTrialing, &subscriptions::SubscriptionSummary::Trialing},
      {accounts::kSubActive, &subscriptions::SubscriptionSummary::Active},
      {accounts::kSubPastDue, &subscriptions::SubscriptionSummary::PastDue},
      {accounts::kSubSuspended, &subscriptions::SubscriptionSummary::Suspended},
      {accounts::kSubCancellationScheduled, &subscriptions::SubscriptionSummary::Cancelling},
      {accounts::kSubTerminated, &subscriptions::SubscriptionSummary::Terminated},
  };
  for (const dovrindb::Row& r : rs->Rows) {
    if (r.size() < 2 || !InWindow(AsInt64(r[1]), created_from, created_to)) continue;
    ++sum.Total;
    const std::string status = cellText(r[0]);
    for (const auto& [name, field] : counts) {
      if (status == name) {
        ++(sum.*field);
        break;
      }
    }
  }
  return sum;
}

// An unknown id is a success holding an empty optional; an error means that a required read
// failed.
Result<std::optional<SubscriptionDetail>> SubscriptionViews::SubscriptionByID(const Context& ctx,
                                                                              std::string_view sub_id) const {
  return st_.WithConn(ctx, [&](dovrindb::Conn& c) -> Result<std::optional<SubscriptionDetail>> {
    auto rs = c.Query(ctx, Format("SELECT %s FROM subscriptions WHERE sub_id=%s", kSubscriptionColumns, Lit(sub_id)));
    if (!rs.ok()) return rs.error();
    std::optional<Subscription> sub;
    for (const dovrindb::Row& r : rs->Rows) {
      if ((sub = scanSubscription(r))) break;
    }
    if (!sub) return std::optional<SubscriptionDetail>();

    SubscriptionDetail d;
    d.Subscription = std::move(*sub);
    // Asks for the subscription's own entitlements only; those of the owning organisation are not
    // mixed in.
    auto ents = entitlementsBySubject(ctx, c, "subscription", sub_id);
    if (!ents.ok()) return ents.error();
    d.Entitlements = std::move(*ents);
    auto holds = subscriptionHolds(ctx, c, sub_id);
    if (!holds.ok()) return holds.error();
    d.Holds = std::move(*holds);
    auto invoices = billing::subscriptionInvoices(ctx, c, sub_id);
    if (!invoices.ok()) return invoices.error();
    d.Invoices = std::move(*invoices);
    auto balance = billing::subBalanceOn(ctx, c, sub_id);
    if (!balance.ok()) return balance.error();
    d.BalanceMinor = *balance;

    // From here on nothing fails the call: a name that can't be read stays empty. The ids come
    // from d.Subscription, since sub has been moved from.
    d.Subscription.PlanName = billing::planNameOf(ctx, c, d.Subscription.PlanID);
    d.OwnerOrgName = billing::orgNameOf(ctx, c, d.Subscription.OwnerOrg);
    d.PayerOrgName = billing::orgNameOf(ctx, c, d.Subscription.PayerOrg);
    // A failed or empty read leaves the detail's value unset, while the one inside d.Subscription
    // comes from the row scanned above.
    auto billed = c.Query(ctx, "SELECT billed_through_ms FROM subscriptions WHERE sub_id=" + Lit(sub_id));
    if (billed.ok() && !billed->Rows.empty() && !billed->Rows[0].empty()) {
      d.BilledThroughMs = AsInt64(billed->Rows[0][0]);
    }
    d.Interval = billing::subInterval(ctx, c, sub_id);
    return std::optional<SubscriptionDetail>(std::move(d));
  });
}

}  // namespace quarnel::subscriptions
