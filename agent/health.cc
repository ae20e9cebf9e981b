/*
 * Gathers one health report about the machine from files under /proc and /etc, file system
 * statistics, the interface list and systemctl. collectReport drives it: the collectors fill a
 * Snapshot, and the Report carries some headline values beside that snapshot as JSON text. A
 * source that can't be read yields zeros, an empty value or nullopt, so one failure leaves a gap
 * instead of stopping the report. CPU sampling has to come before the process list, which is
 * ranked by its shares. Command lines are redacted first, then shortened, then fitted to a shared
 * size budget.
 */
#include "agent/health.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netpacket/packet.h>
#include <sched.h>
#include <sys/statvfs.h>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <set>
#include <sstream>
#include <thread>

#include "agent/config.h"
#include "base/files.h"
#include "base/json.h"
#include "base/strings.h"
#include "base/utf8.h"
#include "controlapi/capabilities.h"

namespace quarnel::agent {

namespace {

std::vector<std::string> fields(std::string_view line) {
  std::vector<std::string> out;
  std::istringstream in{std::string(line)};
  for (std::string f; in >> f;) out.push_back(std::move(f));
  return out;
}

std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) out.push_back(std::move(l));
  return out;
}

// One foreign character turns the whole value into 0, as do an empty string and a lone "-". "42"
// gives 42 and "42kB" gives 0, so callers split units off first.
int64_t parseInt(std::string_view s) {
  int64_t v = 0;
  bool any = false, neg = false;
  size_t i = 0;
  if (!s.empty() && s[0] == '-') neg = true, i = 1;
  for (; i < s.size(); ++i) {
    if (s[i] < '0' || s[i] > '9') return 0;
    v = v * 10 + (s[i] - '0');
    any = true;
  }
  if (!any) return 0;
  return neg ? -v : v;
}

// A failed read looks the same as an empty file. The parsers below depend on that: they find no
// lines and return their empty result.
std::string readText(const std::string& path) {
  Result<std::string> r = ReadFile(path);
  return r.ok() ? *r : std::string();
}

// Process ids: the numeric directory names of /proc.
std::vector<int64_t> pids(const Sys& sys) {
  std::vector<int64_t> out;
  DIR* d = ::opendir(sys.Path("/proc").c_str());
  if (d == nullptr) return out;
  while (dirent* e = ::readdir(d)) {
    std::string_view name = e->d_name;
    if (name.empty() || !std::all_of(name.begin(), name.end(), [](char c) { return c >= '0' && c <= '9'; })) continue;
    out.push_back(parseInt(name));
  }
  ::closedir(d);
  // readdir promises no order, so sorting makes the walk over processes repeatable.
  std::sort(out.begin(), out.end());
  return out;
}

std::string procFile(const Sys& sys, int64_t pid, std::string_view name) {
  return sys.Path("/proc/" + std::to_string(pid) + "/" + std::string(name));
}

// The stat line's fields after the command name, which may hold spaces and
// parentheses: field 3 of the line is index 0 here.
std::vector<std::string> statTail(const Sys& sys, int64_t pid) {
  std::string text = readText(procFile(sys, pid, "stat"));
  // The last parenthesis is the one that ends the name. For "7 (a) b) S 1" the first would leave
  // "b)" as index 0, while the last gives "S".
  size_t close = text.rfind(')');
  if (close == std::string::npos) return {};
  return fields(std::string_view(text).substr(close + 1));
}

std::string localRFC3339(int64_t unix_millis) {
  time_t t = static_cast<time_t>(unix_millis / 1000);
  struct tm tm {};
  localtime_r(&t, &tm);
  char buf[40];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  long off = tm.tm_gmtoff;
  // A zero offset is written as "Z". Otherwise the sign is taken apart from the size, so -12600
  // seconds becomes "-03:30": 12600 / 3600 is 3, and the remaining 1800 seconds are 30 minutes.
  if (off == 0) return std::string(buf) + "Z";
  char zone[24];
  std::snprintf(zone, sizeof zone, "%c%02ld:%02ld", off < 0 ? '-' : '+', std::labs(off) / 3600,
                (std::labs(off) % 3600) / 60);
  return std::string(buf) + zone;
}

