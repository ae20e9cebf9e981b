/*
 * Runs the agent daemon from enrolment to shutdown. One thread reconciles, another handles
 * commands, and the calling thread sends reports and does the periodic refresh. Log lines collect
 * in a ring buffer that the reports drain, and a reply with a higher desired generation wakes the
 * reconcile thread through a channel. A signal ends the timer loop; both threads then get a
 * limited time to return before the process ends.
 */
#include "agent/run.h"

#include <malloc.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "agent/commands.h"
#include "agent/executors.h"
#include "agent/obs.h"
#include "agent/once.h"
#include "agent/reconcile.h"
#include "agent/sandbox.h"
#include "base/context.h"
#include "base/json.h"

namespace quarnel::agent {

Reporter::Reporter(Endpoints& endpoints, ControlClient& client, LogBuffer& ring, Channel<int>& wake,
                   std::function<Report()> collect, AgentLog log)
    : endpoints_(endpoints),
      client_(client),
      ring_(ring),
      wake_(wake),
      collect_(std::move(collect)),
      log_(std::move(log)) {}

void Reporter::sendReport() {
  Report report = collect_();
  auto [lines, newest] = ring_.since(cursor_);
  report.Logs = std::move(lines);
  std::string body = json::Encode(report);
  // Read once, so that failover() is told the address this request really used even if the shared
  // endpoints change meanwhile.
  const std::string base = endpoints_.base();
  Result<http::ClientResponse> resp =
      client_.Post(Context::Background(), base + "/agent/report", "application/json", body);
  if (!resp.ok()) {
    Logf(log_, "report: %v", resp.error());
    endpoints_.failover(base);
    return;
  }
  // An endpoint that answers can be reached, so a bad status causes no failover. The cursor stays
  // put and the next report offers the same lines again.
  if (resp->status != 200) {
    Logf(log_, "report: HTTP %d", resp->status);
    return;
  }
  // Advanced before the reply is decoded: the lines have been accepted even if the answer is
  // unreadable.
  cursor_ = newest;
  controlapi::ReportReply answer;
  if (json::Decode(resp->body, answer)) return;
  // With highest_ at 3, the replies 3, 5 and 4 wake the reconciler once, for the 5.
  if (answer.DesiredGeneration > highest_) {
    highest_ = answer.DesiredGeneration;
    wake_.TryPublish(1);  // a pending signal already covers this one
  }
}

namespace {

// The daemon's few threads allocate little and seldom: one shared heap
// instead of an arena per thread that keeps its own freed pages.
void shareOneHeap() { ::mallopt(M_ARENA_MAX, 1); }

}  // namespace

Error run(Config& cfg, const RunKnobs& knobs) {
  shareOneHeap();
  LogBuffer ring(*knobs.clock);
  AgentLog log = DaemonLog(&ring);

  EnrollEnv enroll_env;
  enroll_env.log = log;
  enroll_env.clock = knobs.clock;
  // The error returns all come before the first thread starts; destroying a std::thread that is
  // still joinable would terminate the process.
  if (Error err = EnrollIfNeeded(cfg, enroll_env)) return err;
  if (cfg.ControlURL.empty()) return ErrControlURLRequired;
  Result<http::ClientTLS> tls = clientTLS(cfg);
  if (!tls.ok()) return tls.error();
  std::unique_ptr<ControlClient> control = newControlClient(*tls, std::chrono::seconds(20));
  std::vector<std::string> candidates = cfg.ControlURLs.empty() ? std::vector{cfg.ControlURL} : cfg.ControlURLs;
  Endpoints endpoints(candidates, log);
  Logf(log, "quarnel-agent %s: node %s reporting to %s every %s", kVersion, cfg.NodeID, ListText(candidates),
       knobs.report_interval);
  std::unique_ptr<ControlClient> command = newControlClient(*tls, std::chrono::seconds(40));
  std::unique_ptr<ControlClient> transfer = newControlClient(*tls, kTransferRequestLimit);

  ReportingConfig rc = fetchReportingConfig(cfg, endpoints, *control, log);
  std::function<void()> flush = sentryInit(rc.dsn, rc.environment, cfg.NodeID, kVersion, log);

  // One slot is enough because the signal carries no count: several new generations before the
  // reconciler wakes need only one pass.
  Channel<int> wake(1);
  OnceLedger ledger = OnceLedger::Load(cfg.Dir() + "/" + std::string(kOnceLedgerFile), log);
  ExecutorTable executors = AgentExecutors(ExecutorEnv{});
  TransferLink transfer_link{[&endpoints] { return endpoints.base(); }, transfer.get()};
  Reconciler reconciler(endpoints, *control, ledger, AgentStepFunction(executors, transfer_link), log,
                        cfg.Dir() + "/" + std::string(kStepUnderWayFile));
  // The reconcile loop gets its own context, cancelled by hand during shutdown, while the command
  // loop watches the signals directly.
  std::pair<Context, CancelFunc> reconcile_stop = WithCancel(Context::Background());
  // With room for both tasks, TryPublish cannot fail for lack of space and no ending is lost.
  Channel<int> ended(2);  // one entry per task that has returned
  // The lambda refers to locals of run(), so run() must not return before this thread has been
  // joined.
  std::thread reconcile_task([&reconciler, &wake, &ended, ctx = reconcile_stop.first] {
    reconciler.reconcileLoop(wake, SystemTime(), ctx);
    ended.TryPublish(1);
  });
  SandboxOptions sandbox_opts;
  sandbox_opts.cache_dir = cfg.Dir() + "/ext";
  sandbox_opts.release_key = std::string(BuiltInReleaseKey());
  sandbox_opts.client = control.get();
  sandbox_opts.endpoints = &endpoints;
  sandbox_opts.log = log;
  Sandbox sandbox(std::move(sandbox_opts));

  auto [signals, stop_signals] = WithSignals(Context::Background(), {SIGINT, SIGTERM});

  CommandEnv command_env;
  command_env.cfg = &cfg;
  command_env.endpoints = &endpoints;
  command_env.client = command.get();
  command_env.sandbox = &sandbox;
  command_env.log = log;
  CommandLoop commands(std::move(command_env));
  std::thread command_task([&] {
    commands.run(signals);
    ended.TryPublish(1);
  });

  RenewEnv renew_env;
  renew_env.log = log;
  renew_env.clock = knobs.clock;
  renewIfNeeded(cfg, endpoints, *control, {command.get(), transfer.get()}, renew_env);

  HealthEnv health;
  health.clock = knobs.clock;
  health.sys.root = knobs.health_root;
  Reporter reporter(
      endpoints, *control, ring, wake, [&health] { return collectReport(health); }, log);
  // Sent before the timers are set, so the node reports at startup and not one interval later.
  reporter.sendReport();

  using Clock = std::chrono::steady_clock;
  Clock::time_point next_report = Clock::now() + knobs.report_interval;
  Clock::time_point next_refresh = Clock::now() + kRefreshInterval;
  while (!signals.Done()) {
    Clock::time_point due = std::min(next_report, next_refresh);
    if (signals.WaitFor(due - Clock::now())) break;
    Clock::time_point now = Clock::now();
    if (now >= next_report) {
      // With a 30 s interval, a report due at 30 that ends at 95 moves the next one to 120, still
      // on the original schedule.
      reporter.sendReport();
      // Ticks missed while a report ran are merged into one.
      while (next_report <= Clock::now()) next_report += knobs.report_interval;
    }
    if (now >= next_refresh) {
      fetchReportingConfig(cfg, endpoints, *control, log);
      renewIfNeeded(cfg, endpoints, *control, {command.get(), transfer.get()}, renew_env);
      while (next_refresh <= Clock::now()) next_refresh += kRefreshInterval;
    }
  }
  Logf(log, "quarnel-agent: shutting down");
  // Both loops stop between their commands and steps. One under way has the
  // grace to end; past it the process ends without it, inside the service
  // manager's stop timeout: a result is spooled as soon as it exists, and
  // a step cut this way is reported as cut by the next process.
  reconcile_stop.second();
  auto [grace, grace_done] = WithTimeout(Context::Background(), knobs.shutdown_grace);
  // Counts endings without telling which task ended; Receive gives no value once the grace is
  // over, which stops the wait early.
  int returned = 0;
  while (returned < 2 && ended.Receive(grace).has_value()) ++returned;
  grace_done();
  // Placed ahead of the branch so that it runs on both ways out.
  flush();
  stop_signals();
  if (returned < 2) {
    Logf(log, "quarnel-agent: %d task(s) still busy after %s; leaving them", 2 - returned, knobs.shutdown_grace);
    // _Exit does not promise to write out buffered stdio, so that is done first. It also skips
    // destructors, which would otherwise pull objects from under the busy threads.
    std::fflush(nullptr);
    std::_Exit(0);
  }
  command_task.join();
  reconcile_task.join();
  return Error();
}

}  // namespace quarnel::agent
