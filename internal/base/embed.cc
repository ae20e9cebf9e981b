/*
 * Looks up embedded files by exact path and picks a Content-Type from a file name. Lookup is a
 * binary search, so it depends on the tree's files being sorted by path in byte order.
 */
#include "base/embed.h"

#include <algorithm>
#include <string>

#include "base/utf8.h"

namespace quarnel::embed {

const File* Tree::Find(std::string_view path) const {
  auto it = std::lower_bound(files_.begin(), files_.end(), path,
                             [](const File& f, std::string_view p) { return f.path < p; });
  // The search yields the first path not less than the wanted one: with "a.js" and "c.js", asking
  // for "b.js" lands on "c.js", which the comparison rejects.
  if (it == files_.end() || it->path != path) return nullptr;
  return &*it;
}

std::string_view ContentType(std::string_view path) {
  struct Entry {
    std::string_view ext, type;
  };
  static constexpr Entry kTypes[] = {
      {".html", "text/html; charset=utf-8"},
      {".htm", "text/html; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"},
      {".mjs", "text/javascript; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},
      {".json", "application/json"},
      {".map", "application/json"},
      {".txt", "text/plain; charset=utf-8"},
      {".svg", "image/svg+xml"},
      {".png", "image/png"},
      {".jpg", "image/jpeg"},
      {".jpeg", "image/jpeg"},
      {".gif", "image/gif"},
      {".webp", "image/webp"},
      {".ico", "image/x-icon"},
      {".woff", "font/woff"},
      {".woff2", "font/woff2"},
      {".ttf", "font/ttf"},
      {".otf", "font/otf"},
      {".wasm", "application/wasm"},
      {".xml", "text/xml; charset=utf-8"},
      {".pdf", "application/pdf"},
      {".webmanifest", "application/manifest+json"},
  };
  // The folder part is cut off first, or "v1.2/README" would take its extension from the folder's
  // dot.
  size_t slash = path.rfind('/');
  std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  size_t dot = name.rfind('.');
  if (dot == std::string_view::npos) return "application/octet-stream";
  // The last dot decides, so "app.js.map" is JSON. Table entries must be lower case to match.
  std::string ext = utf8::AsciiLower(name.substr(dot));
  for (const Entry& e : kTypes) {
    if (e.ext == ext) return e.type;
  }
  return "application/octet-stream";
}

}  // namespace quarnel::embed
