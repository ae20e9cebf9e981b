// The services start-up's phases build and later phases, the job table and
// the listeners reach. Owned by EngineServices; filled on the main thread
// before anything is served, read-only afterwards.
#pragma once

#include "commercial.h"

namespace quarnel::certificates {
class CloudTLS;
}
namespace quarnel::commands {
class CommandStore;
class Notifier;
class SecretRelay;
}  // namespace quarnel::commands
namespace quarnel::compute {
class ComputeProvisioner;
class Gateway;
}  // namespace quarnel::compute
namespace quarnel::control {
class Server;
class Transfers;
}  // namespace quarnel::control
namespace quarnel::enroll {
class Server;
}
namespace quarnel::events {
class Feed;
class Hub;
}  // namespace quarnel::events
namespace quarnel::exthost {
class Broker;
class Host;
class Invoker;
}  // namespace quarnel::exthost
namespace quarnel::fleet {
class OriginStore;
}
namespace quarnel::hosting {
class Saga;
class SetupNotifier;
}  // namespace quarnel::hosting
namespace quarnel::http {
class Mux;
}
namespace quarnel::jobs {
class Scheduler;
}
namespace quarnel::mail {
class Service;
}
namespace quarnel::marketplace {
class ExtensionStore;
class MarketplaceAPI;
class PublicRoutes;
}  // namespace quarnel::marketplace
namespace quarnel::panel {
class Frame;
class Sessions;
}  // namespace quarnel::panel
namespace quarnel::placement {
class FleetView;
class NodeVerbDispatch;
}  // namespace quarnel::placement
namespace quarnel::store {
class Store;
}
namespace quarnel::tenants {
class TenantStore;
class TenantVerdicts;
}  // namespace quarnel::tenants
namespace quarnel::trust {
class Verifier;
}

namespace quarnel::engine {

struct Built {
  store::Store* store = nullptr;
  events::Hub* hub = nullptr;
  events::Feed* feed = nullptr;
  commands::Notifier* notify = nullptr;
  // The one command queue, whose per-node locks serialise queuing.
  commands::CommandStore* commands = nullptr;
  commands::SecretRelay* relay = nullptr;
  // Extension verbs queued for nodes' agents, over the queue and the relay.
  placement::NodeVerbDispatch* node_verbs = nullptr;
  // What a node's answer to a tenant verb records, in the completion's
  // batch; and the tenants, for the hosted-instance sweep and the portal.
  tenants::TenantVerdicts* tenant_verdicts = nullptr;
  tenants::TenantStore* tenants = nullptr;
  panel::Frame* frame = nullptr;
  // What the placement rules read of the fleet.
  placement::FleetView* fleet_view = nullptr;
  // The console's session cookies, for the route groups that sign in.
  panel::Sessions* sessions = nullptr;
  http::Mux* mux = nullptr;
  // The one scheduler, for the console route groups that queue and list runs.
  jobs::Scheduler* jobs = nullptr;
  enroll::Server* enroll = nullptr;
  control::Server* control = nullptr;
  control::Transfers* transfers = nullptr;
  // The extension host's call interface, for the services that call
  // extensions; null (not available) until the host is built.
  exthost::Invoker* extensions = nullptr;
  // The one store of node origins, whose lock keeps a provider server
  // bound to one node, and the gateway every console call of a compute
  // provider goes through.
  fleet::OriginStore* origins = nullptr;
  compute::Gateway* compute = nullptr;
  // Rents the servers of dedicated plans; built with the enrolment server
  // the new servers' installers come from.
  compute::ComputeProvisioner* provisioner = nullptr;
  // The hosted-instance saga: its sweep for the scheduler, the hosted
  // instances for the commercial services.
  hosting::Saga* saga = nullptr;
  // Who hears of a new setup link (the hosted instance console's mail);
  // null until that console is built, and then links reach only the caller.
  hosting::SetupNotifier* setup_notifier = nullptr;
  // The hosted certificates the saga delivers with its plans; null while
  // hosted TLS is off.
  certificates::CloudTLS* cloud_tls = nullptr;
  // The extension host and the broker its engine-side calls bind.
  exthost::Host* host = nullptr;
  exthost::Broker* broker = nullptr;
  // The extension platform's storage and the release key bundles are
  // checked against.
  marketplace::ExtensionStore* extension_store = nullptr;
  // The marketplace's console routes, which also load the installed
  // modules at start-up.
  marketplace::MarketplaceAPI* marketplace = nullptr;
  // Extensions' public web routes, in front of the console application.
  marketplace::PublicRoutes* public_routes = nullptr;
  const trust::Verifier* release = nullptr;
  // The one mail service, built after the host it calls through.
  mail::Service* mail = nullptr;
  // The commercial phase's objects, for its route groups and the jobs.
  Commercial commercial;
};

}  // namespace quarnel::engine
