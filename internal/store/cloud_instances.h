// Hosted instances as the fleet reads them (table `cloud_instances`, and the
// capacity live migrations hold in `cloud_migrations`): which instances
// occupy a node. Writes come with the hosted-instance saga. Plain records;
// safe from any thread.
#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "base/json.h"

namespace quarnel::store {

struct CloudInstance {
  std::string RowID;  // the row's xid
  int64_t Rev = 0;
  std::string InstID;
  std::string SubID;
  std::string NodeID;
  std::string ZoneID;
  std::string Hostname;
  std::string IPMode;
  std::string IP;
  std::map<std::string, int64_t> Ports;
  std::map<std::string, int64_t> Limits;
  std::string Status;
  std::string Message;
  int64_t Created = 0;  // Unix milliseconds
  int64_t Updated = 0;
};

template <class F>
void JsonFields(F& f, CloudInstance& c) {
  f("inst_id", c.InstID);
  f("sub_id", c.SubID);
  f("node_id", c.NodeID);
  f("zone_id", c.ZoneID, json::kOmitEmpty);
  f("hostname", c.Hostname, json::kOmitEmpty);
  f("ip_mode", c.IPMode, json::kOmitEmpty);
  f("ip", c.IP, json::kOmitEmpty);
  f("ports", c.Ports, json::kOmitEmpty);
  f("limits", c.Limits, json::kOmitEmpty);
  f("status", c.Status);
  f("message", c.Message, json::kOmitEmpty);
  f("created", c.Created);
  f("updated", c.Updated);
}

}  // namespace quarnel::store
