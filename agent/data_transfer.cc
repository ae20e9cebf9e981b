/*
 * Moves a stopped service's data volume: an export packs it into a tar archive and uploads that in
 * chunks, an import downloads such an archive and restores it. applyDataTransfer checks the spec
 * and the volume, ties the work folder to the volume's identity, lets runTransfer do the work and
 * records the end in "done". The archive and the markers stay in that folder between passes, so a
 * repeated command can go on from a finished archive. The service's state is asked again before an
 * archive is published and before a volume is cleared.
 */
#include "agent/data_transfer.h"

#include <archive.h>
#include <archive_entry.h>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <vector>

#include "agent/commands.h"
#include "agent/libarchive_loader.h"
#include "agent/loop_capacity.h"
#include "base/files.h"
#include "base/format.h"
#include "base/json.h"
#include "base/openssl.h"
#include "base/path.h"
#include "base/random.h"
#include "base/strings.h"

namespace quarnel::agent {
namespace {

namespace fs = std::filesystem;

const Error ErrInvalidSpec = Error::New("invalid data transfer spec", ErrorKind::kInvalid);
const Error ErrUnknownMode = Error::New("unknown transfer mode", ErrorKind::kInvalid);
const Error ErrNotADirectory = Error::New("snapshot root is not a directory");
// The allocation is enforced in three places with an error each: the sum of file sizes while
// exporting, the bytes written to an archive file, and the sum of entry sizes while unpacking.
const Error ErrSnapshotAllocation = Error::New("snapshot exceeds allocation");
const Error ErrTransferAllocation = Error::New("snapshot exceeds transfer allocation");
const Error ErrHostSpace = Error::New("insufficient host space for data transfer", ErrorKind::kUnavailable);
const Error ErrSourceChanged = Error::New("source changed while exporting");
const Error ErrInvalidManifest = Error::New("invalid transfer manifest");
const Error ErrChunkLength = Error::New("invalid transfer chunk length");
const Error ErrTransferChecksum = Error::New("transfer checksum mismatch");
const Error ErrSnapshotChecksum = Error::New("snapshot checksum mismatch");
const Error ErrUnsafePath = Error::New("unsafe archive path");
const Error ErrExpandedAllocation = Error::New("expanded snapshot exceeds allocation");
const Error ErrUnsupportedEntry = Error::New("unsupported archive entry");
const Error ErrUnsafeLink = Error::New("unsafe archive link");
const Error ErrLinkTarget = Error::New("invalid archive link target");
// Ends reading a body early; never leaves this file.
const Error ErrBodyEnough = Error::New("transfer body read far enough");

constexpr std::string_view kLostFound = "lost+found";
// Top-level names with this prefix are left out of an export and refused in an import, which keeps
// the staging folder below from clashing with data.
constexpr std::string_view kReservedPrefix = ".quarnel-";
constexpr std::string_view kStaging = ".quarnel-restore";
constexpr size_t kManifestLimit = 4096;
constexpr size_t kCopyBuffer = 65536;

// Reads errno, so it has to be called before anything else can change that.
Error SystemError(std::string_view step, const std::string& path) {
  return Errorf("%s %s: %s", step, path, std::string(std::strerror(errno)));
}

struct Spec {
  std::string transfer_id;
  std::string mode;
  std::string root;
  std::string image_path;
  std::string service;
  // Bounds the file contents and the tar file on export, and the manifest's size and the unpacked
  // entries on import.
  int64_t max_bytes = 0;
};
template <class F>
void JsonFields(F& f, Spec& s) {
  f("transfer_id", s.transfer_id);
  f("mode", s.mode);
  f("root", s.root);
  f("image_path", s.image_path);
  f("service", s.service);
  f("max_bytes", s.max_bytes);
}

// The id becomes part of a folder name and of a URL, so "/" and "." are not allowed. 96 characters
// pass, 97 do not.
bool validTransferID(std::string_view id) {
  if (id.empty() || id.size() > 96) return false;
  return std::all_of(id.begin(), id.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
  });
}

// The work folder beside root (root cleaned as text first).
std::string workDirOf(const std::string& root, const std::string& transfer_id) {
  // Root "/data/vol" gives a folder in "/data/", and "/vol" gives one in "/", whose slash is
  // already there. Lying beside the root, the folder is neither packed into the archive nor
  // removed when the volume is cleared.
  std::string clean = CleanRootedPath(root);
  if (clean.size() > 1 && clean.back() == '/') clean.pop_back();
  std::string parent = DirName(clean);
  if (parent.back() != '/') parent.push_back('/');
  return parent + std::string(kTransferWorkPrefix) + transfer_id;
}

Result<Spec> decodeSpec(std::string_view text) {
  Spec s;
  if (json::Decode(text, s)) return ErrInvalidSpec;
  // The root may not come down to "/", since an import empties it. The service must be a bare unit
  // name. Fields missing from the JSON keep their defaults and fail here, such as max_bytes at 0.
  const bool ok = validTransferID(s.transfer_id) && s.root.starts_with("/") && CleanRootedPath(s.root) != "/" &&
                  s.image_path.starts_with("/") && s.service.ends_with(".service") &&
                  s.service.find_first_of("/\\") == std::string::npos && s.max_bytes >= 1;
  if (!ok) return ErrInvalidSpec;
  return s;
}

// Missing folders of path made with mode 0700 (less the umask), parents
// first; one that exists is left as it is.
Error mkdirAll(const std::string& path) {
  std::vector<std::string> missing;
  // Climbs until something exists. For "/a/b/c" with only "/a" present it collects "/a/b/c" and
  // "/a/b", which the second loop makes in reverse.
  for (std::string d = path; !d.empty() && d != "/" && d != "."; d = DirName(d)) {
    struct stat st {};
    // lstat does not follow a link in the last place, so a link to a folder is refused as not a
    // directory.
    if (::lstat(d.c_str(), &st) == 0) {
      if (!S_ISDIR(st.st_mode)) return Errorf("mkdir %s: not a directory", d);
      break;
    }
    missing.push_back(d);
  }
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    // EEXIST is accepted, as the folder may have appeared since the climb.
    if (::mkdir(it->c_str(), 0700) != 0 && errno != EEXIST) return SystemError("mkdir", *it);
  }
  return Error();
}

