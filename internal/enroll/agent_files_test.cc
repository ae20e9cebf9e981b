// The agent binaries: names, ranged downloads, the x86-64 description with
// its version run, and the cache that follows the file.
#include <chrono>

#include "base/openssl.h"
#include "enroll/testing_enroll.h"

namespace quarnel::enroll {
namespace {

TEST(AgentFilesTest, ArchitectureNames) {
  struct Case {
    std::string arch;
    bool valid;
  };
  // The names of 40 and 41 characters stand on either side of the length limit.
  const Case cases[] = {
      {"linux-x86_64", true},  {"linux-aarch64", true},  {"a_b-1", true},      {std::string(40, 'a'), true},
      {"Linux-x86_64", false}, {"../x", false},          {"", false},          {std::string(41, 'a'), false},
      {"linux x86", false},    {"linux-x86_64/", false}, {"linux.x86", false},
  };
  // PathOf only puts text together, so the directory need not exist.
  AgentFiles files("/nowhere");
  for (const Case& c : cases) {
    EXPECT_EQ(ValidArch(c.arch), c.valid) << c.arch;
    EXPECT_EQ(files.PathOf(c.arch).empty(), !c.valid) << c.arch;
  }
  EXPECT_EQ(files.PathOf("linux-x86_64"), "/nowhere/quarnel-agent-linux-x86_64");
  EXPECT_EQ(AgentFiles("").PathOf("linux-x86_64"), "") << "no directory, no binary";
}

TEST(AgentFilesTest, VersionWord) {
  EXPECT_EQ(VersionWord("quarnel-agent 0.3.98\n"), "0.3.98");
  EXPECT_EQ(VersionWord("  \n"), "");
  EXPECT_EQ(VersionWord("v1"), "v1");
  EXPECT_EQ(VersionWord("a\tb\r\n"), "b");
}

// The binary under test is a real shell script that each test writes in place of the agent, so the
// version run starts an actual process.
class AgentLatestTest : public ::testing::Test {
 protected:
  std::string binary() const { return dir_ / "quarnel-agent-linux-x86_64"; }
  void put(const std::string& script) { writeFile(binary(), script, fs::perms(0755)); }
  Context ctx_ = Context::Background();
  TempDir dir_;
};

TEST_F(AgentLatestTest, DescribesTheBinaryWithTheVersionItReports) {
  struct Case {
    std::string label, script, version;
  };
  // The first script answers only when its argument is "version", which checks the argument as
  // well. The third prints a version but exits with 3, so its output is dropped. In all four cases
  // Latest succeeds with checksum and size, as a missing version is not an error.
  const Case cases[] = {
      {"name and version", "#!/bin/sh\n[ \"$1\" = version ] && echo 'quarnel-agent 0.3.98'\n", "0.3.98"},
      {"prints nothing", "#!/bin/sh\nexit 0\n", ""},
      {"fails", "#!/bin/sh\necho 'quarnel-agent 0.3.98'\nexit 3\n", ""},
      {"not a program", "plain bytes\n", ""},
  };
  for (const Case& c : cases) {
    put(c.script);
    // A new object for each script starts with an empty cache, so no answer can come from the case
    // before.
    AgentFiles files(dir_.path());
    Result<AgentLatest> got = files.Latest(ctx_, "https://cp.example/");
    ASSERT_TRUE(got.ok()) << c.label << ": " << got.error().message();
    EXPECT_EQ(got->version, c.version) << c.label;
    EXPECT_EQ(got->arch, "linux-x86_64");
    EXPECT_EQ(got->sha256, ossl::Sha256Hex(c.script)) << c.label;
    EXPECT_EQ(got->size, static_cast<int64_t>(c.script.size()));
    EXPECT_EQ(got->url, "https://cp.example/bootstrap/agent/linux-x86_64");
  }
}

TEST_F(AgentLatestTest, ABinaryOutlivingTheDeadlineGetsNoVersion) {
  put("#!/bin/sh\nsleep 30\necho 'quarnel-agent 9.9.9'\n");
  AgentFiles files(dir_.path(), std::chrono::milliseconds(300));
  const auto start = std::chrono::steady_clock::now();
  Result<AgentLatest> got = files.Latest(ctx_, "https://cp.example");
  ASSERT_TRUE(got.ok()) << got.error().message();
  EXPECT_EQ(got->version, "");
  // The script sleeps 30 seconds, so staying under 20 shows that the run was cut, while leaving
  // plenty of room over the 300 ms deadline for a slow machine.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
}

TEST_F(AgentLatestTest, ACancelledFirstCallerNeitherCutsNorEmptiesTheVersion) {
  // The script adds a line to this file each time it runs, so its content counts the real runs.
  const std::string runs = dir_ / "runs";
  put("#!/bin/sh\necho run >> '" + runs + "'\necho 'quarnel-agent 0.3.98'\n");
  AgentFiles files(dir_.path());
  auto [gone, cancel] = WithCancel(Context::Background());
  // The context has ended before the call begins; a version run tied to it would give no version,
  // and that empty answer would then be cached.
  cancel();
  Result<AgentLatest> first = files.Latest(gone, "https://cp.example");
  ASSERT_TRUE(first.ok()) << first.error().message();
  EXPECT_EQ(first->version, "0.3.98");
  Result<AgentLatest> next = files.Latest(ctx_, "https://cp.example");
  ASSERT_TRUE(next.ok());
  EXPECT_EQ(next->version, "0.3.98");
  EXPECT_EQ(readFile(runs), "run\n") << "the first run's answer is the one cached";
}

TEST_F(AgentLatestTest, TheCacheFollowsTheFilesTimeAndSize) {
  const std::string runs = dir_ / "runs";
  // The tag is a single character, so the scripts for 'a' and 'b' have the same length and the
  // size alone cannot give the change away.
  auto script = [&](char tag) {
    return std::string("#!/bin/sh\necho run >> '") + runs + "'\necho 'quarnel-agent 1." + tag + "'\n";
  };
  put(script('a'));
  AgentFiles files(dir_.path());
  Result<AgentLatest> first = files.Latest(ctx_, "https://cp.example");
  Result<AgentLatest> again = files.Latest(ctx_, "https://cp.example");
  ASSERT_TRUE(first.ok() && again.ok());
  EXPECT_EQ(readFile(runs), "run\n") << "an unchanged file is not run again";
  EXPECT_EQ(again->sha256, first->sha256);

  // Same size, new content and time.
  put(script('b'));
  // The time is moved on by hand, because two writes in quick succession may get the same file
  // time, and with equal sizes the key would then not change.
  fs::last_write_time(binary(), fs::last_write_time(binary()) + std::chrono::seconds(5));
  Result<AgentLatest> replaced = files.Latest(ctx_, "https://cp.example");
  ASSERT_TRUE(replaced.ok());
  EXPECT_EQ(replaced->size, first->size);
  EXPECT_NE(replaced->sha256, first->sha256);
  EXPECT_EQ(replaced->version, "1.b");
  // Checksums uses the same cache as Latest and must agree with it on the replaced file.
  std::vector<AgentChecksum> sums = files.Checksums();
  ASSERT_EQ(sums.size(), 1u);
  EXPECT_EQ(sums[0].sha256, replaced->sha256);
}

TEST_F(AgentLatestTest, MissingBinariesAndDirectories) {
  AgentFiles none("");
  EXPECT_TRUE(Is(none.Latest(ctx_, "https://cp.example").error(), ErrNoAgentBinaries));
  EXPECT_TRUE(none.Checksums().empty());
  AgentFiles empty(dir_.path());
  // The directory is configured but holds no binary, so the error is the wrapped file status
  // failure and not ErrNoAgentBinaries.
  Result<AgentLatest> missing = empty.Latest(ctx_, "https://cp.example");
  ASSERT_FALSE(missing.ok());
  EXPECT_TRUE(missing.error().message().starts_with("agent binary: ")) << missing.error().message();
  EXPECT_TRUE(AgentFiles(dir_ / "absent").Checksums().empty());

  // Of these four only the first counts. The capital letter fails ValidArch, "other-file" lacks
  // the prefix, and "quarnel-agent-dir" has a valid name but is a directory, which the file status
  // check refuses.
  writeFile(dir_ / "quarnel-agent-linux-aarch64", "arm");
  writeFile(dir_ / "quarnel-agent-Linux-x86_64", "capital");
  writeFile(dir_ / "other-file", "x");
  fs::create_directories(dir_ / "quarnel-agent-dir");
  // This is the object that found nothing before the files were written: the directory is listed
  // anew on each call.
  std::vector<AgentChecksum> sums = empty.Checksums();
  ASSERT_EQ(sums.size(), 1u);
  EXPECT_EQ(sums[0].arch, "linux-aarch64");
  EXPECT_EQ(sums[0].sha256, ossl::Sha256Hex("arm"));
}

TEST_F(EnrollServerTest, TheDownloadRouteServesRangesAndNothingOutsideItsNames) {
  const std::string bytes = "0123456789abcdefghij";
  writeFile(agents_ / "quarnel-agent-linux-x86_64", bytes);
  // This file and the next exist under names that are not valid, so their 404 comes from the name
  // check and not from a missing file. For linux-aarch64 it is the reverse: a valid name without a
  // file.
  writeFile(agents_ / "quarnel-agent-Linux-x86_64", bytes);
  writeFile(agents_ / ("quarnel-agent-" + std::string(41, 'a')), bytes);
  Reply whole = call("GET", "/bootstrap/agent/linux-x86_64");
  ASSERT_EQ(whole.status, 200);
  EXPECT_EQ(whole.body, bytes);
  EXPECT_EQ(whole.header.Get("Content-Type"), "application/octet-stream");
  EXPECT_EQ(whole.header.Get("Last-Modified"), "");
  // Both ends of a byte range are included, so 0-9 asks for ten bytes.
  Reply part = call("GET", "/bootstrap/agent/linux-x86_64", "", {{"Range", "bytes=0-9"}});
  EXPECT_EQ(part.status, 206);
  EXPECT_EQ(part.body, "0123456789");
  for (const std::string& arch : {std::string("Linux-x86_64"), std::string(41, 'a'), std::string("linux-aarch64")}) {
    Reply r = call("GET", "/bootstrap/agent/" + arch);
    EXPECT_EQ(r.status, 404) << arch;
    EXPECT_EQ(r.body, "no agent binary for this architecture\n") << arch;
  }
}

// Each download stops reading after the head, as a node on a slow link
// would; more of them than the console has workers must leave the console
// answering.
TEST_F(EnrollServerTest, SlowDownloadsHoldNoConsoleWorker) {
  // 8 MiB is far more than the 4096-byte receive buffer asked for below, so the server cannot
  // finish sending while the client does not read.
  const std::string bytes(8 << 20, 'x');
  writeFile(agents_ / "quarnel-agent-linux-x86_64", bytes);
  const http::ServerOptions defaults;
  std::vector<std::unique_ptr<http::testing::RawConn>> downloads;
  // The loop runs to workers inclusive and so opens one download more than there are workers; with
  // 4 workers it would open 5.
  for (int i = 0; i <= defaults.workers; ++i) {
    auto conn = http::testing::RawConn::Dial(server_->addr(), {.rcvbuf = 4096, .from = ""});
    ASSERT_TRUE(conn.ok()) << conn.error().message();
    ASSERT_FALSE((*conn)->Send("GET /bootstrap/agent/linux-x86_64 HTTP/1.1\r\nHost: x\r\n\r\n"));
    // Waiting for the end of the head makes sure that each download has really started before the
    // next one is opened.
    ASSERT_TRUE((*conn)->ReadUntil("\r\n\r\n", std::chrono::seconds(20))) << "download " << i << " never started";
    // The connections are kept until the test ends, since closing one would end its download and
    // free whatever it holds.
    downloads.push_back(std::move(*conn));
  }
  // Even a 404 will do here: any answer shows that a worker was free while the downloads hang.
  Reply other = call("GET", "/bootstrap/agent/linux-aarch64");
  EXPECT_EQ(other.status, 404);

  // Fed slice by slice from the connection, a whole download arrives intact.
  Reply whole = call("GET", "/bootstrap/agent/linux-x86_64");
  ASSERT_EQ(whole.status, 200);
  // Compared as a plain condition, so that a failure does not print both 8 MiB strings.
  EXPECT_TRUE(whole.body == bytes);
}

}  // namespace
}  // namespace quarnel::enroll
