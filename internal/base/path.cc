/*
 * Splits a path at slashes into views of the caller's text, drops empty and "." segments, lets
 * ".." remove the segment before it, and joins what is left. Both public functions share this
 * walk: the relative one refuses a ".." with nothing to remove, the rooted one ignores it. The
 * views stay valid only while the caller's text does, so the result is joined into a new string
 * before returning.
 */
#include "base/path.h"

#include <vector>

namespace quarnel {

namespace {

// The segments left after resolving; false when a ".." found nothing to
// undo and `clamp` is off.
bool Resolve(std::string_view path, bool clamp, std::vector<std::string_view>& out) {
  size_t start = 0;
  for (;;) {
    size_t slash = path.find('/', start);
    std::string_view seg = path.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    if (seg == "..") {
      if (!out.empty()) {
        out.pop_back();
      } else if (!clamp) {
        return false;
      }
    } else if (!seg.empty() && seg != ".") {
      out.push_back(seg);
    }
    if (slash == std::string_view::npos) return true;
    start = slash + 1;
  }
}

std::string Join(const std::vector<std::string_view>& segs, bool rooted) {
  std::string out;
  for (std::string_view seg : segs) {
    if (rooted || !out.empty()) out.push_back('/');
    out.append(seg);
  }
  return out;
}

}  // namespace

Result<std::string> CleanRelativePath(std::string_view path) {
  if (path.find('\0') != std::string_view::npos) return Errorf("%w: NUL byte", ErrPathBad);
  if (!path.empty() && path.front() == '/') return Errorf("%w: %q is absolute", ErrPathBad, path);
  std::vector<std::string_view> segs;
  if (!Resolve(path, false, segs)) return Errorf("%w: %q", ErrPathEscapes, path);
  if (segs.empty()) return std::string(".");
  return Join(segs, false);
}

std::string CleanRootedPath(std::string_view path) {
  std::vector<std::string_view> segs;
  Resolve(path, true, segs);
  std::string out = Join(segs, true);
  if (out.empty()) return "/";
  // A non-empty result means path held a name, so back() has a character to read.
  if (path.back() == '/') out.push_back('/');
  return out;
}

}  // namespace quarnel
