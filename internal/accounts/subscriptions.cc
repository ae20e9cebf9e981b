/*
 * Answers questions about subscriptions and their holds by SQL reads on a connection the caller
 * passes in, and builds the SQL text of two writes that the caller must run itself. Reads of one
 * subscription go through subRow, which separates a failed query from an absent row; each caller
 * then decides whether absence is a default value or ErrNoSuchSubscription. Holds are found by a
 * key joined from subscription and class. Nothing is cached here, so every answer is as fresh as
 * its query.
 */
#include "accounts/store.h"

#include <algorithm>

#include "base/format.h"
#include "dovrin-db-clients/literal.h"
#include "store/cells.h"
#include "store/events.h"

namespace quarnel::accounts {

namespace {

using dovrindb::Lit;
using store::cellText;

// The first row of a subscription read, or none; `want` cells at least.
Result<std::optional<dovrindb::Row>> subRow(const Context& ctx, dovrindb::Conn& c, std::string_view columns,
                                            std::string_view sub_id, size_t want) {
  // Only sub_id is quoted by Lit; columns goes into the statement as it stands, so it must be
  // fixed text from the code.
  auto rs = c.Query(ctx, Format("SELECT %s FROM subscriptions WHERE sub_id=%s", columns, Lit(sub_id)));
  if (!rs.ok()) return rs.error();
  for (dovrindb::Row& r : rs->Rows) {
    // Shorter rows are passed over, so callers may index the cells they asked for without checking
    // the size again.
    if (r.size() >= want) return std::optional<dovrindb::Row>(std::move(r));
  }
  return std::optional<dovrindb::Row>();
}

// The precedence of a class name; 0 for any other text.
int precedenceOf(std::string_view hold_class) {
  for (const auto& [name, rank] : kHoldPrecedence) {
    if (name == hold_class) return rank;
  }
  return 0;
}

}  // namespace

// The class is checked first, so an unknown class is reported as such whatever the authority. An
// unknown authority ranks 0, below every known class, and is refused with ErrHoldPrecedence. Equal
// ranks pass: "billing" may act on a "billing" hold.
Error checkHoldAuthority(std::string_view hold_class, std::string_view authority) {
  const int needed = precedenceOf(hold_class);
  if (needed == 0) return ErrUnknownHoldClass;
  if (precedenceOf(authority) < needed) return store::ErrHoldPrecedence;
  return Error();
}

Result<SubInfo> subInfo(const Context& ctx, dovrindb::Conn& c, std::string_view sub_id) {
  auto row = subRow(ctx, c, "owner_org, plan_id, plan_revision, trial_ends_at, billed", sub_id, 5);
  if (!row.ok()) return row.error();
  // No such subscription is a success whose last field stays unset; callers must look at it before
  // using the rest.
  if (!*row) return SubInfo{};
  const dovrindb::Row& r = **row;
  // Billed is true for exactly 1; a stored 2 reads as not billed.
  return SubInfo{cellText(r[0]),
                 cellText(r[1]),
                 dovrindb::AsInt64(r[2]),
                 dovrindb::AsInt64(r[3]),
                 dovrindb::AsInt64(r[4]) == 1,
                 true};
}

Result<TextCell> subscriptionStatus(const Context& ctx, dovrindb::Conn& c, std::string_view sub_id) {
  auto row = subRow(ctx, c, "status", sub_id, 1);
  if (!row.ok()) return row.error();
  if (!*row) return TextCell{};
  return TextCell{cellText((**row)[0]), true};
}

// Returns the statement without running it. It matches only while the row still has the x_rev the
// caller read: built with Rev 7, it changes nothing once the row is at 8.
std::string subTouch(const RowRef& ref, int64_t now_ms) {
  return Format("UPDATE subscriptions SET updated=%d WHERE xid=%s AND x_rev=%d", now_ms, Lit(ref.Xid), ref.Rev);
}

Result<SubRow> subscriptionRow(const Context& ctx, dovrindb::Conn& c, std::string_view sub_id) {
  auto row = subRow(ctx, c, "xid, x_rev, status", sub_id, 3);
  if (!row.ok()) return row.error();
  if (!*row) return SubRow{};
  const dovrindb::Row& r = **row;
  return SubRow{cellText(r[0]), dovrindb::AsInt64(r[1]), cellText(r[2]), true};
}

// A hold that was cleared still has its row, so it comes back found but not active; callers need
// both flags.
Result<HoldRef> holdByKey(const Context& ctx, dovrindb::Conn& c, std::string_view sub_id, std::string_view hold_class) {
  // For "sub_1" and "billing" the key is "sub_1:billing". holdsByKey builds the same text, so the
  // two must change together.
  const std::string key = std::string(sub_id) + ":" + std::string(hold_class);
  auto rs = c.Query(ctx, "SELECT xid, x_rev, active, reason FROM subscription_holds WHERE hold_key=" + Lit(key));
  if (!rs.ok()) return rs.error();
  for (const dovrindb::Row& r : rs->Rows) {
    if (r.size() < 4) continue;
    return HoldRef{cellText(r[0]), dovrindb::AsInt64(r[1]), dovrindb::AsInt64(r[2]) == 1, true, cellText(r[3])};
  }
  return HoldRef{};
}

// Gives one result per id, in the order of sub_ids, repeats included. 1200 ids take three trips: 0
// to 499, 500 to 999 and 1000 to 1199.
std::vector<Result<HoldRef>> holdsByKey(const Context& ctx, dovrindb::Conn& c, const std::vector<std::string>& sub_ids,
                                        std::string_view hold_class) {
  // Bounded so that one request stays a modest message.
  constexpr size_t kPerTrip = 500;
  std::vector<Result<HoldRef>> out;
  out.reserve(sub_ids.size());
  for (size_t from = 0; from < sub_ids.size(); from += kPerTrip) {
    const size_t to = std::min(sub_ids.size(), from + kPerTrip);
    std::vector<std::string> stmts;
    for (size_t i = from; i < to; ++i) {
      stmts.push_back("SELECT xid, x_rev, active, reason FROM subscription_holds WHERE hold_key=" +
                      Lit(sub_ids[i] + ":" + std::string(hold_class)));
    }
    std::vector<dovrindb::ResultSet> sets;
    Error err = c.Multi(ctx, stmts, &sets);
    // Here i counts within the trip: sets[i] answers stmts[i], which asked for sub_ids[from + i].
    for (size_t i = 0; i < to - from; ++i) {
      // A failed trip fills each of its places with the error, which keeps the positions aligned,
      // and later trips still run.
      if (err) {
        out.push_back(err);
        continue;
      }
      HoldRef ref;
      for (const dovrindb::Row& r : sets[i].Rows) {
        if (r.size() < 4) continue;
        ref = HoldRef{cellText(r[0]), dovrindb::AsInt64(r[1]), dovrindb::AsInt64(r[2]) == 1, true, cellText(r[3])};
        break;
      }
      out.push_back(std::move(ref));
    }
  }
  return out;
}

Result<int64_t> activeHoldCount(const Context& ctx, dovrindb::Conn& c, std::string_view sub_id) {
  auto rs = c.Query(ctx, "SELECT count(*) FROM subscription_holds WHERE sub_id=" + Lit(sub_id) + " AND active=1");
  if (!rs.ok()) return rs.error();
  if (rs->Rows.empty() || rs->Rows[0].empty()) return int64_t{0};
  return dovrindb::AsInt64(rs->Rows[0][0]);
}

// Has no way to report failure: an empty id, an unknown subscription and a failed read all give
// "".
std::string ownerOrgOf(const Context& ctx, dovrindb::Conn& c, std::string_view sub_id) {
  if (sub_id.empty()) return "";
  auto info = subInfo(ctx, c, sub_id);
  return info.ok() ? info->OwnerOrg : "";
}

// The payer is the owner unless another organisation is stored; an unknown subscription is an
// error here, unlike in subInfo.
Result<std::string> payerOrgOf(const Context& ctx, dovrindb::Conn& c, std::string_view sub_id) {
  auto row = subRow(ctx, c, "payer_org, owner_org", sub_id, 2);
  if (!row.ok()) return row.error();
  if (!*row) return store::ErrNoSuchSubscription;
  std::string payer = cellText((**row)[0]);
  return payer.empty() ? cellText((**row)[1]) : payer;
}

// Joins two reads. For a non-empty org_id no row can pass both, since the first needs that payer
// and the second an empty one. An error in either discards the whole list.
Result<std::vector<std::string>> subscriptionsPaidBy(const Context& ctx, dovrindb::Conn& c, std::string_view org_id) {
  std::vector<std::string> out;
  auto paid = c.Query(ctx, "SELECT sub_id FROM subscriptions WHERE payer_org=" + Lit(org_id));
  if (!paid.ok()) return paid.error();
  for (const dovrindb::Row& r : paid->Rows) {
    if (!r.empty()) out.push_back(cellText(r[0]));
  }
  // A payer stored empty (or absent) leaves the owner paying; the filter
  // is here because a NULL payer would not match payer_org=''.
  auto owned = c.Query(ctx, "SELECT sub_id, payer_org FROM subscriptions WHERE owner_org=" + Lit(org_id));
  if (!owned.ok()) return owned.error();
  for (const dovrindb::Row& r : owned->Rows) {
    if (r.size() >= 2 && cellText(r[1]).empty()) out.push_back(cellText(r[0]));
  }
  return out;
}

Result<std::string> subCurrency(const Context& ctx, dovrindb::Conn& c, std::string_view sub_id) {
  auto row = subRow(ctx, c, "currency", sub_id, 1);
  if (!row.ok()) return row.error();
  if (!*row) return store::ErrNoSuchSubscription;
  return cellText((**row)[0]);
}

// Queries for the owner while building the insert, so it needs a live connection, yet the event is
// stored only when the caller runs the returned text.
std::string subEvent(const Context& ctx, dovrindb::Conn& c, const TimeSource& clock, std::string_view type,
                     std::string_view sub_id, std::string_view actor, std::map<std::string, nlohmann::json> data) {
  store::EventSpec e;
  e.Type = std::string(type);
  e.Aggregate = "subscription";
  e.AggregateID = std::string(sub_id);
  e.Actor = std::string(actor);
  e.OrgID = ownerOrgOf(ctx, c, sub_id);
  e.Data = std::move(data);
  return store::evInsert(e, clock);
}

}  // namespace quarnel::accounts
