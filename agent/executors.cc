#include "agent/executors.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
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

std::string SysReason() { return std::strerror(errno); }

// Absolute, without ".", ".." or repeated or trailing slashes, not "/".
bool CleanAbsolute(const std::string& path) {
  if (path.size() < 2 || path.front() != '/' || path.back() == '/') return false;
  if (path.find('\0') != std::string::npos) return false;
  return CleanRootedPath(path) == path;
}

// "0640", "0o640", "640"; nullopt for anything else.
std::optional<mode_t> ParseMode(std::string_view text) {
  if (text.starts_with("0o")) text.remove_prefix(2);
  uint32_t v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v, 8);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return static_cast<mode_t>(v & 0777);
}

mode_t ModeOr(const std::string& text, mode_t fallback) { return ParseMode(text).value_or(fallback); }

// Ownership of the path itself, never of what a link there points to; the
// separator keeps an owner beginning with "-" from reading as an option.
std::string Chown(const std::string& owner, const std::string& path) {
  ExecResult r = execCmd("chown", {"--no-dereference", "--", owner, path});
  if (!r.error) return "";
  std::string_view out = TrimSpace(r.output);
  return "chown: " + MessageTail(out.empty() ? r.error.message() : out);
}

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
bool FileMatches(const std::string& path, std::string_view content, mode_t mode) {
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return false;
  struct stat st {};
  bool same = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 0777) == mode &&
              static_cast<size_t>(st.st_size) == content.size();
  std::string have;
  if (same) {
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
Error WriteTemp(const std::string& tmp, std::string_view content, mode_t mode) {
  if (::unlink(tmp.c_str()) != 0 && errno != ENOENT) return Errorf("remove %s: %s", tmp, SysReason());
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
  if (fd < 0) return Errorf("open %s: %s", tmp, SysReason());
  Error err;
  size_t done = 0;
  while (!err && done < content.size()) {
    ssize_t n = ::write(fd, content.data() + done, content.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) err = Errorf("write %s: %s", tmp, SysReason());
    if (n > 0) done += static_cast<size_t>(n);
  }
  if (!err && ::fchmod(fd, mode) != 0) err = Errorf("chmod %s: %s", tmp, SysReason());
  if (!err && ::fsync(fd) != 0) err = Errorf("sync %s: %s", tmp, SysReason());
  if (::close(fd) != 0 && !err) err = Errorf("close %s: %s", tmp, SysReason());
  return err;
}

// The first five names in byte order, ", …" when there are more.
std::string EntryList(std::vector<std::string> names) {
  std::sort(names.begin(), names.end());
  std::string out;
  for (size_t i = 0; i < names.size() && i < 5; ++i) {
    if (i > 0) out += ", ";
    out += names[i];
  }
  if (names.size() > 5) out += ", …";
  return out;
}

Outcome RemoveDirectory(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return Outcome::Converged();
    if (errno == ENOTDIR || errno == ELOOP)
      return Outcome::Failed(MessageTail(path + " exists and is not a directory"));
    return Outcome::Failed(MessageTail("open " + path + ": " + SysReason()));
  }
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
  if (::rmdir(path.c_str()) != 0 && errno != ENOENT) {
    return Outcome::Failed(MessageTail("remove " + path + ": " + SysReason()));
  }
  return Outcome::Converged();
}

}  // namespace

std::string MessageTail(std::string_view text) {
  std::string_view t = TrimSpace(text);
  if (t.size() > kTailBytes) t = t.substr(t.size() - kTailBytes);
  return std::string(t);
}

void ExecutorTable::Register(std::string rtype, Executor executor) {
  executors_[std::move(rtype)] = std::move(executor);
}

const Executor* ExecutorTable::Find(std::string_view rtype) const {
  auto it = executors_.find(rtype);
  return it == executors_.end() ? nullptr : &it->second;
}

Outcome dispatchResource(const ExecutorTable& table, std::string_view rtype, std::string_view spec, bool absent) {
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
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    return Errorf("directory %s is missing — the plan must declare it before this step", path);
  }
  if (!S_ISDIR(st.st_mode)) return Errorf("%s is not a directory", path);
  return Error();
}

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

Outcome applyFile(std::string_view spec_json, bool absent) {
  FileSpec spec;
  if (json::Decode(spec_json, spec) || spec.path.empty()) return Outcome::Failed("file spec needs path");
  // A relative path would land beside the agent's working folder.
  if (!CleanAbsolute(spec.path)) return Outcome::Failed("file spec needs an absolute, clean path");
  const std::string& path = spec.path;

  if (absent) {
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
      return Outcome::Failed(MessageTail("remove " + path + ": " + SysReason()));
    }
    return Outcome::Converged();
  }

  std::optional<std::string> content = Base64Decode(spec.content_b64);
  if (!content) return Outcome::Failed("content_b64 is not valid base64");
  mode_t mode = ModeOr(spec.mode, 0640);

  if (FileMatches(path, *content, mode)) {
    if (!spec.owner.empty()) {
      if (std::string failed = Chown(spec.owner, path); !failed.empty()) return Outcome::Failed(failed);
    }
    return Outcome::Converged();
  }
  if (Error err = requireDir(DirName(path))) return Outcome::Failed(MessageTail(err.message()));

  std::string tmp = path + std::string(kTempSuffix);
  std::string failed;
  if (Error err = WriteTemp(tmp, *content, mode)) failed = MessageTail(err.message());
  if (failed.empty() && !spec.owner.empty()) failed = Chown(spec.owner, tmp);
  if (failed.empty() && ::rename(tmp.c_str(), path.c_str()) != 0) {
    failed = MessageTail("rename " + tmp + " " + path + ": " + SysReason());
  }
  if (!failed.empty()) {
    ::unlink(tmp.c_str());
    return Outcome::Failed(failed);
  }
  return Outcome::Converged();
}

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
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno != ENOENT) return Outcome::Failed(MessageTail("lstat " + path + ": " + SysReason()));
    if (Error err = requireDir(DirName(path))) return Outcome::Failed(MessageTail(err.message()));
    if (::mkdir(path.c_str(), mode) != 0) return Outcome::Failed(MessageTail("mkdir " + path + ": " + SysReason()));
  } else if (!S_ISDIR(st.st_mode)) {
    // Also a link: what it points to is not ours to change.
    return Outcome::Failed(MessageTail(path + " exists and is not a directory"));
  }

  int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOTDIR || errno == ELOOP)
      return Outcome::Failed(MessageTail(path + " exists and is not a directory"));
    return Outcome::Failed(MessageTail("open " + path + ": " + SysReason()));
  }
  bool chmod_ok = ::fchmod(fd, mode) == 0;
  std::string reason = chmod_ok ? "" : SysReason();
  ::close(fd);
  if (!chmod_ok) return Outcome::Failed(MessageTail("chmod " + path + ": " + reason));

  if (!spec.owner.empty()) {
    if (std::string failed = Chown(spec.owner, path); !failed.empty()) return Outcome::Failed(failed);
  }
  return Outcome::Converged();
}

}  // namespace quarnel::agent
