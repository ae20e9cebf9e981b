// The cold archive and its restore in temporary trees, the service check
// over the fake systemctl, and the step's checks that come before any
// volume is touched.
#include "agent/data_transfer.h"

#include <archive.h>
#include <archive_entry.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>

#include "agent/commands.h"
#include "agent/testing/fake_node.h"
#include "agent/testing/tempdir.h"
#include "base/files.h"

namespace quarnel::agent {
namespace {

namespace fs = std::filesystem;

// Sizes in these tests are binary: kMiB serves as an allowance, as a block length and in credit
// arithmetic, and is 64-bit so that products such as 12 * kMiB do not go through int.
constexpr int64_t kMiB = 1048576;

// What the restore reads of an entry.
struct EntryView {
  std::string name;
  char type = '?';  // '0', '1', '2', '5' or '?'
  int64_t size = 0;
  // Filled for hard links only. A symbolic link would show as type '?' with no target.
  std::string link;
  // Lets EXPECT_EQ compare whole vectors, so a test checks the order of entries as well as their
  // fields.
  bool operator==(const EntryView&) const = default;
};
// gtest finds this operator through the argument's namespace and uses it to print entries when a
// comparison fails, so it has to stay in the same namespace as EntryView.
std::ostream& operator<<(std::ostream& o, const EntryView& e) {
  return o << "{" << e.name << " " << e.type << " " << e.size << " " << e.link << "}";
}

// Reads headers only; asking for the next header skips the data of the current entry. An archive
// that cannot be opened is reported as a test failure and gives an empty list.
std::vector<EntryView> readEntries(const std::string& path) {
  std::vector<EntryView> out;
  archive* a = archive_read_new();
  // Tar is the one format enabled and no decompression filter is, so the reader expects the bytes
  // of a plain tar.
  archive_read_support_format_tar(a);
  if (archive_read_open_filename(a, path.c_str(), 10240) != ARCHIVE_OK) {
    ADD_FAILURE() << "open " << path << ": " << archive_error_string(a);
    archive_read_free(a);
    return out;
  }
  archive_entry* e = nullptr;
  // An entry that comes with a warning is still usable and is kept. The end of the archive and
  // every worse result stop the loop, so an archive damaged midway shows up as a shorter list than
  // the test wants.
  for (int rc; (rc = archive_read_next_header(a, &e)) == ARCHIVE_OK || rc == ARCHIVE_WARN;) {
    EntryView v;
    v.name = archive_entry_pathname(e);
    v.size = archive_entry_size(e);
    // Has to come before the file type tests: a hard link entry can also report the regular file
    // type, and would then be taken for '0' and lose its target.
    if (archive_entry_hardlink(e) != nullptr) {
      v.type = '1';
      v.link = archive_entry_hardlink(e);
    } else if (archive_entry_filetype(e) == AE_IFDIR) {
      v.type = '5';
    } else if (archive_entry_filetype(e) == AE_IFREG) {
      v.type = '0';
    }
    out.push_back(v);
  }
  archive_read_free(a);
  return out;
}

// An entry of a hand-made archive.
struct MadeEntry {
  std::string name;
  mode_t type = AE_IFREG;
  std::string data;
  std::string hardlink;
  std::string symlink;
  int64_t size = -1;  // -1: data's size
};

MadeEntry File(std::string name, std::string data) {
  MadeEntry m;
  m.name = std::move(name);
  m.data = std::move(data);
  return m;
}
MadeEntry Dir(std::string name) {
  MadeEntry m;
  m.name = std::move(name);
  m.type = AE_IFDIR;
  m.size = 0;
  return m;
}
// The type stays AE_IFREG. The hardlink field is what makes libarchive write a link entry, and the
// size of 0 says that no data follows the header.
MadeEntry HardLink(std::string name, std::string target) {
  MadeEntry m;
  m.name = std::move(name);
  m.hardlink = std::move(target);
  m.size = 0;
  return m;
}
// For entry types the export itself refuses to write, such as AE_IFIFO, or AE_IFLNK together with
// a target in symlink.
MadeEntry Special(std::string name, mode_t type, std::string symlink = "") {
  MadeEntry m;
  m.name = std::move(name);
  m.type = type;
  m.symlink = std::move(symlink);
  m.size = 0;
  return m;
}

// Returns void because ASSERT_EQ leaves the function with a plain return. The caller goes on after
// such a failure, which still fails the test.
void makeArchive(const std::string& path, const std::vector<MadeEntry>& entries) {
  archive* a = archive_write_new();
  archive_write_set_format_pax_restricted(a);
  ASSERT_EQ(archive_write_open_filename(a, path.c_str()), ARCHIVE_OK) << archive_error_string(a);
  for (const MadeEntry& m : entries) {
    archive_entry* e = archive_entry_new();
    // The name goes in as given, without normalising, which is how "../escaped" or an absolute
    // path gets into a test archive.
    archive_entry_copy_pathname(e, m.name.c_str());
    archive_entry_set_filetype(e, m.type);
    archive_entry_set_perm(e, 0644);
    archive_entry_set_size(e, m.size >= 0 ? m.size : static_cast<int64_t>(m.data.size()));
    if (!m.hardlink.empty()) archive_entry_copy_hardlink(e, m.hardlink.c_str());
    if (!m.symlink.empty()) archive_entry_copy_symlink(e, m.symlink.c_str());
    // libarchive's codes fall as they get worse (OK is 0, WARN -20, FAILED -25), so "at least
    // WARN" accepts a success or a warning and nothing else.
    EXPECT_GE(archive_write_header(a, e), ARCHIVE_WARN) << m.name << ": " << archive_error_string(a);
    if (!m.data.empty()) archive_write_data(a, m.data.data(), m.data.size());
    archive_entry_free(e);
  }
  // Closing writes the end-of-archive blocks and the last padding, so the file is complete only
  // after this call.
  archive_write_close(a);
  archive_write_free(a);
}

// Lists one level, hidden names included, sorted because directory order is unspecified. A folder
// that cannot be opened gives an empty list instead of an exception, through the error_code
// overloads.
std::vector<std::string> namesIn(const std::string& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    out.push_back(it->path().filename().string());
  }
  std::sort(out.begin(), out.end());
  return out;
}

// Every path below root with its type, permission bits and content.
std::map<std::string, std::string> treeOf(const std::string& root) {
  std::map<std::string, std::string> out;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
    // Keys are relative to root so that the maps of two different trees can be compared key by
    // key.
    const std::string rel = fs::relative(it->path(), root).string();
    struct stat st {};
    ::lstat(it->path().c_str(), &st);
    std::string v = S_ISDIR(st.st_mode) ? "dir " : "file ";
    // The mode is printed in decimal: a folder with mode 0700 reads "dir 448", and a file with
    // mode 0400 starts "file 256". Expected strings must be built with std::to_string as well.
    v += std::to_string(st.st_mode & 07777);
    if (S_ISREG(st.st_mode)) v += " " + *ReadFile(it->path());
    out[rel] = v;
  }
  return out;
}

