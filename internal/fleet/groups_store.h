// Node groups (table `groups`) and the per-node quotas set against the
// capacity a node last reported. The operations are methods of store::Store
// (store.h). Plain records; safe from any thread.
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

namespace quarnel::store {
class Store;
}

namespace quarnel::fleet {

struct Group {
  std::string ID;  // the row's xid
  int64_t Rev = 0;
  std::string Name;
  std::string Color;
  int64_t Created = 0;  // Unix seconds
  int64_t Nodes = 0;    // filled by ListGroups only
};

template <class F>
void JsonFields(F& f, Group& g) {
  f("id", g.ID);
  f("name", g.Name);
  f("color", g.Color);
  f("created", g.Created);
  f("nodes", g.Nodes);
}

inline const Error ErrNoSuchGroup = Error::New("store: no such group", ErrorKind::kNotFound);
inline const Error ErrGroupNameRequired = Error::New("store: group name is required", ErrorKind::kInvalid);
inline const Error ErrGroupChanged =
    Error::New("store: group changed concurrently \u2014 reload and retry", ErrorKind::kConflict);

// The first group `where` (SQL after FROM groups) selects, on one
// connection; ErrNoSuchGroup when none.
Result<Group> groupOn(const Context& ctx, dovrindb::Conn& c, const std::string& where);

// The groups over the store's connections. Stateless.
class GroupStore {
 public:
  explicit GroupStore(store::Store& st) : st_(st) {}

  // A taken name fails with dovrindb::ErrUniqueViolation.
  Result<Group> CreateGroup(const Context& ctx, std::string_view name, std::string_view color, int64_t created,
                            std::string_view actor);
  Result<Group> groupByName(const Context& ctx, std::string_view name);
  Result<Group> GroupByID(const Context& ctx, std::string_view id);
  // With each group's node count, from one read of every node's group id.
  Result<std::vector<Group>> ListGroups(const Context& ctx);
  Result<std::map<std::string, int64_t>> groupCounts(const Context& ctx);
  // Guarded by the group's revision (ErrGroupChanged); no change, no write.
  Error UpdateGroup(const Context& ctx, std::string_view name, std::string_view color, std::string_view actor,
                    const Group& group);
  // The group's nodes keep its id, which then names no group.
  Error DeleteGroup(const Context& ctx, std::string_view actor, const Group& group);

 private:
  store::Store& st_;
};

}  // namespace quarnel::fleet
