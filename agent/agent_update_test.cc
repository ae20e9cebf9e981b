/*
 * Exercises the update and the service installer against real files, a local HTTPS server and a
 * fake systemctl that logs its calls. The Update fixture builds a certificate authority, a server
 * and a linked program file, and its tests compare exact messages and then check whether the old
 * program survived. The Install fixture redirects the unit folder and the output stream, and its
 * tests read back the unit text and the logged calls. Both fixtures change process-wide
 * environment variables and put PATH back in TearDown, so these tests must not run in parallel
 * threads of one process.
 */
#include "agent/agent_update.h"

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "agent/install.h"
#include "agent/testing/tempdir.h"
#include "base/files.h"
#include "base/mutex.h"
#include "base/openssl.h"
#include "http/testing_server.h"
#include "http/testing_tls.h"

namespace quarnel::agent {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;
using namespace std::chrono_literals;

// A file that cannot be read gives "<missing>", so a comparison can also state that a file does
// not exist.
std::string readText(const std::string& path) {
  Result<std::string> t = ReadFile(path);
  return t.ok() ? *t : "<missing>";
}

std::string sha256Hex(std::string_view bytes) { return ossl::Sha256Hex(bytes); }

// A shell script stands in for the binary: it can be executed, ignores its arguments and prints a
// line whose last word is 9.9.9, the version the update reads.
const std::string kNewBuild = "#!/bin/sh\necho quarnel-agent 9.9.9\n";

// An HTTPS server whose authority reaches the update's client only as a
// system root (SSL_CERT_FILE), a program file behind a symbolic link, and the
// fake systemctl on PATH.
class Update : public ::testing::Test {
 protected:
  // The certificate variable is set before any update creates its client, and the fakes go in
  // front of PATH so that "systemctl" resolves to the fake one. The server starts after its
  // certificate is loaded, because the options are moved into it.
  void SetUp() override {
    Result<http::testing::TestCA> ca = http::testing::TestCA::Generate();
    ASSERT_TRUE(ca.ok());
    Result<http::testing::KeyPair> pair = ca->LocalServer();
    ASSERT_TRUE(pair.ok());
    ca_file_ = dir_.Write("ca.pem", ca->cert_pem());
    const char* old = std::getenv("SSL_CERT_FILE");
    // An empty string stands for a variable that was not set; TearDown then unsets it instead of
    // restoring an empty value.
    saved_cert_file_ = old ? old : "";
    ::setenv("SSL_CERT_FILE", ca_file_.c_str(), 1);
    saved_path_ = std::getenv("PATH") ? std::getenv("PATH") : "";
    fs::create_directories(dir_ / "state");
    ::setenv("QUARNEL_FAKE_STATE", (dir_ / "state").c_str(), 1);
    ::setenv("PATH", (std::string(QUARNEL_AGENT_FAKES) + ":" + saved_path_).c_str(), 1);

    auto tls = std::make_shared<http::ServerTLS>();
    Result<http::Certificate> cert = http::LoadCertificate(pair->cert_pem, pair->key_pem);
    ASSERT_TRUE(cert.ok());
    tls->certificate = *cert;
    http::ServerOptions opts;
    opts.tls = tls;
    // Three outcomes by path: /agent serves the script, /huge sends more than the update accepts,
    // and other paths answer 404. Each request is counted, so a test can prove that none was made.
    opts.handler = [this](http::ResponseWriter& w, http::Request& r) {
      std::string path(r.Path());
      {
        MutexLock lock(mu_);
        requests_++;
      }
      if (path == "/agent") {
        (void)w.Write(kNewBuild);
      } else if (path == "/huge") {
        w.SetWriteTimeout(10min);
        std::string mib(1 << 20, 'x');
        // 257 chunks of 1 MiB are one more than the 256 MiB limit. The loop stops at the first
        // failed write, which is expected once the client ends the transfer.
        for (int i = 0; i < 257; ++i) {
          if (w.Write(mib)) return;
        }
      } else {
        w.WriteHeader(404);
        (void)w.Write("no\n");
      }
    };
    server_ = std::make_unique<http::testing::RunningServer>(std::move(opts));

    program_ = dir_.Write("opt/quarnel-agent", "old build");
    fs::permissions(program_, fs::perms(0755));
    fs::create_directories(dir_ / "bin");
    link_ = dir_ / "bin/quarnel-agent";
    fs::create_symlink(program_, link_);
    // The update is given the link, not the file, so these tests also cover the resolving of
    // links.
    env_.program = [this] { return Result<std::string>(link_); };
  }
  void TearDown() override {
    if (saved_cert_file_.empty()) {
      ::unsetenv("SSL_CERT_FILE");
    } else {
      ::setenv("SSL_CERT_FILE", saved_cert_file_.c_str(), 1);
    }
    ::setenv("PATH", saved_path_.c_str(), 1);
  }

