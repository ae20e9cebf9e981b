// `quarnel-agent gateway` as a process, between real TLS clients and
// servers (openssl s_client and s_server) on loopback.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

#include "agent/gateway.h"
#include "agent/gateway_route.h"
#include "agent/gateway_testing.h"
#include "base/files.h"
#include "base/json.h"
#include "base/process.h"
#include "http/testing_server.h"
#include "testing/process.h"
#include "testing/wait.h"

namespace quarnel::agent {
namespace {

using namespace std::chrono_literals;
using namespace quarnel::agent::testing;
using http::testing::FreeLoopbackAddr;
using http::testing::RawConn;
using quarnel::testing::Eventually;

// The search resumes one character after each match's start, so overlapping matches count too:
// "aa" occurs twice in "aaa".
size_t Count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// The probe is itself a connection that the server sees, so it suits servers whose connection
// counts no test checks.
bool Accepts(const std::string& addr) {
  auto c = RawConn::Dial(addr);
  return c.ok();
}

RunResult RunTool(std::vector<std::string> argv) {
  RunOptions o;
  o.argv = std::move(argv);
  o.timeout = 30s;
  return RunProgram(o);
}

// The TCP sockets a process listens on, from /proc.
size_t ListeningSockets(pid_t pid) {
  // Inode numbers of every socket the process holds, whatever its type or state; the tables below
  // pick out the TCP listeners.
  std::set<std::string> inodes;
  for (const auto& e : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd")) {
    // A descriptor can close between the listing and this read. With an error code the call then
    // yields an empty path instead of throwing, and the prefix check skips it.
    std::error_code ec;
    std::string target = std::filesystem::read_symlink(e.path(), ec).string();
    // "socket:[12345]" has 14 characters: 8 before the number and 1 after it, so substr(8, 5)
    // leaves "12345".
    if (target.rfind("socket:[", 0) == 0) inodes.insert(target.substr(8, target.size() - 9));
  }
  size_t n = 0;
  // These tables list the sockets of the whole network namespace, so a row counts only if its
  // inode is one of the process's own. IPv6 listeners appear only in the second table.
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::ifstream in(table);
    std::string line;
    // Drops the column headings.
    std::getline(in, line);
    while (std::getline(in, line)) {
      std::istringstream fields(line);
      std::string f[10];
      for (auto& x : f) fields >> x;
      if (f[3] == "0A" && inodes.count(f[9])) ++n;  // st LISTEN; inode
    }
  }
  return n;
}

// An openssl s_server with a certificate for `name`, answering HTTP.
class TLSBackend {
 public:
  // The certificate's subject tells the backends apart: a client that prints "CN = alpha.example"
  // was answered by the server made with that name.
  TLSBackend(const TempDir& dir, const std::string& name) : addr_(FreeLoopbackAddr()) {
    std::string key = dir / (name + ".key"), cert = dir / (name + ".pem");
    RunResult gen = RunTool({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256",
                             "-nodes", "-days", "1", "-subj", "/CN=" + name, "-keyout", key, "-out", cert});
    EXPECT_FALSE(gen.error) << gen.output;
    auto p = quarnel::testing::Process::Start(
        {{"openssl", "s_server", "-accept", addr_, "-cert", cert, "-key", key, "-www", "-quiet"},
         std::nullopt,
         "",
         dir / (name + ".log")});
    EXPECT_TRUE(p.ok());
    // An EXPECT does not leave the constructor, so a failed start must be kept from being
    // dereferenced here.
    if (p.ok()) proc_ = std::move(*p);
    // The server binds some time after its process starts; without this wait a relay could be
    // refused by a backend that is not up yet.
    EXPECT_TRUE(Eventually([&] { return Accepts(addr_); }));
  }
  const std::string& addr() const { return addr_; }

