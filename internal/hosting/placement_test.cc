// Shared placement, addresses, capacity and ports on a real, migrated
// database with the fake clock.
#include <nlohmann/json.hpp>

#include "commands/verbs.h"
#include "dovrin-db-clients/errors.h"
#include "hosting/saga.h"
#include "hosting/testing_hosted.h"
#include "tenants/store.h"
#include "testing/fake_providers.h"

namespace quarnel::hosting {
namespace {

using dovrindb::Lit;

constexpr int64_t kGiB = 1073741824;

// Builds a saga over the fixture's store, with one logical server, a licensed provisioner and fake
// providers. The helpers below set up nodes, reports, quotas and occupants, so each test states
// only what differs.
class PlacementTest : public testing::HostedFixture {
 protected:
  void SetUp() override {
    HostedFixture::SetUp();
    // A failed ASSERT in the base only returns from the base's SetUp, so without this check the
    // setup would go on with a half-built fixture.
    if (HasFatalFailure()) return;
    ls_ = logicalServer("web");
    provisioner(kProvisioner, kSiteKey);
    licensedResource(kSiteKey, "ext_app");
    tenants_ = std::make_unique<tenants::TenantStore>(*st_, *fleet_, &providers_, nullptr);
    saga_ = std::make_unique<Saga>(*st_, &providers_, *tenants_, SagaSteps{});
  }
  void TearDown() override {
    // The saga was built on the tenant store, and both on *st_, so they are destroyed in reverse
    // order and before the base's teardown.
    saga_.reset();
    tenants_.reset();
    HostedFixture::TearDown();
  }

  // A member that can take instances: the provisioner assigned, a shared
  // address, and room for 4 CPUs, 8 GiB and 100 GiB.
  std::string ready(const std::string& name, const std::string& ip = "10.0.0.1") {
    const std::string id = member(ls_, name);
    assign(id);
    nodeAddress(id, ip);
    box(id, 4, 8 * kGiB, 100 * kGiB, 0);
    return id;
  }
  // The role without which placeCloud passes over a node for a shared shape.
  void assign(const std::string& node_id) {
    Error err = placement::RoleStore(*st_, *fleet_).AssignNodeExtension(ctx_, node_id, kProvisioner, "test", {});
    ASSERT_FALSE(err) << err.message();
  }
  // Stores the text exactly as given, so tests can also send reports that are malformed or out of
  // range. The report's time is in seconds, hence the division of the clock's milliseconds.
  void snapshot(const std::string& node_id, const std::string& snapshot) {
    fleet::HealthReport report;
    report.NodeID = node_id;
    report.Snapshot = snapshot;
    report.T = clock_.NowMillis() / 1000;
    Error err = fleet::TelemetryStore(*st_).ReportHealth(ctx_, report);
    ASSERT_FALSE(err) << err.message();
  }
  // A well-formed report: memory and disk are in bytes, while the quotas and limits use MB and GB.
  void box(const std::string& node_id, int64_t cpus, int64_t mem, int64_t disk_total, int64_t disk_used) {
    snapshot(
        node_id,
        nlohmann::json{{"cpu_count", cpus}, {"mem_total", mem}, {"disk_total", disk_total}, {"disk_used", disk_used}}
            .dump());
  }
  // A value of 0 means no quota for that dimension.
  void quotas(const std::string& node_id, int64_t cpu, int64_t mem_mb, int64_t disk_gb) {
    exec(Format("UPDATE nodes SET quota_cpu=%d, quota_mem_mb=%d, quota_disk_gb=%d WHERE xid=%s", cpu, mem_mb, disk_gb,
                Lit(node_id)));
  }
  // `n` running instances on the node, each with the limits and ports.
  void occupy(const std::string& node_id, int n, const std::string& limits = "{}", const std::string& ports = "{}") {
    for (int i = 0; i < n; ++i) {
      // The counter runs on across calls, so several occupy calls in one test never repeat an
      // instance or subscription id.
      const std::string inst = Format("inst_%s_%d", node_id, occupied_++);
      instance(inst, "sub_" + inst, std::string(kInstRunning), node_id);
      exec(Format("UPDATE cloud_instances SET limits=%s, ports=%s WHERE inst_id=%s", Lit(limits), Lit(ports),
                  Lit(inst)));
    }
  }
  // A small shared shape that fits easily on a node from ready(). Leaving ip_mode empty also
  // exercises the rule that an empty mode means shared.
  CloudShape shape(const std::string& ip_mode = "") {
    CloudShape s;
    s.mode = std::string(kModeShared);
    s.extID = kProvisioner;
    s.resourceKey = kSiteKey;
    s.placement.LogicalServer = ls_;
    s.placement.IPMode = ip_mode;
    s.spec.Limits = {{"cpu_millicores", 500}, {"mem_mb", 512}, {"disk_gb", 10}};
    return s;
  }
  // Reads the occupants the way placeCloud does and asks fitsQuota directly, so a capacity case
  // needs no role or address. It returns a value, which rules out ASSERT, so a failed read is
  // recorded and the check goes on with no occupants.
  std::string fits(const std::string& node_id, const std::map<std::string, int64_t>& limits) {
    Result<std::vector<CloudInstance>> on = HostingStore(*st_).cloudInstancesOnNode(ctx_, node_id);
    EXPECT_TRUE(on.ok()) << on.error().message();
    return saga_->fitsQuota(ctx_, node_id, on.ok() ? *on : std::vector<CloudInstance>{}, limits);
  }
  std::string assigned(const std::string& node_id, const std::string& ip) {
    std::vector<std::string> v =
        Column(Format("SELECT assigned_sub FROM node_ips WHERE node_id=%s AND ip=%s", Lit(node_id), Lit(ip)));
    // Keeps an address that is missing from the inventory apart from one that is there but
    // unassigned, which gives an empty string.
    return v.empty() ? "<none>" : v.front();
  }

