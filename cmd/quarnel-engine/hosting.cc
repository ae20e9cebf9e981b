#include "hosting.h"

#include <memory>

#include "dns/store.h"
#include "hosting/saga.h"
#include "invoicing/usage_store.h"
#include "store/store.h"
#include "tenants/store.h"

namespace quarnel::engine {

Error buildHosting(EngineServices& services, const Startup&, Built& built) {
  store::Store& st = *built.store;
  auto& usage = services.Own("usage intervals", std::make_unique<invoicing::UsageStore>(st));
  auto& instance_dns = services.Own("instance DNS", std::make_unique<dns::DNSStore>(st, built.extensions));
  hosting::SagaSteps steps;
  steps.removeCloudDNS = [&instance_dns](const Context& ctx, const hosting::CloudInstance& inst) {
    return instance_dns.removeCloudDNS(ctx, inst.ZoneID, inst.SubID);
  };
  steps.EnsureUsageOpen = [&usage](const Context& ctx, std::string_view sub_id, std::string_view provider_ref,
                                   int64_t qty, std::string_view actor) {
    return usage.EnsureUsageOpen(ctx, sub_id, provider_ref, qty, actor);
  };
  built.saga = &services.Own(
      "hosted-instance saga",
      std::make_unique<hosting::Saga>(st, built.extensions, *built.tenants, std::move(steps), built.cloud_tls,
                                      built.provisioner));
  return Error();
}

}  // namespace quarnel::engine
