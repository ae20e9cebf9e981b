#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <thread>

#include "base/mutex.h"
#include "http/client.h"
#include "http/testing_server.h"
#include "http/testing_tls.h"

namespace quarnel::http {
namespace {

using namespace std::chrono_literals;

TEST(ProxyFor, NoProxyExemptsHostsAndDomains) {
  struct Case {
    const char* proxy;
    const char* no_proxy;
    const char* host;
    const char* port;
    const char* want;
  };
  const Case cases[] = {
      {"", "", "example.com", "443", ""},
      {"proxy.lan:3128", "", "example.com", "443", "http://proxy.lan:3128"},
      {"http://proxy.lan:3128", "", "example.com", "443", "http://proxy.lan:3128"},
      {"http://proxy.lan:3128", "*", "example.com", "443", ""},
      {"http://p:1", "example.com", "example.com", "443", ""},
      {"http://p:1", "example.com", "dl.example.com", "443", ""},
      {"http://p:1", ".example.com", "dl.example.com", "443", ""},
      {"http://p:1", ".example.com", "example.com", "443", ""},
      {"http://p:1", "example.com", "badexample.com", "443", "http://p:1"},
      {"http://p:1", "other.org, EXAMPLE.com", "dl.example.com", "443", ""},
      {"http://p:1", "example.com:8443", "example.com", "443", "http://p:1"},
      {"http://p:1", "example.com:8443", "example.com", "8443", ""},
      {"http://p:1", "10.0.0.1", "10.0.0.1", "443", ""},
      {"http://p:1", "10.0.0.1", "10.0.0.10", "443", "http://p:1"},
      {"http://p:1", "[::1]", "::1", "443", ""},
      {"http://p:1", " , ", "example.com", "443", "http://p:1"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ProxyFor(c.proxy, c.no_proxy, c.host, c.port), c.want)
        << c.proxy << " | " << c.no_proxy << " | " << c.host << ":" << c.port;
  }
}

// A CONNECT proxy on loopback: keeps the heads it was sent, then tunnels to
// the asked address, or refuses with 403 when told to.
class ConnectProxy {
 public:
  explicit ConnectProxy(bool refuse = false) : refuse_(refuse) {
    listen_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listen_, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    ::listen(listen_, 8);
    socklen_t len = sizeof sa;
    ::getsockname(listen_, reinterpret_cast<sockaddr*>(&sa), &len);
    port_ = ntohs(sa.sin_port);
    acceptor_ = std::thread([this] { Accept(); });
  }
  ~ConnectProxy() {
    stop_ = true;
    acceptor_.join();
    for (std::thread& t : tunnels_) t.join();
    ::close(listen_);
  }
  int port() const { return port_; }
  std::vector<std::string> heads() const {
    MutexLock lock(mu_);
    return heads_;
  }

