/*
 * Decides whether a node can be destroyed and words the refusal when it can't. The preflight
 * collects the node's instances and its subscription-held addresses over one connection, and both
 * lists must be empty for a destroyable verdict. Blockers reduces the lists to counts, which
 * NodeDestroyRefusal joins into one sentence.
 */
#include "accounts/store.h"
#include "fleet/nodes_store.h"
#include "hosting/store.h"

#include "base/format.h"
#include "base/strings.h"
#include "dovrin-db-clients/literal.h"
#include "store/cells.h"
#include "store/store.h"

namespace quarnel::fleet {

std::vector<std::string> NodeDestroyVerdict::Blockers() const {
  std::vector<std::string> out;
  if (!Instances.empty()) out.push_back(Format("%d hosted instance(s) still on this node", Instances.size()));
  if (!AssignedIPs.empty()) out.push_back(Format("%d IP(s) dedicated to a subscription", AssignedIPs.size()));
  return out;
}

std::string NodeDestroyRefusal(const NodeDestroyVerdict& v) {
  std::string joined;
  // Two instances and one address give "2 hosted instance(s) still on this node; 1 IP(s) dedicated
  // to a subscription".
  for (const std::string& b : v.Blockers()) joined += (joined.empty() ? "" : "; ") + b;
  return "this node still hosts workloads \u2014 " + joined + "; move or cancel them first";
}

Result<NodeDestroyVerdict> NodeStore::NodeDestroyPreflight(const Context& ctx, std::string_view node_id) {
  NodeDestroyVerdict v;
  v.NodeID = std::string(node_id);
  return st_.WithConn(ctx, [&](dovrindb::Conn& c) -> Result<NodeDestroyVerdict> {
    Result<std::vector<hosting::CloudInstance>> instances = hosting::cloudInstancesOn(ctx, c, node_id);
    if (!instances.ok()) return instances.error();
    for (const hosting::CloudInstance& inst : *instances) {
      NodeInstanceRef ref{inst.InstID, inst.SubID, "", "", inst.Hostname, inst.Status};
      // Until subscriptions have their own view: the owner, then its name;
      // what cannot be read stays empty.
      ref.OrgID = accounts::ownerOrgOf(ctx, c, inst.SubID);
      // Owner details only describe the instance, which blocks destruction with or without them.
      if (!ref.OrgID.empty()) {
        auto rs = c.Query(ctx, "SELECT name FROM organizations WHERE org_id = " + dovrindb::Lit(ref.OrgID));
        if (rs.ok() && !rs->Rows.empty() && !rs->Rows[0].empty()) ref.OrgName = store::cellText(rs->Rows[0][0]);
      }
      v.Instances.push_back(std::move(ref));
    }
    Result<dovrindb::ResultSet> ips =
        c.Query(ctx, "SELECT ip, assigned_sub FROM node_ips WHERE node_id=" + dovrindb::Lit(node_id));
    // Unlike a failed owner lookup, this ends the preflight: an unread list would pass for an
    // empty one.
    if (!ips.ok()) return ips.error();
    for (const dovrindb::Row& r : ips->Rows) {
      if (r.size() < 2) continue;
      // The assigned subscription alone decides; the address's role is not read.
      if (std::string sub = store::cellText(r[1]); !sub.empty()) v.AssignedIPs.push_back({store::cellText(r[0]), sub});
    }
    v.Destroyable = v.Instances.empty() && v.AssignedIPs.empty();
    return v;
  });
}

}  // namespace quarnel::fleet
