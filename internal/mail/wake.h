// Brings the notifications job's next run forward when a mail event
// commits. A wake alone only starts a pass of the job's loop, and a pass
// runs nothing while the job is not due; so a run is queued too, one at a
// time: while the run queued last still waits, a further event only wakes.
// A disabled job is left alone. Used from one task (the engine's event-feed
// task); the store and the scheduler must outlive it.
#pragma once

#include <string>
#include <string_view>

#include "base/context.h"
#include "jobs/scheduler.h"
#include "jobs/store.h"

namespace quarnel::mail {

class Waker {
 public:
  Waker(jobs::JobStore& jobs, jobs::Scheduler& scheduler) : jobs_(jobs), scheduler_(scheduler) {}

  // For each committed event, with its type and id.
  void Notice(const Context& ctx, std::string_view event_type, std::string_view event_id);

 private:
  jobs::JobStore& jobs_;
  jobs::Scheduler& scheduler_;
  std::string waiting_;  // the run queued last; it may have started since
};

}  // namespace quarnel::mail
