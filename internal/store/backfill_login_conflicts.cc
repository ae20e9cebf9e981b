// Revision 95: a user name held by memberships of several organisations
// keeps only its oldest one; each other is deleted with an
// "org.login_conflict" event that carries all it held, and logged, so the
// unique key of revision 96 can be made and nothing is lost unseen. Names
// are compared folded, as that key compares them.
#include <map>
#include <string>
#include <vector>

#include "base/log.h"
#include "base/utf8.h"
#include "dovrin-db-clients/literal.h"
#include "store/cells.h"
#include "store/data_steps.h"
#include "store/events.h"

namespace quarnel::store {

namespace {

struct Membership {
  std::string xid;
  int64_t rev = 0;
  std::string org_id, username, role;
  int64_t created = 0;
};

Result<std::vector<Membership>> readMemberships(const Context& ctx, dovrindb::Conn& c) {
  auto rs = c.Query(ctx, "SELECT xid, x_rev, org_id, username, role, created FROM org_membership");
  if (!rs.ok()) return rs.error();
  std::vector<Membership> out;
  for (const auto& r : rs->Rows) {
    if (r.size() < 6) continue;
    out.push_back({cellText(r[0]), dovrindb::AsInt64(r[1]), cellText(r[2]), cellText(r[3]), cellText(r[4]),
                   dovrindb::AsInt64(r[5])});
  }
  return out;
}

EventSpec conflictEvent(const Membership& moved, const Membership& kept) {
  EventSpec e;
  e.Type = "org.login_conflict";
  e.Aggregate = "organization";
  e.AggregateID = moved.org_id;
  e.Actor = "migration";
  // The row's own id: one organisation may hold a name in several cases.
  e.DedupeKey = Format("org:%s:login_conflict:%s", moved.org_id, moved.xid);
  e.Data = {
      {"username", moved.username}, {"role", moved.role}, {"created", moved.created}, {"kept_org_id", kept.org_id}};
  return e;
}

}  // namespace

Result<int64_t> MoveLoginConflicts(const Context& ctx, dovrindb::Conn& conn, const TimeSource& time) {
  return onConn(conn, [&](dovrindb::Conn& c) -> Result<int64_t> {
    auto rows = readMemberships(ctx, c);
    if (!rows.ok()) return rows.error();
    // The oldest of each name; of equal times the first in the table's order.
    std::map<std::string, const Membership*> kept;
    for (const Membership& m : *rows) {
      auto [it, added] = kept.emplace(utf8::Fold(m.username), &m);
      if (!added && m.created < it->second->created) it->second = &m;
    }
    int64_t moved = 0;
    for (const Membership& m : *rows) {
      const Membership& keeper = *kept.at(utf8::Fold(m.username));
      if (&keeper == &m) continue;
      Error err =
          c.Atomic(ctx, {Format("DELETE FROM org_membership WHERE xid=%s AND x_rev=%d", dovrindb::Lit(m.xid), m.rev),
                         evInsert(conflictEvent(m, keeper), time)});
      if (err) return err;
      log::Warn("organisation login moved aside: its name belongs to an older membership",
                {{"username", m.username}, {"org_id", m.org_id}, {"kept_org_id", keeper.org_id}});
      ++moved;
    }
    return moved;
  });
}

}  // namespace quarnel::store