 private:
  std::string addr_;
  std::unique_ptr<quarnel::testing::Process> proc_;
};

// The gateway subcommand on a free loopback port, with a status file.
class AgentGateway {
 public:
  // Keeps a reference to dir, which must therefore outlive this object; the tests declare the
  // directory first.
  AgentGateway(const TempDir& dir, const std::string& routes_json, const std::string& http = "")
      : dir_(dir), https_(FreeLoopbackAddr()), http_(http) {
    // Written before the process starts, so that its first load finds the routes. Later writes use
    // other times (2000, 2001), because the gateway reloads only when the modification time
    // differs.
    WriteFileAt(Routes(), routes_json, 1000);
    auto p = quarnel::testing::Process::Start(
        {{QUARNEL_AGENT_BIN, "gateway", "--routes", Routes(), "--status", Status(), "--https", https_, "--http", http_},
         std::nullopt,
         "",
         dir / "gateway.log"});
    EXPECT_TRUE(p.ok());
    if (p.ok()) proc_ = std::move(*p);
    // Logged once both listeners are open (a probe would count as refused).
    EXPECT_TRUE(Eventually([&] { return Log().find("quarnel-gateway ") != std::string::npos; })) << Log();
  }
  std::string Routes() const { return dir_ / "routes.json"; }
  std::string Status() const { return dir_ / "status.json"; }
  const std::string& https() const { return https_; }
  std::string Log() const { return proc_ ? proc_->Log() : ""; }
  // Needs a process that started; Log() also copes with none.
  quarnel::testing::Process& proc() { return *proc_; }
  // s_client through the gateway; its output.
  std::string Client(std::vector<std::string> sni) {
    std::vector<std::string> argv = {"openssl", "s_client", "-connect", https_};
    argv.insert(argv.end(), sni.begin(), sni.end());
    return RunTool(argv).output;
  }
  // A file that is missing yields zeros rather than a failure, so callers can poll until the first
  // status is written.
  GatewayStatus ReadStatus() const {
    GatewayStatus s;
    auto text = ReadFile(Status());
    if (text.ok()) (void)json::Decode(*text, s);
    return s;
  }

