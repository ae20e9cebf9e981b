// The built-in job table as start-up registers it.
#include "builtin_jobs.h"

#include <gtest/gtest.h>

#include "jobs/scheduler.h"
#include "mail/service.h"
#include "testing/engine_db.h"

namespace quarnel::engine {
namespace {

// Fills only the store and mail pointers, the two the table dereferences while making jobs. The
// others stay null, which holds because these tests register and list jobs but run none.
class BuiltinJobsTest : public quarnel::testing::EngineDbTest {
 protected:
  void SetUp() override {
    EngineDbTest::SetUp();
    // A fatal assertion in the base SetUp only returns from that function, so this stops before a
    // store is opened on a failed setup.
    if (HasFatalFailure()) return;
    st_ = OpenStore();
    ASSERT_NE(st_, nullptr);
    backend_ = std::make_unique<jobs::JobStore>(*st_);
    scheduler_ = jobs::NewScheduler(*backend_, log::Default());
    built_.store = st_.get();
    built_.mail = &mail_;
  }

  std::unique_ptr<store::Store> st_;
  // Declared after the store and before the scheduler: members are destroyed in reverse, so each
  // goes before what it was built on.
  std::unique_ptr<jobs::JobStore> backend_;
  std::unique_ptr<jobs::Scheduler> scheduler_;
  mail::Service mail_{nullptr, nullptr, ""};
  Built built_;
};

class OtherLiveness : public jobs::Job {
 public:
  std::chrono::nanoseconds DefaultInterval() const override { return std::chrono::seconds(15); }
  std::string Description() const override { return "Takes the watcher's key first."; }
  std::string Key() const override { return "liveness"; }
  std::string Name() const override { return "Other"; }
  jobs::Outcome Run(const Context&) override { return {}; }
};

TEST_F(BuiltinJobsTest, TheBuiltJobsAreListedInTableOrder) {
  ASSERT_FALSE(registerBuiltinJobs(*scheduler_, built_));
  Result<std::vector<jobs::View>> views = scheduler_->List(ctx_);
  ASSERT_TRUE(views.ok()) << views.error().message();
  std::vector<std::string> keys;
  for (const jobs::View& v : *views) keys.push_back(v.Key);
  EXPECT_EQ(keys, (std::vector<std::string>{"command-sweeper", "liveness", "billing-cycle", "addon-recovery",
                                            "org-purge", "job-history", "notifications", "transfer-gc"}));
}

// The table's first job, command-sweeper, still registers; the second, liveness, meets the key
// already taken and its error comes back unchanged.
TEST_F(BuiltinJobsTest, ADuplicateKeyStopsRegistration) {
  ASSERT_FALSE(scheduler_->Register(std::make_unique<OtherLiveness>()));
  Error err = registerBuiltinJobs(*scheduler_, built_);
  EXPECT_EQ(err.message(), "jobs: duplicate job key liveness");
}

}  // namespace
}  // namespace quarnel::engine
