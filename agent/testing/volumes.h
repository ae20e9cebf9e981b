// Support for tests on real loop volumes: what the machine lacks for them,
// the loop devices of an image, and a private mount namespace (with a private
// copy of /etc, so "/etc/fstab" can be replaced by rename without touching
// the host's). For agent tests only.
#pragma once

#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include "agent/sys.h"
#include "base/strings.h"

namespace quarnel::agent::testing {

// "" when this process is root, loop devices exist, a loop device is free and
// every one of `programs` is on PATH; else what is missing, as a skip reason.
inline std::string MissingVolumeFacility(const std::string& programs) {
  if (::geteuid() != 0) return "needs root";
  if (::access("/dev/loop-control", F_OK) != 0) return "needs loop devices (/dev/loop-control)";
  ExecResult found =
      execCmd("sh", {"-c", "for p in " + programs + "; do command -v $p >/dev/null || { echo $p; exit 1; }; done"});
  if (!found.ok()) return "needs " + std::string(TrimSpace(found.output));
  if (!execCmd("losetup", {"-f"}).ok()) return "needs a free loop device";
  return "";
}

// Whether this process holds `cap` in its effective set.
inline bool HasCapability(int cap) {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with("CapEff:")) return (std::stoull(line.substr(7), nullptr, 16) >> cap) & 1;
  }
  return false;
}

// The loop devices backed by image (also once it was deleted).
inline std::vector<std::string> LoopDevicesOf(const std::string& image) {
  ExecResult r = execCmd("losetup", {"--list", "--noheadings", "--output", "NAME,BACK-FILE"});
  std::vector<std::string> out;
  std::string_view rest = r.output;
  while (!rest.empty()) {
    size_t nl = rest.find('\n');
    std::string_view line = TrimSpace(rest.substr(0, nl));
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    size_t sp = line.find(' ');
    if (sp == std::string_view::npos) continue;
    std::string_view back = TrimSpace(line.substr(sp));
    if (back == image || back == image + " (deleted)") out.emplace_back(line.substr(0, sp));
  }
  return out;
}

// Moves this process into a mount namespace of its own whose mounts never
// reach the host's; "" or why not, as a skip reason. Call it before any
// thread exists: a process with threads cannot leave its namespace.
inline std::string EnterPrivateMounts() {
  if (::unshare(CLONE_NEWNS) != 0)
    return "needs a private mount namespace (unshare -m): " + std::string(std::strerror(errno));
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
    return "cannot make mounts private: " + std::string(std::strerror(errno));
  }
  return "";
}

// Copies /etc to `copy` and binds the copy over /etc (inside a private mount
// namespace); "" or what failed.
inline std::string BindPrivateEtc(const std::string& copy) {
  ExecResult copied = execCmd("cp", {"-a", "/etc", copy});
  if (!copied.ok()) return "copy /etc: " + copied.output;
  if (::mount(copy.c_str(), "/etc", nullptr, MS_BIND, nullptr) != 0) {
    return "bind the copy over /etc: " + std::string(std::strerror(errno));
  }
  return "";
}

}  // namespace quarnel::agent::testing
