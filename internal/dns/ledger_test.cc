/*
 * Checks the rules for labels and then the ledger on a real database: what an add stores in the
 * record, key and event tables, what it refuses, and how it behaves when another writer commits in
 * between. Races are staged in one thread: a hooked store runs a competing write just before its
 * first batch, after its reads are done. The last fixture adds a fake provider and checks which
 * records go when a node is removed.
 */
#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include "base/format.h"
#include "dns/store.h"
#include "dovrin-db-clients/literal.h"
#include "store/cells.h"
#include "dovrin-db-clients/errors.h"
#include "store/store.h"
#include "testing/engine_db.h"
#include "testing/fake_providers.h"

namespace quarnel::dns {
namespace {

using dovrindb::Lit;

TEST(ValidSubdomain, ReservedAndFormat) {
  struct Case {
    std::string label;
    Error want;  // none: accepted
  };
  // The cases mark the limits: 63 characters pass and 64 do not, two letters are too few, and "ns"
  // stops being reserved once three characters follow it. Padding and capitals are accepted
  // because the label is normalised first.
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
    // An empty error is false, so a case with Error() takes the other branch and demands
    // acceptance.
    if (c.want) {
      EXPECT_TRUE(Is(err, c.want)) << c.label << ": " << err.message();
    } else {
      EXPECT_FALSE(err) << c.label << ": " << err.message();
    }
  }
  // Names each reserved label again, so that dropping one from the list is noticed even where the
  // pattern alone would accept it, as with "mail".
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
  // The whole text has to match. The last case guards the end of the pattern: a trailing newline
  // must not slip through.
  const Case cases[] = {
      {"", false},
      {"a", false},
      {"abc", true},
      {"a-b", true},
      {"-ab", false},
      {"ab-", false},
      {"Abc", false},
      {"a_b", false},
      {"a.b", false},
      {std::string(63, 'x'), true},
      {std::string(64, 'x'), false},
      {"req\n", false},
  };
  for (const Case& c : cases) EXPECT_EQ(std::regex_match(c.text, kSubdomainPattern), c.match) << c.text;
}

class LedgerTest : public quarnel::testing::StoreDbTest {
 protected:
  void SetUp() override {
    StoreDbTest::SetUp();
    // The zone is paused on purpose of the checks below: the ledger only asks whether the zone row
    // exists, so adds succeed whatever its status.
    Exec(
        "INSERT INTO dns_zones (zone_id, zone, provider_ext, provider_account, provider_zone_ref, status, "
        "offer_subdomains, product, created, updated) VALUES ('zone_a','apps.example.com','ext.dns','acct','ref',"
        "'paused',1,'',1,1)");
    // Owner and payer differ, so the organisation found in an event shows which of the two was
    // recorded.
    Exec(
        "INSERT INTO subscriptions (sub_id, owner_org, payer_org, plan_id, plan_revision, status, billed) VALUES "
        "('sub_1','org_owner','org_payer','plan_1',1,'signup',1)");
  }
  void Exec(const std::string& stmt) {
    Error err = conn().Exec(ctx_, stmt);
    ASSERT_FALSE(err) << err.message() << "\n" << stmt;
  }
  // No provider is given, so what these tests do stays in the database.
  DNSStore dns() { return DNSStore(*st_, nullptr); }
  // The key rows, as "rec_key -> record_id".
  std::vector<std::string> keys() {
    std::vector<std::string> out;
    auto rs = conn().Query(ctx_, "SELECT rec_key, record_id FROM dns_record_keys");
    EXPECT_TRUE(rs.ok()) << rs.error().message();
    if (!rs.ok()) return out;
    for (const auto& r : rs->Rows) out.push_back(store::cellText(r[0]) + " -> " + store::cellText(r[1]));
    return out;
  }
};

TEST_F(LedgerTest, AddNormalisesAndRecordsTheOwner) {
  clock_.Set(5000);
  auto id = dns().AddDNSRecord(ctx_, {"zone_a", "  Shop ", "cname", "", 300, "", "sub_1"}, "signup:a@b.c");
  ASSERT_TRUE(id.ok()) << id.error().message();
  // Ten random bytes written in hex make the 20 digits after "rec_".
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
  EXPECT_EQ(keys(), std::vector<std::string>{"zone_a|shop|CNAME -> " + *id});
  // The encoded record keeps the empty value but has no field for the provider reference.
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
  // The event holds the normalised name and type and the owner's organisation, not the payer's.
  // The keys of the data come out in alphabetical order and not in the order they were set.
  EXPECT_EQ(got, (std::vector<std::string>{"dns_zone", "zone_a", "signup:a@b.c", "org_owner", "rec:" + *id + ":added",
                                           R"({"name":"shop","sub_id":"sub_1","type":"CNAME","value":""})"}));
}

TEST_F(LedgerTest, RefusalsWriteNothing) {
  ASSERT_TRUE(dns().AddDNSRecord(ctx_, {"zone_a", "shop", "CNAME", "", 300, "", "sub_1"}, "t").ok());
  struct Case {
    NewDNSRecord rec;
    Error want;
  };
  // The second case differs from the existing row in case, value, reference and subscription. It
  // is refused all the same, since only zone, normalised name and type count.
  const Case cases[] = {
      {{"zone_missing", "shop", "CNAME", "", 300, "", "sub_1"}, ErrNoSuchZone},
      {{"zone_a", "SHOP", "cname", "x", 300, "ref", ""}, ErrNameInUse},
  };
  for (const Case& c : cases) {
    auto id = dns().AddDNSRecord(ctx_, c.rec, "t");
    EXPECT_TRUE(Is(id.error(), c.want)) << c.rec.ZoneID << ": " << id.error().message();
  }
  // The one row and the one event are those of the first add, so the refusals left neither.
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
  // Written directly to get a creation time of 1000, older than the row added before it at 3000.
  // Age, not insertion, must decide the order.
  Exec(
      "INSERT INTO dns_records (record_id, zone_id, name, rtype, value, ttl_seconds, provider_ref, sub_id, created) "
      "VALUES ('rec_early','zone_a','early','A','192.0.2.9',300,'p1','',1000)");
  auto rows = dns().ListDNSRecords(ctx_, "zone_a");
  ASSERT_TRUE(rows.ok()) << rows.error().message();
  ASSERT_EQ(rows->size(), 2u);
  EXPECT_EQ((*rows)[0].Name, "early");
  EXPECT_EQ((*rows)[0].ProviderRef, "p1");
  EXPECT_EQ((*rows)[1].Name, "late");
  // An unknown zone lists as empty and is not an error.
  EXPECT_TRUE(dns().ListDNSRecords(ctx_, "zone_other")->empty());

  auto zone = dns().ZoneByID(ctx_, "zone_a");
  ASSERT_TRUE(zone.ok() && zone->has_value());
  EXPECT_EQ((*zone)->Zone, "apps.example.com");
  EXPECT_EQ((*zone)->Status, "paused");
  EXPECT_TRUE((*zone)->OfferSubdomains);
  auto none = dns().ZoneByID(ctx_, "zone_missing");
  // A zone that does not exist is a successful read without a value, so callers must test both the
  // result and the optional inside it.
  ASSERT_TRUE(none.ok());
  EXPECT_FALSE(none->has_value());
}

TEST_F(LedgerTest, TwoAddsOfOneNameAtOnceLeaveOneRowAndOneKey) {
  // The second store has read the ledger empty when the first commits.
  std::function<void(std::string_view)> hook;
  auto racing = HookedStore(&hook);
  ASSERT_NE(racing, nullptr);
  std::string first;
  // The competing add commits after the second store has found the name free, so only the unique
  // key can still stop the second one.
  hook = quarnel::testing::AtFirstBatch([&] {
    auto id = dns().AddDNSRecord(ctx_, {"zone_a", "shop", "CNAME", "", 300, "", "sub_1"}, "signup:a@b.c");
    ASSERT_TRUE(id.ok()) << id.error().message();
    first = *id;
  });
  // " SHOP" and "cname" normalise to the key zone_a|shop|CNAME that the first add has just taken.
  auto second = DNSStore(*racing, nullptr).AddDNSRecord(ctx_, {"zone_a", " SHOP", "cname", "", 300, "", "sub_2"},
                                                        "signup:d@e.f");
  EXPECT_TRUE(Is(second.error(), ErrNameInUse)) << second.error().message();
  EXPECT_EQ(second.error().message(), "store: that name is already in use in this zone");
  // The loser's row, key and event were in one batch, so the collision on the key undid all three.
  EXPECT_EQ(Column("SELECT record_id FROM dns_records"), std::vector<std::string>{first});
  EXPECT_EQ(keys(), std::vector<std::string>{"zone_a|shop|CNAME -> " + first});
  EXPECT_EQ(Count("SELECT count(*) FROM events WHERE event_type = 'dns.record_added'"), 1);
}

TEST_F(LedgerTest, AReservationSwappedForItsPublishedRowLeavesOneRowThroughout) {
  auto reserved = dns().AddDNSRecord(ctx_, {"zone_a", "shop", "CNAME", "", 300, "", "sub_1"}, "signup:a@b.c");
  ASSERT_TRUE(reserved.ok()) << reserved.error().message();
  auto rows = dns().ListDNSRecords(ctx_, "zone_a");
  ASSERT_TRUE(rows.ok() && rows->size() == 1u);

  // Another writer claiming the name at any moment of the swap is refused.
  auto claim = [&] {
    auto id = dns().AddDNSRecord(ctx_, {"zone_a", "shop", "CNAME", "x", 300, "", "sub_2"}, "saga");
    EXPECT_TRUE(Is(id.error(), ErrNameInUse)) << id.error().message();
    EXPECT_EQ(Count("SELECT count(*) FROM dns_records WHERE name = 'shop'"), 1);
  };
  std::function<void(std::string_view)> hook;
  auto swapping = HookedStore(&hook);
  ASSERT_NE(swapping, nullptr);
  hook = quarnel::testing::AtFirstBatch(claim);
  // Gives the published row a later creation time than the reservation it replaces.
  clock_.Advance(std::chrono::milliseconds(1));
  Result<std::string> published = swapping->WithConn(ctx_, [&](dovrindb::Conn& c) -> Result<std::string> {
    // Passing the reservation's id lets the read accept that row and no other.
    auto add = addRecordStatements(ctx_, c, swapping->Time(),
                                   {"zone_a", "shop", "CNAME", "n-abc.apps.example.com.", 300, "pref-1", "sub_1"},
                                   "saga", rows->front().RecordID);
    if (!add.ok()) return add.error();
    // The removal goes first in the batch because it frees the key; an insert ahead of it would
    // collide with the reservation's own key.
    std::vector<std::string> batch = removeRecordStatements(rows->front(), swapping->Time(), "saga");
    batch.insert(batch.end(), add->Stmts.begin(), add->Stmts.end());
    if (Error err = addRefusal(c.Atomic(ctx_, batch))) return err;
    return add->RecordID;
  });
  ASSERT_TRUE(published.ok()) << published.error().message();
  claim();

  auto after = dns().ListDNSRecords(ctx_, "zone_a");
  ASSERT_TRUE(after.ok() && after->size() == 1u);
  EXPECT_EQ(after->front().RecordID, *published);
  EXPECT_EQ(after->front().ProviderRef, "pref-1");
  // The key moved on to the new record, so the name stays claimed after the swap.
  EXPECT_EQ(keys(), std::vector<std::string>{"zone_a|shop|CNAME -> " + *published});
  EXPECT_EQ(Count("SELECT count(*) FROM events WHERE event_type = 'dns.record_removed'"), 1);

  // Without naming the row it replaces, the add is refused like any other.
  auto refused = swapping->WithConn(ctx_, [&](dovrindb::Conn& c) {
    return addRecordStatements(ctx_, c, swapping->Time(), {"zone_a", "shop", "CNAME", "", 300, "", ""}, "saga");
  });
  EXPECT_TRUE(Is(refused.error(), ErrNameInUse)) << refused.error().message();
}

TEST_F(LedgerTest, ARowFromBeforeTheKeysKeepsItsNameClaimedAndItsRemovalSparesTheKey) {
  auto keyed = dns().AddDNSRecord(ctx_, {"zone_a", "shop", "CNAME", "", 300, "", "sub_1"}, "t");
  ASSERT_TRUE(keyed.ok());
  // Both rows are written directly and so have no key: one holds a name of its own, the other
  // repeats the name and type of the keyed row.
  Exec(
      "INSERT INTO dns_records (record_id, zone_id, name, rtype, value, ttl_seconds, provider_ref, sub_id, created) "
      "VALUES ('rec_unkeyed','zone_a','www','A','192.0.2.1',300,'','',1),"
      "('rec_twin','zone_a','shop','CNAME','',300,'','',1)");
  // No key exists for this name, so the refusal comes from the read of the rows alone.
  EXPECT_TRUE(Is(dns().AddDNSRecord(ctx_, {"zone_a", "www", "A", "192.0.2.2", 300, "", ""}, "t").error(),
                 ErrNameInUse));
  // The twin has the same zone, name and type as the keyed row. Its removal must go by record id,
  // or it would take away the key that belongs to the other row.
  ASSERT_FALSE(dns().RemoveDNSRecord(ctx_, "rec_twin", "t"));
  EXPECT_EQ(keys(), std::vector<std::string>{"zone_a|shop|CNAME -> " + *keyed});
  EXPECT_TRUE(Is(dns().AddDNSRecord(ctx_, {"zone_a", "shop", "CNAME", "", 300, "", ""}, "t").error(), ErrNameInUse));
}

// The node clean-up over a fake DNS provider; its refusals are the fleet's
// node deletion tests.
class NodeDNSTest : public LedgerTest {
 protected:
  void SetUp() override {
    LedgerTest::SetUp();
    // Gives the zone a reference, which a delete at the provider has to name. The provider's zone
    // is the parent example.com, so names sent there end in ".apps".
    Exec("UPDATE dns_zones SET provider_ext='ext.dns', provider_zone_ref='pz-1' WHERE zone_id='zone_a'");
    provider_.AddDNSZone("ext.dns", "acct", "pz-1", "example.com");
  }
  // A platform record of `label`, published at the provider and in the ledger.
  std::string platformRecord(const std::string& label) {
    auto reply = provider_.Invoke(
        ctx_, {"ext.dns", "upsert_record",
               nlohmann::json{{"account", "acct"}, {"zone_ref", "pz-1"}, {"name", label + ".apps"}, {"type", "A"},
                              {"value", "192.0.2.7"}, {"ttl_seconds", 300}}
                   .dump()});
    EXPECT_TRUE(reply.ok());
    const std::string ref = nlohmann::json::parse(reply.ok() ? *reply : "{}")["record"].value("provider_ref", "");
    // The reference from the reply is stored in the row, and the empty subscription marks the
    // record as the platform's own.
    auto id = dns().AddDNSRecord(ctx_, {"zone_a", label, "A", "192.0.2.7", 300, ref, ""}, "saga");
    EXPECT_TRUE(id.ok()) << id.error().message();
    return id.ok() ? *id : "";
  }
  quarnel::testing::FakeProviders provider_;
};

TEST_F(NodeDNSTest, ALabelSharedWithAnotherNodeKeepsItsRecord) {
  Exec("INSERT INTO nodes (name) VALUES ('edge-1')");
  const std::vector<std::string> ids = Column("SELECT xid FROM nodes");
  ASSERT_EQ(ids.size(), 1u);
  // The next step depends on the full length: labels of such ids are cut from position 13 on.
  ASSERT_EQ(ids[0].size(), 26u);
  // Another node whose id has the same random characters.
  const std::string leaving = std::string(13, 'z') + ids[0].substr(13);
  ASSERT_EQ(nodeLabel(leaving), nodeLabel(ids[0]));
  const std::string rec = platformRecord(nodeLabel(ids[0]));

  // Succeeds without removing anything: edge-1 still answers under this label, and deleting the
  // record would cut it off.
  ASSERT_FALSE(DNSStore(*st_, &provider_).removeNodeDNS(ctx_, leaving, "alice"));
  EXPECT_EQ(Column("SELECT record_id FROM dns_records"), std::vector<std::string>{rec});
  EXPECT_EQ(provider_.Records("ext.dns").size(), 1u);
  EXPECT_TRUE(provider_.Requests("ext.dns", "delete_record").empty());
}

TEST_F(NodeDNSTest, DoneRemovesTheRowAndItsKey) {
  // A short id, whose label is its first 12 characters in lower case. No row in nodes shares it,
  // so the record may go.
  const std::string node = "NODE0123456789AB";
  const std::string label = "n-node01234567";
  const std::string rec = platformRecord(label);
  // Has the same label but belongs to a subscription. Node removal must leave it alone, even
  // though it carries a provider reference.
  const std::string subscribed = *dns().AddDNSRecord(ctx_, {"zone_a", label, "CNAME", "x.", 300, "p", "sub_1"}, "t");
  provider_.SetDeleteStatus("ext.dns", "done");

  ASSERT_FALSE(DNSStore(*st_, &provider_).removeNodeDNS(ctx_, node, "alice"));
  EXPECT_EQ(Column("SELECT record_id FROM dns_records"), std::vector<std::string>{subscribed});
  EXPECT_EQ(keys(), std::vector<std::string>{"zone_a|" + label + "|CNAME -> " + subscribed});
  EXPECT_TRUE(provider_.Records("ext.dns").empty());
  // Exactly one delete, for the reference the fake provider gave to the platform record; the
  // subscription's "p" was not sent.
  EXPECT_EQ(provider_.Requests("ext.dns", "delete_record"),
            std::vector<std::string>{R"({"account":"acct","zone_ref":"pz-1","record_ref":"prec-1"})"});
  // The event names the caller that was passed in.
  EXPECT_EQ(Column("SELECT actor FROM events WHERE event_type = 'dns.record_removed'"),
            std::vector<std::string>{"alice"});
  // The name is free again.
  EXPECT_TRUE(dns().AddDNSRecord(ctx_, {"zone_a", label, "A", "192.0.2.8", 300, "", ""}, "saga").ok());
}

}  // namespace
}  // namespace quarnel::dns
