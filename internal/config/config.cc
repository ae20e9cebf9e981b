#include "config/config.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/random.h"

namespace quarnel::config {

namespace {

Error SysError(std::string_view op, const std::string& path, int err) {
  return Errorf("%s %s: %s", op, path, std::strerror(err));
}

// Reads the whole file; sets missing when it does not exist.
Error ReadWhole(const std::string& path, std::string& out, bool& missing) {
  missing = false;
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    missing = errno == ENOENT;
    return SysError("open", path, errno);
  }
  char buf[8192];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int err = errno;
      ::close(fd);
      return SysError("read", path, err);
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return Error();
}

void Normalise(Config& c) {
  if (!c.PublicURL.empty() && c.PublicURL.back() == '/') c.PublicURL.pop_back();
  if (c.Engine.DB.empty()) c.Engine.DB = "quarnel";
  if (c.ControlListen.empty()) c.ControlListen = "0.0.0.0:8091";
}

Error WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Error::New(std::strerror(errno));
    data.remove_prefix(static_cast<size_t>(n));
  }
  return Error();
}

std::string DirOf(const std::string& path) {
  size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

}  // namespace

Result<Config> Load(const std::string& path) {
  Config c;
  std::string text;
  bool missing = false;
  if (Error err = ReadWhole(path, text, missing)) {
    if (missing) return c;
    return err;
  }
  if (Error err = json::Decode(text, c)) return Errorf("config %s: %w", path, err);
  Normalise(c);
  return c;
}

Error Validate(const Config& c) {
  if (c.Engine.Addr.empty()) return ErrEngineAddrRequired;
  if (c.Listen.empty()) return ErrListenRequired;
  if (c.Engine.Pool < 1) return ErrPoolSize;
  return Error();
}

Error Save(const std::string& path, const Config& c) {
  json::WriteOptions opts;
  opts.indent = "  ";
  std::string data = json::Encode(c, opts);
  data.push_back('\n');

  std::string tmp = path + ".tmp-" + randHex(6);
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  // Named after the target: the temporary name means nothing to an operator.
  if (fd < 0) return SysError("open", path, errno);
  // The umask may have narrowed the mode but never widens it; make it exact.
  Error err = ::fchmod(fd, 0600) == 0 ? WriteAll(fd, data) : Error::New(std::strerror(errno));
  if (!err && ::fsync(fd) != 0) err = Error::New(std::strerror(errno));
  if (::close(fd) != 0 && !err) err = Error::New(std::strerror(errno));
  if (!err && ::rename(tmp.c_str(), path.c_str()) != 0) err = Error::New(std::strerror(errno));
  if (err) {
    ::unlink(tmp.c_str());
    return Errorf("write %s: %w", path, err);
  }
  std::string dir = DirOf(path);
  int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
  return Error();
}

}  // namespace quarnel::config
