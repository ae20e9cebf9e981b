/*
 * Keeps the plan groups: lists them with their plan counts, checks names, and creates, renames and
 * deletes them. Each write first reads through groupRows or planGroupRow, decides on what it read,
 * then sends the row change and its event in one atomic batch, so neither is stored without the
 * other. Rename and delete guard that batch with the xid and x_rev they read, and the batch fails
 * if the row has moved since. Delete also relies on plan creation touching the group row, which
 * makes a new plan count as such a move.
 */
#include <algorithm>

#include "base/format.h"
#include "base/random.h"
#include "base/strings.h"
#include "base/utf8.h"
#include "dovrin-db-clients/literal.h"
#include "plans/store.h"
#include "store/cells.h"
#include "store/events.h"
#include "store/store.h"

namespace quarnel::plans {

namespace {

using dovrindb::Lit;
using store::cellText;

constexpr std::string_view kGroupColumns = "group_id, name, sort, created, updated";

// A group from the five cells of kGroupColumns starting at `at`.
PlanGroup groupAt(const dovrindb::Row& r, size_t at) {
  // No size check here: the row must hold at + 5 cells, which groupRows (at 0, 5 cells) and
  // planGroupRow (at 2, 7 cells) make sure of first. The last field is the plan count, left at 0
  // for countPlans to fill.
  return PlanGroup{cellText(r[at]),
                   cellText(r[at + 1]),
                   dovrindb::AsInt64(r[at + 2]),
                   dovrindb::AsInt64(r[at + 3]),
                   dovrindb::AsInt64(r[at + 4]),
                   0};
}

// Every group row, in the database's order, without plan counts.
Result<std::vector<PlanGroup>> groupRows(const Context& ctx, dovrindb::Conn& c) {
  auto rs = c.Query(ctx, Format("SELECT %s FROM plan_groups", kGroupColumns));
  if (!rs.ok()) return rs.error();
  std::vector<PlanGroup> out;
  for (const dovrindb::Row& r : rs->Rows) {
    if (r.size() >= 5) out.push_back(groupAt(r, 0));
  }
  return out;
}

// Sets each group's plan count.
Error countPlans(const Context& ctx, dovrindb::Conn& c, std::vector<PlanGroup>& groups) {
  // Fetches one row per plan and tallies in memory, so a single query serves however many groups
  // there are.
  auto rs = c.Query(ctx, "SELECT group_id FROM plans");
  if (!rs.ok()) return rs.error();
  // A plan without a group counts under the empty id, which no group has.
  std::map<std::string, int64_t> count;
  for (const dovrindb::Row& r : rs->Rows) {
    if (!r.empty()) ++count[cellText(r[0])];
  }
  for (PlanGroup& g : groups) {
    auto it = count.find(g.GroupID);
    // A group without plans has no entry and keeps the 0 from groupAt; counts under ids that match
    // no group are dropped.
    if (it != count.end()) g.Plans = it->second;
  }
  return Error();
}

// Orders by sort, then by folded name. The fold is worked out once per group and kept beside it,
// rather than again in each comparison.
void sortGroups(std::vector<PlanGroup>& groups) {
  std::vector<std::pair<std::string, PlanGroup>> keyed;
  keyed.reserve(groups.size());
  // Fold runs while the arguments are evaluated, before the pair takes the group, so the name is
  // read before it is moved away.
  for (PlanGroup& g : groups) keyed.emplace_back(utf8::Fold(g.Name), std::move(g));
  // Stable, so groups equal in both sort and folded name stay in the order the database gave.
  std::stable_sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) {
    if (a.second.Sort != b.second.Sort) return a.second.Sort < b.second.Sort;
    return a.first < b.first;
  });
  groups.clear();
  for (auto& [key, g] : keyed) groups.push_back(std::move(g));
}

