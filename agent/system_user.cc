/*
 * Brings one system account to the wanted state, present or absent, by running getent, id,
 * systemd-sysusers and userdel. applySystemUser validates the name before it runs a command, then
 * goes to Remove, to verifySystemUser for an account that exists, or to Create for one that does
 * not. Create ends in the same verifySystemUser, so new and old accounts meet one standard. An
 * existing account that fails a check is reported, not repaired.
 */
#include "agent/system_user.h"

#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <vector>

#include "base/format.h"
#include "base/json.h"
#include "base/strings.h"

namespace quarnel::agent {
namespace {

const char* const kRefused = "system-user: refusing an existing account not managed by quarnel";

struct UserSpec {
  std::string name;
};
template <class F>
void JsonFields(F& f, UserSpec& s) {
  f("name", s.name);
}

// ^[a-z_][a-z0-9_-]{0,30}$, not "root".
bool ValidName(std::string_view n) {
  if (n.empty() || n.size() > 31 || n == "root") return false;
  // Barring a leading '-' also keeps the name from being read as an option by getent, id or
  // userdel.
  if (!((n[0] >= 'a' && n[0] <= 'z') || n[0] == '_')) return false;
  for (char c : n.substr(1)) {
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-')) return false;
  }
  return true;
}

// Splits on each sep and keeps empty fields: "app:x:990:" gives four, the last empty, and an empty
// line gives one. The pieces are views into line, so its buffer must outlive them.
std::vector<std::string_view> Fields(std::string_view line, char sep) {
  std::vector<std::string_view> out;
  for (;;) {
    size_t i = line.find(sep);
    out.push_back(line.substr(0, i));
    if (i == std::string_view::npos) break;
    line.remove_prefix(i + 1);
  }
  return out;
}

// The first check: the line's own fields name a managed account.
bool ManagedLine(const std::string& name, std::string_view line, std::vector<std::string_view>& f) {
  f = Fields(TrimSpace(line), ':');
  return f.size() == 7 && f[0] == name && f[4] == kManagedComment && f[5] == "/nonexistent" &&
         f[6] == "/usr/sbin/nologin";
}

// Takes a whole decimal number or nothing: "990" gives 990, while "990x" stops short of the end
// and 4294967296 overflows, and both give nullopt.
std::optional<uint32_t> ParseId(std::string_view text) {
  uint32_t v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v, 10);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return v;
}

std::string TailWithError(const ExecResult& r) { return MessageTail(r.output) + " " + r.error.message(); }

// The creation file for systemd-sysusers, removed with the object.
class SysusersFile {
 public:
  Error Create(const std::string& name) {
    const char* tmpdir = ::getenv("TMPDIR");
    path_ = std::string(tmpdir != nullptr && *tmpdir != '\0' ? tmpdir : "/tmp") + "/quarnel-sysusers-XXXXXX.conf";
    // mkstemps rewrites the X's in path_ in place, so path_ then names the real file; 5 is the
    // length of ".conf" and must change with it.
    int fd = ::mkstemps(path_.data(), 5);
    if (fd < 0) {
      Error err = Errorf("create %s: %s", path_, std::strerror(errno));
      // Nothing was created, so the destructor must have no path to unlink.
      path_.clear();
      return err;
    }
    // The "-" leaves the choice of ID to systemd-sysusers; the comment contains spaces and is
    // quoted to stay one field.
    std::string line = Format("u %s - %q /nonexistent /usr/sbin/nologin", name, kManagedComment) + "\n";
    bool ok = ::write(fd, line.data(), line.size()) == static_cast<ssize_t>(line.size());
    Error err = ok ? Error() : Errorf("write %s: %s", path_, std::strerror(errno));
    ::close(fd);
    return err;
  }
  ~SysusersFile() {
    if (!path_.empty()) ::unlink(path_.c_str());
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// Only the passwd line is checked here, not group or shadow, so a managed account that has since
// gained a password can still be deleted.
Outcome Remove(const std::string& name) {
  ExecResult found = execCmd("getent", {"passwd", name});
  if (found.error && found.exit_code == 2) return Outcome::Converged();  // no such account
  if (found.error) return Outcome::Failed("getent: " + TailWithError(found));
  std::vector<std::string_view> f;
  if (!ManagedLine(name, found.output, f)) return Outcome::Failed(kRefused);
  if (ExecResult r = execCmd("userdel", {name}); r.error) return Outcome::Failed("userdel: " + MessageTail(r.output));
  return Outcome::Converged();
}

Outcome Create(const std::string& name) {
  // Must stay in scope until systemd-sysusers has read it, since its destructor deletes the file.
  SysusersFile file;
  if (Error err = file.Create(name)) return Outcome::Failed(MessageTail(err.message()));
  if (ExecResult r = execCmd("systemd-sysusers", {file.path()}); r.error) {
    return Outcome::Failed("sysusers: " + TailWithError(r));
  }
  ExecResult again = execCmd("getent", {"passwd", name});
  if (again.error) return Outcome::Failed("verify system user: " + TailWithError(again));
  if (Error err = verifySystemUser(name, again.output)) return Outcome::Failed(MessageTail(err.message()));
  return Outcome::Converged();
}

}  // namespace

Error verifySystemUser(const std::string& name, std::string_view passwd_line) {
  std::vector<std::string_view> f;
  if (!ManagedLine(name, passwd_line, f)) return Error::New(kRefused);
  std::optional<uint32_t> uid = ParseId(f[2]);
  if (!uid || *uid == 0) return Error::New("system-user: invalid or privileged UID");
  std::string gid(f[3]);

  ExecResult group = execCmd("getent", {"group", gid});
  if (group.error) return Errorf("system-user: read group: %w", group.error);
  std::vector<std::string_view> g = Fields(TrimSpace(group.output), ':');
  if (g.size() != 4 || g[0] != name || g[2] != gid || !g[3].empty()) {
    return Error::New("system-user: group must be private");
  }

  ExecResult ids = execCmd("id", {"-G", name});
  if (ids.error) return Errorf("system-user: read memberships: %w", ids.error);
  // id -G lists the primary group too, so an account in no other group prints just its GID; "985
  // 984" fails.
  if (TrimSpace(ids.output) != gid) return Error::New("system-user: unexpected supplementary groups");

  ExecResult shadow = execCmd("getent", {"shadow", name});
  if (shadow.error) return Errorf("system-user: verify disabled password: %w", shadow.error);
  std::vector<std::string_view> s = Fields(TrimSpace(shadow.output), ':');
  // A leading "!" or "*" makes the field something no password can hash to. The size check guards
  // s[1].
  if (s.size() < 2 || s[0] != name || !(s[1].starts_with("!") || s[1].starts_with("*"))) {
    return Error::New("system-user: password login must be disabled");
  }
  return Error();
}

Outcome applySystemUser(std::string_view spec_json, bool absent) {
  UserSpec spec;
  if (json::Decode(spec_json, spec) || !ValidName(spec.name)) {
    return Outcome::Failed("system-user needs a non-root system account name");
  }
  if (absent) return Remove(spec.name);

  ExecResult found = execCmd("getent", {"passwd", spec.name});
  if (!found.error) {
    if (Error err = verifySystemUser(spec.name, found.output)) return Outcome::Failed(MessageTail(err.message()));
    return Outcome::Converged();
  }
  // getent exits with 2 when the key is not found; any other failure says nothing about the
  // account, so nothing is created.
  if (found.exit_code == 2) return Create(spec.name);
  return Outcome::Failed("getent: " + TailWithError(found));
}

}  // namespace quarnel::agent
