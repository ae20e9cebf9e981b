// Upload and download against the engine's real transfer relay over mTLS,
// with migration rows in a real dovrin-db; a local plain server for replies
// the relay never sends; and the whole step on two nodes' loop volumes.
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <filesystem>

#include "agent/commands.h"
#include "agent/data_transfer.h"
#include "agent/loop_capacity.h"
#include "agent/reconcile.h"
#include "agent/testing/fake_node.h"
#include "agent/testing/fakes.h"
#include "agent/testing/tempdir.h"
#include "agent/testing/volumes.h"
#include "base/files.h"
#include "base/format.h"
#include "base/json.h"
#include "base/openssl.h"
#include "base/strings.h"
#include "control/store.h"
#include "control/transfers.h"
#include "control/transfers_test_fixture.h"
#include "dovrin-db-clients/literal.h"

namespace quarnel::agent {
namespace {

namespace fs = std::filesystem;

// Each test drives both ends of a transfer itself: it adds a migration row, uploads as the source
// node, switches the row to importing by hand and downloads as the target node. The download
// checks against scripted replies need neither the rows nor the relay. The step tests put mounted
// volumes under the same relay and run the export through the reconciler and the import by direct
// call. State carries over between steps through the rows, the stored chunks and the work folders,
// so the order of calls within a test matters.
constexpr int64_t kMiB = 1048576;

using control::NamesIn;
using control::TestBytes;

class TransferRelayTest : public control::TransfersFixture {
 protected:
  void SetUp() override {
    ControlTest::SetUp();
    // A fatal assertion inside a called SetUp returns only from that function, so the failure has
    // to be asked for before going on.
    if (HasFatalFailure()) return;
    // The relay stores under a folder the test owns, so chunks can be inspected on disk. It is set
    // here because the tests call StartWithNodes themselves, after SetUp.
    opts_.TransferDir = relay_dir_ / "transfers";
  }
  std::string URL(const std::string& id) const { return base_ + "/agent/transfers/" + id; }
  // The node's control link, as the agent's transfer client.
  std::unique_ptr<ControlClient> Link(const Agent& a) {
    // The certificate decides which node the relay sees: the same call made with the other agent's
    // link is answered with 403.
    return newControlClient(control::Must(control::testing::ClientFor(fleet_.pool(), a.cert)), kTransferRequestLimit);
  }
  std::string ChunkDir(const std::string& id) const { return relay_dir_ / ("transfers/" + id); }