// Repeatable content: the same n and seed give the same bytes, with values from 0 to 250. With
// seed 1 the first byte is 1 and the second is (1 + 7919) % 251 = 139.
std::string bytesOf(size_t n, int seed) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((seed + i * 7919 + (i >> 10)) % 251);
  return s;
}

// The volume and the archive live in sibling folders, "vol" and "work". That keeps the archive out
// of the tree being exported, and lets a test list "work" to see whether a failed export left
// something behind.
class ColdArchiveTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(dir_ / "vol");
    fs::create_directories(dir_ / "work");
  }
  std::string Vol(const std::string& rel = "") const { return rel.empty() ? dir_ / "vol" : dir_ / ("vol/" + rel); }
  std::string Archive() const { return dir_ / "work/snapshot.tar"; }
  // Builds the service check handed to export and restore. It counts its calls in checks_, so
  // tests can tell how far an operation got, and answers with check_error_, which means success
  // until a test sets it. The lambda holds this and must not outlive the fixture.
  TransferCheck Check() {
    return [this] {
      ++checks_;
      return check_error_;
    };
  }
  // The default allowance is 1 GiB, far above what the tests write, so size limits matter only
  // where a test passes its own.
  Error Export(int64_t allowance = 1 << 30) { return writeColdArchive(Vol(), Archive(), allowance, true, Check()); }
  // Restores the archive at path into target, its hash taken as expected.
  Error Restore(const std::string& target, const std::string& path, int64_t allowance = 1 << 30, bool first = true) {
    // Hashing the very file that is restored makes the checksum match, so a refusal seen through
    // this helper comes from a later check. Tests of the checksum call restoreColdArchive
    // directly.
    ArchiveHash h = hashArchive(path);
    EXPECT_TRUE(h.error.ok()) << h.error.message();
    return restoreColdArchive(target, path, h.sha256, h.size, allowance, first, Check());
  }

  testing::TempDir dir_;
  int checks_ = 0;
  Error check_error_;
};