 private:
  const TempDir& dir_;
  std::string https_;
  std::string http_;
  std::unique_ptr<quarnel::testing::Process> proc_;
};

// Gives one route as bare target text and the other as an entry object, so both forms the routes
// file allows are exercised: app.test leads to a, beta.test to b.
std::string TwoRoutes(const TLSBackend& a, const TLSBackend& b) {
  return R"({"v":2,"routes":{"app.test":")" + a.addr() + R"(","beta.test":{"target":")" + b.addr() + R"("}}})";
}

TEST(GatewayProcessTest, RoutesByServerNameAndRefusesTheRest) {
  TempDir dir;
  TLSBackend alpha(dir, "alpha.example"), beta(dir, "beta.example");
  AgentGateway gw(dir, TwoRoutes(alpha, beta));
  EXPECT_NE(gw.Log().find("quarnel-gateway 0.3.98: 2 route(s), https on " + gw.https() + ", http on \n"),
            std::string::npos)
      << gw.Log();

  // Normalising turns "App.Test." into the route's "app.test". The certificate carries a different
  // name from the route, so a match cannot be an echo of the name requested.
  EXPECT_NE(gw.Client({"-servername", "App.Test."}).find("CN = alpha.example"), std::string::npos);
  EXPECT_NE(gw.Client({"-servername", "beta.test"}).find("CN = beta.example"), std::string::npos);
  // A hello without a name and one with an unrouted name must both end before any backend's
  // certificate reaches the client.
  std::string none = gw.Client({"-noservername"});
  std::string other = gw.Client({"-servername", "other.test"});
  EXPECT_EQ(none.find(".example"), std::string::npos) << none;
  EXPECT_EQ(other.find(".example"), std::string::npos) << other;

  // The status file is rewritten every 5 s.
  ASSERT_TRUE(Eventually([&] { return gw.ReadStatus().refused == 2; }, 30s)) << ReadFile(gw.Status()).value_or("");
  GatewayStatus s = gw.ReadStatus();
  EXPECT_EQ(s.version, "0.3.98");
  EXPECT_EQ(s.routes, 2);
  // Refused connections count as accepted too: two relayed and two refused make four. The exact
  // figure holds because nothing probed the port beforehand.
  EXPECT_EQ(s.accepted, 4);
  EXPECT_EQ(ListeningSockets(gw.proc().pid()), 1u);  // no plain listener
}

// Joins the two ends of the routes file: ApplyGatewayRoute writes it and a real gateway process
// reads it, so they must agree on path, format and name normalisation.
TEST(GatewayProcessTest, ARouteWrittenByTheResourceReachesTheInstance) {
  TempDir dir;
  TLSBackend instance(dir, "instance.example");
  std::string state = dir / "fake";
  std::filesystem::create_directories(state);
  std::filesystem::create_directories(dir / "root/etc/systemd/system");
  ::setenv("QUARNEL_FAKE_STATE", state.c_str(), 1);
  // Copied, because the next setenv may invalidate the pointer getenv returned. The fakes come
  // first in PATH only while the route is applied; the gateway and openssl run with the old value.
  std::string saved_path = ::getenv("PATH") ? ::getenv("PATH") : "";
  ::setenv("PATH", (std::string(QUARNEL_AGENT_FAKES) + ":" + saved_path).c_str(), 1);
  GatewayRouteEnv env;
  env.sys.root = dir / "root";
  Outcome o =
      ApplyGatewayRoute(R"({"v":1,"hostname":"Shop.Example.","target":")" + instance.addr() + R"("})", false, env);
  ::setenv("PATH", saved_path.c_str(), 1);
  ASSERT_TRUE(o.converged) << o.message;

  std::string https = FreeLoopbackAddr();
  // Started directly, since AgentGateway would write a routes file of its own. The path goes
  // through the same root as the one just applied.
  auto gw =
      quarnel::testing::Process::Start({{QUARNEL_AGENT_BIN, "gateway", "--routes", env.sys.Path(kGatewayRoutesPath),
                                         "--status", "", "--https", https, "--http", ""},
                                        std::nullopt,
                                        "",
                                        dir / "gateway.log"});
  ASSERT_TRUE(gw.ok());
  ASSERT_TRUE(Eventually([&] { return (*gw)->Log().find("1 route(s), https on") != std::string::npos; }))
      << (*gw)->Log();
  RunResult r = RunTool({"openssl", "s_client", "-connect", https, "-servername", "shop.example"});
  EXPECT_NE(r.output.find("CN = instance.example"), std::string::npos) << r.output;
}

TEST(GatewayProcessTest, ProxyRouteDeliversTheHeaderThenTheClientsRecords) {
  TempDir dir;
  Recorder rec;
  AgentGateway gw(dir, R"({"v":2,"routes":{"rec.test":{"target":")" + rec.Addr() + R"(","proxy":"v2"}}})");
  auto conn = RawConn::Dial(gw.https());
  ASSERT_TRUE(conn.ok());
  std::string hello = ClientHello("rec.test", 100);
  ASSERT_FALSE((*conn)->Send(hello));
  (*conn)->CloseWrite();
  std::string got = rec.Next();
  // A PROXY version 2 header for TCP over IPv4 takes 28 bytes: 16 fixed, then 12 for two 4-byte
  // addresses and two 2-byte ports.
  ASSERT_EQ(got.size(), 28 + hello.size());
  // The explicit length keeps the NUL at index 4 from ending the string. After the 12-byte
  // signature, 0x21 is version 2 with the PROXY command, 0x11 is TCP over IPv4 and 0x000c is the
  // 12 bytes that follow. Those hold the client's port, which varies, so they are not compared.
  EXPECT_EQ(got.substr(0, 16), std::string("\r\n\r\n\0\r\nQUIT\n\x21\x11\x00\x0c", 16));
  EXPECT_EQ(got.substr(28), hello);
}

TEST(GatewayProcessTest, ReloadsWhenTheFileChangesAndKeepsTheTableWhenItBreaks) {
  TempDir dir;
  TLSBackend alpha(dir, "alpha.example"), beta(dir, "beta.example");
  AgentGateway gw(dir, TwoRoutes(alpha, beta));
  const std::string unreadable = "gateway: routes file unreadable: routes file: unknown version";

  WriteFileAt(gw.Routes(), R"({"v":3,"routes":{}})", 2000);
  // Several messages for a single write show that a file that fails to parse is tried again on
  // later reloads, although its time stays at 2000.
  EXPECT_TRUE(Eventually([&] { return Count(gw.Log(), unreadable) >= 3; }, 30s)) << gw.Log();
  EXPECT_NE(gw.Client({"-servername", "app.test"}).find("CN = alpha.example"), std::string::npos);

  WriteFileAt(gw.Routes(), TwoRoutes(alpha, beta), 2001);
  // The first of the two loads is the one at startup.
  ASSERT_TRUE(Eventually([&] { return Count(gw.Log(), "gateway: 2 route(s) loaded") == 2; }, 30s)) << gw.Log();
  // Taken once the good file has loaded, so any further message would mean that the old failure is
  // still being reported.
  size_t broken = Count(gw.Log(), unreadable);
  // Access time, then modification time. The new modification time alone must cause a third load,
  // as the contents stay the same.
  timespec times[2] = {{2002, 0}, {2002, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, gw.Routes().c_str(), times, 0), 0);  // touched, not changed
  EXPECT_TRUE(Eventually([&] { return Count(gw.Log(), "gateway: 2 route(s) loaded") == 3; }, 30s)) << gw.Log();
  EXPECT_EQ(Count(gw.Log(), unreadable), broken);  // no longer logged once it parses
}

TEST(GatewayProcessTest, PlainListenerRedirectsToHttps) {
  TempDir dir;
  std::string http = FreeLoopbackAddr();
  // The empty table shows that the redirect does not depend on a route for the host.
  AgentGateway gw(dir, R"({"v":2,"routes":{}})", http);
  EXPECT_EQ(ListeningSockets(gw.proc().pid()), 2u);
  auto conn = RawConn::Dial(http);
  ASSERT_TRUE(conn.ok());
  ASSERT_FALSE((*conn)->Send("GET /a?b=1 HTTP/1.1\r\nHost: app.test:80\r\n\r\n"));
  auto resp = (*conn)->ReadResponse();
  ASSERT_TRUE(resp.ok());
  EXPECT_EQ(resp->status, 301);
  // The port 80 of the Host header is dropped, while path and query are kept as sent.
  EXPECT_EQ(resp->headers.Get("Location"), "https://app.test/a?b=1");
}

TEST(GatewayProcessTest, SigtermWaitsTenSecondsForALiveRelay) {
  TempDir dir;
  Recorder rec;
  AgentGateway gw(dir, R"({"v":2,"routes":{"rec.test":")" + rec.Addr() + R"("}})");
  auto conn = RawConn::Dial(gw.https());
  ASSERT_TRUE(conn.ok());
  ASSERT_FALSE((*conn)->Send(ClientHello("rec.test")));
  // Signalling before the relay reaches its target would test a connection still in its hello
  // instead.
  ASSERT_TRUE(Eventually([&] { return rec.Connections() == 1; }));

  auto start = std::chrono::steady_clock::now();
  // The limit must exceed the gateway's 10 s wait for open connections, which conn, open until the
  // test ends, makes it use in full.
  auto status = gw.proc().Stop(40s);
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_TRUE(status.ok());
  EXPECT_TRUE(status->ok()) << status->String();
  // Half a second below the 10 s wait allows for timing slack; the upper bound leaves room for a
  // slow machine.
  EXPECT_GE(took, 9500ms);
  EXPECT_LT(took, 30s);
  EXPECT_NE(gw.Log().find("quarnel-gateway: stopped (1 connection(s) still open)\n"), std::string::npos) << gw.Log();
  // The last status is written after the wait, with the relay still counted.
  EXPECT_EQ(gw.ReadStatus().active, 1);
}

TEST(GatewayProcessTest, SigtermWithoutConnectionsStopsAtOnce) {
  TempDir dir;
  AgentGateway gw(dir, R"({"v":2,"routes":{}})");
  auto start = std::chrono::steady_clock::now();
  auto status = gw.proc().Stop(40s);
  ASSERT_TRUE(status.ok());
  EXPECT_TRUE(status->ok()) << status->String();
  // Well under the 10 s allowed for open connections, so a gateway that waited regardless would
  // fail here.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  EXPECT_NE(gw.Log().find("quarnel-gateway: stopped (0 connection(s) still open)\n"), std::string::npos) << gw.Log();
}

TEST(GatewayProcessTest, BusyListenerEndsTheProcess) {
  TempDir dir;
  // Port 0 lets the kernel pick a free port, which holder then keeps occupied while the gateway
  // tries to bind it.
  auto busy = http::ListenTCP("127.0.0.1:0");
  ASSERT_TRUE(busy.ok());
  http::ServerOptions o;
  o.listen_fd = *busy;
  o.handler = [](http::ResponseWriter&, http::Request&) {};
  http::testing::RunningServer holder(std::move(o));
  auto p = quarnel::testing::Process::Start(
      {{QUARNEL_AGENT_BIN, "gateway", "--routes", dir / "none.json", "--https", holder.addr(), "--http", ""},
       std::nullopt,
       "",
       dir / "gateway.log"});
  ASSERT_TRUE(p.ok());
  // Waits without signalling: the process has to exit by itself.
  auto status = (*p)->Wait(30s);
  ASSERT_TRUE(status.ok());
  EXPECT_EQ(status->code, 1);
  // The second "gateway: " belongs to the error Listen returns; the first is put in front when the
  // process reports it.
  EXPECT_NE((*p)->Log().find("gateway: gateway: listen " + holder.addr() + ": Address already in use"),
            std::string::npos)
      << (*p)->Log();
}

}  // namespace
}  // namespace quarnel::agent
