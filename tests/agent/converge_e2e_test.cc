// A release written through the engine's store converges on a node run by
// the built agent: an apt package from its own repository with its services
// masked (apt-get, dpkg-query, curl and systemctl are the stand-ins of
// agent/testing; dpkg and gpg are real) and a loop volume on a real loop
// device; the node's status reaches the engine. The test runs in a private
// mount namespace whose /etc is a private copy, so the agent's writes to
// /etc and its mounts never reach the host; the engine, the database and
// the agent run in it too.
#include <linux/capability.h>
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "agent/loop_capacity.h"
#include "agent/sys.h"
#include "agent/testing/tempdir.h"
#include "agent/testing/volumes.h"
#include "base/files.h"
#include "base/strings.h"
#include "base/time_source.h"
#include "control/store.h"
#include "testing/wait.h"
#include "tests/agent/fleet.h"

namespace quarnel {
namespace {

namespace fs = std::filesystem;
using agent::execCmd;
using agent::ExecResult;
using std::chrono::seconds;
using testing::AgentFleet;
using testing::PendingNode;

// A public key in ASCII armour (gpg --enarmor of a few bytes): enough for
// the real gpg --dearmor.
constexpr const char* kArmouredKey =
    "-----BEGIN PGP PUBLIC KEY BLOCK-----\n"
    "\n"
    "mQENaGVsbG8tYmluYXJ5LWtleQ==\n"
    "=dJ2x\n"
    "-----END PGP PUBLIC KEY BLOCK-----\n";
constexpr const char* kOwner = "site:a";

std::string readText(const std::string& path) {
  Result<std::string> t = ReadFile(path);
  return t.ok() ? *t : "";
}

std::string sourceOf(const std::string& mount_point) {
  return std::string(
      TrimSpace(execCmd("findmnt", {"--noheadings", "--output", "SOURCE", "--mountpoint", mount_point}).output));
}

class ConvergeE2ETest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::string missing = agent::testing::MissingVolumeFacility(
            "mkfs.ext4 losetup dumpe2fs resize2fs findmnt blkid mount umount dpkg gpg cp");
        !missing.empty()) {
      GTEST_SKIP() << missing;
    }
    // Before any thread exists.
    if (std::string why = agent::testing::EnterPrivateMounts(); !why.empty()) GTEST_SKIP() << why;
    std::string bound = agent::testing::BindPrivateEtc(etc_ / "etc");
    ASSERT_EQ(bound, "");
    etc_bound_ = true;

    Result<std::unique_ptr<AgentFleet>> f = AgentFleet::Start();
    ASSERT_TRUE(f.ok()) << f.error().message();
    fleet_ = std::move(*f);
    Result<PendingNode> p = fleet_->Enrol("edge-1");
    ASSERT_TRUE(p.ok()) << p.error().message();
    node_ = *p;

    state_ = fleet_->dir() + "/fake";
    fs::create_directories(state_);
    fs::create_directories(fleet_->dir() + "/gnupg");
    const char* path = std::getenv("PATH");
    env_ = {{"PATH", std::string(QUARNEL_AGENT_FAKES) + ":" + (path != nullptr ? path : "")},
            {"QUARNEL_FAKE_STATE", state_},
            {"GNUPGHOME", fleet_->dir() + "/gnupg"},
            {"QUARNEL_TEST_ONLY_REPORT_INTERVAL_MS", "1000"}};
    image_ = vols_ / "srv/data.img";
    mount_point_ = vols_ / "srv/data";
  }

  void TearDown() override {
    if (agent_) (void)agent_->Stop(seconds(30));
    for (int i = 0; i < 5 && agent::mounted(agent::Sys{}, mount_point_); ++i) {
      if (!execCmd("umount", {mount_point_}).error.ok()) (void)execCmd("umount", {"-l", mount_point_});
    }
    if (!image_.empty()) {
      for (const std::string& dev : agent::testing::LoopDevicesOf(image_)) (void)execCmd("losetup", {"-d", dev});
    }
    fleet_.reset();
    if (etc_bound_) (void)::umount2("/etc", MNT_DETACH);
  }

  // The release: the volumes' folder, the package and the volume.
  Error Declare(int64_t size_gb) {
    std::vector<control::planResource> plan = {
        {"directory", "srv", {{"v", 1}, {"path", vols_ / "srv"}}},
        {"apt-package",
         "pgdemo",
         {{"v", 1},
          {"package", "pgdemo"},
          {"repo_url", "https://repo.example/debian stable main"},
          {"key_url", "https://repo.example/key.asc"},
          {"min_version", "1.2"},
          {"masked_services", nlohmann::json::array({"pgdemo.service", "pgdemo-replica.service"})}}},
        {"loop-volume", "data", {{"v", 1}, {"image_path", image_}, {"mount_path", mount_point_}, {"size_gb", size_gb}}},
    };
    return control::ReleaseStore(fleet_->store())
        .SetRelease(Context::Background(), node_.node.ID, kOwner, "test", plan);
  }

  void RunAgent() {
    Result<std::unique_ptr<testing::Process>> a = fleet_->StartAgent({"run", "--config", node_.config_path}, env_);
    ASSERT_TRUE(a.ok()) << a.error().message();
    agent_ = std::move(*a);
  }

  // The release's status at the engine once it reports the newest
  // generation as `outcome` (or as it stands after two minutes).
  control::ReleaseStatus Reached(const std::string& outcome) {
    control::ReleaseStatus st;
    bool reached = testing::Eventually(
        [&] {
          Result<control::ReleaseState> s =
              control::ReleaseStore(fleet_->store()).releaseState(Context::Background(), node_.node.ID, kOwner);
          if (!s.ok()) return false;
          st = s->status;
          return st.Generation == s->release.Generation && st.Outcome == outcome;
        },
        seconds(120), std::chrono::milliseconds(100));
    EXPECT_TRUE(reached) << "outcome " << st.Outcome << " at step " << st.Step << ": " << st.Message << "\n"
                         << (agent_ ? agent_->LogTail() : "");
    return st;
  }

  std::string Step(const control::ReleaseStatus& st, const std::string& rkey) {
    for (const control::StepStatus& s : st.Steps) {
      if (s.RKey == rkey) return s.Outcome + ": " + s.Message;
    }
    return "<no step " + rkey + ">";
  }

  agent::testing::TempDir etc_, vols_;
  bool etc_bound_ = false;
  std::unique_ptr<AgentFleet> fleet_;
  PendingNode node_;
  std::string state_;
  testing::EnvVars env_;
  std::string image_, mount_point_;
  std::unique_ptr<testing::Process> agent_;
};

