// The agent binaries the engine hands out: files "quarnel-agent-<arch>" in
// one directory that the engine only reads. Each file's checksum (and, for
// the console's description, the version it reports) is cached under its
// modification time and size, so a call costs a file-status read unless the
// file changed. One per engine; every method is thread-safe, and the one
// lock serialises the computations.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "base/mutex.h"

namespace quarnel::enroll {

// The description of the x86-64 binary that the console shows and the
// agent-update command carries.
struct AgentLatest {
  std::string arch;
  std::string version;  // empty when the binary did not tell
  std::string sha256;
  std::string url;
  int64_t size = 0;
};

template <class F>
void JsonFields(F& f, AgentLatest& a) {
  f("arch", a.arch);
  f("version", a.version);
  f("sha256", a.sha256);
  f("url", a.url);
  f("size", a.size);
}

// One binary's checksum, keyed by its architecture name.
struct AgentChecksum {
  std::string arch;
  std::string sha256;
};

inline constexpr std::string_view kLatestArch = "linux-x86_64";
inline constexpr std::chrono::seconds kVersionDeadline{10};

inline const Error ErrNoAgentBinaries = Error::New("this engine serves no agent binary", ErrorKind::kUnavailable);

// 1 to 40 characters of a-z, 0-9, "-" and "_": what the install script
// computes, and nothing that could leave the directory.
bool ValidArch(std::string_view arch);

// Runs the binary at `path` with the single argument "version" until ctx
// ends and answers its output, or an error when it could not run or did
// not exit successfully.
Result<std::string> RunVersion(const Context& ctx, const std::string& path);

class AgentFiles {
 public:
  // An empty dir serves nothing.
  explicit AgentFiles(std::string dir, std::chrono::nanoseconds version_deadline = kVersionDeadline)
      : dir_(std::move(dir)), version_deadline_(version_deadline) {}
  AgentFiles(const AgentFiles&) = delete;
  AgentFiles& operator=(const AgentFiles&) = delete;

  const std::string& dir() const { return dir_; }
  // The file of an architecture; empty when dir is empty or the name is
  // not valid.
  std::string PathOf(std::string_view arch) const;

  // The x86-64 binary's description; url is public_url (one trailing "/"
  // removed) + "/bootstrap/agent/linux-x86_64". A binary that cannot tell
  // its version within the version deadline gets an empty version. The
  // version run keeps to its own deadline whatever becomes of ctx.
  Result<AgentLatest> Latest(const Context& ctx, std::string_view public_url);

  // The checksum of every binary in the directory, by architecture name;
  // none when dir is empty or missing. A file that cannot be read is
  // skipped, so the install script refuses that architecture.
  std::vector<AgentChecksum> Checksums();

 private:
  struct Entry {
    std::string key;  // "<mtime ns>:<size>"
    std::string sha256;
    int64_t size = 0;
    bool has_version = false;
    std::string version;
  };
  // The entry of one file, computed anew when its key changed; the cache
  // stays as it was when the file cannot be read.
  Result<Entry> entryFor(const std::string& arch) QUARNEL_REQUIRES(mu_);

  const std::string dir_;
  const std::chrono::nanoseconds version_deadline_;
  Mutex mu_;
  std::map<std::string, Entry> cache_ QUARNEL_GUARDED_BY(mu_);  // by architecture name
};

// The last white-space-separated word of a version run's output; empty for
// none.
std::string VersionWord(std::string_view output);

}  // namespace quarnel::enroll
