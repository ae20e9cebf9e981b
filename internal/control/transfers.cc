#include "control/transfers.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <filesystem>
#include <optional>
#include <vector>

#include "base/encoding.h"
#include "base/files.h"
#include "base/json.h"
#include "base/openssl.h"
#include "controlapi/records.h"
#include "fleet/nodes_store.h"
#include "hosting/store.h"
#include "http/jsonapi.h"
#include "http/serve_content.h"
#include "store/store.h"

namespace quarnel::control {

namespace fs = std::filesystem;

namespace {

constexpr size_t kManifestLimit = 4096;
constexpr std::string_view kUploadPrefix = "upload-";

// A file descriptor closed when it goes out of scope.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

// A chunk index as its file names it: decimal digits without a sign or a
// leading zero, so each chunk has one name and one path.
std::optional<int64_t> parseIndex(std::string_view text) {
  if (text.empty() || (text.size() > 1 && text.front() == '0')) return std::nullopt;
  if (text.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
  int64_t v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return v;
}

// The chunks an archive of max_bytes can have.
int64_t chunkCount(int64_t max_bytes) { return max_bytes / kTransferChunk + (max_bytes % kTransferChunk > 0 ? 1 : 0); }

std::string chunkPath(const std::string& dir, int64_t index) {
  return (fs::path(dir) / (std::to_string(index) + ".chunk")).string();
}

// A short chunk waits here until the seal says whether it is the last; till
// then the same index may bring other bytes.
std::string tailPath(const std::string& dir, int64_t index) {
  return (fs::path(dir) / (std::to_string(index) + ".tail")).string();
}

// The highest index among the chunk files of dir, -1 with none; nothing
// when dir cannot be listed.
std::optional<int64_t> highestChunk(const std::string& dir) {
  std::error_code ec;
  int64_t top = -1;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (!name.ends_with(".chunk")) continue;
    std::optional<int64_t> index = parseIndex(std::string_view(name).substr(0, name.size() - 6));
    if (index) top = std::max(top, *index);
  }
  if (ec) return std::nullopt;
  return top;
}

// Removes the temporary files of chunk writes that never finished (a crash
// between create and unlink). The caller holds the chunk lock, so no write
// is under way.
void removeStaleUploads(const std::string& dir) {
  std::error_code ec;
  std::vector<fs::path> stale;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    if (it->path().filename().string().starts_with(kUploadPrefix)) stale.push_back(it->path());
  }
  for (const fs::path& p : stale) fs::remove(p, ec);
}

// Removes the short chunks still waiting once the seal has stored the one
// that was the last: no other can be stored any more.
void removeTails(const std::string& dir) {
  std::error_code ec;
  std::vector<fs::path> tails;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    if (it->path().extension() == ".tail") tails.push_back(it->path());
  }
  for (const fs::path& p : tails) fs::remove(p, ec);
}

// mkdir -p with mode for every directory it creates.
bool makeDirs(const fs::path& dir, mode_t mode) {
  std::error_code ec;
  if (fs::is_directory(dir, ec)) return true;
  if (dir.has_parent_path() && dir.parent_path() != dir && !makeDirs(dir.parent_path(), mode)) return false;
  if (::mkdir(dir.c_str(), mode) == 0) return true;
  return errno == EEXIST && fs::is_directory(dir, ec);
}

// Reads up to cap bytes of fd into the running hash; the count read, or
// nothing on a read error.
std::optional<int64_t> hashUpTo(int fd, EVP_MD_CTX* md, int64_t cap) {
  static thread_local std::vector<char> buf(65536);
  int64_t total = 0;
  while (total < cap) {
    const size_t want = static_cast<size_t>(std::min<int64_t>(cap - total, static_cast<int64_t>(buf.size())));
    ssize_t n = ::read(fd, buf.data(), want);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) break;
    if (EVP_DigestUpdate(md, buf.data(), static_cast<size_t>(n)) != 1) return std::nullopt;
    total += n;
  }
  return total;
}

