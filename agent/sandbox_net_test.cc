/*
 * Drives LocalBroker, LocalOnly and WaitBudget with real sockets and compares exact replies and
 * refusals. The fixture gives each test its own broker, whose log lines land in a vector, and
 * sends JSON payloads through Call. The id returned by a connect is spliced into the payloads of
 * later reads, writes and closes. Listener supplies the far end: Accept yields the other side of a
 * stream, where a test can see the bytes sent and the stream's end.
 */
#include "agent/sandbox_net.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "base/encoding.h"
#include "base/json.h"

namespace quarnel::agent {
namespace {

using namespace std::chrono_literals;

// A listening socket on a loopback address or a unix path, for the life of
// the object.
class Listener {
 public:
  // Null means that the address could not be opened. The IPv6 case accepts that, while the IPv4
  // tests assert on it.
  static std::unique_ptr<Listener> Tcp(const char* ip, int family = AF_INET) {
    int fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return nullptr;
    // Zeroed storage leaves the port at 0, so the kernel picks a free one, which getsockname reads
    // back below.
    sockaddr_storage ss{};
    socklen_t len;
    if (family == AF_INET) {
      auto* sa = reinterpret_cast<sockaddr_in*>(&ss);
      sa->sin_family = AF_INET;
      inet_pton(AF_INET, ip, &sa->sin_addr);
      len = sizeof *sa;
    } else {
      auto* sa = reinterpret_cast<sockaddr_in6*>(&ss);
      sa->sin6_family = AF_INET6;
      inet_pton(AF_INET6, ip, &sa->sin6_addr);
      len = sizeof *sa;
    }
    // The backlog lets connects finish before anyone accepts: the stream-limit test completes nine
    // on one listener and never calls Accept.
    if (::bind(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0 || ::listen(fd, 64) != 0) {
      ::close(fd);
      return nullptr;
    }
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len);
    int port = family == AF_INET ? ntohs(reinterpret_cast<sockaddr_in*>(&ss)->sin_port)
                                 : ntohs(reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port);
    // make_unique cannot reach the private constructor, hence the bare new; the object takes over
    // fd.
    return std::unique_ptr<Listener>(new Listener(fd, port));
  }
  static std::unique_ptr<Listener> Unix(const std::string& path) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    // The path must fit sun_path whole, because a cut one would name another file than the one the
    // test connects to.
    std::snprintf(sa.sun_path, sizeof sa.sun_path, "%s", path.c_str());
    if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || ::listen(fd, 8) != 0) {
      ::close(fd);
      return nullptr;
    }
    return std::unique_ptr<Listener>(new Listener(fd, 0));
  }
  // Descriptors handed out by Accept are not touched here; each test closes its own.
  ~Listener() { ::close(fd_); }
  int port() const { return port_; }
  // The next accepted connection's descriptor (the caller closes it).
  int Accept() { return ::accept(fd_, nullptr, nullptr); }

 private:
  Listener(int fd, int port) : fd_(fd), port_(port) {}
  int fd_;
  int port_;
};

// The port is 64 bits wide so that values no socket address can hold, such as 65536, reach the
// broker's own range check.
std::string ConnectPayload(std::string_view host, int64_t port) {
  std::string out;
  json::Writer w(out);
  w.BeginObject();
  w.Key("host");
  w.String(host);
  w.Key("port");
  w.Int(port);
  w.EndObject();
  return out;
}

// A string member comes back as its text, another kind as raw JSON. A reply that does not parse
// and an absent key both give "".
std::string Member(const std::string& reply, std::string_view key) {
  auto v = json::Parse(reply);
  if (!v.ok() || v->Find(key) == nullptr) return "";
  return std::string(v->Find(key)->kind() == json::Kind::kString ? v->Find(key)->text() : v->Find(key)->raw());
}

class BrokerTest : public ::testing::Test {
 protected:
  std::vector<std::string> lines_;
  // Declared after lines_, so it is destroyed first and its log callback never outlives the vector
  // it appends to.
  LocalBroker broker_{"ext-a", [this](std::string_view l) { lines_.emplace_back(l); }};
  Context ctx_ = Context::Background();

  Result<std::string> Net(std::string_view op, std::string_view payload) {
    return broker_.Call(ctx_, "net@1", op, payload);
  }
  // Uses EXPECT because the fatal ASSERT macros need a function returning void; a failed connect
  // therefore goes on with the id "".
  std::string MustConnect(std::string_view host, int port) {
    auto r = Net("connect", ConnectPayload(host, port));
    EXPECT_TRUE(r.ok()) << host << ": " << r.error().message();
    return r.ok() ? Member(*r, "conn") : "";
  }
};

