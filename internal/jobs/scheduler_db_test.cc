// The scheduler over the engine's store on a real, migrated database.
#include <gtest/gtest.h>

#include <atomic>
#include <iostream>

#include "jobs/scheduler.h"
#include "store/store.h"
#include "testing/engine_db.h"
#include "testing/wait.h"

namespace quarnel::jobs {
namespace {

using namespace std::chrono_literals;
using quarnel::testing::Eventually;

class LivenessJob : public Job {
 public:
  std::chrono::nanoseconds DefaultInterval() const override { return 1h; }
  std::string Description() const override { return "Proves the loop runs."; }
  std::string Key() const override { return "liveness"; }
  std::string Name() const override { return "Liveness"; }
  Outcome Run(const Context&) override {
    started_ns = std::chrono::steady_clock::now().time_since_epoch().count();
    runs++;
    return {"alive", Error()};
  }
  std::atomic<int64_t> started_ns{0};
  std::atomic<int> runs{0};
};

class SchedulerDbTest : public quarnel::testing::EngineDbTest {};

TEST_F(SchedulerDbTest, AManualRunIsClaimedAsSoonAsTheJobIsWoken) {
  std::unique_ptr<store::Store> st = OpenStore();
  ASSERT_NE(st, nullptr);
  JobStore backend(*st);
  SchedulerOptions opts;
  opts.poll_cap = 1h;  // no timer pass during the test: only the wake can claim
  Scheduler sched(backend, log::Default(), opts);
  auto job = std::make_unique<LivenessJob>();
  LivenessJob& liveness = *job;
  ASSERT_FALSE(sched.Register(std::move(job)));

  auto [scheduling, end_scheduling] = WithCancel(Context::Background());
  std::thread runner([&, s = scheduling] { sched.RunWithDrain(s, Context::Background()); });
  // The first pass runs the job's first scheduled run and records it.
  ASSERT_TRUE(Eventually([&] {
    auto row = backend.JobByKey(ctx_, "liveness");
    return row.ok() && row->RunCount == 1;
  }));
  auto row = backend.JobByKey(ctx_, "liveness");
  ASSERT_TRUE(row.ok());
  EXPECT_EQ(row->LastStatus, "ok");
  EXPECT_EQ(row->LastSummary, "alive");
  EXPECT_EQ(row->IntervalSec, 3600);

  auto queued = backend.AcceptJobOperation(ctx_, "liveness", "req-1", "alice");
  ASSERT_TRUE(queued.ok()) << queued.error().message();
  int64_t woken_ns = std::chrono::steady_clock::now().time_since_epoch().count();
  sched.Wake("liveness");
  ASSERT_TRUE(Eventually([&] {
    auto op = backend.JobOperationByID(ctx_, queued->ID);
    return op.ok() && op->Status == "succeeded";
  }));
  auto latency = std::chrono::nanoseconds(liveness.started_ns.load() - woken_ns);
  // The aim is well under 100 ms; the bound is generous for a loaded machine
  // and still far below the hour that a pass without the wake would take.
  EXPECT_LT(latency, 2s);
  std::cout << "wake to run: " << std::chrono::duration<double, std::milli>(latency).count() << " ms\n";
  auto op = backend.JobOperationByID(ctx_, queued->ID);
  ASSERT_TRUE(op.ok());
  EXPECT_EQ(op->Worker, sched.Worker());
  EXPECT_EQ(op->Origin, "manual");
  EXPECT_EQ(liveness.runs.load(), 2);

  end_scheduling();
  runner.join();
}

}  // namespace
}  // namespace quarnel::jobs
