/*
 * Tests the volume code on two levels. The files fixture points Sys at a temporary root and covers
 * what needs no device: refused specs, the mount table, the file-system table and the clean-up
 * after a failed format. Plain tests cover the two parsers. The device fixture makes real loop
 * volumes in a private mount namespace, and is skipped where the programs or privileges for that
 * are missing; its Volume helper registers each image and mount point so that TearDown can undo
 * them.
 */
#include "agent/loop_capacity.h"

#include <linux/capability.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>

#include "agent/testing/tempdir.h"
#include "agent/testing/volumes.h"
#include "base/strings.h"

namespace quarnel::agent {
namespace {

namespace fs = std::filesystem;

using testing::ReadAll;

std::string Spec(const std::string& image, const std::string& mount_point, const std::string& size_gb,
                 const std::string& fs = "") {
  std::string s =
      R"({"v":1,"image_path":")" + image + R"(","mount_path":")" + mount_point + R"(","size_gb":)" + size_gb;
  if (!fs.empty()) s += R"(,"fs":")" + fs + "\"";
  return s + "}";
}

// A fixture root with an empty mount table and a file-system table: what
// runs without devices.
class LoopVolumeFilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    (void)dir_.Write("root/proc/mounts", "");
    (void)dir_.Write("root/etc/fstab", "");
    // Image and mount paths are not joined to the Sys root, so the volumes of these tests live in
    // "srv" beside it, while the two tables are read below "root".
    fs::create_directories(dir_ / "srv");
    sys_.root = dir_ / "root";
  }
  std::string FstabPath() const { return dir_ / "root/etc/fstab"; }

  testing::TempDir dir_;
  Sys sys_;
};

TEST_F(LoopVolumeFilesTest, RefusesSpecsBeforeTouchingAnything) {
  const std::string kSpec = "loop-volume spec needs image_path and mount_path";
  const std::string kRange = "size_gb is outside the supported range";
  const std::string img = dir_ / "srv/v.img";
  const std::string mnt = dir_ / "srv/v";
  struct Case {
    std::string spec;
    std::string message;
  };
  const Case cases[] = {
      {"{", kSpec},
      {R"({"v":1,"mount_path":")" + mnt + R"(","size_gb":1})", kSpec},
      {R"({"v":1,"image_path":")" + img + R"(","size_gb":1})", kSpec},
      {R"({"v":1,"image_path":5,"mount_path":")" + mnt + R"(","size_gb":1})", kSpec},
      {Spec(img, mnt, "1.5"), kSpec},
      {Spec(img, mnt, "\"1\""), kSpec},
      {Spec(img, mnt, "1e3"), kSpec},
      {Spec(img, mnt, "99999999999999999999"), kSpec},
      {Spec("srv/v.img", mnt, "1"), kSpec},
      {Spec(img, "srv/v", "1"), kSpec},
      {Spec(img, "/", "1"), kSpec},
      {Spec(img, mnt + "/", "1"), kSpec},
      {Spec(img, dir_ / "srv/./v", "1"), kSpec},
      {Spec(img, dir_ / "srv/../v", "1"), kSpec},
      {Spec(img, dir_ / "srv//v", "1"), kSpec},
      {Spec(dir_ / "srv/v 2.img", mnt, "1"), kSpec},
      {Spec(img, dir_ / "srv/v\\tx", "1"), kSpec},
      {Spec(img, dir_ / "srv/v\\nx", "1"), kSpec},
      {Spec(img, dir_ / "srv/v\\u0000x", "1"), kSpec},
      {Spec(img, mnt, "1", "ext4 -E root_owner"), kSpec},
      {Spec(img, mnt, "1", "../../bin/sh"), kSpec},
      {Spec(img, mnt, "1", "EXT4"), kSpec},
      {Spec(img, mnt, "0"), kRange},
      {Spec(img, mnt, "-1"), kRange},
      {Spec(img, mnt, "8589934592"), kRange},
      {R"({"v":1,"image_path":")" + img + R"(","mount_path":")" + mnt + R"("})", kRange},
  };
  for (const Case& c : cases) {
    Outcome o = applyLoopVolume(c.spec, false, ExecutorEnv{sys_});
    EXPECT_FALSE(o.converged) << c.spec;
    EXPECT_EQ(o.message, c.message) << c.spec;
    // Removal checks the same paths and type; it does not read the size.
    if (c.message == kSpec) {
      EXPECT_EQ(applyLoopVolume(c.spec, true, ExecutorEnv{sys_}).message, kSpec) << c.spec;
    }
  }
  // No refused spec may have made a mount directory or a temporary image, or written to the table.
  EXPECT_TRUE(fs::is_empty(dir_ / "srv"));
  EXPECT_EQ(ReadAll(FstabPath()), "");
}