TEST(LocalOnly, LoopbackLiteralsOnly) {
  struct Case {
    const char* host;
    bool local;
  } cases[] = {
      {"127.0.0.1", true},
      {" 127.9.8.7 ", true},
      {"[::1]", true},
      {"::1", true},
      {"::ffff:127.0.0.1", true},
      {"[[::1]]", true},
      {"10.0.0.1", false},
      {"192.168.1.1", false},
      {"::ffff:10.0.0.1", false},
      {"localhost", false},
      {"", false},
      {"128.0.0.1", false},
      {"::2", false},
  };
  for (const auto& c : cases) EXPECT_EQ(LocalOnly(c.host), c.local) << c.host;
}

TEST(WaitBudget, BoundedByThirtySecondsAndTheDeadline) {
  // Zero, negative and 30001 are out of range and fall back to 30 s; 30000 is the last value taken
  // as given.
  EXPECT_EQ(WaitBudget(Context::Background(), 0), 30000ms);
  EXPECT_EQ(WaitBudget(Context::Background(), -5), 30000ms);
  EXPECT_EQ(WaitBudget(Context::Background(), 30001), 30000ms);
  EXPECT_EQ(WaitBudget(Context::Background(), 30000), 30000ms);
  EXPECT_EQ(WaitBudget(Context::Background(), 250), 250ms);
  auto [ctx, cancel] = WithTimeout(Context::Background(), 2s);
  EXPECT_LE(WaitBudget(ctx, 0), 2000ms);
  EXPECT_GT(WaitBudget(ctx, 0), 0ms);
  cancel();
  // The deadline passed a second ago, so the budget stops at zero instead of becoming -1 s.
  auto [gone, cancel2] = WithTimeout(Context::Background(), -1s);
  EXPECT_EQ(WaitBudget(gone, 500), 0ms);
  cancel2();
}

TEST_F(BrokerTest, ConnectReachesLoopbackOnly) {
  auto v4 = Listener::Tcp("127.0.0.1");
  auto v4b = Listener::Tcp("127.0.0.2");
  ASSERT_TRUE(v4 && v4b);
  // Zero-filled and passed one byte short, so the name stays terminated even when gethostname cuts
  // it. The name is refused below although it is this machine's own.
  char name[256] = {};
  ::gethostname(name, sizeof name - 1);
  struct Case {
    std::string host;
    int port;
    std::string refusal;  // empty: connects
  } cases[] = {
      {"localhost", v4->port(), ""},
      {" LOCALHOST ", v4->port(), ""},
      {"127.0.0.1", v4->port(), ""},
      {"::ffff:127.0.0.1", v4->port(), ""},
      {"127.0.0.2", v4b->port(), ""},
      {"10.0.0.1", 80,
       "net@1: \"10.0.0.1\" is not on this box — a node sandbox reaches loopback and unix sockets only"},
      {name, 80,
       std::string("net@1: \"") + name +
           "\" is not on this box — a node sandbox reaches loopback and unix sockets only"},
      {"127.0.0.1", 0, "net@1: port out of range"},
      {"localhost", 65536, "net@1: port out of range"},
  };
  for (const auto& c : cases) {
    auto r = Net("connect", ConnectPayload(c.host, c.port));
    if (c.refusal.empty()) {
      ASSERT_TRUE(r.ok()) << c.host << ": " << r.error().message();
      EXPECT_EQ(Member(*r, "conn").substr(0, 1), "c");
    } else {
      ASSERT_FALSE(r.ok()) << c.host;
      EXPECT_EQ(r.error().message(), c.refusal);
    }
  }
  // ::1 passes the loopback check; whether it connects depends on the box.
  auto v6 = Listener::Tcp("::1", AF_INET6);
  // Without an IPv6 listener port 1 is tried. That connect may fail, but not with the refusal kept
  // for addresses off this machine.
  auto r = Net("connect", ConnectPayload("[::1]", v6 ? v6->port() : 1));
  if (v6) {
    EXPECT_TRUE(r.ok()) << r.error().message();
  }
  if (!r.ok()) {
    EXPECT_EQ(r.error().message().find("is not on this box"), std::string::npos);
  }

  r = Net("connect", R"({"path":"relative/sock"})");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "net@1: a unix socket path must be absolute");
  r = Net("connect", "not json");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "net@1: bad request");
}