// The body's first bytes, at most limit of them; the rest stays unread.
Result<std::string> readPrefix(http::Request& r, size_t limit) {
  std::string out(limit, '\0');
  size_t got = 0;
  while (got < limit) {
    Result<size_t> n = r.ReadSome(out.data() + got, limit - got);
    if (!n.ok()) return n.error();
    if (*n == 0) break;
    got += *n;
  }
  out.resize(got);
  return out;
}

// Why a seal's chunks do not make the archive, or nothing when they do.
struct ChunkFault {
  int status;
  std::string_view message;
};

// Feeds the chunk at path into the running hash; it must hold exactly
// `expected` bytes.
std::optional<ChunkFault> hashChunk(const std::string& path, EVP_MD_CTX* md, int64_t expected) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return ChunkFault{409, "missing chunk"};
  std::optional<int64_t> got = hashUpTo(fd.get(), md, kTransferChunk + 1);
  if (!got || *got != expected) return ChunkFault{409, "invalid chunk length"};
  return std::nullopt;
}

// Whether the hash so far, in lower-case hexadecimal, is exactly want.
bool sameDigest(EVP_MD_CTX* md, const std::string& want) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int digest_len = 0;
  return EVP_DigestFinal_ex(md, digest, &digest_len) == 1 &&
         HexEncode(std::string_view(reinterpret_cast<const char*>(digest), digest_len)) == want;
}

}  // namespace

Transfers::Transfers(const Server& server, const TimeSource& time)
    : server_(server), time_(time), root_(TransferRoot(server.options())) {}

void Transfers::Serve(http::ResponseWriter& w, http::Request& r) {
  // A chunk's bytes arrive while the store is asked about the node and the
  // transfer, rather than only once the handler reads them; no more than a
  // chunk is gathered, and a refused request drops it.
  if (r.Method() == "PUT") r.ReadAhead(static_cast<size_t>(kTransferChunk));
  std::optional<fleet::Node> node = server_.authNode(w, r);
  if (!node) return;
  w.Header().Set("Cache-Control", "no-store");
  // The listener's own limits would cut a 1 MiB chunk short on a slow link.
  w.SetReadTimeout(kTransferDeadline);
  w.SetWriteTimeout(kTransferDeadline);

  const std::string id(r.PathValue("id"));
  if (!ValidTransferID(id)) {
    http::ErrorText(w, 400, "bad transfer id");
    return;
  }
  const bool write = r.Method() != "GET";
  Result<hosting::MigrationTransferAccess> access =
      hosting::HostingStore(*server_.options().Store).MigrationTransfer(r.Ctx(), id, node->ID, write);
  if (!access.ok()) {
    if (!Is(access.error(), hosting::ErrTransferNotAllowed) && server_.options().Log) {
      server_.options().Log->Warn("transfer access", {{"node", node->ID}, {"transfer", id}, {"err", access.error()}});
    }
    http::ErrorText(w, 403, "transfer not authorized");
    return;
  }
  const std::string dir = (fs::path(root_) / id).string();
  if (!makeDirs(dir, 0700)) {
    http::ErrorText(w, 503, "transfer storage unavailable");
    return;
  }

  const std::string_view chunk = r.PathValue("chunk");
  if (chunk.empty()) {
    if (write) {
      seal(w, r, dir, *access);
    } else {
      manifest(w, access->Migration);
    }
    return;
  }
  std::optional<int64_t> index = parseIndex(chunk);
  if (!index || *index >= chunkCount(access->MaxBytes)) {
    http::ErrorText(w, 400, "invalid chunk");
    return;
  }
  const std::string path = chunkPath(dir, *index);
  if (write) {
    putChunk(w, r, dir, *index, *access);
  } else {
    getChunk(w, r, path, *index, access->Migration);
  }
}

