// The few reads placement needs of features not built yet: plans and their
// revisions, DNS zones and their record ledger, hosted instances by zone,
// and the provisioner of a resource. Each reads only the columns placement
// uses; the owning features replace them with their own. Stateless; safe
// from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace quarnel::store {
class Store;
}

namespace quarnel::placement {

struct PlanListing {
  std::string PlanID;
  std::string Name;
  int64_t HeadRevision = 0;
};

struct RevisionRow {
  std::string PlanID;
  int64_t Revision = 0;
  std::string Spec;  // JSON text
};

struct ZoneInstance {
  std::string SubID;
  std::string Hostname;
  std::string Status;
};

// The answers of findProvisioner that mean "no provisioner": every other
// error is a read failure.
inline const Error ErrNoProvisioner = Error::New("store: no provisioner", ErrorKind::kNotFound);

// Every plan, any status.
Result<std::vector<PlanListing>> ListPlans(const Context& ctx, store::Store& st);
// Every revision of every plan that has all three columns.
Result<std::vector<RevisionRow>> planRevisions(const Context& ctx, store::Store& st);
// Whether a DNS zone row has the id.
Result<bool> dnsZoneByID(const Context& ctx, store::Store& st, std::string_view zone_id);
// Hosted instance rows of the zone with all three columns, any status.
Result<std::vector<ZoneInstance>> cloudInstancesInZone(const Context& ctx, store::Store& st, std::string_view zone_id);
// The DNS record ledger's rows of the zone.
Result<int64_t> dnsRecordCount(const Context& ctx, store::Store& st, std::string_view zone_id);
// The enabled "provisioner@1" extension that declares the key, else the one
// generic provisioner; "no provisioner installed for <key>" or "<n> generic
// provisioners installed — …" (both ErrNoProvisioner) otherwise.
Result<std::string> findProvisioner(const Context& ctx, store::Store& st, std::string_view resource_key);

}  // namespace quarnel::placement
