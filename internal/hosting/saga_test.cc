// The saga's pass over every subscription, with recording steps, on a real,
// migrated database with the fake clock, the real tenants sweep and scripted
// providers.
#include <nlohmann/json.hpp>

#include "commands/verbs.h"
#include "hosting/saga.h"
#include "hosting/testing_hosted.h"
#include "store/errors.h"
#include "tenants/store.h"
#include "testing/fake_providers.h"

namespace quarnel::hosting {
namespace {

using dovrindb::Lit;

// Tenant verbs must not be reached: no pass here changes a tenant on a node.
class NoVerbs : public commands::NodeVerbs {
 public:
  // Refusing with an error value does not fail the test by itself; a case notices a queued verb
  // through what the tenants sweep makes of the refusal.
  Result<commands::NodeCommand> Queue(const Context&, const commands::NodeVerbRequest&) override {
    return Error::New("a tenant verb was queued");
  }
};

// Steps that record their calls by name. `fail` names the step that fails
// with "<name> failed"; `changes` the reconcile step that reports a change.
class RecordingSteps {
 public:
  // The store is borrowed because continueCloud may write through it, so it has to outlive the
  // recorder and any saga using its steps.
  explicit RecordingSteps(HostingStore& instances) : instances_(instances) {}

  // Names in call order, added up over every pass until clearBook puts a new recorder in place.
  std::vector<std::string> calls;
  // Both are compared with the exact recorded name, so the shared pause step fails under "pause"
  // or "unpause", not under its table entry's name. The value "delivering" matches no step; it is
  // a special answer of advanceCloudPlanChange.
  std::string fail, changes;
  bool converges = false;                // continueCloud leaves the instance running
  std::optional<CloudShape> product;     // dedicatedProductShape's answer
  // Tells which shape was handed on when a plan and its hosted product come from different
  // extensions.
  std::vector<std::string> shaped_exts;  // the extension of each shape a step was given

  // The closures keep a pointer to this recorder and read `fail`, `changes`, `converges` and
  // `product` when they are called. A test may therefore set them after building the saga, but the
  // recorder must stay alive as long as the table is used.
  SagaSteps steps() {
    SagaSteps s;
    s.cleanupMigrationSource = [this](const Context&, const CloudMigration&) { return call("cleanupMigrationSource"); };
    s.advanceCloudMigration = [this](const Context&, const CloudMigration&) { return call("advanceCloudMigration"); };
    s.setMigrationError = [this](const Context&, const Error&, const CloudMigration&) {
      return call("setMigrationError");
    };
    // The call is recorded under its usual name either way. With `fail` set to "delivering" it
    // answers ErrDeliveryInProgress, which the pass must take as waiting: that case expects no
    // error and 0 failed.
    s.advanceCloudPlanChange = [this](const Context&, const CloudPlanChange&) {
      Error err = call("advanceCloudPlanChange");
      return fail == "delivering" ? store::ErrDeliveryInProgress : err;
    };
    s.provisionCloud = [this](const Context&, std::string_view, const CloudShape& shape) {
      return shaped("provisionCloud", shape);
    };
    // A failure returns before the status write, so a failed continuation leaves the instance in
    // "provisioning". With `converges` set the row really becomes "running", which is what
    // separates a pass counting 1 converged from one that is still applying and counts 0.
    s.continueCloud = [this](const Context& ctx, std::string_view, const CloudInstance& inst, const CloudShape& shape) {
      if (Error err = shaped("continueCloud", shape)) return err;
      return converges ? instances_.setCloudInstanceStatus(ctx, kInstRunning, "", inst) : Error();
    };
    // The stored status stays as it was, so the removing counter in the cases follows the status
    // the test put there: 1 for "removing", 0 for a terminated subscription whose instance is
    // still "running".
    s.teardownCloud = [this](const Context&, const CloudInstance&, const CloudShape& shape) {
      return shaped("teardownCloud", shape);
    };
    s.removeCloudDNS = [this](const Context&, const CloudInstance&) { return call("removeCloudDNS"); };
    // One table entry is recorded under two names, so that an expected list shows which direction
    // the pass asked for.
    s.reconcileSharedPause = [this](const Context&, bool paused, const CloudInstance&) {
      return call(paused ? "pause" : "unpause");
    };
    s.suspendDedicated = [this](const Context&, const CloudInstance&) { return call("suspendDedicated"); };
    s.resumeDedicated = [this](const Context&, const CloudInstance&) { return call("resumeDedicated"); };
    // A failure wins over `product`. An unset `product` means the server carries no hosted
    // product, and the pass then leaves out the TLS, administrator and setup-claim steps.
    s.dedicatedProductShape = [this](const Context&, const CloudShape&) -> Result<std::optional<CloudShape>> {
      if (Error err = call("dedicatedProductShape")) return err;
      return product;
    };
    s.reconcileCloudTLS = reconcile("reconcileCloudTLS");
    s.cleanupCloudTLS = [this](const Context&, const CloudInstance&) { return call("cleanupCloudTLS"); };
    s.reconcileCloudAdmin = reconcile("reconcileCloudAdmin");
    s.reconcileSetupClaim = reconcile("reconcileSetupClaim");
    s.ensureSetupLink = [this](const Context&, const CloudInstance&, const CloudShape& shape) {
      return shaped("ensureSetupLink", shape);
    };
    s.pollSetupClaim = [this](const Context&, const CloudInstance&) { return call("pollSetupClaim"); };
    // The arguments are noted before the call can fail. For an instance on node N the text reads
    // "N 1 saga".
    s.EnsureUsageOpen = [this](const Context&, std::string_view, std::string_view provider_ref, int64_t qty,
                               std::string_view actor) {
      usage = Format("%s %d %s", provider_ref, qty, actor);
      return call("EnsureUsageOpen");
    };
    return s;
  }
  std::string usage;  // EnsureUsageOpen's provider reference, quantity and actor