TEST_F(LoopVolumeFilesTest, TheAgentsTableServesTheType) {
  // Size 0 gives a message that comes from Ensure alone, so seeing it shows that the type is wired
  // to this executor, and the call still returns before changing anything.
  Outcome o = dispatchResource(AgentExecutors(ExecutorEnv{sys_}), "loop-volume",
                               Spec(dir_ / "srv/v.img", dir_ / "srv/v", "0"), false);
  EXPECT_FALSE(o.converged);
  EXPECT_EQ(o.message, "size_gb is outside the supported range");
}

TEST_F(LoopVolumeFilesTest, UndeclaredFoldersAndAFailedFormatLeaveNothingBehind) {
  // The mount point's parent is missing, which Ensure finds before it looks at the image.
  Outcome o = applyLoopVolume(Spec(dir_ / "srv/v.img", dir_ / "gone/v", "1"), false, ExecutorEnv{sys_});
  EXPECT_FALSE(o.converged);
  EXPECT_EQ(o.message, "directory " + (dir_ / "gone") + " is missing — the plan must declare it before this step");

  // Here the mount point can be made and the image's directory is the missing one, so "srv/v"
  // exists afterwards and is removed before the next case.
  o = applyLoopVolume(Spec(dir_ / "gone/v.img", dir_ / "srv/v", "1"), false, ExecutorEnv{sys_});
  EXPECT_EQ(o.message, "directory " + (dir_ / "gone") + " is missing — the plan must declare it before this step");

  // A type without its formatting program: the sparse temporary image goes.
  fs::remove(dir_ / "srv/v");
  o = applyLoopVolume(Spec(dir_ / "srv/v.img", dir_ / "srv/v", "1", "nosuchfs"), false, ExecutorEnv{sys_});
  EXPECT_FALSE(o.converged);
  // The prefix shows that the pass got as far as formatting, so the temporary image had been
  // created by then.
  EXPECT_TRUE(o.message.starts_with("mkfs: ")) << o.message;
  std::vector<std::string> left;
  for (const auto& e : fs::directory_iterator(dir_ / "srv")) left.push_back(e.path().filename().string());
  // Only the mount directory remains, made before the format was tried; the temporary image would
  // show up here as a second name.
  EXPECT_EQ(left, std::vector<std::string>{"v"});
}

TEST_F(LoopVolumeFilesTest, MountedReadsTheMountPointField) {
  (void)dir_.Write("root/proc/mounts",
                   "/dev/loop0 /srv/a ext4 rw,relatime 0 0\n"
                   "/dev/loop1 /srv/with\\040space ext4 rw 0 0\n"
                   "tmpfs /tmp tmpfs rw 0 0");
  struct Case {
    const char* mount_point;
    bool mounted;
  };
  // The false cases are near misses: a parent and a child of a mount point, the device and type
  // fields, and the first half of a name with an escaped space. "/tmp" stands on a last line
  // without a line feed.
  const Case cases[] = {
      {"/srv/a", true},    {"/srv/with space", true}, {"/tmp", true},       {"/srv", false},
      {"/srv/a/b", false}, {"/dev/loop0", false},     {"/srv/with", false}, {"ext4", false},
  };
  for (const Case& c : cases) EXPECT_EQ(mounted(sys_, c.mount_point), c.mounted) << c.mount_point;
  fs::remove(dir_ / "root/proc/mounts");
  // A missing table is read as nothing mounted, not as an error.
  EXPECT_FALSE(mounted(sys_, "/srv/a"));
}

