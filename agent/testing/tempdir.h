// A fresh folder under /tmp for one test, removed with the object. For agent
// tests only.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>

namespace quarnel::agent::testing {

class TempDir {
 public:
  TempDir() {
    char tmpl[] = "/tmp/agentXXXXXX";
    path_ = ::mkdtemp(tmpl) ? tmpl : "";
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::string& path() const { return path_; }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }
  // Writes text to name (folders made as needed) and returns its path.
  std::string Write(const std::string& name, const std::string& text) const {
    std::string p = *this / name;
    std::filesystem::create_directories(std::filesystem::path(p).parent_path());
    std::ofstream(p, std::ios::binary) << text;
    return p;
  }

 private:
  std::string path_;
};

}  // namespace quarnel::agent::testing
