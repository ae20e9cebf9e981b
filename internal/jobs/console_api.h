// The console's jobs screen: the job list, a job's settings, manual runs, a
// job's recent operations and the operator's decisions on one. Built once at
// start-up over the scheduler (none when the engine runs without one) and the
// job store; stateless, so any request thread may use it.
#pragma once

#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.h"
#include "jobs/job.h"
#include "jobs/scheduler.h"
#include "panel/route_group.h"

namespace quarnel::store {
class Store;
}

namespace quarnel::jobs {

class JobsAPI : public panel::RouteGroup {
 public:
  // A null scheduler lists nothing (503) and knows no job (404); a single
  // operation is still read, cancelled and resolved from the store.
  JobsAPI(Scheduler* scheduler, store::Store& st) : scheduler_(scheduler), store_(st) {}
  std::string_view Name() const override { return "jobs"; }
  std::vector<panel::Route> Routes() override;

 private:
  void listJobs(http::ResponseWriter& w, http::Request& r);
  void updateJob(http::ResponseWriter& w, http::Request& r, const panel::Caller& caller);
  void runJob(http::ResponseWriter& w, http::Request& r, const panel::Caller& caller);
  void listJobOperations(http::ResponseWriter& w, http::Request& r);
  void getJobOperation(http::ResponseWriter& w, http::Request& r);
  void decideOperation(http::ResponseWriter& w, http::Request& r, const panel::Caller& caller, bool resolve);
  bool has(std::string_view key) const { return scheduler_ != nullptr && scheduler_->Has(key); }

  Scheduler* scheduler_;
  store::Store& store_;
};

// The params of an update checked against the job's settings and cleaned
// (ints as integers, texts trimmed); the first problem's message otherwise.
// Params are given as their members' JSON texts.
Result<std::map<std::string, nlohmann::json>> validateJobParams(const std::vector<Setting>& settings,
                                                                const std::map<std::string, json::Raw>& params);

}  // namespace quarnel::jobs
