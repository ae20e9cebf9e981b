// The agent's own cost on a node: dovrin-db, the engine and enrolled agents
// on loopback; each agent's on-CPU time (every thread's, in nanoseconds)
// and resident memory sampled every 10 ms over a number of report periods.
// A report is the burst of CPU that starts a period; the rest of the period
// is the time between reports. Without --period-ms the agents report at
// their own period (30 s); the figures are the CPU between reports, per
// report and over whole periods, the resident memory (Rss and Pss) over the
// measured periods, and where it lies by mapping at the end. The built agent
// runs as "now"; each --agent NAME=PATH runs beside it as a node of its own,
// all at once, so their figures come from the same run. Prints one JSON
// object.
//   bench_agent [--period-ms N] [--reports 10] [--window-ms 1000] [--agent NAME=PATH]...
#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <map>
#include <sstream>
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

// "Field: N kB" lines of a /proc file, in KiB by field; empty when unreadable.
std::map<std::string, int64_t> kibFields(const std::string& path) {
  std::map<std::string, int64_t> out;
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) {
    size_t colon = line.find(':');
    if (colon == std::string::npos || line.find(" kB") == std::string::npos) continue;
    out[line.substr(0, colon)] = std::strtoll(line.c_str() + colon + 1, nullptr, 10);
  }
  return out;
}

int64_t threadCount(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("Threads:", 0) == 0) return std::strtoll(line.c_str() + 8, nullptr, 10);
  }
  return -1;
}

// The memory of one group of mappings (one file, the heap, the stacks...).
struct Usage {
  int64_t rss = 0, pss = 0, private_dirty = 0, shared_clean = 0, private_clean = 0;
};

// /proc/<pid>/smaps grouped by what is mapped: the program itself ("agent
// binary"), any other file by its base name, the heap, the main stack, and
// anonymous mappings ("anon").
std::map<std::string, Usage> mappings(pid_t pid) {
  std::map<std::string, Usage> out;
  const std::string proc = "/proc/" + std::to_string(pid);
  char exe[4096];
  ssize_t n = ::readlink((proc + "/exe").c_str(), exe, sizeof exe - 1);
  const std::string program = n > 0 ? std::string(exe, static_cast<size_t>(n)) : "";
  std::ifstream in(proc + "/smaps");
  std::string line;
  Usage* cur = nullptr;
  while (std::getline(in, line)) {
    size_t colon = line.find(':');
    bool field = colon != std::string::npos && colon < 32 && line.find(' ') > colon;
    if (!field) {
      // "start-end perms offset dev inode [path]"
      std::istringstream words(line);
      std::string range, perms, offset, dev, inode, path;
      words >> range >> perms >> offset >> dev >> inode;
      std::getline(words, path);
      path.erase(0, path.find_first_not_of(' '));
      std::string name = path.empty()     ? "anon"
                         : path == program ? "agent binary"
                                           : path.substr(path.rfind('/') + 1);
      cur = &out[name];
      continue;
    }
    if (cur == nullptr) continue;
    std::string key = line.substr(0, colon);
    int64_t v = std::strtoll(line.c_str() + colon + 1, nullptr, 10);
    if (key == "Rss") cur->rss += v;
    if (key == "Pss") cur->pss += v;
    if (key == "Private_Dirty") cur->private_dirty += v;
    if (key == "Private_Clean") cur->private_clean += v;
    if (key == "Shared_Clean") cur->shared_clean += v;
  }
  return out;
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

// One agent under measurement.
struct Subject {
  std::string name;
  std::string program;  // empty: the built agent
  qt::PendingNode node;
  std::unique_ptr<qt::Process> proc;
  std::vector<Sample> samples;
  int64_t max_rss = 0, max_pss = 0, rollups = 0;
  Usage last;                        // smaps_rollup at the end
  std::map<std::string, Usage> end;  // by mapping, at the end
  int64_t threads = 0;
};

int fail(const std::string& what) {
  std::cerr << "bench_agent: " << what << "\n";
  return 1;
}

std::string jsonText(const std::string& s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    if (static_cast<unsigned char>(c) >= 0x20) out += c;
  }
  return out + "\"";
}

}  // namespace