TEST_F(LoopVolumeFilesTest, TheTableHoldsTheLineAsAWholeLine) {
  const std::string line = FstabLine("/srv/a", "/m", "ext4");
  ASSERT_EQ(line, "/srv/a /m ext4 loop 0 0");
  // Contains the whole of line as its ending, so a search for a substring would wrongly find it.
  const std::string longer = "/data/srv/a /m ext4 loop 0 0";
  struct Case {
    std::string before;
    bool present;
    std::string after;
  };
  // Each case gives the table before, the wanted state and the table after. A trailing space makes
  // a different line; an equal last line without a line feed counts as present and is left without
  // one; removal takes both copies of a duplicate.
  const Case cases[] = {
      {"", true, line + "\n"},
      {"# t\n", true, "# t\n" + line + "\n"},
      {"# t", true, "# t\n" + line + "\n"},
      {longer + "\n", true, longer + "\n" + line + "\n"},
      {line + " \n", true, line + " \n" + line + "\n"},
      {"# t\n" + line + "\n", true, "# t\n" + line + "\n"},
      {line, true, line},
      {"a\n" + line + "\nb\n" + line + "\n", false, "a\nb\n"},
      {longer + "\n" + line + "\n", false, longer + "\n"},
      {"a\n" + line, false, "a\n"},
      {line + "\nb", false, "b"},
      {"a\n", false, "a\n"},
  };
  for (const Case& c : cases) {
    (void)dir_.Write("root/etc/fstab", c.before);
    // Starts from a mode other than the 0644 of a rewritten file, so the mode tells whether the
    // file was replaced.
    fs::permissions(FstabPath(), fs::perms(0600));
    struct stat before {};
    ASSERT_EQ(::stat(FstabPath().c_str(), &before), 0);
    EXPECT_TRUE(fstabEnsure(sys_, line, c.present).ok()) << c.before;
    EXPECT_EQ(ReadAll(FstabPath()), c.after) << c.before;
    struct stat after {};
    ASSERT_EQ(::stat(FstabPath().c_str(), &after), 0);
    bool changed = c.after != c.before;
    // A change replaces the file (a new inode, mode 0644); no change writes nothing.
    EXPECT_EQ(after.st_ino != before.st_ino, changed) << c.before;
    EXPECT_EQ(after.st_mode & 0777, changed ? 0644u : 0600u) << c.before;
  }
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir_ / "root/etc")) names.push_back(e.path().filename().string());
  // The atomic write must leave no temporary file beside the table.
  EXPECT_EQ(names, std::vector<std::string>{"fstab"});

  fs::remove(FstabPath());
  // A table that cannot be read is an error both ways: it is neither created for a new line nor
  // taken as proof that a line is gone.
  EXPECT_FALSE(fstabEnsure(sys_, line, true).ok());
  EXPECT_FALSE(fstabEnsure(sys_, line, false).ok());
}

TEST(Ext4Capacity, ReadsBlockSizeTimesBlockCount) {
  // Holds "Reserved block count", "Free blocks" and "Fragment size" as well, which must not be
  // taken for the two wanted fields.
  const std::string header =
      "dumpe2fs 1.47.0 (5-Feb-2023)\n"
      "Filesystem volume name:   <none>\n"
      "Last mounted on:          /srv/a\n"
      "Filesystem features:      has_journal ext_attr resize_inode dir_index\n"
      "Block count:              524288\n"
      "Reserved block count:     26214\n"
      "Free blocks:              500000\n"
      "Block size:               4096\n"
      "Fragment size:            4096\n";
  struct Case {
    std::string text;
    int64_t size;  // 0: "invalid filesystem capacity"
  };
  // The header gives 524288 * 4096 = 2147483648. Two negative values would multiply to a positive
  // size, so each sign is checked by itself. With 4096-byte blocks, 2251799813685247 is the
  // largest count whose product still fits 64 bits.
  const Case cases[] = {
      {header, 2147483648},
      {"Block size: 1024\nBlock count: 1048576", 1073741824},
      {"Block size:4096\r\nBlock count:\t262144\r\n", 1073741824},
      {"Block size: 4096\n", 0},
      {"Block count: 262144\n", 0},
      {"Block size: 4k\nBlock count: 262144\n", 0},
      {"Block size: 0\nBlock count: 262144\n", 0},
      {"Block size: -4096\nBlock count: -262144\n", 0},
      {"Block size: 4096\nBlock count: 9223372036854775807\n", 0},
      {"Block size: 4096\nBlock count: 2251799813685247\n", 9223372036854771712},
      {"", 0},
  };
  for (const Case& c : cases) {
    auto size = ParseExt4Capacity(c.text);
    if (c.size == 0) {
      ASSERT_FALSE(size.ok()) << c.text;
      EXPECT_EQ(size.error().message(), "invalid filesystem capacity");
    } else {
      ASSERT_TRUE(size.ok()) << c.text << size.error().message();
      EXPECT_EQ(*size, c.size) << c.text;
    }
  }
}