// Names are sorted within each folder and a folder's content follows it at once. Sorting full
// paths would differ: '-' is below '/' in ASCII, so "a-b" would come before "a/b/". The same
// reserved names appear at the top level and under sub/, and only the top-level ones may be
// missing from the archive.
TEST_F(ColdArchiveTest, EntriesComeInWalkOrderAndOnlyTopLevelNamesAreSkipped) {
  dir_.Write("vol/b", "bb");
  dir_.Write("vol/a/z", "z");
  dir_.Write("vol/a/b/c", "ccc");
  dir_.Write("vol/a-b", "");
  dir_.Write("vol/sub/lost+found/x", "x");
  dir_.Write("vol/sub/.quarnel-x", "q");
  dir_.Write("vol/lost+found/y", "y");
  dir_.Write("vol/.quarnel-transfer-t/binding", "id");
  dir_.Write("vol/.quarnel-restore/r", "r");
  ASSERT_FALSE(Export());
  // An export consults the service check exactly once; other tests count on this when they compare
  // checks_ after a restore.
  EXPECT_EQ(checks_, 1);
  const std::vector<EntryView> want = {
      {"a/", '5', 0, ""},
      {"a/b/", '5', 0, ""},
      {"a/b/c", '0', 3, ""},
      {"a/z", '0', 1, ""},
      {"a-b", '0', 0, ""},
      {"b", '0', 2, ""},
      {"sub/", '5', 0, ""},
      {"sub/.quarnel-x", '0', 1, ""},
      {"sub/lost+found/", '5', 0, ""},
      {"sub/lost+found/x", '0', 1, ""},
  };
  EXPECT_EQ(readEntries(Archive()), want);
  // Only the finished archive is left in its folder.
  EXPECT_EQ(namesIn(dir_ / "work"), std::vector<std::string>{"snapshot.tar"});
}

TEST_F(ColdArchiveTest, IrregularFilesAreRefusedAndLeaveNoArchive) {
  struct Case {
    std::string what;
    std::function<void(const std::string&)> make;
    std::string message;
  };
  const Case cases[] = {
      {"symbolic link", [](const std::string& p) { ASSERT_EQ(::symlink("/etc/passwd", p.c_str()), 0); },
       "unsupported snapshot entry d/odd"},
      {"named pipe", [](const std::string& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); },
       "unsupported snapshot entry d/odd"},
      {"symbolic link to a folder", [](const std::string& p) { ASSERT_EQ(::symlink("/tmp", p.c_str()), 0); },
       "unsupported snapshot entry d/odd"},
  };
  for (const Case& c : cases) {
    // Each case starts from a fresh volume, so the odd entry of the previous case cannot cause the
    // refusal.
    fs::remove_all(Vol());
    // An ordinary file that sorts before d, so the volume also holds content that could be
    // archived ahead of the refused entry.
    dir_.Write("vol/a", "a");
    fs::create_directories(Vol("d"));
    c.make(Vol("d/odd"));
    Error err = Export();
    EXPECT_EQ(err.message(), c.message) << c.what;
    // An empty listing rules out a partial or temporary file as well as snapshot.tar.
    EXPECT_EQ(namesIn(dir_ / "work"), std::vector<std::string>{}) << c.what;
  }
  // A root that is not a directory.
  EXPECT_EQ(writeColdArchive(dir_.Write("plain", "x"), Archive(), kMiB, true, Check()).message(),
            "snapshot root is not a directory");
}

// The name met first in walk order carries the data. "d/second" comes before "top", so it gets the
// 12 bytes and "top" becomes the link, although "top" was created first. A restore can then find
// the link's target already in place.
TEST_F(ColdArchiveTest, TwoNamesOfOneFileAreOneEntryWithDataAndOneHardLink) {
  dir_.Write("vol/top", "shared bytes");
  fs::create_directories(Vol("d"));
  ASSERT_EQ(::link(Vol("top").c_str(), Vol("d/second").c_str()), 0);
  ASSERT_FALSE(Export());
  const std::vector<EntryView> want = {{"d/", '5', 0, ""}, {"d/second", '0', 12, ""}, {"top", '1', 0, "d/second"}};
  EXPECT_EQ(readEntries(Archive()), want);

  fs::create_directories(dir_ / "restored");
  ASSERT_FALSE(Restore(dir_ / "restored", Archive()));
  struct stat a {
  }, b{};
  ASSERT_EQ(::stat((dir_ / "restored/top").c_str(), &a), 0);
  ASSERT_EQ(::stat((dir_ / "restored/d/second").c_str(), &b), 0);
  // The same inode shows that the link was restored as a link and not as a copy. A link count of
  // exactly 2 shows that no further name, for instance in the staging folder, still holds the
  // file.
  EXPECT_EQ(a.st_ino, b.st_ino);
  EXPECT_EQ(a.st_nlink, 2u);
  EXPECT_EQ(*ReadFile(dir_ / "restored/top"), "shared bytes");
}