void Transfers::putChunk(http::ResponseWriter& w, http::Request& r, const std::string& dir, int64_t index,
                         const hosting::MigrationTransferAccess& access) {
  const std::string path = chunkPath(dir, index);
  Result<std::string> body = r.ReadBody(static_cast<size_t>(kTransferChunk));
  if (!body.ok() || body->empty()) {
    http::ErrorText(w, 400, "invalid chunk");
    return;
  }
  // A stored chunk never changes: the same bytes again are a harmless
  // repeat, other bytes a different archive.
  if (Result<std::string> existing = ReadFile(path); existing.ok()) {
    if (*existing == *body) {
      w.WriteHeader(200);
    } else {
      http::ErrorText(w, 409, "immutable chunk conflict");
    }
    return;
  }
  if (!access.Migration.Hash.empty()) {
    http::ErrorText(w, 409, "transfer already sealed");
    return;
  }

  MutexLock lock(chunk_mu_);
  // Only the last chunk may be short: one below a stored chunk could never
  // be sealed. A short chunk is stored only by the seal, so one found stored
  // here was left by an earlier engine and nothing may go above it.
  std::optional<ChunkTop> top = chunkTop(dir);
  if (!top) {
    http::ErrorText(w, 503, "storage");
    return;
  }
  const bool short_below = top->index >= 0 && top->index < index && top->short_chunk;
  if ((static_cast<int64_t>(body->size()) < kTransferChunk && top->index > index) || short_below) {
    http::ErrorText(w, 409, "invalid chunk length");
    return;
  }
  struct statvfs vfs {};
  if (::statvfs(dir.c_str(), &vfs) != 0 ||
      static_cast<uint64_t>(vfs.f_bavail) * static_cast<uint64_t>(vfs.f_frsize) < body->size() + kTransferSpareBytes) {
    http::ErrorText(w, 503, "transfer storage capacity unavailable");
    return;
  }
  if (static_cast<int64_t>(body->size()) < kTransferChunk) return putTail(w, dir, index, *body);
  if (hooks_.BeforeChunkWrite) hooks_.BeforeChunkWrite(path);
  // Written under an "upload-" name, flushed, then linked: a chunk is whole
  // under its final name or absent, and a chunk that appeared meanwhile is
  // never overwritten. The directory is flushed once, by the seal.
  Error err =
      CreateFileExclusive(path, *body, {.mode = 0600, .temp_prefix = std::string(kUploadPrefix), .sync_dir = false});
  if (err) {
    // Something else may have written here: the next chunk lists again.
    tops_.erase(dir);
    if (server_.options().Log) server_.options().Log->Warn("transfer chunk store", {{"path", path}, {"err", err}});
    http::ErrorText(w, 503, Is(err, ErrTempFileCreate) ? "storage" : "chunk retry required");
    return;
  }
  chunkStored(dir, *top, index, body->size());
  // A short try of this index before it is of no use now.
  std::error_code ignored;
  fs::remove(tailPath(dir, index), ignored);
  w.WriteHeader(200);
}

void Transfers::putTail(http::ResponseWriter& w, const std::string& dir, int64_t index, const std::string& body) {
  const std::string path = tailPath(dir, index);
  if (Result<std::string> held = ReadFile(path); held.ok() && *held == body) {
    w.WriteHeader(200);
    return;
  }
  if (Error err =
          WriteFileAtomic(path, body, {.mode = 0600, .temp_prefix = std::string(kUploadPrefix), .sync_dir = false})) {
    if (server_.options().Log) server_.options().Log->Warn("transfer chunk store", {{"path", path}, {"err", err}});
    http::ErrorText(w, 503, Is(err, ErrTempFileCreate) ? "storage" : "chunk retry required");
    return;
  }
  w.WriteHeader(200);
}

namespace {

bool sameDir(const struct stat& st, dev_t dev, ino_t ino, const timespec& mtime) {
  return st.st_dev == dev && st.st_ino == ino && st.st_mtim.tv_sec == mtime.tv_sec &&
         st.st_mtim.tv_nsec == mtime.tv_nsec;
}

}  // namespace