int64_t cpuCountAtStart() {
  // Computed on the first call and kept for the life of the process, so later changes of CPU
  // affinity don't show. The fallback is raised to 1 because hardware_concurrency may return 0.
  static const int64_t n = [] {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) == 0) return static_cast<int64_t>(CPU_COUNT(&set));
    return static_cast<int64_t>(std::max(1u, std::thread::hardware_concurrency()));
  }();
  return n;
}

// The secret words, found anywhere in s and in any case of ASCII letters.
bool hasSecretWord(std::string_view s) {
  static constexpr std::string_view kWords[] = {"password",   "passwd",    "secret",     "token",
                                                "apikey",     "api-key",   "api_key",    "auth",
                                                "credential", "accesskey", "access-key", "access_key"};
  // Only the argument is folded, so the words in the table must stay in lower case; one with a
  // capital letter would never match.
  const std::string lower = utf8::AsciiLower(s);
  for (std::string_view w : kWords) {
    if (lower.find(w) != std::string::npos) return true;
  }
  return false;
}

bool isSchemeChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' || c == '.' || c == '-';
}
bool isLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

// A URL's user information "scheme://user:password@" keeps its user only.
// One forward pass: every byte is looked at a bounded number of times, so an
// argument of any length costs time in proportion to it and no stack.
std::string redactURLPasswords(std::string_view arg) {
  std::string out;
  size_t copied = 0;  // arg[0, copied) is in out
  size_t from = 0;
  for (size_t sep; (sep = arg.find("://", from)) != std::string_view::npos;) {
    // Moving past this separator first means that a candidate rejected below isn't found again,
    // which would loop forever.
    from = sep + 1;
    // A scheme is a letter and then scheme characters, right before "://".
    bool letter = false;
    for (size_t r = sep; r > copied && isSchemeChar(arg[r - 1]); --r) letter = letter || isLetter(arg[r - 1]);
    if (!letter) continue;
    size_t i = sep + 3;
    while (i < arg.size() && arg[i] != '/' && arg[i] != '@' && arg[i] != ':' && !isBlank(arg[i])) ++i;
    if (i == arg.size() || arg[i] != ':') continue;
    const size_t password = ++i;
    while (i < arg.size() && arg[i] != '/' && arg[i] != '@' && !isBlank(arg[i])) ++i;
    if (i == arg.size() || arg[i] != '@') continue;
    out.append(arg.substr(copied, password - copied));
    out += "<redacted>";
    copied = i;
    from = i + 1;
  }
  out.append(arg.substr(copied));
  return out;
}

// s cut so that its JSON text, the cut mark included, takes at most
// max_encoded bytes; cut between whole UTF-8 sequences.
std::string cutEncoded(const std::string& s, size_t max_encoded) {
  if (json::Encode(s).size() <= max_encoded) return s;
  size_t lo = 0, hi = s.size();
  while (lo < hi) {
    // A binary search for the longest prefix that fits with its mark. Rounding the middle up
    // matters: with lo = 4 and hi = 5 rounding down would give 4 again, and lo = mid would never
    // advance.
    size_t mid = lo + (hi - lo + 1) / 2;
    std::string cut(utf8::Truncate(s, mid));
    cut += kCutMark;
    // The encoded size is measured, not the raw one, because JSON escaping can make a character
    // longer: a quote takes two bytes.
    if (json::Encode(cut).size() <= max_encoded) {
      lo = mid;
    } else {
      hi = mid - 1;
    }
  }
  std::string cut(utf8::Truncate(s, lo));
  return cut + std::string(kCutMark);
}

}  // namespace

const std::vector<std::string>& DeliveryCapabilities() {
  using namespace controlapi;
  static const std::vector<std::string> caps = {std::string(kCapRelease),        std::string(kCapDirectory),
                                                std::string(kCapLoopVolumeGrow), std::string(kCapServiceStop),
                                                std::string(kCapDataTransfer),   std::string(kCapAptMaskedServices),
                                                std::string(kCapExtSandbox),     std::string(kCapNetLocal),
                                                std::string(kCapGateway),        std::string(kCapAgentUpdate)};
  return caps;
}

std::string readTrim(const std::string& path) { return std::string(TrimSpace(readText(path))); }