  // The version key is present even when empty, which the update treats like an absent one.
  std::string spec(const std::string& url, const std::string& sha, std::string_view version = "") const {
    return Format(R"({"url":%q,"sha256":%q,"version":%q})", url, sha, version);
  }
  std::string url(std::string_view path) const { return server_->url(path); }
  int requests() const {
    MutexLock lock(mu_);
    return requests_;
  }
  std::string calls() const { return readText(dir_ / "state/systemctl.calls"); }
  // Holds when the old contents are in place, no staging file is left and the link is still a
  // link. A rename over the link itself would break the last condition.
  bool untouched() const {
    return readText(program_) == "old build" && !fs::exists(program_ + ".new") && fs::is_symlink(link_);
  }

  TempDir dir_;
  std::string ca_file_, saved_cert_file_, saved_path_, program_, link_;
  std::unique_ptr<http::testing::RunningServer> server_;
  // Guards the counter shared by the server's handler and the test; mutable so that the const
  // reader can lock it.
  mutable Mutex mu_;
  int requests_ QUARNEL_GUARDED_BY(mu_) = 0;
  UpdateEnv env_;
};

// These specs must be refused from their text alone, so the request counter has to stay at 0.
TEST_F(Update, RefusalsBeforeAnyDownload) {
  const std::string good = sha256Hex(kNewBuild);
  std::string upper = good;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // Cutting 5 characters removes "https" and keeps "://host...", so a new scheme can be put in
  // front. The capital form is refused too, because the prefix test is case-sensitive.
  std::string plain = "http" + url("/agent").substr(5);
  std::string capital = "HTTPS" + url("/agent").substr(5);
  struct Case {
    std::string spec;
    std::string want;
  };
  const Case cases[] = {
      {spec(plain, good), "agent.update: the binary must come over https"},
      {spec(capital, good), "agent.update: the binary must come over https"},
      {spec(url("/agent"), upper), "agent.update: spec needs the binary's sha256"},
      {spec(url("/agent"), good.substr(1)), "agent.update: spec needs the binary's sha256"},
      {spec(url("/agent"), ""), "agent.update: spec needs the binary's sha256"},
  };
  for (const Case& c : cases) EXPECT_EQ(applyAgentUpdate(c.spec, env_).message(), c.want) << c.spec;
  // Only the prefix is compared, since the rest of the message is the JSON decoder's own text.
  Error bad = applyAgentUpdate("[1,2", env_);
  EXPECT_EQ(bad.message().rfind("agent.update: bad spec: ", 0), 0u) << bad.message();
  EXPECT_EQ(requests(), 0);
  EXPECT_TRUE(untouched());
}

// One case for each stage that can fail: digest, HTTP status, reported version and size limit. The
// cases share one program file, so each must leave it untouched for the next.
TEST_F(Update, DownloadFailuresLeaveTheOldProgram) {
  const std::string good = sha256Hex(kNewBuild);
  struct Case {
    std::string spec;
    std::string want;
  };
  // The huge body is cut at 256 * 1048576 = 268435456 bytes and then fails on its digest, so the
  // limit shows up as a checksum mismatch with exactly that count.
  const Case cases[] = {
      {spec(url("/agent"), std::string(64, '0')),
       Format("agent.update: checksum mismatch after %d bytes", kNewBuild.size())},
      {spec(url("/missing"), good), "agent.update: download: HTTP 404"},
      {spec(url("/agent"), good, "9.9.8"),
       "agent.update: the binary says it is \"9.9.9\", the command promised \"9.9.8\""},
      {spec(url("/huge"), good), "agent.update: checksum mismatch after 268435456 bytes"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(applyAgentUpdate(c.spec, env_).message(), c.want) << c.spec;
    EXPECT_TRUE(untouched()) << c.spec;
  }
  // The fake creates its log on the first call, so a missing file means systemctl was never
  // started.
  EXPECT_EQ(calls(), "<missing>") << "no gateway restart after a failed update";
}

TEST_F(Update, ReplacesTheLinkedProgramAndRestartsTheGateway) {
  // A stale staging file from an interrupted update goes first.
  dir_.Write("opt/quarnel-agent.new", "stale");
  // An Error converts to true when it holds a failure, so ASSERT_FALSE means the update succeeded.
  ASSERT_FALSE(applyAgentUpdate(spec(url("/agent"), sha256Hex(kNewBuild), "9.9.9"), env_));
  EXPECT_EQ(readText(program_), kNewBuild);
  EXPECT_TRUE(fs::is_symlink(link_));
  // The link must still name the same path; only the file behind it has new contents.
  EXPECT_EQ(fs::read_symlink(link_).string(), program_);
  EXPECT_FALSE(fs::exists(program_ + ".new"));
  // The mode comes from the staging file, since rename carries it along. It must be 0755 whatever
  // the umask is.
  struct stat st {};
  ASSERT_EQ(::stat(program_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);
  EXPECT_EQ(calls(), "try-restart quarnel-gateway.service\n");
}

// The spec is written by hand here because the helper would include a version key.
TEST_F(Update, WithoutVersionAnyMatchingBuildIsInstalled) {
  ASSERT_FALSE(applyAgentUpdate(Format(R"({"url":%q,"sha256":%q})", url("/agent"), sha256Hex(kNewBuild)), env_));
  EXPECT_EQ(readText(program_), kNewBuild);
}

// The authority is swapped after SetUp, while the server keeps its certificate. This works because
// each update without a given client makes a new one. The failure must be a download error, with
// nothing written.
TEST_F(Update, TheServerMustBeTrustedBySystemRoots) {
  TempDir other;
  Result<http::testing::TestCA> stranger = http::testing::TestCA::Generate("Stranger");
  ASSERT_TRUE(stranger.ok());
  ::setenv("SSL_CERT_FILE", other.Write("ca.pem", stranger->cert_pem()).c_str(), 1);
  Error err = applyAgentUpdate(spec(url("/agent"), sha256Hex(kNewBuild)), env_);
  EXPECT_EQ(err.message().rfind("agent.update: download: ", 0), 0u) << err.message();
  EXPECT_TRUE(untouched());
}

TEST_F(Update, DownloadFollowsTheEnvironmentsProxy) {
  // A proxy address where nothing listens: used, it fails the download.
  std::string dead;
  {
    http::ServerOptions o;
    o.handler = [](http::ResponseWriter&, http::Request&) {};
    // The temporary server is destroyed at the end of this statement, which leaves an address that
    // was just free to bind and now has no listener.
    dead = http::testing::RunningServer(std::move(o)).addr();
  }
  ::setenv("HTTPS_PROXY", ("http://" + dead).c_str(), 1);
  ::unsetenv("NO_PROXY");
  ::unsetenv("no_proxy");
  Error err = applyAgentUpdate(spec(url("/agent"), sha256Hex(kNewBuild)), env_);
  EXPECT_NE(err.message().find("agent.update: download: "), std::string::npos) << err.message();
  // The dead proxy's address in the message, together with a request count of 0, shows that the
  // client tried the proxy and did not fall back to a direct connection.
  EXPECT_NE(err.message().find("connect " + dead), std::string::npos) << err.message();
  EXPECT_EQ(requests(), 0);
  EXPECT_TRUE(untouched());
  ::setenv("NO_PROXY", "127.0.0.1", 1);
  // With the host exempted, the same update succeeds although the dead proxy is still set.
  Error direct = applyAgentUpdate(spec(url("/agent"), sha256Hex(kNewBuild)), env_);
  ::unsetenv("HTTPS_PROXY");
  ::unsetenv("NO_PROXY");
  EXPECT_FALSE(direct) << direct.message();
  EXPECT_EQ(readText(program_), kNewBuild);
}

// Points the installer at a temporary unit folder and captures its output, so no test touches the
// host's services.
class Install : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_path_ = std::getenv("PATH") ? std::getenv("PATH") : "";
    fs::create_directories(dir_ / "state");
    fs::create_directories(dir_ / "units");
    ::setenv("QUARNEL_FAKE_STATE", (dir_ / "state").c_str(), 1);
    ::setenv("PATH", (std::string(QUARNEL_AGENT_FAKES) + ":" + saved_path_).c_str(), 1);
    // A fixed path makes the ExecStart line predictable; the file need not exist for these tests.
    env_.program = [] { return Result<std::string>(std::string("/usr/local/bin/quarnel-agent")); };
    env_.unit_dir = dir_ / "units";
    env_.out = &out_;
  }
  void TearDown() override { ::setenv("PATH", saved_path_.c_str(), 1); }
  std::string unit() const { return readText(dir_ / "units/quarnel-agent.service"); }
  std::string calls() const { return readText(dir_ / "state/systemctl.calls"); }

  TempDir dir_;
  std::string saved_path_;
  std::ostringstream out_;
  InstallEnv env_;
};

// Compares the whole unit text, so any change to the installer's template must be repeated here.
TEST_F(Install, WritesTheUnitAndStartsTheService) {
  ASSERT_FALSE(installService("/etc/quarnel-agent/config.json", env_));
  EXPECT_EQ(unit(),
            "[Unit]\n"
            "Description=Quarnel node agent\n"
            "After=network-online.target\n"
            "Wants=network-online.target\n"
            "\n"
            "[Service]\n"
            "Type=simple\n"
            "ExecStart=/usr/local/bin/quarnel-agent run --config /etc/quarnel-agent/config.json\n"
            "Restart=always\n"
            "RestartSec=5\n"
            "\n"
            "[Install]\n"
            "WantedBy=multi-user.target\n");
  struct stat st {};
  ASSERT_EQ(::stat((dir_ / "units/quarnel-agent.service").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  // The order counts: systemd has to reload its units before it can enable one that was just
  // written.
  EXPECT_EQ(calls(), "daemon-reload\nenable --now quarnel-agent\n");
  EXPECT_EQ(out_.str(), "quarnel-agent installed and started\n");
}

TEST_F(Install, FailingReloadStopsTheRest) {
  // The presence of this file makes the fake's daemon-reload exit with status 1.
  dir_.Write("state/fail-daemon-reload", "");
  Error err = installService("/etc/quarnel-agent/config.json", env_);
  EXPECT_EQ(err.message(), "systemctl [daemon-reload]: exit status 1");
  // No enable call and no success line may follow a failed reload.
  EXPECT_EQ(calls(), "daemon-reload\n");
  EXPECT_NE(unit(), "<missing>") << "the unit is written before systemctl runs";
  EXPECT_EQ(out_.str(), "");
}

// systemd does not start a service in the folder where the installer ran, so a relative path in
// the unit would point elsewhere.
TEST_F(Install, RelativeConfigurationPathIsMadeAbsolute) {
  ASSERT_FALSE(installService("conf/agent.json", env_));
  std::string want = "ExecStart=/usr/local/bin/quarnel-agent run --config " +
                     (fs::current_path() / "conf/agent.json").lexically_normal().string() + "\n";
  EXPECT_NE(unit().find(want), std::string::npos) << unit();
}

}  // namespace
}  // namespace quarnel::agent
