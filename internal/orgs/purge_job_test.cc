// The org-purge job over the retention sweep.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "jobs/builtin.h"
#include "orgs/close.h"
#include "orgs/testing_closure.h"

namespace quarnel::orgs {
namespace {

constexpr int64_t kDay = 86'400'000;

// Runs the job against a real closure store, so the summaries come from the sweep itself.
class PurgeJobTest : public testing::ClosureDbTest {
 protected:
  // Sets the status and close time directly in the row, which lets a test place the close at any
  // moment.
  std::string Closed(int64_t closed_ms) {
    const std::string org = Org();
    Exec(
        Format("UPDATE organizations SET status='closed', closed_ms=%d WHERE org_id=%s", closed_ms, testing::Lit(org)));
    return org;
  }
};

TEST_F(PurgeJobTest, TheOrgPurgeJob) {
  auto job = jobs::NewOrgPurge([this](const Context& ctx) { return closure().SweepOrgPurge(ctx); });
  EXPECT_EQ(job->Key(), "org-purge");
  EXPECT_EQ(job->Name(), "Closed organization retention");
  EXPECT_EQ(job->DefaultInterval(), std::chrono::hours(24));
  EXPECT_EQ(job->Description(),
            "Anonymizes closed organizations after the retention window (Settings \u2192 Data retention): logins and "
            "members removed, name and billing identity blanked; subscriptions, invoices and the ledger stay.");
  EXPECT_EQ(jobs::StalePolicy(*job), "rerun");
  // No retention has been saved yet; being off is a normal outcome with a summary, not an error.
  jobs::Outcome off = job->Run(ctx_);
  EXPECT_EQ(off.summary, "retention off (org_purge_after_days = 0)");
  EXPECT_FALSE(off.err);

  clock_.Set(1700000000000);
  // One day of retention puts the cut-off at 1699913600000, and this close, at 1699827200000, lies
  // a day before it.
  Closed(1700000000000 - 2 * kDay);
  ASSERT_FALSE(closure().SetOrgPurgeDays(ctx_, 1));
  jobs::Outcome one = job->Run(ctx_);
  EXPECT_EQ(one.summary, "anonymized 1 closed organization(s) past 1 days (0 failed)");
  EXPECT_FALSE(one.err);

  // A stand-alone callback that fails shows that the job passes the sweep's error on in its
  // outcome.
  auto failing = jobs::NewOrgPurge([](const Context&) -> Result<std::string> { return store::ErrNoSuchOrganization; });
  jobs::Outcome failed = failing->Run(ctx_);
  EXPECT_EQ(failed.err, store::ErrNoSuchOrganization);
}

}  // namespace
}  // namespace quarnel::orgs