// Compares folded names, so "wEB" collides with "Web". The group except_id is skipped, which lets
// a rename change the case of its own name; an empty except_id skips none, as no group has the
// empty id.
bool nameTakenIn(const std::vector<PlanGroup>& groups, std::string_view name, std::string_view except_id) {
  const std::string folded = utf8::Fold(name);
  return std::any_of(groups.begin(), groups.end(),
                     [&](const PlanGroup& g) { return g.GroupID != except_id && utf8::Fold(g.Name) == folded; });
}

Error nameTakenError(std::string_view name) {
  return Errorf("%w: a plan group named %q already exists", store::ErrInvalidPlanSpec, name);
}

// Blank input such as a space and a tab trims to nothing and is refused; create and rename call
// this before they ask for a connection.
Result<std::string> trimmedName(std::string_view name) {
  std::string trimmed(TrimSpace(name));
  if (trimmed.empty()) return Errorf("%w: a plan group needs a name", store::ErrInvalidPlanSpec);
  return trimmed;
}

}  // namespace

// Reads one group with the xid and x_rev that guarded writes need. An unknown id is not an error:
// the result then has Found unset, which callers must check. Plans stays 0, since plans are not
// counted here.
Result<PlanGroupRow> planGroupRow(const Context& ctx, dovrindb::Conn& c, std::string_view group_id) {
  auto rs =
      c.Query(ctx, Format("SELECT xid, x_rev, %s FROM plan_groups WHERE group_id=%s", kGroupColumns, Lit(group_id)));
  if (!rs.ok()) return rs.error();
  for (const dovrindb::Row& r : rs->Rows) {
    // Two leading cells plus the five of kGroupColumns make seven, hence the start at 2 below.
    if (r.size() < 7) continue;
    return PlanGroupRow{groupAt(r, 2), cellText(r[0]), dovrindb::AsInt64(r[1]), true};
  }
  return PlanGroupRow{};
}

Result<std::vector<PlanGroup>> PlanGroupStore::ListPlanGroups(const Context& ctx) const {
  auto groups = st_.WithConn(ctx, [&](dovrindb::Conn& c) -> Result<std::vector<PlanGroup>> {
    auto rows = groupRows(ctx, c);
    if (!rows.ok()) return rows.error();
    if (Error err = countPlans(ctx, c, *rows)) return err;
    return rows;
  });
  if (groups.ok()) sortGroups(*groups);
  return groups;
}

Result<std::map<std::string, std::string>> PlanGroupStore::planGroupNames(const Context& ctx) const {
  return st_.WithConn(ctx, [&](dovrindb::Conn& c) -> Result<std::map<std::string, std::string>> {
    auto rs = c.Query(ctx, "SELECT group_id, name FROM plan_groups");
    if (!rs.ok()) return rs.error();
    std::map<std::string, std::string> out;
    for (const dovrindb::Row& r : rs->Rows) {
      if (r.size() >= 2) out[cellText(r[0])] = cellText(r[1]);
    }
    return out;
  });
}

// The answer holds for the moment of the read; create and rename do their own check next to their
// write.
Result<bool> PlanGroupStore::groupNameTaken(const Context& ctx, std::string_view name,
                                            std::string_view except_id) const {
  auto groups = st_.WithConn(ctx, [&](dovrindb::Conn& c) { return groupRows(ctx, c); });
  if (!groups.ok()) return groups.error();
  return nameTakenIn(*groups, name, except_id);
}

