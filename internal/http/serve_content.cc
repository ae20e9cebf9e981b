#include "http/serve_content.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>

namespace quarnel::http {
namespace {

struct Range {
  int64_t start = 0;
  int64_t length = 0;
};

// "bytes=a-b": std::nullopt when the header is absent, malformed or names
// several ranges (the whole body is served then); a range past the end comes
// back with length -1.
std::optional<Range> ParseRange(std::string_view header, int64_t size) {
  constexpr std::string_view kPrefix = "bytes=";
  if (header.substr(0, kPrefix.size()) != kPrefix) return std::nullopt;
  std::string_view ranges = header.substr(kPrefix.size());
  if (ranges.find(',') != std::string_view::npos) return std::nullopt;
  while (!ranges.empty() && ranges.front() == ' ') ranges.remove_prefix(1);
  while (!ranges.empty() && ranges.back() == ' ') ranges.remove_suffix(1);
  size_t dash = ranges.find('-');
  if (dash == std::string_view::npos) return std::nullopt;
  auto number = [](std::string_view s, int64_t& out) {
    if (s.empty() || s.size() > 18) return false;
    out = 0;
    for (char c : s) {
      if (c < '0' || c > '9') return false;
      out = out * 10 + (c - '0');
    }
    return true;
  };
  std::string_view first = ranges.substr(0, dash), last = ranges.substr(dash + 1);
  Range r;
  if (first.empty()) {
    int64_t suffix;
    if (!number(last, suffix)) return std::nullopt;
    if (suffix == 0) return Range{0, -1};
    r.start = suffix >= size ? 0 : size - suffix;
    r.length = size - r.start;
    return r;
  }
  int64_t a, b;
  if (!number(first, a)) return std::nullopt;
  if (a >= size) return Range{a, -1};
  if (last.empty()) {
    b = size - 1;
  } else {
    if (!number(last, b) || b < a) return std::nullopt;
    if (b >= size) b = size - 1;
  }
  return Range{a, b - a + 1};
}

bool EtagListMatches(std::string_view list, std::string_view etag, bool weak_ok) {
  auto strip = [](std::string_view t) { return t.substr(0, 2) == "W/" ? t.substr(2) : t; };
  while (!list.empty()) {
    size_t comma = list.find(',');
    std::string_view item = list.substr(0, comma);
    while (!item.empty() && item.front() == ' ') item.remove_prefix(1);
    while (!item.empty() && item.back() == ' ') item.remove_suffix(1);
    if (item == "*") return true;
    if (weak_ok ? strip(item) == strip(etag) : item == etag) return true;
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
  }
  return false;
}

}  // namespace

void ServeContent(ResponseWriter& w, const Request& r, std::string_view content_type, int64_t size,
                  const ReadAt& read_at, std::string_view etag) {
  if (!etag.empty()) {
    w.Header().Set("ETag", etag);
    std::string_view if_match = r.Header().Get("If-Match");
    if (!if_match.empty() && !EtagListMatches(if_match, etag, false)) {
      ErrorText(w, 412, "precondition failed");
      return;
    }
    std::string_view if_none = r.Header().Get("If-None-Match");
    if (!if_none.empty() && EtagListMatches(if_none, etag, true) && (r.Method() == "GET" || r.Method() == "HEAD")) {
      w.WriteHeader(304);
      return;
    }
  }
  w.Header().Set("Accept-Ranges", "bytes");
  if (!content_type.empty()) w.Header().Set("Content-Type", content_type);

  int64_t start = 0, length = size;
  int status = 200;
  std::string_view range_header = r.Header().Get("Range");
  std::string_view if_range = r.Header().Get("If-Range");
  bool range_applies = !range_header.empty() && (if_range.empty() || (!etag.empty() && if_range == etag));
  if (range_applies && (r.Method() == "GET" || r.Method() == "HEAD")) {
    if (auto range = ParseRange(range_header, size)) {
      if (range->length < 0) {
        w.Header().Set("Content-Range", "bytes */" + std::to_string(size));
        ErrorText(w, 416, "invalid range: failed to overlap");
        return;
      }
      start = range->start;
      length = range->length;
      status = 206;
      w.Header().Set("Content-Range", "bytes " + std::to_string(start) + "-" + std::to_string(start + length - 1) +
                                          "/" + std::to_string(size));
    }
  }
  w.Header().Set("Content-Length", std::to_string(length));
  w.WriteHeader(status);
  if (r.Method() == "HEAD") return;

  // Large slices: each Write past the reply buffer waits for the client, so
  // the slice sets how often the handler and the I/O thread hand over.
  std::string buf(static_cast<size_t>(std::min<int64_t>(length, 256 * 1024)), '\0');
  int64_t offset = start, left = length;
  while (left > 0) {
    size_t want = static_cast<size_t>(std::min<int64_t>(left, static_cast<int64_t>(buf.size())));
    Result<size_t> n = read_at(offset, buf.data(), want);
    // A short or failed read leaves the reply short of its Content-Length,
    // which ends the connection: the client sees the transfer fail.
    if (!n.ok() || *n == 0) return;
    if (w.Write(std::string_view(buf.data(), *n))) return;
    offset += static_cast<int64_t>(*n);
    left -= static_cast<int64_t>(*n);
  }
}

void ServeFile(ResponseWriter& w, const Request& r, const std::string& path, std::string_view content_type,
               std::string_view not_found) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  struct stat st {};
  if (fd < 0 || ::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    if (fd >= 0) ::close(fd);
    ErrorText(w, 404, not_found);
    return;
  }
  ServeContent(w, r, content_type, static_cast<int64_t>(st.st_size),
               [fd](int64_t offset, char* buf, size_t n) -> Result<size_t> {
                 for (;;) {
                   ssize_t got = ::pread(fd, buf, n, static_cast<off_t>(offset));
                   if (got >= 0) return static_cast<size_t>(got);
                   if (errno != EINTR) return Errorf("read: %s", std::string(strerror(errno)));
                 }
               });
  ::close(fd);
}

}  // namespace quarnel::http
