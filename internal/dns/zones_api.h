// The console's DNS zones: list, register, change, delete with what refers
// to a zone, the zone's ledger, and verification, which asks the zone's
// provider extension which of its accounts manages the zone and stores the
// provider's reference of the zone that holds it. Built once at start-up;
// stateless, so any request thread may use it.
#pragma once

#include "dns/store.h"
#include "exthost/invoker.h"
#include "panel/route_group.h"
#include "placement/store.h"

namespace quarnel::dns {

class ZonesAPI : public panel::RouteGroup {
 public:
  // `ext` reaches the providers; null while no extension host exists.
  ZonesAPI(store::Store& st, exthost::Invoker* ext) : zones_(st, ext), refs_(st), ext_(ext) {}
  std::string_view Name() const override { return "dns.zones"; }
  std::vector<panel::Route> Routes() override;

 private:
  void listDNSZones(http::ResponseWriter& w, http::Request& r);
  void createDNSZone(http::ResponseWriter& w, http::Request& r, const panel::Caller& caller);
  void updateDNSZone(http::ResponseWriter& w, http::Request& r, const panel::Caller& caller);
  void deleteDNSZone(http::ResponseWriter& w, http::Request& r, const panel::Caller& caller);
  void dnsZoneReferences(http::ResponseWriter& w, http::Request& r);
  void listDNSRecords(http::ResponseWriter& w, http::Request& r);
  void verifyDNSZone(http::ResponseWriter& w, http::Request& r, const panel::Caller& caller);

  const DNSStore zones_;
  const placement::ReferenceStore refs_;
  exthost::Invoker* const ext_;  // borrowed; null: no extension host
};

}  // namespace quarnel::dns
