/*
 * Finds agent binaries in one directory, hashes them and runs one of them for its version,
 * repeating that work only when a file's time or size has changed. Latest and Checksums both take
 * the lock and go through entryFor, which compares a fresh file status with the cached entry. A
 * changed file gets a new entry without a version, so an old version never stands beside a new
 * checksum. ValidArch guards both the names callers pass in and those found in the directory.
 */
#include "enroll/agent_files.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>

#include "base/openssl.h"
#include "base/process.h"
#include "base/strings.h"

namespace quarnel::enroll {

namespace {

constexpr std::string_view kFilePrefix = "quarnel-agent-";
constexpr size_t kMaxArch = 40;

// "<mtime ns>:<size>" of a regular file.
struct FileKey {
  std::string key;
  int64_t size = 0;
};
// A time of 1 s and 5 ns with 20 bytes gives "1000000005:20". stat follows symbolic links, so a
// link to a regular file is accepted and keyed by its target.
Result<FileKey> statKey(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return Error::New(std::string(std::strerror(errno)));
  if (!S_ISREG(st.st_mode)) return Error::New("not a regular file");
  const int64_t mtime_ns = static_cast<int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
  const int64_t size = static_cast<int64_t>(st.st_size);
  return FileKey{Format("%d:%d", mtime_ns, size), size};
}

std::string trimOneSlash(std::string_view url) {
  if (url.ends_with('/')) url.remove_suffix(1);
  return std::string(url);
}

}  // namespace

bool ValidArch(std::string_view arch) {
  if (arch.empty() || arch.size() > kMaxArch) return false;
  for (char c : arch) {
    // Neither "." nor "/" passes, so a name such as "../x" cannot form a path out of the
    // directory.
    const bool ok = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    if (!ok) return false;
  }
  return true;
}

std::string VersionWord(std::string_view output) {
  std::string_view rest = TrimSpace(output);
  // The end is already trimmed, so the last separator stands right before the last word:
  // "quarnel-agent 0.3.98\n" gives "0.3.98".
  size_t cut = rest.find_last_of(" \t\r\n\v\f");
  return std::string(cut == std::string_view::npos ? rest : rest.substr(cut + 1));
}

Result<std::string> RunVersion(const Context& ctx, const std::string& path) {
  // The run has no timeout of its own; ctx is what bounds it, so the caller should pass one that
  // ends.
  RunResult run = RunProgram({.argv = {path, "version"}, .env = std::nullopt, .dir = "", .timeout = std::nullopt}, ctx);
  if (run.error) return run.error;
  return std::move(run.output);
}

std::string AgentFiles::PathOf(std::string_view arch) const {
  if (dir_.empty() || !ValidArch(arch)) return "";
  return (std::filesystem::path(dir_) / (std::string(kFilePrefix) + std::string(arch))).string();
}

Result<AgentFiles::Entry> AgentFiles::entryFor(const std::string& arch) {
  const std::string path = PathOf(arch);
  // The status is read before the hash. If the file is replaced in between, the new sum is stored
  // under the old key and the next call computes it again; the other way round, an old sum could
  // stay under the new key.
  Result<FileKey> key = statKey(path);
  if (!key.ok()) return Errorf("agent binary: %w", key.error());
  auto it = cache_.find(arch);
  if (it != cache_.end() && it->second.key == key->key) return it->second;
  Result<std::string> sum = ossl::Sha256FileHex(path);
  if (!sum.ok()) return sum.error();
  Entry e{key->key, std::move(*sum), key->size, false, ""};
  cache_[arch] = e;
  return e;
}

Result<AgentLatest> AgentFiles::Latest(const Context& /*caller*/, std::string_view public_url) {
  if (dir_.empty()) return ErrNoAgentBinaries;
  const std::string arch(kLatestArch);
  MutexLock lock(mu_);
  Result<Entry> e = entryFor(arch);
  if (!e.ok()) return e.error();
  if (!e->has_version) {
    // The answer is cached for every later caller, so one caller's
    // cancellation must not end the run and stand as "no version".
    auto [probe_ctx, cancel] = WithTimeout(Context::Background(), version_deadline_);
    Result<std::string> out = RunVersion(probe_ctx, PathOf(arch));
    cancel();
    e->version = out.ok() ? VersionWord(*out) : "";
    // Set for a failed run too, so a binary that cannot tell its version is not run again until
    // its file changes. The entry is a copy and has to be written back to the cache.
    e->has_version = true;
    cache_[arch] = *e;
  }
  return AgentLatest{arch, e->version, e->sha256, trimOneSlash(public_url) + "/bootstrap/agent/" + arch, e->size};
}

std::vector<AgentChecksum> AgentFiles::Checksums() {
  std::vector<AgentChecksum> out;
  if (dir_.empty()) return out;
  std::vector<std::string> arches;
  std::error_code ec;
  // With the error code, a missing directory gives an empty loop instead of an exception.
  for (const auto& entry : std::filesystem::directory_iterator(dir_, ec)) {
    const std::string name = entry.path().filename().string();
    if (!name.starts_with(kFilePrefix)) continue;
    std::string arch = name.substr(kFilePrefix.size());
    if (ValidArch(arch)) arches.push_back(std::move(arch));
  }
  // Directory iteration has no set order; sorting makes the answer stable.
  std::sort(arches.begin(), arches.end());
  MutexLock lock(mu_);
  for (const std::string& arch : arches) {
    Result<Entry> e = entryFor(arch);
    if (e.ok()) out.push_back({arch, e->sha256});
  }
  return out;
}

}  // namespace quarnel::enroll