Error syncPath(const std::string& path) {
  // Syncing a folder makes the names in it durable, which syncing the files themselves does not
  // promise.
  int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return SystemError("open", path);
  int rc = ::fsync(fd);
  // close may overwrite errno, which SystemError reads below.
  int saved = errno;
  ::close(fd);
  errno = saved;
  if (rc != 0) return SystemError("sync", path);
  return Error();
}

// The names in dir without "." and "..", in byte order.
Result<std::vector<std::string>> listNames(const std::string& dir) {
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return SystemError("open", dir);
  std::vector<std::string> names;
  // readdir returns null both at the end and on failure; only errno tells them apart, so it has to
  // start at zero.
  errno = 0;
  while (dirent* e = ::readdir(d)) {
    std::string_view n = e->d_name;
    if (n != "." && n != "..") names.emplace_back(n);
  }
  int saved = errno;
  ::closedir(d);
  if (saved != 0) {
    errno = saved;
    return SystemError("read", dir);
  }
  // The sorted order makes the walk, and with it the archive's entry order, independent of how the
  // file system lists names.
  std::sort(names.begin(), names.end());
  return names;
}

Error removeTree(const std::string& path) {
  std::error_code ec;
  // A path that does not exist is no error, so a removal can be repeated. Links are removed, not
  // followed.
  fs::remove_all(path, ec);
  if (ec) return Errorf("remove %s: %s", path, ec.message());
  return Error();
}

// Closes a descriptor opened for reading when the scope ends.
struct ClosedAtExit {
  int fd;
  ~ClosedAtExit() { ::close(fd); }
};

// A file that is closed, and whose name is removed unless it was kept, when
// the object goes.
class TempFile {
 public:
  TempFile(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  ~TempFile() {
    if (fd_ >= 0) ::close(fd_);
    if (!kept_) (void)::unlink(path_.c_str());
  }
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;
  int fd() const { return fd_; }
  // Flushes, closes and renames the file to target.
  Error Keep(const std::string& target) {
    // Content is flushed before the rename; otherwise a crash could leave the final name on a file
    // with missing data.
    if (::fsync(fd_) != 0) return SystemError("sync", path_);
    int rc = ::close(fd_);
    // Forgotten even when close fails: closing the number twice could hit a descriptor opened
    // since.
    fd_ = -1;
    if (rc != 0) return SystemError("close", path_);
    if (::rename(path_.c_str(), target.c_str()) != 0) return SystemError("rename", path_);
    // Set only after the rename. After an earlier failure the destructor still removes the
    // temporary name.
    kept_ = true;
    return Error();
  }

 private:
  int fd_;
  std::string path_;
  bool kept_ = false;
};

struct ArchiveFree {
  void operator()(archive* a) const { archive_free(a); }
  void operator()(archive_entry* e) const { archive_entry_free(e); }
};
using ArchivePtr = std::unique_ptr<archive, ArchiveFree>;
using EntryPtr = std::unique_ptr<archive_entry, ArchiveFree>;

// The tar writer's output: the disk writer and the first error it gave.
struct ArchiveSink {
  TransferDiskWriter disk;
  Error err;
};

// Callback for libarchive, which learns of a failure through -1 and a text. The Error itself is
// kept in the sink so that archiveError can return it with its identity; a later failure does not
// replace the first.
la_ssize_t sinkWrite(archive* a, void* data, const void* buf, size_t n) {
  auto* sink = static_cast<ArchiveSink*>(data);
  if (Error err = sink->disk.Write(std::string_view(static_cast<const char*>(buf), n))) {
    if (sink->err.ok()) sink->err = err;
    archive_set_error(a, EIO, "%s", std::string(err.message()).c_str());
    return -1;
  }
  return static_cast<la_ssize_t>(n);
}

// The sink's own error when it has one, else the library's.
Error archiveError(archive* a, const ArchiveSink* sink) {
  if (sink != nullptr && !sink->err.ok()) return sink->err;
  const char* text = archive_error_string(a);
  return Errorf("archive: %s", std::string(text != nullptr ? text : "unknown error"));
}

// Writes the tree depth first, a folder's entry before its contents and none for the root itself.
// total_ and seen_ build up over the walk, so one object serves one archive.
class ColdArchiveWriter {
 public:
  ColdArchiveWriter(archive* a, ArchiveSink& sink, std::string root, int64_t allowance)
      : a_(a), sink_(sink), root_(std::move(root)), allowance_(allowance) {}