TEST_F(ColdArchiveTest, TheAllowanceBoundsFileSizesAndArchiveBytes) {
  struct Case {
    std::vector<std::pair<std::string, size_t>> files;
    int64_t allowance;
    std::string message;  // "" when it succeeds
  };
  // Two limits with two messages: one on the sum of file sizes, one on the bytes of the archive.
  // For 95000 bytes, the header (512), padded data (95232) and end blocks (1024) make 96768, which
  // full 10240-byte records raise to 102400, above 100000. For 1000 bytes the same sum is 2560,
  // raised to 10240: an allowance of 10240 is just enough and 10239 is not.
  const Case cases[] = {
      // The files fit; headers and padding do not.
      {{{"a", 95000}}, 100000, "snapshot exceeds transfer allocation"},
      // The second file no longer fits beside the first.
      {{{"a", 60000}, {"b", 60000}}, 100000, "snapshot exceeds allocation"},
      {{{"a", 100001}}, 100000, "snapshot exceeds allocation"},
      // Header, data and end blocks fill one 10240-byte record.
      {{{"a", 1000}}, 10240, ""},
      {{{"a", 1000}}, 10239, "snapshot exceeds transfer allocation"},
  };
  for (const Case& c : cases) {
    fs::remove_all(Vol());
    // A case that succeeds leaves its snapshot.tar, which would spoil the listing of the next one.
    fs::remove_all(dir_ / "work");
    fs::create_directories(dir_ / "work");
    for (const auto& [name, n] : c.files) dir_.Write("vol/" + name, bytesOf(n, 1));
    Error err = Export(c.allowance);
    EXPECT_EQ(std::string(err.message()), c.message) << c.allowance;
    EXPECT_EQ(namesIn(dir_ / "work"),
              c.message.empty() ? std::vector<std::string>{"snapshot.tar"} : std::vector<std::string>{})
        << c.allowance;
  }
}

// The check's error must reach the caller with its text unchanged, and the archive must not appear
// even though its content was valid.
TEST_F(ColdArchiveTest, AServiceThatStartedFailsTheExportBeforeTheArchiveIsClosed) {
  dir_.Write("vol/a", "a");
  check_error_ = Error::New("data transfer requires a stopped service; app.service is active");
  EXPECT_EQ(Export().message(), check_error_.message());
  EXPECT_EQ(namesIn(dir_ / "work"), std::vector<std::string>{});
}

TEST_F(ColdArchiveTest, ARoundTripGivesTheSameBytesWithModesCutToTheOwner) {
  // 3145745 bytes: several MiB, so the data does not fit a single small buffer, and no multiple of
  // 512, so the last tar block needs padding.
  dir_.Write("vol/big.bin", bytesOf(3 * kMiB + 17, 3));
  dir_.Write("vol/empty", "");
  dir_.Write("vol/etc/app.conf", "port=1\n");
  dir_.Write("vol/etc/secret", "k");
  dir_.Write("vol/bin/run", "#!/bin/sh\n");
  fs::create_directories(Vol("empty-dir"));
  dir_.Write("vol/sub/.quarnel-kept", "nested names are data");
  fs::permissions(Vol("etc/app.conf"), fs::perms(0644));
  fs::permissions(Vol("etc/secret"), fs::perms(0400));
  fs::permissions(Vol("bin/run"), fs::perms(0755));
  fs::permissions(Vol("etc"), fs::perms(0755));
  ASSERT_FALSE(Export());

  const std::string target = dir_ / "target";
  // The target may hold lost+found on a first import. The file inside shows later that the restore
  // leaves the folder and its content alone.
  fs::create_directories(target + "/lost+found");
  dir_.Write("target/lost+found/#123", "fsck");
  // A fixed mask keeps the resulting modes independent of the environment. It is put back before
  // the first ASSERT, which could otherwise leave the test with the process mask changed.
  const mode_t old_mask = ::umask(022);
  Error err = Restore(target, Archive());
  ::umask(old_mask);
  ASSERT_FALSE(err) << err.message();
  EXPECT_EQ(checks_, 3);  // after export; before the volume is emptied and before the swap

  std::map<std::string, std::string> source = treeOf(Vol());
  std::map<std::string, std::string> restored = treeOf(target);
  // Taking out the two entries that belong to the target both proves they survived and leaves a
  // map that must equal the source. The size comparison below catches extra paths, the loop
  // catches missing or changed ones.
  EXPECT_EQ(restored.erase("lost+found"), 1u);
  EXPECT_EQ(restored.erase("lost+found/#123"), 1u);
  ASSERT_EQ(restored.size(), source.size());
  for (const auto& [rel, v] : source) {
    struct stat st {};
    ::lstat((Vol() + "/" + rel).c_str(), &st);
    // Folders come back as 0700 whatever they were. Files keep only the owner's bits: 0644 becomes
    // 0600, 0755 becomes 0700 and 0400 stays 0400.
    const mode_t want = S_ISDIR(st.st_mode) ? 0700 : (st.st_mode & 0700);
    std::string expected = std::string(S_ISDIR(st.st_mode) ? "dir " : "file ") + std::to_string(want);
    if (S_ISREG(st.st_mode)) expected += " " + *ReadFile(Vol() + "/" + rel);
    EXPECT_EQ(restored[rel], expected) << rel;
  }
  EXPECT_FALSE(fs::exists(target + "/.quarnel-restore"));
}

