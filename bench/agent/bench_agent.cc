// The agent's own cost on a node: dovrin-db, the engine and an enrolled
// agent on loopback; the agent's on-CPU time (every thread's, in
// nanoseconds) and resident memory sampled every 10 ms over a number of
// report periods. A report is the burst of CPU that starts a period; the
// rest of the period is the time between reports. Without --period-ms the
// agent reports at its own period (30 s); the figures are the CPU between
// reports, per report and over whole periods. Prints one JSON object.
//   bench_agent [--period-ms N] [--reports 10] [--window-ms 1000]
#include <dirent.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "testing/wait.h"
#include "tests/agent/fleet.h"

namespace {

using quarnel::ExitStatus;
using quarnel::Result;
namespace qt = quarnel::testing;
using Clock = std::chrono::steady_clock;

// Nanoseconds on CPU of every thread of pid so far (threads that ended are
// lost, which only lowers the figure: the agent keeps its threads).
int64_t cpuNanos(pid_t pid) {
  std::string base = "/proc/" + std::to_string(pid) + "/task";
  DIR* d = ::opendir(base.c_str());
  if (d == nullptr) return -1;
  int64_t sum = 0;
  while (dirent* e = ::readdir(d)) {
    if (e->d_name[0] == '.') continue;
    std::ifstream in(base + "/" + e->d_name + "/schedstat");
    int64_t ns = 0;
    if (in >> ns) sum += ns;
  }
  ::closedir(d);
  return sum;
}

// A "Vm...:" line of /proc/<pid>/status in KiB; -1 when unreadable.
int64_t statusKiB(pid_t pid, const std::string& field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(field + ":", 0) == 0) return std::strtoll(line.c_str() + field.size() + 1, nullptr, 10);
  }
  return -1;
}

std::string loadAvg() {
  std::ifstream in("/proc/loadavg");
  std::string a, b, c;
  in >> a >> b >> c;
  return a + " " + b + " " + c;
}

struct Sample {
  Clock::time_point t;
  int64_t cpu_ns;
};

