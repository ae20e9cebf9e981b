// What refers to a logical server or a DNS zone, on a real, migrated
// database; and the zones a revision offers host names in.
#include "base/json.h"
#include "placement/testing_placement.h"

namespace quarnel::placement {
namespace {

using dovrindb::Lit;

// Gives the tests a store over the fixture's database and compares whole answers as JSON text, so
// list order and empty lists are checked along with the values.
class ReferencesTest : public testing::PlacementDbTest {
 protected:
  ReferenceStore refs() { return ReferenceStore(*st_); }
  // A failed lookup is recorded and gives empty text, so the comparison fails too without reading
  // a value that is not there.
  std::string encoded(const Result<PlacementRefs>& r) {
    EXPECT_TRUE(r.ok()) << r.error().message();
    return r.ok() ? json::Encode(*r) : std::string();
  }
};

TEST_F(ReferencesTest, LogicalServerReferences) {
  // With no revisions stored the lists are empty arrays, not null.
  EXPECT_EQ(encoded(refs().LSReferences(ctx_, "ls_web")), R"({"plans":[],"instances":[],"records":0})");

  plan("p_basic", "Basic", 4);
  // Revision 3 goes in before 1, and 2 names another server, so the answer must be [1,3]. Revision
  // 3 matches at the plan level, 1 through its grant.
  revision("p_basic", 3, R"({"settings":{"logical_server":"ls_web"}})");
  revision("p_basic", 1, R"({"resources":[{"resource_key":"x","placement":{"logical_server":"ls_web"}}]})");
  revision("p_basic", 2, R"({"resources":[{"resource_key":"x","placement":{"logical_server":"ls_other"}}]})");
  plan("p_adv", "Advanced", 1, "retired");
  // Named only through the plan level, inherited by a grant without its own.
  revision("p_adv", 1, R"({"settings":{"logical_server":"ls_web"},"resources":[{"resource_key":"x"}]})");
  // Unlisted plan; a spec that is not JSON; an id written with an escape.
  revision("p_gone", 1, R"({"settings":{"logical_server":"ls_web"}})");
  // The id's text is present, so this one gets past the text check and is dropped only when
  // decoding fails.
  revision("p_bad", 1, R"({"settings":{"logical_server":"ls_web")");
  plan("p_esc", "Escaped", 1);
  revision("p_esc", 1, R"({"settings":{"logical_server":"ls_\u0077eb"}})");
  // A grant's own placement elsewhere does not hide the plan level.
  plan("p_own", "Own", 1);
  revision("p_own", 1,
           R"({"settings":{"dns_zone_id":"z1"},"resources":[{"resource_key":"x","placement":{"logical_server":"ls_x"}}]})");

  Result<PlacementRefs> got = refs().LSReferences(ctx_, "ls_web");
  // Plans come sorted by name. p_gone has no listing, so its id stands in for the name and its
  // head is 0; p_bad and p_own are absent.
  EXPECT_EQ(encoded(got),
            R"({"plans":[{"plan_id":"p_adv","name":"Advanced","revisions":[1],"head_revision":1},)"
            R"({"plan_id":"p_basic","name":"Basic","revisions":[1,3],"head_revision":4},)"
            R"({"plan_id":"p_esc","name":"Escaped","revisions":[1],"head_revision":1},)"
            R"({"plan_id":"p_gone","name":"p_gone","revisions":[1],"head_revision":0}],"instances":[],"records":0})");
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(got->Describe(), "4 plan(s) (Advanced, Basic, Escaped, p_gone)");
  EXPECT_EQ(got->Total(), 4);
  // The empty id matches nothing, although p_own leaves the plan's logical server unset.
  EXPECT_EQ(encoded(refs().LSReferences(ctx_, "")), R"({"plans":[],"instances":[],"records":0})");
}

TEST_F(ReferencesTest, ZoneReferences) {
  auto instance = [&](const std::string& id, const std::string& zone, const std::string& status) {
    // sub_id and hostname are derived from the id: "a" gives sub_a and a.example.com, the values
    // expected below.
    exec(Format("INSERT INTO cloud_instances (inst_id, sub_id, node_id, zone_id, hostname, status) VALUES "
                "(%s,%s,'n1',%s,%s,%s)",
                Lit(id), Lit("sub_" + id), Lit(zone), Lit(id + ".example.com"), Lit(status)));
  };
  auto record = [&](const std::string& id, const std::string& zone) {
    exec(Format("INSERT INTO dns_records (record_id, zone_id, name) VALUES (%s,%s,'x')", Lit(id), Lit(zone)));
  };
  instance("a", "z1", "running");
  instance("b", "z1", "removed");
  instance("c", "z1", "provisioning");
  instance("d", "z2", "running");
  record("r1", "z1");
  record("r2", "z3");
  record("r3", "z3");
  plan("p1", "Basic", 1);
  revision("p1", 1, R"({"resources":[{"resource_key":"x","placement":{"dns_zone_id":"z1"}}]})");

  Result<PlacementRefs> z1 = refs().ZoneReferences(ctx_, "z1");
  // Of the z1 instances b is removed and drops out, d belongs to z2, and r1 is the one z1 record.
  EXPECT_EQ(encoded(z1),
            R"({"plans":[{"plan_id":"p1","name":"Basic","revisions":[1],"head_revision":1}],)"
            R"("instances":[{"sub_id":"sub_a","hostname":"a.example.com","status":"running"},)"
            R"({"sub_id":"sub_c","hostname":"c.example.com","status":"provisioning"}],"records":1})");
  ASSERT_TRUE(z1.ok());
  EXPECT_EQ(z1->Describe(), "1 plan(s) (Basic), 2 live instance(s), 1 DNS record(s)");

  Result<PlacementRefs> z3 = refs().ZoneReferences(ctx_, "z3");
  // z3 has neither plans nor instances, so Describe leaves those parts out and the total is the
  // two records.
  ASSERT_TRUE(z3.ok());
  EXPECT_EQ(z3->Total(), 2);
  EXPECT_EQ(z3->Describe(), "2 DNS record(s)");
}

TEST(HostnameZones, DistinctEffectiveZones) {
  struct Case {
    std::string label, spec;
    std::vector<std::string> want;
  };
  // The second case goes z2, z1 (inherited by b), z2 again: the repeat is dropped and first use
  // sets the order. In the third the grant's own placement replaces the plan's as a whole, so z1
  // does not fill its missing zone.
  const Case cases[] = {
      {"two grants inherit one zone", R"({"settings":{"dns_zone_id":"z1"},"resources":[{"resource_key":"a"},)"
                                      R"({"resource_key":"b"}]})",
       {"z1"}},
      {"own zones in grant order", R"({"settings":{"dns_zone_id":"z1"},"resources":[)"
                                   R"({"resource_key":"a","placement":{"dns_zone_id":"z2"}},{"resource_key":"b"},)"
                                   R"({"resource_key":"c","placement":{"dns_zone_id":"z2"}}]})",
       {"z2", "z1"}},
      {"an own placement without a zone takes none", R"({"settings":{"dns_zone_id":"z1"},"resources":[)"
                                                     R"({"resource_key":"a","placement":{"ip_mode":"shared"}}]})",
       {}},
      {"no grants: the plan level", R"({"settings":{"dns_zone_id":"z1"}})", {"z1"}},
      {"nothing", R"({})", {}},
  };
  for (const Case& c : cases) {
    PlanSpec spec;
    ASSERT_TRUE(json::Decode(c.spec, spec).ok()) << c.label;
    EXPECT_EQ(HostnameZones(spec), c.want) << c.label;
  }
}

}  // namespace
}  // namespace quarnel::placement
