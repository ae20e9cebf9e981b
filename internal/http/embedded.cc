/*
 * Turns a request path into a file of the compiled-in tree and hands its bytes to ServeContent.
 * Serve cleans the path, looks it up and falls back to the page shell; both ways end in ServeFile,
 * which adds the entity tag the constructor computed.
 */
#include "http/embedded.h"

#include <cstring>
#include <vector>

#include "base/openssl.h"
#include "http/serve_content.h"

namespace quarnel::http {

// Splits at slashes and keeps a stack of segments: "/a/./b//../c" pushes a and b, pops b at "..",
// pushes c and gives "a/c". A ".." with nothing to pop is dropped, so "/../../x" gives "x".
std::string CleanAppPath(std::string_view path) {
  std::vector<std::string_view> parts;
  size_t i = 0;
  while (i <= path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    std::string_view seg = path.substr(i, j - i);
    if (seg == "..") {
      if (!parts.empty()) parts.pop_back();
    } else if (!seg.empty() && seg != ".") {
      parts.push_back(seg);
    }
    i = j + 1;
  }
  std::string out;
  for (std::string_view p : parts) {
    if (!out.empty()) out += '/';
    out += p;
  }
  return out;
}

EmbeddedApp::EmbeddedApp(const embed::Tree* tree, EmbeddedAppOptions options)
    : tree_(tree), options_(std::move(options)) {
  if (tree_ == nullptr) return;
  // The map's keys are views of the tree's own paths. The tag is 32 hex digits of the hash, in the
  // quotes an entity tag needs.
  for (const embed::File& f : tree_->files()) etags_[f.path] = "\"" + ossl::Sha256Hex(f.data).substr(0, 32) + "\"";
}

void EmbeddedApp::ServeFile(ResponseWriter& w, const Request& r, const embed::File& f, std::string_view type) const {
  auto tag = etags_.find(f.path);
  const std::string_view data = f.data;
  http::ServeContent(
      w, r, type, static_cast<int64_t>(data.size()),
      [data](int64_t offset, char* buf, size_t n) -> Result<size_t> {
        // An offset at or past the end reads as 0 bytes, which also keeps the subtraction below
        // from wrapping.
        if (offset < 0 || static_cast<size_t>(offset) >= data.size()) return size_t{0};
        size_t take = std::min(n, data.size() - static_cast<size_t>(offset));
        std::memcpy(buf, data.data() + offset, take);
        return take;
      },
      tag == etags_.end() ? std::string_view() : std::string_view(tag->second));
}

void EmbeddedApp::Serve(ResponseWriter& w, const Request& r) const {
  std::string path = CleanAppPath(r.Path());
  if (path.empty()) path = "index.html";
  const embed::File* f = tree_ ? tree_->Find(path) : nullptr;
  if (f != nullptr) {
    std::string_view type = embed::ContentType(path);
    if (options_.untyped_unknown && type == "application/octet-stream") type = "";
    if (path == "index.html") w.Header().Set("Cache-Control", "no-cache");
    ServeFile(w, r, *f, type);
    return;
  }
  const embed::File* index = tree_ ? tree_->Find("index.html") : nullptr;
  if (index == nullptr) {
    ErrorText(w, 500, options_.missing_message);
    return;
  }
  w.Header().Set("Cache-Control", "no-cache");
  ServeFile(w, r, *index, "text/html; charset=utf-8");
}

}  // namespace quarnel::http
