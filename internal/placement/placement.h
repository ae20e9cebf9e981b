// Where a granted plan resource is delivered: logical server, DNS zone,
// address mode, or a compute provider's offer in some regions. A plain
// record; the checks that complete it are the placement rules (store.h).
#pragma once

#include <string>
#include <vector>

#include "base/json.h"

namespace quarnel::placement {

struct GrantPlacement {
  std::string LogicalServer;
  std::string DNSZoneID;
  std::string IPMode;                // "shared", "dedicated" or empty
  std::string ProviderExt;           // the compute-provider extension required; empty for none
  std::vector<std::string> Regions;  // allowed regions; empty for any
  std::string Offer;

  // No field set: such a placement is never stored.
  bool IsZero() const {
    return LogicalServer.empty() && DNSZoneID.empty() && IPMode.empty() && ProviderExt.empty() && Regions.empty() &&
           Offer.empty();
  }
};

template <class F>
void JsonFields(F& f, GrantPlacement& p) {
  f("logical_server", p.LogicalServer, json::kOmitEmpty);
  f("dns_zone_id", p.DNSZoneID, json::kOmitEmpty);
  f("ip_mode", p.IPMode, json::kOmitEmpty);
  f("provider_ext", p.ProviderExt, json::kOmitEmpty);
  f("regions", p.Regions, json::kOmitEmpty);
  f("offer", p.Offer, json::kOmitEmpty);
}

}  // namespace quarnel::placement