  // The tree below the root, in walk order.
  Error WalkDir(const std::string& rel) {
    const std::string dir = rel.empty() ? root_ : root_ + "/" + rel;
    Result<std::vector<std::string>> names = listNames(dir);
    if (!names.ok()) return names.error();
    for (const std::string& name : *names) {
      const std::string child = rel.empty() ? name : rel + "/" + name;
      // child is the path from the root, so only top-level names are skipped: "lost+found" is left
      // out, "sub/lost+found" is archived.
      if (child == kLostFound || child.starts_with(kReservedPrefix)) continue;
      const std::string path = root_ + "/" + child;
      struct stat st {};
      // lstat shows a link as a link, which Add refuses, where stat would describe its target.
      if (::lstat(path.c_str(), &st) != 0) return SystemError("lstat", path);
      if (Error err = Add(path, child, st)) return err;
      if (S_ISDIR(st.st_mode)) {
        if (Error err = WalkDir(child)) return err;
      }
    }
    return Error();
  }

 private:
  Error Add(const std::string& path, const std::string& rel, const struct stat& st) {
    // One link, socket or device fails the whole export; leaving it out silently would make the
    // archive incomplete.
    if (!S_ISDIR(st.st_mode) && !S_ISREG(st.st_mode)) return Errorf("unsupported snapshot entry %s", rel);
    EntryPtr entry(archive_entry_new());
    archive_entry_copy_stat(entry.get(), &st);
    archive_entry_copy_pathname(entry.get(), rel.c_str());
    if (S_ISREG(st.st_mode)) {
      const std::string key = Format("%d:%d", static_cast<int64_t>(st.st_dev), static_cast<int64_t>(st.st_ino));
      auto seen = seen_.find(key);
      // If "a" and "b/c" are one inode, "a" is stored with its content and "b/c" as a link to "a"
      // with size 0. The content is stored and counted once, and the link's target always comes
      // earlier in the archive.
      if (seen != seen_.end()) {
        archive_entry_copy_hardlink(entry.get(), seen->second.c_str());
        archive_entry_set_size(entry.get(), 0);
        return WriteHeader(entry.get());
      }
      seen_.emplace(key, rel);
      // Subtracting cannot overflow, as total_ never exceeds allowance_. With an allowance of 100
      // and 60 used, a file of 40 passes and one of 41 is refused.
      if (st.st_size > allowance_ - total_) return ErrSnapshotAllocation;
      total_ += st.st_size;
    }
    if (Error err = WriteHeader(entry.get())) return err;
    if (S_ISREG(st.st_mode)) return CopyContent(path, st.st_size);
    return Error();
  }

  Error WriteHeader(archive_entry* entry) {
    // libarchive's codes fall with severity, so a mere warning passes and anything worse is an
    // error.
    if (archive_write_header(a_, entry) < ARCHIVE_WARN) return archiveError(a_, &sink_);
    return Error();
  }

  Error CopyContent(const std::string& path, int64_t size) {
    // O_NOFOLLOW makes the open fail if the file was exchanged for a link after the lstat.
    int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return SystemError("open", path);
    ClosedAtExit close_fd{fd};
    std::vector<char> buf(kCopyBuffer);
    int64_t copied = 0;
    for (;;) {
      ssize_t n = ::read(fd, buf.data(), buf.size());
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return SystemError("read", path);
      if (n == 0) break;
      la_ssize_t w = archive_write_data(a_, buf.data(), static_cast<size_t>(n));
      if (w < 0) return archiveError(a_, &sink_);
      copied += w;
      // The writer takes no more than the header announced.
      if (w < n) return ErrSourceChanged;
    }
    // Catches a file that shrank: 10 bytes announced, 8 read. One that grew to 12 has already
    // failed above, where the writer took only 10.
    if (copied != size) return ErrSourceChanged;
    return Error();
  }