int fail(const std::string& what) {
  std::cerr << "bench_agent: " << what << "\n";
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  // The agent's own report period, used unless a shorter one is asked for.
  constexpr int64_t kRealPeriodMs = 30000;
  int64_t period_ms = kRealPeriodMs, reports = 10, window_ms = 1000;
  bool real_period = true;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string flag = argv[i];
    int64_t v = std::strtoll(argv[i + 1], nullptr, 10);
    if (flag == "--period-ms") {
      period_ms = v;
      real_period = false;
    } else if (flag == "--reports")
      reports = v;
    else if (flag == "--window-ms")
      window_ms = v;
    else
      return fail("unknown flag " + flag);
  }
  if (period_ms <= 0 || reports <= 0 || window_ms <= 0 || window_ms >= period_ms) return fail("bad flags");

  const std::string load_before = loadAvg();
  Result<std::unique_ptr<qt::AgentFleet>> fleet = qt::AgentFleet::Start();
  if (!fleet.ok()) return fail(fleet.error().message());
  Result<qt::PendingNode> node = (*fleet)->AddNode("bench-1");
  if (!node.ok()) return fail(node.error().message());
  std::string log;
  Result<ExitStatus> enrolled = (*fleet)->RunAgent({"enroll", "--config", node->config_path}, &log);
  if (!enrolled.ok() || !enrolled->ok()) return fail("enroll failed:\n" + log);

  qt::EnvVars env;
  if (!real_period) env["QUARNEL_TEST_ONLY_REPORT_INTERVAL_MS"] = std::to_string(period_ms);
  Result<std::unique_ptr<qt::Process>> agent = (*fleet)->StartAgent({"run", "--config", node->config_path}, env);
  if (!agent.ok()) return fail(agent.error().message());
  const pid_t pid = (*agent)->pid();
  // Start-up and the first report are not measured: sampling starts once
  // the node is online, and the first burst after that opens period one.
  bool online = qt::Eventually(
      [&] {
        Result<quarnel::fleet::Node> n = (*fleet)->Node(node->node.ID);
        return n.ok() && n->Online;
      },
      std::chrono::seconds(60), std::chrono::milliseconds(20));
  if (!online) return fail("the node did not come online:\n" + (*agent)->LogTail());

  std::vector<Sample> samples;
  int64_t peak_rss = 0;
  // Up to a period passes before the first burst: sample one period more.
  const auto end = Clock::now() + std::chrono::milliseconds(period_ms * (reports + 2));
  while (Clock::now() < end) {
    int64_t ns = cpuNanos(pid);
    if (ns < 0) return fail("the agent ended:\n" + (*agent)->LogTail());
    samples.push_back({Clock::now(), ns});
    peak_rss = std::max(peak_rss, statusKiB(pid, "VmRSS"));
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  const int64_t hwm = statusKiB(pid, "VmHWM");

  // A burst: a sample step of more than 1 ms of CPU in 10 ms, at least half
  // a period after the last one began.
  std::vector<size_t> bursts;
  for (size_t i = 1; i < samples.size(); ++i) {
    if (samples[i].cpu_ns - samples[i - 1].cpu_ns <= 1000000) continue;
    if (!bursts.empty() && samples[i].t - samples[bursts.back()].t < std::chrono::milliseconds(period_ms / 2)) {
      continue;
    }
    bursts.push_back(i - 1);
  }
  if (static_cast<int64_t>(bursts.size()) < reports + 1) {
    return fail("saw " + std::to_string(bursts.size()) + " reports, wanted " + std::to_string(reports + 1));
  }
  // Periods 1..reports: from one burst's start to the next one's.
  int64_t report_ns = 0, idle_ns = 0;
  double idle_wall_ms = 0;
  for (int64_t k = 0; k < reports; ++k) {
    size_t from = bursts[k], to = bursts[k + 1];
    size_t split = from;
    while (split < to && samples[split].t - samples[from].t < std::chrono::milliseconds(window_ms)) ++split;
    report_ns += samples[split].cpu_ns - samples[from].cpu_ns;
    idle_ns += samples[to].cpu_ns - samples[split].cpu_ns;
    idle_wall_ms += std::chrono::duration<double, std::milli>(samples[to].t - samples[split].t).count();
  }
  const double periods_wall_ms =
      std::chrono::duration<double, std::milli>(samples[bursts[reports]].t - samples[bursts[0]].t).count();
  const double periods_cpu_ms = static_cast<double>(samples[bursts[reports]].cpu_ns - samples[bursts[0]].cpu_ns) / 1e6;
  const std::string load_after = loadAvg();
  Result<ExitStatus> stopped = (*agent)->Stop(std::chrono::seconds(30));
  if (!stopped.ok() || !stopped->ok()) return fail("the agent did not stop cleanly:\n" + (*agent)->LogTail());
  if ((*agent)->Log().find("report: ") != std::string::npos) return fail("a report failed:\n" + (*agent)->Log());

  char out[1024];
  std::snprintf(out, sizeof out,
                "{\"peak_rss_kib\": %lld, \"idle_cpu_pct\": %.4f, \"cpu_pct_with_reports\": %.4f, "
                "\"cpu_ms_per_report\": %.2f, "
                "\"period_ms\": %lld, \"reports\": %lld, \"max_sampled_rss_kib\": %lld, \"cpus\": %u, "
                "\"load_before\": \"%s\", \"load_after\": \"%s\"}\n",
                static_cast<long long>(hwm), idle_wall_ms > 0 ? 100.0 * (idle_ns / 1e6) / idle_wall_ms : 0.0,
                periods_wall_ms > 0 ? 100.0 * periods_cpu_ms / periods_wall_ms : 0.0,
                report_ns / 1e6 / static_cast<double>(reports), static_cast<long long>(period_ms),
                static_cast<long long>(reports), static_cast<long long>(peak_rss), std::thread::hardware_concurrency(),
                load_before.c_str(), load_after.c_str());
  std::cout << out;
  return 0;
}
