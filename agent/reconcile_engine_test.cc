// The reconcile loop's pass against the engine's control API over mTLS, with
// releases written through the store.
#include <gtest/gtest.h>

#include <filesystem>

#include "agent/executors.h"
#include "agent/reconcile.h"
#include "agent/testing/fakes.h"
#include "agent/testing/tempdir.h"
#include "base/encoding.h"
#include "base/files.h"
#include "control/control_test_fixture.h"
#include "control/store.h"

namespace quarnel::agent {
namespace {

namespace fs = std::filesystem;

// Runs the real loop pass, executors and store together, with the managed files in a temporary
// tree.
class ReconcileEngineTest : public control::ControlTest {
 protected:
  control::planResource Dir() { return {"directory", "data", {{"v", 1}, {"path", tree_ / "data"}}}; }
  // The paths lie under the directory that Dir declares, so Dir has to come first in a release.
  control::planResource File(const std::string& rkey, const std::string& content, bool once = false) {
    control::planResource r{
        "file",
        rkey,
        {{"v", 1}, {"path", tree_ / ("data/" + rkey)}, {"content_b64", Base64Encode(content)}, {"mode", "0600"}}};
    // Set only when asked for, so the other files' specs carry no such member.
    if (once) r.Spec["once"] = true;
    return r;
  }
  // Lists the keys the store holds for the node, in stored order, with "~" behind one whose ensure
  // is set, as for a pending removal.
  std::vector<std::string> Declared(const std::string& node) {
    std::vector<std::string> out;
    for (const control::Release& rel : control::Must(control::ReleaseStore(*st_).ListReleases(ctx_, node))) {
      for (const control::ReleaseResource& r : rel.Resources) out.push_back(r.RKey + (r.Ensure.empty() ? "" : "~"));
    }
    return out;
  }

  testing::TempDir tree_;
  testing::Lines lines_;
};

TEST_F(ReconcileEngineTest, ReleasesConvergeAndTheirStatusReachesTheEngine) {
  StartServer();
  Agent& a = NewAgent("edge-1");
  ASSERT_FALSE(control::ReleaseStore(*st_).SetRelease(
      ctx_, a.node.ID, "site:a", "test", {Dir(), File("app.conf", "port=1\n"), File("seed", "initial\n", true)}));

  Endpoints endpoints({base_}, lines_.log());
  OnceLedger ledger = OnceLedger::Load(tree_ / "applied-once.json", lines_.log());
  ExecutorTable executors = AgentExecutors(ExecutorEnv{});
  std::unique_ptr<ControlClient> link =
      newControlClient(control::Must(control::testing::ClientFor(fleet_.pool(), a.cert)), std::chrono::seconds(40));
  // The base is fetched through endpoints for each transfer step, so endpoints and link must
  // outlive the reconciler.
  Reconciler reconciler(
      endpoints, *link, ledger,
      AgentStepFunction(executors, TransferLink{[&endpoints] { return endpoints.base(); }, link.get()}), lines_.log());
  // Reads the state back from the store, so each check also covers the posted report and not just
  // what the agent did.
  auto status = [&] { return control::Must(control::ReleaseStore(*st_).releaseState(ctx_, a.node.ID, "site:a")).status; };

  reconciler.reconcileOnce();
  EXPECT_TRUE(lines_.got().empty()) << lines_.got().at(0);
  EXPECT_EQ(status().Outcome, "applied");
  // Directory, app.conf and seed: three steps, all run.
  EXPECT_EQ(status().Step, 3);
  EXPECT_EQ(*ReadFile(tree_ / "data/app.conf"), "port=1\n");
  EXPECT_EQ(*ReadFile(tree_ / "data/seed"), "initial\n");
  EXPECT_EQ(ledger.entries().count("site:a|seed"), 1u);

  // Changed by hand on the node: a once file is not delivered again.
  tree_.Write("data/seed", "edited\n");
  reconciler.reconcileOnce();
  EXPECT_EQ(*ReadFile(tree_ / "data/seed"), "edited\n");
  ASSERT_EQ(status().Steps.size(), 3u);
  // The seed is third in the plan. Its spec is unchanged, so the ledger's stamp matches and the
  // executor is not called, which is why the edit survives.
  EXPECT_EQ(status().Steps[2].Message, "delivered once already");

  // Dropping the file leaves a tombstone until the agent removed it.
  ASSERT_FALSE(control::ReleaseStore(*st_).SetRelease(ctx_, a.node.ID, "site:a", "test",
                                                      {Dir(), File("seed", "initial\n", true)}));
  // The two files kept come first and the removal last; once the agent has reported it applied,
  // the store drops the entry.
  EXPECT_EQ(Declared(a.node.ID), (std::vector<std::string>{"data", "seed", "app.conf~"}));
  reconciler.reconcileOnce();
  EXPECT_FALSE(fs::exists(tree_ / "data/app.conf"));
  EXPECT_EQ(status().Outcome, "applied");
  EXPECT_EQ(Declared(a.node.ID), (std::vector<std::string>{"data", "seed"}));

  // Dropping the once file only drops its ledger entry.
  ASSERT_FALSE(control::ReleaseStore(*st_).SetRelease(ctx_, a.node.ID, "site:a", "test", {Dir()}));
  // Unlike app.conf, the once file leaves no removal behind, so the agent never touches it on
  // disk.
  EXPECT_EQ(Declared(a.node.ID), (std::vector<std::string>{"data"}));
  reconciler.reconcileOnce();
  EXPECT_EQ(status().Outcome, "applied");
  EXPECT_EQ(*ReadFile(tree_ / "data/seed"), "edited\n");
  // No step of the pass carried the seed's key, so the prune at its end took the entry out.
  EXPECT_TRUE(ledger.entries().empty());

  // Retracted: the directory still holds the seed, so the removal fails and
  // says why.
  ASSERT_FALSE(control::ReleaseStore(*st_).RetractRelease(ctx_, a.node.ID, "site:a", "test"));
  // The absent release turns the directory into a removal. The seed is no longer declared by any
  // release, so nothing takes it away first.
  reconciler.reconcileOnce();
  EXPECT_EQ(status().Outcome, "failed");
  EXPECT_EQ(status().Message, "directory/data: directory not empty: seed");
  fs::remove(tree_ / "data/seed");
  // The failed removal is simply tried again: with the seed gone, the same release now ends as
  // removed.
  reconciler.reconcileOnce();
  EXPECT_EQ(status().Outcome, "removed");
  EXPECT_FALSE(fs::exists(tree_ / "data"));
  // Reaping is expected to succeed once the agent has reported the release as removed.
  EXPECT_FALSE(control::ReleaseStore(*st_).ReapRelease(ctx_, a.node.ID, "site:a"));
}

}  // namespace
}  // namespace quarnel::agent
