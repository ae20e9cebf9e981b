// Whether a node can be destroyed: nothing a customer pays for may still
// live on it. A read-only verdict that the console shows and that node and
// provider-server deletion consult first. Plain records; stateless.
#pragma once

#include <string>
#include <vector>

#include "base/json.h"

namespace quarnel::store {

struct NodeInstanceRef {
  std::string InstID;
  std::string SubID;
  std::string OrgID;    // the subscription's owner; empty when unreadable
  std::string OrgName;  // that organisation's name
  std::string Hostname;
  std::string Status;
};

template <class F>
void JsonFields(F& f, NodeInstanceRef& r) {
  f("inst_id", r.InstID);
  f("sub_id", r.SubID);
  f("org_id", r.OrgID, json::kOmitEmpty);
  f("org_name", r.OrgName, json::kOmitEmpty);
  f("hostname", r.Hostname);
  f("status", r.Status);
}

struct NodeIPRef {
  std::string IP;
  std::string SubID;
};

template <class F>
void JsonFields(F& f, NodeIPRef& r) {
  f("ip", r.IP);
  f("sub_id", r.SubID);
}

struct NodeDestroyVerdict {
  std::string NodeID;
  bool Destroyable = false;
  std::vector<NodeInstanceRef> Instances;  // never absent from the JSON
  std::vector<NodeIPRef> AssignedIPs;

  // What stands in the way, instances first; empty when destroyable.
  std::vector<std::string> Blockers() const;
};

template <class F>
void JsonFields(F& f, NodeDestroyVerdict& v) {
  f("node_id", v.NodeID);
  f("destroyable", v.Destroyable);
  f("instances", v.Instances);
  f("assigned_ips", v.AssignedIPs);
}

// "this node still hosts workloads — <blockers>; move or cancel them
// first": the refusal of every deletion the verdict stops.
std::string NodeDestroyRefusal(const NodeDestroyVerdict& v);

}  // namespace quarnel::store