std::optional<Transfers::ChunkTop> Transfers::chunkTop(const std::string& dir) {
  // Taken before the listing: a change during it makes the entry stale.
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0) return std::nullopt;
  if (auto it = tops_.find(dir); it != tops_.end()) {
    if (sameDir(st, it->second.dev, it->second.ino, it->second.mtime)) return it->second;
    tops_.erase(it);
  }
  std::optional<int64_t> highest = highestChunk(dir);
  if (!highest) return std::nullopt;
  ChunkTop top{.dev = st.st_dev, .ino = st.st_ino, .mtime = st.st_mtim, .index = *highest};
  if (*highest >= 0) {
    std::error_code ec;
    const uintmax_t size = fs::file_size(chunkPath(dir, *highest), ec);
    top.short_chunk = !ec && static_cast<int64_t>(size) < kTransferChunk;
  }
  return top;
}

void Transfers::chunkStored(const std::string& dir, const ChunkTop& top, int64_t index, size_t size) {
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0) {
    tops_.erase(dir);
    return;
  }
  ChunkTop next = top;
  if (index > top.index) {
    next.index = index;
    next.short_chunk = static_cast<int64_t>(size) < kTransferChunk;
  }
  next.dev = st.st_dev;
  next.ino = st.st_ino;
  next.mtime = st.st_mtim;
  tops_[dir] = next;
}

void Transfers::getChunk(http::ResponseWriter& w, http::Request& r, const std::string& path, int64_t index,
                         const hosting::MigrationTransferRecord& migration) {
  if (migration.Hash.empty() || index * kTransferChunk >= migration.Size) {
    http::ErrorText(w, 409, "not ready");
    return;
  }
  http::ServeFile(w, r, path, "application/octet-stream");
}

void Transfers::seal(http::ResponseWriter& w, http::Request& r, const std::string& dir,
                     const hosting::MigrationTransferAccess& access) {
  controlapi::TransferManifest m;
  Result<std::string> body = readPrefix(r, kManifestLimit);
  if (!body.ok() || json::DecodePrefix(*body, m) || m.Size < 1 || m.Size > access.MaxBytes || m.SHA256.size() != 64) {
    http::ErrorText(w, 400, "invalid manifest");
    return;
  }

  // One running hash over the chunks in order; each must hold exactly its
  // share of the archive, and chunks past the size are left alone.
  ossl::Ptr<EVP_MD_CTX> md(EVP_MD_CTX_new());
  std::optional<ChunkFault> fault;
  if (!md || EVP_DigestInit_ex(md.get(), EVP_sha256(), nullptr) != 1) fault = ChunkFault{503, "storage"};
  const int64_t whole = m.Size / kTransferChunk;  // chunks of the full size
  for (int64_t index = 0; !fault && index < whole; ++index) {
    fault = hashChunk(chunkPath(dir, index), md.get(), kTransferChunk);
  }
  if (const int64_t rest = m.Size % kTransferChunk; !fault && rest > 0) {
    // The short last chunk: stored at an earlier seal, or waiting apart
    // since its upload, and then stored now that it is known to be the
    // last. Its bytes may not change between the hash and the link.
    MutexLock lock(chunk_mu_);
    const std::string path = chunkPath(dir, whole);
    std::error_code ec;
    const bool stored = fs::exists(path, ec);
    const std::string tail = tailPath(dir, whole);
    fault = hashChunk(stored ? path : tail, md.get(), rest);
    if (!fault && !sameDigest(md.get(), m.SHA256)) fault = ChunkFault{409, "checksum mismatch"};
    if (!fault && !stored && ::link(tail.c_str(), path.c_str()) != 0) fault = ChunkFault{503, "storage"};
    if (!fault && !stored) {
      fs::remove(tail, ec);
      tops_.erase(dir);
    }
  } else if (!fault && !sameDigest(md.get(), m.SHA256)) {
    fault = ChunkFault{409, "checksum mismatch"};
  }
  if (fault) {
    http::ErrorText(w, fault->status, fault->message);
    return;
  }

  // Every chunk's name must be durable before the seal says the archive is.
  Fd dfd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dfd.get() < 0) {
    http::ErrorText(w, 503, "storage");
    return;
  }
  if (::fsync(dfd.get()) != 0) {
    http::ErrorText(w, 503, "storage sync");
    return;
  }

  if (hooks_.BeforeSealRecord) hooks_.BeforeSealRecord();
  if (Error err = hosting::HostingStore(*server_.options().Store)
                      .CompleteMigrationTransfer(r.Ctx(), m.SHA256, m.Size, access.Migration)) {
    if (server_.options().Log) server_.options().Log->Warn("transfer seal", {{"dir", dir}, {"err", err}});
    http::ErrorText(w, 503, "manifest retry required");
    return;
  }
  {
    MutexLock lock(chunk_mu_);
    removeStaleUploads(dir);
    removeTails(dir);
    tops_.erase(dir);  // no new chunk comes after the seal
  }
  w.WriteHeader(200);
}