Result<std::string> PlanGroupStore::CreatePlanGroup(const Context& ctx, std::string_view name,
                                                    std::string_view actor) const {
  auto trimmed = trimmedName(name);
  if (!trimmed.ok()) return trimmed.error();
  return st_.WithConn(ctx, [&](dovrindb::Conn& c) -> Result<std::string> {
    // One read serves both the name check and the next position.
    auto groups = groupRows(ctx, c);
    if (!groups.ok()) return groups.error();
    if (nameTakenIn(*groups, *trimmed, "")) return nameTakenError(*trimmed);
    // One past the highest sort, or 0 for the first group: with sorts 0, 1 and 5 the new group
    // gets 6.
    int64_t sort = 0;
    for (const PlanGroup& g : *groups) sort = std::max(sort, g.Sort + 1);
    const std::string id = "pg_" + randHex(10);
    const int64_t now = st_.NowMillis();
    const store::EventSpec ev{.Type = "plan_group.created",
                              .Aggregate = "plan_group",
                              .AggregateID = id,
                              .Actor = std::string(actor),
                              .OrgID = {},
                              .DedupeKey = "plan_group:" + id + ":created",
                              .Data = {{"name", *trimmed}}};
    Error err = c.Atomic(ctx, {Format("INSERT INTO plan_groups (group_id, name, sort, created, updated) "
                                      "VALUES (%s,%s,%d,%d,%d)",
                                      Lit(id), Lit(*trimmed), sort, now, now),
                               store::evInsert(ev, st_.Time())});
    if (err) return err;
    return id;
  });
}

Error PlanGroupStore::RenamePlanGroup(const Context& ctx, std::string_view group_id, std::string_view name,
                                      std::string_view actor) const {
  auto trimmed = trimmedName(name);
  if (!trimmed.ok()) return trimmed.error();
  // A single attempt: if the group changes between the read and the batch, the x_rev in the UPDATE
  // no longer matches and the error goes back to the caller.
  return st_.WithConn(ctx, [&](dovrindb::Conn& c) -> Error {
    auto row = planGroupRow(ctx, c, group_id);
    if (!row.ok()) return row.error();
    if (!row->Found) return ErrNoSuchPlanGroup;
    auto groups = groupRows(ctx, c);
    if (!groups.ok()) return groups.error();
    if (nameTakenIn(*groups, *trimmed, group_id)) return nameTakenError(*trimmed);
    const int64_t now = st_.NowMillis();
    const store::EventSpec ev{.Type = "plan_group.renamed",
                              .Aggregate = "plan_group",
                              .AggregateID = std::string(group_id),
                              .Actor = std::string(actor),
                              .OrgID = {},
                              .DedupeKey = {},
                              .Data = {{"name", *trimmed}, {"was", row->Group.Name}}};
    return c.Atomic(ctx, {Format("UPDATE plan_groups SET name=%s, updated=%d WHERE xid=%s AND x_rev=%d", Lit(*trimmed),
                                 now, Lit(row->Xid), row->Rev),
                          store::evInsert(ev, st_.Time())});
  });
}

Error PlanGroupStore::DeletePlanGroup(const Context& ctx, std::string_view group_id, std::string_view actor) const {
  return st_.WithConn(ctx, [&](dovrindb::Conn& c) -> Error {
    // The reads belong inside the retried step: after a lost race the x_rev, the name and the plan
    // check must be fresh, or the next attempt would fail on the same stale revision.
    return store::retryRaces([&]() -> Error {
      auto row = planGroupRow(ctx, c, group_id);
      if (!row.ok()) return row.error();
      if (!row->Found) return ErrNoSuchPlanGroup;
      // One plan is enough to refuse. A plan added after this query is caught by the x_rev guard
      // below, because CreatePlan moves the group's revision in the batch that inserts the plan.
      auto plans = c.Query(ctx, "SELECT plan_id FROM plans WHERE group_id=" + Lit(group_id) + " LIMIT 1");
      if (!plans.ok()) return plans.error();
      if (!plans->Rows.empty()) return ErrPlanGroupNotEmpty;
      const store::EventSpec ev{.Type = "plan_group.deleted",
                                .Aggregate = "plan_group",
                                .AggregateID = std::string(group_id),
                                .Actor = std::string(actor),
                                .OrgID = {},
                                .DedupeKey = {},
                                .Data = {{"name", row->Group.Name}}};
      return c.Atomic(ctx, {Format("DELETE FROM plan_groups WHERE xid=%s AND x_rev=%d", Lit(row->Xid), row->Rev),
                            store::evInsert(ev, st_.Time())});
    });
  });
}

}  // namespace quarnel::plans
