/*
 * Installs or removes a systemd service unit and brings its enabled and running state in line with
 * a JSON spec, through systemctl. applySystemdUnit validates the name and turns away the two
 * reserved units before it builds a path, then hands a wanted unit to Present. Present writes the
 * file only if its content differs, and that decides between restart and start later on. Removal
 * stops and disables the unit before it unlinks the file, then reloads.
 */
#include "agent/systemd_unit.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/encoding.h"
#include "base/files.h"
#include "base/json.h"
#include "base/strings.h"

namespace quarnel::agent {
namespace {

struct UnitSpec {
  std::string name;
  std::string unit_b64;
  bool enabled = false;
  bool running = false;
};
template <class F>
void JsonFields(F& f, UnitSpec& s) {
  f("name", s.name);
  f("unit_b64", s.unit_b64);
  f("enabled", s.enabled);
  f("running", s.running);
}

// The name becomes a file under the unit directory and a systemctl operand:
// no separators, no option look-alikes.
bool ValidUnitName(std::string_view name) {
  constexpr std::string_view kSuffix = ".service";
  // front() is read last: the suffix test has already ruled out an empty name.
  if (name.size() > 128 || !name.ends_with(kSuffix) || name.front() == '-') return false;
  for (char c : name) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '@' || c == '.' ||
              c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

ExecResult Systemctl(std::vector<std::string> args) { return execCmd("systemctl", args); }

Outcome Present(const UnitSpec& spec, const std::string& path) {
  std::optional<std::string> unit = Base64Decode(spec.unit_b64);
  if (!unit) return Outcome::Failed("unit_b64 is not valid base64");
  Result<std::string> have = ReadFile(path);
  // A missing or unreadable file counts as changed.
  bool changed = !have.ok() || *have != *unit;
  const std::string& name = spec.name;

  if (changed) {
    FileWriteOptions opts;
    opts.mode = 0644;
    if (Error err = WriteFileAtomic(path, *unit, opts)) return Outcome::Failed(MessageTail(err.message()));
    if (ExecResult r = Systemctl({"daemon-reload"}); r.error) {
      return Outcome::Failed("daemon-reload: " + MessageTail(r.output));
    }
  }
  // Runs even when the file is unchanged, so a unit enabled or disabled by hand is set back.
  const char* boot = spec.enabled ? "enable" : "disable";
  if (ExecResult r = Systemctl({boot, "--quiet", name}); r.error) {
    return Outcome::Failed(std::string(boot) + ": " + MessageTail(r.output));
  }

  if (spec.running) {
    // start does nothing to a unit already active, so only a restart puts new file content into
    // effect.
    const char* verb = changed ? "restart" : "start";
    if (ExecResult r = Systemctl({verb, name}); r.error) {
      return Outcome::Failed(std::string(verb) + ": " + MessageTail(r.output));
    }
    // A start can succeed and the service still exit at once; the last five journal lines then go
    // into the message.
    if (ExecResult r = Systemctl({"is-active", name}); r.error) {
      ExecResult journal = execCmd("journalctl", {"-u", name, "-n", "5", "--no-pager", "-o", "cat"});
      return Outcome::Failed("unit is " + std::string(TrimSpace(r.output)) + ": " + MessageTail(journal.output));
    }
    return Outcome::Converged();
  }
  if (ExecResult r = Systemctl({"stop", name}); r.error) return Outcome::Failed("stop: " + MessageTail(r.output));
  ExecResult state = Systemctl({"show", "--property=ActiveState", "--value", name});
  // Any other state, such as "failed" or "deactivating", counts as not stopped.
  if (state.error || TrimSpace(state.output) != "inactive") {
    return Outcome::Failed("service did not stop: " + MessageTail(state.output));
  }
  return Outcome::Converged();
}

}  // namespace

Outcome applySystemdUnit(std::string_view spec_json, bool absent, const ExecutorEnv& env) {
  UnitSpec spec;
  if (json::Decode(spec_json, spec) || !ValidUnitName(spec.name)) {
    return Outcome::Failed("systemd-unit spec needs a <name>.service");
  }
  if (spec.name == "quarnel-agent.service") return Outcome::Failed(std::string(kOwnUnitRefusal));
  if (spec.name == "quarnel-gateway.service") return Outcome::Failed(std::string(kGatewayUnitRefusal));
  std::string path = env.sys.Path(std::string(kSystemdUnitDir) + spec.name);
  if (!absent) return Present(spec, path);

  // A unit that does not exist is fine to stop and disable.
  (void)Systemctl({"stop", spec.name});
  (void)Systemctl({"disable", "--quiet", spec.name});
  // A file already gone is success, so repeating a removal converges.
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
    return Outcome::Failed(MessageTail("remove " + path + ": " + std::strerror(errno)));
  }
  (void)Systemctl({"daemon-reload"});
  return Outcome::Converged();
}

}  // namespace quarnel::agent