  archive* const a_;
  ArchiveSink& sink_;
  const std::string root_;
  const int64_t allowance_;
  int64_t total_ = 0;  // archived regular files' sizes
  // "<device>:<inode>" -> the first name archived for that file.
  std::map<std::string, std::string> seen_;
};

// A name of an archive entry as a path below the staging folder, or "" when
// it is not one the restore may create.
std::string localName(const char* name) {
  if (name == nullptr || *name == '\0') return "";
  Result<std::string> clean = CleanRelativePath(name);
  // The prefix is tested on the cleaned path, so another spelling of a reserved name does not get
  // past it. "." would mean the staging folder itself.
  if (!clean.ok() || *clean == "." || clean->starts_with(kReservedPrefix)) return "";
  return *clean;
}

// Every folder of the tree at dir, dir first, each before its contents.
Error collectDirs(const std::string& dir, std::vector<std::string>& out) {
  out.push_back(dir);
  Result<std::vector<std::string>> names = listNames(dir);
  if (!names.ok()) return names.error();
  for (const std::string& name : *names) {
    const std::string path = dir + "/" + name;
    struct stat st {};
    // lstat keeps the walk from following a link out of the tree.
    if (::lstat(path.c_str(), &st) != 0) return SystemError("lstat", path);
    if (S_ISDIR(st.st_mode)) {
      if (Error err = collectDirs(path, out)) return err;
    }
  }
  return Error();
}

// Unpacks entry by entry into the staging folder, so the volume's own names stay untouched until
// the whole archive has been read. Each entry is checked for its name, size and kind before
// anything is created for it.
class ColdArchiveReader {
 public:
  ColdArchiveReader(archive* a, std::string staging, int64_t allowance)
      : a_(a), staging_(std::move(staging)), allowance_(allowance) {}

  Error ExtractAll() {
    for (;;) {
      archive_entry* entry = nullptr;
      int rc = archive_read_next_header(a_, &entry);
      if (rc == ARCHIVE_EOF) return Error();
      if (rc < ARCHIVE_WARN) return archiveError(a_, nullptr);
      if (Error err = Extract(entry)) return err;
    }
  }

 private:
  Error Extract(archive_entry* entry) {
    const std::string name = localName(archive_entry_pathname(entry));
    if (name.empty()) return ErrUnsafePath;
    const std::string target = staging_ + "/" + name;
    const int64_t size = archive_entry_size(entry);
    // Tested before the entry is written, so an archive that expands too far stops without using
    // the space.
    if (size < 0 || size > allowance_ - total_) return ErrExpandedAllocation;
    const char* hardlink = archive_entry_hardlink(entry);
    const mode_t type = archive_entry_filetype(entry);
    // A link name decides before the type does: an entry with one is treated as a hard link
    // whatever type it states.
    if (hardlink == nullptr && type == AE_IFDIR) {
      // Folders get the 0700 of mkdirAll, not the mode stored in the entry.
      if (Error err = mkdirAll(target)) return err;
    } else if (hardlink != nullptr || type == AE_IFREG) {
      if (archive_entry_symlink(entry) != nullptr) return ErrUnsupportedEntry;
      // An archive may name a file without an entry for its folder, so the parents are made here.
      if (Error err = mkdirAll(DirName(target))) return err;
      Error err = hardlink != nullptr ? Link(target, hardlink) : Create(target, archive_entry_perm(entry));
      if (err) return err;
    } else {
      return ErrUnsupportedEntry;
    }
    total_ += size;
    return Error();
  }