TEST_F(ColdArchiveTest, AFirstImportRefusesAVolumeWithContent) {
  dir_.Write("vol/new", "new");
  ASSERT_FALSE(Export());
  const std::string target = dir_ / "target";
  dir_.Write("target/b", "old");
  dir_.Write("target/a/x", "old");
  fs::create_directories(target + "/lost+found");
  // The message names "a" although "b" was written first. lost+found is not counted as content.
  EXPECT_EQ(Restore(target, Archive()).message(), "target volume is not empty (a); refusing a first import");
  EXPECT_EQ(namesIn(target), (std::vector<std::string>{"a", "b", "lost+found"}));
  // The one call is the export's: the refusal comes before the restore asks for the service state,
  // and before it changes the target.
  EXPECT_EQ(checks_, 1);

  // A retry replaces whatever an earlier attempt left.
  ASSERT_FALSE(Restore(target, Archive(), 1 << 30, false));
  EXPECT_EQ(namesIn(target), (std::vector<std::string>{"lost+found", "new"}));

  // A leftover staging folder alone does not count as content.
  fs::remove_all(target);
  dir_.Write("target/.quarnel-restore/half", "h");
  ASSERT_FALSE(Restore(target, Archive()));
  EXPECT_EQ(namesIn(target), (std::vector<std::string>{"new"}));
}

TEST_F(ColdArchiveTest, AnArchiveThatDoesNotMatchItsHashIsNotRestored) {
  dir_.Write("vol/a", "a");
  ASSERT_FALSE(Export());
  ArchiveHash h = hashArchive(Archive());
  ASSERT_FALSE(h.error);
  EXPECT_EQ(h.size, static_cast<int64_t>(fs::file_size(Archive())));
  const std::string target = dir_ / "target";
  dir_.Write("target/keep", "k");
  // Swaps the first hex digit for a different one whatever it was, so the hash keeps its length
  // and form and is still wrong.
  std::string other = h.sha256;
  other[0] = other[0] == '0' ? '1' : '0';
  EXPECT_EQ(restoreColdArchive(target, Archive(), other, h.size, kMiB, false, Check()).message(),
            "snapshot checksum mismatch");
  // The right hash with a wrong size must fail too: both values are compared.
  EXPECT_EQ(restoreColdArchive(target, Archive(), h.sha256, h.size + 1, kMiB, false, Check()).message(),
            "snapshot checksum mismatch");
  // These calls pass first as false, which would allow replacing content. That "keep" is still
  // there shows that the hash is checked before the volume is emptied.
  EXPECT_EQ(namesIn(target), std::vector<std::string>{"keep"});
  EXPECT_EQ(checks_, 1);  // the export's only
  EXPECT_FALSE(hashArchive(dir_ / "missing").error.ok());
}

