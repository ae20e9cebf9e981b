/*
 * Checks a gateway-route spec, edits the routes table on disk and then brings the systemd service
 * into line with that table. ApplyGatewayRoute drives the whole: it validates the spec first, and
 * only then takes the lock, reads the table, changes one entry, writes the file back and tells
 * EnsureGatewayUnit whether a route is left. The file is written before the service is touched, so
 * a failing systemctl leaves the new route stored and a repeat of the same call goes on from
 * there.
 */
#include "agent/gateway_route.h"

#include <limits.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <mutex>

#include "base/files.h"
#include "base/json.h"
#include "base/strings.h"
#include "controlapi/gateway_route.h"

namespace quarnel::agent {
namespace {

constexpr const char* kUnit = "quarnel-gateway.service";

// Serialises the executor's read, change and write of the routes file.
std::mutex routes_file_mu;

// hostname is typed, so a number there fails the whole decode; proxy stays raw JSON, so a number
// there reads as an empty string.
struct RouteSpec {
  std::string hostname;
  std::string target;
  // Read as the engine's lint reads it: a value that is not a string asks
  // for no header.
  nlohmann::json proxy;
  std::string proxyText() const { return proxy.is_string() ? proxy.get<std::string>() : ""; }
};
template <class F>
void JsonFields(F& f, RouteSpec& s) {
  f("hostname", s.hostname);
  f("target", s.target);
  f("proxy", s.proxy);
}

struct RoutesOut {
  int64_t v = 2;
  RouteTable routes;
};
template <class F>
void JsonFields(F& f, RoutesOut& r) {
  f("v", r.v);
  f("routes", r.routes);
}

std::string SelfProgram(Error& err) {
  char buf[PATH_MAX];
  // readlink writes no terminating zero, so the path below is built from the returned length.
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n < 0) {
    err = Errorf("readlink /proc/self/exe: %s", std::strerror(errno));
    return "";
  }
  std::string path(buf, static_cast<size_t>(n));
  char resolved[PATH_MAX];
  if (::realpath(path.c_str(), resolved) != nullptr) return resolved;
  return path;
}

FileWriteOptions PublicFile() {
  FileWriteOptions o;
  o.mode = 0644;
  return o;
}

// The output is returned on failure too, because callers quote it in their messages. Each call
// overwrites err, so it speaks for the latest command only.
std::string Run(const std::string& program, const std::vector<std::string>& args, Error& err) {
  ExecResult r = execCmd(program, args);
  err = r.error;
  return r.output;
}

}  // namespace

Result<RouteTable> ReadRoutes(const std::string& path) {
  auto data = ReadFile(path);
  // Only a missing file counts as an empty table. Other errors go back to the caller, which then
  // stops before overwriting routes it could not read.
  if (!data.ok()) return Is(data.error(), ErrNoSuchFile) ? Result<RouteTable>(RouteTable()) : data.error();
  return ParseRoutes(*data);
}

Error WriteRoutes(const std::string& path, const RouteTable& table) {
  std::filesystem::path dir = std::filesystem::path(path).parent_path();
  std::error_code ec;
  if (!std::filesystem::is_directory(dir, ec)) {
    std::filesystem::create_directories(dir, ec);
    if (ec) return Errorf("mkdir %s: %s", dir.string(), ec.message());
    // create_directories is subject to the umask, so the mode is set explicitly; a folder that
    // already exists keeps its own.
    std::filesystem::permissions(dir, std::filesystem::perms(0755), ec);
    if (ec) return Errorf("chmod %s: %s", dir.string(), ec.message());
  }
  RoutesOut doc{2, table};
  json::WriteOptions opts;
  opts.indent = "  ";
  return WriteFileAtomic(path, json::Encode(doc, opts) + "\n", PublicFile());
}

std::string GatewayUnitText(const std::string& program) {
  return "[Unit]\n"
         "Description=Quarnel node gateway (SNI router for hosted instances)\n"
         "After=network-online.target\n"
         "Wants=network-online.target\n"
         "\n"
         "[Service]\n"
         "Type=simple\n"
         "ExecStart=" +
         program +
         " gateway\n"
         "Restart=always\n"
         "RestartSec=1\n"
         "DynamicUser=yes\n"
         "StateDirectory=quarnel-gateway\n"
         "AmbientCapabilities=CAP_NET_BIND_SERVICE\n"
         "CapabilityBoundingSet=CAP_NET_BIND_SERVICE\n"
         "NoNewPrivileges=yes\n"
         "ProtectHome=yes\n"
         "PrivateTmp=yes\n"
         "PrivateDevices=yes\n"
         "ProtectKernelTunables=yes\n"
         "ProtectControlGroups=yes\n"
         "ProtectSystem=strict\n"
         "RestrictAddressFamilies=AF_INET AF_INET6\n"
         "LimitNOFILE=65536\n"
         "MemoryMax=512M\n"
         "\n"
         "[Install]\n"
         "WantedBy=multi-user.target\n";
}

