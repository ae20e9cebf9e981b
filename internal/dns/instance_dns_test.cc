// The records of hosted instances on a real, migrated database, published
// at a fake DNS provider that records its calls.
#include <gtest/gtest.h>

#include <functional>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/format.h"
#include "base/random.h"
#include "dns/store.h"
#include "dovrin-db-clients/literal.h"
#include "hosting/testing_hosted.h"
#include "store/store.h"
#include "testing/engine_db.h"
#include "testing/fake_providers.h"

namespace quarnel::dns {
namespace {

using dovrindb::Lit;
using quarnel::testing::FakeProviders;

// The zone row and the provider's own zone list are both filled with kExt and kAccount, so a
// reference stored in the ledger can be found at the fake provider.
constexpr const char* kExt = "ext.dns";
constexpr const char* kAccount = "acct";
constexpr const char* kIP = "192.0.2.10";

// Each test looks at two places: the rows of the ledger in the database and the call log of the
// fake provider. Rows can be put in the ledger without a provider call through row(), which makes
// it visible whether the code under test then goes to the provider or not.
class InstanceDNSTest : public hosting::testing::HostedFixture {
 protected:
  void SetUp() override {
    HostedFixture::SetUp();
    // A fatal assertion in the base SetUp only returns from that function, so the flag has to be
    // checked here before node_ and the subscriptions are built on a half-made database.
    if (HasFatalFailure()) return;
    node_ = node("edge-1");
    // Two active subscriptions, so that a test can let sub_2 own or claim a name that sub_1 wants.
    for (const char* sub : {"sub_1", "sub_2"}) subscription(sub, "active", "plan_1");
  }

  // Works on the fixture's own store unless a hooked one is passed. The provider is the same in
  // both cases, so calls made through either store end up in one log.
  DNSStore dns(store::Store* st = nullptr) { return DNSStore(st ? *st : *st_, &provider_); }

  // A verified zone `name`, whose reference the provider lists as a zone
  // named `provider_zone` (none: not listed).
  std::string zone(const std::string& name, const std::string& provider_zone, const std::string& status = "active") {
    // The counter is raised before use, so the first zone is zone_1 and the next line gives it the
    // reference pz-1. EnsureAndRemove rebuilds the reference from the counter and relies on this
    // numbering.
    const std::string id = "zone_" + std::to_string(++zones_);
    const std::string ref = "pz-" + std::to_string(zones_);
    exec(Format("INSERT INTO dns_zones (zone_id, zone, provider_ext, provider_account, provider_zone_ref, status, "
                "offer_subdomains, product, created, updated) VALUES (%s,%s,%s,%s,%s,%s,1,'',1,1)",
                Lit(id), Lit(name), Lit(kExt), Lit(kAccount), Lit(ref), Lit(status)));
    // The row holds its reference either way. An empty provider_zone therefore gives an active
    // zone whose reference the provider does not know, which is the case of a zone withdrawn at
    // the provider.
    if (!provider_zone.empty()) provider_.AddDNSZone(kExt, kAccount, ref, provider_zone);
    return id;
  }
  std::string zoneName(const std::string& zone_id) {
    std::vector<std::string> names = Column("SELECT zone FROM dns_zones WHERE zone_id = " + Lit(zone_id));
    // A test may have deleted the zone row, and front() on an empty vector is undefined, so a zone
    // that is gone reads as an empty name.
    return names.empty() ? "" : names.front();
  }

  InstanceDNS instance(const std::string& zone_id, const std::string& sub = "sub_1", const std::string& label = "shop",
                       const std::string& ip_mode = "shared", const std::string& ip = kIP) {
    // The host name is passed in full: label "shop" in a zone apps.example.com gives
    // shop.apps.example.com, and the store has to cut the zone off again to get the ledger name.
    return {sub, zone_id, label + "." + zoneName(zone_id), ip_mode, ip, node_};
  }
  // The CNAME target is absolute, hence the final dot. A shared instance's row must hold exactly
  // this text as its value.
  std::string nodeRecord(const std::string& zone_id) { return nodeLabel(node_) + "." + zoneName(zone_id) + "."; }

