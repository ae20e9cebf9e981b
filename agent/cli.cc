/*
 * Picks a mode from the first argument, parses the remaining ones against that mode's flags and
 * hands over to the function that does the work. The version modes answer before any parsing,
 * gateway has flags of its own, and the other modes share --config, though only enroll and run
 * load the file it names. The exit status is 0 for success, 1 when the chosen mode fails and 2 for
 * a missing or unknown mode; when parsing ends the program, the parser sets it. The test knobs
 * from the environment apply to run alone, apart from the installer's unit folder.
 */
#include "agent/cli.h"

#include <cstdlib>
#include <optional>
#include <ostream>

#include "agent/config.h"
#include "agent/enroll.h"
#include "agent/install.h"
#include "agent/logbuf.h"
#include "agent/run.h"
#include "base/flags.h"

namespace quarnel::agent {

namespace {

const FlagDef kConfigFlag{"config", "agent config file", std::string(kDefaultConfigPath)};

FlagSet modeFlags(std::string_view mode, std::vector<FlagDef> defs) {
  return FlagSet("Usage of quarnel-agent " + std::string(mode) + ":", std::move(defs));
}

// The sets are static because a reference is returned. Each differs only in the title of its help
// text, and an unknown mode gets the "<mode>" title.
const FlagSet& configFlags(std::string_view mode) {
  static const FlagSet enroll = modeFlags("enroll", {kConfigFlag});
  static const FlagSet install = modeFlags("install", {kConfigFlag});
  static const FlagSet run = modeFlags("run", {kConfigFlag});
  static const FlagSet other = modeFlags("<mode>", {kConfigFlag});
  if (mode == "enroll") return enroll;
  if (mode == "install") return install;
  if (mode == "run") return run;
  return other;
}

const FlagSet& gatewayFlags() {
  static const FlagSet set = modeFlags(
      "gateway", {
                     {"routes", "routes file the agent maintains", "/etc/quarnel/gateway/routes.json"},
                     {"status", "status file for the agent's health report", "/var/lib/quarnel-gateway/status.json"},
                     {"https", "TLS listener (SNI routed to the instances)", ":443"},
                     {"http", "plain listener (redirects to https; empty = off)", ":80"},
                 });
  return set;
}

// Test-only knobs, named so that nobody takes them for settings: a wall
// clock shifted by whole seconds (to bring renewal due) and a shorter report
// period (for the benchmark).
constexpr const char* kTestClockShiftEnv = "QUARNEL_TEST_ONLY_CLOCK_SHIFT_S";
constexpr const char* kTestReportIntervalEnv = "QUARNEL_TEST_ONLY_REPORT_INTERVAL_MS";
// A folder standing for "/" in the health report (a process table built by
// the test).
constexpr const char* kTestHealthRootEnv = "QUARNEL_TEST_ONLY_HEALTH_ROOT";

// Only the wall clock is shifted. Monotonic time, timers and sleeps pass straight through, so a
// shift of a day makes certificates look older without making any wait longer.
class ShiftedTime final : public TimeSource {
 public:
  explicit ShiftedTime(int64_t shift_ms) : shift_ms_(shift_ms) {}
  int64_t NowMillis() const override { return SystemTime().NowMillis() + shift_ms_; }
  MonoTime Monotonic() const override { return SystemTime().Monotonic(); }
  TimerId Schedule(MonoTime when, std::function<void()> fn) const override {
    return SystemTime().Schedule(when, std::move(fn));
  }
  bool Cancel(TimerId id) const override { return SystemTime().Cancel(id); }
  Error Sleep(const Context& ctx, std::chrono::milliseconds d) const override { return SystemTime().Sleep(ctx, d); }

 private:
  const int64_t shift_ms_;
};

// Unset and empty both mean no value. Text that does not start with a number gives 0, as strtoll
// does.
std::optional<int64_t> envNumber(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr || *v == '\0') return std::nullopt;
  return std::strtoll(v, nullptr, 10);
}

RunKnobs testKnobs() {
  RunKnobs knobs;
  if (std::optional<int64_t> shift = envNumber(kTestClockShiftEnv)) {
    // Static because the knobs keep only a pointer to it. The shift is therefore fixed by the
    // first call that finds the variable set; 60 in the variable becomes 60000 ms.
    static const ShiftedTime shifted(*shift * 1000);
    knobs.clock = &shifted;
  }
  if (const char* root = std::getenv(kTestHealthRootEnv); root != nullptr && *root != '\0') {
    knobs.health_root = root;
  }
  // Zero and negative periods are ignored and the default stays, which also covers text that is
  // not a number.
  if (std::optional<int64_t> ms = envNumber(kTestReportIntervalEnv); ms && *ms > 0) {
    knobs.report_interval = std::chrono::milliseconds(*ms);
  }
  return knobs;
}

int fatal(std::ostream& err, const std::string& line) {
  err << line << "\n" << std::flush;
  return 1;
}

}  // namespace

int Main(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
  if (args.empty()) {
    err << kUsage << "\n";
    return 2;
  }
  const std::string& mode = args[0];
  // Tested before the flags are parsed, so "--version extra --nope" still prints the version.
  if (mode == "version" || mode == "-version" || mode == "--version") {
    out << "quarnel-agent " << kVersion << "\n";
    return 0;
  }
  std::vector<std::string> rest(args.begin() + 1, args.end());
  int status = 0;
  AgentLog log = [&err](std::string_view line) { err << line << "\n" << std::flush; };

  if (mode == "gateway") {
    std::optional<ParsedFlags> f = gatewayFlags().Parse(rest, err, &status);
    // An empty result means the parser already wrote its message or the help text; status then
    // tells the two apart.
    if (!f) return status;
    // Filled by position, so the order must match the fields of GatewayFlags.
    GatewayFlags g{f->Get("routes"), f->Get("status"), f->Get("https"), f->Get("http")};
    if (Error e = RunGateway(g, kVersion, log)) return fatal(err, Format("gateway: %v", e));
    return 0;
  }

  // Runs before the mode is known to be valid, so "status --bogus" complains about the flag while
  // "status --config x" reaches the usage line below.
  std::optional<ParsedFlags> f = configFlags(mode).Parse(rest, err, &status);
  if (!f) return status;
  const std::string& path = f->Get("config");
  if (mode == "install") {
    InstallEnv env;
    env.out = &out;
    // Tests keep the unit away from the host's service manager.
    if (const char* dir = std::getenv("QUARNEL_TEST_ONLY_UNIT_DIR"); dir != nullptr && *dir != '\0') {
      env.unit_dir = dir;
    }
    // The path goes to the installer without the file being opened, so a service can be installed
    // before its configuration exists.
    if (Error e = installService(path, env)) return fatal(err, Format("install: %v", e));
    return 0;
  }
  if (mode != "enroll" && mode != "run") {
    err << kUsage << "\n";
    return 2;
  }
  Result<Config> cfg = LoadConfig(path);
  if (!cfg.ok()) return fatal(err, Format("config: %v", cfg.error()));
  if (mode == "enroll") {
    EnrollEnv env;
    env.log = log;
    if (Error e = EnrollIfNeeded(*cfg, env)) return fatal(err, Format("enroll: %v", e));
    log(Format("node %s enrolled; certificate at %s", cfg->NodeID, cfg->CertFile));
    return 0;
  }
  if (Error e = run(*cfg, testKnobs())) return fatal(err, Format("run: %v", e));
  return 0;
}

}  // namespace quarnel::agent
