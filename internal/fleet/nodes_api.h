// The console's node endpoints: the paged list with each node's capacity,
// creation with its one-time enrolment token and install command, detail,
// rename and regroup, address tagging, token reissue, the destroy
// preflight and deletion (provider server, role extensions, then the
// node). Built once at start-up over the store, the time and random
// sources, the public URL and the compute gateway; stateless, so any
// request thread may use it.
#pragma once

#include <string>

#include "base/random.h"
#include "base/time_source.h"
#include "compute/gateway.h"
#include "exthost/invoker.h"
#include "fleet/nodes_store.h"
#include "panel/route_group.h"

namespace quarnel::store {
class Store;
}

namespace quarnel::fleet {

class NodesAPI : public panel::RouteGroup {
 public:
  // `ext` is the extension host the deletion calls roles and platform DNS
  // through (null when it is not available); the node's provider server is
  // deleted or released through `compute`.
  NodesAPI(store::Store& st, const TimeSource& time, RandomSource& random, std::string public_url,
           exthost::Invoker* ext, compute::Gateway& compute)
      : store_(st), time_(time), random_(random), public_url_(std::move(public_url)), ext_(ext), compute_(compute) {}
  std::string_view Name() const override { return "fleet.nodes"; }
  std::vector<panel::Route> Routes() override;

 private:
  void List(http::ResponseWriter& w, http::Request& r);
  void Create(http::ResponseWriter& w, http::Request& r, const panel::Caller& caller);
  void Detail(http::ResponseWriter& w, http::Request& r);
  void Rename(http::ResponseWriter& w, http::Request& r, const panel::Caller& caller);
  void TagIP(http::ResponseWriter& w, http::Request& r, const panel::Caller& caller);
  void Reissue(http::ResponseWriter& w, http::Request& r, const panel::Caller& caller);
  void Preflight(http::ResponseWriter& w, http::Request& r);
  void Delete(http::ResponseWriter& w, http::Request& r, const panel::Caller& caller);
  // Step 4 of a deletion: delete or release the provider's server. False
  // after answering a failed deletion.
  bool settleServer(http::ResponseWriter& w, http::Request& r, const fleet::Node& node, bool delete_server);
  int64_t nowSeconds() const { return time_.NowMillis() / 1000; }

  store::Store& store_;
  const TimeSource& time_;
  RandomSource& random_;
  const std::string public_url_;  // the setting public_url, as configured
  exthost::Invoker* const ext_;   // borrowed; null: not available
  compute::Gateway& compute_;
};

}  // namespace quarnel::fleet