  testing::TempDir relay_dir_;
};

TEST_F(TransferRelayTest, ArchivesGoUpInMebibyteChunksAndComeBackVerified) {
  StartWithNodes();
  testing::TempDir dir;
  struct Case {
    std::string id;
    size_t size;
    std::vector<int64_t> chunks;  // the stored chunks' sizes
  };
  // The sizes sit around the chunk boundary: exactly 2 MiB must give two full chunks and no empty
  // third, one byte over 1 MiB gives a tail of 1 byte, and 10240 bytes stay one short chunk.
  const Case cases[] = {
      {"mig_two", 2 * kMiB, {kMiB, kMiB}},
      {"mig_one_more", kMiB + 1, {kMiB, 1}},
      {"mig_small", 10240, {10240}},
  };
  for (const Case& c : cases) {
    const std::string archive = dir.Write(c.id + ".tar", TestBytes(c.size, static_cast<int>(c.size % 97)));
    Migration(c.id, "exporting", 4 * kMiB);
    // An Error converts to true when it holds a failure, so ASSERT_FALSE here means that the
    // upload succeeded.
    ASSERT_FALSE(uploadArchive(*Link(*source_), URL(c.id), archive)) << c.id;
    // The expected hash comes from the file on disk, independently of what uploadArchive computed
    // while sending.
    const std::string sha = ossl::Sha256Hex(*ReadFile(archive));
    EXPECT_EQ(Seal(c.id), std::make_pair(sha, static_cast<int64_t>(c.size))) << c.id;
    std::vector<std::string> names;
    for (size_t i = 0; i < c.chunks.size(); ++i) {
      names.push_back(std::to_string(i) + ".chunk");
      EXPECT_EQ(static_cast<int64_t>(fs::file_size(ChunkDir(c.id) + "/" + names.back())), c.chunks[i]) << c.id;
    }
    // The relay keeps its seal record beside the chunks.
    std::vector<std::string> stored = NamesIn(ChunkDir(c.id));
    // Only chunk files are compared, and as a whole list, so a surplus chunk fails as well as a
    // missing one. The expected names are in numeric order, which equals name order while the
    // indexes have one digit.
    stored.erase(
        std::remove_if(stored.begin(), stored.end(), [](const std::string& n) { return !n.ends_with(".chunk"); }),
        stored.end());
    EXPECT_EQ(stored, names) << c.id;
    // A repeated upload of the same archive is accepted as it is.
    EXPECT_FALSE(uploadArchive(*Link(*source_), URL(c.id), archive)) << c.id;

    SetState(c.id, "importing");
    // The download gets a folder of its own, so that the listing below can show that no temporary
    // file stays behind.
    const std::string into = dir / (c.id + "-in/snapshot.tar");
    fs::create_directories(DirName(into));
    Result<TransferManifest> m = downloadArchive(*Link(*target_), URL(c.id), into, 4 * kMiB);
    ASSERT_TRUE(m.ok()) << c.id << ": " << m.error().message();
    EXPECT_EQ(m->sha256, sha);
    EXPECT_EQ(m->size, static_cast<int64_t>(c.size));
    EXPECT_EQ(*ReadFile(into), *ReadFile(archive)) << c.id;
    EXPECT_EQ(NamesIn(DirName(into)), std::vector<std::string>{"snapshot.tar"});
    // A finished archive that still matches is kept, not fetched again.
    struct stat before {
    }, after{};
    ASSERT_EQ(::stat(into.c_str(), &before), 0);
    ASSERT_TRUE(downloadArchive(*Link(*target_), URL(c.id), into, 4 * kMiB).ok());
    ASSERT_EQ(::stat(into.c_str(), &after), 0);
    // A new file moved into place would have another inode, because the old one still exists while
    // the new one is written. An equal inode therefore shows that the file was kept.
    EXPECT_EQ(before.st_ino, after.st_ino) << c.id;
    // The allowance bounds what the manifest may announce.
    Result<TransferManifest> small = downloadArchive(*Link(*target_), URL(c.id), into + "2", c.size - 1);
    ASSERT_FALSE(small.ok());
    EXPECT_EQ(small.error().message(), "invalid transfer manifest");
  }
}

TEST_F(TransferRelayTest, TheRelaysRefusalsFailWithTheirStatus) {
  StartWithNodes();
  testing::TempDir dir;
  Migration("mig_conflict", "exporting", 4 * kMiB);
  // The size gives two chunks, one of 1 MiB and one of 5 bytes, and the later uploads run against
  // both as stored.
  ASSERT_FALSE(uploadArchive(*Link(*source_), URL("mig_conflict"), dir.Write("a.tar", TestBytes(kMiB + 5, 1))));
  // Other bytes for a stored chunk: 409.
  Error err = uploadArchive(*Link(*source_), URL("mig_conflict"), dir.Write("b.tar", TestBytes(kMiB + 5, 2)));
  EXPECT_EQ(err.message(), "transfer HTTP 409");
  // The target node may not write, the source may not read.
  EXPECT_EQ(uploadArchive(*Link(*target_), URL("mig_conflict"), dir / "a.tar").message(), "transfer HTTP 403");
  // With the row in the state a download needs, the 403 below comes from the asking node alone.
  SetState("mig_conflict", "importing");
  Result<TransferManifest> m = downloadArchive(*Link(*source_), URL("mig_conflict"), dir / "in.tar", 4 * kMiB);
  ASSERT_FALSE(m.ok());
  EXPECT_EQ(m.error().message(), "transfer HTTP 403");
  EXPECT_FALSE(fs::exists(dir / "in.tar.partial"));
}

// What the relay never sends: a manifest out of bounds, chunks of the wrong
// length, bytes that do not match the hash.
TEST(TransferDownload, RefusesWhatDoesNotMatchTheManifest) {
  const std::string body = "abcde";
  const std::string sha = ossl::Sha256Hex(body);
  // Hash and size are passed separately, so a manifest can disagree with the body that follows it.
  auto manifest = [](const std::string& s, int64_t size) {
    return Format(R"({"sha256":%s,"size":%d})", json::Encode(s), size);
  };
  struct Case {
    std::string what;
    std::vector<testing::ScriptedServer::Reply> replies;
    std::string message;
  };
  // Replies are served in request order, the manifest first and then chunk 0. A size of 5 asks for
  // one chunk of exactly 5 bytes, so "abcd" and "abcdef" fail on length while "abcdE" passes that
  // and fails on the hash. The allowance is 100, which makes 101 the first size refused, and
  // dropping one digit leaves a hash of 63.
  const Case cases[] = {
      {"a short chunk", {{200, manifest(sha, 5)}, {200, "abcd"}}, "invalid transfer chunk length"},
      {"a long chunk", {{200, manifest(sha, 5)}, {200, "abcdef"}}, "invalid transfer chunk length"},
      {"other bytes", {{200, manifest(sha, 5)}, {200, "abcdE"}}, "transfer checksum mismatch"},
      {"size zero", {{200, manifest(sha, 0)}}, "invalid transfer manifest"},
      {"over the allowance", {{200, manifest(sha, 101)}}, "invalid transfer manifest"},
      {"a short hash", {{200, manifest(sha.substr(1), 5)}}, "invalid transfer manifest"},
      {"a chunk refused", {{200, manifest(sha, 5)}, {404, "gone"}}, "transfer HTTP 404"},
      {"the manifest refused", {{503, "later"}}, "transfer HTTP 503"},
  };
  ControlClient client;
  for (const Case& c : cases) {
    testing::ScriptedServer server(c.replies);
    testing::TempDir dir;
    Result<TransferManifest> m = downloadArchive(client, server.url("/agent/transfers/t1"), dir / "snapshot.tar", 100);
    ASSERT_FALSE(m.ok()) << c.what;
    EXPECT_EQ(m.error().message(), c.message) << c.what;
    // After a failure neither the archive nor its temporary file may remain, whichever check
    // refused it.
    EXPECT_EQ(NamesIn(dir.path()), std::vector<std::string>{}) << c.what;
  }
  testing::ScriptedServer good({{200, manifest(sha, 5)}, {200, body}});
  testing::TempDir dir;
  Result<TransferManifest> m = downloadArchive(client, good.url("/agent/transfers/t1"), dir / "snapshot.tar", 100);
  ASSERT_TRUE(m.ok()) << m.error().message();
  // The full list of paths shows that 5 bytes take exactly two requests, with none for a chunk
  // after the last.
  EXPECT_EQ(good.paths(), (std::vector<std::string>{"/agent/transfers/t1/manifest", "/agent/transfers/t1/chunks/0"}));
  EXPECT_EQ(*ReadFile(dir / "snapshot.tar"), body);
}

// Two nodes' volumes: ext4 images on loop devices in a private mount
// namespace, the service state from the fake systemctl.
class TransferStepTest : public TransferRelayTest {
 protected:
  void SetUp() override {
    TransferRelayTest::SetUp();
    if (HasFatalFailure()) return;
    // A host without the tools skips the test instead of failing it. TearDown still runs after a
    // skip, with both lists empty.
    if (std::string missing =
            testing::MissingVolumeFacility("mkfs.ext4 losetup dumpe2fs findmnt blkid mount umount diff");
        !missing.empty()) {
      GTEST_SKIP() << missing;
    }
    if (std::string why = testing::EnterPrivateMounts(); !why.empty()) GTEST_SKIP() << why;
  }
  // Unmounting comes before detaching, since a mounted loop device is still in use. The image
  // files go last, when tree_ is destroyed after TearDown.
  void TearDown() override {
    for (const std::string& mp : mounts_) {
      // A busy mount is detached lazily, so that one open file does not leave the volume mounted.
      if (!execCmd("umount", {mp}).ok()) (void)execCmd("umount", {"-l", mp});
    }
    for (const std::string& dev : devices_) (void)execCmd("losetup", {"-d", dev});
    TransferRelayTest::TearDown();
  }
  // A fresh ext4 image at <node>/vol.img mounted at <node>/vol.
  void Volume(const std::string& node) {
    const std::string image = Image(node), mp = Root(node);
    fs::create_directories(mp);
    { std::ofstream(image).close(); }
    // This makes a sparse file of 64 MiB, which takes disk space only where it is written.
    ASSERT_EQ(::truncate(image.c_str(), 64 * kMiB), 0);
    ExecResult made = execCmd("mkfs.ext4", {"-q", "-F", image});
    ASSERT_TRUE(made.ok()) << made.output;
    ExecResult dev = execCmd("losetup", {"-f", "--show", image});
    ASSERT_TRUE(dev.ok()) << dev.output;
    // The device is recorded before mounting, so TearDown detaches it even when the mount fails.
    devices_.emplace_back(TrimSpace(dev.output));
    ExecResult m = execCmd("mount", {devices_.back(), mp});
    ASSERT_TRUE(m.ok()) << m.output;
    mounts_.push_back(mp);
  }
  // Unmounts the volume of the loop device, formats it anew (a new UUID)
  // and mounts it again.
  void Reformat(const std::string& node, const std::string& device) {
    ASSERT_TRUE(execCmd("umount", {Root(node)}).ok());
    ExecResult made = execCmd("mkfs.ext4", {"-q", "-F", device});
    ASSERT_TRUE(made.ok()) << made.output;
    ExecResult m = execCmd("mount", {device, Root(node)});
    ASSERT_TRUE(m.ok()) << m.output;
  }
  std::string Image(const std::string& node) const { return tree_ / (node + "/vol.img"); }
  std::string Root(const std::string& node) const { return tree_ / (node + "/vol"); }
  // The folder name must follow kTransferWorkPrefix, and it lies beside the volume, not inside it.
  std::string Work(const std::string& node, const std::string& id) const {
    return tree_ / (node + "/.quarnel-transfer-" + id);
  }
  std::string Spec(const std::string& node, const std::string& id, const std::string& mode) const {
    return Format(R"({"v":1,"transfer_id":%s,"mode":%s,"root":%s,"image_path":%s,"service":"app.service",)"
                  R"("max_bytes":%d})",
                  json::Encode(id), json::Encode(mode), json::Encode(Root(node)), json::Encode(Image(node)), 64 * kMiB);
  }
  // This runs the step directly, without the reconciler. An empty base means the test's relay;
  // another value can point at an engine that does not answer.
  Outcome Step(Agent& a, const std::string& spec, bool absent = false, std::string base = "") {
    return applyDataTransfer(spec, absent, base.empty() ? base_ : base, *Link(a), Sys{});
  }

