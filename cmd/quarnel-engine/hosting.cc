/*
 * Builds the hosted-instance saga together with the usage store, DNS store and setup poll it works
 * with. EngineServices owns each of them, while built and the step functions keep only pointers
 * and references. The saga is therefore added last: services stop in reverse, so it stops before
 * what it calls.
 */
#include "hosting.h"

#include <memory>

#include "dns/store.h"
#include "hosting/saga.h"
#include "hosting/setup_fetch.h"
#include "invoicing/usage_store.h"
#include "store/store.h"
#include "tenants/store.h"

namespace quarnel::engine {

Error buildHosting(EngineServices& services, const Startup&, Built& built) {
  // The store here and the tenants below are dereferenced unchecked, so the phases that fill them
  // must have run.
  store::Store& st = *built.store;
  // The commercial wing's one usage store, which the saga meters on.
  invoicing::UsageStore& usage = services.Own("usage intervals", std::make_unique<invoicing::UsageStore>(st));
  built.commercial.usage = &usage;
  auto& instance_dns = services.Own("instance DNS", std::make_unique<dns::DNSStore>(st, built.extensions));
  hosting::SagaSteps steps;
  // Captures a reference, which stays good as long as the service list holds the DNS store.
  steps.removeCloudDNS = [&instance_dns](const Context& ctx, const hosting::CloudInstance& inst) {
    return instance_dns.removeCloudDNS(ctx, inst.ZoneID, inst.SubID);
  };
  steps.EnsureUsageOpen = [&usage](const Context& ctx, std::string_view sub_id, std::string_view provider_ref,
                                   int64_t qty, std::string_view actor) {
    return usage.EnsureUsageOpen(ctx, sub_id, provider_ref, qty, actor);
  };
  auto& setup_fetch = services.Own("setup-claim poll", std::make_unique<hosting::HTTPSetupFetch>());
  built.saga = &services.Own(
      "hosted-instance saga",
      std::make_unique<hosting::Saga>(st, built.extensions, *built.tenants, std::move(steps), built.cloud_tls,
                                      built.provisioner,
                                      hosting::SetupHooks{built.setup_notifier, &setup_fetch, nullptr}));
  return Error();
}

}  // namespace quarnel::engine
