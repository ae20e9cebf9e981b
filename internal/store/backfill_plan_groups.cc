// Revision 90: plans from before plan groups existed join the group "Other",
// which the step creates (with its event) when there is none. Names are
// compared folded as the plan groups feature folds them, so a group either
// made under any letter case is found by both.
#include <algorithm>
#include <map>

#include "base/clock.h"
#include "base/random.h"
#include "base/utf8.h"
#include "dovrin-db-clients/literal.h"
#include "store/cells.h"
#include "store/data_steps.h"
#include "store/events.h"

namespace quarnel::store {

namespace {

constexpr std::string_view kBackfillGroup = "Other";
constexpr std::string_view kBackfillActor = "migration";

struct GroupIndex {
  std::map<std::string, std::string> id_by_name;  // folded name -> group id
  int64_t next_sort = 0;                          // one above the highest sort, at least 0
};

Result<GroupIndex> readGroups(const Context& ctx, dovrindb::Conn& c) {
  auto rs = c.Query(ctx, "SELECT group_id, name, sort FROM plan_groups");
  if (!rs.ok()) return rs.error();
  GroupIndex idx;
  for (const auto& row : rs->Rows) {
    if (row.size() < 3) continue;
    idx.id_by_name.emplace(utf8::Fold(cellText(row[1])), cellText(row[0]));
    idx.next_sort = std::max(idx.next_sort, dovrindb::AsInt64(row[2]) + 1);
  }
  return idx;
}

// The group row and its "plan_group.created" event in one batch.
Result<std::string> createGroup(const Context& ctx, dovrindb::Conn& c, std::string_view name, int64_t sort,
                                const TimeSource& time) {
  const std::string id = "pg_" + randHex(10);
  const int64_t now = time.NowMillis();
  EventSpec ev;
  ev.Type = "plan_group.created";
  ev.Aggregate = "plan_group";
  ev.AggregateID = id;
  ev.Actor = std::string(kBackfillActor);
  ev.DedupeKey = "plan_group:" + id + ":created";
  ev.Data = {{"name", std::string(name)}};
  Error err = c.Atomic(ctx, {Format("INSERT INTO plan_groups (group_id, name, sort, created, updated) "
                                    "VALUES (%s,%s,%d,%d,%d)",
                                    dovrindb::Lit(id), dovrindb::Lit(name), sort, now, now),
                             evInsert(ev, time)});
  if (err) return err;
  return id;
}

}  // namespace

Result<int64_t> BackfillPlanGroups(const Context& ctx, dovrindb::Conn& conn, const TimeSource& time) {
  return onConn(conn, [&](dovrindb::Conn& c) -> Result<int64_t> {
    auto plans = c.Query(ctx, "SELECT xid, x_rev, plan_id, head_revision, group_id FROM plans");
    if (!plans.ok()) return plans.error();
    auto groups = readGroups(ctx, c);
    if (!groups.ok()) return groups.error();
    const std::string key = utf8::Fold(kBackfillGroup);
    int64_t moved = 0;
    for (const auto& row : plans->Rows) {
      if (row.size() < 5 || !cellText(row[4]).empty()) continue;
      auto it = groups->id_by_name.find(key);
      if (it == groups->id_by_name.end()) {
        auto id = createGroup(ctx, c, kBackfillGroup, groups->next_sort, time);
        if (!id.ok()) return id.error();
        it = groups->id_by_name.emplace(key, *id).first;
        ++groups->next_sort;
      }
      Error err =
          c.Atomic(ctx, {Format("UPDATE plans SET group_id=%s WHERE xid=%s AND x_rev=%d", dovrindb::Lit(it->second),
                                dovrindb::Lit(cellText(row[0])), dovrindb::AsInt64(row[1]))});
      if (err) return err;
      ++moved;
    }
    return moved;
  });
}

}  // namespace quarnel::store
