// The transfer routes over real mTLS against migration rows in a real
// dovrin-db, and the reaper on a real directory tree.
#include "control/transfers.h"

#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <thread>

#include "base/files.h"
#include "base/format.h"
#include "base/json.h"
#include "base/openssl.h"
#include "control/transfers_test_fixture.h"
#include "dovrin-db-clients/literal.h"

namespace quarnel::control {
namespace {

namespace fs = std::filesystem;

// Drives the transfer routes over HTTP as a migration's two nodes would, and checks the answers
// against the files in the transfer directory and the seal in the migration's row. A typical route
// test starts the server, inserts a row with a state and an allowance, uploads chunks as the
// source, seals them, then moves the row to a reading state so that the target can download. A
// whole chunk shows on disk as "n.chunk"; a short one waits as "n.tail" until a seal settles its
// fate. Hooks, where a test needs them, are set before the server starts. The reaper tests build
// directories by hand and back-date them.
constexpr int64_t kMiB = 1048576;

// The hash goes in as an encoded JSON string of any content and the size as a bare number, so a
// hash of the wrong length or case still gives well-formed JSON and reaches the checks behind the
// parser.
std::string manifestJSON(std::string_view sha, int64_t size) {
  return Format(R"({"sha256":%s,"size":%d})", json::Encode(std::string(sha)), size);
}

std::string upper(std::string s) {
  // The cast to unsigned char is needed because toupper is undefined for negative values other
  // than EOF. Digits pass unchanged: "a1f" becomes "A1F".
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// Sets access and modification time to whole seconds before now. Call it after the directory's
// entries are made, since adding or removing an entry sets the modification time to now again.
// With AT_SYMLINK_NOFOLLOW a symlink is aged itself, not what it points to. A failed assertion
// leaves this helper but not the calling test.
void setOld(const fs::path& p, std::chrono::seconds age) {
  const int64_t t = static_cast<int64_t>(::time(nullptr)) - age.count();
  timespec times[2] = {{t, 0}, {t, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << p;
}

// Gives each test a transfer root of its own and short forms of the requests a source node sends.
class TransfersTest : public TransfersFixture {
 protected:
  void SetUp() override {
    ControlTest::SetUp();
    // A fatal failure inside the base SetUp returns from that function alone, so it has to be
    // tested for here to stop this one too.
    if (HasFatalFailure()) return;
    // Process id and test name together keep test processes running side by side apart. What an
    // earlier process with the same id left is cleared, and the root is not created here: the
    // tests also cover a root that does not exist yet.
    root_ = fs::temp_directory_path() / Format("transfers-%d-%s", static_cast<int64_t>(::getpid()),
                                               ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root_);
    opts_.TransferDir = root_.string();
  }

  void TearDown() override {
    TransfersFixture::TearDown();
    // The unmount comes before the removal because a mount point cannot be removed while something
    // is mounted on it. MNT_DETACH takes the mount out of the tree even if it is still in use.
    if (mounted_) ::umount2(root_.c_str(), MNT_DETACH);
    std::error_code ignored;
    // The overload with an error code reports a failed removal there instead of throwing out of
    // TearDown.
    fs::remove_all(root_, ignored);
  }

  // A request that gets no response is recorded as a failure without ending the test; the caller
  // then goes on with a default response, so its own checks may fail as well.
  http::ClientResponse Do(Agent& a, const std::string& method, const std::string& path, std::string body = "") {
    Result<http::ClientResponse> res = Call(a, method, path, std::move(body));
    if (!res.ok()) {
      ADD_FAILURE() << method << " " << path << ": " << res.error().message();
      return {};
    }
    return std::move(*res);
  }
  // Sends as the source node with a numeric index. Tests that need a malformed index or another
  // node build the path themselves and use Do.
  http::ClientResponse Put(const std::string& id, int64_t index, std::string body) {
    return Do(*source_, "PUT", Format("/agent/transfers/%s/chunks/%d", id, index), std::move(body));
  }
  http::ClientResponse Complete(const std::string& id, std::string manifest) {
    return Do(*source_, "POST", Format("/agent/transfers/%s/complete", id), std::move(manifest));
  }

  // Uploads the archive in chunks and seals it; every answer 200.
  void UploadAndSeal(const std::string& id, const std::string& archive) {
    // Runs once per started MiB: an archive of 1 MiB + 4 bytes gives chunks 0 and 1, the second 4
    // bytes long because substr stops at the end, and one of exactly 2 MiB gives 0 and 1 without
    // an empty third.
    for (int64_t i = 0; i * kMiB < static_cast<int64_t>(archive.size()); ++i) {
      ASSERT_EQ(Put(id, i, archive.substr(i * kMiB, kMiB)).status, 200) << "chunk " << i;
    }
    ASSERT_EQ(Complete(id, manifestJSON(ossl::Sha256Hex(archive), static_cast<int64_t>(archive.size()))).status, 200);
  }

  fs::path root_;
  bool mounted_ = false;  // root_ is a tmpfs of this test's mount namespace
};

// An index names its chunk file as it is written: plain decimal without a
// sign or leading zeros, below the allowance's chunk count rounded up.
TEST_F(TransfersTest, ChunkIndexesAreBoundedByTheAllowance) {
  StartWithNodes();
  struct Case {
    std::string chunk;
    int64_t allowance;
    int status;
  };
  // The bound is the allowance divided by 1 MiB, rounded up. 2097152 bytes give 2 chunks, so index
  // 2 is refused; one byte more gives 3 and index 2 passes; an allowance of 1 byte still admits
  // index 0. "%201" decodes to a space before the 1, and 9223372036854775808 is one more than
  // int64_t can hold.
  const Case cases[] = {
      {"0", 2 * kMiB, 200},
      {"1", 2 * kMiB, 200},
      {"2", 2 * kMiB, 400},
      {"2", 2 * kMiB + 1, 200},
      {"3", 2 * kMiB + 1, 400},
      {"0", 1, 200},
      {"1", 1, 400},
      {"-1", 2 * kMiB, 400},
      {"+1", 2 * kMiB, 400},
      {"01", 2 * kMiB, 400},
      {"00", 2 * kMiB, 400},
      {"-0", 2 * kMiB, 400},
      {"x", 2 * kMiB, 400},
      {"1.0", 2 * kMiB, 400},
      {"1x", 2 * kMiB, 400},
      {"%201", 2 * kMiB, 400},
      {"9223372036854775808", 2 * kMiB, 400},
  };
  int n = 0;
  for (const Case& c : cases) {
    // A migration per case, so each directory listing below shows the work of one request.
    const std::string id = Format("mig_idx%d", ++n);
    Migration(id, "exporting", c.allowance);
    // The body is three bytes even where the allowance is one, and index 0 is still expected to
    // pass: an upload is held to the allowance by its index, while the archive's size is checked
    // at the seal.
    http::ClientResponse res = Do(*source_, "PUT", "/agent/transfers/" + id + "/chunks/" + c.chunk, "abc");
    EXPECT_EQ(res.status, c.status) << c.chunk << " of " << c.allowance;
    if (c.status == 400) {
      EXPECT_EQ(res.body, "invalid chunk\n") << c.chunk;
      EXPECT_EQ(NamesIn(root_ / id), std::vector<std::string>{}) << c.chunk;
    } else {
      // Short, so it waits apart until the seal.
      EXPECT_EQ(NamesIn(root_ / id), std::vector<std::string>{c.chunk + ".tail"}) << c.chunk;
    }
    EXPECT_EQ(res.header.Get("Cache-Control"), "no-store") << c.chunk;
  }
}

// Only the last chunk may be short: a short chunk below a stored one is
// refused before it is written, whatever the order the chunks arrive in. A
// short chunk is not stored until the seal, so it bars nothing.
TEST_F(TransfersTest, AShortChunkMustBeTheLast) {
  StartWithNodes();
  const std::string full = TestBytes(kMiB, 'f');
  struct Case {
    std::string name;
    std::vector<std::pair<int64_t, std::string>> stored;  // each answered 200, in order
    int64_t index;
    std::string body;
    int status;
  };
  // What counts is the highest chunk stored as ".chunk". With a full chunk 2 on disk, a short
  // chunk 1 cannot be the last and gets 409. With a short chunk 2, only "2.tail" exists, so a
  // short chunk 0 or a full chunk 1 is still accepted.
  const Case cases[] = {
      {"short_last", {{0, full}}, 1, "tail", 200},
      {"short_below_a_full_one", {{2, full}}, 1, "tail", 409},
      {"short_below_a_short_one", {{2, "end"}}, 0, "tail", 200},
      {"full_above_a_short_one", {{0, full}, {1, "tail"}}, 2, full, 200},
      {"short_above_a_short_one", {{0, "tail"}}, 3, "more", 200},
      {"full_below_a_short_one", {{2, "end"}}, 1, full, 200},
      {"full_out_of_order", {{3, full}, {1, full}}, 2, full, 200},
      {"only_chunk_short", {}, 0, "x", 200},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string id = "mig_" + c.name;
    Migration(id, "exporting", 8 * kMiB);
    for (const auto& [index, bytes] : c.stored) ASSERT_EQ(Put(id, index, bytes).status, 200) << index;
    // Taken after the preparing uploads, so that a refusal can be shown to leave the directory as
    // it was, with no temporary file added.
    std::vector<std::string> before = NamesIn(root_ / id);
    http::ClientResponse res = Put(id, c.index, c.body);
    EXPECT_EQ(res.status, c.status);
    if (c.status == 409) {
      EXPECT_EQ(res.body, "invalid chunk length\n");
      EXPECT_EQ(NamesIn(root_ / id), before);
    }
  }
}

// The relay remembers each directory's last chunk between uploads; a
// directory changed behind its back is read again, so the memory never
// refuses a good chunk or lets a short one in below another.
TEST_F(TransfersTest, TheShortChunkRuleFollowsTheDiskNotItsMemory) {
  StartWithNodes();
  const std::string full = TestBytes(kMiB, 'f');
  struct Case {
    std::string name;
    std::vector<std::pair<int64_t, std::string>> stored;  // each answered 200, in order
    // Changes the directory directly, without a request, so the remembered top chunk is not
    // updated.
    std::function<void(const fs::path& dir)> behind;
    int64_t index;
    std::string body;
    int status;
  };
  // Two cases would go wrong on memory alone. After full chunks 0 and 2, the remembered top is 2
  // and would refuse a short chunk 1, though chunk 2 is gone. After chunk 0 alone, the remembered
  // top is 0 and would admit a short chunk 1, though a chunk 2 now lies above it.
  const Case cases[] = {
      {"removed_and_made_again",
       {{0, full}, {1, "tail"}},
       [](const fs::path& dir) {
         fs::remove_all(dir);
         fs::create_directory(dir);
       },
       0,
       "x",
       200},
      {"last_chunk_removed",
       {{0, full}, {2, full}},
       [](const fs::path& dir) { fs::remove(dir / "2.chunk"); },
       1,
       "tail",
       200},
      {"chunk_added_above",
       {{0, full}},
       [&](const fs::path& dir) { std::ofstream(dir / "2.chunk", std::ios::binary) << full; },
       1,
       "tail",
       409},
      // A short chunk stored by an earlier engine is taken as the last.
      {"short_chunk_left",
       {},
       [](const fs::path& dir) { std::ofstream(dir / "0.chunk", std::ios::binary) << "end"; },
       1,
       full,
       409},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string id = "mig_behind_" + c.name;
    Migration(id, "exporting", 8 * kMiB);
    for (const auto& [index, bytes] : c.stored) ASSERT_EQ(Put(id, index, bytes).status, 200) << index;
    // The last case uploads nothing beforehand, so its directory may not exist yet; for the others
    // this changes nothing.
    fs::create_directories(root_ / id);
    c.behind(root_ / id);
    // The change lands in another tick of the file system's clock, as one
    // made by hand always does.
    setOld(root_ / id, std::chrono::hours(1));
    http::ClientResponse res = Put(id, c.index, c.body);
    EXPECT_EQ(res.status, c.status) << res.body;
  }
}

// A short chunk that arrives in order may be a cut one: it waits apart, the
// same index may bring other bytes or the whole chunk, later chunks go in,
// and only the seal, which knows the size, stores the short last one.
TEST_F(TransfersTest, AShortChunkInOrderIsNotFinal) {
  StartWithNodes();
  // 2097155 bytes: chunks 0 and 1 are whole and chunk 2 has 3 bytes. The seal must find exactly
  // these lengths.
  const std::string archive = TestBytes(kMiB, 'a') + TestBytes(kMiB, 'b') + "end";
  const std::string seal = manifestJSON(ossl::Sha256Hex(archive), static_cast<int64_t>(archive.size()));
  Migration("mig_cut", "exporting", 3 * kMiB);
  ASSERT_EQ(Put("mig_cut", 0, archive.substr(0, kMiB)).status, 200);
  ASSERT_EQ(Put("mig_cut", 1, archive.substr(kMiB, 1000)).status, 200);
  EXPECT_EQ(Put("mig_cut", 1, archive.substr(kMiB, 1000)).status, 200);
  // Other bytes at the same index, starting one further and twice as long. While the index has
  // just a tail this is no conflict; for a stored chunk it would be a 409.
  EXPECT_EQ(Put("mig_cut", 1, archive.substr(kMiB + 1, 2000)).status, 200);
  EXPECT_EQ(NamesIn(root_ / "mig_cut"), (std::vector<std::string>{"0.chunk", "1.tail"}));
  EXPECT_EQ(Put("mig_cut", 2, "end").status, 200);
  // The cut chunk is not taken for a whole one.
  http::ClientResponse early = Complete("mig_cut", seal);
  // Chunk 1 exists as a 1000-byte tail, but the manifest's size puts it in the middle of the
  // archive, where a whole chunk is needed, so the seal reports it missing.
  EXPECT_EQ(early.status, 409);
  EXPECT_EQ(early.body, "missing chunk\n");

  // The whole chunk is stored and the tail at its index goes, while the tail of chunk 2 stays for
  // the seal.
  EXPECT_EQ(Put("mig_cut", 1, archive.substr(kMiB, kMiB)).status, 200);
  EXPECT_EQ(NamesIn(root_ / "mig_cut"), (std::vector<std::string>{"0.chunk", "1.chunk", "2.tail"}));
  // A size of 2 MiB + 4 asks for a last chunk of 4 bytes, but the tail has 3. The refused seal
  // must leave the tail in place, or the correct seal below would find no chunk 2.
  http::ClientResponse other = Complete("mig_cut", manifestJSON(ossl::Sha256Hex(archive + "!"), 2 * kMiB + 4));
  EXPECT_EQ(other.status, 409);
  EXPECT_EQ(other.body, "invalid chunk length\n");
  EXPECT_EQ(NamesIn(root_ / "mig_cut"), (std::vector<std::string>{"0.chunk", "1.chunk", "2.tail"}));
  ASSERT_EQ(Complete("mig_cut", seal).status, 200);
  EXPECT_EQ(Seal("mig_cut"), std::make_pair(ossl::Sha256Hex(archive), static_cast<int64_t>(archive.size())));
  EXPECT_EQ(NamesIn(root_ / "mig_cut"), (std::vector<std::string>{"0.chunk", "1.chunk", "2.chunk"}));
  // The seal turned the tail into "2.chunk", so from here on the index follows the rule for stored
  // chunks: the same bytes are accepted again and other bytes conflict.
  EXPECT_EQ(Put("mig_cut", 2, "end").status, 200);
  http::ClientResponse changed = Put("mig_cut", 2, "END");
  EXPECT_EQ(changed.status, 409);
  EXPECT_EQ(changed.body, "immutable chunk conflict\n");

  SetState("mig_cut", "importing");
  std::string downloaded;
  for (int64_t i = 0; i < 3; ++i)
    downloaded += Do(*target_, "GET", Format("/agent/transfers/mig_cut/chunks/%d", i)).body;
  EXPECT_EQ(downloaded, archive);
}

// Short chunks at indexes the seal finds inside the archive, or past it, are
// never stored and go with the seal.
TEST_F(TransfersTest, ShortChunksTheSealDoesNotTakeGoWithIt) {
  StartWithNodes();
  const std::string archive = TestBytes(kMiB, 'p') + "end";
  Migration("mig_left", "exporting", 4 * kMiB);
  // Index 3 is within the allowance of 4 MiB but past the archive, whose 1 MiB + 3 bytes fill
  // chunks 0 and 1. Its tail must neither hinder the seal nor outlive it.
  ASSERT_EQ(Put("mig_left", 3, "past").status, 200);
  UploadAndSeal("mig_left", archive);
  EXPECT_EQ(NamesIn(root_ / "mig_left"), (std::vector<std::string>{"0.chunk", "1.chunk"}));
}

// The id becomes a directory name, so its form is checked first: 96 characters pass, 97 or a dot
// do not. The bad ids have rows of their own, so the 400 comes from the form of the id and not
// from an unknown migration, which would get a 403.
TEST_F(TransfersTest, BadTransferIdsNeverReachTheDisk) {
  StartWithNodes();
  const std::string longest(96, 'a');
  Migration(longest, "exporting", kMiB);
  Migration(longest + "a", "exporting", kMiB);
  Migration("mig.dot", "exporting", kMiB);
  for (const std::string& id : {longest + "a", std::string("mig.dot")}) {
    http::ClientResponse res = Put(id, 0, "abc");
    EXPECT_EQ(res.status, 400) << id;
    EXPECT_EQ(res.body, "bad transfer id\n") << id;
    EXPECT_EQ(res.header.Get("Cache-Control"), "no-store") << id;
  }
  EXPECT_EQ(NamesIn(root_), std::vector<std::string>{});
  EXPECT_EQ(Put(longest, 0, "abc").status, 200);
  EXPECT_EQ(NamesIn(root_), std::vector<std::string>{longest});
}

// Sending the same bytes again succeeds, so a node can repeat an upload whose answer it lost;
// different bytes at a stored index are refused, before the seal and after it.
TEST_F(TransfersTest, StoredChunksNeverChange) {
  StartWithNodes();
  Migration("mig_put", "exporting", 2 * kMiB);
  const std::string chunk = TestBytes(kMiB, 'a');
  EXPECT_EQ(Put("mig_put", 0, chunk).status, 200);
  http::ClientResponse again = Put("mig_put", 0, chunk);
  EXPECT_EQ(again.status, 200);
  EXPECT_EQ(again.body, "");
  EXPECT_EQ(NamesIn(root_ / "mig_put"), std::vector<std::string>{"0.chunk"});
  EXPECT_EQ(Must(ReadFile((root_ / "mig_put" / "0.chunk").string())), chunk);
  struct stat st {};
  ASSERT_EQ(::stat((root_ / "mig_put" / "0.chunk").c_str(), &st), 0);
  // The mask drops the file type bits. Chunk and directory are open to their owner alone.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat((root_ / "mig_put").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  http::ClientResponse other = Put("mig_put", 0, TestBytes(kMiB, 'b'));
  EXPECT_EQ(other.status, 409);
  EXPECT_EQ(other.body, "immutable chunk conflict\n");

  // The two sizes just outside the accepted range of 1 to 1048576 bytes.
  for (size_t size : {size_t{0}, static_cast<size_t>(kMiB) + 1}) {
    http::ClientResponse bad = Put("mig_put", 1, std::string(size, 'z'));
    EXPECT_EQ(bad.status, 400) << size;
    EXPECT_EQ(bad.body, "invalid chunk\n") << size;
  }
  EXPECT_EQ(NamesIn(root_ / "mig_put"), std::vector<std::string>{"0.chunk"});

  // Sealed at exactly 1 MiB, the archive ends with chunk 0 although the allowance would admit
  // index 1. A stored index is still answered by comparing its bytes, while an index with no chunk
  // is refused because of the seal.
  ASSERT_EQ(Complete("mig_put", manifestJSON(ossl::Sha256Hex(chunk), kMiB)).status, 200);
  EXPECT_EQ(Put("mig_put", 0, chunk).status, 200);
  http::ClientResponse after = Put("mig_put", 0, TestBytes(kMiB, 'b'));
  EXPECT_EQ(after.status, 409);
  EXPECT_EQ(after.body, "immutable chunk conflict\n");
  http::ClientResponse sealed = Put("mig_put", 1, "late");
  EXPECT_EQ(sealed.status, 409);
  EXPECT_EQ(sealed.body, "transfer already sealed\n");
  EXPECT_EQ(NamesIn(root_ / "mig_put"), std::vector<std::string>{"0.chunk"});
}

TEST_F(TransfersTest, TheSealChecksEveryChunkAndTheChecksum) {
  StartWithNodes();
  const std::string first = TestBytes(kMiB, 'c');
  const std::string archive = first + "!";
  const std::string sha = ossl::Sha256Hex(archive);
  const int64_t size = kMiB + 1;
  struct Case {
    std::string name;
    std::map<int64_t, std::string> chunks;
    std::string manifest;
    int status;
    std::string body;
    // Chunk files put there directly: an earlier engine took short chunks
    // below others.
    bool on_disk = false;
  };
  // The size fixes the lengths: 1048577 bytes need a full chunk 0 and one byte in chunk 1. So "!!"
  // fails on length, while "?" has the right length and fails on the checksum. The upper-case hash
  // passes as 64 hex digits but the comparison is exact, hence 409 and not 400; with 63 digits the
  // manifest itself is invalid. 2097153 is one byte over the allowance.
  const Case cases[] = {
      {"whole", {{0, first}, {1, "!"}}, manifestJSON(sha, size), 200, ""},
      {"extra_chunk", {{0, first}, {1, "!"}, {2, "ignored"}}, manifestJSON(sha, size), 200, "", true},
      {"long_last", {{0, first}, {1, "!!"}}, manifestJSON(sha, size), 409, "invalid chunk length\n"},
      {"short_first", {{0, first.substr(1)}, {1, "!"}}, manifestJSON(sha, size), 409, "invalid chunk length\n", true},
      {"no_last", {{0, first}}, manifestJSON(sha, size), 409, "missing chunk\n"},
      {"upper_case", {{0, first}, {1, "!"}}, manifestJSON(upper(sha), size), 409, "checksum mismatch\n"},
      {"other_hash", {{0, first}, {1, "?"}}, manifestJSON(sha, size), 409, "checksum mismatch\n"},
      {"not_json", {{0, first}, {1, "!"}}, "{sha256", 400, "invalid manifest\n"},
      {"size_zero", {{0, first}, {1, "!"}}, manifestJSON(sha, 0), 400, "invalid manifest\n"},
      {"over_allowance", {{0, first}, {1, "!"}}, manifestJSON(sha, 2 * kMiB + 1), 400, "invalid manifest\n"},
      {"short_hash", {{0, first}, {1, "!"}}, manifestJSON(sha.substr(1), size), 400, "invalid manifest\n"},
  };
  for (const Case& c : cases) {
    const std::string id = "mig_" + c.name;
    Migration(id, "exporting", 2 * kMiB);
    for (const auto& [index, bytes] : c.chunks) {
      // Written past the routes because an upload would keep a short chunk apart as a tail, and
      // these cases need it as a ".chunk" file.
      if (c.on_disk) {
        fs::create_directories(root_ / id);
        std::ofstream(root_ / id / Format("%d.chunk", index), std::ios::binary) << bytes;
      } else {
        ASSERT_EQ(Put(id, index, bytes).status, 200) << c.name;
      }
    }
    http::ClientResponse res = Complete(id, c.manifest);
    EXPECT_EQ(res.status, c.status) << c.name;
    EXPECT_EQ(res.body, c.body) << c.name;
    // Read back from the migration's row: a refused seal must leave no hash there, whatever the
    // HTTP answer said.
    const auto [hash, recorded] = Seal(id);
    if (c.status == 200) {
      EXPECT_EQ(hash, sha) << c.name;
      EXPECT_EQ(recorded, size) << c.name;
    } else {
      EXPECT_EQ(hash, "") << c.name;
    }
  }
  // A stored chunk past the archive's end is neither hashed nor removed by the seal, unlike a tail
  // in the same place.
  EXPECT_EQ(Must(ReadFile((root_ / "mig_extra_chunk" / "2.chunk").string())), "ignored");
}

TEST_F(TransfersTest, OneSealPerMigrationGuardedByTheRowAsRead) {
  // Armed for one request at a time: the hook runs while the server handles the seal, and exchange
  // clears the flag, so the retry finds the row undisturbed. It is atomic because the test's
  // thread sets it and a server thread takes it.
  std::atomic<int> change_row{0};
  hooks_.BeforeSealRecord = [&] {
    if (change_row.exchange(0) == 1) {
      EXPECT_FALSE(conn().Exec(ctx_, "UPDATE cloud_migrations SET message='moved' WHERE migration_id='mig_race'"));
    }
  };
  StartWithNodes();
  const std::string archive = TestBytes(kMiB, 'd') + "tail";
  const std::string seal = manifestJSON(ossl::Sha256Hex(archive), static_cast<int64_t>(archive.size()));
  Migration("mig_once", "exporting", 2 * kMiB);
  UploadAndSeal("mig_once", archive);
  // Repeating the recorded seal succeeds, so a source that missed the first answer can ask again.
  EXPECT_EQ(Complete("mig_once", seal).status, 200);
  // The first chunk alone hashes right, so only the recorded seal refuses it.
  http::ClientResponse other = Complete("mig_once", manifestJSON(ossl::Sha256Hex(archive.substr(0, kMiB)), kMiB));
  EXPECT_EQ(other.status, 503);
  EXPECT_EQ(other.body, "manifest retry required\n");
  EXPECT_EQ(Seal("mig_once"), std::make_pair(ossl::Sha256Hex(archive), static_cast<int64_t>(archive.size())));

  Migration("mig_race", "exporting", 2 * kMiB);
  ASSERT_EQ(Put("mig_race", 0, archive.substr(0, kMiB)).status, 200);
  ASSERT_EQ(Put("mig_race", 1, archive.substr(kMiB)).status, 200);
  // The row changes after the chunks are checked and before the seal is recorded. The record
  // depends on the row still being as it was read, so nothing is written and the answer asks for a
  // retry; the second attempt reads the changed row and succeeds.
  change_row = 1;
  http::ClientResponse lost = Complete("mig_race", seal);
  EXPECT_EQ(lost.status, 503);
  EXPECT_EQ(lost.body, "manifest retry required\n");
  EXPECT_EQ(Seal("mig_race").first, "");
  EXPECT_EQ(Complete("mig_race", seal).status, 200);
  EXPECT_EQ(Seal("mig_race").first, ossl::Sha256Hex(archive));
}

TEST_F(TransfersTest, OnlyTheRightNodeInTheRightStateGetsIn) {
  StartWithNodes();
  Migration("mig_acc", "exporting", kMiB);
  // Inserted directly, as the test needs a detail column that does not parse. With it unreadable
  // the request must be refused like any stranger's.
  ASSERT_FALSE(conn().Exec(ctx_,
                           "INSERT INTO cloud_migrations (migration_id, sub_id, state, detail) VALUES "
                           "('mig_garbled', 'sub_g', 'exporting', '{not json')"));
  struct Case {
    std::string name;
    std::string state;
    Agent* agent;
    std::string method;
    std::string path;
  };
  // Wrong node, wrong state, unknown id and unreadable row share one status and body, so the
  // answer does not tell which it was. No chunk was uploaded for these cases, so the refusal has
  // to come before any look at the disk.
  const Case cases[] = {
      {"target writes", "exporting", target_, "PUT", "/agent/transfers/mig_acc/chunks/0"},
      {"target seals", "exporting", target_, "POST", "/agent/transfers/mig_acc/complete"},
      {"source reads while exporting", "exporting", source_, "GET", "/agent/transfers/mig_acc/chunks/0"},
      {"source reads", "importing", source_, "GET", "/agent/transfers/mig_acc/chunks/0"},
      {"source reads the manifest", "importing", source_, "GET", "/agent/transfers/mig_acc/manifest"},
      {"source writes while importing", "importing", source_, "PUT", "/agent/transfers/mig_acc/chunks/0"},
      {"committed write", "committed", source_, "PUT", "/agent/transfers/mig_acc/chunks/0"},
      {"committed read", "committed", target_, "GET", "/agent/transfers/mig_acc/chunks/0"},
      {"unknown id", "exporting", source_, "PUT", "/agent/transfers/mig_nobody/chunks/0"},
      {"unreadable detail", "exporting", source_, "PUT", "/agent/transfers/mig_garbled/chunks/0"},
  };
  for (const Case& c : cases) {
    SetState("mig_acc", c.state);
    http::ClientResponse res = Do(*c.agent, c.method, c.path, "abc");
    EXPECT_EQ(res.status, 403) << c.name;
    EXPECT_EQ(res.body, "transfer not authorized\n") << c.name;
    EXPECT_EQ(res.header.Get("Cache-Control"), "no-store") << c.name;
  }
  // None of the refused writes made a directory under the root.
  EXPECT_EQ(NamesIn(root_), std::vector<std::string>{});
  for (const std::string state : {"importing", "starting", "cutover"}) {
    SetState("mig_acc", state);
    // The target is let in during these three states. Nothing has been sealed, so the answer is
    // 409; a 403 would mean the node or state check had stopped it.
    EXPECT_EQ(Do(*target_, "GET", "/agent/transfers/mig_acc/manifest").status, 409) << state;
  }
}

TEST_F(TransfersTest, TheTargetReadsWhatWasSealedAndNothingElse) {
  StartWithNodes();
  const std::string archive = TestBytes(kMiB, 'e') + TestBytes(kMiB, 'f') + "end";
  Migration("mig_read", "exporting", 4 * kMiB);
  for (int64_t i = 0; i < 3; ++i) ASSERT_EQ(Put("mig_read", i, archive.substr(i * kMiB, kMiB)).status, 200);
  // The chunks are uploaded but not sealed, so the target passes authorization and still gets
  // nothing. The state goes back to exporting afterwards, since sealing is the source's right in
  // that state.
  SetState("mig_read", "importing");
  for (const std::string path : {"/agent/transfers/mig_read/chunks/0", "/agent/transfers/mig_read/manifest"}) {
    http::ClientResponse early = Do(*target_, "GET", path);
    EXPECT_EQ(early.status, 409) << path;
    EXPECT_EQ(early.body, "not ready\n") << path;
  }
  SetState("mig_read", "exporting");
  ASSERT_EQ(Complete("mig_read", manifestJSON(ossl::Sha256Hex(archive), static_cast<int64_t>(archive.size()))).status,
            200);
  SetState("mig_read", "importing");

  http::ClientResponse m = Do(*target_, "GET", "/agent/transfers/mig_read/manifest");
  EXPECT_EQ(m.status, 200);
  EXPECT_EQ(m.header.Get("Content-Type"), "application/json");
  EXPECT_EQ(m.header.Get("Cache-Control"), "no-store");
  // Compared byte for byte, including the field order and the newline at the end.
  EXPECT_EQ(
      m.body,
      Format(R"({"sha256":"%s","size":%d})", ossl::Sha256Hex(archive), static_cast<int64_t>(archive.size())) + "\n");
  std::string downloaded;
  for (int64_t i = 0; i < 3; ++i) {
    http::ClientResponse c = Do(*target_, "GET", Format("/agent/transfers/mig_read/chunks/%d", i));
    EXPECT_EQ(c.status, 200) << i;
    EXPECT_EQ(c.header.Get("Cache-Control"), "no-store") << i;
    downloaded += c.body;
  }
  EXPECT_EQ(downloaded, archive);
  // Index 3 is allowed by the 4 MiB allowance, but the sealed 2 MiB + 3 bytes end in chunk 2, so
  // the answer is "not ready" and not "invalid chunk".
  http::ClientResponse past = Do(*target_, "GET", "/agent/transfers/mig_read/chunks/3");
  EXPECT_EQ(past.status, 409);
  EXPECT_EQ(past.body, "not ready\n");

  // Exactly at the end: an archive of two whole chunks has no chunk 2.
  Migration("mig_even", "exporting", 4 * kMiB);
  // Leaves a tail at the index just past the archive, so the read of chunk 2 below would show if
  // leftover bytes could be served.
  ASSERT_EQ(Put("mig_even", 2, "stray").status, 200);
  UploadAndSeal("mig_even", archive.substr(0, 2 * kMiB));
  SetState("mig_even", "starting");
  EXPECT_EQ(Do(*target_, "GET", "/agent/transfers/mig_even/chunks/1").body, archive.substr(kMiB, kMiB));
  EXPECT_EQ(Do(*target_, "GET", "/agent/transfers/mig_even/chunks/2").status, 409);
}

TEST_F(TransfersTest, AFullFileSystemRefusesNewChunks) {
  // A small tmpfs as the transfer root, mounted in a mount namespace of this
  // thread alone; the listener's threads, started afterwards, share it.
  if (::geteuid() != 0) GTEST_SKIP() << "mounting a tmpfs needs root";
  // Moves the calling thread alone and is not undone, so later tests of this process run in the
  // new namespace too.
  if (::unshare(CLONE_NEWNS) != 0) GTEST_SKIP() << "no private mount namespace: " << std::strerror(errno);
  // Makes every mount private first; with shared propagation the tmpfs would also appear in the
  // namespace the thread came from.
  ASSERT_EQ(::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr), 0) << std::strerror(errno);
  fs::create_directories(root_);
  // 8 MiB in total is far below the 256 MiB that kTransferSpareBytes keeps free, so even a chunk
  // of three bytes must be refused.
  if (::mount("tmpfs", root_.c_str(), "tmpfs", 0, "size=8m") != 0) {
    GTEST_SKIP() << "tmpfs mount refused: " << std::strerror(errno);
  }
  // Tells TearDown to unmount; set after the mount succeeded, so the skipped paths above have
  // nothing to undo.
  mounted_ = true;
  StartWithNodes();
  Migration("mig_full", "exporting", kMiB);
  http::ClientResponse res = Put("mig_full", 0, "abc");
  EXPECT_EQ(res.status, 503);
  EXPECT_EQ(res.body, "transfer storage capacity unavailable\n");
  EXPECT_EQ(NamesIn(root_ / "mig_full"), std::vector<std::string>{});
}

TEST_F(TransfersTest, AChunkThatAppearsBeforeTheLinkIsNeverOverwritten) {
  // Puts another file under the chunk's final name after the checks and before the write, so
  // linking the new chunk finds the name taken.
  hooks_.BeforeChunkWrite = [](const std::string& path) { std::ofstream(path) << "theirs"; };
  StartWithNodes();
  Migration("mig_link", "exporting", kMiB);
  // A full MiB, since a short body would be kept as a tail and not stored under "0.chunk".
  const std::string mine = TestBytes(kMiB, 'm');
  http::ClientResponse res = Put("mig_link", 0, mine);
  EXPECT_EQ(res.status, 503);
  EXPECT_EQ(res.body, "chunk retry required\n");
  EXPECT_EQ(NamesIn(root_ / "mig_link"), std::vector<std::string>{"0.chunk"});
  EXPECT_EQ(Must(ReadFile((root_ / "mig_link" / "0.chunk").string())), "theirs");
  // The retry meets a stored chunk and is judged by its bytes: this upload differs and conflicts,
  // while the bytes already there are accepted.
  EXPECT_EQ(Put("mig_link", 0, mine).status, 409);
  EXPECT_EQ(Put("mig_link", 0, "theirs").status, 200);
}

TEST_F(TransfersTest, ConcurrentUploadsOfOneNewChunkLeaveOneFile) {
  StartWithNodes();
  Migration("mig_two", "exporting", 8 * kMiB);
  // A second client with the source's certificate, so both uploads come from the same authorized
  // node over separate clients.
  std::unique_ptr<http::Client> second = ClientWith(source_->cert);
  for (int64_t index = 0; index < 4; ++index) {
    const std::string chunk = TestBytes(kMiB, static_cast<char>('g' + index));
    const std::string path = Format("/agent/transfers/mig_two/chunks/%d", index);
    http::ClientResponse a, b;
    std::thread other([&] { b = Must(Call(*second, "PUT", path, chunk)); });
    a = Do(*source_, "PUT", path, chunk);
    other.join();
    // Either upload may lose the race and be told to retry, or find the same bytes stored and
    // succeed, but at least one must succeed and the file must hold the whole chunk. The final
    // listing shows that no temporary file stays behind.
    for (const http::ClientResponse* res : {&a, &b}) {
      EXPECT_TRUE(res->status == 200 || (res->status == 503 && res->body == "chunk retry required\n"))
          << res->status << " " << res->body;
    }
    EXPECT_TRUE(a.status == 200 || b.status == 200) << index;
    EXPECT_EQ(Must(ReadFile((root_ / "mig_two" / Format("%d.chunk", index)).string())), chunk);
  }
  EXPECT_EQ(NamesIn(root_ / "mig_two"), (std::vector<std::string>{"0.chunk", "1.chunk", "2.chunk", "3.chunk"}));
}

TEST_F(TransfersTest, TheReaperRemovesOnlyOldOrphans) {
  StartServer();
  const std::chrono::seconds old = std::chrono::hours(7);
  EXPECT_FALSE(fs::exists(root_));
  // A root that does not exist yet is an engine without transfers: no error and nothing removed.
  ReapResult none = transfers_->ReapOrphanTransfers({}, kTransferReapAge);
  EXPECT_FALSE(none.Err) << none.Err.message();
  EXPECT_EQ(none.Removed, 0);

  // Lies beside the root and is reached through a symlink inside it, so a reaper that followed
  // links would delete it.
  const fs::path outside = root_.string() + "-outside";
  fs::create_directories(outside / "mig_victim");
  for (const std::string name : {"mig_old", "mig_old_too", "mig_kept", "mig_fresh", "has.dot"}) {
    fs::create_directories(root_ / name / "deep");
    std::ofstream(root_ / name / "0.chunk") << "x";
  }
  std::ofstream(root_ / "mig_plain") << "a file";
  fs::create_directory_symlink(outside / "mig_victim", root_ / "mig_link");
  // Aged in a second pass, after the entries inside were made, as making them would renew the
  // modification times.
  for (const std::string name : {"mig_old", "mig_old_too", "mig_kept", "has.dot", "mig_plain", "mig_link"}) {
    setOld(root_ / name, old);
  }
  // Ten minutes short of the six hours, so age alone protects this one.
  setOld(root_ / "mig_fresh", kTransferReapAge - std::chrono::minutes(10));

  ReapResult reaped = transfers_->ReapOrphanTransfers({"mig_kept"}, kTransferReapAge);
  EXPECT_FALSE(reaped.Err) << reaped.Err.message();
  // Just mig_old and mig_old_too qualify. The others each fail one condition: "has.dot" is no
  // transfer id, "mig_plain" is a file, "mig_link" a symlink, "mig_kept" is in the keep set and
  // "mig_fresh" too young.
  EXPECT_EQ(reaped.Removed, 2);
  EXPECT_EQ(NamesIn(root_), (std::vector<std::string>{"has.dot", "mig_fresh", "mig_kept", "mig_link", "mig_plain"}));
  EXPECT_TRUE(fs::exists(outside / "mig_victim"));
  fs::remove_all(outside);
}

// A chunk write that never finished (a crash before its temporary file was
// unlinked) leaves an "upload-" file; the seal and the reaper's visit of a
// kept transfer remove it, and nothing else.
TEST_F(TransfersTest, StaleUploadsGoAtTheSealAndWithTheReaper) {
  StartWithNodes();
  const std::string archive = TestBytes(kMiB + 5, 's');
  for (const std::string id : {"mig_sealed", "mig_kept"}) {
    Migration(id, "exporting", 2 * kMiB);
    ASSERT_EQ(Put(id, 0, archive.substr(0, kMiB)).status, 200);
    std::ofstream(root_ / id / "upload-abc123") << "half a chunk";
    // The bare prefix with nothing after it counts as an unfinished upload too.
    std::ofstream(root_ / id / "upload-") << "";
  }
  ASSERT_EQ(Complete("mig_sealed", manifestJSON(ossl::Sha256Hex(archive.substr(0, kMiB)), kMiB)).status, 200);
  EXPECT_EQ(NamesIn(root_ / "mig_sealed"), std::vector<std::string>{"0.chunk"});

  // Sealing the other transfer must not have touched this directory.
  EXPECT_EQ(NamesIn(root_ / "mig_kept"), (std::vector<std::string>{"0.chunk", "upload-", "upload-abc123"}));
  ReapResult reaped = transfers_->ReapOrphanTransfers({"mig_kept", "mig_sealed"}, kTransferReapAge);
  EXPECT_FALSE(reaped.Err) << reaped.Err.message();
  // Removed counts directories, so it stays 0 although two files go. They were made moments ago:
  // in a kept directory, min_age does not hold back the removal of unfinished uploads.
  EXPECT_EQ(reaped.Removed, 0);
  EXPECT_EQ(NamesIn(root_ / "mig_kept"), std::vector<std::string>{"0.chunk"});
  // The cleaned transfer must still work: the last 5 bytes wait as a tail and the seal stores them
  // as chunk 1.
  ASSERT_EQ(Put("mig_kept", 1, archive.substr(kMiB)).status, 200);
  EXPECT_EQ(NamesIn(root_ / "mig_kept"), (std::vector<std::string>{"0.chunk", "1.tail"}));
  ASSERT_EQ(Complete("mig_kept", manifestJSON(ossl::Sha256Hex(archive), kMiB + 5)).status, 200);
  EXPECT_EQ(NamesIn(root_ / "mig_kept"), (std::vector<std::string>{"0.chunk", "1.chunk"}));
}

TEST_F(TransfersTest, TheJobsReapSparesLiveMigrations) {
  StartWithNodes();
  Migration("mig_live", "importing", kMiB);
  Migration("mig_done", "committed", kMiB);
  Migration("mig_back", "rolled_back", kMiB);
  // "mig_gone" has no row at all. Every directory is aged past the limit, so what spares
  // "mig_live" is its row in a live state; committed and rolled back count as finished.
  for (const std::string name : {"mig_live", "mig_done", "mig_back", "mig_gone"}) {
    fs::create_directories(root_ / name);
    setOld(root_ / name, std::chrono::hours(7));
  }
  ReapResult reaped = ReapInactiveTransfers(ctx_, *st_, *transfers_);
  EXPECT_FALSE(reaped.Err) << reaped.Err.message();
  EXPECT_EQ(reaped.Removed, 3);
  EXPECT_EQ(NamesIn(root_), std::vector<std::string>{"mig_live"});
  EXPECT_EQ(Format(kTransferGCSummary, reaped.Removed), "reaped 3 orphaned migration archive(s)");
}

}  // namespace
}  // namespace quarnel::control
