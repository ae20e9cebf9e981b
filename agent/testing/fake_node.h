// A node for executor tests: a fresh folder standing in for the root, a
// state folder for the stand-in programs of agent/testing (put first on
// PATH while the object lives), and readers of what those programs were
// called with. For agent tests only; one per test, not thread-safe.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "agent/testing/tempdir.h"

namespace quarnel::agent::testing {

class FakeNode {
 public:
  explicit FakeNode(const std::string& fakes_dir) {
    state_ = dir_ / "fake";
    std::filesystem::create_directories(state_);
    ::setenv("QUARNEL_FAKE_STATE", state_.c_str(), 1);
    const char* path = ::getenv("PATH");
    saved_path_ = path != nullptr ? path : "";
    ::setenv("PATH", (fakes_dir + ":" + saved_path_).c_str(), 1);
  }
  ~FakeNode() { ::setenv("PATH", saved_path_.c_str(), 1); }
  FakeNode(const FakeNode&) = delete;
  FakeNode& operator=(const FakeNode&) = delete;

  const std::string& root() const { return dir_.path(); }
  std::string operator/(const std::string& name) const { return dir_ / name; }
  const TempDir& dir() const { return dir_; }

  // The argument lines the program was called with since the last Take.
  std::string Take(const std::string& program) {
    std::string file = state_ + "/" + program + ".calls";
    std::ifstream in(file);
    std::stringstream s;
    s << in.rdbuf();
    std::error_code ec;
    std::filesystem::remove(file, ec);
    return s.str();
  }
  // A file in the state folder that steers a stand-in ("fail-chown",
  // "active-state", "journal").
  void Set(const std::string& name, const std::string& text) { std::ofstream(state_ + "/" + name) << text; }
  void Unset(const std::string& name) {
    std::error_code ec;
    std::filesystem::remove(state_ + "/" + name, ec);
  }

 private:
  TempDir dir_;
  std::string state_;
  std::string saved_path_;
};

}  // namespace quarnel::agent::testing