TEST(LoopBackingFile, AcceptsExactlyTheOneDeviceAsked) {
  const std::string one = R"({"loopdevices":[{"name":"/dev/loop3","back-file":"/srv/a.img"}]})";
  auto back = ParseLoopBackingFile(one, "/dev/loop3");
  ASSERT_TRUE(back.ok()) << back.error().message();
  EXPECT_EQ(*back, "/srv/a.img");
  // "/dev/loop30" only begins with the asked name; no device, two entries, an object in place of
  // the list, empty text and plain error text are refused with the same message.
  const char* refused[] = {
      R"({"loopdevices":[{"name":"/dev/loop30","back-file":"/srv/a.img"}]})",
      R"({"loopdevices":[]})",
      R"({"loopdevices":[{"name":"/dev/loop3","back-file":"/a"},{"name":"/dev/loop3","back-file":"/b"}]})",
      R"({"loopdevices":{"name":"/dev/loop3"}})",
      "",
      "losetup: /dev/loop3: failed",
  };
  for (const char* text : refused) {
    auto r = ParseLoopBackingFile(text, "/dev/loop3");
    ASSERT_FALSE(r.ok()) << text;
    EXPECT_EQ(r.error().message(), "cannot verify loop backing file") << text;
  }
}

// Real volumes: root, loop devices and the programs, in a private mount
// namespace whose /etc is a private copy (so "/etc/fstab" can be replaced by
// rename without touching the host's). Every mount and loop device made is
// undone in TearDown, also after a failed check.
class LoopVolumeDeviceTest : public ::testing::Test {
 protected:
  // Every step that can skip comes before the bind over /etc. Later tests write "/etc/fstab", so a
  // failed bind is a fatal failure that keeps the test body from running.
  void SetUp() override {
    if (std::string missing =
            testing::MissingVolumeFacility("mkfs.ext4 mkfs.ext2 losetup dumpe2fs resize2fs findmnt blkid mount umount");
        !missing.empty()) {
      GTEST_SKIP() << missing;
    }
    if (std::string why = testing::EnterPrivateMounts(); !why.empty()) GTEST_SKIP() << why;
    std::string bound = testing::BindPrivateEtc(dir_ / "etc");
    ASSERT_EQ(bound, "");
    // Set only after the bind worked. TearDown also runs after a skip or a failure here, and must
    // then leave /etc mounted as it is.
    etc_bound_ = true;
    fs::create_directories(dir_ / "srv");
  }

  // Undone in reverse order of dependence: mounts first, then the loop devices they held, and /etc
  // last, because the umount program runs while the private copy is still in place.
  void TearDown() override {
    for (const std::string& mp : mount_points_) {
      // Mounts can be stacked on one mount point, so it is unmounted until the table no longer
      // lists it, five times at most. A busy mount is detached lazily.
      for (int i = 0; i < 5 && mounted(sys_, mp); ++i) {
        if (!execCmd("umount", {mp}).error.ok()) (void)execCmd("umount", {"-l", mp});
      }
    }
    for (const std::string& image : images_) {
      // Catches devices that outlived their mount, for example after a lazy unmount.
      for (const std::string& dev : testing::LoopDevicesOf(image)) (void)execCmd("losetup", {"-d", dev});
    }
    if (etc_bound_) (void)::umount2("/etc", MNT_DETACH);
  }

