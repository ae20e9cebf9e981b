#include "certificates/lock_file.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/files.h"

namespace quarnel::certificates {

Result<LockFile> LockFile::Open(const std::string& path) {
  int fd;
  do {
    fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    const int e = errno;
    Error err = Errorf("open %s: %s", path, std::strerror(e));
    return e == ENOENT ? Error::Marked(err, ErrNoSuchFile) : err;
  }
  return LockFile(fd, path);
}

LockFile::~LockFile() {
  if (fd_ < 0) return;
  if (locked_) ::flock(fd_, LOCK_UN);
  ::close(fd_);
}

Error LockFile::Lock(const Context& ctx, std::chrono::milliseconds poll) {
  for (;;) {
    if (::flock(fd_, LOCK_EX | LOCK_NB) == 0) {
      locked_ = true;
      return Error();
    }
    const int e = errno;
    if (e == EINTR) continue;
    if (e != EWOULDBLOCK) return Errorf("lock %s: %s", path_, std::strerror(e));
    if (ctx.WaitFor(poll)) return ctx.Err();
  }
}

}  // namespace quarnel::certificates