  void row(const std::string& zone_id, const std::string& name, const std::string& type, const std::string& value,
           const std::string& ref, const std::string& sub) {
    // A store with a null provider writes only the ledger. The row still goes through
    // AddDNSRecord, so it gets its key and event, its zone must exist, and a second row of the
    // same name and type fails the assertion below.
    auto id = DNSStore(*st_, nullptr).AddDNSRecord(ctx_, {zone_id, name, type, value, 300, ref, sub}, "test");
    ASSERT_TRUE(id.ok()) << id.error().message();
  }

  // The zone's ledger, oldest first: "name type value sub", "*" after a
  // published row; "-" for an empty value or subscription.
  std::vector<std::string> ledger(const std::string& zone_id) {
    auto rows = DNSStore(*st_, nullptr).ListDNSRecords(ctx_, zone_id);
    EXPECT_TRUE(rows.ok()) << rows.error().message();
    std::vector<std::string> out;
    // A failed read has already been reported above; the loop then runs over an empty vector
    // instead of dereferencing a result that holds no rows.
    for (const DNSRecord& r : rows.ok() ? *rows : std::vector<DNSRecord>{}) {
      out.push_back(Format("%s %s %s %s%s", r.Name, r.Type, r.Value.empty() ? "-" : r.Value,
                           r.SubID.empty() ? "-" : r.SubID, r.ProviderRef.empty() ? "" : " *"));
    }
    return out;
  }

  // The provider calls after the first `from`: "verb" for "zones",
  // "verb name type value" for upserts, "verb" and the reference for deletes.
  std::vector<std::string> calls(size_t from = 0) {
    std::vector<std::string> out;
    std::vector<exthost::ExtensionCall> all = provider_.Calls();
    for (size_t i = from; i < all.size(); ++i) {
      nlohmann::json req = nlohmann::json::parse(all[i].Request, nullptr, false);
      std::string line = all[i].Verb;
      if (all[i].Verb == "upsert_record") {
        line += " " + req.value("name", "") + " " + req.value("type", "") + " " + req.value("value", "");
        // The lifetime and the account are checked here for each upsert listed, so the expected
        // lines of the tests can leave them out.
        EXPECT_EQ(req.value("ttl_seconds", 0), 300);
        EXPECT_EQ(req.value("account", ""), kAccount);
      }
      if (all[i].Verb == "delete_record") line += " " + req.value("record_ref", "");
      out.push_back(line);
    }
    return out;
  }
  // The references the provider holds records under, in order.
  std::vector<std::string> published() {
    std::vector<std::string> out;
    // The name is the one the provider was sent, relative to the provider's zone: "shop" in
    // apps.example.com, held under example.com, is listed as "shop.apps A".
    for (const FakeProviders::ProviderRecord& r : provider_.Records(kExt)) out.push_back(r.Name + " " + r.Type);
    return out;
  }