  // A volume of this test: cleaned up whatever happens.
  std::pair<std::string, std::string> Volume(const std::string& name) {
    // Registered before anything exists, so a test that fails halfway is cleaned up too; names
    // that were not used cost nothing in TearDown.
    images_.push_back(dir_ / ("srv/" + name + ".img"));
    mount_points_.push_back(dir_ / ("srv/" + name));
    return {images_.back(), mount_points_.back()};
  }
  Outcome Apply(const std::string& spec, bool absent = false) {
    return applyLoopVolume(spec, absent, ExecutorEnv{sys_});
  }
  // The device behind a mount point. Equal values before and after a pass are the tests' evidence
  // that the volume was not moved to another device.
  static std::string Source(const std::string& mount_point) {
    return std::string(
        TrimSpace(execCmd("findmnt", {"--noheadings", "--output", "SOURCE", "--mountpoint", mount_point}).output));
  }
  // Empty when blkid recognizes no file system.
  static std::string Type(const std::string& image) {
    return std::string(TrimSpace(execCmd("blkid", {"-o", "value", "-s", "TYPE", image}).output));
  }
  // Gives -1 when the file cannot be measured, which no expected size equals.
  static int64_t Length(const std::string& path) {
    std::error_code ec;
    auto n = fs::file_size(path, ec);
    return ec ? -1 : static_cast<int64_t>(n);
  }
  // Counts equal whole lines, so a duplicate shows as 2 and a longer line that contains the text
  // is not counted.
  static int TableLines(const std::string& line) {
    int n = 0;
    std::string text = ReadAll("/etc/fstab");
    std::string_view rest = text;
    while (!rest.empty()) {
      size_t nl = rest.find('\n');
      if (rest.substr(0, nl) == line) ++n;
      rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    }
    return n;
  }
  // Makes a 1 GiB image outside the code under test, to stand for one found on disk. An empty mkfs
  // leaves it blank, without a file system.
  void Format(const std::string& image, const std::string& mkfs) {
    std::ofstream(image).close();
    ASSERT_EQ(::truncate(image.c_str(), kGiB), 0);
    if (!mkfs.empty()) {
      ExecResult r = execCmd(mkfs, {"-q", image});
      ASSERT_TRUE(r.error.ok()) << r.output;
    }
  }

  testing::TempDir dir_;
  Sys sys_;  // the real root, inside the private namespace
  bool etc_bound_ = false;
  std::vector<std::string> images_, mount_points_;
};

TEST_F(LoopVolumeDeviceTest, CreatesFormatsMountsAndListsAVolumeAndASecondPassChangesNothing) {
  auto [image, mp] = Volume("a");
  const std::string spec = Spec(image, mp, "1");
  Outcome o = Apply(spec);
  ASSERT_TRUE(o.converged) << o.message;
  EXPECT_EQ(o.message, "");

  struct stat st {};
  ASSERT_EQ(::stat(image.c_str(), &st), 0);
  EXPECT_EQ(st.st_size, kGiB);
  // st_blocks counts units of 512 bytes, so less than 256 MiB of the 1 GiB may be allocated.
  EXPECT_LT(st.st_blocks * 512, kGiB / 4) << "the image is not sparse";
  EXPECT_EQ(Type(image), "ext4");
  EXPECT_TRUE(mounted(sys_, mp));
  std::string source = Source(mp);
  EXPECT_TRUE(source.starts_with("/dev/loop")) << source;
  auto capacity = ext4Capacity(source);
  ASSERT_TRUE(capacity.ok()) << capacity.error().message();
  EXPECT_EQ(*capacity, kGiB);
  EXPECT_EQ(TableLines(image + " " + mp + " ext4 loop 0 0"), 1);
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir_ / "srv")) names.push_back(e.path().filename().string());
  // Directory order is unspecified, hence the sort. Two names only: no temporary image is left.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"a", "a.img"}));

  // A file inside the volume would be lost if the second pass formatted again, and the inode
  // checked below would change if the image were replaced.
  std::ofstream(mp + "/kept") << "data";
  std::string table = ReadAll("/etc/fstab");
  o = Apply(spec);
  EXPECT_TRUE(o.converged) << o.message;
  struct stat again {};
  ASSERT_EQ(::stat(image.c_str(), &again), 0);
  EXPECT_EQ(again.st_ino, st.st_ino);
  EXPECT_EQ(Source(mp), source);
  EXPECT_EQ(ReadAll(mp + "/kept"), "data");
  EXPECT_EQ(ReadAll("/etc/fstab"), table);
}

