// The catalogue's storage over the store core: plan groups (groups.cc) and
// the one rule on which cost bindings a grant may carry (validity.cc). The
// readers that other operations call inside their own batches take the
// connection they run on. Stateless; safe from any thread.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "dovrin-db-clients/dovrindb.h"
#include "store/errors.h"

namespace quarnel::store {
class Store;
}

namespace quarnel::plans {

// ---------------------------------------------------------------------------
// Plan groups.

struct PlanGroup {
  std::string GroupID;
  std::string Name;
  int64_t Sort = 0;
  int64_t Created = 0;
  int64_t Updated = 0;
  int64_t Plans = 0;  // counted by ListPlanGroups only; 0 wherever else
};

template <class F>
void JsonFields(F& f, PlanGroup& g) {
  f("group_id", g.GroupID);
  f("name", g.Name);
  f("sort", g.Sort);
  f("created", g.Created);
  f("updated", g.Updated);
  f("plans", g.Plans);
}

// A group with its row identity, for a guarded write of the group row.
struct PlanGroupRow {
  PlanGroup Group;
  std::string Xid;
  int64_t Rev = 0;
  bool Found = false;
};

// The group of that id on the caller's connection; a missing group is
// Found = false without an error.
Result<PlanGroupRow> planGroupRow(const Context& ctx, dovrindb::Conn& c, std::string_view group_id);

// Plan groups over the store's connections. Names are unique under case
// folding (utf8::Fold) by a read before each write, not by the table.
class PlanGroupStore {
 public:
  explicit PlanGroupStore(store::Store& st) : st_(st) {}

  // Every group with its plan count, by sort, then folded name, then the
  // database's order.
  Result<std::vector<PlanGroup>> ListPlanGroups(const Context& ctx) const;
  // Group id -> name, for every group.
  Result<std::map<std::string, std::string>> planGroupNames(const Context& ctx) const;
  // Whether a group other than `except_id` has this name, ignoring case.
  Result<bool> groupNameTaken(const Context& ctx, std::string_view name, std::string_view except_id) const;
  // The new group's id; it sorts after every existing group.
  Result<std::string> CreatePlanGroup(const Context& ctx, std::string_view name, std::string_view actor) const;
  // One attempt: a concurrent change fails with the database's conflict.
  Error RenamePlanGroup(const Context& ctx, std::string_view group_id, std::string_view name,
                        std::string_view actor) const;
  // Only an empty group (store::ErrPlanGroupNotEmpty otherwise). The delete
  // is guarded by the revision its checks read, so a plan added meanwhile
  // (its creation touches the group row) makes the checks run again.
  Error DeletePlanGroup(const Context& ctx, std::string_view group_id, std::string_view actor) const;

 private:
  store::Store& st_;
};

// ---------------------------------------------------------------------------
// Cost bindings.

// Whether a grant's or terms' cost owner, billing model, invoice party and
// enforcement may go together; every refusal wraps
// store::ErrInvalidCOGSBinding. Values outside the published sets go
// through the same rules. Pure.
Error validityMatrix(std::string_view cost_owner, std::string_view billing_model, std::string_view invoice_party,
                     std::string_view enforcement);

}  // namespace quarnel::plans
