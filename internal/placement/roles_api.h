// The console's node roles: a node's assignments and the node-hosted
// extensions that could be assigned, assigning and unassigning, a role's
// mode and configuration (credentials go only to the extension, through
// "role_save"), and its connection test, run on the control plane or
// delegated to the node. Built once at start-up; stateless, so any request
// thread may use it.
#pragma once

#include <string>
#include <string_view>

#include "exthost/invoker.h"
#include "panel/route_group.h"
#include "placement/node_verbs.h"
#include "placement/store.h"

namespace quarnel::placement {

inline const Error ErrRoleCredentialsUnkept = Error::New(
    "this extension does not implement role@1 \u2014 it cannot keep the credentials of an existing installation",
    ErrorKind::kConflict);

// The console status of a role change's failure: 404 for a node or an
// assignment that does not exist, 400 for an extension not installed, else
// 502.
int nodeExtStatus(const Error& err);

class NodeRolesAPI : public panel::RouteGroup {
 public:
  // ext: the extension host's call interface, null when there is none
  // (then no extension implements a role verb).
  NodeRolesAPI(store::Store& st, FleetView& fleet, exthost::Invoker* ext, NodeVerbDispatch& dispatch)
      : store_(st), fleet_(fleet), ext_(ext), dispatch_(dispatch) {}
  std::string_view Name() const override { return "placement.node_roles"; }
  std::vector<panel::Route> Routes() override;

  // Stores the mode and configuration, then tells the extension: "role_save"
  // with the credentials for "existing", "role_forget" otherwise. What was
  // stored stays when the extension fails.
  Error applyRole(const Context& ctx, std::string_view node_id, std::string_view ext_id, std::string_view mode,
                  const json::Raw& config, const json::Raw& secrets, std::string_view actor);

 private:
  void nodeExtensions(http::ResponseWriter& w, http::Request& r);
  void assignNodeExtension(http::ResponseWriter& w, http::Request& r, const panel::Caller& caller);
  void unassignNodeExtension(http::ResponseWriter& w, http::Request& r, const panel::Caller& caller);
  void setNodeExtensionRole(http::ResponseWriter& w, http::Request& r, const panel::Caller& caller);
  void testNodeExtensionRole(http::ResponseWriter& w, http::Request& r, const panel::Caller& caller);

  RoleStore roles() { return RoleStore(store_, fleet_); }

  store::Store& store_;
  FleetView& fleet_;
  exthost::Invoker* const ext_;
  NodeVerbDispatch& dispatch_;
};

}  // namespace quarnel::placement
