// The reconcile loop: every 45 s and on a wake-up it fetches the node's
// releases, applies each release's steps in order through the step function
// and posts one status report per release. Removals respect resources other
// releases hold; once-steps consult the once ledger. The loop is one task; a
// Reconciler is used by that task only.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "agent/data_transfer.h"
#include "agent/enroll.h"
#include "agent/executors.h"
#include "agent/once.h"
#include "base/channel.h"
#include "base/context.h"
#include "base/time_source.h"
#include "controlapi/records.h"
#include "http/client.h"

namespace quarnel::agent {

inline constexpr std::chrono::seconds kReconcileInterval{45};

// A step of a release with whether it removes its resource.
struct PlannedStep {
  controlapi::Resource step;
  bool absent = false;
};

// Runs one step: (rtype, rkey, spec, ensure) and the absent flag.
using StepFunction = std::function<Outcome(const controlapi::Resource& step, bool absent)>;

// Shared identity -> the owners of present releases declaring it.
using Holders = std::map<std::string, std::set<std::string>>;

// "dir:<path>", "pkg:<package>", "user:<name>" for the types several
// releases may share; "" for the others.
std::string sharedIdentity(std::string_view rtype, std::string_view spec);
Holders holdersOf(const std::vector<controlapi::Release>& releases);
// The owners other than owner holding identity, in byte order.
std::vector<std::string> otherHolders(const Holders& holders, const std::string& identity, const std::string& owner);

// Present release: its declared steps, then its removals. Absent release:
// its removals, then the rest in reverse; all of them removals.
std::vector<PlannedStep> orderSteps(const controlapi::Release& release);

// Told before a step runs (its release, its number in the plan from 1, the
// step) and, with a null step, once it has ended.
using StepWatch = std::function<void(const controlapi::Release& release, int number, const controlapi::Resource* step)>;

// One release; once-steps' ledger keys go into seen.
controlapi::ReleaseReport applyRelease(const controlapi::Release& release, const Holders& holders, OnceLedger& ledger,
                                       std::set<std::string>& seen, const StepFunction& step,
                                       const StepWatch& watch = nullptr);
// Every release in the order given; afterwards the ledger keeps only the
// once-steps met.
std::vector<controlapi::ReleaseReport> applyReleases(const std::vector<controlapi::Release>& releases,
                                                     OnceLedger& ledger, const StepFunction& step,
                                                     const StepWatch& watch = nullptr);

// The step under way, kept on disk while it runs: a step that the agent's
// shutdown cuts is reported as cut by the next process.
inline constexpr std::string_view kStepUnderWayFile = "step-under-way.json";
inline constexpr std::string_view kCutByShutdown = "cut by the agent's shutdown";

// "noop" converges; every other type goes to dispatchResource.
Outcome applyStep(const ExecutorTable& table, const controlapi::Resource& step, bool absent);

class Reconciler {
 public:
  // under_way: where the step under way is kept (kStepUnderWayFile beside
  // the configuration); empty: nowhere.
  Reconciler(Endpoints& endpoints, ControlClient& client, OnceLedger& ledger, StepFunction step, AgentLog log,
             std::string under_way = "");

  // One pass: fetch, apply, report. Failures are logged; the next pass
  // tries again.
  void reconcileOnce(const Context& ctx = Context::Background());
  // One POST of the reports; no retry.
  void postStatus(const std::vector<controlapi::ReleaseReport>& reports, const Context& ctx = Context::Background());
  // A pass now, then one per tick of the 45 s ticker on time and per signal
  // on wake, until ctx ends. Ticks that come during a pass give at most one
  // further pass, as do signals; a wake-up does not move the ticker.
  void reconcileLoop(Channel<int>& wake, const TimeSource& time, const Context& ctx);
  // Posts the step an earlier process left under way as failed, cut by its
  // shutdown; the pass that follows applies it again.
  void reportCutStep(const Context& ctx = Context::Background());

 private:
  void keepUnderWay(const controlapi::Release& release, int number, const controlapi::Resource* step);

  Endpoints& endpoints_;
  ControlClient& client_;
  OnceLedger& ledger_;
  const StepFunction step_;
  const AgentLog log_;
  const std::string under_way_;
};

// The agent's step function over its executor table; "data-transfer" runs
// its step directly over the control link, with the base read once per step.
StepFunction AgentStepFunction(const ExecutorTable& table, TransferLink transfer, Sys sys = {});

}  // namespace quarnel::agent