  Error Link(const std::string& target, const char* link_name) {
    const std::string local = localName(link_name);
    if (local.empty()) return ErrUnsafeLink;
    const std::string existing = staging_ + "/" + local;
    struct stat st {};
    // The target must already be unpacked as a regular file, so a link placed before its content
    // is refused. The export writes them in the order needed.
    if (::lstat(existing.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return ErrLinkTarget;
    int rc = 0;
    do {
      rc = ::link(existing.c_str(), target.c_str());
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) return SystemError("link", target);
    return Error();
  }

  Error Create(const std::string& target, mode_t perm) {
    // O_EXCL makes a name that occurs twice an error instead of an overwrite. Only the owner's
    // bits are kept: 0644 becomes 0600, 0755 becomes 0700.
    int fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, perm & 0700);
    if (fd < 0) return SystemError("create", target);
    // Unlike ClosedAtExit this can be disarmed with -1, so the success path closes the file itself
    // and sees the result.
    struct Close {
      int fd;
      ~Close() {
        if (fd >= 0) ::close(fd);
      }
    } close_fd{fd};
    std::vector<char> buf(kCopyBuffer);
    for (;;) {
      la_ssize_t n = archive_read_data(a_, buf.data(), buf.size());
      if (n < 0) return archiveError(a_, nullptr);
      if (n == 0) break;
      // write may take less than it was given; off moves on by what was really written.
      for (la_ssize_t off = 0; off < n;) {
        ssize_t w = ::write(fd, buf.data() + off, static_cast<size_t>(n - off));
        if (w < 0 && errno == EINTR) continue;
        if (w < 0) return SystemError("write", target);
        off += w;
      }
    }
    if (::fsync(fd) != 0) return SystemError("sync", target);
    close_fd.fd = -1;
    if (::close(fd) != 0) return SystemError("close", target);
    return Error();
  }

  archive* const a_;
  const std::string staging_;
  const int64_t allowance_;
  int64_t total_ = 0;  // the entries' sizes so far
};

// Removes root's entries but those named in keep.
Error clearVolume(const std::string& root, std::initializer_list<std::string_view> keep) {
  Result<std::vector<std::string>> names = listNames(root);
  if (!names.ok()) return names.error();
  for (const std::string& name : *names) {
    // Compares whole top-level names. The restore calls this twice: first without keeping the
    // staging folder, which drops a leftover from an earlier pass, then keeping the freshly filled
    // one.
    if (std::find(keep.begin(), keep.end(), name) != keep.end()) continue;
    if (Error err = removeTree(root + "/" + name)) return err;
  }
  return Error();
}

// Volume identity: "<transfer id>:<file-system UUID of the image>".
Result<std::string> volumeIdentity(const std::string& transfer_id, const std::string& image) {
  // The UUID belongs to the file system in the image, so a newly formatted image gives another
  // identity even under the same path and transfer id.
  ExecResult r = execCmd("blkid", {"-o", "value", "-s", "UUID", image});
  std::string_view uuid = TrimSpace(r.output);
  if (!r.ok() || uuid.empty()) return Error::New("data volume identity is unavailable");
  return transfer_id + ":" + std::string(uuid);
}

// Holds the unit in the registry of units under transfer while it lives.
struct UnitTransferHold {
  // The parameter hides the member and has been moved from, so the call has to name this->unit.
  explicit UnitTransferHold(std::string unit) : unit(std::move(unit)) { beginUnitTransfer(this->unit); }
  ~UnitTransferHold() { endUnitTransfer(unit); }
  UnitTransferHold(const UnitTransferHold&) = delete;
  UnitTransferHold& operator=(const UnitTransferHold&) = delete;
  const std::string unit;
};

Error runTransfer(const Spec& spec, const std::string& work, const std::string& url, ControlClient& client,
                  bool first_attempt) {
  TransferCheck check = [&spec] { return serviceInactive(spec.service); };
  const std::string archive = work + "/snapshot.tar";
  if (spec.mode == "export") {
    struct stat st {};
    // Only finished archives get this name, through TempFile::Keep. One that is there was
    // completed by an earlier pass and is uploaded without packing the volume again.
    if (::stat(archive.c_str(), &st) != 0) {
      if (errno != ENOENT) return SystemError("stat", archive);
      if (Error err = writeColdArchive(spec.root, archive, spec.max_bytes, first_attempt, check)) return err;
    }
    return uploadArchive(client, url, archive);
  }
  if (spec.mode == "import") {
    Result<TransferManifest> m = downloadArchive(client, url, archive, spec.max_bytes);
    if (!m.ok()) return m.error();
    return restoreColdArchive(spec.root, archive, m->sha256, m->size, spec.max_bytes, first_attempt, check);
  }
  // decodeSpec does not look at the mode, so an unknown one is refused here.
  return ErrUnknownMode;
}

Outcome failed(const Error& err) { return Outcome::Failed(MessageTail(err.message())); }

}  // namespace

Error TransferDiskWriter::Write(std::string_view bytes) {
  const auto n = static_cast<int64_t>(bytes.size());
  if (n > remaining) return ErrTransferAllocation;
  // credit is how much may be written before the file system is asked again, which saves a call
  // per block. It starts at 0, so the first block always asks.
  if (n > credit) {
    struct statvfs vfs {};
    if (::fstatvfs(fd, &vfs) != 0) return Errorf("statfs: %s", std::string(std::strerror(errno)));
    const auto free = static_cast<int64_t>(vfs.f_bavail) * static_cast<int64_t>(vfs.f_frsize);
    // The block must fit and still leave kTransferSpareBytes free for the rest of the host.
    if (free < n + kTransferSpareBytes) return ErrHostSpace;
    // The grant never reaches into the spare space and is capped, so that space used up by others
    // is noticed in time.
    credit = std::min(free - kTransferSpareBytes, kTransferCreditBytes);
  }
  while (!bytes.empty()) {
    ssize_t w = ::write(fd, bytes.data(), bytes.size());
    if (w < 0 && errno == EINTR) continue;
    if (w < 0) return Errorf("write: %s", std::string(std::strerror(errno)));
    remaining -= w;
    credit -= w;
    bytes.remove_prefix(static_cast<size_t>(w));
  }
  return Error();
}

Error serviceInactive(const std::string& unit) {
  // "--" keeps a unit name from being read as an option.
  ExecResult r = execCmd("systemctl", {"show", "--property=ActiveState", "--value", "--", unit});
  if (!r.ok()) {
    return Errorf("service state unavailable: %s", MessageTail(r.output.empty() ? r.error.message() : r.output));
  }
  std::string_view state = TrimSpace(r.output);
  // Only "inactive" will do; "failed" and "deactivating" are refused like "active".
  if (state != "inactive") return Errorf("data transfer requires a stopped service; %s is %s", unit, state);
  return Error();
}

Error writeColdArchive(const std::string& root, const std::string& archive_path, int64_t allowance,
                       bool /*first_attempt*/, const TransferCheck& check) {
  if (Error err = LoadArchiveLibrary()) return err;
  struct stat st {};
  // lstat, so a root that is itself a link is refused as not a directory.
  if (::lstat(root.c_str(), &st) != 0) return SystemError("lstat", root);
  if (!S_ISDIR(st.st_mode)) return ErrNotADirectory;

  // Lies in the archive's own folder, so the final rename stays within one file system. The random
  // part and O_EXCL keep it apart from leftovers of other passes.
  const std::string tmp = DirName(archive_path) + "/snapshot-" + randHex(8);
  int fd = ::open(tmp.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return SystemError("create", tmp);
  TempFile file(fd, tmp);

  // Declared after file and before the archive object. Freeing an archive that is still open may
  // write once more, and by the reverse order of destruction the sink and its descriptor are then
  // still there.
  ArchiveSink sink{TransferDiskWriter{fd, allowance, 0}, Error()};
  ArchivePtr a(archive_write_new());
  if (archive_write_set_format_pax_restricted(a.get()) != ARCHIVE_OK ||
      archive_write_open2(a.get(), &sink, nullptr, sinkWrite, nullptr, nullptr) != ARCHIVE_OK) {
    return archiveError(a.get(), &sink);
  }
  ColdArchiveWriter writer(a.get(), sink, root, allowance);
  if (Error err = writer.WalkDir("")) return err;
  // A service that started during the walk may have changed files already copied. The archive is
  // then dropped with its temporary file.
  if (Error err = check()) return err;
  // Closing writes the end of the archive and what is still buffered, so it has to come before
  // Keep flushes and renames.
  if (archive_write_close(a.get()) != ARCHIVE_OK) return archiveError(a.get(), &sink);
  return file.Keep(archive_path);
}

Error restoreColdArchive(const std::string& root, const std::string& archive_path, const std::string& sha256,
                         int64_t size, int64_t allowance, bool first_attempt, const TransferCheck& check) {
  if (Error err = LoadArchiveLibrary()) return err;
  ArchiveHash h = hashArchive(archive_path);
  if (h.error) return h.error;
  // Settled before the volume is touched, so a damaged archive costs no data.
  if (h.sha256 != sha256 || h.size != size) return ErrSnapshotChecksum;

  Result<std::vector<std::string>> names = listNames(root);
  if (!names.ok()) return names.error();
  // Data found on a first import is not this transfer's and must not be deleted. On a later pass
  // it may be a half-finished restore, so it is cleared and built again.
  if (first_attempt) {
    for (const std::string& name : *names) {
      if (name != kLostFound && name != kStaging) {
        return Errorf("target volume is not empty (%s); refusing a first import", name);
      }
    }
  }
  if (Error err = check()) return err;
  if (Error err = clearVolume(root, {kLostFound})) return err;
  // Inside the root, so that the renames at the end stay on the volume's file system; rename
  // cannot cross to another one.
  const std::string staging = root + "/" + std::string(kStaging);
  if (Error err = removeTree(staging)) return err;
  if (::mkdir(staging.c_str(), 0700) != 0) return SystemError("mkdir", staging);

  int fd = ::open(archive_path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return SystemError("open", archive_path);
  ClosedAtExit close_fd{fd};
  ArchivePtr a(archive_read_new());
  // Only the tar format is enabled and no compression filter, matching what writeColdArchive
  // produces.
  if (archive_read_support_format_tar(a.get()) != ARCHIVE_OK ||
      archive_read_open_fd(a.get(), fd, 10240) != ARCHIVE_OK) {
    return archiveError(a.get(), nullptr);
  }
  ColdArchiveReader reader(a.get(), staging, allowance);
  if (Error err = reader.ExtractAll()) return err;

  std::vector<std::string> dirs;
  if (Error err = collectDirs(staging, dirs)) return err;
  // collectDirs lists parents first, so going backwards syncs the deepest folders first and the
  // staging folder last.
  for (auto it = dirs.rbegin(); it != dirs.rend(); ++it) {
    if (Error err = syncPath(*it)) return err;
  }

  if (Result<std::vector<std::string>> again = listNames(root); !again.ok()) return again.error();
  // Unpacking can take long, so the service is asked about again just before the second clearing.
  if (Error err = check()) return err;
  if (Error err = clearVolume(root, {kStaging, kLostFound})) return err;
  Result<std::vector<std::string>> restored = listNames(staging);
  if (!restored.ok()) return restored.error();
  // Only top-level entries are moved; whatever lies below a folder goes with it in the same
  // rename.
  for (const std::string& name : *restored) {
    const std::string from = staging + "/" + name;
    const std::string to = root + "/" + name;
    if (::rename(from.c_str(), to.c_str()) != 0) return SystemError("rename", from);
  }
  // rmdir removes only an empty folder, so it also fails if an entry was left behind.
  if (::rmdir(staging.c_str()) != 0) return SystemError("remove", staging);
  // Makes the renames durable before the caller records the transfer as done.
  return syncPath(root);
}

// Errors travel inside the result. After a failed read the digest and size cover only the part
// that was read, so callers must look at error first.
ArchiveHash hashArchive(const std::string& path) {
  ArchiveHash out;
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    out.error = SystemError("open", path);
    return out;
  }
  ossl::Sha256Stream hash;
  std::vector<char> buf(kCopyBuffer);
  for (;;) {
    ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      out.error = SystemError("read", path);
      break;
    }
    if (n == 0) break;
    hash.Update(std::string_view(buf.data(), static_cast<size_t>(n)));
    out.size += n;
  }
  ::close(fd);
  out.sha256 = hash.HexDigest();
  return out;
}

Result<http::ClientResponse> transferRequest(ControlClient& client, const std::string& method, const std::string& url,
                                             std::string body, const http::BodySink& sink) {
  http::ClientRequest req;
  req.method = method;
  req.url = url;
  req.body = std::move(body);
  if (method == "POST") req.header.Set("Content-Type", "application/json");
  if (method == "PUT") req.header.Set("Content-Type", "application/octet-stream");
  // Another status's body must not reach the sink (a chunk's file).
  int refused = 0;
  req.on_head = [&refused](int status, const http::Headers&) {
    if (status == 200) return Error();
    // Remembered separately, so that a refused status can be told from a sink that stopped the
    // body with the same error.
    refused = status;
    return ErrBodyEnough;
  };
  Result<http::ClientResponse> resp = client.Do(Context::Background(), req, sink);
  // Comes before the test of resp, which holds only the stopping error in this case: a 404 is
  // reported as "transfer HTTP 404".
  if (refused != 0) return Errorf("transfer HTTP %d", static_cast<int64_t>(refused));
  // An error from the sink leaves here too, and callers that stop early look for ErrBodyEnough in
  // it.
  if (!resp.ok()) return resp.error();
  if (resp->status != 200) return Errorf("transfer HTTP %d", static_cast<int64_t>(resp->status));
  return resp;
}

Error uploadArchive(ControlClient& client, const std::string& url, const std::string& archive_path) {
  int fd = ::open(archive_path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return SystemError("open", archive_path);
  ClosedAtExit close_fd{fd};
  std::string buf(static_cast<size_t>(kTransferChunkBytes), '\0');
  for (int64_t index = 0;; ++index) {
    size_t filled = 0;
    // read may return less than asked, so the buffer is filled up first. Only the last chunk may
    // be short.
    while (filled < buf.size()) {
      ssize_t n = ::read(fd, buf.data() + filled, buf.size() - filled);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return SystemError("read", archive_path);
      if (n == 0) break;
      filled += static_cast<size_t>(n);
    }
    // Reached when the size is an exact multiple: two full chunks are sent and the third round
    // reads nothing. With two and a half, the short third chunk ends the loop below.
    if (filled == 0) break;
    Result<http::ClientResponse> resp =
        transferRequest(client, "PUT", url + "/chunks/" + std::to_string(index), buf.substr(0, filled));
    if (!resp.ok()) return resp.error();
    if (filled < buf.size()) break;
  }
  ArchiveHash h = hashArchive(archive_path);
  if (h.error) return h.error;
  TransferManifest m{h.sha256, h.size};
  // Sent after the last chunk. An upload that fails earlier never gets here, and the next attempt
  // starts again at chunk 0.
  Result<http::ClientResponse> sealed = transferRequest(client, "POST", url + "/complete", json::Encode(m));
  if (!sealed.ok()) return sealed.error();
  return Error();
}

Result<TransferManifest> downloadArchive(ControlClient& client, const std::string& url, const std::string& archive_path,
                                         int64_t allowance) {
  std::string head;
  Result<http::ClientResponse> resp =
      transferRequest(client, "GET", url + "/manifest", "", [&head](std::string_view b) {
        // The subtraction cannot wrap, because the sink stops the body as soon as head has reached
        // the limit.
        head.append(b.substr(0, kManifestLimit - head.size()));
        return head.size() < kManifestLimit ? Error() : ErrBodyEnough;
      });
  // Stopping at the limit is not a failure in itself; the decoding below judges what was
  // collected.
  if (!resp.ok() && !Is(resp.error(), ErrBodyEnough)) return resp.error();
  TransferManifest m;
  if (Error err = json::Decode(head, m)) return Errorf("transfer manifest: %w", err);
  // 64 is the length of a SHA-256 digest in hex. An empty archive is refused along with one above
  // the allowance.
  if (m.size < 1 || m.size > allowance || m.sha256.size() != 64) return ErrInvalidManifest;

  struct stat st {};
  if (::stat(archive_path.c_str(), &st) == 0) {
    ArchiveHash h = hashArchive(archive_path);
    // An archive kept by an earlier pass saves the download if size and digest both agree.
    // Otherwise a new one replaces it.
    if (h.error.ok() && h.sha256 == m.sha256 && h.size == m.size) return m;
  }

  const std::string partial = archive_path + ".partial";
  // The name is fixed, so O_TRUNC discards what an interrupted pass left; the chunks start at 0
  // again.
  int fd = ::open(partial.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return SystemError("create", partial);
  TempFile file(fd, partial);
  TransferDiskWriter disk{fd, m.size, 0};
  ossl::Sha256Stream hash;
  for (int64_t offset = 0; offset < m.size; offset += kTransferChunkBytes) {
    // For a size of two chunks and 5 bytes, the rounds expect a full chunk, a full chunk and 5,
    // under the indexes 0, 1 and 2.
    const int64_t expected = std::min(kTransferChunkBytes, m.size - offset);
    int64_t got = 0;
    bool longer = false;
    Error copy;
    Result<http::ClientResponse> chunk = transferRequest(
        client, "GET", url + "/chunks/" + std::to_string(offset / kTransferChunkBytes), "", [&](std::string_view b) {
          // Tested before writing, so surplus bytes reach neither the file nor the digest.
          if (got + static_cast<int64_t>(b.size()) > expected) {
            longer = true;
            return ErrBodyEnough;
          }
          if (Error err = disk.Write(b)) {
            copy = err;
            return err;
          }
          hash.Update(b);
          got += static_cast<int64_t>(b.size());
          return Error();
        });
    // The disk's own error goes first, so the caller gets it unchanged whatever the client made of
    // it.
    if (copy) return copy;
    if (!chunk.ok() && !Is(chunk.error(), ErrBodyEnough)) return chunk.error();
    if (longer || got != expected) return ErrChunkLength;
  }
  // Compared before Keep, so a file with the wrong content never gets the archive's name and is
  // removed with file.
  if (hash.HexDigest() != m.sha256) return ErrTransferChecksum;
  if (Error err = file.Keep(archive_path)) return err;
  return m;
}

Error persistTransferFile(const std::string& dir, const std::string& name, std::string_view text) {
  // Replaced, never truncated in place: a crash mid-write must not leave an
  // empty "binding", which a later pass would take for a replaced volume.
  FileWriteOptions opts;
  opts.mode = 0600;
  opts.temp_prefix = "." + name + ".tmp-";
  opts.sync_dir = true;
  return WriteFileAtomic(dir + "/" + name, text, opts);
}

Outcome applyDataTransfer(std::string_view spec_text, bool absent, const std::string& base, ControlClient& client,
                          const Sys& sys) {
  Result<Spec> spec = decodeSpec(spec_text);
  if (!spec.ok()) return Outcome::Failed(std::string(ErrInvalidSpec.message()));
  const std::string work = workDirOf(spec->root, spec->transfer_id);
  // Only the work folder goes; the volume is left alone. The spec must be valid even here, since
  // the folder's path comes from it.
  if (absent) {
    if (Error err = removeTree(work)) return failed(err);
    return Outcome::Converged();
  }
  // Without the mount, an import would clear and fill the plain folder under the mount point.
  if (!mounted(sys, spec->root)) return Outcome::Failed("data volume is not mounted");
  struct stat image {};
  if (::stat(spec->image_path.c_str(), &image) != 0) return Outcome::Failed("data image is unavailable");
  if (Error err = convergeLoopCapacity(spec->image_path, spec->root, "ext4", image.st_size)) return failed(err);
  Result<std::string> identity = volumeIdentity(spec->transfer_id, spec->image_path);
  if (!identity.ok()) return failed(identity.error());
  const std::string verified = "verified transfer " + spec->transfer_id;

  Result<std::string> done = ReadFile(work + "/done");
  // Comes before the service check, so a finished transfer stays converged after its service has
  // been started again.
  if (done.ok() && *done == *identity) return Outcome::Converged(verified);
  if (Error err = serviceInactive(spec->service)) return failed(err);
  if (Error err = mkdirAll(work)) return failed(err);
  Result<std::string> binding = ReadFile(work + "/binding");
  // A different identity means another file system now lies under the same work folder; its data
  // must not be treated as this transfer's leftovers.
  if (binding.ok() && *binding != *identity) {
    return Outcome::Failed("data volume was replaced; a new transfer is required");
  }
  const bool first_attempt = !binding.ok() && Is(binding.error(), ErrNoSuchFile);
  // Written before any data moves. If an import is cut off, the next pass finds the binding, is no
  // first attempt, and may clear the half-filled volume.
  if (Error err = persistTransferFile(work, "binding", *identity)) return failed(err);

  // Held until the function returns, on errors too, so it still covers the writing of "done".
  UnitTransferHold hold(spec->service);
  const std::string url = base + "/agent/transfers/" + spec->transfer_id;
  if (Error err = runTransfer(*spec, work, url, client, first_attempt)) return failed(err);
  // Written last: a pass cut off before this point is run again, not taken for finished.
  if (Error err = persistTransferFile(work, "done", *identity)) return failed(err);
  return Outcome::Converged(verified);
}

}  // namespace quarnel::agent