TEST_F(LoopVolumeDeviceTest, GrowsInPlaceWhileMounted) {
  if (!testing::HasCapability(CAP_SYS_RESOURCE)) GTEST_SKIP() << "online ext4 growth needs CAP_SYS_RESOURCE";
  auto [image, mp] = Volume("a");
  ASSERT_TRUE(Apply(Spec(image, mp, "1")).converged);
  std::string source = Source(mp);
  // Written before growth, to show that the data outlives it.
  std::ofstream(mp + "/kept") << "data";

  Outcome o = Apply(Spec(image, mp, "2"));
  ASSERT_TRUE(o.converged) << o.message;
  EXPECT_EQ(Length(image), 2147483648);
  EXPECT_EQ(Source(mp), source) << "remounted";
  EXPECT_EQ(ReadAll(mp + "/kept"), "data");
  // The image's length alone would not prove growth: the file system has to report the new 2 *
  // 1073741824 bytes as well.
  auto capacity = ext4Capacity(source);
  ASSERT_TRUE(capacity.ok()) << capacity.error().message();
  EXPECT_EQ(*capacity, 2147483648);
  // At the right size already, a further pass has to converge too.
  EXPECT_TRUE(Apply(Spec(image, mp, "2")).converged);
}

TEST_F(LoopVolumeDeviceTest, RefusesToShrink) {
  auto [image, mp] = Volume("a");
  ASSERT_TRUE(Apply(Spec(image, mp, "2")).converged);
  // The target of 1073741824 bytes is below the image's 2147483648, and the refusal comes before
  // any change, so length and mount stay as they were.
  Outcome o = Apply(Spec(image, mp, "1"));
  EXPECT_FALSE(o.converged);
  EXPECT_EQ(o.message, "refusing to shrink existing volume");
  EXPECT_EQ(Length(image), 2147483648);
  EXPECT_TRUE(mounted(sys_, mp));
}

TEST_F(LoopVolumeDeviceTest, AnExistingImageIsNeverFormattedAgain) {
  auto [image, mp] = Volume("a");
  Format(image, "mkfs.ext2");
  // The type is compared before mounting, which is why the volume must still be unmounted after
  // the refusal.
  Outcome o = Apply(Spec(image, mp, "1", "ext4"));
  EXPECT_FALSE(o.converged);
  EXPECT_EQ(o.message, "existing image filesystem differs from requested filesystem");
  EXPECT_EQ(Type(image), "ext2");
  EXPECT_FALSE(mounted(sys_, mp));

  auto [blank, blank_mp] = Volume("blank");
  Format(blank, "");
  // A blank image is refused just like one of unknown content: an existing file is not taken as
  // free to format.
  o = Apply(Spec(blank, blank_mp, "1", "ext4"));
  EXPECT_EQ(o.message, "cannot identify existing image filesystem; refusing to format");
  EXPECT_EQ(Type(blank), "");
}

TEST_F(LoopVolumeDeviceTest, AnExt2VolumeConvergesAtItsSizeAndRefusesGrowth) {
  auto [image, mp] = Volume("a");
  Outcome o = Apply(Spec(image, mp, "1", "ext2"));
  ASSERT_TRUE(o.converged) << o.message;
  EXPECT_EQ(Type(image), "ext2");
  EXPECT_EQ(TableLines(image + " " + mp + " ext2 loop 0 0"), 1);
  // With another type than ext4 a repeated pass converges on the image's length alone.
  EXPECT_TRUE(Apply(Spec(image, mp, "1", "ext2")).converged);

  o = Apply(Spec(image, mp, "2", "ext2"));
  EXPECT_FALSE(o.converged);
  EXPECT_EQ(o.message, "online growth only supports ext4");
  // The refusal comes before the image is enlarged, so it keeps its old length.
  EXPECT_EQ(Length(image), kGiB);
}

