/*
 * Stores when metered resources ran, as rows of usage_intervals. Each write is one atomic batch of
 * the row change and its event, so neither is kept without the other. Closing an interval, and
 * opening one through EnsureUsageOpen, first read a row and then write against the revision they
 * read; when another writer got there first, the batch fails and store::retryRaces runs the
 * attempt again from its read. The free readers take the caller's connection, which lets an
 * attempt read and write on the same one.
 */
#include "invoicing/usage_store.h"

#include "accounts/store.h"
#include "base/format.h"
#include "base/random.h"
#include "dovrin-db-clients/literal.h"
#include "store/cells.h"
#include "store/errors.h"
#include "store/events.h"
#include "store/store.h"

namespace quarnel::invoicing {

namespace {

using dovrindb::AsInt64;
using dovrindb::Lit;
using store::cellText;

// Fills what both usage events share and leaves Data to the caller. The dedupe key joins the
// interval's id and `what`, as in "usage:uiv_x:opened", which gives an interval one key for its
// opening and another for its closing.
store::EventSpec usageEvent(const Context& ctx, dovrindb::Conn& c, std::string_view type, std::string_view id,
                            std::string_view sub_id, std::string_view actor, std::string_view what) {
  store::EventSpec e;
  e.Type = std::string(type);
  e.Aggregate = "usage";
  e.AggregateID = std::string(id);
  e.Actor = std::string(actor);
  e.OrgID = accounts::ownerOrgOf(ctx, c, sub_id);
  e.DedupeKey = Format("usage:%s:%s", id, what);
  return e;
}

// The interval's insert and its "usage.opened" event, for one batch; the
// interval's id first.
std::pair<std::string, std::vector<std::string>> openStatements(const Context& ctx, dovrindb::Conn& c,
                                                                const store::Store& st, std::string_view sub_id,
                                                                const MeteredTerm& term,
                                                                std::string_view provider_ref, int64_t qty,
                                                                std::string_view actor) {
  std::string id = "uiv_" + randHex(10);
  // Read once, so that opened_ms, created and updated of a new row are equal.
  const int64_t now = st.NowMillis();
  store::EventSpec e = usageEvent(ctx, c, "usage.opened", id, sub_id, actor, "opened");
  e.Data = {{"ent_id", term.EntID},
            {"sub_id", std::string(sub_id)},
            {"cost_owner", term.CostOwner},
            {"provider_ref", std::string(provider_ref)}};
  std::vector<std::string> stmts = {
      Format("INSERT INTO usage_intervals (interval_id, entitlement_id, sub_id, resource_key, cost_owner, "
             "provider_ref, qty, opened_ms, closed_ms, state, kind, created, updated) "
             "VALUES (%s,%s,%s,%s,%s,%s,%d,%d,0,%s,'usage',%d,%d)",
             Lit(id), Lit(term.EntID), Lit(sub_id), Lit(term.ResourceKey), Lit(term.CostOwner), Lit(provider_ref),
             qty, now, Lit(kUsageOpen), now, now),
      store::evInsert(e, st.Time())};
  return {std::move(id), std::move(stmts)};
}

// One try of closing, run again by CloseUsage after a lost race. It must read the row anew each
// time, since both the revision guard and the check for a closed interval rest on that read.
Error closeAttempt(const Context& ctx, dovrindb::Conn& c, const store::Store& st, std::string_view interval_id,
                   std::string_view provider_ref, std::string_view actor) {
  auto row = intervalRow(ctx, c, interval_id);
  if (!row.ok()) return row.error();
  if (!*row) return ErrNoSuchUsageInterval;
  const UsageInterval& u = **row;
  // A try that lost to another closer ends here on its next read: the first closer's time and
  // reference stay, and no second event is written.
  if (u.State == kUsageClosed) return Error();
  const std::string ref = provider_ref.empty() ? u.ProviderRef : std::string(provider_ref);
  const int64_t now = st.NowMillis();
  store::EventSpec e = usageEvent(ctx, c, "usage.closed", u.IntervalID, u.SubID, actor, "closed");
  e.Data = {{"provider_ref", ref}, {"duration_ms", now - u.OpenedMs}};
  // The update holds only for the revision read above. If the row has moved since, the whole batch
  // fails, so the event cannot record a close that did not happen.
  return c.Atomic(ctx, {Format("UPDATE usage_intervals SET state=%s, closed_ms=%d, updated=%d, provider_ref=%s "
                               "WHERE xid=%s AND x_rev=%d",
                               Lit(kUsageClosed), now, now, Lit(ref), Lit(u.ID), u.Rev),
                        store::evInsert(e, st.Time())});
}

// One try of opening the term's interval when its resource has none, the
// open guarded by the subscription row read first: a concurrent opener
// moves that row, so the loser re-reads and finds the winner's interval.
Error ensureTermAttempt(const Context& ctx, dovrindb::Conn& c, const store::Store& st, std::string_view sub_id,
                        const MeteredTerm& term, std::string_view provider_ref, int64_t qty,
                        std::string_view actor) {
  // This read must come before the check for an open interval. Were it second, an opener
  // committing between the two would go unseen by the check while its new revision was picked up
  // here, and the guard would let a second interval through.
  auto sub = accounts::subscriptionRow(ctx, c, sub_id);
  if (!sub.ok()) return sub.error();
  if (!sub->Found) return store::ErrNoSuchSubscription;
  auto open = hasOpenUsage(ctx, c, sub_id, term.ResourceKey);
  if (!open.ok()) return open.error();
  if (*open) return Error();
  auto [id, stmts] = openStatements(ctx, c, st, sub_id, term, provider_ref, qty, actor);
  // Ties the batch to the revision read at the top and moves the row on. If two callers both read
  // revision 7, the first to commit changes it and the other's batch is refused. Callers opening
  // different resources of one subscription also collide, which costs a retry but no interval.
  stmts.push_back(accounts::subTouch({sub->Xid, sub->Rev}, st.NowMillis()));
  return c.Atomic(ctx, stmts);
}

}  // namespace

// Cells are taken by position, so this order must follow kUsageColumns; a column added there needs
// its cell here and a higher minimum size.
std::optional<UsageInterval> scanUsage(const dovrindb::Row& r) {
  if (r.size() < 15) return std::nullopt;
  UsageInterval u;
  u.ID = cellText(r[0]);
  u.Rev = AsInt64(r[1]);
  u.IntervalID = cellText(r[2]);
  u.EntitlementID = cellText(r[3]);
  u.SubID = cellText(r[4]);
  u.ResourceKey = cellText(r[5]);
  u.CostOwner = cellText(r[6]);
  u.ProviderRef = cellText(r[7]);
  u.Qty = AsInt64(r[8]);
  u.OpenedMs = AsInt64(r[9]);
  u.ClosedMs = AsInt64(r[10]);
  u.State = cellText(r[11]);
  u.Kind = cellText(r[12]);
  u.Created = AsInt64(r[13]);
  u.Updated = AsInt64(r[14]);
  return u;
}

// No matching row is a success holding an empty optional; callers have to test for the error first
// and then for the value.
Result<std::optional<UsageInterval>> intervalRow(const Context& ctx, dovrindb::Conn& c, std::string_view interval_id) {
  auto rs = c.Query(ctx, Format("SELECT %s FROM usage_intervals WHERE interval_id=%s", kUsageColumns,
                                Lit(interval_id)));
  if (!rs.ok()) return rs.error();
  for (const dovrindb::Row& r : rs->Rows) {
    if (auto u = scanUsage(r)) return u;
  }
  return std::optional<UsageInterval>();
}

// Terms that share a resource key each come back. EnsureUsageOpen relies on hasOpenUsage to open
// only one interval for them.
Result<std::vector<MeteredTerm>> meteredTermsForSub(const Context& ctx, dovrindb::Conn& c, std::string_view sub_id) {
  auto rs = c.Query(ctx, Format("SELECT ent_id, resource_key, cost_owner FROM entitlement_terms WHERE sub_id=%s AND "
                                "billing_model='metered'",
                                Lit(sub_id)));
  if (!rs.ok()) return rs.error();
  std::vector<MeteredTerm> out;
  for (const dovrindb::Row& r : rs->Rows) {
    if (r.size() < 3) continue;
    out.push_back({cellText(r[0]), cellText(r[1]), cellText(r[2])});
  }
  return out;
}

Result<bool> hasOpenUsage(const Context& ctx, dovrindb::Conn& c, std::string_view sub_id,
                          std::string_view resource_key) {
  auto rs = c.Query(ctx, Format("SELECT interval_id FROM usage_intervals WHERE sub_id=%s AND resource_key=%s AND "
                                "state=%s LIMIT 1",
                                Lit(sub_id), Lit(resource_key), Lit(kUsageOpen)));
  if (!rs.ok()) return rs.error();
  return !rs->Rows.empty();
}

Result<std::string> UsageStore::OpenUsage(const Context& ctx, std::string_view sub_id, const MeteredTerm& term,
                                          std::string_view provider_ref, int64_t qty, std::string_view actor) const {
  if (provider_ref.empty()) return ErrProviderRefRequired;
  return st_.WithConn(ctx, [&](dovrindb::Conn& c) -> Result<std::string> {
    auto [id, stmts] = openStatements(ctx, c, st_, sub_id, term, provider_ref, qty, actor);
    // Sent once, without retryRaces: the batch only inserts, under a fresh random id, and carries
    // no revision that another writer could move.
    if (Error err = c.Atomic(ctx, stmts)) return err;
    return id;
  });
}

Error UsageStore::CloseUsage(const Context& ctx, std::string_view interval_id, std::string_view provider_ref,
                             std::string_view actor) const {
  return st_.WithConn(ctx, [&](dovrindb::Conn& c) {
    return store::retryRaces([&] { return closeAttempt(ctx, c, st_, interval_id, provider_ref, actor); });
  });
}

Result<std::vector<UsageInterval>> subscriptionUsage(const Context& ctx, dovrindb::Conn& c, std::string_view sub_id) {
  auto rs = c.Query(ctx, Format("SELECT %s FROM usage_intervals WHERE sub_id=%s", kUsageColumns, Lit(sub_id)));
  if (!rs.ok()) return rs.error();
  std::vector<UsageInterval> out;
  for (const dovrindb::Row& r : rs->Rows) {
    if (std::optional<UsageInterval> u = scanUsage(r)) out.push_back(std::move(*u));
  }
  return out;
}

Result<std::vector<UsageInterval>> UsageStore::UsageIntervals(const Context& ctx, std::string_view sub_id,
                                                              int64_t from, int64_t to) const {
  return st_.WithConn(ctx, [&](dovrindb::Conn& c) -> Result<std::vector<UsageInterval>> {
    auto all = subscriptionUsage(ctx, c, sub_id);
    if (!all.ok()) return all.error();
    std::vector<UsageInterval> out;
    for (UsageInterval& u : *all) {
      // An open row has closed_ms 0, so its end is taken as `to`. For the window [100, 200), an
      // interval open since 150 counts, one closed at exactly 100 does not, and one opened at 200
      // does not.
      const int64_t end = u.State == kUsageOpen ? to : u.ClosedMs;
      if (u.OpenedMs < to && from < end) out.push_back(std::move(u));
    }
    return out;
  });
}

Error UsageStore::EnsureUsageOpen(const Context& ctx, std::string_view sub_id, std::string_view provider_ref,
                                  int64_t qty, std::string_view actor) const {
  return st_.WithConn(ctx, [&](dovrindb::Conn& c) -> Error {
    auto terms = meteredTermsForSub(ctx, c, sub_id);
    if (!terms.ok()) return terms.error();
    for (const MeteredTerm& term : *terms) {
      // Checked inside the loop, so a subscription without metered terms succeeds even with an
      // empty reference. With terms, an empty reference is refused even if their intervals are
      // already open.
      if (provider_ref.empty()) return ErrProviderRefRequired;
      // Each term commits by itself before the next begins, which is how a later term with the
      // same resource key finds the interval just opened.
      Error err = store::retryRaces(
          [&] { return ensureTermAttempt(ctx, c, st_, sub_id, term, provider_ref, qty, actor); });
      if (err) return err;
    }
    return Error();
  });
}

Error UsageStore::CloseUsageForSub(const Context& ctx, std::string_view sub_id, std::string_view provider_ref,
                                   std::string_view actor) const {
  // Only lists the ids; CloseUsage then takes its own connection for each. An interval closed by
  // someone else in between is passed over without error, and one opened after the listing stays
  // open.
  auto rs = st_.WithConn(ctx, [&](dovrindb::Conn& c) {
    return c.Query(ctx, Format("SELECT interval_id FROM usage_intervals WHERE sub_id=%s AND state=%s", Lit(sub_id),
                               Lit(kUsageOpen)));
  });
  if (!rs.ok()) return rs.error();
  for (const dovrindb::Row& r : rs->Rows) {
    if (r.empty()) continue;
    if (Error err = CloseUsage(ctx, cellText(r[0]), provider_ref, actor)) return err;
  }
  return Error();
}

}  // namespace quarnel::invoicing