 private:
  void Accept() {
    while (!stop_) {
      pollfd p{listen_, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      int fd = ::accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd >= 0) tunnels_.emplace_back([this, fd] { Serve(fd); });
    }
  }
  void Serve(int fd) {
    std::string head;
    char c;
    while (head.find("\r\n\r\n") == std::string::npos && ::read(fd, &c, 1) == 1) head.push_back(c);
    {
      MutexLock lock(mu_);
      heads_.push_back(head);
    }
    if (refuse_) {
      std::string no = "HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\n\r\n";
      (void)!::write(fd, no.data(), no.size());
      ::close(fd);
      return;
    }
    // "CONNECT 127.0.0.1:port HTTP/1.1"
    size_t colon = head.find(':');
    int port = std::atoi(head.c_str() + colon + 1);
    int up = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    sa.sin_port = htons(static_cast<uint16_t>(port));
    if (::connect(up, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
      ::close(up);
      ::close(fd);
      return;
    }
    std::string ok = "HTTP/1.1 200 Connection established\r\n\r\n";
    (void)!::write(fd, ok.data(), ok.size());
    pollfd ps[2] = {{fd, POLLIN, 0}, {up, POLLIN, 0}};
    char buf[16384];
    while (!stop_) {
      if (::poll(ps, 2, 50) <= 0) continue;
      bool closed = false;
      for (int i = 0; i < 2; ++i) {
        if (!(ps[i].revents & (POLLIN | POLLHUP))) continue;
        ssize_t n = ::read(ps[i].fd, buf, sizeof buf);
        if (n <= 0 || ::write(ps[1 - i].fd, buf, static_cast<size_t>(n)) != n) closed = true;
      }
      if (closed) break;
    }
    ::close(up);
    ::close(fd);
  }

  const bool refuse_;
  int listen_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread acceptor_;
  std::vector<std::thread> tunnels_;  // touched by the acceptor, joined after it
  mutable Mutex mu_;
  std::vector<std::string> heads_ QUARNEL_GUARDED_BY(mu_);
};

class ProxyTunnel : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* v : {"HTTPS_PROXY", "https_proxy", "NO_PROXY", "no_proxy"}) {
      if (const char* old = std::getenv(v)) saved_.emplace_back(v, old);
      ::unsetenv(v);
    }
    auto ca = testing::TestCA::Generate();
    ASSERT_TRUE(ca.ok());
    auto pair = ca->LocalServer();
    ASSERT_TRUE(pair.ok());
    auto tls = std::make_shared<ServerTLS>();
    auto cert = LoadCertificate(pair->cert_pem, pair->key_pem);
    ASSERT_TRUE(cert.ok());
    tls->certificate = *cert;
    ServerOptions o;
    o.tls = tls;
    o.handler = [](ResponseWriter& w, Request& r) { (void)w.Write("hello from " + std::string(r.Path())); };
    server_ = std::make_unique<testing::RunningServer>(std::move(o));
    auto roots = CertPool::FromPEM(ca->cert_pem());
    ASSERT_TRUE(roots.ok());
    roots_ = *roots;
  }
  void TearDown() override {
    for (const char* v : {"HTTPS_PROXY", "https_proxy", "NO_PROXY", "no_proxy"}) ::unsetenv(v);
    for (const auto& [k, v] : saved_) ::setenv(k.c_str(), v.c_str(), 1);
  }
  std::unique_ptr<Client> client(bool from_env) {
    ClientOptions o;
    o.tls.roots = roots_;
    o.timeout = 10s;
    o.proxy_from_environment = from_env;
    return std::make_unique<Client>(std::move(o));
  }

  std::vector<std::pair<std::string, std::string>> saved_;
  std::unique_ptr<testing::RunningServer> server_;
  CertPool roots_;
};

TEST_F(ProxyTunnel, HttpsGoesThroughConnectWhenAskedFor) {
  ConnectProxy proxy;
  ::setenv("HTTPS_PROXY", Format("http://agent:s%%3Acret@127.0.0.1:%d", proxy.port()).c_str(), 1);
  auto got = client(true)->Get(Context::Background(), server_->url("/bin"));
  ASSERT_TRUE(got.ok()) << got.error().message();
  EXPECT_EQ(got->body, "hello from /bin");
  ASSERT_EQ(proxy.heads().size(), 1u);
  std::string head = proxy.heads()[0];
  std::string authority = server_->addr();
  EXPECT_EQ(head.rfind("CONNECT " + authority + " HTTP/1.1\r\n", 0), 0u) << head;
  EXPECT_NE(head.find("Host: " + authority + "\r\n"), std::string::npos) << head;
  // "agent:s:cret" in base64.
  EXPECT_NE(head.find("Proxy-Authorization: Basic YWdlbnQ6czpjcmV0\r\n"), std::string::npos) << head;

  // Without the option, and for an exempt host, the connection is direct.
  auto direct = client(false)->Get(Context::Background(), server_->url("/a"));
  ASSERT_TRUE(direct.ok()) << direct.error().message();
  ::setenv("NO_PROXY", "localhost,127.0.0.1", 1);
  auto exempt = client(true)->Get(Context::Background(), server_->url("/b"));
  ASSERT_TRUE(exempt.ok()) << exempt.error().message();
  EXPECT_EQ(proxy.heads().size(), 1u);
}

TEST_F(ProxyTunnel, RefusedTunnelFailsTheRequest) {
  ConnectProxy proxy(/*refuse=*/true);
  ::setenv("https_proxy", Format("127.0.0.1:%d", proxy.port()).c_str(), 1);
  auto got = client(true)->Get(Context::Background(), server_->url("/bin"));
  ASSERT_FALSE(got.ok());
  EXPECT_NE(got.error().message().find("proxy answered \"HTTP/1.1 403 Forbidden\""), std::string::npos)
      << got.error().message();
}

}  // namespace
}  // namespace quarnel::http