TEST_F(ColdArchiveTest, MaliciousArchivesNeverWriteOutsideTheStagingFolder) {
  struct Case {
    std::string what;
    std::vector<MadeEntry> entries;
    std::string message;
    int64_t allowance = kMiB;
  };
  // Paths are judged by where they lead, so a leading "./" does not hide a reserved name. A hard
  // link must point to a regular file that an earlier entry has restored, which rules out folders
  // and names that come later. In the last two cases 2000 bytes meet an allowance of 1999, once in
  // a single file and once as 1000 + 1000, so the limit applies to the running total.
  const Case cases[] = {
      {"dot-dot", {File("../escaped", "x")}, "unsafe archive path"},
      {"dot-dot inside", {File("a/../../escaped", "x")}, "unsafe archive path"},
      {"absolute", {File("/tmp/escaped", "x")}, "unsafe archive path"},
      {"the root itself", {Dir(".")}, "unsafe archive path"},
      {"a reserved name", {File(".quarnel-x", "x")}, "unsafe archive path"},
      {"the staging folder", {File("./.quarnel-restore/x", "x")}, "unsafe archive path"},
      {"a symbolic link", {Special("l", AE_IFLNK, "/etc")}, "unsupported archive entry"},
      {"a named pipe", {Special("p", AE_IFIFO)}, "unsupported archive entry"},
      {"a link that climbs out", {HardLink("h", "../../etc/passwd")}, "unsafe archive link"},
      {"an absolute link", {HardLink("h", "/etc/passwd")}, "unsafe archive link"},
      {"a link to a reserved name", {HardLink("h", ".quarnel-restore")}, "unsafe archive link"},
      {"a link to a folder", {Dir("d"), HardLink("h", "d")}, "invalid archive link target"},
      {"a link to a name not yet restored",
       {HardLink("h", "later"), File("later", "x")},
       "invalid archive link target"},
      {"a file over the allowance",
       {File("big", std::string(2000, 'b'))},
       "expanded snapshot exceeds allocation",
       1999},
      {"files over the allowance together",
       {File("a", std::string(1000, 'a')), File("b", std::string(1000, 'b'))},
       "expanded snapshot exceeds allocation",
       1999},
  };
  for (const Case& c : cases) {
    // The index of the case gives each its own parent folder. A file that climbed out of the
    // volume would appear there next to evil.tar and vol.
    const std::string parent = dir_ / ("m-" + std::to_string(&c - cases));
    const std::string target = parent + "/vol";
    fs::create_directories(target);
    const std::string path = parent + "/evil.tar";
    makeArchive(path, c.entries);
    // Restore hashes the hand-made archive itself, so the checksum passes and the refusal has to
    // come from the checks on entries.
    EXPECT_EQ(Restore(target, path, c.allowance).message(), c.message) << c.what;
    EXPECT_EQ(namesIn(parent), (std::vector<std::string>{"evil.tar", "vol"})) << c.what;
    // Nothing left the staging folder.
    EXPECT_EQ(namesIn(target), std::vector<std::string>{".quarnel-restore"}) << c.what;
  }
  // The same sizes exactly at the allowance restore.
  const std::string parent = dir_ / "fits";
  fs::create_directories(parent + "/vol");
  // 1000 + 999 = 1999 bytes, so the allowance is inclusive. Success also removes the staging
  // folder, which the failed cases above leave in place.
  makeArchive(parent + "/ok.tar", {File("a", std::string(1000, 'a')), File("b", std::string(999, 'b'))});
  EXPECT_FALSE(Restore(parent + "/vol", parent + "/ok.tar", 1999));
  EXPECT_EQ(namesIn(parent + "/vol"), (std::vector<std::string>{"a", "b"}));
}

TEST(PersistTransferFile, ReplacesTheFileInsteadOfTruncatingIt) {
  testing::TempDir dir;
  ASSERT_FALSE(persistTransferFile(dir.path(), "binding", "t1:uuid-a"));
  EXPECT_EQ(*ReadFile(dir / "binding"), "t1:uuid-a");
  struct stat st {};
  ASSERT_EQ(::stat((dir / "binding").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // A second name of the old file sees it unchanged: the new text went into
  // a new file, so no moment exists at which "binding" is empty.
  ASSERT_EQ(::link((dir / "binding").c_str(), (dir / "old").c_str()), 0);
  ASSERT_FALSE(persistTransferFile(dir.path(), "binding", "t1:uuid-b"));
  EXPECT_EQ(*ReadFile(dir / "binding"), "t1:uuid-b");
  EXPECT_EQ(*ReadFile(dir / "old"), "t1:uuid-a");
  // Only the two known names remain, so no temporary file of the replacement is left behind.
  EXPECT_EQ(namesIn(dir.path()), (std::vector<std::string>{"binding", "old"}));
  // A missing folder is an error; it is not created.
  EXPECT_FALSE(persistTransferFile(dir / "missing", "binding", "x").ok());
}

TEST(ServiceInactive, OnlyAnInactiveUnitPasses) {
  testing::FakeNode node(QUARNEL_AGENT_FAKES);
  struct Case {
    std::string state;  // "" : the show subcommand fails
    std::string message;
  };
  // Only "inactive" passes, after surrounding white space is trimmed. "failed" and "activating"
  // are refused like "active", and a state that cannot be read counts as a refusal, not as
  // stopped.
  const Case cases[] = {
      {"inactive\n", ""},
      {"  inactive \n", ""},
      {"active\n", "data transfer requires a stopped service; app.service is active"},
      {"failed\n", "data transfer requires a stopped service; app.service is failed"},
      {"activating\n", "data transfer requires a stopped service; app.service is activating"},
      {"", "service state unavailable: Failed to show: fake failure"},
  };
  for (const Case& c : cases) {
    if (c.state.empty()) {
      node.Set("fail-show", "");
    } else {
      // The fake keeps its settings between iterations, so the failure switch is cleared here and
      // the cases can stand in any order.
      node.Unset("fail-show");
      node.Set("state-app.service", c.state);
    }
    EXPECT_EQ(std::string(serviceInactive("app.service").message()), c.message) << c.state;
  }
  // The unit comes after "--", so a name cannot pass for an option.
  EXPECT_NE(node.Take("systemctl").find("show --property=ActiveState --value -- app.service\n"), std::string::npos);
}

// The step's own checks: what it refuses before it reads a volume.
class DataTransferStepTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The step reads the mount table below sys_.root. An empty table means that no volume counts
    // as mounted until a test writes a line.
    dir_.Write("root/proc/mounts", "");
    sys_.root = dir_ / "root";
    fs::create_directories(dir_ / "srv/vol");
  }
  // Values are pasted into the JSON without escaping. That lets max_bytes carry any token, such as
  // 1.5 or a quoted "5", but a backslash in a value must arrive already escaped for JSON. The
  // image path is always srv/vol.img, which the fixture does not create.
  std::string Spec(const std::string& id, const std::string& root, const std::string& service,
                   const std::string& max_bytes = "1048576", const std::string& mode = "export") {
    return R"({"v":1,"transfer_id":")" + id + R"(","mode":")" + mode + R"(","root":")" + root + R"(","image_path":")" +
           (dir_ / "srv/vol.img") + R"(","service":")" + service + R"(","max_bytes":)" + max_bytes + "}";
  }
  // No test here starts a server behind this URL; the outcomes compared come from the step's own
  // checks.
  Outcome Apply(const std::string& spec, bool absent = false) {
    return applyDataTransfer(spec, absent, "http://127.0.0.1:1", client_, sys_);
  }

  testing::TempDir dir_;
  Sys sys_;
  ControlClient client_;
};

