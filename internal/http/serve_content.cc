#include "http/serve_content.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <chrono>
#include <memory>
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

// Answers everything but the body: a reply that needs none (304, 412, 416,
// HEAD) is complete on return, and the rest get the slice to send.
std::optional<Range> StartContent(ResponseWriter& w, const Request& r, std::string_view content_type, int64_t size,
                                  std::string_view etag) {
  if (!etag.empty()) {
    w.Header().Set("ETag", etag);
    std::string_view if_match = r.Header().Get("If-Match");
    if (!if_match.empty() && !EtagListMatches(if_match, etag, false)) {
      ErrorText(w, 412, "precondition failed");
      return std::nullopt;
    }
    std::string_view if_none = r.Header().Get("If-None-Match");
    if (!if_none.empty() && EtagListMatches(if_none, etag, true) && (r.Method() == "GET" || r.Method() == "HEAD")) {
      w.WriteHeader(304);
      return std::nullopt;
    }
  }
  w.Header().Set("Accept-Ranges", "bytes");
  if (!content_type.empty()) w.Header().Set("Content-Type", content_type);

  Range slice{0, size};
  int status = 200;
  std::string_view range_header = r.Header().Get("Range");
  std::string_view if_range = r.Header().Get("If-Range");
  bool range_applies = !range_header.empty() && (if_range.empty() || (!etag.empty() && if_range == etag));
  if (range_applies && (r.Method() == "GET" || r.Method() == "HEAD")) {
    if (auto range = ParseRange(range_header, size)) {
      if (range->length < 0) {
        w.Header().Set("Content-Range", "bytes */" + std::to_string(size));
        ErrorText(w, 416, "invalid range: failed to overlap");
        return std::nullopt;
      }
      slice = *range;
      status = 206;
      w.Header().Set("Content-Range", "bytes " + std::to_string(slice.start) + "-" +
                                          std::to_string(slice.start + slice.length - 1) + "/" + std::to_string(size));
    }
  }
  w.Header().Set("Content-Length", std::to_string(slice.length));
  w.WriteHeader(status);
  if (r.Method() == "HEAD") return std::nullopt;
  return slice;
}

// An open regular file, closed with the object.
struct OpenFile {
  int fd = -1;
  int64_t size = 0;
  ~OpenFile() {
    if (fd >= 0) ::close(fd);
  }
};

std::unique_ptr<OpenFile> openRegular(const std::string& path) {
  auto f = std::make_unique<OpenFile>();
  f->fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  struct stat st {};
  if (f->fd < 0 || ::fstat(f->fd, &st) != 0 || !S_ISREG(st.st_mode)) return nullptr;
  f->size = static_cast<int64_t>(st.st_size);
  return f;
}

Result<size_t> preadSome(int fd, int64_t offset, char* buf, size_t n) {
  for (;;) {
    ssize_t got = ::pread(fd, buf, n, static_cast<off_t>(offset));
    if (got >= 0) return static_cast<size_t>(got);
    if (errno != EINTR) return Errorf("read: %s", std::string(strerror(errno)));
  }
}

// The body of a suspended file reply: each slice is read once the one before
// it is written, on the connection's I/O thread, so the reply goes at the
// client's pace and holds no thread while it waits.
class FileFeed : public std::enable_shared_from_this<FileFeed> {
 public:
  FileFeed(std::shared_ptr<OpenFile> file, Range slice, std::shared_ptr<ResponseStream> stream)
      : file_(std::move(file)), offset_(slice.start), left_(slice.length), stream_(std::move(stream)) {}

  void Next() {
    if (left_ <= 0) return stream_->End();
    buf_.resize(static_cast<size_t>(std::min<int64_t>(left_, kSlice)));
    Result<size_t> n = preadSome(file_->fd, offset_, buf_.data(), buf_.size());
    // Ending short of the Content-Length closes the connection: the client
    // sees the transfer fail rather than a truncated file.
    if (!n.ok() || *n == 0) return stream_->End();
    offset_ += static_cast<int64_t>(*n);
    left_ -= static_cast<int64_t>(*n);
    if (stream_->Write(std::string_view(buf_.data(), *n))) return;
    (void)stream_->Flush([self = shared_from_this()](Error err) {
      if (!err) self->Next();
    });
  }

 private:
  static constexpr int64_t kSlice = 64 * 1024;
  std::shared_ptr<OpenFile> file_;
  int64_t offset_;
  int64_t left_;
  std::shared_ptr<ResponseStream> stream_;
  std::string buf_;
};

// Large slices: each Write past the reply buffer waits for the client, so
// the slice sets how often the handler and the I/O thread hand over.
void writeSlices(ResponseWriter& w, const Range& slice, const ReadAt& read_at) {
  std::string buf(static_cast<size_t>(std::min<int64_t>(slice.length, 256 * 1024)), '\0');
  int64_t offset = slice.start, left = slice.length;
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

// The kernel copies the slice where the connection allows it.
bool sendFile(ResponseWriter& w, std::shared_ptr<OpenFile> file, const Range& slice) {
  const int fd = file->fd;
  return w.SendFile(FileSpan{fd, slice.start, slice.length, std::move(file)});
}

}  // namespace

void ServeContent(ResponseWriter& w, const Request& r, std::string_view content_type, int64_t size,
                  const ReadAt& read_at, std::string_view etag) {
  std::optional<Range> slice = StartContent(w, r, content_type, size, etag);
  if (slice) writeSlices(w, *slice, read_at);
}

void ServeFile(ResponseWriter& w, const Request& r, const std::string& path, std::string_view content_type,
               std::string_view not_found) {
  std::shared_ptr<OpenFile> file = openRegular(path);
  if (!file) return ErrorText(w, 404, not_found);
  std::optional<Range> slice = StartContent(w, r, content_type, file->size, "");
  if (!slice || sendFile(w, file, *slice)) return;
  const int fd = file->fd;
  writeSlices(w, *slice, [fd](int64_t offset, char* buf, size_t n) { return preadSome(fd, offset, buf, n); });
}

void StreamFile(ResponseWriter& w, const Request& r, const std::string& path, std::string_view content_type,
                std::string_view not_found) {
  std::unique_ptr<OpenFile> file = openRegular(path);
  if (!file) return ErrorText(w, 404, not_found);
  std::optional<Range> slice = StartContent(w, r, content_type, file->size, "");
  if (!slice) return;
  w.SetWriteTimeout(std::chrono::nanoseconds(0));
  std::shared_ptr<OpenFile> shared = std::move(file);
  if (sendFile(w, shared, *slice)) return;
  std::make_shared<FileFeed>(std::move(shared), *slice, w.Suspend())->Next();
}

}  // namespace quarnel::http
