// The health report the agent posts every 30 s: headline numbers, a snapshot
// of the node (system, storage, network, busiest processes, services, the
// gateway's counters, the delivery capabilities) and the new log lines.
// Every measuring function reads through the root seam and returns zero
// values when its source cannot be read. Run on the run task only.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "agent/gateway.h"
#include "agent/logbuf.h"
#include "agent/sys.h"
#include "base/json.h"
#include "base/time_source.h"
#include "controlapi/records.h"

namespace quarnel::agent {

// What the agent announces it can be sent, in this order.
const std::vector<std::string>& DeliveryCapabilities();

struct Mount {
  std::string path;
  std::string fstype;
  int64_t used = 0;
  int64_t total = 0;
};
struct Iface {
  std::string name;
  std::string mac;
  std::optional<std::vector<std::string>> addrs;
  bool up = false;
};
struct Proc {
  std::string name;
  int64_t pid = 0;
  std::string owner;
  int64_t priority = 0;
  int64_t mem_kb = 0;
  double cpu_pct = 0;
  int64_t threads = 0;
  std::string command;
};
struct Svc {
  std::string name;
  std::string active;
  std::string sub;
  std::string enabled;
  std::string description;
};
struct Snapshot {
  std::vector<std::string> delivery_capabilities;
  std::string agent_version;
  std::string hostname;
  std::string kernel;
  std::string os_name;
  std::string os_version;
  int64_t cpu_count = 0;
  int64_t mem_total = 0;
  int64_t mem_used = 0;
  int64_t disk_total = 0;
  int64_t disk_used = 0;
  int64_t uptime_sec = 0;
  std::string collected_at;
  std::optional<std::vector<Mount>> storage;
  std::optional<std::vector<Iface>> network;
  std::optional<std::vector<Proc>> processes;
  std::vector<Svc> services;             // omitted when empty
  std::optional<GatewayStatus> gateway;  // omitted when none
};
using Report = controlapi::Report;

template <class F>
void JsonFields(F& f, Mount& m) {
  f("path", m.path);
  f("fstype", m.fstype);
  f("used", m.used);
  f("total", m.total);
}
template <class F>
void JsonFields(F& f, Iface& i) {
  f("name", i.name);
  f("mac", i.mac);
  f("addrs", i.addrs);
  f("up", i.up);
}
template <class F>
void JsonFields(F& f, Proc& p) {
  f("name", p.name);
  f("pid", p.pid);
  f("owner", p.owner);
  f("priority", p.priority);
  f("mem_kb", p.mem_kb);
  f("cpu_pct", p.cpu_pct);
  f("threads", p.threads);
  f("command", p.command);
}
template <class F>
void JsonFields(F& f, Svc& s) {
  f("name", s.name);
  f("active", s.active);
  f("sub", s.sub);
  f("enabled", s.enabled);
  f("description", s.description);
}
template <class F>
void JsonFields(F& f, Snapshot& s) {
  f("delivery_capabilities", s.delivery_capabilities);
  f("agent_version", s.agent_version);
  f("hostname", s.hostname);
  f("kernel", s.kernel);
  f("os_name", s.os_name);
  f("os_version", s.os_version);
  f("cpu_count", s.cpu_count);
  f("mem_total", s.mem_total);
  f("mem_used", s.mem_used);
  f("disk_total", s.disk_total);
  f("disk_used", s.disk_used);
  f("uptime_sec", s.uptime_sec);
  f("collected_at", s.collected_at);
  f("storage", s.storage);
  f("network", s.network);
  f("processes", s.processes);
  f("services", s.services, json::kOmitEmpty);
  f("gateway", s.gateway, json::kOmitEmpty);
}

struct HealthEnv {
  Sys sys;
  const TimeSource* clock = &SystemTime();
  // The pause between the two CPU samples; null: 200 ms.
  std::function<void()> pause;
  // The gateway's status file, read whatever its own option says.
  std::string gateway_status = "/var/lib/quarnel-gateway/status.json";
};

Report collectReport(const HealthEnv& env);

// A command line longer than this is cut (between whole UTF-8 sequences) and
// ends in kCutMark.
inline constexpr size_t kMaxCommandBytes = 4096;
inline constexpr std::string_view kCutMark = "…";
// The JSON text of all commands of the process list together stays within
// this, well under the engine's 512 KiB report limit: 200 commands at the cap
// would not.
inline constexpr size_t kProcessCommandBudget = 192 * 1024;

std::string readTrim(const std::string& path);
std::pair<int64_t, int64_t> memInfo(const Sys& sys);            // total, used
std::pair<int64_t, int64_t> diskInfo(const std::string& path);  // total, used
std::pair<int64_t, int64_t> netInfo(const Sys& sys);            // received, transmitted
std::pair<std::string, std::string> osRelease(const Sys& sys);  // NAME, PRETTY_NAME
int64_t uptimeSec(const Sys& sys);
std::pair<int64_t, int64_t> cpuSample(const Sys& sys);  // idle, total
std::map<int64_t, int64_t> procJiffies(const Sys& sys);
struct CPUShares {
  int64_t machine = 0;
  std::map<int64_t, double> by_pid;
};
CPUShares sampleCPU(const Sys& sys, const std::function<void()>& pause);
std::optional<std::vector<Mount>> mounts(const Sys& sys);
std::optional<std::vector<Iface>> ifaces();
std::map<std::string, std::string> userMap(const Sys& sys);
int64_t procNice(const Sys& sys, int64_t pid);
std::string procCmdline(const Sys& sys, int64_t pid, const std::string& name);
std::vector<std::string> redactArgv(std::vector<std::string> args);
std::optional<std::vector<Proc>> procs(const Sys& sys, size_t limit, const std::map<int64_t, double>& pct);
// Cuts the longest commands until the JSON text of all of them fits budget;
// every process stays listed.
void fitCommands(std::vector<Proc>& list, size_t budget);
std::vector<Svc> services(size_t limit);
std::optional<GatewayStatus> readGatewayStatus(const std::string& path, const TimeSource& clock);

}  // namespace quarnel::agent