TEST_F(DataTransferStepTest, InvalidSpecsAreRefused) {
  const std::string root = dir_ / "srv/vol";
  // The limits at work: an id has 1 to 96 characters and no dot or slash; the root is absolute and
  // does not resolve to "/", which "/a/.." does; the service ends in ".service" and has no slash
  // or backslash; max_bytes is a positive whole JSON number, not a string.
  const std::string cases[] = {
      "{",
      "[]",
      Spec("", root, "app.service"),
      Spec(std::string(97, 'a'), root, "app.service"),
      Spec("mig.1", root, "app.service"),
      Spec("mig/1", root, "app.service"),
      Spec("m1", "/", "app.service"),
      Spec("m1", "//", "app.service"),
      Spec("m1", "/.", "app.service"),
      Spec("m1", "/a/..", "app.service"),
      Spec("m1", "srv/vol", "app.service"),
      Spec("m1", root, "app"),
      Spec("m1", root, "a/b.service"),
      Spec("m1", root, "a\\\\b.service"),
      Spec("m1", root, "app.service", "0"),
      Spec("m1", root, "app.service", "-5"),
      Spec("m1", root, "app.service", "\"5\""),
      Spec("m1", root, "app.service", "1.5"),
      R"({"transfer_id":"m1","root":")" + root +
          R"(","image_path":"srv/vol.img","service":"app.service",)"
          R"("max_bytes":5})",
  };
  for (const std::string& spec : cases) {
    // Removal gets the same validation, because the folder it deletes is named after the id in the
    // spec.
    for (bool absent : {false, true}) {
      Outcome o = Apply(spec, absent);
      EXPECT_FALSE(o.converged) << spec;
      EXPECT_EQ(o.message, "invalid data transfer spec") << spec;
    }
  }
  EXPECT_EQ(namesIn(dir_ / "srv"), std::vector<std::string>{"vol"});
}

// The work folder lies beside the volume and is named after the id. The id of 96 characters is the
// longest accepted, one less than the 97 refused above. The mount table is empty here, so removal
// does not depend on a mounted volume.
TEST_F(DataTransferStepTest, RemovalDropsTheWorkFolderAndConvergesWithoutOne) {
  const std::string spec = Spec(std::string(96, 'A'), dir_ / "srv/vol", "app.service");
  const std::string work = dir_ / ("srv/.quarnel-transfer-" + std::string(96, 'A'));
  dir_.Write("srv/.quarnel-transfer-" + std::string(96, 'A') + "/snapshot.tar", "x");
  // Belongs to another transfer: removal must match the whole id, not just the common prefix.
  dir_.Write("srv/.quarnel-transfer-other/binding", "x");
  Outcome o = Apply(spec, true);
  EXPECT_TRUE(o.converged) << o.message;
  EXPECT_EQ(o.message, "");
  EXPECT_FALSE(fs::exists(work));
  EXPECT_TRUE(fs::exists(dir_ / "srv/.quarnel-transfer-other/binding"));
  // A second removal finds nothing to delete and still converges, so the step can be repeated.
  o = Apply(spec, true);
  EXPECT_TRUE(o.converged) << o.message;
}