std::string EnsureGatewayUnit(bool routes_exist, const GatewayRouteEnv& env) {
  Error err;
  // The unit file stays on disk, so with the same program the next route finds its text unchanged
  // and only starts the service.
  if (!routes_exist) {
    (void)Run("systemctl", {"disable", "--now", "--quiet", kUnit}, err);
    return "";
  }
  std::string program = env.program;
  if (program.empty()) program = SelfProgram(err);
  if (err) return "gateway unit: " + MessageTail(err.message());

  std::string unit_path = env.sys.Path(kGatewayUnitPath);
  std::string want = GatewayUnitText(program);
  auto have = ReadFile(unit_path);
  bool changed = !have.ok() || *have != want;
  if (changed) {
    if (Error werr = WriteFileAtomic(unit_path, want, PublicFile()))
      return "gateway unit: " + MessageTail(werr.message());
    // systemd works from its loaded copy of the unit until daemon-reload, so this comes before
    // enable and restart.
    std::string out = Run("systemctl", {"daemon-reload"}, err);
    if (err) return "gateway unit: daemon-reload: " + MessageTail(out);
  }
  std::string out = Run("systemctl", {"enable", "--quiet", kUnit}, err);
  if (err) return "gateway unit: enable: " + MessageTail(out);
  // Starting a running service does nothing, so a new unit text needs a restart to take effect,
  // while a route added under an unchanged unit leaves the running gateway alone.
  const char* verb = changed ? "restart" : "start";
  out = Run("systemctl", {verb, kUnit}, err);
  if (err) return std::string("gateway unit: ") + verb + ": " + MessageTail(out);
  // With Type=simple a successful start does not show that the program stayed up. is-active exits
  // non-zero when the unit is not active and still prints the state, which goes into the message.
  std::string state = Run("systemctl", {"is-active", kUnit}, err);
  if (err) {
    Error jerr;
    std::string journal = Run("journalctl", {"-u", kUnit, "-n", "5", "--no-pager", "-o", "cat"}, jerr);
    return "gateway unit is " + std::string(TrimSpace(state)) + ": " + MessageTail(journal);
  }
  return "";
}

Outcome ApplyGatewayRoute(std::string_view spec_json, bool absent, const GatewayRouteEnv& env) {
  RouteSpec spec;
  if (json::Decode(spec_json, spec)) return Outcome::Failed("gateway-route spec is not valid JSON");
  controlapi::RouteHost route_host = controlapi::CheckRouteHostname(spec.hostname);
  if (route_host.verdict != controlapi::RouteHostVerdict::kValid) {
    return Outcome::Failed("gateway-route needs a valid hostname");
  }
  const std::string& host = route_host.name;
  std::string target;
  if (!absent) {
    target = controlapi::CanonicalLoopbackTarget(spec.target);
    if (target.empty()) {
      return Outcome::Failed("gateway-route target must be a loopback host:port (the instance's internal listener)");
    }
  }
  const std::string proxy = spec.proxyText();
  if (!controlapi::RouteProxyAllowed(proxy)) return Outcome::Failed("gateway-route proxy must be empty or v2");

  // Held until the function returns, so no other call can change the table between this write and
  // the systemctl commands that match it.
  std::lock_guard lock(routes_file_mu);
  std::string path = env.sys.Path(kGatewayRoutesPath);
  auto table = ReadRoutes(path);
  if (!table.ok()) return Outcome::Failed(MessageTail("routes file: " + table.error().message()));
  if (absent) {
    table->erase(host);
  } else {
    (*table)[host] = RouteEntry{target, proxy};
  }
  if (Error err = WriteRoutes(path, *table)) return Outcome::Failed(MessageTail("routes file: " + err.message()));
  std::string unit = EnsureGatewayUnit(!table->empty(), env);
  if (!unit.empty()) return Outcome::Failed(unit);
  return Outcome::Converged();
}

}  // namespace quarnel::agent