std::pair<int64_t, int64_t> memInfo(const Sys& sys) {
  int64_t total = 0, avail = 0;
  for (const std::string& l : lines(readText(sys.Path("/proc/meminfo")))) {
    std::vector<std::string> f = fields(l);
    if (f.size() < 2) continue;
    // The file counts in units of 1024 bytes, so "MemTotal: 2048 kB" becomes 2097152.
    int64_t v = parseInt(f[1]) * 1024;
    if (f[0] == "MemTotal:") total = v;
    if (f[0] == "MemAvailable:") avail = v;
  }
  // Used memory is derived, not read. If either figure is missing it is reported as 0, since the
  // subtraction would otherwise present the whole memory as used.
  return {total, total >= 1 && avail >= 1 ? total - avail : 0};
}

std::pair<int64_t, int64_t> diskInfo(const std::string& path) {
  struct statvfs st {};
  if (::statvfs(path.c_str(), &st) != 0) return {0, 0};
  int64_t bs = static_cast<int64_t>(st.f_frsize ? st.f_frsize : st.f_bsize);
  int64_t total = bs * static_cast<int64_t>(st.f_blocks);
  // f_bavail leaves out blocks reserved for the superuser, so those count as used. With 4096-byte
  // blocks, 100 in total and 30 available, used is 70 * 4096 = 286720.
  int64_t used = bs * (static_cast<int64_t>(st.f_blocks) - static_cast<int64_t>(st.f_bavail));
  return {total, used};
}

std::pair<int64_t, int64_t> netInfo(const Sys& sys) {
  int64_t in = 0, out = 0;
  for (const std::string& l : lines(readText(sys.Path("/proc/net/dev")))) {
    // Splitting at the colon, not at blanks, also handles a counter that directly follows the
    // name, as in "eth0:1234". The heading lines have no colon and drop out here.
    size_t colon = l.find(':');
    if (colon == std::string::npos) continue;
    std::string_view name = TrimSpace(std::string_view(l).substr(0, colon));
    if (name.empty() || name == "lo") continue;
    std::vector<std::string> f = fields(std::string_view(l).substr(colon + 1));
    // After the colon come eight receive counters and then the transmit ones, so index 0 is bytes
    // received and index 8 is bytes sent.
    if (f.size() < 9) continue;
    in += parseInt(f[0]);
    out += parseInt(f[8]);
  }
  return {in, out};
}

std::pair<std::string, std::string> osRelease(const Sys& sys) {
  std::string name, pretty;
  for (const std::string& l : lines(readText(sys.Path("/etc/os-release")))) {
    size_t eq = l.find('=');
    if (eq == std::string::npos) continue;
    std::string key = l.substr(0, eq);
    std::string_view v = TrimSpace(std::string_view(l).substr(eq + 1));
    while (!v.empty() && v.front() == '"') v.remove_prefix(1);
    while (!v.empty() && v.back() == '"') v.remove_suffix(1);
    if (key == "NAME") name = std::string(v);
    if (key == "PRETTY_NAME") pretty = std::string(v);
  }
  return {name, pretty};
}

int64_t uptimeSec(const Sys& sys) {
  std::vector<std::string> f = fields(readText(sys.Path("/proc/uptime")));
  if (f.empty()) return 0;
  // stod throws when the text isn't a number; the catch turns that into 0. The cast drops the
  // fraction, so "351.92" gives 351.
  try {
    return static_cast<int64_t>(std::stod(f[0]));
  } catch (...) {
    return 0;
  }
}

std::pair<int64_t, int64_t> cpuSample(const Sys& sys) {
  for (const std::string& l : lines(readText(sys.Path("/proc/stat")))) {
    // The blank after "cpu" selects the line that sums up all processors; "cpu0" and the like
    // don't match.
    if (!l.starts_with("cpu ")) continue;
    std::vector<std::string> f = fields(l);
    int64_t total = 0, idle = 0;
    for (size_t i = 1; i < f.size(); ++i) {
      int64_t v = parseInt(f[i]);
      total += v;
      // Index 0 is the label, so index 4 is the fourth counter, idle time. Time spent waiting for
      // I/O has a counter of its own and therefore counts as busy.
      if (i == 4) idle = v;
    }
    return {idle, total};
  }
  return {0, 0};
}