int main(int argc, char** argv) {
  // The agent's own report period, used unless a shorter one is asked for.
  constexpr int64_t kRealPeriodMs = 30000;
  int64_t period_ms = kRealPeriodMs, reports = 10, window_ms = 1000;
  bool real_period = true;
  std::vector<Subject> subjects(1);
  subjects[0].name = "now";
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string flag = argv[i];
    std::string value = argv[i + 1];
    int64_t v = std::strtoll(value.c_str(), nullptr, 10);
    if (flag == "--period-ms") {
      period_ms = v;
      real_period = false;
    } else if (flag == "--reports") {
      reports = v;
    } else if (flag == "--window-ms") {
      window_ms = v;
    } else if (flag == "--agent") {
      size_t eq = value.find('=');
      if (eq == 0 || eq == std::string::npos || eq + 1 == value.size()) return fail("--agent wants NAME=PATH");
      Subject s;
      s.name = value.substr(0, eq);
      s.program = value.substr(eq + 1);
      subjects.push_back(std::move(s));
    } else {
      return fail("unknown flag " + flag);
    }
  }
  if (period_ms <= 0 || reports <= 0 || window_ms <= 0 || window_ms >= period_ms) return fail("bad flags");

  const std::string load_before = loadAvg();
  Result<std::unique_ptr<qt::AgentFleet>> fleet = qt::AgentFleet::Start();
  if (!fleet.ok()) return fail(fleet.error().message());
  qt::EnvVars env;
  if (!real_period) env["QUARNEL_TEST_ONLY_REPORT_INTERVAL_MS"] = std::to_string(period_ms);
  for (Subject& s : subjects) {
    Result<qt::PendingNode> node = (*fleet)->AddNode("bench-" + s.name);
    if (!node.ok()) return fail(node.error().message());
    s.node = *node;
    std::string log;
    Result<ExitStatus> enrolled = (*fleet)->RunAgent({"enroll", "--config", s.node.config_path}, &log,
                                                     std::chrono::seconds(120), s.program);
    if (!enrolled.ok() || !enrolled->ok()) return fail(s.name + ": enroll failed:\n" + log);
    Result<std::unique_ptr<qt::Process>> agent =
        (*fleet)->StartAgent({"run", "--config", s.node.config_path}, env, s.program);
    if (!agent.ok()) return fail(agent.error().message());
    s.proc = std::move(*agent);
  }
  // Start-up and the first report are not measured: sampling starts once
  // every node is online, and each agent's first burst after that opens its
  // period one.
  for (Subject& s : subjects) {
    bool online = qt::Eventually(
        [&] {
          Result<quarnel::fleet::Node> n = (*fleet)->Node(s.node.node.ID);
          return n.ok() && n->Online;
        },
        std::chrono::seconds(60), std::chrono::milliseconds(20));
    if (!online) return fail(s.name + ": the node did not come online:\n" + s.proc->LogTail());
  }

  // Up to a period passes before the first burst: sample one period more.
  const auto end = Clock::now() + std::chrono::milliseconds(period_ms * (reports + 2));
  Clock::time_point next_rollup = Clock::now();
  while (Clock::now() < end) {
    // smaps_rollup walks the page tables: twice a second is enough to see
    // what a report leaves resident.
    bool rollup = Clock::now() >= next_rollup;
    if (rollup) next_rollup += std::chrono::milliseconds(500);
    for (Subject& s : subjects) {
      int64_t ns = cpuNanos(s.proc->pid());
      if (ns < 0) return fail(s.name + ": the agent ended:\n" + s.proc->LogTail());
      s.samples.push_back({Clock::now(), ns});
      if (!rollup) continue;
      std::map<std::string, int64_t> r = kibFields("/proc/" + std::to_string(s.proc->pid()) + "/smaps_rollup");
      s.max_rss = std::max(s.max_rss, r["Rss"]);
      s.max_pss = std::max(s.max_pss, r["Pss"]);
      ++s.rollups;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  const std::string load_after = loadAvg();

  std::ostringstream out;
  out << "{\"period_ms\": " << period_ms << ", \"reports\": " << reports
      << ", \"cpus\": " << std::thread::hardware_concurrency() << ", \"load_before\": " << jsonText(load_before)
      << ", \"load_after\": " << jsonText(load_after) << ", \"agents\": [";
  for (size_t a = 0; a < subjects.size(); ++a) {
    Subject& s = subjects[a];
    const pid_t pid = s.proc->pid();
    const std::string proc = "/proc/" + std::to_string(pid);
    std::map<std::string, int64_t> status = kibFields(proc + "/status");
    std::map<std::string, int64_t> rollup = kibFields(proc + "/smaps_rollup");
    s.end = mappings(pid);
    s.threads = threadCount(pid);

    // A burst: a sample step of more than 1 ms of CPU in 10 ms, at least
    // half a period after the last one began.
    std::vector<size_t> bursts;
    for (size_t i = 1; i < s.samples.size(); ++i) {
      if (s.samples[i].cpu_ns - s.samples[i - 1].cpu_ns <= 1000000) continue;
      if (!bursts.empty() && s.samples[i].t - s.samples[bursts.back()].t < std::chrono::milliseconds(period_ms / 2)) {
        continue;
      }
      bursts.push_back(i - 1);
    }
    if (static_cast<int64_t>(bursts.size()) < reports + 1) {
      return fail(s.name + ": saw " + std::to_string(bursts.size()) + " reports, wanted " +
                  std::to_string(reports + 1));
    }
    // Periods 1..reports: from one burst's start to the next one's.
    int64_t report_ns = 0, idle_ns = 0;
    double idle_wall_ms = 0;
    for (int64_t k = 0; k < reports; ++k) {
      size_t from = bursts[k], to = bursts[k + 1];
      size_t split = from;
      while (split < to && s.samples[split].t - s.samples[from].t < std::chrono::milliseconds(window_ms)) ++split;
      report_ns += s.samples[split].cpu_ns - s.samples[from].cpu_ns;
      idle_ns += s.samples[to].cpu_ns - s.samples[split].cpu_ns;
      idle_wall_ms += std::chrono::duration<double, std::milli>(s.samples[to].t - s.samples[split].t).count();
    }
    const auto& first = s.samples[bursts[0]];
    const auto& last = s.samples[bursts[reports]];
    const double periods_wall_ms = std::chrono::duration<double, std::milli>(last.t - first.t).count();
    const double periods_cpu_ms = static_cast<double>(last.cpu_ns - first.cpu_ns) / 1e6;

    char figures[768];
    std::snprintf(figures, sizeof figures,
                  "{\"name\": %s, \"rss_kib\": %lld, \"pss_kib\": %lld, \"peak_rss_kib\": %lld, "
                  "\"end_rss_kib\": %lld, \"end_pss_kib\": %lld, \"end_private_dirty_kib\": %lld, "
                  "\"end_shared_clean_kib\": %lld, \"idle_cpu_pct\": %.4f, \"cpu_pct_with_reports\": %.4f, "
                  "\"cpu_ms_per_report\": %.2f, \"threads\": %lld, \"rollups\": %lld, \"mappings\": {",
                  jsonText(s.name).c_str(), static_cast<long long>(s.max_rss), static_cast<long long>(s.max_pss),
                  static_cast<long long>(status["VmHWM"]), static_cast<long long>(rollup["Rss"]),
                  static_cast<long long>(rollup["Pss"]), static_cast<long long>(rollup["Private_Dirty"]),
                  static_cast<long long>(rollup["Shared_Clean"]),
                  idle_wall_ms > 0 ? 100.0 * (idle_ns / 1e6) / idle_wall_ms : 0.0,
                  periods_wall_ms > 0 ? 100.0 * periods_cpu_ms / periods_wall_ms : 0.0,
                  report_ns / 1e6 / static_cast<double>(reports), static_cast<long long>(s.threads),
                  static_cast<long long>(s.rollups));
    out << (a > 0 ? ", " : "") << figures;
    bool first_map = true;
    for (const auto& [name, u] : s.end) {
      if (u.rss == 0) continue;
      out << (first_map ? "" : ", ") << jsonText(name) << ": [" << u.rss << ", " << u.pss << ", " << u.private_dirty
          << ", " << u.shared_clean << ", " << u.private_clean << "]";
      first_map = false;
    }
    out << "}}";
  }
  out << "]}\n";

  for (Subject& s : subjects) {
    Result<ExitStatus> stopped = s.proc->Stop(std::chrono::seconds(30));
    if (!stopped.ok() || !stopped->ok()) return fail(s.name + ": the agent did not stop cleanly:\n" + s.proc->LogTail());
    if (s.proc->Log().find("report: ") != std::string::npos) return fail(s.name + ": a report failed:\n" + s.proc->Log());
  }
  std::cout << out.str();
  return 0;
}
