// The managed zones on a real database: registration and its refusals, the
// binding rule of an update, verification's write, deletion against what
// refers to a zone, and the listing with its counts.
#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include "base/format.h"
#include "dns/store.h"
#include "dovrin-db-clients/errors.h"
#include "dovrin-db-clients/literal.h"
#include "store/errors.h"
#include "testing/engine_db.h"

namespace quarnel::dns {
namespace {

using dovrindb::Lit;

// A new DNSStore is built for every call, so no assertion can rest on state that a DNSStore object
// keeps between two steps. The tests share only the store st_, the clock and the context of the
// base fixture.
class ZonesTest : public quarnel::testing::StoreDbTest {
 protected:
  DNSStore dns() { return DNSStore(*st_, nullptr); }
  std::string create(const std::string& zone, const std::string& ext = "ext.dns", const std::string& account = "") {
    // The step of 1 ms gives zones registered one after another different creation times. After
    // Set(5000) a zone is therefore registered at 5001.
    clock_.Advance(std::chrono::milliseconds(1));
    auto id = dns().CreateDNSZone(ctx_, {zone, ext, account, "", false}, "staff");
    EXPECT_TRUE(id.ok()) << zone << ": " << id.error().message();
    // A failed registration is recorded without ending the test, which then goes on with an empty
    // id.
    return id.ok() ? *id : "";
  }
  DNSZone zone(const std::string& id) {
    auto z = dns().ZoneByID(ctx_, id);
    EXPECT_TRUE(z.ok() && z->has_value()) << id;
    // The result is tested before the optional inside it, and a default zone stands in for both
    // failures, so the caller's comparisons fail instead of reading a value that is not there.
    return z.ok() && z->has_value() ? **z : DNSZone{};
  }
  std::vector<std::string> events(const std::string& type, const std::string& column = "data") {
    // The column is a name and enters the statement unquoted, while the type is a value and goes
    // through Lit.
    return Column(Format("SELECT %s FROM events WHERE event_type = %s", column, Lit(type)));
  }
};

TEST_F(ZonesTest, RegistrationNormalisesAndRefusesRepeatsAndSingleLabels) {
  clock_.Set(7000);
  // The call goes to the store directly, because create() would move the clock to 7001 and the
  // expected text below holds 7000.
  auto id = dns().CreateDNSZone(ctx_, {" Example.COM. ", "ext.dns", "acct-1", "shops", true}, "staff");
  ASSERT_TRUE(id.ok()) << id.error().message();
  EXPECT_TRUE(std::regex_match(*id, std::regex("^zone_[0-9a-f]{20}$"))) << *id;
  DNSZone z = zone(*id);
  // Comparing the whole text also pins the order of the fields and that the zero record count is
  // left out.
  EXPECT_EQ(json::Encode(z), Format(R"({"zone_id":"%s","zone":"example.com","provider_ext":"ext.dns",)"
                                    R"("provider_account":"acct-1","status":"active","offer_subdomains":true,)"
                                    R"("product":"shops","created":7000})",
                                    *id));
  // The event carries the normalised name, not the text that was passed in.
  EXPECT_EQ(events("dns.zone_added"),
            std::vector<std::string>{
                R"({"product":"shops","provider_account":"acct-1","provider_ext":"ext.dns","zone":"example.com"})"});
  EXPECT_EQ(events("dns.zone_added", "dedupe_key"), std::vector<std::string>{"zone:" + *id + ":added"});

  struct Case {
    std::string zone;
    Error want;
    std::string text;
  };
  // Normalising comes before the lookup: "..EXAMPLE.com.." loses its outer dots and capitals and
  // meets the row registered above. A name of nothing but dots and spaces gets the same refusal as
  // a single label.
  const Case cases[] = {
      {"example.com", ErrZoneExists, "store: that zone is already registered"},
      {"..EXAMPLE.com..", ErrZoneExists, "store: that zone is already registered"},
      {"localhost", store::ErrInvalidPlanSpec, "store: invalid plan spec: a zone is a fqdn like hosting.example.com"},
      {" ... ", store::ErrInvalidPlanSpec, "store: invalid plan spec: a zone is a fqdn like hosting.example.com"},
  };
  for (const Case& c : cases) {
    auto refused = dns().CreateDNSZone(ctx_, {c.zone, "ext.dns", "", "", false}, "staff");
    EXPECT_TRUE(Is(refused.error(), c.want)) << c.zone << ": " << refused.error().message();
    EXPECT_EQ(refused.error().message(), c.text) << c.zone;
  }
  // The row count and the event count together show that a refusal leaves neither a zone nor an
  // event behind.
  EXPECT_EQ(Count("SELECT count(*) FROM dns_zones"), 1);
  EXPECT_EQ(events("dns.zone_added").size(), 1u);
}

TEST_F(ZonesTest, ARegistrationRacingAnotherIsRefusedByTheUniqueDomain) {
  // The hook is declared before the store that holds its address, so it is destroyed after it. It
  // is filled in only once that store is open, which keeps the opening from starting the race.
  std::function<void(std::string_view)> hook;
  auto racing = HookedStore(&hook);
  ASSERT_NE(racing, nullptr);
  // The rival registers through st_, not through the hooked store, so its own batch cannot set off
  // the hook again. It is committed before the first batch of the losing call, too late for a
  // check made ahead of that batch.
  hook = quarnel::testing::AtFirstBatch([&] { create("apps.example.com"); });
  auto lost = DNSStore(*racing, nullptr).CreateDNSZone(ctx_, {"apps.example.com", "ext.dns", "", "", false}, "staff");
  // The loser gets the same error as a plain repeat, so a caller need not tell a race from a name
  // that was taken long ago.
  EXPECT_TRUE(Is(lost.error(), ErrZoneExists)) << lost.error().message();
  EXPECT_EQ(Count("SELECT count(*) FROM dns_zones"), 1);
}

TEST_F(ZonesTest, AChangedBindingClearsTheVerifiedReference) {
  const std::string id = create("apps.example.com", "ext.dns", "acct-1");
  ASSERT_FALSE(dns().SetZoneProviderRef(ctx_, id, "pz-1", "acct-1", "staff"));
  EXPECT_EQ(zone(id).ProviderZoneRef, "pz-1");
  EXPECT_EQ(events("dns.zone_verified"),
            std::vector<std::string>{R"({"provider_account":"acct-1","provider_zone_ref":"pz-1"})"});

  struct Case {
    std::string label;
    DNSZoneChange change;
    std::string ref_after;
    bool rebind_needed;
  };
  // The cases run in order on one zone, each starting from what the last one left. The second
  // loses pz-1 and so needs a rebind. The third changes the account again, but the reference is
  // already empty, so rebind_needed is false: it reports a lost reference, not just a changed
  // binding.
  const Case cases[] = {
      {"the product alone", {"ext.dns", "acct-1", "gold", true, "paused"}, "pz-1", false},
      {"another account", {"ext.dns", "acct-2", "gold", true, "active"}, "", true},
      {"back to the first account, unverified", {"ext.dns", "acct-1", "", false, "active"}, "", false},
  };
  for (const Case& c : cases) {
    clock_.Advance(std::chrono::milliseconds(1));
    Error err = dns().UpdateDNSZone(ctx_, id, c.change, "staff");
    // A failure ends the test here, since the later cases build on this update.
    ASSERT_FALSE(err) << c.label << ": " << err.message();
    DNSZone z = zone(id);
    EXPECT_EQ(z.ProviderZoneRef, c.ref_after) << c.label;
    EXPECT_EQ(z.ProviderAccount, c.change.ProviderAccount) << c.label;
    EXPECT_EQ(z.Status, c.change.Status) << c.label;
    EXPECT_EQ(z.Product, c.change.Product) << c.label;
    EXPECT_EQ(z.OfferSubdomains, c.change.OfferSubdomains) << c.label;
    // Earlier cases left events of the same type, so the last one is taken as the event of this
    // update.
    nlohmann::json data = nlohmann::json::parse(events("dns.zone_updated").back());
    EXPECT_EQ(data["rebind_needed"], c.rebind_needed) << c.label;
    EXPECT_EQ(data["offer_subdomains"], c.change.OfferSubdomains) << c.label;
    EXPECT_EQ(data["status"], c.change.Status) << c.label;
  }
  // Another extension clears it too.
  ASSERT_FALSE(dns().SetZoneProviderRef(ctx_, id, "pz-2", "acct-1", "staff"));
  clock_.Advance(std::chrono::milliseconds(1));
  // Only the extension differs from the state the last case left. The reference had to be set
  // again just before, since with an empty one there would be nothing to clear and rebind_needed
  // would be false.
  ASSERT_FALSE(dns().UpdateDNSZone(ctx_, id, {"ext.other", "acct-1", "", false, "active"}, "staff"));
  EXPECT_EQ(zone(id).ProviderZoneRef, "");
  EXPECT_EQ(nlohmann::json::parse(events("dns.zone_updated").back())["rebind_needed"], true);
}

TEST_F(ZonesTest, RefusedAndLostUpdatesChangeNothing) {
  const std::string id = create("apps.example.com", "ext.dns", "acct-1");
  ASSERT_FALSE(dns().SetZoneProviderRef(ctx_, id, "pz-1", "acct-1", "staff"));
  struct Case {
    std::string label, zone_id, status;
    Error want;
    std::string text;
  };
  // The status must match exactly: an empty one is not given a default and capitals are not
  // folded. The unknown zone comes with a valid status, so that its refusal can only come from the
  // missing row.
  const Case cases[] = {
      {"an unknown status", id, "retired", store::ErrInvalidPlanSpec,
       "store: invalid plan spec: status is active or paused"},
      {"no status", id, "", store::ErrInvalidPlanSpec, "store: invalid plan spec: status is active or paused"},
      {"status in capitals", id, "Active", store::ErrInvalidPlanSpec,
       "store: invalid plan spec: status is active or paused"},
      {"an unknown zone", "zone_missing", "active", ErrNoSuchZone, "store: no such zone"},
  };
  for (const Case& c : cases) {
    // Each refused update also asks for another extension and an empty account, so a partial write
    // would show in the checks at the end of the test.
    Error err = dns().UpdateDNSZone(ctx_, c.zone_id, {"ext.other", "", "", false, c.status}, "staff");
    EXPECT_TRUE(Is(err, c.want)) << c.label << ": " << err.message();
    EXPECT_EQ(err.message(), c.text) << c.label;
  }
  EXPECT_TRUE(Is(dns().SetZoneProviderRef(ctx_, "zone_missing", "pz", "a", "staff"), ErrNoSuchZone));

  // A verification committed between the update's read and its batch wins.
  std::function<void(std::string_view)> hook;
  auto racing = HookedStore(&hook);
  ASSERT_NE(racing, nullptr);
  hook = quarnel::testing::AtFirstBatch([&] {
    clock_.Advance(std::chrono::milliseconds(1));
    ASSERT_FALSE(dns().SetZoneProviderRef(ctx_, id, "pz-new", "acct-1", "staff"));
  });
  // The update has read the zone with pz-1, but its batch meets a row that now holds pz-new. It is
  // neither retried nor merged: the caller gets the failed precondition and has to read again.
  Error lost = DNSStore(*racing, nullptr).UpdateDNSZone(ctx_, id, {"ext.other", "", "", false, "paused"}, "staff");
  EXPECT_TRUE(Is(lost, dovrindb::ErrCASPrecondition)) << lost.message();
  DNSZone z = zone(id);
  // These values answer for the refused cases above as well as for the lost race, as all of them
  // asked for ext.other.
  EXPECT_EQ(z.ProviderExt, "ext.dns");
  EXPECT_EQ(z.ProviderZoneRef, "pz-new");
  EXPECT_EQ(z.Status, "active");
  // The event goes the way of the row change: a batch that loses its precondition leaves no event
  // either.
  EXPECT_TRUE(events("dns.zone_updated").empty());
}

TEST_F(ZonesTest, ALedgerRowBlocksDeletionUntilItIsRemoved) {
  const std::string id = create("apps.example.com");
  auto rec = dns().AddDNSRecord(ctx_, {id, "shop", "CNAME", "", 300, "", ""}, "staff");
  ASSERT_TRUE(rec.ok()) << rec.error().message();

  Error refused = dns().DeleteDNSZone(ctx_, id, "staff");
  EXPECT_TRUE(Is(refused, ErrDNSZoneReferenced)) << refused.message();
  EXPECT_EQ(refused.message(),
            "store: DNS zone is still referenced by 1 DNS record(s) \u2014 rebind the plans and let the ledger empty "
            "first");
  EXPECT_EQ(Count("SELECT count(*) FROM dns_zones"), 1);

  ASSERT_FALSE(dns().RemoveDNSRecord(ctx_, *rec, "staff"));
  // The removal's dedupe key ends in the clock's time, so the clock is set to make that key exact.
  // The key of a registration has no time in it.
  clock_.Set(9000);
  ASSERT_FALSE(dns().DeleteDNSZone(ctx_, id, "staff"));
  EXPECT_EQ(Count("SELECT count(*) FROM dns_zones"), 0);
  // The payload keeps the domain name, which can no longer be looked up once the row is gone.
  EXPECT_EQ(events("dns.zone_removed"), std::vector<std::string>{R"({"zone":"apps.example.com"})"});
  EXPECT_EQ(events("dns.zone_removed", "dedupe_key"), std::vector<std::string>{"zone:" + id + ":removed:9000"});
  // Deleting a second time is an error, not a silent success.
  EXPECT_TRUE(Is(dns().DeleteDNSZone(ctx_, id, "staff"), ErrNoSuchZone));
}

TEST_F(ZonesTest, TheListCountsEachZonesRowsOldestZoneFirst) {
  // The zones are registered as late, early, middle at 5001, 1001 and 3001. The expected order
  // early, middle, late differs from both the order of insertion and the alphabetical one, so only
  // sorting by creation time can produce it.
  clock_.Set(5000);
  const std::string late = create("late.example.com");
  clock_.Set(1000);
  const std::string early = create("early.example.com");
  clock_.Set(3000);
  const std::string middle = create("middle.example.com");
  for (const char* name : {"a", "b", "c"}) {
    ASSERT_TRUE(dns().AddDNSRecord(ctx_, {middle, name, "A", "192.0.2.1", 300, "", ""}, "staff").ok());
  }
  ASSERT_TRUE(dns().AddDNSRecord(ctx_, {late, "a", "A", "192.0.2.1", 300, "", ""}, "staff").ok());

  auto list = dns().ListDNSZones(ctx_);
  ASSERT_TRUE(list.ok()) << list.error().message();
  std::vector<std::pair<std::string, int64_t>> got;
  for (const DNSZone& z : *list) got.emplace_back(z.ZoneID, z.Records);
  // The zone without records stays in the list with a count of 0 instead of dropping out.
  EXPECT_EQ(got, (std::vector<std::pair<std::string, int64_t>>{{early, 0}, {middle, 3}, {late, 1}}));
  // A zone without rows leaves its count out.
  EXPECT_EQ(json::Encode(list->front()).find("records"), std::string::npos);
  EXPECT_NE(json::Encode((*list)[1]).find(R"("records":3)"), std::string::npos);

  // One count that fails leaves its zone at 0 and the others counted.
  std::vector<std::string> sent;
  // The text picks out the count statement of the middle zone alone. It has to match the statement
  // as the store writes it, spacing included; otherwise nothing is refused and the zone shows 3
  // below.
  auto refusing = RecordingStore(&sent, "FROM dns_records WHERE zone_id=" + Lit(middle));
  ASSERT_NE(refusing, nullptr);
  auto partial = DNSStore(*refusing, nullptr).ListDNSZones(ctx_);
  ASSERT_TRUE(partial.ok()) << partial.error().message();
  got.clear();
  for (const DNSZone& z : *partial) got.emplace_back(z.ZoneID, z.Records);
  // The late zone comes after the refused one and still has its 1, so a failed count does not stop
  // the counting.
  EXPECT_EQ(got, (std::vector<std::pair<std::string, int64_t>>{{early, 0}, {middle, 0}, {late, 1}}));
}

}  // namespace
}  // namespace quarnel::dns