std::map<int64_t, int64_t> procJiffies(const Sys& sys) {
  std::map<int64_t, int64_t> out;
  for (int64_t pid : pids(sys)) {
    std::vector<std::string> f = statTail(sys, pid);
    // Fields 14 and 15 of the line (user, system) are 11 and 12 here.
    if (f.size() > 12) out[pid] = parseInt(f[11]) + parseInt(f[12]);
  }
  return out;
}

CPUShares sampleCPU(const Sys& sys, const std::function<void()>& pause) {
  // The counters only ever add up, so a load figure needs two samples and the difference between
  // them. Both rounds read the machine first and the processes second, which keeps the two
  // intervals about equally long.
  auto [idle1, total1] = cpuSample(sys);
  std::map<int64_t, int64_t> j1 = procJiffies(sys);
  if (pause) {
    pause();
  } else {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  auto [idle2, total2] = cpuSample(sys);
  std::map<int64_t, int64_t> j2 = procJiffies(sys);
  CPUShares out;
  int64_t d = total2 - total1;
  // Without progress in the counters there is nothing to divide by; this also covers an unreadable
  // /proc/stat, where both totals are 0.
  if (d <= 0) return out;
  // If the total grew by 200 ticks and idle by 150, the machine was (200 - 150) * 100 / 200 = 25
  // percent busy.
  out.machine = std::clamp<int64_t>(((d - (idle2 - idle1)) * 100) / d, 0, 100);
  for (const auto& [pid, t2] : j2) {
    auto it = j1.find(pid);
    // A process seen only in the second sample has no starting point, so it gets no entry.
    if (it == j1.end()) continue;
    // The divisor covers all processors together, so on four of them a process that keeps one busy
    // shows about 25. The clamp also absorbs a negative difference, which a reused process id can
    // cause.
    out.by_pid[pid] = std::clamp(static_cast<double>(t2 - it->second) * 100.0 / static_cast<double>(d), 0.0, 100.0);
  }
  return out;
}

std::optional<std::vector<Mount>> mounts(const Sys& sys) {
  std::vector<Mount> out;
  std::set<std::string> seen;
  for (const std::string& l : lines(readText(sys.Path("/proc/mounts")))) {
    std::vector<std::string> f = fields(l);
    // Only sources under /dev/ count, which leaves out proc, tmpfs and the like. The first line
    // for a mount point wins, and it is marked as seen before its size is known, so it isn't tried
    // twice.
    if (f.size() < 3 || !f[0].starts_with("/dev/") || seen.count(f[1])) continue;
    seen.insert(f[1]);
    auto [total, used] = diskInfo(sys.Path(f[1]));
    // diskInfo returns a total of 0 when statvfs fails, so such mounts are dropped here.
    if (total != 0) out.push_back(Mount{f[1], f[2], used, total});
    if (out.size() >= 12) break;
  }
  if (out.empty()) return std::nullopt;
  return out;
}

std::optional<std::vector<Iface>> ifaces() {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return std::nullopt;
  std::vector<Iface> out;
  std::map<std::string, size_t> index;
  std::set<std::string> loopback;
  for (ifaddrs* a = list; a != nullptr; a = a->ifa_next) {
    std::string name = a->ifa_name ? a->ifa_name : "";
    if (a->ifa_flags & IFF_LOOPBACK) {
      loopback.insert(name);
      continue;
    }
    // getifaddrs gives one entry per address, so an interface can turn up several times. index
    // maps its name to a position in out; a stored pointer would dangle once push_back moves the
    // vector.
    auto [it, fresh] = index.emplace(name, out.size());
    if (fresh) out.push_back(Iface{name, "", std::nullopt, (a->ifa_flags & IFF_UP) != 0});
    Iface& i = out[it->second];
    // An entry without an address still leaves the interface in the list, with its name and its up
    // flag.
    if (a->ifa_addr == nullptr) continue;
    int fam = a->ifa_addr->sa_family;
    if (fam == AF_PACKET) {
      auto* ll = reinterpret_cast<sockaddr_ll*>(a->ifa_addr);
      std::string mac;
      for (int b = 0; b < ll->sll_halen; ++b) {
        char hex[4];
        std::snprintf(hex, sizeof hex, b ? ":%02x" : "%02x", ll->sll_addr[b]);
        mac += hex;
      }
      i.mac = mac;
    } else if (fam == AF_INET || fam == AF_INET6) {
      char text[INET6_ADDRSTRLEN] = {};
      const void* src = fam == AF_INET
                            ? static_cast<const void*>(&reinterpret_cast<sockaddr_in*>(a->ifa_addr)->sin_addr)
                            : static_cast<const void*>(&reinterpret_cast<sockaddr_in6*>(a->ifa_addr)->sin6_addr);
      ::inet_ntop(fam, src, text, sizeof text);
      int prefix = 0;
      if (a->ifa_netmask != nullptr) {
        const auto* m =
            fam == AF_INET
                ? reinterpret_cast<const unsigned char*>(&reinterpret_cast<sockaddr_in*>(a->ifa_netmask)->sin_addr)
                : reinterpret_cast<const unsigned char*>(&reinterpret_cast<sockaddr_in6*>(a->ifa_netmask)->sin6_addr);
        for (int b = 0; b < (fam == AF_INET ? 4 : 16); ++b) prefix += __builtin_popcount(m[b]);
      }
      if (!i.addrs) i.addrs.emplace();
      i.addrs->push_back(std::string(text) + "/" + std::to_string(prefix));
    }
  }
  ::freeifaddrs(list);
  if (out.empty()) return std::nullopt;
  return out;
}

std::map<std::string, std::string> userMap(const Sys& sys) {
  std::map<std::string, std::string> out;
  for (const std::string& l : lines(readText(sys.Path("/etc/passwd")))) {
    std::vector<std::string> parts;
    std::string_view rest = l;
    for (size_t c; (c = rest.find(':')) != std::string_view::npos; rest.remove_prefix(c + 1)) {
      parts.emplace_back(rest.substr(0, c));
    }
    parts.emplace_back(rest);
    // The key is the user id as text, the form in which the status file gives it, so procs can
    // look it up without conversion. If two accounts share an id, the later line wins.
    if (parts.size() >= 3) out[parts[2]] = parts[0];
  }
  return out;
}

int64_t procNice(const Sys& sys, int64_t pid) {
  std::vector<std::string> f = statTail(sys, pid);
  // Field 19 of the stat line, the nice value, is index 16 here because statTail starts at field
  // 3.
  return f.size() > 16 ? parseInt(f[16]) : 0;
}

std::string procCmdline(const Sys& sys, int64_t pid, const std::string& name) {
  std::string raw = readText(procFile(sys, pid, "cmdline"));
  while (!raw.empty() && raw.back() == '\0') raw.pop_back();
  std::string cmd;
  if (!raw.empty()) {
    std::vector<std::string> args;
    std::string_view rest = raw;
    for (size_t z; (z = rest.find('\0')) != std::string_view::npos; rest.remove_prefix(z + 1)) {
      args.emplace_back(rest.substr(0, z));
    }
    args.emplace_back(rest);
    for (const std::string& a : redactArgv(std::move(args))) cmd += (cmd.empty() ? "" : " ") + a;
    cmd = std::string(TrimSpace(cmd));
  }
  // Kernel threads have an empty command line, so the name in brackets stands in for it, as ps
  // does.
  if (cmd.empty()) return "[" + name + "]";
  // Redacted first, then cut: a cut must never split a secret from its mark.
  if (cmd.size() > kMaxCommandBytes) cmd = std::string(utf8::Truncate(cmd, kMaxCommandBytes)) + std::string(kCutMark);
  return cmd;
}

std::vector<std::string> redactArgv(std::vector<std::string> args) {
  bool hide_next = false;
  for (size_t i = 1; i < args.size(); ++i) {
    std::string& a = args[i];
    // This test comes first, so the value after a secret flag is replaced whatever it looks like,
    // even if it starts with a dash.
    if (hide_next) {
      a = "<redacted>";
      hide_next = false;
      continue;
    }
    size_t eq = a.find('=');
    if (a.starts_with("-") && eq != std::string::npos) {
      std::string name = a.substr(0, eq);
      if (hasSecretWord(name)) {
        a = name + "=<redacted>";
        continue;
      }
    } else if (a.starts_with("-p") && a.size() > 2) {
      // Covers a value glued to the short flag: "-pabc" becomes "-p<redacted>". The rule can't
      // tell what the value means, so "-p8080" is hidden as well.
      a = "-p<redacted>";
      continue;
    } else if (a.starts_with("-") && hasSecretWord(a)) {
      a = redactURLPasswords(a);
      hide_next = true;
      continue;
    }
    a = redactURLPasswords(a);
  }
  if (!args.empty()) args[0] = redactURLPasswords(args[0]);
  return args;
}

void fitCommands(std::vector<Proc>& list, size_t budget) {
  std::vector<size_t> cost;
  size_t total = 0;
  for (const Proc& p : list) {
    // Costs are encoded sizes, quotes and escapes included, because the budget applies to the JSON
    // text.
    cost.push_back(json::Encode(p.command).size());
    total += cost.back();
  }
  if (total <= budget) return;
  // The largest per-command share that keeps the sum within the budget: long
  // commands give way first, short ones stay whole.
  auto spent = [&cost](size_t share) {
    size_t sum = 0;
    for (size_t c : cost) sum += std::min(c, share);
    return sum;
  };
  // With costs 10, 50 and 100 and a budget of 100, the search ends at a share of 45: 10 + 45 + 45
  // is exactly 100. The first command stays whole and the other two are cut. The list can't be
  // empty here, as its total exceeded the budget.
  size_t lo = 0, hi = *std::max_element(cost.begin(), cost.end());
  while (lo < hi) {
    size_t mid = lo + (hi - lo + 1) / 2;
    if (spent(mid) <= budget) {
      lo = mid;
    } else {
      hi = mid - 1;
    }
  }
  for (size_t i = 0; i < list.size(); ++i) {
    if (cost[i] > lo) list[i].command = cutEncoded(list[i].command, lo);
  }
}

std::optional<std::vector<Proc>> procs(const Sys& sys, size_t limit, const std::map<int64_t, double>& pct) {
  std::map<std::string, std::string> users = userMap(sys);
  std::vector<Proc> out;
  for (int64_t pid : pids(sys)) {
    std::string status = readTrim(procFile(sys, pid, "status"));
    // The process may have ended since pids listed it; an empty status means it is gone.
    if (status.empty()) continue;
    Proc p;
    p.pid = pid;
    for (const std::string& l : lines(status)) {
      size_t colon = l.find(':');
      if (colon == std::string::npos) continue;
      std::string key = l.substr(0, colon);
      std::string value(TrimSpace(std::string_view(l).substr(colon + 1)));
      std::vector<std::string> f = fields(value);
      if (key == "Name") p.name = value;
      // The first number on this line is the real user id. An id without an account is shown as
      // the number itself.
      if (key == "Uid" && !f.empty()) p.owner = users.count(f[0]) ? users[f[0]] : f[0];
      if (key == "VmRSS" && !f.empty()) p.mem_kb = parseInt(f[0]);
      if (key == "Threads" && !f.empty()) p.threads = parseInt(f[0]);
    }
    if (p.name.empty()) continue;
    p.priority = procNice(sys, pid);
    if (auto it = pct.find(pid); it != pct.end()) p.cpu_pct = it->second;
    p.command = procCmdline(sys, pid, p.name);
    out.push_back(std::move(p));
  }
  // Busiest first, with resident memory to break ties. When CPU sampling gave no shares, memory
  // alone decides the order.
  std::sort(out.begin(), out.end(), [](const Proc& a, const Proc& b) {
    if (a.cpu_pct != b.cpu_pct) return a.cpu_pct > b.cpu_pct;
    return a.mem_kb > b.mem_kb;
  });
  if (out.size() > limit) out.resize(limit);
  if (out.empty()) return std::nullopt;
  // Runs after the list is cut to the limit, so that dropped processes use up none of the budget.
  fitCommands(out, kProcessCommandBudget);
  return out;
}

// Joins two listings by service name: the loaded units give the running state, the unit files give
// whether each is enabled. Without the first there is nothing to report; without the second the
// services still appear, with enabled left empty.
std::vector<Svc> services(size_t limit) {
  std::vector<Svc> out;
  ExecResult units =
      execCmd("systemctl", {"list-units", "--type=service", "--all", "--no-legend", "--no-pager", "--plain"});
  if (units.error) return out;
  std::map<std::string, std::string> state;
  ExecResult files =
      execCmd("systemctl", {"list-unit-files", "--type=service", "--no-legend", "--no-pager", "--plain"});
  if (!files.error) {
    for (const std::string& l : lines(files.output)) {
      std::vector<std::string> f = fields(l);
      if (f.size() < 2) continue;
      std::string name = f[0];
      // The suffix ".service" is 8 characters long. It is removed here and from s.name below, and
      // both must agree or the lookup in state finds nothing.
      if (name.ends_with(".service")) name.resize(name.size() - 8);
      state[name] = f[1];
    }
  }
  for (const std::string& l : lines(units.output)) {
    if (out.size() >= limit) break;
    std::vector<std::string> f = fields(l);
    if (f.size() < 4 || !f[0].ends_with(".service")) continue;
    // Skips units that others merely refer to but that aren't installed, and masked ones that
    // aren't running. A masked unit that is still active stays in the list.
    if (f[1] == "not-found" || (f[1] == "masked" && f[2] == "inactive")) continue;
    Svc s;
    s.name = f[0].substr(0, f[0].size() - 8);
    s.active = f[2];
    s.sub = f[3];
    s.enabled = state.count(s.name) ? state[s.name] : "";
    // The description is the rest of the line, which fields split at blanks, so it is joined again
    // with single spaces.
    for (size_t i = 4; i < f.size(); ++i) s.description += (i > 4 ? " " : "") + f[i];
    out.push_back(std::move(s));
  }
  return out;
}

std::optional<GatewayStatus> readGatewayStatus(const std::string& path, const TimeSource& clock) {
  Result<std::string> text = ReadFile(path);
  if (!text.ok()) return std::nullopt;
  GatewayStatus st;
  // Decode returns a true value on failure, so a malformed file counts as no status.
  if (json::Decode(*text, st)) return std::nullopt;
  // Both times are in milliseconds. A status more than 90 seconds old is dropped, so a gateway
  // that stopped writing isn't reported from its last file.
  if (clock.NowMillis() - st.updated > 90 * 1000) return std::nullopt;
  return st;
}

Report collectReport(const HealthEnv& env) {
  const Sys& sys = env.sys;
  Snapshot s;
  s.delivery_capabilities = DeliveryCapabilities();
  s.agent_version = std::string(kVersion);
  s.hostname = readTrim(sys.Path("/proc/sys/kernel/hostname"));
  std::tie(s.mem_total, s.mem_used) = memInfo(sys);
  std::tie(s.disk_total, s.disk_used) = diskInfo(sys.Path("/"));
  auto [net_in, net_out] = netInfo(sys);
  std::tie(s.os_name, s.os_version) = osRelease(sys);
  // Blocks for 200 milliseconds unless env.pause supplies another wait.
  CPUShares cpu = sampleCPU(sys, env.pause);
  s.kernel = readTrim(sys.Path("/proc/sys/kernel/osrelease"));
  s.cpu_count = cpuCountAtStart();
  s.uptime_sec = uptimeSec(sys);
  s.collected_at = localRFC3339(env.clock->NowMillis());
  s.storage = mounts(sys);
  // This and the service list ask the running system directly and ignore sys, unlike the
  // collectors that read through sys.Path.
  s.network = ifaces();
  s.processes = procs(sys, 200, cpu.by_pid);
  s.services = services(300);
  s.gateway = readGatewayStatus(sys.Path(env.gateway_status), *env.clock);

  Report r;
  r.AgentVersion = s.agent_version;
  // Prefers the full name with its version, then the bare name, then a fixed word, so this field
  // is never empty.
  r.OS = !s.os_version.empty() ? s.os_version : !s.os_name.empty() ? s.os_name : "linux";
  r.Hostname = s.hostname;
  r.Usage.CPUPct = cpu.machine;
  r.Usage.MemUsed = s.mem_used;
  r.Usage.MemTotal = s.mem_total;
  r.Usage.DiskUsed = s.disk_used;
  r.Usage.DiskTotal = s.disk_total;
  r.Usage.NetIn = net_in;
  r.Usage.NetOut = net_out;
  // Encoded last, since a snapshot field set after this line would be missing from the text.
  r.Snapshot.text = json::Encode(s);
  return r;
}

}  // namespace quarnel::agent
