// Folders compiled into a binary at build time (the web applications). A
// Tree is immutable and lives for the whole process; safe from any thread.
// CMake's quarnel_embed(target NAME dir) defines
//   const quarnel::embed::Tree& quarnel::embedded::NAME();
#pragma once

#include <span>
#include <string_view>

namespace quarnel::embed {

struct File {
  std::string_view path;  // relative, '/'-separated, no leading slash
  std::string_view data;
};

class Tree {
 public:
  explicit Tree(std::span<const File> files) : files_(files) {}
  // The file at path ("index.html", "assets/app.js"), or null.
  const File* Find(std::string_view path) const;
  bool empty() const { return files_.empty(); }
  std::span<const File> files() const { return files_; }

 private:
  std::span<const File> files_;  // sorted by path
};

// The Content-Type for a file name by its extension (case-insensitive);
// "application/octet-stream" for unknown ones.
std::string_view ContentType(std::string_view path);

}  // namespace quarnel::embed