TEST_F(BrokerTest, StreamIdsCountUp) {
  auto l = Listener::Tcp("127.0.0.1");
  ASSERT_TRUE(l);
  std::string a = MustConnect("127.0.0.1", l->port());
  std::string b = MustConnect("127.0.0.1", l->port());
  EXPECT_EQ(a.substr(0, 3), "c1-");
  EXPECT_EQ(b.substr(0, 3), "c2-");
  // "c1-" is 3 characters and the suffix 12, 15 in all; a two-digit counter would make it 16.
  EXPECT_EQ(a.size(), 3u + 12u);
}

TEST_F(BrokerTest, NinthStreamRefusedUntilOneCloses) {
  auto l = Listener::Tcp("127.0.0.1");
  ASSERT_TRUE(l);
  std::vector<std::string> ids;
  for (int i = 0; i < 8; ++i) ids.push_back(MustConnect("127.0.0.1", l->port()));
  auto r = Net("connect", ConnectPayload("127.0.0.1", l->port()));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "net@1: too many open streams in one call");
  // The raw strings wrap the id into {"conn":"..."}. Closing one of the eight frees its place, so
  // the same connect that was just refused then succeeds.
  auto closed = Net("close", R"({"conn":")" + ids[3] + R"("})");
  ASSERT_TRUE(closed.ok());
  EXPECT_EQ(*closed, R"({"ok":true})");
  EXPECT_TRUE(Net("connect", ConnectPayload("127.0.0.1", l->port())).ok());
}

TEST_F(BrokerTest, WriteReadTimeoutAndEndOfStream) {
  auto l = Listener::Tcp("127.0.0.1");
  ASSERT_TRUE(l);
  std::string id = MustConnect("127.0.0.1", l->port());
  int peer = l->Accept();
  ASSERT_GE(peer, 0);

  auto w = Net("write", R"({"conn":")" + id + R"(","b64":")" + Base64Encode("ping") + R"("})");
  ASSERT_TRUE(w.ok()) << w.error().message();
  // n counts decoded bytes: "ping" travels as 8 base64 characters but is reported as 4.
  EXPECT_EQ(*w, R"({"n":4})");
  char buf[8];
  ASSERT_EQ(::recv(peer, buf, sizeof buf, 0), 4);
  EXPECT_EQ(std::string(buf, 4), "ping");

  // The peer has sent nothing yet. Running out of time is a successful reply with timeout set, and
  // the stream stays usable for the next read.
  auto r = Net("read", R"({"conn":")" + id + R"(","timeout_ms":100})");
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(*r, R"({"b64":"","eof":false,"timeout":true})");

  ASSERT_EQ(::send(peer, "pong", 4, 0), 4);
  // A max of 0 does not ask for an empty read: all 4 waiting bytes arrive.
  r = Net("read", R"({"conn":")" + id + R"(","max":0})");
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(*r, R"({"b64":")" + Base64Encode("pong") + R"(","eof":false})");

  ::close(peer);
  // The peer had read all it was sent, so its close ends the stream in order and the read reports
  // eof instead of an error.
  r = Net("read", R"({"conn":")" + id + R"("})");
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(*r, R"({"b64":"","eof":true})");

  // The stream in id is still open after its eof, so the second row fails on the base64 and not on
  // the id. "[]" is valid JSON but no object.
  struct Case {
    std::string op, payload, want;
  } failures[] = {
      {"read", R"({"conn":"c9-000000000000"})", "net@1: no such stream"},
      {"write", R"({"conn":")" + id + R"(","b64":"***"})", "net@1: bad base64"},
      {"read", "[]", "net@1: bad request"},
      {"listen", "{}", "net@1: unknown op \"listen\""},
  };
  for (const auto& c : failures) {
    auto f = Net(c.op, c.payload);
    ASSERT_FALSE(f.ok()) << c.op;
    EXPECT_EQ(f.error().message(), c.want);
  }
  // Unlike read, close accepts an id it does not know, so closing twice does no harm.
  auto unknown = Net("close", R"({"conn":"nope"})");
  ASSERT_TRUE(unknown.ok());
  EXPECT_EQ(*unknown, R"({"ok":true})");
}