 private:
  // Recording comes before the failure check, so a failing step also belongs in a case's expected
  // list, as its last entry when the failure ends the work.
  Error call(const std::string& name) {
    calls.push_back(name);
    return name == fail ? Error::New(name + " failed") : Error();
  }
  // The extension id is noted even when the step then fails, which lets a test check the shape
  // given to a failed provisioning.
  Error shaped(const std::string& name, const CloudShape& shape) {
    shaped_exts.push_back(shape.extID);
    return call(name);
  }
  // The name is captured by value because the closure outlives this parameter. A failure is
  // answered before a change is considered, and the empty default of `changes` equals no step
  // name, so the steps report "nothing started" unless told otherwise.
  SagaSteps::Reconcile reconcile(std::string name) {
    return [this, name](const Context&, const CloudInstance&, const CloudShape& shape) -> Result<bool> {
      shaped_exts.push_back(shape.extID);
      if (Error err = call(name)) return err;
      return name == changes;
    };
  }
  HostingStore& instances_;
};

// Sets up one logical server with one member node and three plans: a shared one, a dedicated one
// and one without any hosted resource. Tests add subscriptions and instances to that book and run
// single passes over it.
class SagaTest : public testing::HostedFixture {
 protected:
  void SetUp() override {
    HostedFixture::SetUp();
    // A fatal assertion in the base leaves just the base's function, so without this check the
    // set-up would go on with a half-built fixture.
    if (HasFatalFailure()) return;
    ls_ = logicalServer("web");
    node_ = member(ls_, "web-1");
    provisioner(kProvisioner, kSiteKey);
    licensedResource(kSiteKey, "ext_app");
    installExtension(kComputeProvider, "Compute", R"({"implements":"compute-provider@1"})");
    registerResource(kServerKey, kComputeProvider);
    // The shared plan's spec names the logical server, so the server has to exist first.
    hostedPlan("plan_shared", sharedSpec(ls_));
    hostedPlan("plan_dedicated", dedicatedSpec());
    // It has settings but no resources, so it yields no hosted shape and the pass has to skip its
    // subscriptions.
    hostedPlan("plan_plain", R"({"settings":{"billing_type":"paid"},"resources":[]})");
    instances_ = std::make_unique<HostingStore>(*st_);
    // The recorder keeps a reference to the store made one line earlier, which fixes the order of
    // the two.
    recorder_ = std::make_unique<RecordingSteps>(*instances_);
    tenants_ = std::make_unique<tenants::TenantStore>(*st_, *fleet_, &providers_, &verbs_);
  }
  // The tenant store borrows the base fixture's database and fleet, so it is dropped before the
  // base's own teardown runs.
  void TearDown() override {
    tenants_.reset();
    HostedFixture::TearDown();
  }
  // A given store replaces the fixture's for the saga alone; the tenant store keeps the fixture's,
  // so a recording store sees the saga's statements without those of the tenants sweep. Saga
  // cannot be copied, and returning it works because the value is constructed directly in the
  // caller.
  Saga saga(store::Store* st = nullptr) { return Saga(st ? *st : *st_, &providers_, *tenants_, recorder_->steps()); }
  // Plans, nodes and events stay; the four tables that describe subscriptions and their instances
  // are emptied. The recorder is replaced too, so its settings must be made after this call, and a
  // saga built earlier must not be used again because its steps point at the old recorder.
  void clearBook() {
    for (const char* table : {"subscriptions", "cloud_instances", "cloud_migrations", "cloud_plan_changes"}) {
      exec(Format("DELETE FROM %s", table));
    }
    recorder_ = std::make_unique<RecordingSteps>(*instances_);
  }
  // The id derives from the subscription, "mig_sub_1" for "sub_1", so a subscription can have one
  // such row at a time.
  void migration(const std::string& sub, const std::string& state) {
    exec(
        Format("INSERT INTO cloud_migrations (migration_id, sub_id, state, message, detail, artifact_hash, "
               "artifact_size, created, updated) VALUES (%s,%s,%s,'','{}','',0,1,1)",
               Lit("mig_" + sub), Lit(sub), Lit(state)));
  }
  // The target "plan_big" is not among the plans the set-up stores. That is enough here because
  // the row goes to a recording step that does not look the plan up.
  void planChange(const std::string& sub, const std::string& state) {
    exec(
        Format("INSERT INTO cloud_plan_changes (operation_key, sub_id, source_plan, source_revision, target_plan, "
               "target_revision, actor, request_id, state) VALUES (%s,%s,'plan_shared',1,'plan_big',1,'staff','r1',%s)",
               Lit("plan:" + sub + ":r1"), Lit(sub), Lit(state)));
  }
  // GoogleTest's fatal assertions cannot be used in a function that returns a value, so a missing
  // row is reported as a failure and a default instance is returned for the caller to go on with.
  CloudInstance instanceOf(const std::string& sub) {
    Result<std::optional<CloudInstance>> got = instances_->CloudInstanceBySub(ctx_, sub);
    EXPECT_TRUE(got.ok() && got->has_value()) << sub;
    return got.ok() && *got ? **got : CloudInstance{};
  }
  static std::string counters(int p, int c, int r, int f) {
    return Format("%d provisioned, %d converged, %d removing, %d failed", p, c, r, f);
  }