TEST_F(DataTransferStepTest, AVolumeThatIsNotMountedIsRefused) {
  // A trailing slash names the same folder but is not the mount table's text.
  dir_.Write("root/proc/mounts", "/dev/loop0 " + (dir_ / "srv/vol") + " ext4 rw 0 0\n");
  // The root is compared with the mount table as text, so the extra slash is enough for a refusal.
  Outcome o = Apply(Spec("m1", dir_ / "srv/vol/", "app.service"));
  EXPECT_FALSE(o.converged);
  EXPECT_EQ(o.message, "data volume is not mounted");
  // Without the slash the mount check passes and the step gets as far as the image, which does not
  // exist. The different message proves that the table line was matched.
  o = Apply(Spec("m1", dir_ / "srv/vol", "app.service"));
  EXPECT_EQ(o.message, "data image is unavailable");
  // Neither refusal created a work folder beside the volume.
  EXPECT_EQ(namesIn(dir_ / "srv"), std::vector<std::string>{"vol"});
}

// Host space: a tmpfs of this test's own mount namespace holds the archive.
class TransferSpaceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to mount a tmpfs";
    // The new namespace stays with the process after this test, and so would the mounts made in
    // it.
    if (::unshare(CLONE_NEWNS) != 0)
      GTEST_SKIP() << "needs a private mount namespace (unshare -m): " << std::strerror(errno);
    // A new namespace inherits the propagation of its mounts. Where "/" is shared, a tmpfs mounted
    // here would also appear outside, so this must come before Mount().
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
      GTEST_SKIP() << "cannot make mounts private: " << std::strerror(errno);
    fs::create_directories(dir_ / "small");
  }
  void TearDown() override {
    // Runs before dir_ is destroyed, so the temporary tree is removed without the tmpfs on top.
    // The lazy unmount works even if a file there is still open. After a skip in SetUp, mounted_
    // is false and nothing is unmounted.
    if (mounted_) ::umount2((dir_ / "small").c_str(), MNT_DETACH);
  }
  void Mount(const std::string& size) {
    ASSERT_EQ(::mount("tmpfs", (dir_ / "small").c_str(), "tmpfs", 0, ("size=" + size).c_str()), 0)
        << std::strerror(errno);
    // Reached only if the mount succeeded, because ASSERT_EQ returns from this helper first.
    mounted_ = true;
  }

  testing::TempDir dir_;
  bool mounted_ = false;
};

TEST_F(TransferSpaceTest, ArchivesLeaveAQuarterGibibyteFree) {
  Mount("1m");
  dir_.Write("vol/a", "a");
  // The whole tmpfs is 1 MiB, below the 256 MiB that must stay free, so even a one-byte file is
  // refused although the allowance would cover it.
  Error err = writeColdArchive(dir_ / "vol", dir_ / "small/snapshot.tar", kMiB, true, [] { return Error(); });
  EXPECT_EQ(err.message(), "insufficient host space for data transfer");
  EXPECT_EQ(namesIn(dir_ / "small"), std::vector<std::string>{});
}

TEST_F(TransferSpaceTest, TheFreeSpaceIsReadAgainAfterEightMebibytes) {
  // 16 MiB above the reserve: the first read grants only 8 MiB of it.
  Mount(std::to_string(256 + 16) + "m");
  const std::string path = dir_ / "small/out";
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT, 0600);
  ASSERT_GE(fd, 0);
  // The credit starts at 0, so the first Write has to read the free space before it writes. The
  // allowance of 1 GiB is too large to be what stops the loop below.
  TransferDiskWriter w{fd, 1 << 30, 0};
  const std::string block = bytesOf(kMiB, 5);
  ASSERT_FALSE(w.Write(block));
  EXPECT_EQ(w.credit, kTransferCreditBytes - kMiB);
  // Someone else takes 12 MiB of the 15 MiB still above the reserve.
  dir_.Write("small/other", std::string(12 * kMiB, 'o'));
  Error err;
  // Counts successful writes, the one above included. The credit left is 7 MiB, so writes 2 to 8
  // go through without a new look at the disk. The ninth reads it again: 8 + 12 = 20 MiB of 272
  // are used, 252 are free, less than the 256 to keep, and it fails.
  int written = 1;
  while (written < 16 && !(err = w.Write(block))) ++written;
  EXPECT_EQ(err.message(), "insufficient host space for data transfer");
  EXPECT_EQ(written, 8);
  // The refused ninth block is not charged against the allowance.
  EXPECT_EQ(w.remaining, (1 << 30) - 8 * kMiB);
  ::close(fd);
  // 11 bytes against 10 remaining. The credit of 100 would cover them, so the allowance alone
  // refuses, and it does so before the invalid descriptor is used.
  TransferDiskWriter small{-1, 10, 100};
  EXPECT_EQ(small.Write("eleven byte").message(), "snapshot exceeds transfer allocation");
}

}  // namespace
}  // namespace quarnel::agent
