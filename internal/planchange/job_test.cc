// The recovery job over the plan change operations, and how the console
// answers a change whose completion is pending.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "jobs/builtin.h"
#include "panel/reply.h"
#include "planchange/operations.h"
#include "planchange/testing_planchange.h"
#include "store/errors.h"

namespace quarnel::planchange {
namespace {

using testing::PlanChangeDbTest;

// The pending mark sits over the cause, so the status is 503 whatever the cause is, while the
// cause can still be found and read in the message.
TEST(PlanCompletionErrorTest, ASavedChangeWhoseCompletionFailedIsPending) {
  EXPECT_FALSE(planCompletionError(Error()));
  const Error cause = Error::New("issue failed");
  const Error err = planCompletionError(cause);
  EXPECT_TRUE(Is(err, store::ErrPlanChangePending));
  EXPECT_TRUE(Is(err, cause));
  EXPECT_EQ(err.message(), store::ErrPlanChangePending.message() + ": issue failed");
  EXPECT_EQ(panel::commercialStatus(err), 503);
  // Also when the cause carries a kind of its own.
  EXPECT_EQ(panel::commercialStatus(planCompletionError(store::ErrNoSuchInvoice)), 503);
}

TEST_F(PlanChangeDbTest, TheAddonRecoveryJob) {
  // The job knows only this callable, so the sweep's count and error are carried over into the
  // job's own result type here.
  auto job = jobs::NewAddonRecovery([this](const Context& ctx) {
    RecoveryOutcome out = ops().RecoverPlanChanges(ctx);
    return jobs::RecoveryPass{out.Completed, out.Err};
  });
  EXPECT_EQ(job->Key(), "addon-recovery");
  EXPECT_EQ(job->Name(), "Add-on completion");
  EXPECT_EQ(job->DefaultInterval(), std::chrono::seconds(60));
  // Rerunning is a separate interface found by a cast. A job without it gives null, and the ASSERT
  // ends the test before the pointer is used.
  auto* rerun = dynamic_cast<jobs::Rerunnable*>(job.get());
  ASSERT_NE(rerun, nullptr);
  EXPECT_TRUE(rerun->RerunAfterInterruption());

  NewSub("sub_1");
  const std::string invoice = DraftInvoice("sub_1");
  OpenOperation("plan:sub_1:j", "sub_1", invoice);
  jobs::Outcome one = job->Run(ctx_);
  EXPECT_FALSE(one.err) << one.err.message();
  EXPECT_EQ(one.summary, "completed 1 plan change(s) and their invoices");
  EXPECT_EQ(Done("plan:sub_1:j"), 1);
  EXPECT_EQ(InvoiceStatus(invoice), "issued");

  // The operation above is done and no longer listed, so this run meets one operation, whose
  // invoice does not exist. It completes 0 and reports the error, with the summary still filled
  // in.
  OpenOperation("plan:sub_1:gone", "sub_1", "inv_gone");
  jobs::Outcome failed = job->Run(ctx_);
  EXPECT_TRUE(Is(failed.err, store::ErrNoSuchInvoice)) << failed.err.message();
  EXPECT_EQ(failed.summary, "completed 0 plan change(s) and their invoices");
}

}  // namespace
}  // namespace quarnel::planchange
