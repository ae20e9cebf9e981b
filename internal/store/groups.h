// Node groups (table `groups`) and the per-node quotas set against the
// capacity a node last reported. The operations are methods of Store
// (store.h). Plain records; safe from any thread.
#pragma once

#include <cstdint>
#include <string>

#include "base/error.h"
#include "base/json.h"
#include "store/errors.h"

namespace quarnel::store {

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

// What a node last reported of its size; memory and disk in bytes.
struct NodeCapacity {
  int64_t CPUCount = 0;
  int64_t MemTotal = 0;
  int64_t MemUsed = 0;
  int64_t DiskTotal = 0;
  int64_t DiskUsed = 0;
};

template <class F>
void JsonFields(F& f, NodeCapacity& c) {
  f("cpu_count", c.CPUCount, json::kOmitEmpty);
  f("mem_total", c.MemTotal, json::kOmitEmpty);
  f("mem_used", c.MemUsed, json::kOmitEmpty);
  f("disk_total", c.DiskTotal, json::kOmitEmpty);
  f("disk_used", c.DiskUsed, json::kOmitEmpty);
}

inline const Error ErrNoSuchGroup = Error::New("store: no such group", ErrorKind::kNotFound);
inline const Error ErrGroupNameRequired = Error::New("store: group name is required", ErrorKind::kInvalid);
inline const Error ErrGroupChanged =
    Error::New("store: group changed concurrently \u2014 reload and retry", ErrorKind::kConflict);

// The refusals of a quota change; each answers Is() for ErrInvalidNodeQuota.
Error negativeQuota();
Error quotaCapacityUnknown(std::string_view what);
Error quotaExceeds(std::string_view what, int64_t quota, int64_t capacity);

}  // namespace quarnel::store
