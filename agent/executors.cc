/*
 * Brings files and directories on the host to the state a JSON spec describes, or removes them,
 * and reports the result as an Outcome. dispatchResource checks the spec's version, looks the
 * resource type up in an ExecutorTable and hands the spec on, so a type must be registered before
 * it is dispatched. applyFile and applyDirectory split the path into parent and last name, open
 * the parent with OpenDeclaredDir and work by name relative to that descriptor, which has to stay
 * open until the last step. A missing parent is not created: it fails a step that creates
 * something, but counts as converged for one that removes.
 */
#include "agent/executors.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <utility>
#include <vector>

#include "base/encoding.h"
#include "base/files.h"
#include "base/json.h"
#include "base/path.h"
#include "base/strings.h"

namespace quarnel::agent {
namespace {

constexpr size_t kTailBytes = 300;
constexpr std::string_view kTempSuffix = ".quarnel-tmp";

// Reads errno, so call it before anything else, such as close, can overwrite the value.
std::string SysReason() { return std::strerror(errno); }

// Absolute, without ".", ".." or repeated or trailing slashes, not "/".
bool CleanAbsolute(const std::string& path) {
  // The size test turns away both "" and "/". Callers rely on this when they cut the last name
  // after the final slash: it can't come out empty.
  if (path.size() < 2 || path.front() != '/' || path.back() == '/') return false;
  // System calls stop at a NUL, so "/a/b\0c" would act on "/a/b" while messages and comparisons
  // used the longer string.
  if (path.find('\0') != std::string::npos) return false;
  return CleanRootedPath(path) == path;
}

// "0640", "0o640", "640"; nullopt for anything else.
std::optional<mode_t> ParseMode(std::string_view text) {
  if (text.starts_with("0o")) text.remove_prefix(2);
  uint32_t v = 0;
  // Base 8 with or without the prefix: "0640" and "0o640" both give 0640. The end check rejects
  // trailing characters, as in "648", and ec catches overflow.
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v, 8);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  // Only permission bits survive: "4755" becomes 0755, without the set-user-ID bit.
  return static_cast<mode_t>(v & 0777);
}

// Text that ParseMode rejects, empty text included, yields the fallback and no error.
mode_t ModeOr(const std::string& text, mode_t fallback) { return ParseMode(text).value_or(fallback); }

// A descriptor, closed with the object.
class OwnedFd {
 public:
  explicit OwnedFd(int fd = -1) : fd_(fd) {}
  OwnedFd(OwnedFd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  OwnedFd& operator=(OwnedFd&& o) noexcept {
    // The swap hands the old descriptor to the source object, whose destructor closes it. With a
    // temporary on the right, that happens at the end of the statement.
    std::swap(fd_, o.fd_);
    return *this;
  }
  OwnedFd(const OwnedFd&) = delete;
  OwnedFd& operator=(const OwnedFd&) = delete;
  ~OwnedFd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }

