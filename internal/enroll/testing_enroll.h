// The enrolment service over a real, migrated database with a fake clock
// set to the real time (certificates must verify in real TLS handshakes),
// served on a loopback port; agent keys and requests made by the openssl
// program. For this package's tests only.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include <nlohmann/json.hpp>

#include "base/encoding.h"
#include "base/sealed.h"
#include "ca/ca.h"
#include "enroll/server.h"
#include "fleet/nodes_store.h"
#include "http/client.h"
#include "http/mux.h"
#include "http/testing_server.h"
#include "testing/engine_db.h"
#include "testing/process.h"

namespace quarnel::enroll {

namespace fs = std::filesystem;

// A file that can't be opened reads as an empty string, the same as an empty file, so callers
// check for failure some other way.
inline std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The stream is a temporary, closed at the end of its statement, so the data is written out before
// the mode is set; a read-only mode therefore doesn't stop the write that creates the file.
inline void writeFile(const std::string& path, const std::string& data, fs::perms mode = fs::perms(0644)) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << data;
  fs::permissions(path, mode);
}

// A fresh directory removed with the object.
class TempDir {
 public:
  TempDir() {
    // mkdtemp writes the chosen name over the X's in place, so it needs this modifiable copy. On
    // failure path_ stays empty, which SetUp of the fixture below checks.
    std::string tmpl = (fs::temp_directory_path() / "enroll-test-XXXXXX").string();
    path_ = ::mkdtemp(tmpl.data()) != nullptr ? tmpl : "";
  }
  ~TempDir() {
    std::error_code ec;
    // The error_code form keeps a failed removal from throwing out of the destructor.
    if (!path_.empty()) fs::remove_all(path_, ec);
  }
  const std::string& path() const { return path_; }
  std::string operator/(const std::string& name) const { return (fs::path(path_) / name).string(); }

 private:
  std::string path_;
};

// The code is -1 when the shell could not be started or its end was not seen; after a failed start
// the output is the start's error message.
struct ShellRun {
  int code = -1;
  std::string output;  // standard output and error together
};

// Runs `script` with sh (arguments after it as $1...), in `env` when given.
inline ShellRun runShell(const std::string& script, const std::vector<std::string>& args = {},
                         std::optional<std::vector<std::string>> env = std::nullopt) {
  // Declared before the process, so the log's directory is removed only after the process object
  // is gone.
  TempDir logs;
  // With -c, sh takes the first word after the script as $0; the extra "sh" fills it, so args[0]
  // arrives as $1.
  std::vector<std::string> argv = {"/bin/sh", "-c", script, "sh"};
  argv.insert(argv.end(), args.begin(), args.end());
  auto proc = testing::Process::Start({argv, std::move(env), "", logs / "log"});
  if (!proc.ok()) return {-1, proc.error().message()};
  Result<ExitStatus> st = (*proc)->Wait(std::chrono::seconds(120));
  ShellRun out{st.ok() ? st->code : -1, (*proc)->Log()};
  // The log was read into `out` above, so the output up to a failed wait is kept.
  if (!st.ok()) (void)(*proc)->Kill();
  return out;
}

// An agent's P-256 key and a certificate request for it, made by openssl.
struct AgentKey {
  std::string key_pem;
  std::string csr_pem;
  std::string csr_b64() const { return Base64Encode(csr_pem); }
};

// The values reach the script as $1 to $3 and are never parsed as shell text. The two commands are
// joined by &&, so a failure of either shows in the exit code. With "DER" as csr_form, csr_pem
// holds binary DER in spite of its name.
inline AgentKey makeAgentKey(const std::string& cn = "agent", const std::string& csr_form = "PEM") {
  TempDir dir;
  ShellRun r = runShell(
      "openssl ecparam -name prime256v1 -genkey -noout -out \"$1/key.pem\" && "
      "openssl req -new -key \"$1/key.pem\" -subj \"/CN=$2\" -outform \"$3\" -out \"$1/csr\"",
      {dir.path(), cn, csr_form});
  EXPECT_EQ(r.code, 0) << r.output;
  return {readFile(dir / "key.pem"), readFile(dir / "csr")};
}

// A status of 0 means that no response came.
struct Reply {
  int status = 0;
  std::string body;
  http::Headers header;
  // Exceptions are off: a body that is not JSON gives a discarded value instead of throwing.
  nlohmann::json json() const { return nlohmann::json::parse(body, nullptr, false); }
};

