#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include "base/format.h"
#include "dns/store.h"
#include "dovrin-db-clients/literal.h"
#include "store/cells.h"
#include "testing/engine_db.h"

namespace quarnel::dns {
namespace {

using dovrindb::Lit;

TEST(ValidSubdomain, ReservedAndFormat) {
  struct Case {
    std::string label;
    Error want;  // none: accepted
  };
  const Case cases[] = {
      {"www", ErrNameReserved},
      {"  WWW ", ErrNameReserved},
      {"Portal", ErrNameReserved},
      {"@", ErrNameReserved},
      {"ns", ErrNameReserved},
      {"NS1", ErrNameReserved},
      {"ns3", ErrNameReserved},   // "ns" and one more character
      {"nsab", ErrNameReserved},  // and two
      {"nsabc", Error()},
      {"ab", ErrSubdomainFormat},
      {"-abc", ErrSubdomainFormat},
      {"abc-", ErrSubdomainFormat},
      {"a_bc", ErrSubdomainFormat},
      {"a.bc", ErrSubdomainFormat},
      {std::string(64, 'a'), ErrSubdomainFormat},
      {std::string(63, 'a'), Error()},
      {"a-b", Error()},
      {" Shop-1 ", Error()},
  };
  for (const Case& c : cases) {
    Error err = ValidSubdomain(c.label);
    if (c.want) {
      EXPECT_TRUE(Is(err, c.want)) << c.label << ": " << err.message();
    } else {
      EXPECT_FALSE(err) << c.label << ": " << err.message();
    }
  }
  for (std::string_view l : {"www", "mail", "smtp", "imap", "pop", "ns", "ns1", "ns2", "api", "cp", "admin", "apt",
                             "docs", "status", "portal", "@"}) {
    EXPECT_TRUE(Is(ValidSubdomain(l), ErrNameReserved)) << l;
  }
}

// The pattern alone, as the writers that test a label without the reserved
// set use it: lower case only, no trimming.
TEST(ValidSubdomain, Pattern) {
  struct Case {
    std::string text;
    bool match;
  };
  const Case cases[] = {
      {"", false},         {"a", false},  {"abc", true},
      {"a-b", true},       {"-ab", false}, {"ab-", false},
      {"Abc", false},      {"a_b", false}, {"a.b", false},
      {std::string(63, 'x'), true},        {std::string(64, 'x'), false},
      {"req\n", false},
  };
  for (const Case& c : cases) EXPECT_EQ(std::regex_match(c.text, kSubdomainPattern), c.match) << c.text;
}

class LedgerTest : public quarnel::testing::StoreDbTest {
 protected:
  void SetUp() override {
    StoreDbTest::SetUp();
    Exec("INSERT INTO dns_zones (zone_id, zone, provider_ext, provider_account, provider_zone_ref, status, "
         "offer_subdomains, product, created, updated) VALUES ('zone_a','apps.example.com','ext.dns','acct','ref',"
         "'paused',1,'',1,1)");
    Exec("INSERT INTO subscriptions (sub_id, owner_org, payer_org, plan_id, plan_revision, status, billed) VALUES "
         "('sub_1','org_owner','org_payer','plan_1',1,'signup',1)");
  }
  void Exec(const std::string& stmt) {
    Error err = conn().Exec(ctx_, stmt);
    ASSERT_FALSE(err) << err.message() << "\n" << stmt;
  }
  DNSStore dns() { return DNSStore(*st_, nullptr); }
};

TEST_F(LedgerTest, AddNormalisesAndRecordsTheOwner) {
  clock_.Set(5000);
  auto id = dns().AddDNSRecord(ctx_, {"zone_a", "  Shop ", "cname", "", 300, "", "sub_1"}, "signup:a@b.c");
  ASSERT_TRUE(id.ok()) << id.error().message();
  EXPECT_TRUE(std::regex_match(*id, std::regex("^rec_[0-9a-f]{20}$"))) << *id;

  auto rows = dns().ListDNSRecords(ctx_, "zone_a");
  ASSERT_TRUE(rows.ok()) << rows.error().message();
  ASSERT_EQ(rows->size(), 1u);
  const DNSRecord& r = (*rows)[0];
  EXPECT_EQ(r.RecordID, *id);
  EXPECT_EQ(r.Name, "shop");
  EXPECT_EQ(r.Type, "CNAME");
  EXPECT_EQ(r.TTLSeconds, 300);
  EXPECT_EQ(r.SubID, "sub_1");
  EXPECT_EQ(r.Created, 5000);
  EXPECT_EQ(json::Encode(r), Format(R"({"record_id":"%s","zone_id":"zone_a","name":"shop","rtype":"CNAME",)"
                                    R"("value":"","ttl_seconds":300,"sub_id":"sub_1","created":5000})",
                                    *id));

  auto ev = conn().Query(ctx_,
                         "SELECT aggregate, aggregate_id, actor, org_id, dedupe_key, data FROM events WHERE "
                         "event_type = 'dns.record_added'");
  ASSERT_TRUE(ev.ok()) << ev.error().message();
  ASSERT_EQ(ev->Rows.size(), 1u);
  std::vector<std::string> got;
  for (const auto& cell : ev->Rows[0]) got.push_back(store::cellText(cell));
  EXPECT_EQ(got, (std::vector<std::string>{"dns_zone", "zone_a", "signup:a@b.c", "org_owner", "rec:" + *id + ":added",
                                           R"({"name":"shop","sub_id":"sub_1","type":"CNAME","value":""})"}));
}

TEST_F(LedgerTest, RefusalsWriteNothing) {
  ASSERT_TRUE(dns().AddDNSRecord(ctx_, {"zone_a", "shop", "CNAME", "", 300, "", "sub_1"}, "t").ok());
  struct Case {
    NewDNSRecord rec;
    Error want;
  };
  const Case cases[] = {
      {{"zone_missing", "shop", "CNAME", "", 300, "", "sub_1"}, ErrNoSuchZone},
      {{"zone_a", "SHOP", "cname", "x", 300, "ref", ""}, ErrNameInUse},
  };
  for (const Case& c : cases) {
    auto id = dns().AddDNSRecord(ctx_, c.rec, "t");
    EXPECT_TRUE(Is(id.error(), c.want)) << c.rec.ZoneID << ": " << id.error().message();
  }
  EXPECT_EQ(Count("SELECT count(*) FROM dns_records"), 1);
  EXPECT_EQ(Count("SELECT count(*) FROM events WHERE event_type = 'dns.record_added'"), 1);

  // The ledger's own test is by name and type: another type of the same
  // name is a row of its own, and the signup's check by name alone sees it.
  ASSERT_TRUE(dns().AddDNSRecord(ctx_, {"zone_a", "shop", "A", "192.0.2.1", 300, "", "sub_1"}, "t").ok());
  EXPECT_EQ(Count("SELECT count(*) FROM dns_records WHERE name = 'shop'"), 2);
}

TEST_F(LedgerTest, ListsOldestFirstAndReadsZones) {
  clock_.Set(3000);
  ASSERT_TRUE(dns().AddDNSRecord(ctx_, {"zone_a", "late", "CNAME", "", 300, "", ""}, "t").ok());
  Exec("INSERT INTO dns_records (record_id, zone_id, name, rtype, value, ttl_seconds, provider_ref, sub_id, created) "
       "VALUES ('rec_early','zone_a','early','A','192.0.2.9',300,'p1','',1000)");
  auto rows = dns().ListDNSRecords(ctx_, "zone_a");
  ASSERT_TRUE(rows.ok()) << rows.error().message();
  ASSERT_EQ(rows->size(), 2u);
  EXPECT_EQ((*rows)[0].Name, "early");
  EXPECT_EQ((*rows)[0].ProviderRef, "p1");
  EXPECT_EQ((*rows)[1].Name, "late");
  EXPECT_TRUE(dns().ListDNSRecords(ctx_, "zone_other")->empty());

  auto zone = dns().ZoneByID(ctx_, "zone_a");
  ASSERT_TRUE(zone.ok() && zone->has_value());
  EXPECT_EQ((*zone)->Zone, "apps.example.com");
  EXPECT_EQ((*zone)->Status, "paused");
  EXPECT_TRUE((*zone)->OfferSubdomains);
  auto none = dns().ZoneByID(ctx_, "zone_missing");
  ASSERT_TRUE(none.ok());
  EXPECT_FALSE(none->has_value());
}

}  // namespace
}  // namespace quarnel::dns
