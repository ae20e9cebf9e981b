// Whole-file reads and the two durable ways to write a file: replacing one
// atomically (temporary file beside it, flushed, renamed over it) and creating
// one only where none exists (temporary file, flushed, hard-linked into
// place, so a file is never overwritten). Stateless; safe from any thread.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

#include "base/error.h"

namespace quarnel {

// Answers Is() for a read of a file that does not exist.
inline const Error ErrNoSuchFile = Error::New("no such file", ErrorKind::kNotFound);
// Returned (wrapped) by CreateFileExclusive when the file exists already.
inline const Error ErrFileExists = Error::New("file exists", ErrorKind::kConflict);
// Answers Is() when the temporary file could not be created at all, so a
// caller can tell a folder it cannot write from a write that went wrong.
inline const Error ErrTempFileCreate = Error::New("temporary file not created", ErrorKind::kUnavailable);

struct FileWriteOptions {
  mode_t mode = 0600;  // set exactly, whatever the umask
  // The temporary file's name in the target's folder: this prefix and a
  // random suffix. Empty: the target's name followed by ".tmp-".
  std::string temp_prefix;
  // Also flush the folder, so the new name survives a crash.
  bool sync_dir = true;
};

// The whole file. Errors name the path; a missing file's answers
// Is(err, ErrNoSuchFile).
Result<std::string> ReadFile(const std::string& path);

// Replaces path with data. On failure the temporary file is gone, path is as
// it was, and the error is "<step> <path>: <system message>" with the step
// one of open, chmod, write, sync, close, rename.
Error WriteFileAtomic(const std::string& path, std::string_view data, const FileWriteOptions& opts = {});

// Creates path with data when it does not exist. When it does (also when
// another process created it meanwhile), the result wraps ErrFileExists and
// path is untouched. Other failures: "<step> ...: <system message>", the link
// step naming both paths.
Error CreateFileExclusive(const std::string& path, std::string_view data, const FileWriteOptions& opts = {});

// The folder part of a path: "." for a bare name, "/" for a file at the root.
std::string DirName(const std::string& path);

}  // namespace quarnel