TEST_F(ConvergeE2ETest, APackageWithMaskedServicesAndALoopVolumeConvergeAndTheStatusReachesTheEngine) {
  ASSERT_FALSE(WriteFileAtomic(state_ + "/repo-pgdemo", "1.4-1\n"));
  ASSERT_FALSE(WriteFileAtomic(state_ + "/curl-body", kArmouredKey));
  ASSERT_FALSE(Declare(1));
  RunAgent();
  ASSERT_FALSE(HasFailure());

  control::ReleaseStatus st = Reached("applied");
  ASSERT_FALSE(HasFailure());
  EXPECT_EQ(st.Step, 3);
  EXPECT_EQ(Step(st, "pgdemo"), "converged: installed 1.4-1");
  EXPECT_EQ(Step(st, "data"), "converged: ");

  // The package: its own repository, signed by the dearmoured key, in the
  // private /etc; the services masked before the installation.
  EXPECT_EQ(readText(etc_ / "etc/apt/sources.list.d/q-pgdemo.list"),
            "deb [signed-by=/etc/apt/keyrings/q-pgdemo.gpg] https://repo.example/debian stable main\n");
  std::string keyring = readText(etc_ / "etc/apt/keyrings/q-pgdemo.gpg");
  EXPECT_FALSE(keyring.empty());
  EXPECT_FALSE(keyring.starts_with("-----BEGIN")) << "kept in armour";
  // The first pass masked both, in order; later passes mask them again and
  // one may be under way now, so only what follows the pair may be partial.
  const std::string masked = readText(state_ + "/masked");
  EXPECT_TRUE(masked.starts_with("pgdemo.service\npgdemo-replica.service\n")) << masked;
  std::istringstream later(masked);
  for (std::string line; std::getline(later, line);) {
    EXPECT_TRUE(line == "pgdemo.service" || line == "pgdemo-replica.service") << line;
  }
  EXPECT_EQ(readText(state_ + "/apt-get.calls"), "update -qq\ninstall -y -qq pgdemo\n");
  EXPECT_EQ(readText(state_ + "/curl.calls"),
            "-fsSL -o /etc/apt/keyrings/q-pgdemo.gpg.tmp https://repo.example/key.asc\n");

  // The volume: a 1 GiB ext4 file system on a loop device of the image,
  // listed in the private table.
  ASSERT_TRUE(agent::mounted(agent::Sys{}, mount_point_));
  std::string source = sourceOf(mount_point_);
  EXPECT_TRUE(source.starts_with("/dev/loop")) << source;
  Result<int64_t> capacity = agent::ext4Capacity(source);
  ASSERT_TRUE(capacity.ok()) << capacity.error().message();
  EXPECT_EQ(*capacity, agent::kGiB);
  EXPECT_NE(readText(etc_ / "etc/fstab").find(image_ + " " + mount_point_ + " ext4 loop 0 0\n"), std::string::npos)
      << readText(etc_ / "etc/fstab");
}

TEST_F(ConvergeE2ETest, RaisingTheVolumesSizeGrowsItWhileMounted) {
  if (!agent::testing::HasCapability(CAP_SYS_RESOURCE)) GTEST_SKIP() << "online ext4 growth needs CAP_SYS_RESOURCE";
  ASSERT_FALSE(WriteFileAtomic(state_ + "/repo-pgdemo", "1.4-1\n"));
  ASSERT_FALSE(WriteFileAtomic(state_ + "/curl-body", kArmouredKey));
  ASSERT_FALSE(Declare(1));
  RunAgent();
  ASSERT_FALSE(HasFailure());
  Reached("applied");
  ASSERT_FALSE(HasFailure());
  const std::string source = sourceOf(mount_point_);
  ASSERT_FALSE(WriteFileAtomic(mount_point_ + "/kept", "data"));

  ASSERT_FALSE(Declare(2));
  control::ReleaseStatus st = Reached("applied");
  ASSERT_FALSE(HasFailure());
  EXPECT_EQ(Step(st, "data"), "converged: ");
  EXPECT_EQ(sourceOf(mount_point_), source) << "remounted";
  EXPECT_EQ(readText(mount_point_ + "/kept"), "data");
  Result<int64_t> capacity = agent::ext4Capacity(source);
  ASSERT_TRUE(capacity.ok()) << capacity.error().message();
  EXPECT_EQ(*capacity, 2 * agent::kGiB);
  EXPECT_EQ(fs::file_size(image_), static_cast<uintmax_t>(2 * agent::kGiB));
}

}  // namespace
}  // namespace quarnel
