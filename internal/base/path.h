// Lexical path cleaning: ".", ".." and repeated slashes resolved on the text
// alone, without touching the file system. Pure functions; safe from any
// thread.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace quarnel {

inline const Error ErrPathEscapes = Error::New("path: leaves its folder", ErrorKind::kInvalid);
inline const Error ErrPathBad = Error::New("path: not a relative path", ErrorKind::kInvalid);

// A relative path below a folder, cleaned: "a/./b//c/../d" is "a/b/d"; the
// folder itself is ".". A ".." that would climb above the folder fails with
// ErrPathEscapes; an absolute path or a NUL byte with ErrPathBad.
Result<std::string> CleanRelativePath(std::string_view path);

// A rooted path (a URL's), cleaned: ".." at the root stays at the root, a
// final slash is kept, "" becomes "/": "/a/../../b/" is "/b/".
std::string CleanRootedPath(std::string_view path);

}  // namespace quarnel
