// The services start-up's phases build and later phases, the job table and
// the listeners reach. Owned by EngineServices; filled on the main thread
// before anything is served, read-only afterwards.
#pragma once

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
}
namespace quarnel::http {
class Mux;
}
namespace quarnel::invoicing {
class CycleStore;
class DraftStore;
class PlanChangeStore;
}  // namespace quarnel::invoicing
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
class NodeVerbDispatch;
}
namespace quarnel::planchange {
class OperationStore;
}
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
  // Invoice drafting, which rates through those calls.
  invoicing::DraftStore* drafts = nullptr;
  // The billing cycle over that drafter, for its job and "Run billing".
  invoicing::CycleStore* cycle = nullptr;
  // The hosted-instance saga: its sweep for the scheduler, the hosted
  // instances for the commercial services.
  hosting::Saga* saga = nullptr;
  // The hosted certificates the saga delivers with its plans; null while
  // hosted TLS is off.
  certificates::CloudTLS* cloud_tls = nullptr;
  // Plan changes over their pricing and the hosted instances, for the
  // recovery job and the change routes.
  invoicing::PlanChangeStore* plan_change_pricing = nullptr;
  planchange::OperationStore* plan_changes = nullptr;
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
};

}  // namespace quarnel::engine
