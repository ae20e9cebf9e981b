/*
 * Brings one Debian package to the state its JSON spec asks for, or takes it away again, by
 * running systemctl, curl, gpg, apt-get and the dpkg tools and reading their answers.
 * applyAptPackage decodes and checks the spec, then hands over to Install or Remove. Install masks
 * services first, then sets up the repository, and calls apt-get when the version found is missing
 * or too low. The source list on disk marks a repository as set up, so it is written after the
 * key. Many helpers return an empty string or a message, and a message ends the pass.
 */
#include "agent/package_services.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <regex>

#include "base/files.h"
#include "base/json.h"
#include "base/strings.h"

namespace quarnel::agent {
namespace {

constexpr std::string_view kSpecMessage = "apt-package spec needs package";
constexpr std::string_view kAgentUnit = "quarnel-agent.service";

// An empty string or list means the field was not asked for; package alone is required, by
// SpecRefusal.
struct AptPackageSpec {
  std::string package;
  std::string repo_url;
  std::string key_url;
  std::string min_version;
  std::vector<std::string> masked_services;
};
template <class F>
void JsonFields(F& f, AptPackageSpec& s) {
  f("package", s.package);
  f("repo_url", s.repo_url);
  f("key_url", s.key_url);
  f("min_version", s.min_version);
  f("masked_services", s.masked_services);
}

bool IsLowerAlnum(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsAlnum(char c) { return IsLowerAlnum(c) || (c >= 'A' && c <= 'Z'); }

// The name becomes file names and operands of programs run as root.
bool ValidPackageName(std::string_view s) {
  // The first character rules out a leading "-", which a program would read as an option. With no
  // "/" allowed, the name stays one path component: "g++" passes, "p" and "../../x" do not.
  if (s.size() < 2 || !IsLowerAlnum(s.front())) return false;
  for (char c : s.substr(1)) {
    if (!IsLowerAlnum(c) && c != '+' && c != '.' && c != '-') return false;
  }
  return true;
}

bool ValidPackageVersion(std::string_view s) {
  // Starting with a digit keeps "-1" from reading as an option of dpkg and refuses words such as
  // "latest". "1:2.3~rc1+dfsg-4" passes.
  if (s.empty() || !IsDigit(s.front())) return false;
  for (char c : s) {
    if (!IsAlnum(c) && std::string_view(".+~:-").find(c) == std::string_view::npos) return false;
  }
  return true;
}

// "" or the refusal for a spec whose values could reach files, programs or
// the source line in a harmful form.
std::string SpecRefusal(const AptPackageSpec& s, bool absent) {
  if (!ValidPackageName(s.package)) return std::string(kSpecMessage);
  // Removal does not use the version or the URLs, so bad values there must not block it.
  // masked_services is used, and Remove guards those names itself.
  if (absent) return "";
  if (!s.min_version.empty() && !ValidPackageVersion(s.min_version))
    return "apt-package min_version is not a package version";
  // A line break adds source lines and "[" options such as trusted=yes.
  if (s.repo_url.find_first_of("\r\n[") != std::string::npos)
    return "apt-package repo_url may hold no line break and no \"[\"";
  // The prefix also keeps the value, an operand of curl, from beginning with "-".
  if (!s.key_url.empty() && !s.key_url.starts_with("https://")) return "apt-package key_url must begin with https://";
  return "";
}

bool ValidServiceName(const std::string& name) {
  static const std::regex pattern(R"(^[A-Za-z0-9][A-Za-z0-9_.@-]*\.service$)");
  // The name may be 255 characters at most. It has no "/", so AgentManagedUnit can append it to
  // the unit directory.
  return name.size() < 256 && std::regex_match(name, pattern);
}

bool BelongsToPackage(std::string_view name, std::string_view package) {
  // For a package named "quarnel" the agent's own unit would match the "quarnel-" prefix below, so
  // it is refused first.
  if (name == kAgentUnit) return false;
  std::string p(package);
  return name == p + ".service" || name.starts_with(p + "-") || name.starts_with(p + "@");
}

// A unit file the agent wrote; an existing mask (a link to /dev/null) is not.
bool AgentManagedUnit(const Sys& sys, const std::string& name) {
  std::string path = sys.Path("/etc/systemd/system/" + name);
  struct stat st {};
  // lstat looks at the link itself; stat would follow a mask to /dev/null and hide that it is a
  // link.
  if (::lstat(path.c_str(), &st) != 0) return false;
  if (!S_ISLNK(st.st_mode)) return true;
  char target[64];
  ssize_t n = ::readlink(path.c_str(), target, sizeof target);
  // A link elsewhere, or one that cannot be read, counts as managed. A target longer than the
  // buffer is cut, which still differs from "/dev/null".
  return !(n >= 0 && std::string_view(target, static_cast<size_t>(n)) == "/dev/null");
}

Error RequireStopped(const std::string& name) {
  ExecResult r = execCmd("systemctl", {"show", "--property=ActiveState", "--value", name});
  if (!r.ok()) return Errorf("inspect package service %s: %s", name, MessageTail(r.output));
  std::string_view state = TrimSpace(r.output);
  // States in between, such as "activating", are refused too. systemd reports a unit it does not
  // know as inactive, so services of a package not yet installed pass.
  if (state != "inactive" && state != "failed")
    return Errorf("package service %s is not stopped; refusing installation", name);
  return Error();
}

bool AtLeast(const std::string& version, const std::string& min) {
  // dpkg answers by exit status and compares by Debian's rules, where 1.10 is above 1.9. A dpkg
  // that fails reads as "below".
  return execCmd("dpkg", {"--compare-versions", version, "ge", min}).ok();
}

FileWriteOptions PublicFile() {
  FileWriteOptions o;
  o.mode = 0644;
  return o;
}

void RemoveQuietly(const std::string& path) { (void)::unlink(path.c_str()); }

Error EnsureKeyringsDir(const std::string& dir) {
  struct stat st {};
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return Error();
    return Errorf("%s exists and is not a directory", dir);
  }
  // EEXIST means the directory appeared after the stat above, which is as good as having made it.
  if (::mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST) return Errorf("mkdir %s: %s", dir, std::strerror(errno));
  // The umask cuts mkdir's mode: under 077 the directory would be 0700 and unreadable for apt's
  // unprivileged user.
  if (::chmod(dir.c_str(), 0755) != 0) return Errorf("chmod %s: %s", dir, std::strerror(errno));
  return Error();
}

// Armour begins with a header line "-----BEGIN ...".
bool Armoured(const std::string& path) {
  auto data = ReadFile(path);
  return data.ok() && data->size() >= 10 && data->starts_with("-----BEGIN");
}

// The key into the keyring file; "" or the step's message.
std::string FetchKey(const Sys& sys, const AptPackageSpec& s) {
  if (Error err = EnsureKeyringsDir(sys.Path("/etc/apt/keyrings"))) return MessageTail(err.message());
  std::string keyring = sys.Path(AptKeyringPath(s.package));
  // Beside the keyring, so that the rename below stays within one file system and replaces the
  // keyring in one step.
  std::string tmp = keyring + ".tmp";
  ExecResult fetched = execCmd("curl", {"-fsSL", "-o", tmp, s.key_url});
  if (!fetched.ok()) {
    RemoveQuietly(tmp);
    return "fetch key: " + MessageTail(fetched.output);
  }
  if (Armoured(tmp)) {
    // gpg writes the keyring itself, so tmp is deleted here instead of renamed. --yes lets it
    // overwrite a keyring left by an earlier pass.
    ExecResult dearmored = execCmd("gpg", {"--batch", "--yes", "--output", keyring, "--dearmor", tmp});
    RemoveQuietly(tmp);
    if (!dearmored.ok()) return "dearmor key: " + MessageTail(dearmored.output);
    return "";
  }
  if (::rename(tmp.c_str(), keyring.c_str()) != 0) {
    std::string message = MessageTail(Errorf("rename %s %s: %s", tmp, keyring, std::strerror(errno)).message());
    RemoveQuietly(tmp);
    return message;
  }
  return "";
}

std::string SourceLine(const AptPackageSpec& s) {
  std::string line = "deb ";
  // apt reads this path on the node, so it goes in without the sys.Path prefix that the agent's
  // own file access uses.
  if (!s.key_url.empty()) line += "[signed-by=" + AptKeyringPath(s.package) + "] ";
  return line + s.repo_url + "\n";
}

std::string RefreshLists() {
  ExecResult r = execCmd("apt-get", {"update", "-qq"});
  return r.ok() ? "" : "apt update: " + MessageTail(r.output);
}

Outcome Remove(const Sys& sys, const AptPackageSpec& s) {
  // After a removal that leaves configuration files the version reads as empty, so a repeated pass
  // skips apt-get and just redoes the cleanup. The package goes before its services are unmasked,
  // so they cannot start in between.
  if (!installedPackageVersion(s.package).empty()) {
    ExecResult r = execCmd("apt-get", {"-y", "-q", "remove", s.package});
    if (!r.ok()) return Outcome::Failed("apt-get remove: " + MessageTail(r.output));
  }
  // Unvalidated names here: "--" keeps one from reading as an option.
  for (const std::string& name : s.masked_services) (void)execCmd("systemctl", {"unmask", "--", name});
  RemoveQuietly(sys.Path(AptSourceListPath(s.package)));
  RemoveQuietly(sys.Path(AptKeyringPath(s.package)));
  return Outcome::Converged();
}

// Writes the repository files while the source list is missing; "" or the
// step's message. refreshed tells whether the lists were refreshed.
std::string EnsureRepository(const Sys& sys, const AptPackageSpec& s, bool& refreshed) {
  std::string list = sys.Path(AptSourceListPath(s.package));
  struct stat st {};
  // An existing list is kept even if repo_url or key_url has changed since. lstat makes a dangling
  // link count as existing too.
  if (s.repo_url.empty() || ::lstat(list.c_str(), &st) == 0) return "";
  if (!s.key_url.empty()) {
    if (std::string failed = FetchKey(sys, s); !failed.empty()) return failed;
  }
  // A list that appeared after the check above is kept like an older one.
  if (Error err = CreateFileExclusive(list, SourceLine(s), PublicFile()); err && !Is(err, ErrFileExists))
    return MessageTail(err.message());
  // When this fails the list stays. The next pass returns early above with refreshed still false,
  // and Install then repeats the refresh if it has to install.
  if (std::string failed = RefreshLists(); !failed.empty()) return failed;
  refreshed = true;
  return "";
}

Outcome Install(const Sys& sys, const AptPackageSpec& s) {
  // Runs on each pass, even when the version is already sufficient, so a service started since
  // then fails the step.
  if (Error err = maskPackageServices(sys, s.package, s.masked_services))
    return Outcome::Failed(MessageTail(err.message()));
  bool refreshed = false;
  if (std::string failed = EnsureRepository(sys, s, refreshed); !failed.empty()) return Outcome::Failed(failed);

  std::string version = installedPackageVersion(s.package);
  if (!version.empty() && (s.min_version.empty() || AtLeast(version, s.min_version)))
    return Outcome::Converged("version " + version);
  // EnsureRepository may have refreshed the lists a moment ago; a second update would add nothing.
  if (!refreshed) {
    if (std::string failed = RefreshLists(); !failed.empty()) return Outcome::Failed(failed);
  }
  ExecResult installed = execCmd("apt-get", {"install", "-y", "-qq", s.package});
  if (!installed.ok()) return Outcome::Failed("apt install: " + MessageTail(installed.output));

  // Success of apt-get is not enough: a repository offering 1.5 against a minimum of 2.0 installs
  // without error and must still fail.
  version = installedPackageVersion(s.package);
  if (version.empty()) return Outcome::Failed("package is not fully installed after apt install");
  if (!s.min_version.empty() && !AtLeast(version, s.min_version))
    return Outcome::Failed("installed package is below required version");
  return Outcome::Converged("installed " + version);
}

}  // namespace

std::string AptSourceListPath(std::string_view package) {
  return "/etc/apt/sources.list.d/q-" + std::string(package) + ".list";
}

// apt expects a binary keyring behind the .gpg ending, which is why FetchKey dearmors an armoured
// key.
std::string AptKeyringPath(std::string_view package) { return "/etc/apt/keyrings/q-" + std::string(package) + ".gpg"; }

std::string installedPackageVersion(const std::string& package) {
  // The doubled backslashes pass "\n" on as two characters, which dpkg-query itself turns into
  // line breaks.
  ExecResult r = execCmd("dpkg-query", {"-W", "-f", "${Status}\\n${Version}\\n", package});
  if (!r.ok()) return "";
  std::string_view out = r.output;
  size_t nl = out.find('\n');
  // "deinstall ok config-files" and "install ok half-configured" also come with a version, so the
  // status line has to decide.
  if (nl == std::string_view::npos || out.substr(0, nl) != "install ok installed") return "";
  return std::string(TrimSpace(out.substr(nl + 1)));
}

Error maskPackageServices(const Sys& sys, const std::string& package, const std::vector<std::string>& names) {
  if (names.size() > kMaxPackageServiceMasks) return Error::New("too many package service masks");
  for (const std::string& name : names) {
    if (!ValidServiceName(name)) return Error::New("invalid package service name");
    if (!BelongsToPackage(name, package))
      return Errorf("package service %s does not belong to package %s; refusing to mask it", name, package);
    if (AgentManagedUnit(sys, name))
      return Errorf("package service %s is an agent-managed unit; refusing to mask it", name);
  }
  // A loop of its own, so that one running service stops the work before the first mask is made.
  for (const std::string& name : names) {
    if (Error err = RequireStopped(name)) return err;
  }
  for (const std::string& name : names) {
    ExecResult masked = execCmd("systemctl", {"mask", name});
    if (!masked.ok()) return Errorf("mask package service %s: %s", name, MessageTail(masked.output));
    ExecResult check = execCmd("systemctl", {"is-enabled", name});
    // The text is compared because is-enabled exits non-zero for a masked unit, even though that
    // is the answer wanted here.
    if (TrimSpace(check.output) != "masked") {
      // is-enabled exits 0 for an enabled unit: then its answer is the reason.
      std::string reason = check.ok() ? MessageTail(check.output) : check.error.message();
      return Errorf("package service %s mask not effective: %s", name, reason);
    }
    // Masking does not stop a running unit, and this one may have started since the first check.
    // Masks already made stay in place on an error; the next pass accepts them as links to
    // /dev/null.
    if (Error err = RequireStopped(name)) return err;
  }
  return Error();
}

Outcome applyAptPackage(std::string_view spec_json, bool absent, const ExecutorEnv& env) {
  AptPackageSpec spec;
  if (json::Decode(spec_json, spec)) return Outcome::Failed(std::string(kSpecMessage));
  if (std::string refused = SpecRefusal(spec, absent); !refused.empty()) return Outcome::Failed(refused);
  return absent ? Remove(env.sys, spec) : Install(env.sys, spec);
}

}  // namespace quarnel::agent
