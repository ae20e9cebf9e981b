/*
 * Runs the file functions against a real folder, made afresh for each fixture test and removed
 * after it. Besides contents, modes and error identity, the tests list the folder after writing: a
 * name beyond the target would be a temporary file left behind. The path tests at the end need no
 * folder of their own.
 */
#include "base/files.h"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace quarnel {
namespace {

namespace fs = std::filesystem;

FileWriteOptions Prefixed(std::string prefix) {
  FileWriteOptions o;
  o.temp_prefix = std::move(prefix);
  return o;
}

class Files : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the X's in place, so this has to be a writable array and not a pointer to a
    // literal.
    char tmpl[] = "/tmp/filesXXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::vector<std::string> Names() const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir_)) out.push_back(e.path().filename().string());
    // Directory iteration has no specified order, so sorting is what makes the list comparable.
    std::sort(out.begin(), out.end());
    return out;
  }
  static mode_t Mode(const std::string& p) {
    struct stat st {};
    EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
    // Masks off the file type, which st_mode holds as well.
    return st.st_mode & 0777;
  }

  std::string dir_;
};

TEST_F(Files, AtomicWriteReplacesWithExactModeAndLeavesNoTemporaryFile) {
  std::string path = dir_ + "/state.json";
  { std::ofstream(path) << "old"; }
  // The old mode and the umask are set so that either would show if it leaked through: a kept mode
  // would read 0666, and 0644 narrowed by 077 would read 0600.
  ASSERT_EQ(::chmod(path.c_str(), 0666), 0);
  mode_t old = ::umask(077);
  struct Case {
    mode_t mode;
    std::string prefix;
  };
  for (const Case& c : {Case{0600, ""}, Case{0644, ".cert-"}}) {
    FileWriteOptions o;
    o.mode = c.mode;
    o.temp_prefix = c.prefix;
    ASSERT_FALSE(WriteFileAtomic(path, "new\n", o));
    EXPECT_EQ(*ReadFile(path), "new\n");
    EXPECT_EQ(Mode(path), c.mode);
    EXPECT_EQ(Names(), std::vector<std::string>{"state.json"});
  }
  ::umask(old);
}

TEST_F(Files, FailedAtomicWriteLeavesTheTargetAndNoTemporaryFile) {
  std::string path = dir_ + "/blocked";
  // rename() cannot replace a non-empty directory: the last step fails.
  fs::create_directories(path + "/child");
  Error err = WriteFileAtomic(path, "x", Prefixed(".config-"));
  ASSERT_TRUE(err);
  // With position 0, rfind can match only at the start, which makes this a prefix test for the
  // failing step and path.
  EXPECT_EQ(err.message().rfind("rename " + path + ": ", 0), 0u) << err.message();
  EXPECT_EQ(Names(), std::vector<std::string>{"blocked"});
  EXPECT_TRUE(fs::is_directory(path + "/child"));

  std::string nowhere = dir_ + "/missing/x";
  err = WriteFileAtomic(nowhere, "x");
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message().rfind("open " + nowhere + ": ", 0), 0u) << err.message();
}

TEST_F(Files, ExclusiveCreateNeverOverwrites) {
  std::string path = dir_ + "/key.pem";
  ASSERT_FALSE(CreateFileExclusive(path, "first", Prefixed(".key-")));
  EXPECT_EQ(Mode(path), 0600u);
  Error again = CreateFileExclusive(path, "second", Prefixed(".key-"));
  EXPECT_TRUE(Is(again, ErrFileExists)) << again.message();
  EXPECT_EQ(*ReadFile(path), "first");
  EXPECT_EQ(Names(), std::vector<std::string>{"key.pem"});

  Error err = CreateFileExclusive(dir_ + "/missing/key.pem", "x");
  ASSERT_TRUE(err);
  EXPECT_FALSE(Is(err, ErrFileExists));
  // The folder does not exist, so the failure comes from opening the temporary file, before link
  // is reached.
  EXPECT_TRUE(Is(err, ErrTempFileCreate)) << err.message();
  EXPECT_FALSE(Is(again, ErrTempFileCreate)) << again.message();
}

TEST_F(Files, RacingExclusiveCreatesLeaveExactlyOneWinner) {
  std::string path = dir_ + "/key.pem";
  constexpr int kWriters = 8;
  std::vector<std::thread> writers;
  // Holds 1 for a win, 0 for losing to an existing file and -1 for another failure. Each thread
  // writes only its own element and the reads come after the joins, so no lock is needed.
  std::vector<int> won(kWriters, 0);
  for (int i = 0; i < kWriters; ++i) {
    writers.emplace_back([&, i] {
      Error err = CreateFileExclusive(path, "writer " + std::to_string(i));
      won[i] = err ? (Is(err, ErrFileExists) ? 0 : -1) : 1;
    });
  }
  for (auto& t : writers) t.join();
  int winners = 0;
  for (int i = 0; i < kWriters; ++i) {
    ASSERT_NE(won[i], -1);
    if (won[i] == 1) {
      ++winners;
      // The file has to hold the winner's text, which shows that no loser wrote over it.
      EXPECT_EQ(*ReadFile(path), "writer " + std::to_string(i));
    }
  }
  EXPECT_EQ(winners, 1);
  EXPECT_EQ(Names(), std::vector<std::string>{"key.pem"});
}

TEST(FilesPath, DirName) {
  EXPECT_EQ(DirName("a"), ".");
  EXPECT_EQ(DirName("/a"), "/");
  EXPECT_EQ(DirName("/etc/x/config.json"), "/etc/x");
  EXPECT_EQ(DirName("rel/c.json"), "rel");
}

TEST(FilesRead, MissingFileNamesThePath) {
  Result<std::string> r = ReadFile("/nonexistent/quarnel/file");
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().message().find("/nonexistent/quarnel/file"), std::string::npos);
  EXPECT_TRUE(Is(r.error(), ErrNoSuchFile));
  // On Linux a directory opens read-only but cannot be read, so this error comes from the read
  // step and must not count as a missing file.
  r = ReadFile("/");
  ASSERT_FALSE(r.ok());
  EXPECT_FALSE(Is(r.error(), ErrNoSuchFile)) << r.error().message();
}

}  // namespace
}  // namespace quarnel