 private:
  int fd_;
};

// A marker to test for with Is. The removal paths use it to tell "nothing there to remove" from a
// real failure.
const Error ErrMissingDirectory = Error::New("directory missing");

Error MissingDir(const std::string& path) {
  return Error::Marked(Errorf("directory %s is missing — the plan must declare it before this step", path),
                       ErrMissingDirectory);
}

// The directory at path (absolute), opened one component at a time without
// following a link at any of them: what is then made relative to it cannot
// be steered elsewhere by a link that an account able to write a parent
// puts in place of a component, before or during the step.
Result<OwnedFd> OpenDeclaredDir(const std::string& path) {
  OwnedFd dir(::open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.get() < 0) return Errorf("open /: %s", SysReason());
  std::string walked;
  std::string_view rest = path;
  while (!rest.empty()) {
    // For "/etc/app" the names come out as "", "etc" and "app"; the empty one before the first
    // slash is skipped. For "/" nothing is left to open and the root descriptor is returned.
    size_t slash = rest.find('/');
    std::string name(rest.substr(0, slash));
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
    if (name.empty() || name == ".") continue;
    walked += "/" + name;
    int next = ::openat(dir.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (next >= 0) {
      // Assigning the temporary closes the parent level, so only one level stays open from step to
      // step.
      dir = OwnedFd(next);
      continue;
    }
    // Saved because the fstatat below may change errno before the last message needs it.
    const int open_errno = errno;
    struct stat st {};
    if (::fstatat(dir.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return MissingDir(path);
    if (S_ISLNK(st.st_mode))
      return Errorf("%s is a symbolic link — the agent does not follow links in a step's path", walked);
    // An empty rest means this was the last component. If "/etc/app" is asked for and "app" is a
    // plain file, the message says so; if "etc" is the plain file, "app" can't exist and the
    // directory counts as missing.
    if (!S_ISDIR(st.st_mode)) return rest.empty() ? Errorf("%s is not a directory", path) : MissingDir(path);
    return Errorf("open %s: %s", walked, std::strerror(open_errno));
  }
  return dir;
}

// Ownership of name in dir itself, never of what a link there points to:
// chown runs inside the opened directory (reached through this process's
// descriptor: the child closes its own inherited ones first), so no path is
// resolved again. The separator keeps an owner beginning with "-" from
// reading as an option.
std::string Chown(const std::string& owner, const OwnedFd& dir, const std::string& name) {
  ExecResult r =
      execCmdIn("/proc/" + std::to_string(::getpid()) + "/fd/" + std::to_string(dir.get()), "chown", {"--no-dereference", "--", owner, name});
  if (!r.error) return "";
  // The command's own output is preferred; the error text is used only when the output is blank.
  std::string_view out = TrimSpace(r.output);
  return "chown: " + MessageTail(out.empty() ? r.error.message() : out);
}

// The mode is octal text, 0640 if unusable, and an empty owner leaves ownership alone. Removal
// looks at the path only.
struct FileSpec {
  std::string path;
  std::string content_b64;
  std::string mode;
  std::string owner;
};
template <class F>
void JsonFields(F& f, FileSpec& s) {
  f("path", s.path);
  f("content_b64", s.content_b64);
  f("mode", s.mode);
  f("owner", s.owner);
}

// The remove field is read only when the directory should be absent: "keep" leaves it in place,
// and other values lead to RemoveDirectory.
struct DirectorySpec {
  std::string path;
  std::string mode;
  std::string owner;
  std::string remove;
};
template <class F>
void JsonFields(F& f, DirectorySpec& s) {
  f("path", s.path);
  f("mode", s.mode);
  f("owner", s.owner);
  f("remove", s.remove);
}

// True when path is a regular file (not a link) holding exactly content with
// exactly mode's permission bits.
bool FileMatches(const OwnedFd& dir, const std::string& name, std::string_view content, mode_t mode) {
  // O_NONBLOCK keeps the open from hanging if a FIFO sits at this name; the S_ISREG test then
  // rules it out.
  int fd = ::openat(dir.get(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return false;
  struct stat st {};
  bool same = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 0777) == mode &&
              static_cast<size_t>(st.st_size) == content.size();
  std::string have;
  if (same) {
    // One byte more than expected, so a file that grew after fstat is noticed: with 10 bytes of
    // content, an 11th byte makes got 11 and the comparison fails.
    have.resize(content.size() + 1);
    size_t got = 0;
    while (got < have.size()) {
      ssize_t n = ::read(fd, have.data() + got, have.size() - got);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      got += static_cast<size_t>(n);
    }
    same = got == content.size() && std::string_view(have.data(), got) == content;
  }
  ::close(fd);
  return same;
}

// Writes tmp afresh: a stale file or a link planted at that name is removed
// first and the new file is created exclusively, so the write never reaches
// another file.
Error WriteTemp(const OwnedFd& dir, const std::string& tmp, std::string_view content, mode_t mode) {
  if (::unlinkat(dir.get(), tmp.c_str(), 0) != 0 && errno != ENOENT) return Errorf("remove %s: %s", tmp, SysReason());
  int fd = ::openat(dir.get(), tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
  if (fd < 0) return Errorf("open %s: %s", tmp, SysReason());
  Error err;
  size_t done = 0;
  while (!err && done < content.size()) {
    // A write may take only part of the data, so the loop carries on from done until all of it is
    // written.
    ssize_t n = ::write(fd, content.data() + done, content.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) err = Errorf("write %s: %s", tmp, SysReason());
    if (n > 0) done += static_cast<size_t>(n);
  }
  // The mode given to openat is reduced by the umask; fchmod sets the exact bits, which
  // FileMatches compares on the next run.
  if (!err && ::fchmod(fd, mode) != 0) err = Errorf("chmod %s: %s", tmp, SysReason());
  // Contents go to disk before the caller renames the file, so that a crash doesn't leave the
  // final name on unwritten data.
  if (!err && ::fsync(fd) != 0) err = Errorf("sync %s: %s", tmp, SysReason());
  if (::close(fd) != 0 && !err) err = Errorf("close %s: %s", tmp, SysReason());
  return err;
}

// The first five names in byte order, ", …" when there are more.
std::string EntryList(std::vector<std::string> names) {
  // Directory order is arbitrary; sorting gives the same message for the same contents.
  std::sort(names.begin(), names.end());
  std::string out;
  for (size_t i = 0; i < names.size() && i < 5; ++i) {
    if (i > 0) out += ", ";
    out += names[i];
  }
  if (names.size() > 5) out += ", …";
  return out;
}

// Removes an empty directory only, and names what is inside when it isn't empty. A directory or
// parent that is already gone counts as converged.
Outcome RemoveDirectory(const std::string& path) {
  Result<OwnedFd> parent = OpenDeclaredDir(DirName(path));
  if (!parent.ok()) {
    if (Is(parent.error(), ErrMissingDirectory)) return Outcome::Converged();
    return Outcome::Failed(MessageTail(parent.error().message()));
  }
  const std::string name = path.substr(path.rfind('/') + 1);
  int fd = ::openat(parent->get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return Outcome::Converged();
    if (errno == ENOTDIR || errno == ELOOP)
      return Outcome::Failed(MessageTail(path + " exists and is not a directory"));
    return Outcome::Failed(MessageTail("open " + path + ": " + SysReason()));
  }
  // On success the stream owns fd and closedir closes it. On failure fd is still ours, and the
  // reason is saved before close can change errno.
  DIR* dir = ::fdopendir(fd);
  if (dir == nullptr) {
    std::string reason = SysReason();
    ::close(fd);
    return Outcome::Failed(MessageTail("open " + path + ": " + reason));
  }
  std::vector<std::string> names;
  while (dirent* e = ::readdir(dir)) {
    std::string_view n = e->d_name;
    if (n != "." && n != "..") names.emplace_back(n);
  }
  ::closedir(dir);
  if (!names.empty()) return Outcome::Failed("directory not empty: " + EntryList(std::move(names)));
  // AT_REMOVEDIR refuses a directory that has entries, so something created after the listing
  // makes this fail and isn't deleted.
  if (::unlinkat(parent->get(), name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) {
    return Outcome::Failed(MessageTail("remove " + path + ": " + SysReason()));
  }
  return Outcome::Converged();
}

}  // namespace

// Trims, then keeps the last 300 bytes, so a long command output loses its beginning and keeps its
// end.
std::string MessageTail(std::string_view text) {
  std::string_view t = TrimSpace(text);
  if (t.size() > kTailBytes) t = t.substr(t.size() - kTailBytes);
  return std::string(t);
}

// Registering the same type again replaces the earlier executor.
void ExecutorTable::Register(std::string rtype, Executor executor) {
  executors_[std::move(rtype)] = std::move(executor);
}

// Returns null for an unregistered type; otherwise the pointer refers to the table's own entry, so
// the table must outlive its use.
const Executor* ExecutorTable::Find(std::string_view rtype) const {
  auto it = executors_.find(rtype);
  return it == executors_.end() ? nullptr : &it->second;
}

Outcome dispatchResource(const ExecutorTable& table, std::string_view rtype, std::string_view spec, bool absent) {
  // Stays 0 when the spec doesn't parse, isn't an object or has no numeric "v", so all of these
  // are reported as "spec v0 not supported".
  int64_t version = 0;
  Result<json::Value> doc = json::Parse(spec);
  if (doc.ok() && doc->kind() == json::Kind::kObject) {
    if (const json::Value* v = doc->Find("v"); v != nullptr && v->kind() == json::Kind::kNumber) {
      if (json::DecodeInt(*v, version, "v")) version = 0;
    }
  }
  if (version != 1) return Outcome::Failed(Format("spec v%d not supported (want 1)", version));
  const Executor* executor = table.Find(rtype);
  if (executor == nullptr) {
    return Outcome::Failed("resource type " + std::string(rtype) + " is not supported by this agent");
  }
  return (*executor)(spec, absent);
}

Error requireDir(const std::string& path) {
  // OpenDeclaredDir starts at the root and would take "a/b" for "/a/b", so relative and empty
  // paths are turned away first.
  if (path.empty() || path.front() != '/') return MissingDir(path);
  Result<OwnedFd> dir = OpenDeclaredDir(path);
  return dir.ok() ? Error() : dir.error();
}

// Creates the last component only; a missing parent comes back as requireDir's error. A directory
// that already exists keeps its mode.
Error mkdirUnderDeclared(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) {
    if (!S_ISDIR(st.st_mode)) return Errorf("%s exists and is not a directory", path);
    return Error();
  }
  if (Error err = requireDir(DirName(path))) return err;
  if (::mkdir(path.c_str(), 0755) != 0) return Errorf("mkdir %s: %s", path, SysReason());
  return Error();
}

// Callback opened, if set, runs once the parent is open and before the target is looked at.
// Removal doesn't call it.
Outcome applyFileWith(std::string_view spec_json, bool absent, const std::function<void()>& opened) {
  FileSpec spec;
  if (json::Decode(spec_json, spec) || spec.path.empty()) return Outcome::Failed("file spec needs path");
  // A relative path would land beside the agent's working folder.
  if (!CleanAbsolute(spec.path)) return Outcome::Failed("file spec needs an absolute, clean path");
  const std::string& path = spec.path;
  const std::string name = path.substr(path.rfind('/') + 1);

  if (absent) {
    Result<OwnedFd> dir = OpenDeclaredDir(DirName(path));
    if (!dir.ok()) {
      // Nothing of ours can be there without its folder.
      if (Is(dir.error(), ErrMissingDirectory)) return Outcome::Converged();
      return Outcome::Failed(MessageTail(dir.error().message()));
    }
    // Without AT_REMOVEDIR this removes a file, or a link itself and not its target, and fails on
    // a directory.
    if (::unlinkat(dir->get(), name.c_str(), 0) != 0 && errno != ENOENT) {
      return Outcome::Failed(MessageTail("remove " + path + ": " + SysReason()));
    }
    return Outcome::Converged();
  }

  std::optional<std::string> content = Base64Decode(spec.content_b64);
  if (!content) return Outcome::Failed("content_b64 is not valid base64");
  mode_t mode = ModeOr(spec.mode, 0640);

  Result<OwnedFd> dir = OpenDeclaredDir(DirName(path));
  if (!dir.ok()) return Outcome::Failed(MessageTail(dir.error().message()));
  if (opened) opened();
  if (FileMatches(*dir, name, *content, mode)) {
    // FileMatches doesn't compare ownership, so chown runs even when content and mode already
    // match.
    if (!spec.owner.empty()) {
      if (std::string failed = Chown(spec.owner, *dir, name); !failed.empty()) return Outcome::Failed(failed);
    }
    return Outcome::Converged();
  }

  // The temporary file sits beside the target, "app.conf.quarnel-tmp" for "app.conf", because a
  // rename can't cross file systems.
  const std::string tmp = name + std::string(kTempSuffix);
  std::string failed;
  if (Error err = WriteTemp(*dir, tmp, *content, mode)) failed = MessageTail(err.message());
  // Owner and mode are set before the rename, so the final name switches in one step from the old
  // file to a finished one. A failure up to here leaves the old file as it was.
  if (failed.empty() && !spec.owner.empty()) failed = Chown(spec.owner, *dir, tmp);
  if (failed.empty() && ::renameat(dir->get(), tmp.c_str(), dir->get(), name.c_str()) != 0) {
    failed = MessageTail("rename " + path + std::string(kTempSuffix) + " " + path + ": " + SysReason());
  }
  if (!failed.empty()) {
    ::unlinkat(dir->get(), tmp.c_str(), 0);
    return Outcome::Failed(failed);
  }
  return Outcome::Converged();
}

Outcome applyFile(std::string_view spec, bool absent) { return applyFileWith(spec, absent, nullptr); }

Outcome applyDirectory(std::string_view spec_json, bool absent) {
  DirectorySpec spec;
  if (json::Decode(spec_json, spec) || !CleanAbsolute(spec.path)) {
    return Outcome::Failed("directory spec needs an absolute, clean path");
  }
  const std::string& path = spec.path;
  if (absent) {
    if (spec.remove == "keep") return Outcome::Converged("kept");
    return RemoveDirectory(path);
  }

  mode_t mode = ModeOr(spec.mode, 0755);
  Result<OwnedFd> parent = OpenDeclaredDir(DirName(path));
  if (!parent.ok()) return Outcome::Failed(MessageTail(parent.error().message()));
  const std::string name = path.substr(path.rfind('/') + 1);
  struct stat st {};
  // AT_SYMLINK_NOFOLLOW examines the name itself, so a link to a directory ends in the "not a
  // directory" branch.
  if (::fstatat(parent->get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno != ENOENT) return Outcome::Failed(MessageTail("lstat " + path + ": " + SysReason()));
    if (::mkdirat(parent->get(), name.c_str(), mode) != 0) {
      return Outcome::Failed(MessageTail("mkdir " + path + ": " + SysReason()));
    }
  } else if (!S_ISDIR(st.st_mode)) {
    // Also a link: what it points to is not ours to change.
    return Outcome::Failed(MessageTail(path + " exists and is not a directory"));
  }

  // Opened again without following links, since the name may have been replaced after the check
  // above; fchmod then acts on the directory actually opened.
  OwnedFd fd(::openat(parent->get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (fd.get() < 0) {
    if (errno == ENOTDIR || errno == ELOOP)
      return Outcome::Failed(MessageTail(path + " exists and is not a directory"));
    return Outcome::Failed(MessageTail("open " + path + ": " + SysReason()));
  }
  // Needed for a new directory too, because mkdirat's mode is cut by the umask: 0775 under umask
  // 022 would end up as 0755.
  if (::fchmod(fd.get(), mode) != 0) return Outcome::Failed(MessageTail("chmod " + path + ": " + SysReason()));

  if (!spec.owner.empty()) {
    if (std::string failed = Chown(spec.owner, *parent, name); !failed.empty()) return Outcome::Failed(failed);
  }
  return Outcome::Converged();
}

}  // namespace quarnel::agent