TEST_F(LoopVolumeDeviceTest, SomethingElseMountedOnTheMountPointIsRefused) {
  auto [a, a_mp] = Volume("a");
  auto [b, b_mp] = Volume("b");
  // Both volumes are applied once to get formatted images and mount directories, then unmounted so
  // that other things can be put on a's mount point.
  ASSERT_TRUE(Apply(Spec(a, a_mp, "1")).converged);
  ASSERT_TRUE(Apply(Spec(b, b_mp, "1")).converged);
  ASSERT_TRUE(execCmd("umount", {a_mp}).error.ok());
  ASSERT_TRUE(execCmd("umount", {b_mp}).error.ok());

  fs::create_directories(dir_ / "other");
  // A bind mount has a source that does not begin with "/dev/loop", and is refused for that.
  ASSERT_TRUE(execCmd("mount", {"--bind", dir_ / "other", a_mp}).error.ok());
  Outcome o = Apply(Spec(a, a_mp, "1"));
  EXPECT_FALSE(o.converged);
  EXPECT_EQ(o.message, "mount is not a loop device");
  ASSERT_TRUE(execCmd("umount", {a_mp}).error.ok());

  // b's image on a's mount point.
  ASSERT_TRUE(execCmd("mount", {"-o", "loop", b, a_mp}).error.ok());
  // Asks for 2 GiB on purpose: if growth started before the image was checked, one of the two
  // lengths below would change.
  o = Apply(Spec(a, a_mp, "2"));
  EXPECT_FALSE(o.converged);
  EXPECT_EQ(o.message, "mount belongs to a different image");
  EXPECT_EQ(Length(a), kGiB);
  EXPECT_EQ(Length(b), kGiB);

  // b's image is still mounted on a_mp while c's image does not exist, so Ensure has to stop
  // before creating one.
  auto [c, c_mp] = Volume("c");
  o = Apply(Spec(c, a_mp, "1"));
  EXPECT_EQ(o.message, "mounted volume has no matching image");
  EXPECT_FALSE(fs::exists(c));
}

TEST_F(LoopVolumeDeviceTest, TheLineJoinsATableWithoutAFinalLineBreakAndComesBackByItsMountPoint) {
  auto [image, mp] = Volume("a");
  const std::string line = image + " " + mp + " ext4 loop 0 0";
  // No line feed at the end: the volume's line has to start on a line of its own.
  const std::string before = "# static table\n/dev/root / ext4 defaults 0 1";
  { std::ofstream("/etc/fstab", std::ios::trunc) << before; }
  ASSERT_TRUE(Apply(Spec(image, mp, "1")).converged);
  EXPECT_EQ(ReadAll("/etc/fstab"), before + "\n" + line + "\n");
  // Read through the fixture's directory instead of /etc, which shows that the replaced table
  // landed in the private copy.
  EXPECT_EQ(ReadAll(dir_ / "etc/fstab"), before + "\n" + line + "\n") << "not the private copy";

  // Unmounted but still listed, so the next pass can mount it by its mount point from the table,
  // and must not add the line a second time.
  ASSERT_TRUE(execCmd("umount", {mp}).error.ok());
  Outcome o = Apply(Spec(image, mp, "1"));
  EXPECT_TRUE(o.converged) << o.message;
  EXPECT_TRUE(mounted(sys_, mp));
  EXPECT_EQ(ReadAll("/etc/fstab"), before + "\n" + line + "\n");
}

TEST_F(LoopVolumeDeviceTest, RemovalUnmountsDetachesAndDeletesButKeepsLongerLines) {
  auto [image, mp] = Volume("a");
  ASSERT_TRUE(Apply(Spec(image, mp, "1")).converged);
  ASSERT_EQ(testing::LoopDevicesOf(image).size(), 1u);
  const std::string line = image + " " + mp + " ext4 loop 0 0";
  // Ends with the volume's whole line; removal must leave it in the table.
  const std::string longer = "/data" + line;
  { std::ofstream("/etc/fstab", std::ios::app) << longer << "\n"; }

  Outcome o = Apply(Spec(image, mp, "1"), true);
  ASSERT_TRUE(o.converged) << o.message;
  EXPECT_FALSE(mounted(sys_, mp));
  EXPECT_FALSE(fs::exists(image));
  // The directory is empty once the volume is unmounted, so it is removed with it.
  EXPECT_FALSE(fs::exists(mp));
  EXPECT_EQ(TableLines(line), 0);
  EXPECT_EQ(TableLines(longer), 1);
  // The kernel lets go of an auto-clearing loop device when its last user
  // closes it; allow it a moment on a loaded machine.
  for (int i = 0; i < 100 && !testing::LoopDevicesOf(image).empty(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_TRUE(testing::LoopDevicesOf(image).empty());

  // A second removal finds no mount, no line and no image, and still converges.
  o = Apply(Spec(image, mp, "1"), true);
  EXPECT_TRUE(o.converged) << o.message;
}

}  // namespace
}  // namespace quarnel::agent