void Transfers::manifest(http::ResponseWriter& w, const hosting::MigrationTransferRecord& migration) {
  if (migration.Hash.empty()) {
    http::ErrorText(w, 409, "not ready");
    return;
  }
  http::WriteJSON(w, controlapi::TransferManifest{migration.Hash, migration.Size});
}

ReapResult Transfers::ReapOrphanTransfers(const std::set<std::string>& keep, std::chrono::milliseconds min_age) const {
  {
    MutexLock lock(chunk_mu_);
    std::erase_if(tops_, [&](const auto& entry) { return !keep.contains(fs::path(entry.first).filename().string()); });
  }
  std::error_code ec;
  fs::directory_iterator it(root_, ec);
  if (ec == std::errc::no_such_file_or_directory) return {};
  if (ec) return {0, Errorf("transfers: list %s: %s", root_, ec.message())};
  std::vector<fs::directory_entry> entries;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return {0, Errorf("transfers: list %s: %s", root_, ec.message())};
    entries.push_back(*it);
  }
  if (ec) return {0, Errorf("transfers: list %s: %s", root_, ec.message())};
  std::sort(entries.begin(), entries.end(),
            [](const fs::directory_entry& a, const fs::directory_entry& b) { return a.path() < b.path(); });

  const int64_t cutoff = time_.NowMillis() - min_age.count();
  ReapResult out;
  for (const fs::directory_entry& e : entries) {
    const std::string name = e.path().filename().string();
    // A symbolic link is not a directory here: nothing outside the root is
    // ever removed through one.
    struct stat st {};
    if (::lstat(e.path().c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) continue;
    if (!ValidTransferID(name)) continue;
    if (keep.contains(name)) {
      MutexLock lock(chunk_mu_);
      removeStaleUploads(e.path().string());
      continue;
    }
    const int64_t mtime = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000 + st.st_mtim.tv_nsec / 1000000;
    if (mtime > cutoff) continue;
    fs::remove_all(e.path(), ec);
    if (ec) {
      out.Err = Errorf("transfers: remove %s: %s", e.path().string(), ec.message());
      return out;
    }
    ++out.Removed;
  }
  return out;
}

Error HandleTransfers(Server& server, Transfers& transfers) {
  for (std::string_view pattern :
       {"PUT /agent/transfers/{id}/chunks/{chunk}", "GET /agent/transfers/{id}/chunks/{chunk}",
        "POST /agent/transfers/{id}/complete", "GET /agent/transfers/{id}/manifest"}) {
    if (Error err = server.Handle(pattern,
                                  [&transfers](http::ResponseWriter& w, http::Request& r) { transfers.Serve(w, r); })) {
      return err;
    }
  }
  return Error();
}

ReapResult ReapInactiveTransfers(const Context& ctx, store::Store& st, const Transfers& transfers) {
  Result<std::set<std::string>> active = hosting::HostingStore(st).ActiveMigrationIDs(ctx);
  if (!active.ok()) return {0, active.error()};
  return transfers.ReapOrphanTransfers(*active, kTransferReapAge);
}

}  // namespace quarnel::control
