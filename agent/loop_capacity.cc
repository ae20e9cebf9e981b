/*
 * Brings a loop-mounted volume to its declared state or removes it. applyLoopVolume decodes and
 * checks the JSON spec, then hands it to Ensure or Remove; Ensure creates or identifies the image,
 * mounts it, settles its capacity through convergeLoopCapacity and lists it in the table last. No
 * state is kept between calls: each pass looks at the files, the mount table and the output of
 * system programs again, so a pass that failed halfway can be repeated.
 */
#include "agent/loop_capacity.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <vector>

#include "base/files.h"
#include "base/json.h"
#include "base/random.h"
#include "base/strings.h"

namespace quarnel::agent {
namespace {

constexpr std::string_view kSpecMessage = "loop-volume spec needs image_path and mount_path";

// Fields missing from the JSON keep these defaults: empty paths fail the path check, size 0 fails
// the range check in Ensure, and an empty fs is replaced by "ext4".
struct LoopVolumeSpec {
  std::string image_path;
  std::string mount_path;
  int64_t size_gb = 0;
  std::string fs;
};
template <class F>
void JsonFields(F& f, LoopVolumeSpec& s) {
  f("image_path", s.image_path);
  f("mount_path", s.mount_path);
  f("size_gb", s.size_gb);
  f("fs", s.fs);
}

struct LoopDevice {
  std::string name;
  std::string back_file;
};
template <class F>
void JsonFields(F& f, LoopDevice& d) {
  f("name", d.name);
  f("back-file", d.back_file);
}
struct LoopDeviceList {
  std::vector<LoopDevice> loopdevices;
};
template <class F>
void JsonFields(F& f, LoopDeviceList& l) {
  f("loopdevices", l.loopdevices);
}

// Absolute, clean, not "/" and free of white space and control bytes: the
// paths become fields of the table and operands of programs run as root.
bool CleanAbsolutePath(std::string_view p) {
  if (p.size() < 2 || p.front() != '/' || p.back() == '/') return false;
  for (char c : p) {
    // The cast keeps bytes from 0x80 up, as in UTF-8 names, from turning negative where char is
    // signed and being refused as control bytes.
    if (static_cast<unsigned char>(c) <= ' ' || c == 0x7f) return false;
  }
  std::string_view rest = p.substr(1);
  while (!rest.empty()) {
    size_t slash = rest.find('/');
    std::string_view part = rest.substr(0, slash);
    // An empty part comes from a doubled slash, as in "/srv//v".
    if (part.empty() || part == "." || part == "..") return false;
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }
  return true;
}

// The file-system type names a program run as root ("mkfs." + fs).
bool ValidFsType(std::string_view fs) {
  if (fs.empty()) return false;
  for (char c : fs) {
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'))) return false;
  }
  return true;
}

// Reads errno, so it must run before any other call that can change it; CreateImage builds its
// truncate message before closing the file for that reason.
Error SystemError(std::string_view step, const std::string& path) {
  return Errorf("%s %s: %s", step, path, std::strerror(errno));
}

// "\040" and the like in a field of /proc/mounts.
std::string UnescapeMountField(std::string_view f) {
  auto octal = [](char c) { return c >= '0' && c <= '7'; };
  std::string out;
  for (size_t i = 0; i < f.size(); ++i) {
    // "\040" becomes 0*64 + 4*8 + 0 = 32, a space. A backslash without three octal digits after it
    // is copied as it stands.
    if (f[i] == '\\' && i + 3 < f.size() && octal(f[i + 1]) && octal(f[i + 2]) && octal(f[i + 3])) {
      out.push_back(static_cast<char>((f[i + 1] - '0') * 64 + (f[i + 2] - '0') * 8 + (f[i + 3] - '0')));
      i += 3;
      continue;
    }
    out.push_back(f[i]);
  }
  return out;
}

// Makes the formatted image under a temporary name and links it into place,
// so the image name only ever holds a whole file system and an image that
// appeared meanwhile is never overwritten. "" or the step's message.
std::string CreateImage(const std::string& image, const std::string& fs, int64_t target) {
  std::string dir = DirName(image);
  std::string base = image.substr(image.rfind('/') + 1);
  // The temporary file sits in the image's own directory because a hard link cannot cross file
  // systems.
  std::string tmp = dir + "/." + base + ".format-" + randHex(8);
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return MessageTail(SystemError("create", tmp).message());
  // Declared after the open succeeded, so it removes only a file made here. It runs on every
  // return from here on, success included: the image name is then a second link that keeps the
  // data.
  struct Unlink {
    const std::string& path;
    ~Unlink() { (void)::unlink(path.c_str()); }
  } remove_tmp{tmp};
  // Sets the length without writing data, which leaves the image sparse.
  if (::ftruncate(fd, target) != 0) {
    std::string message = MessageTail(SystemError("truncate", tmp).message());
    ::close(fd);
    return message;
  }
  if (::close(fd) != 0) return MessageTail(SystemError("close", tmp).message());
  ExecResult made = execCmd("mkfs." + fs, {"-q", tmp});
  if (!made.ok()) return "mkfs: " + MessageTail(made.output + " " + made.error.message());
  // link fails when the image name exists, where rename would replace it.
  if (::link(tmp.c_str(), image.c_str()) != 0)
    return MessageTail(Errorf("link %s %s: %s", tmp, image, std::strerror(errno)).message());
  return "";
}

// Tries the mount point alone first, which makes mount take image and options from the file-system
// table. A new volume is not listed yet, as Ensure adds the line last, so the second form names
// the image. On failure both outputs are reported.
std::string Mount(const std::string& image, const std::string& mount_point) {
  ExecResult by_table = execCmd("mount", {mount_point});
  if (by_table.ok()) return "";
  ExecResult by_loop = execCmd("mount", {"-o", "loop", image, mount_point});
  if (by_loop.ok()) return "";
  return "mount: " +
         MessageTail(std::string(TrimSpace(by_table.output)) + " / " + std::string(TrimSpace(by_loop.output)));
}

// Unmounts first, so a busy volume fails before its table line or image is touched. Steps already
// done count as success, which lets a removal be repeated: no mount, no line and ENOENT are all
// accepted. The mount directory is removed only if empty, and a failure there is ignored.
Outcome Remove(const Sys& sys, const LoopVolumeSpec& s) {
  if (mounted(sys, s.mount_path)) {
    ExecResult r = execCmd("umount", {s.mount_path});
    if (!r.ok()) return Outcome::Failed("umount: " + MessageTail(r.output));
  }
  if (Error err = fstabEnsure(sys, FstabLine(s.image_path, s.mount_path, s.fs), false))
    return Outcome::Failed(MessageTail(err.message()));
  if (::unlink(s.image_path.c_str()) != 0 && errno != ENOENT)
    return Outcome::Failed(MessageTail(SystemError("remove", s.image_path).message()));
  (void)::rmdir(s.mount_path.c_str());
  return Outcome::Converged();
}

Outcome Ensure(const Sys& sys, const LoopVolumeSpec& s) {
  if (s.size_gb < 1 || s.size_gb > kMaxVolumeGiB) return Outcome::Failed("size_gb is outside the supported range");
  // The range check above has to come first: the top value 8589934591 gives 9223372035781033984
  // bytes, and one more would overflow.
  int64_t target = s.size_gb * kGiB;
  bool was_mounted = mounted(sys, s.mount_path);
  if (Error err = mkdirUnderDeclared(s.mount_path)) return Outcome::Failed(MessageTail(err.message()));

  struct stat st {};
  if (::stat(s.image_path.c_str(), &st) != 0) {
    if (errno != ENOENT) return Outcome::Failed(MessageTail(SystemError("stat", s.image_path).message()));
    // Something is mounted but the image name is gone. A new image would not be the one in use, so
    // none is made.
    if (was_mounted) return Outcome::Failed("mounted volume has no matching image");
    if (Error err = requireDir(DirName(s.image_path))) return Outcome::Failed(MessageTail(err.message()));
    if (std::string failed = CreateImage(s.image_path, s.fs, target); !failed.empty()) return Outcome::Failed(failed);
  } else {
    // An existing image may hold data, so it is only identified, not formatted: no recognizable
    // type, or another type than requested, ends the pass before mounting.
    ExecResult type = execCmd("blkid", {"-o", "value", "-s", "TYPE", s.image_path});
    if (!type.ok() || TrimSpace(type.output).empty())
      return Outcome::Failed("cannot identify existing image filesystem; refusing to format");
    if (TrimSpace(type.output) != s.fs)
      return Outcome::Failed("existing image filesystem differs from requested filesystem");
  }

  if (!was_mounted) {
    if (std::string failed = Mount(s.image_path, s.mount_path); !failed.empty()) return Outcome::Failed(failed);
  }
  // Runs for volumes that were already mounted too, since mounted compares only the mount point
  // and not what is mounted there.
  if (Error err = convergeLoopCapacity(s.image_path, s.mount_path, s.fs, target))
    return Outcome::Failed(MessageTail(err.message()));
  // Last, so that a line is added for the next boot only once mount and capacity have been
  // verified.
  if (Error err = fstabEnsure(sys, FstabLine(s.image_path, s.mount_path, s.fs), true))
    return Outcome::Failed(MessageTail(err.message()));
  return Outcome::Converged();
}

}  // namespace

// Compares the whole second field of each line, unescaped. A table that cannot be read counts as
// not mounted.
bool mounted(const Sys& sys, std::string_view mount_point) {
  auto table = ReadFile(sys.Path("/proc/mounts"));
  if (!table.ok()) return false;
  std::string_view rest = *table;
  while (!rest.empty()) {
    size_t nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    size_t first = line.find(' ');
    if (first == std::string_view::npos) continue;
    std::string_view field = line.substr(first + 1);
    field = field.substr(0, field.find(' '));
    if (UnescapeMountField(field) == mount_point) return true;
  }
  return false;
}

std::string FstabLine(std::string_view image, std::string_view mount_point, std::string_view fs) {
  return std::string(image) + " " + std::string(mount_point) + " " + std::string(fs) + " loop 0 0";
}

Error fstabEnsure(const Sys& sys, std::string_view line, bool present) {
  std::string path = sys.Path("/etc/fstab");
  auto text = ReadFile(path);
  if (!text.ok()) return text.error();
  // Whole lines only: a substring would match inside another volume's line
  // ("/srv/a /m ..." inside "/data/srv/a /m ...").
  bool found = false;
  std::string kept;
  for (size_t pos = 0; pos < text->size();) {
    size_t nl = text->find('\n', pos);
    // The segment keeps its line feed, so the lines that stay are copied byte for byte; a last
    // line without one ends at the end of the text.
    size_t end = nl == std::string::npos ? text->size() : nl + 1;
    std::string_view segment(text->data() + pos, end - pos);
    std::string_view body = segment;
    if (body.ends_with('\n')) body.remove_suffix(1);
    if (body == line) {
      found = true;
    } else {
      kept.append(segment);
    }
    pos = end;
  }
  // Adding a line that is there, or removing one that is not, leaves the file alone. Duplicates
  // are therefore kept when present is true.
  if (found == present) return Error();
  std::string out;
  if (present) {
    out = *text;
    // Without this the new line would be joined to an unterminated last line.
    if (!out.empty() && out.back() != '\n') out.push_back('\n');
    out.append(line).push_back('\n');
  } else {
    out = std::move(kept);
  }
  FileWriteOptions opts;
  opts.mode = 0644;
  // Replaced, never rewritten in place: a torn table breaks the next boot.
  return WriteFileAtomic(path, out, opts);
}

Result<int64_t> ParseExt4Capacity(std::string_view header) {
  int64_t block_size = 0, block_count = 0;
  while (!header.empty()) {
    size_t nl = header.find('\n');
    std::string_view line = header.substr(0, nl);
    header = nl == std::string_view::npos ? std::string_view() : header.substr(nl + 1);
    size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    std::string_view name = TrimSpace(line.substr(0, colon));
    // Names must match in full, so "Reserved block count" is not taken for "Block count".
    int64_t* into = name == "Block size" ? &block_size : name == "Block count" ? &block_count : nullptr;
    if (into == nullptr) continue;
    std::string_view value = TrimSpace(line.substr(colon + 1));
    int64_t v = 0;
    // The number must fill the whole value: "4k" stores 0, which the check below refuses like a
    // missing field.
    auto r = std::from_chars(value.data(), value.data() + value.size(), v);
    *into = (r.ec == std::errc() && r.ptr == value.data() + value.size()) ? v : 0;
  }
  int64_t size = 0;
  // 4096 times 524288 gives 2147483648; a product beyond 64 bits is an error, not a wrapped size.
  if (block_size <= 0 || block_count <= 0 || __builtin_mul_overflow(block_size, block_count, &size))
    return Error::New("invalid filesystem capacity");
  return size;
}

Result<std::string> ParseLoopBackingFile(std::string_view losetup_json, std::string_view device) {
  LoopDeviceList list;
  if (json::Decode(losetup_json, list) || list.loopdevices.size() != 1 || list.loopdevices[0].name != device)
    return Error::New("cannot verify loop backing file");
  return list.loopdevices[0].back_file;
}

Result<int64_t> ext4Capacity(const std::string& device) {
  // The C locale keeps the field names in the English form that ParseExt4Capacity looks for.
  ExecResult r = execCmd("env", {"LC_ALL=C", "dumpe2fs", "-h", device});
  if (!r.ok()) return Errorf("read filesystem capacity: %s", TrimSpace(r.output));
  return ParseExt4Capacity(r.output);
}

// Follows the mount back to its device and the device to its backing file, and changes nothing
// until that file is known to be image. Growth then goes from the outside in: image file, loop
// device, file system, each needing the room of the one before.
Error convergeLoopCapacity(const std::string& image, const std::string& mount_point, const std::string& fs,
                           int64_t target) {
  ExecResult found = execCmd("findmnt", {"--noheadings", "--output", "SOURCE", "--mountpoint", mount_point});
  if (!found.ok()) return Errorf("cannot identify mounted volume: %s", TrimSpace(found.output));
  std::string source(TrimSpace(found.output));
  if (!source.starts_with("/dev/loop") || source.find_first_of(" \t\n") != std::string::npos)
    return Error::New("mount is not a loop device");
  ExecResult listed = execCmd("losetup", {"--json", "--list", "--output", "NAME,BACK-FILE", source});
  if (!listed.ok()) return Errorf("cannot identify loop backing file: %s", TrimSpace(listed.output));
  auto backing = ParseLoopBackingFile(listed.output, source);
  if (!backing.ok()) return backing.error();

  struct stat back {
  }, img{};
  if (::stat(backing->c_str(), &back) != 0) return SystemError("stat", *backing);
  if (::stat(image.c_str(), &img) != 0) return SystemError("stat", image);
  // Device and inode are compared instead of paths, so another path to the same file is accepted.
  if (!S_ISREG(img.st_mode) || back.st_dev != img.st_dev || back.st_ino != img.st_ino)
    return Error::New("mount belongs to a different image");
  if (target < img.st_size) return Error::New("refusing to shrink existing volume");

  // For other types the image length stands for the capacity; only an exact match converges.
  if (fs != "ext4") {
    if (img.st_size != target) return Error::New("online growth only supports ext4");
    return Error();
  }
  if (img.st_size < target && ::truncate(image.c_str(), target) != 0)
    return Errorf("grow image: %w", Error::New(std::strerror(errno)));
  ExecResult refreshed = execCmd("losetup", {"--set-capacity", source});
  if (!refreshed.ok()) return Errorf("refresh loop capacity: %s", TrimSpace(refreshed.output));
  auto size = ext4Capacity(source);
  if (!size.ok()) return size.error();
  // Decided by the file system's own size, not the image's, so a pass that stopped after growing
  // the image is completed by the next one.
  if (*size < target) {
    ExecResult grown = execCmd("resize2fs", {source});
    if (!grown.ok()) return Errorf("grow filesystem: %s", TrimSpace(grown.output));
    size = ext4Capacity(source);
    if (!size.ok()) return size.error();
  }
  if (*size != target) return Errorf("filesystem capacity is %d, expected %d", *size, target);
  return Error();
}

Outcome applyLoopVolume(std::string_view spec_json, bool absent, const ExecutorEnv& env) {
  LoopVolumeSpec spec;
  if (json::Decode(spec_json, spec)) return Outcome::Failed(std::string(kSpecMessage));
  if (spec.fs.empty()) spec.fs = "ext4";
  if (!CleanAbsolutePath(spec.image_path) || !CleanAbsolutePath(spec.mount_path) || !ValidFsType(spec.fs))
    return Outcome::Failed(std::string(kSpecMessage));
  return absent ? Remove(env.sys, spec) : Ensure(env.sys, spec);
}

}  // namespace quarnel::agent
