// An exclusive advisory lock (flock) on an open lock file: per open file, so
// it excludes other threads of this process as well as other processes. One
// owner; movable, not copyable.
#pragma once

#include <chrono>
#include <string>

#include "base/context.h"
#include "base/error.h"

namespace quarnel::certificates {

class LockFile {
 public:
  // Opens path read-write, creating it 0600 when missing; a missing folder
  // answers Is(err, ErrNoSuchFile).
  static Result<LockFile> Open(const std::string& path);

  LockFile(LockFile&& o) noexcept : fd_(o.fd_), path_(std::move(o.path_)), locked_(o.locked_) { o.fd_ = -1; }
  LockFile& operator=(LockFile&&) = delete;
  // Releases the lock before closing the file.
  ~LockFile();

  // Tries without blocking, then again every poll until ctx ends (its error
  // is the result). Other locking errors are returned as they come.
  Error Lock(const Context& ctx, std::chrono::milliseconds poll);

 private:
  LockFile(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  int fd_ = -1;
  std::string path_;
  bool locked_ = false;
};

}  // namespace quarnel::certificates