  // Declared before the tenant store, as the verbs are, because it borrows both; members are
  // destroyed in reverse order.
  quarnel::testing::FakeProviders providers_;
  NoVerbs verbs_;
  std::unique_ptr<HostingStore> instances_;
  std::unique_ptr<RecordingSteps> recorder_;
  std::unique_ptr<tenants::TenantStore> tenants_;
  std::string ls_, node_;
};

// Runs one pass for each row of a table of stored states and compares the calls, the counters, the
// error text and what was written on the instance. The rows also fix the precedence: a live
// migration hides a plan change that is applying, an applying plan change hides the upkeep, and a
// committed or rolled back migration lets the normal step follow.
TEST_F(SagaTest, EachSubscriptionGetsTheOneStepItsStateCallsFor) {
  struct Case {
    std::string name;
    std::string sub_status, plan, inst_status, migration, change;  // "" inst, migration, change: none
    std::string fail;                                              // the step that fails, or ""
    std::vector<std::string> want;                                 // the steps called, in order
    // A "-" expects a pass without error. An empty label is still printed for a failed product
    // shape, giving "sub_1 (): dedicatedProductShape failed", while the two migration steps expect
    // their bare text.
    std::string summary, label;                                    // label: of the failure, "-" for none
    bool converges = false;
    std::string changes;
  };
  // The full order for a running shared instance. A reconcile step that reports a change ends the
  // list there, because a delivery is under way. A TLS failure lets all the rest run, an
  // administrator failure leaves out just the setup claim, and a usage failure stops before the
  // setup link.
  const std::vector<std::string> upkeep = {"reconcileCloudTLS", "reconcileCloudAdmin", "reconcileSetupClaim",
                                           "EnsureUsageOpen",   "ensureSetupLink",     "pollSetupClaim"};
  // The head is taken by value so that it can be extended without touching the shared upkeep list.
  auto with = [](std::vector<std::string> head, const std::vector<std::string>& tail) {
    head.insert(head.end(), tail.begin(), tail.end());
    return head;
  };
  // clang-format off
  const Case cases[] = {
      {"new", "active", "plan_shared", "", "", "", "", {"provisionCloud"}, counters(1, 0, 0, 0), "-", false, ""},
      {"new, provisioning fails", "active", "plan_shared", "", "", "", "provisionCloud", {"provisionCloud"},
       counters(1, 0, 0, 1), "provisioned", false, ""},
      {"applied", "active", "plan_shared", "provisioning", "", "", "", {"continueCloud"}, counters(0, 1, 0, 0), "-",
       true, ""},
      {"still applying", "active", "plan_shared", "provisioning", "", "", "", {"continueCloud"}, counters(0, 0, 0, 0),
       "-", false, ""},
      {"continuation fails", "active", "plan_shared", "provisioning", "", "", "continueCloud", {"continueCloud"},
       counters(0, 0, 0, 1), "converged", false, ""},
      {"running", "active", "plan_shared", "running", "", "", "", upkeep, counters(0, 0, 0, 0), "-", false, ""},
      {"usage fails", "active", "plan_shared", "running", "", "", "EnsureUsageOpen",
       {"reconcileCloudTLS", "reconcileCloudAdmin", "reconcileSetupClaim", "EnsureUsageOpen"}, counters(0, 0, 0, 1),
       "metered", false, ""},
      {"setup link fails", "active", "plan_shared", "running", "", "", "ensureSetupLink",
       {"reconcileCloudTLS", "reconcileCloudAdmin", "reconcileSetupClaim", "EnsureUsageOpen", "ensureSetupLink"},
       counters(0, 0, 0, 1), "setup-link", false, ""},
      {"claim poll fails", "active", "plan_shared", "running", "", "", "pollSetupClaim", upkeep, counters(0, 0, 0, 1),
       "setup-link", false, ""},
      {"a new certificate is being delivered", "active", "plan_shared", "running", "", "", "", {"reconcileCloudTLS"},
       counters(0, 0, 0, 0), "-", false, "reconcileCloudTLS"},
      {"a new administrator is being delivered", "active", "plan_shared", "running", "", "", "",
       {"reconcileCloudTLS", "reconcileCloudAdmin"}, counters(0, 0, 0, 0), "-", false, "reconcileCloudAdmin"},
      {"TLS fails, the rest still runs", "active", "plan_shared", "running", "", "", "reconcileCloudTLS", upkeep,
       counters(0, 0, 0, 1), "converged", false, ""},
      {"administrator fails, no setup claim", "active", "plan_shared", "running", "", "", "reconcileCloudAdmin",
       {"reconcileCloudTLS", "reconcileCloudAdmin", "EnsureUsageOpen", "ensureSetupLink", "pollSetupClaim"},
       counters(0, 0, 0, 1), "converged", false, ""},
      {"dedicated, no product", "active", "plan_dedicated", "running", "", "", "",
       {"dedicatedProductShape", "EnsureUsageOpen", "ensureSetupLink", "pollSetupClaim"}, counters(0, 0, 0, 0), "-",
       false, ""},
      {"dedicated, product shape fails", "active", "plan_dedicated", "running", "", "", "dedicatedProductShape",
       {"dedicatedProductShape"}, counters(0, 0, 0, 1), "", false, ""},
      {"shared, suspended", "active", "plan_shared", "suspended", "", "", "", {"unpause"}, counters(0, 0, 0, 0), "-",
       false, ""},
      {"shared, suspending, resume fails", "active", "plan_shared", "suspending", "", "", "unpause", {"unpause"},
       counters(0, 0, 0, 1), "resumed", false, ""},
      {"dedicated, powered off", "active", "plan_dedicated", "suspended", "", "", "", {"resumeDedicated"},
       counters(0, 0, 0, 0), "-", false, ""},
      {"plan change applying", "active", "plan_shared", "running", "", "applying", "", {"advanceCloudPlanChange"},
       counters(0, 0, 0, 0), "-", false, ""},
      {"plan change still delivering", "active", "plan_shared", "running", "", "applying", "delivering",
       {"advanceCloudPlanChange"}, counters(0, 0, 0, 0), "-", false, ""},
      {"plan change fails", "active", "plan_shared", "running", "", "applying", "advanceCloudPlanChange",
       {"advanceCloudPlanChange"}, counters(0, 0, 0, 1), "upgraded", false, ""},
      {"plan change committed", "active", "plan_shared", "running", "", "committed", "", upkeep, counters(0, 0, 0, 0),
       "-", false, ""},
      {"updating, no change row", "active", "plan_shared", "updating", "", "", "", {}, counters(0, 0, 0, 0), "-",
       false, ""},
      {"suspended, shared", "suspended", "plan_shared", "running", "", "", "", {"pause"}, counters(0, 0, 0, 0), "-",
       false, ""},
      {"suspended, shared, being removed", "suspended", "plan_shared", "removing", "", "", "", {},
       counters(0, 0, 0, 0), "-", false, ""},
      {"suspended, dedicated", "suspended", "plan_dedicated", "running", "", "", "suspendDedicated",
       {"suspendDedicated"}, counters(0, 0, 0, 1), "suspended", false, ""},
      {"suspended, dedicated, off", "suspended", "plan_dedicated", "suspended", "", "", "", {}, counters(0, 0, 0, 0),
       "-", false, ""},
      {"suspended, no instance", "suspended", "plan_shared", "", "", "", "", {}, counters(0, 0, 0, 0), "-", false,
       ""},
      {"terminated, removing", "terminated", "plan_shared", "removing", "", "", "", {"teardownCloud"},
       counters(0, 0, 1, 0), "-", false, ""},
      {"terminated, running", "terminated", "plan_shared", "running", "", "", "", {"teardownCloud"},
       counters(0, 0, 0, 0), "-", false, ""},
      {"terminated, teardown fails", "terminated", "plan_shared", "removing", "", "", "teardownCloud",
       {"teardownCloud"}, counters(0, 0, 0, 1), "removed", false, ""},
      {"terminated, removed", "terminated", "plan_shared", "removed", "", "", "", {}, counters(0, 0, 0, 0), "-",
       false, ""},
      {"terminated, never provisioned", "terminated", "plan_shared", "", "", "", "", {}, counters(0, 0, 0, 0), "-",
       false, ""},
      {"awaiting signup", "signup", "plan_shared", "", "", "", "", {}, counters(0, 0, 0, 0), "-", false, ""},
      {"a live migration only advances", "active", "plan_shared", "running", "exporting", "applying", "",
       {"advanceCloudMigration"}, counters(0, 0, 0, 0), "-", false, ""},
      {"a live migration fails without label", "active", "plan_shared", "running", "cutover", "",
       "advanceCloudMigration", {"advanceCloudMigration", "setMigrationError"}, counters(0, 0, 0, 1), "", false, ""},
      {"a committed migration is cleaned up first", "active", "plan_shared", "running", "committed", "", "",
       with({"cleanupMigrationSource"}, upkeep), counters(0, 0, 0, 0), "-", false, ""},
      {"a failed clean-up is not counted", "active", "plan_shared", "provisioning", "committed", "",
       "cleanupMigrationSource", {"cleanupMigrationSource", "continueCloud"}, counters(0, 0, 0, 0), "", false, ""},
      {"a rolled back migration is over", "active", "plan_shared", "running", "rolled_back", "", "", upkeep,
       counters(0, 0, 0, 0), "-", false, ""},
      {"no hosted shape", "active", "plan_plain", "", "", "", "", {}, counters(0, 0, 0, 0), "-", false, ""},
  };
  // clang-format on
  for (const Case& c : cases) {
    // This comes first because it swaps the recorder; settings made before it would be lost.
    clearBook();
    recorder_->fail = c.fail;
    recorder_->changes = c.changes;
    recorder_->converges = c.converges;
    subscription("sub_1", c.sub_status, c.plan);
    if (!c.inst_status.empty()) instance("ins_1", "sub_1", c.inst_status, node_);
    if (!c.migration.empty()) migration("sub_1", c.migration);
    if (!c.change.empty()) planChange("sub_1", c.change);

    Saga::SweepOutcome pass = saga().SweepCloud(ctx_);
    EXPECT_EQ(recorder_->calls, c.want) << c.name;
    EXPECT_EQ(pass.Summary, c.summary) << c.name;
    // Cases without an expected failure stop here. That includes "delivering", whose `fail` value
    // names no step and would give a wrong text below.
    if (c.label == "-") {
      EXPECT_FALSE(pass.Err) << c.name << ": " << pass.Err.message();
      continue;
    }
    // The recorder builds its errors in this form, so the expected text follows from the failing
    // step's name.
    const std::string text = c.fail + " failed";
    // A failed migration step and a failed clean-up carry no label.
    const bool labelled = c.fail != "advanceCloudMigration" && c.fail != "cleanupMigrationSource";
    // A usage failure, for example, reads "sub_1 (metered): EnsureUsageOpen failed", while a
    // failed migration step reads "advanceCloudMigration failed" with no subscription in front.
    EXPECT_EQ(pass.Err.message(), labelled ? Format("sub_1 (%s): %s", c.label, text) : text) << c.name;
    // A failed first provisioning has no instance row to carry the message. Where there is one,
    // the failure text is stored and the status stays, so the next pass takes the same step again.
    if (!c.inst_status.empty() && labelled) {
      CloudInstance inst = instanceOf("sub_1");
      EXPECT_EQ(inst.Message, text) << c.name;
      EXPECT_EQ(inst.Status, c.inst_status) << c.name;
    }
  }
  // clearBook keeps the events, so this counts over the whole table. "applied" is the one case
  // with `converges` set and so the one that writes "running".
  EXPECT_EQ(Count("SELECT count(*) FROM events WHERE aggregate = 'subscription'"), 1)
      << "only the instance that became running is announced; failure texts are written without an event";
}

TEST_F(SagaTest, WithoutTheExtensionCallsAPassSendsNoStatement) {
  // An active subscription waiting for its first provisioning shows that the silence comes from
  // the missing extension calls and not from an empty book.
  subscription("sub_1", "active", "plan_shared");
  std::vector<std::string> sent;
  std::unique_ptr<store::Store> recording = RecordingStore(&sent);
  Saga blind(*recording, nullptr, *tenants_, recorder_->steps());
  Saga::SweepOutcome pass = blind.SweepCloud(ctx_);
  EXPECT_EQ(pass.Summary, "extension host unavailable");
  EXPECT_FALSE(pass.Err);
  // The streamed text is evaluated only when the expectation fails, so front() is not called on an
  // empty vector.
  EXPECT_TRUE(sent.empty()) << sent.front();
  EXPECT_TRUE(recorder_->calls.empty());
}

TEST_F(SagaTest, AFailedProvisioningCountsOnceEachAndWritesNoInstance) {
  subscription("sub_1", "active", "plan_shared");
  recorder_->fail = "provisionCloud";
  Saga::SweepOutcome pass = saga().SweepCloud(ctx_);
  // An attempt counts as provisioned when the step is dispatched, and its failure counts as well,
  // hence 1 and 1.
  EXPECT_EQ(pass.Summary, counters(1, 0, 0, 1));
  EXPECT_EQ(pass.Err.message(), "sub_1 (provisioned): provisionCloud failed");
  EXPECT_EQ(recorder_->shaped_exts, std::vector<std::string>{kProvisioner});
  // With no row there is nowhere to store the message, and the pass must not create one for it;
  // the subscription stays due for provisioning.
  EXPECT_EQ(Count("SELECT count(*) FROM cloud_instances"), 0);
}

TEST_F(SagaTest, TwoFailuresNameTheFirstAndEachInstanceKeepsItsOwnCutMessage) {
  subscription("sub_a", "active", "plan_shared");
  subscription("sub_b", "active", "plan_shared");
  instance("ins_a", "sub_a", "running", node_);
  instance("ins_b", "sub_b", "running", node_);
  // 299 bytes then a two-byte character: cut before it, never through it.
  const std::string long_text = std::string(299, 'x') + "\xc3\xa9" + std::string(50, 'y');
  // The long text goes to the first call, so the expectations below also rely on sub_a being
  // visited before sub_b.
  int n = 0;
  // All other entries stay empty and are passed over, so metering is the step that fails for both
  // instances.
  SagaSteps steps;
  steps.EnsureUsageOpen = [&](const Context&, std::string_view sub, std::string_view, int64_t, std::string_view) {
    return Error::New(++n == 1 ? long_text : "usage for " + std::string(sub) + " failed");
  };
  Saga::SweepOutcome pass = Saga(*st_, &providers_, *tenants_, steps).SweepCloud(ctx_);
  EXPECT_EQ(pass.Summary, counters(0, 0, 0, 2));
  // The pass's error keeps the whole text; the limit applies to the stored message alone.
  EXPECT_EQ(pass.Err.message(), "sub_a (metered): " + long_text);
  // The text has 299 + 2 + 50 = 351 bytes and the limit is 300. Byte 300 is the first half of the
  // two-byte character, so the cut moves back to 299.
  EXPECT_EQ(instanceOf("sub_a").Message, std::string(299, 'x'));
  EXPECT_EQ(instanceOf("sub_b").Message, "usage for sub_b failed");
  EXPECT_EQ(instanceOf("sub_a").Status, "running");
}

// The label and subscription id are put around the step's error without replacing it, so callers
// can still compare it with a known error value.
TEST_F(SagaTest, TheFirstErrorWrapsTheStepsErrorSoItStaysTestable) {
  subscription("sub_1", "active", "plan_shared");
  instance("ins_1", "sub_1", "running", node_);
  SagaSteps steps;
  steps.EnsureUsageOpen = [](const Context&, std::string_view, std::string_view, int64_t, std::string_view) {
    return store::ErrNoSuchSubscription;
  };
  Saga::SweepOutcome pass = Saga(*st_, &providers_, *tenants_, steps).SweepCloud(ctx_);
  EXPECT_TRUE(Is(pass.Err, store::ErrNoSuchSubscription)) << pass.Err.message();
}

TEST_F(SagaTest, UpkeepMetersTheInstanceOnItsNodeAndHandsTheProductShapeOn) {
  subscription("sub_1", "active", "plan_dedicated");
  instance("ins_1", "sub_1", "running", node_);
  // This is the free function that returns the shape itself; the saga's method of the same name
  // answers just whether there is one. The result is used unchecked because the set-up stored this
  // plan.
  CloudShape shared = *cloudShapeOf(ctx_, *st_, "plan_shared", 1);
  recorder_->product = shared;
  Saga::SweepOutcome pass = saga().SweepCloud(ctx_);
  ASSERT_FALSE(pass.Err) << pass.Err.message();
  EXPECT_EQ(recorder_->calls,
            (std::vector<std::string>{"dedicatedProductShape", "reconcileCloudTLS", "reconcileCloudAdmin",
                                      "reconcileSetupClaim", "EnsureUsageOpen", "ensureSetupLink", "pollSetupClaim"}));
  // Four steps receive a shape: the three reconciles and ensureSetupLink. All of them must get the
  // product's shape, whose extension is the provisioner, and not the dedicated plan's own.
  EXPECT_EQ(recorder_->shaped_exts, std::vector<std::string>(4, kProvisioner));
  // The provider reference is the instance's node, the quantity is 1 and the actor is kSagaActor.
  EXPECT_EQ(recorder_->usage, node_ + " 1 saga");
}

// The order matters when a step fails: if the DNS records cannot be removed, the certificate
// clean-up is not tried and the new error replaces the message, so a later pass starts with the
// records again. A zone without a host name calls for no certificate clean-up.
TEST_F(SagaTest, ARemovedInstanceLosesItsRecordsInOrderAndThenItsMessage) {
  struct Case {
    std::string name, zone, hostname, message, fail;
    std::vector<std::string> want;
    std::string want_message;
  };
  const Case cases[] = {
      {"nothing left to do", "", "", "", "", {}, ""},
      {"only an old message", "", "", "dns: timeout", "", {}, ""},
      {"records and certificate",
       "zone_1",
       "shop.example.com",
       "dns: timeout",
       "",
       {"removeCloudDNS", "cleanupCloudTLS"},
       ""},
      {"a zone without host name", "zone_1", "", "", "", {"removeCloudDNS"}, ""},
      {"records fail", "zone_1", "shop.example.com", "", "removeCloudDNS", {"removeCloudDNS"}, "removeCloudDNS failed"},
  };
  for (const Case& c : cases) {
    clearBook();
    recorder_->fail = c.fail;
    subscription("sub_1", "terminated", "plan_shared");
    instance("ins_1", "sub_1", "removed", node_, c.zone, c.hostname, c.message);
    // Read before the clock moves, so that any write during the pass shows as a different time,
    // even one that stores the same values.
    const int64_t updated = instanceOf("sub_1").Updated;
    clock_.Advance(std::chrono::seconds(1));
    Saga::SweepOutcome pass = saga().SweepCloud(ctx_);
    EXPECT_EQ(recorder_->calls, c.want) << c.name;
    EXPECT_EQ(pass.Err.ok(), c.fail.empty()) << c.name;
    CloudInstance after = instanceOf("sub_1");
    EXPECT_EQ(after.Message, c.want_message) << c.name;
    EXPECT_EQ(after.Status, "removed") << c.name;
    // An instance with nothing to clean up is not written at all.
    EXPECT_EQ(after.Updated == updated, c.message.empty() && c.fail.empty()) << c.name;
  }
  // The instances were already "removed" when the pass began, so clearing up after them must not
  // announce the removal again.
  EXPECT_EQ(events("instance.removed"), 0);
}

// Five subscriptions stand at different points: new, being torn down, running, migrating and
// removed. With an empty table, none may be counted or reported as failed.
TEST_F(SagaTest, AStepNotBuiltYetIsPassedOverUncounted) {
  subscription("sub_new", "active", "plan_shared");
  subscription("sub_gone", "terminated", "plan_shared");
  instance("ins_gone", "sub_gone", "removing", node_);
  subscription("sub_run", "active", "plan_shared");
  instance("ins_run", "sub_run", "running", node_);
  subscription("sub_mig", "active", "plan_shared");
  instance("ins_mig", "sub_mig", "running", node_);
  migration("sub_mig", "exporting");
  subscription("sub_old", "terminated", "plan_shared");
  instance("ins_old", "sub_old", "removed", node_, "zone_1", "old.example.com", "an old failure");
  // The administrator and setup-link entries are filled with the saga's own steps even here; they
  // have to find nothing to do for these instances.
  Saga::SweepOutcome pass = Saga(*st_, &providers_, *tenants_, SagaSteps{}).SweepCloud(ctx_);
  EXPECT_EQ(pass.Summary, counters(0, 0, 0, 0));
  EXPECT_FALSE(pass.Err) << pass.Err.message();
  EXPECT_EQ(Count("SELECT count(*) FROM cloud_instances"), 4) << "nothing provisioned";
  EXPECT_EQ(instanceOf("sub_gone").Status, "removing");
  // The DNS and certificate entries are empty, but clearing the old message is done by the pass
  // itself and still happens.
  EXPECT_EQ(instanceOf("sub_old").Message, "") << "the record's own clean-up is built";
}

TEST_F(SagaTest, EachRevisionsShapeIsLookedUpOncePerPassAndUnhostedOnesReadNothingMore) {
  // Waiting for signup, these have a hosted shape but call for no step, so the statements counted
  // below are the pass's own reads.
  for (const char* sub : {"sub_1", "sub_2", "sub_3"}) subscription(sub, "signup", "plan_shared");
  for (const char* sub : {"sub_4", "sub_5"}) subscription(sub, "active", "plan_plain");
  // A plan that does not exist must count as unhosted and not as an error.
  subscription("sub_6", "active", "plan_missing");
  std::vector<std::string> sent;
  std::unique_ptr<store::Store> recording = RecordingStore(&sent);
  Saga::SweepOutcome pass = saga(recording.get()).SweepCloud(ctx_);
  ASSERT_FALSE(pass.Err) << pass.Err.message();
  // Matches by substring and counts a statement once, so a table whose name merely begins with the
  // given one would be counted too.
  auto statements = [&](const std::string& table) {
    int64_t n = 0;
    for (const std::string& s : sent) n += s.find("FROM " + table) != std::string::npos;
    return n;
  };
  // Six subscriptions share three plan revisions: plan_shared, plan_plain and plan_missing. The
  // answer "no shape" is remembered as well, or the second plan_plain subscription would make it
  // four.
  EXPECT_EQ(statements("plan_revisions"), 3);
  // One read for each of the three plan_shared subscriptions; the other three stop at the missing
  // shape. The same holds for migrations and plan changes.
  EXPECT_EQ(statements("cloud_instances"), 3);
  EXPECT_EQ(statements("cloud_migrations"), 3);
  EXPECT_EQ(statements("cloud_plan_changes"), 3);
  EXPECT_EQ(statements("subscriptions"), 1);
  for (int round = 0; round < 2; ++round) {
    // Without this the counts of the earlier passes would add up.
    sent.clear();
    ASSERT_FALSE(saga(recording.get()).SweepCloud(ctx_).Err);
    EXPECT_EQ(statements("plan_revisions"), 3) << "a new pass looks again";
  }
}

// The plan holds a tenant resource and no hosted one, so the instance counters stay at zero while
// the tenants sweep has one step to take. Its summary is appended after "; " and is absent in the
// tests where that sweep has nothing to report.
TEST_F(SagaTest, TheTenantsSummaryFollowsEvenWhenNoInstanceWasTouched) {
  installExtension("ext_pg", "Postgres", R"({"implements":"role@1"})");
  registerResource("pg.db", "ext_pg", "extension", "tenant");
  hostedPlan("plan_db", Format(R"({"settings":{"logical_server":"%s"},"resources":[{"resource_key":"pg.db"}]})", ls_));
  subscription("sub_db", "terminated", "plan_db");
  Saga::SweepOutcome pass = saga().SweepCloud(ctx_);
  EXPECT_EQ(pass.Summary, counters(0, 0, 0, 0) + "; 1 tenant step(s), 0 failed");
  EXPECT_FALSE(pass.Err) << pass.Err.message();
}

TEST_F(SagaTest, TheCommercialFeaturesSeeInstancesShapesAndCredentialsButNoHostedChangesYet) {
  subscription("sub_1", "active", "plan_shared");
  // A removed instance is still found, with its status, so the caller decides what the status
  // means for it.
  instance("ins_1", "sub_1", "removed", node_);
  Saga s = saga();
  Result<HostedInstanceRef> ref = s.CloudInstanceBySub(ctx_, "sub_1");
  ASSERT_TRUE(ref.ok());
  EXPECT_TRUE(ref->Found);
  EXPECT_EQ(ref->InstID, "ins_1");
  EXPECT_EQ(ref->NodeID, node_);
  EXPECT_EQ(ref->Status, "removed");
  // No instance is an ordinary answer with Found false, not an error.
  Result<HostedInstanceRef> none = s.CloudInstanceBySub(ctx_, "sub_2");
  ASSERT_TRUE(none.ok());
  EXPECT_FALSE(none->Found);

  const std::vector<std::pair<std::string, bool>> plans = {
      {"plan_shared", true}, {"plan_dedicated", true}, {"plan_plain", false}, {"plan_missing", false}};
  for (const auto& [plan, hosted] : plans) {
    Result<bool> shaped = s.cloudShapeOf(ctx_, plan, 1);
    ASSERT_TRUE(shaped.ok()) << plan;
    EXPECT_EQ(*shaped, hosted) << plan;
  }

  // An empty user name is stored as "admin". The instance being removed does not matter, because
  // this call stores the credential without looking at the instance.
  Error admin = s.putCloudAdmin(ctx_, "sub_1", "", "a-long-password", "portal:org", {});
  EXPECT_FALSE(admin) << admin.message();
  EXPECT_EQ(Column("SELECT admin_user FROM cloud_admins WHERE sub_id='sub_1'"), std::vector<std::string>{"admin"});
  Result<std::vector<std::string>> fences = s.cloudDeliveryFences(ctx_, CloudPlanChange{});
  EXPECT_TRUE(Is(fences.error(), store::ErrNoHostedInstance)) << fences.error().message();
  // Not taken and without an error: the saga declines the change and leaves the decision to its
  // caller.
  CloudPlanChangeStart start = s.startCloudPlanChange(ctx_, "sub_1", "plan_dedicated", "staff", "r1", false);
  EXPECT_FALSE(start.Taken);
  EXPECT_FALSE(start.Err);
}

}  // namespace
}  // namespace quarnel::hosting