class EnrollServerTest : public quarnel::testing::StoreDbTest {
 protected:
  void SetUp() override {
    StoreDbTest::SetUp();
    // A fatal assertion only returns from the function it is in, so a failure in the base's SetUp
    // has to be looked for here.
    if (HasFatalFailure()) return;
    // This comes before GenerateRoot, which is given now() as its time.
    clock_.Set(SystemTime().NowMillis());
    ReopenStore(&sealing_);
    if (HasFatalFailure()) return;
    Result<ca::Root> root = ca::GenerateRoot(now());
    ASSERT_TRUE(root.ok()) << root.error().message();
    root_ = *root;
    ASSERT_FALSE(agents_.path().empty());
    startServer("https://console.example/");
  }
  void TearDown() override {
    // The server goes first because its handler leads through mux_ into enroll_, and enroll_ uses
    // the base fixture's *st_.
    server_.reset();
    enroll_.reset();
    StoreDbTest::TearDown();
  }

  // An empty public URL is the server's own address.
  void startServer(const std::string& public_url) {
    // A test may call this again for another URL: the running server is stopped before the objects
    // behind its handler are replaced.
    server_.reset();
    enroll_.reset();
    mux_ = std::make_unique<http::Mux>();
    // Picked before the settings are built, because an empty public URL is made from it; the
    // server then listens on the same address.
    const std::string addr = http::testing::FreeLoopbackAddr();
    public_url_ = public_url.empty() ? "http://" + addr : public_url;
    Settings s{root_, public_url_, control_urls_, "test", agents_.path()};
    enroll_ = std::make_unique<Server>(*st_, s, clock_, random_);
    ASSERT_TRUE(enroll_->Routes(*mux_).ok());
    http::ServerOptions opts;
    opts.handler = mux_->AsHandler();
    opts.addr = addr;
    server_ = std::make_unique<http::testing::RunningServer>(opts);
  }

  // A request that fails is recorded as a test failure and gives an empty Reply, so the calling
  // test runs on.
  Reply call(const std::string& method, const std::string& path, const std::string& body = "",
             const std::vector<std::pair<std::string, std::string>>& headers = {}) {
    http::ClientRequest req;
    req.method = method;
    req.url = server_->url(path);
    req.body = body;
    for (const auto& [k, v] : headers) req.header.Set(k, v);
    Result<http::ClientResponse> resp = client_.Do(ctx_, req);
    EXPECT_TRUE(resp.ok()) << resp.error().message();
    if (!resp.ok()) return {};
    return {resp->status, resp->body, resp->header};
  }

  // A pending node and its token in the clear.
  struct Pending {
    fleet::Node node;
    std::string token;
  };
  // The store is given only the token's hash; the clear token exists just in the returned value. A
  // negative life makes a token that has already expired: -1 puts its end one second before now().
  Pending pendingNode(const std::string& name, int64_t token_life_s = 3600) {
    Result<fleet::EnrollToken> t = fleet::GenerateEnrollToken();
    EXPECT_TRUE(t.ok());
    Result<fleet::Node> n =
        fleet::NodeStore(*st_, {}).CreateNode(ctx_, name, t->Hash, now() + token_life_s, now(), "", "", "alice");
    EXPECT_TRUE(n.ok()) << n.error().message();
    return {n.ok() ? *n : fleet::Node{}, t->Token};
  }

  // Reads the row from the store on each call, so a test sees what the service has written since
  // pendingNode.
  fleet::Node node(const std::string& id) {
    Result<fleet::Node> n = fleet::NodeStore(*st_, {}).NodeByID(ctx_, id);
    EXPECT_TRUE(n.ok()) << n.error().message();
    return n.ok() ? *n : fleet::Node{};
  }

  // Whole seconds, rounded down: 1999 ms gives 1.
  int64_t now() const { return clock_.NowMillis() / 1000; }

  sealed::Key sealing_ = sealed::Key::FromBytes(std::string(32, 'k'));
  FakeRandom random_{7};
  ca::Root root_;
  std::vector<std::string> control_urls_ = {"https://control.example.net:8091", "https://console.example:8091"};
  TempDir agents_;
  std::string public_url_;
  // Members are destroyed in reverse order, so even without TearDown server_ would go before mux_
  // and enroll_.
  std::unique_ptr<Server> enroll_;
  std::unique_ptr<http::Mux> mux_;
  std::unique_ptr<http::testing::RunningServer> server_;
  http::Client client_;
};

}  // namespace quarnel::enroll