  std::string ls_;
  int occupied_ = 0;
  quarnel::testing::FakeProviders providers_;
  std::unique_ptr<tenants::TenantStore> tenants_;
  std::unique_ptr<Saga> saga_;
};

// The occupants have no limits, so both nodes have the same room and only the number of instances,
// 3 against 1, can decide.
TEST_F(PlacementTest, PlacesOnTheLeastLoadedMember) {
  const std::string busy = ready("busy", "10.0.0.1");
  const std::string quiet = ready("quiet", "10.0.0.2");
  occupy(busy, 3);
  occupy(quiet, 1);
  Result<Saga::PlacedNode> placed = saga_->placeCloud(ctx_, "sub_new", shape());
  ASSERT_TRUE(placed.ok()) << placed.error().message();
  EXPECT_EQ(placed->NodeID, quiet);
  EXPECT_EQ(placed->IP, "10.0.0.2");
}

// Neither node has an instance, so the tie falls to the node id. The ids are generated, so the
// test works out the smaller one instead of assuming that the first node has it.
TEST_F(PlacementTest, EqualLoadGoesToTheSmallerNodeIDWhateverTheOrder) {
  const std::string first = ready("one", "10.0.0.1");
  const std::string second = ready("two", "10.0.0.2");
  const std::string smaller = std::min(first, second);
  Result<Saga::PlacedNode> placed = saga_->placeCloud(ctx_, "sub_new", shape());
  ASSERT_TRUE(placed.ok()) << placed.error().message();
  EXPECT_EQ(placed->NodeID, smaller);
  // A second logical server lists the smaller id last.
  placement::LogicalServerStore servers(*st_, *fleet_);
  const std::string reversed = logicalServer("reversed");
  // The larger id joins first here; a choice that simply kept the first member would now return
  // the wrong node.
  ASSERT_FALSE(servers.AddLSMember(ctx_, reversed, std::max(first, second), "test"));
  ASSERT_FALSE(servers.AddLSMember(ctx_, reversed, smaller, "test"));
  CloudShape s = shape();
  s.placement.LogicalServer = reversed;
  placed = saga_->placeCloud(ctx_, "sub_new", s);
  ASSERT_TRUE(placed.ok()) << placed.error().message();
  EXPECT_EQ(placed->NodeID, smaller);
}

// First one good member among the unsuitable is enough for a placement; then every member is made
// unsuitable for a different reason, and the message has to list them in member order.
TEST_F(PlacementTest, RejectionsNameEveryMemberAndItsReason) {
  const std::string unassigned = member(ls_, "plain");
  nodeAddress(unassigned, "10.0.0.9");
  const std::string good = ready("good", "10.0.0.2");
  // A member without the provisioner is passed over; the next is tried.
  Result<Saga::PlacedNode> placed = saga_->placeCloud(ctx_, "sub_new", shape());
  ASSERT_TRUE(placed.ok()) << placed.error().message();
  EXPECT_EQ(placed->NodeID, good);

  // This node joins the logical server without being enrolled. It still gets the role, because the
  // role is checked before enrolment and would otherwise be the reason reported.
  const std::string pending = node("pending");
  ASSERT_FALSE(placement::LogicalServerStore(*st_, *fleet_).AddLSMember(ctx_, ls_, pending, "test"));
  assign(pending);
  // Enrolled and with the role, but without an address, so it gets as far as the address check.
  const std::string bare = member(ls_, "bare");
  assign(bare);
  // The shape asks for 10 GB of disk, so a quota of 5 turns the good member into a refused one
  // although its box has 100 GiB.
  quotas(good, 0, 0, 5);
  placed = saga_->placeCloud(ctx_, "sub_new", shape());
  ASSERT_FALSE(placed.ok());
  EXPECT_EQ(placed.error().message(),
            "no member node fits: plain: role not assigned (assign the provisioner in the node's Extensions tab); "
            "good: disk quota full; pending: not enrolled; bare: no shared address tagged");
}

// The error names the missing server instead of reporting that no member fits.
TEST_F(PlacementTest, UnknownLogicalServer) {
  CloudShape s = shape();
  s.placement.LogicalServer = "ls_gone";
  Result<Saga::PlacedNode> placed = saga_->placeCloud(ctx_, "sub_new", s);
  ASSERT_FALSE(placed.ok());
  EXPECT_EQ(placed.error().message(), "plan names logical server ls_gone which does not exist");
}

// Runs the same pick on a node without addresses and again once it has one that is off, two
// dedicated and one shared. Each result is either an address with an empty reason or the reverse.
TEST_F(PlacementTest, PicksAddressesByRoleAndHolder) {
  const std::string n = member(ls_, "addr");
  struct Case {
    std::string name, mode, sub, want_ip, want_reason;
  };
  const Case before[] = {
      {"no addresses, shared", "shared", "sub_a", "", "no shared address tagged"},
      {"no addresses, dedicated", "dedicated", "sub_a", "", "no free dedicated address"},
  };
  for (const Case& c : before) {
    Saga::AddressPick pick = saga_->pickAddress(ctx_, n, c.sub, c.mode);
    EXPECT_EQ(pick.IP, c.want_ip) << c.name;
    EXPECT_EQ(pick.Reason, c.want_reason) << c.name;
  }
  // An address with the role off must not be picked in either mode.
  nodeAddress(n, "10.0.0.3", "off");
  nodeAddress(n, "10.0.0.5", "dedicated");
  nodeAddress(n, "10.0.0.4", "dedicated");
  nodeAddress(n, "10.0.0.7", "shared");
  ASSERT_FALSE(saga_->assignNodeIP(ctx_, n, "10.0.0.4", "sub_a"));
  const Case after[] = {
      {"the holder gets its own address again", "dedicated", "sub_a", "10.0.0.4", ""},
      {"another subscription gets the next free one", "dedicated", "sub_b", "10.0.0.5", ""},
      {"shared mode takes the shared one", "shared", "sub_a", "10.0.0.7", ""},
      {"an empty mode is shared", "", "sub_a", "10.0.0.7", ""},
  };
  for (const Case& c : after) {
    Saga::AddressPick pick = saga_->pickAddress(ctx_, n, c.sub, c.mode);
    EXPECT_EQ(pick.IP, c.want_ip) << c.name;
    EXPECT_EQ(pick.Reason, c.want_reason) << c.name;
  }
}

// Checks each limit at the last value that fits and at the first that does not, so an error of one
// in the unit conversions shows up.
TEST_F(PlacementTest, CapacityOfAReportedBoxIsExact) {
  const std::string n = ready("box");
  // The box from ready() gives 4 x 1000 millicores, 8192 - 256 = 7936 MB and 100 GB, and a request
  // for exactly all of it still fits.
  EXPECT_EQ(fits(n, {{"cpu_millicores", 4000}, {"mem_mb", 7936}, {"disk_gb", 100}}), "");
  EXPECT_EQ(fits(n, {{"cpu_millicores", 4001}}), "cpu capacity full");
  EXPECT_EQ(fits(n, {{"mem_mb", 7937}}), "memory capacity full");
  EXPECT_EQ(fits(n, {{"disk_gb", 101}}), "disk capacity full");
  // A negative limit is refused however much room there is.
  EXPECT_EQ(fits(n, {{"disk_gb", -1}}), "disk capacity full");
  // What occupies the node counts against it.
  occupy(n, 1, R"({"cpu_millicores":3000,"mem_mb":7000})");
  // The occupant leaves 4000 - 3000 = 1000 millicores and 7936 - 7000 = 936 MB.
  EXPECT_EQ(fits(n, {{"cpu_millicores", 1000}, {"mem_mb", 936}}), "");
  EXPECT_EQ(fits(n, {{"cpu_millicores", 1001}}), "cpu capacity full");
  // Fractions of a MiB or GiB are dropped; disk is what is free.
  exec("DELETE FROM cloud_instances");
  // One byte short of 300 MiB counts as 299, less the 256 reserved is 43 MB. Of 50 GiB, 20 GiB and
  // one byte are used, so just under 30 GiB is free and 29 GB counts.
  box(n, 1, 300 * 1048576 - 1, 50 * kGiB, 20 * kGiB + 1);
  EXPECT_EQ(fits(n, {{"cpu_millicores", 0}, {"mem_mb", 43}}), "");
  EXPECT_EQ(fits(n, {{"mem_mb", 44}}), "memory capacity full");
  EXPECT_EQ(fits(n, {{"disk_gb", 29}}), "");
  EXPECT_EQ(fits(n, {{"disk_gb", 30}}), "disk capacity full");
}

// One table for how quotas and reports combine. It covers quotas standing in for a missing report,
// the stricter of the two winning, negative stored limits, and reports that are refused before any
// arithmetic is done on them.
TEST_F(PlacementTest, QuotaAndReportReasons) {
  const std::string n = member(ls_, "q");
  struct Case {
    std::string name;
    int64_t cpu, mem, disk;  // quotas
    std::string snapshot;    // "-": no report at all
    std::string occupant;    // limits of one occupying instance; empty: none
    std::map<std::string, int64_t> want;
    std::string reason;
  };
  // 4 CPUs, 8 GiB of memory and 100 GiB of unused disk, so in the cases using it a refusal comes
  // from the quota, the wanted limits or the occupant.
  const std::string full = R"({"cpu_count":4,"mem_total":8589934592,"disk_total":107374182400,"disk_used":0})";
  // The two CPU quota cases sit on either side of the overflow bound: 9223372036854775 times 1000
  // still fits in an int64, one more does not. In the tiny memory case 100 MiB is less than the
  // 256 reserved, so the node is full even for an instance that asks for nothing.
  const Case cases[] = {
      {"no report, a cpu quota, no memory quota",
       2,
       0,
       0,
       "-",
       "",
       {{"cpu_millicores", 100}},
       "memory capacity unknown"},
      {"no report and quotas everywhere", 2, 1024, 20, "-", "", {{"cpu_millicores", 2000}, {"disk_gb", 20}}, ""},
      {"no report, quota exceeded", 2, 1024, 20, "-", "", {{"mem_mb", 1025}}, "memory quota full"},
      {"an empty report is all zeros", 0, 0, 0, "", "", {}, "cpu capacity unknown"},
      {"quota below the box", 1, 0, 0, full, "", {{"cpu_millicores", 1001}}, "cpu quota full"},
      {"quota above the box", 8, 0, 0, full, "", {{"cpu_millicores", 4001}}, "cpu capacity full"},
      {"a negative stored limit fills the quota", 0, 0, 50, full, R"({"disk_gb":-1})", {}, "disk quota full"},
      {"a negative stored limit fills the box", 0, 0, 0, full, R"({"mem_mb":-5})", {}, "memory capacity full"},
      {"the cpu quota's bound", 9223372036854776, 0, 0, full, "", {}, "invalid cpu quota"},
      {"the largest cpu quota", 9223372036854775, 0, 0, full, "", {}, ""},
      {"disk used above its total",
       0,
       0,
       0,
       R"({"cpu_count":4,"mem_total":8589934592,"disk_total":10,"disk_used":11})",
       "",
       {},
       "capacity report invalid"},
      {"a negative count", 0, 0, 0, R"({"cpu_count":-1})", "", {}, "capacity report invalid"},
      {"too many cpus", 0, 0, 0, R"({"cpu_count":9223372036854776})", "", {}, "capacity report invalid"},
      {"not a report", 0, 0, 0, "[1,2]", "", {}, "capacity report invalid"},
      {"tiny memory is full",
       0,
       0,
       0,
       R"({"cpu_count":4,"mem_total":104857600,"disk_total":10737418240})",
       "",
       {},
       "memory capacity full"},
  };
  for (const Case& c : cases) {
    // All cases share one node, so the report and occupants of the case before are removed; the
    // quotas are simply overwritten.
    exec("DELETE FROM node_health");
    exec("DELETE FROM cloud_instances");
    quotas(n, c.cpu, c.mem, c.disk);
    // A dash leaves the node without a health row, while an empty snapshot stores a report with
    // nothing in it.
    if (c.snapshot != "-") snapshot(n, c.snapshot);
    if (!c.occupant.empty()) occupy(n, 1, c.occupant);
    EXPECT_EQ(fits(n, c.want), c.reason) << c.name;
  }
}

// An empty node gives the first pair. Then 16000 and 16001 are taken, and 16003 alone blocks the
// pair starting at 16002, so the next answer is 16004 and 16005.
TEST_F(PlacementTest, PortsSkipPairsWithEitherHalfTaken) {
  const std::string n = member(ls_, "ports");
  Result<std::map<std::string, int64_t>> ports = saga_->allocPorts(ctx_, n);
  ASSERT_TRUE(ports.ok()) << ports.error().message();
  EXPECT_EQ(*ports, (std::map<std::string, int64_t>{{"pg", 16000}, {"http", 16001}}));
  occupy(n, 1, "{}", R"({"pg":16000,"http":16001})");
  occupy(n, 1, "{}", R"({"pg":16003})");
  ports = saga_->allocPorts(ctx_, n);
  ASSERT_TRUE(ports.ok()) << ports.error().message();
  EXPECT_EQ(*ports, (std::map<std::string, int64_t>{{"pg", 16004}, {"http", 16005}}));
}

// Fills all 500 pairs from 16000 to 16999 and expects an error, not a port beyond the range. The
// rows go in as one batch instead of through occupy, which writes each instance separately.
TEST_F(PlacementTest, FiveHundredPairsExhaustTheRange) {
  const std::string n = member(ls_, "full");
  std::vector<std::string> batch;
  for (int64_t p = 16000; p < 17000; p += 2) {
    batch.push_back(Format(
        "INSERT INTO cloud_instances (inst_id, sub_id, node_id, zone_id, hostname, ip_mode, ip, ports, limits, "
        "status, message, created, updated) VALUES (%s,%s,%s,'','','shared','',%s,'{}','running','',1,1)",
        Lit(Format("inst_%d", p)), Lit(Format("sub_%d", p)), Lit(n), Lit(Format(R"({"pg":%d,"http":%d})", p, p + 1))));
  }
  ASSERT_FALSE(conn().Atomic(ctx_, batch));
  Result<std::map<std::string, int64_t>> ports = saga_->allocPorts(ctx_, n);
  ASSERT_FALSE(ports.ok());
  EXPECT_EQ(ports.error().message(), "port range exhausted on node " + n);
}

// Follows one address through its whole cycle: assigned, assigned again to its holder, refused to
// another subscription, released with an empty id and then given to that other one.
TEST_F(PlacementTest, AssigningAnAddress) {
  const std::string n = member(ls_, "ips");
  nodeAddress(n, "10.0.0.4", "dedicated");
  Error err = saga_->assignNodeIP(ctx_, n, "10.9.9.9", "sub_a");
  EXPECT_EQ(err.message(), Format("address 10.9.9.9 is not in node %s's inventory", n));
  ASSERT_FALSE(saga_->assignNodeIP(ctx_, n, "10.0.0.4", "sub_a"));
  EXPECT_EQ(assigned(n, "10.0.0.4"), "sub_a");
  EXPECT_FALSE(saga_->assignNodeIP(ctx_, n, "10.0.0.4", "sub_a")) << "the holder again is no change";
  EXPECT_EQ(saga_->assignNodeIP(ctx_, n, "10.0.0.4", "sub_b").message(),
            "address 10.0.0.4 is already assigned to sub_a");
  ASSERT_FALSE(saga_->assignNodeIP(ctx_, n, "10.0.0.4", ""));
  EXPECT_EQ(assigned(n, "10.0.0.4"), "");
  ASSERT_FALSE(saga_->assignNodeIP(ctx_, n, "10.0.0.4", "sub_b"));
  EXPECT_EQ(assigned(n, "10.0.0.4"), "sub_b");
}

// Two sagas prepare a claim on the same free address before either one runs, which is the race
// that the revision in the statement has to settle.
TEST_F(PlacementTest, ClaimsRaceInTheirBatches) {
  const std::string n = member(ls_, "claim");
  nodeAddress(n, "10.0.0.4", "dedicated");
  Result<std::string> missing = saga_->cloudIPClaim(ctx_, n, "10.0.0.8", "sub_a");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().message(), "address is no longer in node inventory");