  FakeProviders provider_;
  // The id that node("edge-1") returned in SetUp. Labels are derived from it and not from the
  // node's name.
  std::string node_;
  // The number of the zone made last; some tests read it to predict the next zone's name or to
  // rebuild the last reference.
  int zones_ = 0;
};

// In the 26 letters A to Z the label skips the first 13 and takes the 12 from N to Y in lower
// case; the last one, Z, is left off. A prefix such as "ins_" is removed before counting. Shorter
// ids give up to 12 characters from their start, so NODE0123456789AB becomes node01234567.
TEST(InstanceLabels, FromTheRandomHalfOfTheID) {
  struct Case {
    std::string got, want;
  };
  const Case cases[] = {
      {instanceHostLabel("ins_ABCDEFGHIJKLMNOPQRSTUVWXYZ"), "i-nopqrstuvwxy"},
      {nodeLabel("abcdefghijklmnopqrstuvwxyz"), "n-nopqrstuvwxy"},
      // Ids of another shape keep their first characters.
      {nodeLabel("NODE0123456789AB"), "n-node01234567"},
      {nodeLabel("node_1"), "n-node_1"},
      {instanceHostLabel("ins_1"), "i-1"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.got, c.want);
}

TEST(InstanceLabels, AThousandIDsOfOneMillisecondGetAThousandLabels) {
  FakeTimeSource clock;
  FakeRandom random(7);
  std::set<std::string> labels, prefixes;
  for (int i = 0; i < 1000; ++i) {
    Result<std::string> id = mintCPID("ins_", random, clock);
    ASSERT_TRUE(id.ok());
    const std::string label = instanceHostLabel(*id);
    // The length is 2 for "i-" plus 12 characters of the id.
    EXPECT_EQ(label.size(), 14u) << label;
    labels.insert(label);
    // The cut takes the 4 characters of "ins_" and the 12 after them. All thousand ids agree
    // there, as the count of 1 below shows, so a label made from the start of the id would be the
    // same for every one of them.
    prefixes.insert(id->substr(0, 4 + 12));
  }
  EXPECT_EQ(labels.size(), 1000u);
  EXPECT_EQ(prefixes.size(), 1u) << "the ids' first characters are their shared mint time";
}

TEST(InstanceLabels, ProviderRelativeNames) {
  struct Case {
    std::string name, zone, parent, want;
  };
  // The zone loses the parent's part and what remains is appended to the name, while "@" stands
  // for the zone itself and disappears if anything remains. The last two cases have no parent
  // match: "ple.com" is a textual ending of apps.example.com but does not begin at a dot, so the
  // full name is kept, just as for other.org.
  const Case cases[] = {
      {"shop", "apps.example.com", "example.com", "shop.apps"},
      {"@", "apps.example.com", "example.com", "apps"},
      {"shop", "apps.example.com", "apps.example.com", "shop"},
      {"@", "apps.example.com", "apps.example.com", "@"},
      {"shop", "apps.example.com", "other.org", "shop.apps.example.com"},
      {"shop", "apps.example.com", "ple.com", "shop.apps.example.com"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(providerRelativeName(c.name, c.zone, c.parent), c.want) << c.name << " in " << c.zone;
  }
}

// Ids minted close together can share their leading characters, so the two labels only differ if
// they are cut from the later part of the id.
TEST_F(InstanceDNSTest, TwoNodesMadeOneAfterTheOtherGetTheirOwnLabels) {
  const std::string other = node("edge-2");
  EXPECT_NE(nodeLabel(node_), nodeLabel(other));
  EXPECT_EQ(nodeLabel(other).size(), 14u);
}

TEST_F(InstanceDNSTest, AReservedNameWinsOverTheDerivedLabel) {
  const std::string z = zone("apps.example.com", "example.com");
  // The clock runs backwards between the two inserts: "later" is inserted first but created at
  // 2000, "shop" second but at 1000. Getting "shop" below shows that the choice goes by creation
  // time and not by insertion order.
  clock_.Set(2000);
  // An empty value and an empty provider reference make this a reservation: the name is held in
  // the ledger and nothing is published yet.
  row(z, "later", "CNAME", "", "", "sub_1");
  clock_.Set(1000);
  row(z, "shop", "CNAME", "", "", "sub_1");
  const std::string id = "ins_ABCDEFGHIJKLMNOPQRSTUVWXYZ";
  EXPECT_EQ(dns().reservedLabelFor(ctx_, z, "sub_1"), "shop");
  EXPECT_EQ(dns().instanceLabel(ctx_, z, "sub_1", id), "shop");
  EXPECT_EQ(dns().reservedLabelFor(ctx_, z, "sub_2"), "");
  EXPECT_EQ(dns().instanceLabel(ctx_, z, "sub_2", id), "i-nopqrstuvwxy");
  // The reservation counts only in its own zone, so the same subscription gets the derived label
  // in another one.
  EXPECT_EQ(dns().instanceLabel(ctx_, "zone_other", "sub_1", id), "i-nopqrstuvwxy");
}

// Each case in a zone of its own, "c<n>.example.com". Expectations name
// the node's label {node}, the zone's first label {zone}, its id {zone_id}
// and reference {zone_ref}, and the host record's reference {host_ref} as
// it was before the act.
TEST_F(InstanceDNSTest, EnsureAndRemove) {
  enum class Act { kEnsure, kRemove };
  struct Case {
    std::string what;
    std::string provider_zone;  // the parent the provider lists; "=": the zone itself; "": none
    // Runs once the zone exists and before the call log is marked, so provider calls made while
    // arranging do not count against want_calls.
    std::function<void(const std::string& zone_id)> arrange;
    Act act;
    std::string ip_mode;
    // Compared with the error's message, so an empty string demands success.
    std::string want_err;
    std::vector<std::string> want_calls;
    std::vector<std::string> want_ledger;
  };
  auto nothing = [](const std::string&) {};
  // Leaves the ledger as a finished shared ensure would, with references on both rows, though the
  // provider holds neither record. An ensure that trusted anything but the ledger would show up as
  // an upsert.
  auto inPlace = [&](const std::string& z) {
    row(z, nodeLabel(node_), "A", kIP, "pref-node", "");
    row(z, "shop", "CNAME", nodeRecord(z), "pref-host", "sub_1");
  };
  auto ensured = [&](const std::string& ip_mode) {
    // The mode is captured by copy because the returned lambda runs after this call has ended,
    // when a reference to the parameter would dangle.
    return [&, ip_mode](const std::string& z) {
      ASSERT_FALSE(dns().ensureCloudDNS(ctx_, instance(z, "sub_1", "shop", ip_mode)));
    };
  };
  // Only the status changes. The provider reference stays in the row, which is why removal in a
  // paused zone can still send its delete.
  auto paused = [&](const std::string& z) { exec("UPDATE dns_zones SET status='paused' WHERE zone_id=" + Lit(z)); };
  const std::vector<std::string> shared_rows = {"{node} A 192.0.2.10 - *",
                                                "shop CNAME {node}.{zone}.example.com. sub_1 *"};
  // The names carry {zone} because the provider's zone is example.com, one level up. The node's
  // address is expected before the CNAME that points at it.
  const std::vector<std::string> both_upserts = {"zones", "upsert_record {node}.{zone} A 192.0.2.10",
                                                 "upsert_record shop.{zone} CNAME {node}.{zone}.example.com."};
  const std::vector<Case> cases = {
      {"the node record is in place: one upsert, one insert", "example.com",
       [&](const std::string& z) { row(z, nodeLabel(node_), "A", kIP, "pref-node", ""); }, Act::kEnsure, "shared",
       "", {"zones", "upsert_record shop.{zone} CNAME {node}.{zone}.example.com."}, shared_rows},
      {"a changed shared address republishes the node record and replaces its row", "example.com",
       [&](const std::string& z) {
         // The address differs from kIP while the CNAME below is already right, so one upsert is
         // enough. The node's row is replaced by a new one, which is why the expected ledger lists
         // it after "shop".
         row(z, nodeLabel(node_), "A", "192.0.2.9", "pref-node", "");
         row(z, "shop", "CNAME", nodeRecord(z), "pref-host", "sub_1");
       },
       Act::kEnsure, "shared", "", {"zones", "upsert_record {node}.{zone} A 192.0.2.10"},
       {"shop CNAME {node}.{zone}.example.com. sub_1 *", "{node} A 192.0.2.10 - *"}},
      {"a zone below its provider zone sends the label and the zone's first label", "example.com", nothing,
       Act::kEnsure, "shared", "", both_upserts, shared_rows},
      {"a zone that is its provider zone sends the bare label", "=", nothing, Act::kEnsure, "shared", "",
       {"zones", "upsert_record {node} A 192.0.2.10", "upsert_record shop CNAME {node}.{zone}.example.com."},
       shared_rows},
      {"a provider zone spelt with a final dot and capitals", "Example.COM.", nothing, Act::kEnsure, "dedicated", "",
       {"zones", "upsert_record shop.{zone} A 192.0.2.10"}, {"shop A 192.0.2.10 sub_1 *"}},
      {"the first ensure after signup replaces the reservation", "example.com",
       [&](const std::string& z) { row(z, "shop", "CNAME", "", "", "sub_1"); }, Act::kEnsure, "shared", "",
       both_upserts, shared_rows},
      {"everything in place: no call", "example.com", inPlace, Act::kEnsure, "shared", "", {}, shared_rows},
      {"a provider that no longer lists the reference", "", nothing, Act::kEnsure, "shared",
       "provider no longer lists zone ref {zone_ref}", {"zones"}, {}},
      {"a paused zone refuses", "example.com", paused, Act::kEnsure, "shared",
       "zone {zone_id} is not serving (unverified or paused)", {}, {}},
      {"an unverified zone refuses", "example.com",
       [&](const std::string& z) { exec("UPDATE dns_zones SET provider_zone_ref='' WHERE zone_id=" + Lit(z)); },
       Act::kEnsure, "shared", "zone {zone_id} is not serving (unverified or paused)", {}, {}},
      {"removal deletes the CNAME and every row of the subscription, and keeps the node record", "example.com",
       [&](const std::string& z) {
         // A real ensure comes first so that the provider holds the record and {host_ref} is a
         // reference it gave out.
         ensured("shared")(z);
         // A reservation has no reference, so it goes from the ledger without a call, and the
         // expected list has a single delete.
         row(z, "extra", "CNAME", "", "", "sub_1");
         row(z, "other", "CNAME", "", "", "sub_2");
       },
       Act::kRemove, "shared", "", {"delete_record {host_ref}"}, {"{node} A 192.0.2.10 - *", "other CNAME - sub_2"}},
      {"removal of a dedicated instance deletes its A", "example.com", ensured("dedicated"), Act::kRemove,
       "dedicated", "", {"delete_record {host_ref}"}, {}},
      {"a paused zone still has its rows removed", "example.com",
       [&](const std::string& z) {
         // The order matters: a paused zone refuses an ensure, so the record has to be published
         // before the pause.
         ensured("dedicated")(z);
         paused(z);
       },
       Act::kRemove, "dedicated", "", {"delete_record {host_ref}"}, {}},
      {"a missing zone still has its rows removed, without provider calls", "example.com",
       [&](const std::string& z) {
         // The row must be written while the zone is there, because AddDNSRecord refuses an
         // unknown zone.
         row(z, "shop", "A", kIP, "pref-host", "sub_1");
         exec("DELETE FROM dns_zones WHERE zone_id=" + Lit(z));
       },
       Act::kRemove, "dedicated", "", {}, {}},
  };

  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.what);
    const std::string first = "c" + std::to_string(i + 1);
    const std::string name = first + ".example.com";
    const std::string z = zone(name, c.provider_zone == "=" ? name : c.provider_zone);
    // Read after zone() has raised the counter, so it names the reference of this case's zone.
    const std::string zone_ref = "pz-" + std::to_string(zones_);
    c.arrange(z);
    if (HasFatalFailure()) return;
    const size_t from = provider_.Calls().size();
    // Taken before the act, since a removal deletes the row that holds the reference. The list is
    // empty if the case has no "shop" row yet.
    std::vector<std::string> host_ref =
        Column(Format("SELECT provider_ref FROM dns_records WHERE zone_id=%s AND name='shop'", Lit(z)));

    Error err = c.act == Act::kEnsure ? dns().ensureCloudDNS(ctx_, instance(z, "sub_1", "shop", c.ip_mode))
                                      : dns().removeCloudDNS(ctx_, z, "sub_1");

    auto fill = [&](std::string s) {
      const std::pair<std::string, std::string> names[] = {{"{node}", nodeLabel(node_)},
                                                           {"{zone}", first},
                                                           {"{zone_id}", z},
                                                           {"{zone_ref}", zone_ref},
                                                           {"{host_ref}", host_ref.empty() ? "" : host_ref.front()}};
      for (const auto& [token, value] : names) {
        // Replaces until the token no longer occurs, which ends because the values contain no
        // tokens. The closing brace belongs to the token, so {zone} does not match the start of
        // {zone_id}.
        for (size_t at; (at = s.find(token)) != std::string::npos;) s.replace(at, token.size(), value);
      }
      return s;
    };
    auto fillAll = [&](const std::vector<std::string>& v) {
      std::vector<std::string> out;
      for (const std::string& s : v) out.push_back(fill(s));
      return out;
    };
    EXPECT_EQ(err.message(), fill(c.want_err));
    EXPECT_EQ(calls(from), fillAll(c.want_calls));
    EXPECT_EQ(ledger(z), fillAll(c.want_ledger));
  }
}

TEST_F(InstanceDNSTest, ANameOfAnotherOwnerIsNeverTaken) {
  struct Case {
    std::string what;
    std::string name, type, value, ref, sub;  // the row already there
    std::string ip_mode;
  };
  const std::string node_label = nodeLabel(node_);
  // Ownership is judged by name, not by name and type: in the third case a CNAME reservation
  // blocks the node's A record. A row without a subscription is the platform's own and blocks a
  // subscription's host name in the same way.
  const Case cases[] = {
      {"another subscription's reservation at the label", "shop", "CNAME", "", "", "sub_2", "shared"},
      {"another subscription's published record at the label", "shop", "A", "192.0.2.20", "pref-2", "sub_2",
       "dedicated"},
      {"a reservation named like the node's record", node_label, "CNAME", "", "", "sub_2", "shared"},
      {"the platform's record at the label", "shop", "A", "192.0.2.20", "pref-3", "", "dedicated"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The counter plus one is the number zone() is about to give out, so the first case gets
    // c1.example.com in zone_1.
    const std::string z = zone("c" + std::to_string(zones_ + 1) + ".example.com", "example.com");
    row(z, c.name, c.type, c.value, c.ref, c.sub);
    const std::vector<std::string> before = ledger(z);
    const size_t from = provider_.Calls().size();

    Error err = dns().ensureCloudDNS(ctx_, instance(z, "sub_1", "shop", c.ip_mode));
    EXPECT_TRUE(Is(err, ErrNameInUse)) << err.message();
    // Not even the "zones" lookup is sent: the refusal comes from the ledger before the provider
    // is asked.
    EXPECT_TRUE(calls(from).empty());
    EXPECT_EQ(ledger(z), before);
  }
}

TEST_F(InstanceDNSTest, TwoStoresEnsuringOneNodeRecordLeaveOneRowAndBothSucceed) {
  const std::string z = zone("apps.example.com", "example.com");
  std::function<void(std::string_view)> hook;
  // The store is given the address of the hook, so the function assigned further down takes effect
  // although the store already exists. The hook is declared first and so outlives the store.
  auto racing = HookedStore(&hook);
  ASSERT_NE(racing, nullptr);
  // The racing store has read the ledger without the node record when the
  // other commits it.
  hook = quarnel::testing::AtFirstBatch(
      [&] { ASSERT_FALSE(dns().ensureCloudDNS(ctx_, instance(z, "sub_2", "other"))); });

  // The host names differ, "shop" here and "other" in the hook, so the node's record is the only
  // one both stores want. Losing that race must count as success, because the row now there is the
  // one this store needed.
  Error err = dns(racing.get()).ensureCloudDNS(ctx_, instance(z, "sub_1", "shop"));
  EXPECT_FALSE(err) << err.message();
  EXPECT_EQ(ledger(z), (std::vector<std::string>{nodeLabel(node_) + " A 192.0.2.10 - *",
                                                  "other CNAME " + nodeRecord(z) + " sub_2 *",
                                                  "shop CNAME " + nodeRecord(z) + " sub_1 *"}));
}

TEST_F(InstanceDNSTest, ANameClaimedAfterTheReadsIsNotTakenOver) {
  const std::string z = zone("apps.example.com", "example.com");
  std::function<void(std::string_view)> hook;
  auto ensuring = HookedStore(&hook);
  ASSERT_NE(ensuring, nullptr);
  // The claim is an A record because a dedicated ensure writes an A too. The ledger's keys are by
  // zone, name and type, so the two collide when the ensuring store commits.
  hook = quarnel::testing::AtFirstBatch([&] { row(z, "shop", "A", "192.0.2.99", "pref-x", "sub_2"); });

  Error err = dns(ensuring.get()).ensureCloudDNS(ctx_, instance(z, "sub_1", "shop", "dedicated"));
  EXPECT_TRUE(Is(err, ErrNameInUse)) << err.message();
  // The row of sub_2 is unchanged and nothing of sub_1 was left behind.
  EXPECT_EQ(ledger(z), std::vector<std::string>{"shop A 192.0.2.99 sub_2 *"});
}

TEST_F(InstanceDNSTest, AnUnreadableDeleteReplyKeepsTheRowForTheNextAttempt) {
  const std::string z = zone("apps.example.com", "example.com");
  ASSERT_FALSE(dns().ensureCloudDNS(ctx_, instance(z, "sub_1", "shop", "dedicated")));
  const std::vector<std::string> before = ledger(z);
  ASSERT_EQ(before, std::vector<std::string>{"shop A 192.0.2.10 sub_1 *"});

  // After such a reply it is unknown whether the record is gone. The row holds the reference
  // needed to try again, so it has to stay.
  provider_.Script(kExt, "delete_record", FakeProviders::Fault::kUnreadable);
  Error err = dns().removeCloudDNS(ctx_, z, "sub_1");
  EXPECT_TRUE(Is(err, ErrProviderAnswerUnreadable)) << err.message();
  EXPECT_EQ(ledger(z), before);

  // A readable refusal is passed on in the provider's own words and keeps the row as well.
  provider_.Script(kExt, "delete_record", FakeProviders::Fault::kReplyError, "rate limited");
  EXPECT_EQ(dns().removeCloudDNS(ctx_, z, "sub_1").message(), "rate limited");
  EXPECT_EQ(ledger(z), before);
  EXPECT_EQ(published(), std::vector<std::string>{"shop.apps A"});

  provider_.Unscript(kExt, "delete_record");
  err = dns().removeCloudDNS(ctx_, z, "sub_1");
  EXPECT_FALSE(err) << err.message();
  EXPECT_TRUE(ledger(z).empty());
  EXPECT_TRUE(published().empty());
  // The list has one entry, so the two failed attempts wrote no removal event.
  EXPECT_EQ(Column("SELECT actor FROM events WHERE event_type = 'dns.record_removed'"),
            std::vector<std::string>{"saga"});
}

TEST_F(InstanceDNSTest, AClaimRacingTheReservationsSwapIsRefusedAtEveryStep) {
  const std::string z = zone("apps.example.com", "example.com");
  row(z, "shop", "CNAME", "", "", "sub_1");
  // Before every statement the ensuring store sends, another signup tries
  // the name.
  int tries = 0;
  // The claim goes through the fixture's own store and not the hooked one, so the hook does not
  // set itself off.
  std::function<void(std::string_view)> hook = [&](std::string_view) {
    ++tries;
    auto id = DNSStore(*st_, nullptr).AddDNSRecord(ctx_, {z, "shop", "CNAME", "", 300, "", "sub_2"}, "signup:x@y.z");
    EXPECT_TRUE(Is(id.error(), ErrNameInUse)) << id.error().message();
    // One row at each step means the reservation and its published successor change places in a
    // single commit; neither a gap nor both rows can be seen from outside.
    EXPECT_EQ(Count(Format("SELECT count(*) FROM dns_records WHERE zone_id=%s AND name='shop'", Lit(z))), 1);
  };
  auto ensuring = HookedStore(&hook);
  ASSERT_NE(ensuring, nullptr);

  Error err = dns(ensuring.get()).ensureCloudDNS(ctx_, instance(z));
  EXPECT_FALSE(err) << err.message();
  // Without this the checks inside the hook would pass unnoticed if it had not run at all.
  EXPECT_GT(tries, 0);
  EXPECT_EQ(ledger(z), (std::vector<std::string>{nodeLabel(node_) + " A 192.0.2.10 - *",
                                                  "shop CNAME " + nodeRecord(z) + " sub_1 *"}));
}

TEST_F(InstanceDNSTest, WithoutTheExtensionHostNothingIsPublished) {
  const std::string z = zone("apps.example.com", "example.com");
  EXPECT_TRUE(Is(DNSStore(*st_, nullptr).ensureCloudDNS(ctx_, instance(z)), exthost::ErrNoExtensionHost));
  // The missing host is reported before anything is written, so no row claims to be published.
  EXPECT_TRUE(ledger(z).empty());
  // Nothing to do for an instance without zone or host name.
  EXPECT_FALSE(DNSStore(*st_, nullptr).ensureCloudDNS(ctx_, {"sub_1", "", "", "shared", kIP, node_}));
  EXPECT_FALSE(DNSStore(*st_, nullptr).ensureCloudDNS(ctx_, {"sub_1", z, "", "shared", kIP, node_}));
}

}  // namespace
}  // namespace quarnel::dns
