/*
 * Reads whole files, and writes new ones through a temporary file that is filled and synced before
 * it gets the target's name. Both writers take a name from TempName, fill the file with WriteTemp
 * and then publish it, by rename to replace the target or by link to refuse an existing one. The
 * temporary file sits in the target's folder because neither call works across file systems.
 */
#include "base/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/random.h"

namespace quarnel {

namespace {

Error SysError(std::string_view step, std::string_view path, int err) {
  return Errorf("%s %s: %s", step, path, std::strerror(err));
}

Error WriteAll(int fd, std::string_view data) {
  // A write may take only part of the data, so the loop goes on with the rest; a call interrupted
  // by a signal is repeated.
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Error::New(std::strerror(errno));
    data.remove_prefix(static_cast<size_t>(n));
  }
  return Error();
}

void SyncDir(const std::string& path) {
  int dfd = ::open(DirName(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
}

std::string TempName(const std::string& path, const FileWriteOptions& opts) {
  if (opts.temp_prefix.empty()) return path + ".tmp-" + randHex(6);
  std::string dir = DirName(path);
  // Drops the "/" that DirName gives for a file at the root, which would otherwise double the
  // slash.
  return (dir == "/" ? "" : dir) + "/" + opts.temp_prefix + randHex(6);
}

// A new temporary file holding data, flushed and closed; errors name target.
Error WriteTemp(const std::string& tmp, const std::string& target, std::string_view data,
                const FileWriteOptions& opts) {
  // O_EXCL fails if the name is taken, even by a symbolic link, and the early return then leaves
  // that file alone.
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, opts.mode);
  if (fd < 0) return Error::Marked(SysError("open", target, errno), ErrTempFileCreate);
  Error err;
  // The umask may have narrowed the mode; make it exact.
  if (::fchmod(fd, opts.mode) != 0) {
    err = SysError("chmod", target, errno);
  } else if (Error w = WriteAll(fd, data)) {
    err = Errorf("write %s: %s", target, w.message());
  } else if (::fsync(fd) != 0) {
    err = SysError("sync", target, errno);
  }
  // Runs after a failed step too, but keeps the earlier error, which names the step that went
  // wrong first.
  if (::close(fd) != 0 && !err) err = SysError("close", target, errno);
  if (err) ::unlink(tmp.c_str());
  return err;
}

}  // namespace

std::string DirName(const std::string& path) {
  size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  // Without this case "/a" would give an empty string.
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

Result<std::string> ReadFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    Error err = SysError("open", path, errno);
    return errno == ENOENT ? Error::Marked(err, ErrNoSuchFile) : err;
  }
  std::string out;
  char buf[16384];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // Saved first, since close can change errno.
      int err = errno;
      ::close(fd);
      return SysError("read", path, err);
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

Error WriteFileAtomic(const std::string& path, std::string_view data, const FileWriteOptions& opts) {
  std::string tmp = TempName(path, opts);
  if (Error err = WriteTemp(tmp, path, data, opts)) return err;
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    int e = errno;
    ::unlink(tmp.c_str());
    return SysError("rename", path, e);
  }
  if (opts.sync_dir) SyncDir(path);
  return Error();
}

Error CreateFileExclusive(const std::string& path, std::string_view data, const FileWriteOptions& opts) {
  std::string tmp = TempName(path, opts);
  if (Error err = WriteTemp(tmp, path, data, opts)) return err;
  int rc, e = 0;
  do {
    // The check for an existing name and the creation are one atomic step, so only one of several
    // racing callers can succeed.
    rc = ::link(tmp.c_str(), path.c_str());
    e = errno;
  } while (rc != 0 && e == EINTR);
  ::unlink(tmp.c_str());
  // The temporary name is gone by now; after a successful link the data lives on under path, a
  // second name for the same file.
  if (rc != 0 && e == EEXIST) return Errorf("create %s: %w", path, ErrFileExists);
  if (rc != 0) return Errorf("link %s %s: %s", tmp, path, std::strerror(e));
  if (opts.sync_dir) SyncDir(path);
  return Error();
}

}  // namespace quarnel