TEST_F(BrokerTest, UnixSocketsByAbsolutePath) {
  auto dir = std::filesystem::temp_directory_path() / ("quarnel-net-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  std::string path = (dir / "s.sock").string();
  auto l = Listener::Unix(path);
  ASSERT_TRUE(l);
  auto r = Net("connect", R"({"path":")" + path + R"("})");
  EXPECT_TRUE(r.ok()) << r.error().message();
  // Listener closes its descriptor but leaves the socket file behind, so the directory is removed
  // here.
  std::filesystem::remove_all(dir);
}

TEST_F(BrokerTest, StreamsEndWithTheInvocation) {
  auto l = Listener::Tcp("127.0.0.1");
  ASSERT_TRUE(l);
  auto [ctx, cancel] = WithCancel(Context::Background());
  // Net passes ctx_ to Call, so the calls run under the same context that Bind watches.
  ctx_ = ctx;
  broker_.Bind(ctx);
  std::string id = MustConnect("127.0.0.1", l->port());
  MustConnect("127.0.0.1", l->port());
  // Connections are accepted in order of arrival, so this is the far end of id, not of the second
  // stream.
  int peer = l->Accept();

  // A read waiting for the peer fails as soon as the invocation's context ends.
  auto start = std::chrono::steady_clock::now();
  // The init-capture copies cancel, since a structured binding cannot be captured by plain name
  // before C++20. The 200 ms give the read time to start waiting.
  std::thread ender([cancel = cancel] {
    std::this_thread::sleep_for(200ms);
    cancel();
  });
  auto r = Net("read", R"({"conn":")" + id + R"(","timeout_ms":20000})");
  // Joined before the first ASSERT, because returning with a joinable thread would terminate the
  // process.
  ender.join();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "net@1: stream closed");
  // The read alone could wait 20 s, so ending within 10 s shows that the cancel woke it.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  EXPECT_EQ(broker_.OpenStreams(), 0u);
  // The peer sees the stream end.
  char b;
  EXPECT_EQ(::recv(peer, &b, 1, 0), 0);
  ::close(peer);
  // Nothing opens after the end.
  EXPECT_FALSE(Net("connect", ConnectPayload("127.0.0.1", l->port())).ok());
}

TEST_F(BrokerTest, CloseAllClosesLeftoverStreams) {
  auto l = Listener::Tcp("127.0.0.1");
  ASSERT_TRUE(l);
  MustConnect("127.0.0.1", l->port());
  MustConnect("127.0.0.1", l->port());
  // Both far ends are taken before CloseAll so that the end of each stream can be observed.
  int p1 = l->Accept(), p2 = l->Accept();
  EXPECT_EQ(broker_.OpenStreams(), 2u);
  broker_.CloseAll();
  EXPECT_EQ(broker_.OpenStreams(), 0u);
  char b;
  EXPECT_EQ(::recv(p1, &b, 1, 0), 0);
  EXPECT_EQ(::recv(p2, &b, 1, 0), 0);
  ::close(p1);
  ::close(p2);
}

TEST_F(BrokerTest, LogLinesAndRefusedCapabilities) {
  auto r = broker_.Call(ctx_, "log", "info", "  hello  ");
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(*r, "null");
  // 600 characters are cut to 512 and marked with an ellipsis; the operation name has its own
  // limit of 64, tried below.
  broker_.Call(ctx_, "log", "warn", std::string(600, 'x')).value();
  ASSERT_EQ(lines_.size(), 2u);
  EXPECT_EQ(lines_[0], "ext ext-a [info]: hello");
  EXPECT_EQ(lines_[1], "ext ext-a [warn]: " + std::string(512, 'x') + "…");
  broker_.Call(ctx_, "log", std::string(100000, 'o'), "x").value();
  ASSERT_EQ(lines_.size(), 3u);
  EXPECT_EQ(lines_[2], "ext ext-a [" + std::string(64, 'o') + "…]: x");

  r = broker_.Call(ctx_, "secrets@1", "get", R"({"key":"k"})");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "capability not available on a node: secrets@1.get");
}

TEST_F(BrokerTest, RootsReadsTheFirstBundleThere) {
  auto dir = std::filesystem::temp_directory_path() / ("quarnel-roots-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  std::string empty = (dir / "empty.pem").string(), full = (dir / "full.pem").string();
  { std::ofstream(empty) << ""; }
  { std::ofstream(full) << "-----BEGIN CERTIFICATE-----\n"; }
  // A missing file and an empty one are both passed over, so the third candidate answers.
  LocalBroker b("e", nullptr, {(dir / "missing.pem").string(), empty, full});
  auto r = b.Call(Context::Background(), "net@1", "roots", "");
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(Member(*r, "path"), full);
  // The content is a lone BEGIN line, so the bundle is evidently returned as bytes and not checked
  // for certificates.
  EXPECT_EQ(Base64Decode(Member(*r, "pem_b64")).value_or(""), "-----BEGIN CERTIFICATE-----\n");

  LocalBroker none("e", nullptr, {empty});
  r = none.Call(Context::Background(), "net@1", "roots", "");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "net@1: no CA bundle on this node");
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace quarnel::agent
