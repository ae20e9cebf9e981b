// The "loop-volume" resource: a sparse image file formatted once, mounted
// through a loop device and listed in "/etc/fstab", grown in place while
// mounted when its size rises. Also the mount and capacity checks that the
// data-transfer step shares. Stateless; the programs run through execCmd and
// the fixed paths join the Sys root. Called from one task at a time per
// volume; nothing here locks.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "agent/executors.h"
#include "agent/sys.h"
#include "base/error.h"

namespace quarnel::agent {

inline constexpr int64_t kGiB = 1073741824;
// The largest size_gb whose size in bytes fits a signed 64-bit number.
inline constexpr int64_t kMaxVolumeGiB = 8589934591;

// True when a line of "/proc/mounts" has mount_point as its mount point.
bool mounted(const Sys& sys, std::string_view mount_point);

// The table line of a volume: image, mount point, type and " loop 0 0".
std::string FstabLine(std::string_view image, std::string_view mount_point, std::string_view fs);

// Adds line to "/etc/fstab" as a line of its own unless an equal whole line
// is there, or removes every equal whole line; the file is replaced
// atomically (mode 0644) and only when it changes.
Error fstabEnsure(const Sys& sys, std::string_view line, bool present);

// Makes the volume mounted at mount_point, which must be image's loop
// device, exactly target bytes: grows the image, the loop device and an ext4
// file system in place; refuses to shrink, and to grow another type.
Error convergeLoopCapacity(const std::string& image, const std::string& mount_point, const std::string& fs,
                           int64_t target);

// The size in bytes of the ext4 file system on device.
Result<int64_t> ext4Capacity(const std::string& device);

// Block size times block count from the header that dumpe2fs -h prints.
Result<int64_t> ParseExt4Capacity(std::string_view dumpe2fs_header);
// The backing file of device from losetup --json --list --output
// NAME,BACK-FILE, which must list exactly that one device.
Result<std::string> ParseLoopBackingFile(std::string_view losetup_json, std::string_view device);

Outcome applyLoopVolume(std::string_view spec, bool absent, const ExecutorEnv& env);

}  // namespace quarnel::agent
