/*
 * Works out what a plan revision implies for a signup and whether a subdomain label can be had.
 * The candidate zones are the spec's hostname zones that offer subdomains; the first gives the
 * host name, while the whole list is passed on for reservation. Everything here only reads, so a
 * free answer holds nothing: the name is claimed when the signup flow later writes its records.
 */
#include "base/strings.h"
#include "base/utf8.h"
#include "dns/store.h"
#include "hosting/instances.h"
#include "placement/store.h"
#include "plans/store.h"
#include "signup/store.h"
#include "store/store.h"

namespace quarnel::signup {

namespace {

// The revision's hostname zones that offer subdomains, in order. `strict`
// returns a failed read; otherwise it is passed over like a missing zone.
Result<std::vector<dns::DNSZone>> offeringZones(const Context& ctx, dovrindb::Conn& c, const plans::PlanSpec& spec,
                                                bool strict) {
  std::vector<dns::DNSZone> out;
  // Order is kept because callers take the first entry as the zone of the host name.
  for (const std::string& id : placement::HostnameZones(spec)) {
    auto zone = dns::dnsZoneByID(ctx, c, id);
    if (!zone.ok()) {
      if (strict) return zone.error();
      continue;
    }
    if (*zone && (*zone)->OfferSubdomains) out.push_back(std::move(**zone));
  }
  return out;
}

}  // namespace

bool SignupStore::zoneOffersSubdomains(const Context& ctx, std::string_view zone_id) const {
  auto zone = st_.WithConn(ctx, [&](dovrindb::Conn& c) { return dns::dnsZoneByID(ctx, c, zone_id); });
  return zone.ok() && *zone && (*zone)->OfferSubdomains;
}

Result<SubdomainOffer> SignupStore::CheckSignupSubdomain(const Context& ctx, std::string_view plan_id,
                                                         std::string_view name) const {
  // Folded once here, since the comparison with record names below is exact: " Acme " is looked up
  // as "acme".
  const std::string label = utf8::AsciiLower(TrimSpace(name));
  return st_.WithConn(ctx, [&](dovrindb::Conn& c) -> Result<SubdomainOffer> {
    auto head = plans::planHead(ctx, c, plan_id);
    if (!head.ok()) return head.error();
    if (!head->Found || head->HeadRevision == 0) return ErrSignupNoPlan;
    auto spec = plans::revisionSpec(ctx, c, plan_id, head->HeadRevision);
    if (!spec.ok()) return spec.error();
    if (!*spec) return ErrNoSubdomainOffer;
    // Strict, because a zone passed over after a failed read could hold the label and make it look
    // free.
    auto zones = offeringZones(ctx, c, **spec, true);
    if (!zones.ok()) return zones.error();
    if (zones->empty()) return ErrNoSubdomainOffer;
    // Comes after the zone test, so a malformed label on a plan without zones answers
    // ErrNoSubdomainOffer.
    if (Error err = dns::ValidSubdomain(label)) return err;
    for (const dns::DNSZone& zone : *zones) {
      auto rows = dns::dnsRecordsOf(ctx, c, zone.ZoneID);
      if (!rows.ok()) return rows.error();
      for (const dns::DNSRecord& r : *rows) {
        // A record of whatever type takes the name, in whichever offering zone: "acme" present
        // only in the second zone still refuses, because the label is to be reserved in all of
        // them.
        if (r.Name == label) return dns::ErrNameInUse;
      }
    }
    const dns::DNSZone& first = zones->front();
    return SubdomainOffer{label + "." + first.Zone, first.ZoneID, first.Zone};
  });
}

Result<bool> SignupStore::cloudShape(const Context& ctx, std::string_view plan_id, int64_t revision) const {
  if (hosted_ == nullptr) return false;
  return hosted_->cloudShapeOf(ctx, plan_id, revision);
}

Result<signupFacts> SignupStore::signupFactsFor(const Context& ctx, std::string_view plan_id, int64_t revision,
                                                std::string_view subdomain, const plans::PlanSpec& spec,
                                                std::string_view admin_password) const {
  signupFacts facts;
  facts.Moderated = spec.Settings.SignupModeration;
  if (Error err = plans::validateTrialGuarantee(spec.Settings)) return err;
  // Must precede the password test, which depends on whether the plan is hosted.
  auto cloud = cloudShape(ctx, plan_id, revision);
  if (!cloud.ok()) return cloud.error();
  facts.Cloud = *cloud;
  if (!admin_password.empty()) {
    if (!facts.Cloud) return store::ErrAdminNotHosted;
    // Seven bytes are refused, eight accepted.
    if (admin_password.size() < kMinAdminPassword) return ErrAdminPasswordShort;
    facts.AdminPassword = std::string(admin_password);
  }
  facts.Label = utf8::AsciiLower(TrimSpace(subdomain));
  // No label, or one of blanks, ends here with the zone fields empty, and the plan need not offer
  // a subdomain at all.
  if (facts.Label.empty()) return facts;
  auto offer = CheckSignupSubdomain(ctx, plan_id, facts.Label);
  if (!offer.ok()) return offer.error();
  facts.ZoneID = offer->ZoneID;
  facts.ZoneName = offer->ZoneName;
  // Lenient, unlike the check just passed: a zone that cannot be read now is left out. If that
  // empties the list, the signup flow falls back on ZoneID.
  auto zones = st_.WithConn(ctx, [&](dovrindb::Conn& c) { return offeringZones(ctx, c, spec, false); });
  if (!zones.ok()) return zones.error();
  for (const dns::DNSZone& z : *zones) facts.Zones.push_back(z.ZoneID);
  return facts;
}

}  // namespace quarnel::signup