  testing::TempDir tree_;
  testing::Lines lines_;
  std::vector<std::string> mounts_, devices_;
};

TEST_F(TransferStepTest, AVolumeMovesFromOneNodeToAnotherAndLaterPassesConverge) {
  // The counters are atomic because the hook is called from the relay's side, which may be another
  // thread.
  std::atomic<int> held{0}, missed{0};
  hooks_.BeforeChunkWrite = [&](const std::string&) {
    // While the export runs, its unit is under transfer.
    ++(unitUnderTransfer("app.service") ? held : missed);
    // The command names the service "app" while the spec says "app.service"; both must lead to the
    // same held unit.
    Error refused = CommandLoop(CommandEnv{}).doService("start", "app");
    EXPECT_EQ(refused.message(), "service: app is the target of an in-flight data transfer; retry when it completes");
  };
  StartWithNodes();
  testing::FakeNode node(QUARNEL_AGENT_FAKES);
  Volume("a");
  Volume("b");
  ASSERT_FALSE(HasFatalFailure());
  const std::string a = Root("a");
  // The big file needs four chunks, three full ones and a tail of 5 bytes. mkfs.ext4 makes
  // lost+found at the volume's root, but one further down is ordinary content and has to arrive.
  for (const auto& [name, text] :
       std::vector<std::pair<std::string, std::string>>{{"data/big.bin", TestBytes(3 * kMiB + 5, 9)},
                                                        {"data/conf/app.conf", "port=1\n"},
                                                        {"empty", ""},
                                                        {"sub/lost+found/kept", "a nested name is data"}}) {
    fs::create_directories(DirName(a + "/" + name));
    std::ofstream(a + "/" + name, std::ios::binary) << text;
  }
  // A second name for the same inode lets the test check below that hard links survive the
  // archive.
  ASSERT_EQ(::link((a + "/empty").c_str(), (a + "/data/empty-too").c_str()), 0);
  fs::create_directories(a + "/data/empty-dir");

  Migration("mig_e2e", "exporting", 64 * kMiB);
  // The export runs as a release step through the agent's step function.
  ASSERT_FALSE(control::ReleaseStore(*st_).SetRelease(
      ctx_, source_->node.ID, "site:a", "test",
      {control::planResource{
          "data-transfer", "mig_e2e-export",
          nlohmann::json::parse(Spec("a", "mig_e2e", "export")).get<std::map<std::string, nlohmann::json>>()}}));
  Endpoints endpoints({base_}, lines_.log());
  OnceLedger ledger = OnceLedger::Load(tree_ / "once.json", lines_.log());
  ExecutorTable executors = AgentExecutors(ExecutorEnv{});
  std::unique_ptr<ControlClient> link = Link(*source_);
  // The reconciler works with references and the raw link pointer, so endpoints, ledger, executors
  // and link must outlive it.
  Reconciler reconciler(
      endpoints, *link, ledger,
      AgentStepFunction(executors, TransferLink{[&] { return endpoints.base(); }, link.get()}),
      lines_.log());
  reconciler.reconcileOnce();
  // The outcome is read back from the engine's store, so this also covers the agent's report and
  // not just the local result.
  control::ReleaseStatus report =
      control::Must(control::ReleaseStore(*st_).releaseState(ctx_, source_->node.ID, "site:a")).status;
  EXPECT_EQ(report.Outcome, "applied");
  ASSERT_EQ(report.Steps.size(), 1u);
  EXPECT_EQ(report.Steps[0].Message, "verified transfer mig_e2e");
  // At least one chunk was written while the unit was held, which keeps the zero for missed from
  // passing on an unused hook.
  EXPECT_GT(held.load(), 0);
  EXPECT_EQ(missed.load(), 0);
  EXPECT_FALSE(unitUnderTransfer("app.service"));
  const auto [sha, size] = Seal("mig_e2e");
  EXPECT_EQ(sha.size(), 64u);
  EXPECT_EQ(hashArchive(Work("a", "mig_e2e") + "/snapshot.tar").sha256, sha);

  SetState("mig_e2e", "importing");
  Outcome o = Step(*target_, Spec("b", "mig_e2e", "import"));
  ASSERT_TRUE(o.converged) << o.message;
  EXPECT_EQ(o.message, "verified transfer mig_e2e");
  // A recursive diff compares names and contents, including the empty folder, but not inodes,
  // hence the separate check of the two linked names.
  ExecResult diff = execCmd("diff", {"-r", a, Root("b")});
  EXPECT_TRUE(diff.ok()) << diff.output;
  struct stat one {
  }, two{};
  ASSERT_EQ(::stat((Root("b") + "/empty").c_str(), &one), 0);
  ASSERT_EQ(::stat((Root("b") + "/data/empty-too").c_str(), &two), 0);
  EXPECT_EQ(one.st_ino, two.st_ino);
  // The exact list also rules out a leftover staging folder or partial download.
  EXPECT_EQ(NamesIn(Work("b", "mig_e2e")), (std::vector<std::string>{"binding", "done", "snapshot.tar"}));

  // Export: before and after the archive; import: before, before emptying
  // the volume and before the swap.
  std::string calls = node.Take("systemctl");
  // Each call is one line in the log: two for the export and three for the import make 5.
  EXPECT_EQ(std::count(calls.begin(), calls.end(), '\n'), 5) << calls;

  // Done on both nodes: no engine and no service check needed.
  node.Set("state-app.service", "active\n");
  for (const auto& [agent, side, mode] : {std::tuple{source_, "a", "export"}, std::tuple{target_, "b", "import"}}) {
    o = Step(*agent, Spec(side, "mig_e2e", mode), false, "https://127.0.0.1:1");
    EXPECT_TRUE(o.converged) << o.message;
    EXPECT_EQ(o.message, "verified transfer mig_e2e");
  }
  EXPECT_EQ(node.Take("systemctl"), "");

  // A transfer not done yet refuses a running or failed service.
  for (const std::string state : {"active", "failed"}) {
    node.Set("state-app.service", state + "\n");
    // No migration row exists for mig_next, so the refusal has to come from the service check
    // before the relay is asked.
    o = Step(*source_, Spec("a", "mig_next", "export"));
    EXPECT_FALSE(o.converged);
    EXPECT_EQ(o.message, "data transfer requires a stopped service; app.service is " + state);
  }
  // The refusal comes before the step creates its work folder, so nothing has to be cleaned up.
  EXPECT_FALSE(fs::exists(Work("a", "mig_next")));

  // An unknown mode binds the volume first; a new file system then ends the
  // transfer for good.
  node.Set("state-app.service", "inactive\n");
  o = Step(*source_, Spec("a", "mig_next", "sideways"));
  EXPECT_FALSE(o.converged);
  EXPECT_EQ(o.message, "unknown transfer mode");
  EXPECT_FALSE(unitUnderTransfer("app")) << "a failed step still gives up its unit";
  const std::string binding = *ReadFile(Work("a", "mig_next") + "/binding");
  EXPECT_TRUE(binding.starts_with("mig_next:")) << binding;
  // Path, device and mount point are unchanged and only the file system is new, so the refusal
  // below rests on the stored binding.
  Reformat("a", devices_.at(0));
  o = Step(*source_, Spec("a", "mig_next", "export"));
  EXPECT_FALSE(o.converged);
  EXPECT_EQ(o.message, "data volume was replaced; a new transfer is required");

  // Removing the step removes its work folder.
  o = Step(*source_, Spec("a", "mig_next", "export"), true);
  EXPECT_TRUE(o.converged) << o.message;
  EXPECT_FALSE(fs::exists(Work("a", "mig_next")));
  // Work folders are kept apart by transfer id, so removing one transfer leaves the finished one
  // in place.
  EXPECT_TRUE(fs::exists(Work("a", "mig_e2e")));
}

}  // namespace
}  // namespace quarnel::agent