  std::unique_ptr<store::Store> other = OpenStore();
  Saga other_saga(*other, &providers_, *tenants_, SagaSteps{});
  // Both claims succeed at this point because both read the row unassigned and at the same
  // revision.
  Result<std::string> mine = saga_->cloudIPClaim(ctx_, n, "10.0.0.4", "sub_a");
  Result<std::string> theirs = other_saga.cloudIPClaim(ctx_, n, "10.0.0.4", "sub_b");
  ASSERT_TRUE(mine.ok()) << mine.error().message();
  ASSERT_TRUE(theirs.ok()) << theirs.error().message();
  // Running this claim changes the row, so the other statement's revision no longer matches. Its
  // batch must fail with the CAS error and leave sub_b as the holder.
  ASSERT_FALSE(other->WithConn(ctx_, [&](dovrindb::Conn& c) { return c.Atomic(ctx_, {*theirs}); }));
  Error lost = st_->WithConn(ctx_, [&](dovrindb::Conn& c) { return c.Atomic(ctx_, {*mine}); });
  EXPECT_TRUE(Is(lost, dovrindb::ErrCASPrecondition)) << lost.message();
  EXPECT_EQ(assigned(n, "10.0.0.4"), "sub_b");
  // The next attempt sees the holder.
  Result<std::string> again = saga_->cloudIPClaim(ctx_, n, "10.0.0.4", "sub_a");
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error().message(), "address is already allocated");
  EXPECT_TRUE(saga_->cloudIPClaim(ctx_, n, "10.0.0.4", "sub_b").ok()) << "the holder may claim again";
}

}  // namespace
}  // namespace quarnel::hosting
