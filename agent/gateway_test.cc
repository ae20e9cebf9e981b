/*
 * Tests the gateway from its parsers up to live relays over loopback sockets. The first part feeds
 * built byte strings to the name, ClientHello and routes parsers; the middle part checks the HTTP
 * redirect, route reloading and the status file; the last part runs a Gateway on its own thread
 * and talks to it as client and as target. Those live tests share a pattern: write a routes file
 * naming a local backend, dial the gateway, send a hello, then wait with Eventually for counters
 * that the gateway's thread updates. Waiting for a counter before the next step is what fixes the
 * order of events between the threads.
 */
#include "agent/gateway.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "agent/gateway_testing.h"
#include "agent/testing/fakes.h"
#include "base/format.h"
#include "base/json.h"
#include "base/time_source.h"
#include "http/testing_server.h"
#include "testing/wait.h"

namespace quarnel::agent {
namespace {

using namespace std::chrono_literals;
using http::testing::RawConn;
using quarnel::testing::Eventually;
using namespace quarnel::agent::testing;

// ---------------------------------------------------------------------------
// Names, routes, the ClientHello.

TEST(NormalizeServerNameTest, Table) {
  struct Case {
    std::string in;
    std::string name;
    bool valid;
  };
  // Outer spaces and exactly one trailing dot are removed before the check: app.test.. keeps one
  // dot and is valid, while a single dot becomes empty and is not. The limit is 253 characters. An
  // invalid name still comes back in its normalised form.
  const Case cases[] = {
      {"  App.Test. ", "app.test", true},
      {"xn--bcher-kva.example", "xn--bcher-kva.example", true},
      {"a_b.test", "a_b.test", false},
      {"a b", "a b", false},
      {"", "", false},
      {".", "", false},
      {"app.test..", "app.test.", true},
      {std::string(253, 'a'), std::string(253, 'a'), true},
      {std::string(254, 'a'), std::string(254, 'a'), false},
  };
  for (const Case& c : cases) {
    ServerName n = NormalizeServerName(c.in);
    EXPECT_EQ(n.name, c.name) << Quote(c.in);
    EXPECT_EQ(n.valid, c.valid) << Quote(c.in);
  }
}

TEST(ParseClientHelloSNITest, Names) {
  struct Case {
    const char* what;
    std::string body;
    std::string name;
  };
  // A hello without a name is not an error; it gives an empty string. That holds as well when the
  // body ends before the extensions, or has one byte where their two-byte length should be. In the
  // last case the first server_name extension settles the result, and the second one with
  // late.test is not used.
  const Case cases[] = {
      {"plain", HelloBody(SniExt("app.test")), "app.test"},
      {"upper case and trailing dot", HelloBody(OtherExt() + SniExt("App.Test.")), "app.test"},
      {"no server_name", HelloBody(OtherExt()), ""},
      {"no extensions at all", HelloHead(), ""},
      {"one byte where the extensions' length goes", HelloHead() + "x", ""},
      {"another name type first", HelloBody(SniExt({{7, "zz"}, {0, "b.test"}})), "b.test"},
      {"a list without a host name", HelloBody(SniExt({{7, "zz"}}) + SniExt("late.test")), ""},
  };
  for (const Case& c : cases) {
    auto got = ParseClientHelloSNI(c.body);
    ASSERT_TRUE(got.ok()) << c.what << ": " << got.error().message();
    EXPECT_EQ(*got, c.name) << c.what;
  }
}

TEST(ParseClientHelloSNITest, Errors) {
  std::string head = HelloHead();
  struct Case {
    std::string body;
    const char* message;
  };
  // The head starts with two version bytes and 32 random bytes, so a cut at 34 removes the session
  // id's length byte. The later bodies each claim more than they hold. For example the extension
  // of type 0x2b sits in a block of six bytes, four of them its header, and claims five bytes
  // where two are left. In the two entry cases the name claims nine bytes with one present, and
  // the entry is too short for its own three-byte header.
  const Case cases[] = {
      {"\x03\x03", "short ClientHello"},
      {head.substr(0, 34), "short ClientHello"},               // no session id length
      {head.substr(0, 37), "short ClientHello"},               // session id cut
      {head.substr(0, 40), "short ClientHello"},               // cipher suites cut
      {head.substr(0, head.size() - 2), "short ClientHello"},  // no compression methods length
      {head + U16(9) + OtherExt(), "bad extensions length"},
      {head + U16(6) + U16(0x2b) + U16(5) + "ab", "bad extension length"},
      {HelloBody(U16(0) + U16(1) + "x"), "bad server_name"},
      {HelloBody(U16(0) + U16(4) + U16(5) + "ab"), "bad server_name list"},
      {HelloBody(U16(0) + U16(6) + U16(4) + U8(0) + U16(9) + "a"), "bad server_name entry"},
      {HelloBody(U16(0) + U16(4) + U16(2) + U8(0) + "a"), "bad server_name entry"},
      {HelloBody(SniExt("a_b.test")), "bad host name"},
  };
  for (const Case& c : cases) {
    auto got = ParseClientHelloSNI(c.body);
    ASSERT_FALSE(got.ok()) << c.message << " got " << Quote(got.ok() ? *got : "");
    EXPECT_EQ(got.error().message(), c.message);
  }
}

TEST(ClientHelloReaderTest, ReassemblesSeveralRecordsFedInPieces) {
  std::string wire = ClientHello("App.Test.", 50);  // several records
  ASSERT_GT(wire.size(), 200u);
  // One-byte pieces split every record header and length field; the last size hands over the whole
  // message at once.
  for (size_t piece : {size_t{1}, size_t{7}, size_t{64}, wire.size()}) {
    ClientHelloReader r;
    ClientHelloReader::Status s = ClientHelloReader::Status::kNeedMore;
    for (size_t off = 0; off < wire.size(); off += piece) {
      // Checked before each piece, so the reader may report kDone only for the piece that
      // completes the hello.
      ASSERT_EQ(s, ClientHelloReader::Status::kNeedMore) << "done before the last record, piece " << piece;
      s = r.Feed(std::string_view(wire).substr(off, piece));
    }
    ASSERT_EQ(s, ClientHelloReader::Status::kDone) << r.error().message();
    EXPECT_EQ(r.server_name(), "app.test");
    // raw must equal the input byte for byte, record headers included, because the target has to
    // receive the client's hello exactly as it was sent.
    EXPECT_EQ(r.raw(), wire) << "piece " << piece;
  }
}

TEST(ClientHelloReaderTest, KeepsBytesThatFollowTheHello) {
  ClientHelloReader r;
  // The second record arrives in the same read as the hello. Bytes already taken from the socket
  // cannot be read again, so the reader has to keep them for the target.
  std::string wire = ClientHello("app.test") + "\x17\x03\x03" + U16(2) + "ed";
  ASSERT_EQ(r.Feed(wire), ClientHelloReader::Status::kDone);
  EXPECT_EQ(r.raw(), wire);
}

TEST(ClientHelloReaderTest, RefusesWhatIsNotAClientHello) {
  std::string hs = Handshake(HelloBody(SniExt("app.test")));
  struct Case {
    const char* what;
    std::string wire;
    const char* message;
  };
  // Each case breaks a different layer: the record's type, its length at 0 and at one above the
  // accepted maximum of 16640, the handshake message's type, and finally the name within a
  // well-formed hello.
  const Case cases[] = {
      {"application data first", Records(hs, 16384, 23), "not a TLS handshake"},
      {"record length 0", "\x16\x03\x01" + U16(0), "bad TLS record length"},
      {"record length 16641", "\x16\x03\x01" + U16(16641) + std::string(16641, 'x'), "bad TLS record length"},
      {"server hello", Records(Handshake(HelloBody(""), 2)), "not a ClientHello"},
      {"a bad name inside", Records(Handshake(HelloBody(SniExt("a b")))), "bad host name"},
  };
  for (const Case& c : cases) {
    ClientHelloReader r;
    EXPECT_EQ(r.Feed(c.wire), ClientHelloReader::Status::kFailed) << c.what;
    EXPECT_EQ(r.error().message(), c.message) << c.what;
  }
}

TEST(ClientHelloReaderTest, RecordOfTheLargestLengthIsAccepted) {
  ClientHelloReader r;
  // The padding makes the message longer than one full record, so the first record really has the
  // maximum length.
  std::string hs = Handshake(HelloBody(SniExt("big.test") + Padding(17000)));
  std::string wire = Records(hs, 16640);
  // Bytes 3 and 4 of a record are its length, high byte first. The check makes sure that the test
  // input is what the test's name promises.
  ASSERT_EQ(static_cast<uint8_t>(wire[3]) * 256 + static_cast<uint8_t>(wire[4]), 16640);
  ASSERT_EQ(r.Feed(wire), ClientHelloReader::Status::kDone) << r.error().message();
  EXPECT_EQ(r.server_name(), "big.test");
}

TEST(ClientHelloReaderTest, StopsPast64KiB) {
  // A message that claims 100000 bytes, sent in full records: three records
  // (49935 bytes) may still be read, a fifth is never waited for.
  std::string hs = U8(1) + U24(100000) + std::string(100000, '\0');
  // Each record takes 16640 bytes and a five-byte header, 16645 in all.
  std::string wire = Records(hs, 16640);
  ClientHelloReader r;
  EXPECT_EQ(r.Feed(wire.substr(0, 3 * 16645)), ClientHelloReader::Status::kNeedMore);
  // The fourth record brings the total to 66580 bytes, above 65536, so the reader fails although
  // the message it was promised is still incomplete.
  EXPECT_EQ(r.Feed(wire.substr(3 * 16645, 16645)), ClientHelloReader::Status::kFailed);
  EXPECT_EQ(r.error().message(), "ClientHello too large");
}

TEST(ParseRoutesTest, VersionOneTextsEqualVersionTwoEntries) {
  // The key B.Test. is stored under its normalised name, and a missing proxy equals an empty one,
  // so both texts give the same table.
  auto v1 = ParseRoutes(R"({"v":1,"routes":{"a.test":"127.0.0.1:9000","B.Test.":"[::1]:9001"}})");
  auto v2 = ParseRoutes(
      R"({"v":2,"routes":{"a.test":{"target":"127.0.0.1:9000"},"b.test":{"target":"[::1]:9001","proxy":""}}})");
  ASSERT_TRUE(v1.ok()) << v1.error().message();
  ASSERT_TRUE(v2.ok()) << v2.error().message();
  EXPECT_EQ(*v1, *v2);
  EXPECT_EQ(v1->at("b.test").target, "[::1]:9001");
}

TEST(ParseRoutesTest, DropsBadNamesAndEmptyTargets) {
  // Bad entries are dropped one by one and the rest of the table stays usable. An entry is lost
  // for its name, for an empty target, or for a value of the wrong type, even when that is only
  // the target inside an object.
  auto t = ParseRoutes(R"({"v":2,"routes":{
      "ok.test":{"target":"127.0.0.1:1","proxy":"v2"},
      "bad_name.test":"127.0.0.1:2",
      "":"127.0.0.1:3",
      "empty.test":{"target":""},
      "blank.test":"",
      "number.test":5,
      "list.test":["127.0.0.1:4"],
      "wrongtype.test":{"target":7}}})");
  ASSERT_TRUE(t.ok()) << t.error().message();
  RouteTable want{{"ok.test", RouteEntry{"127.0.0.1:1", "v2"}}};
  EXPECT_EQ(*t, want);
}

TEST(ParseRoutesTest, Failures) {
  // A missing version and version 0 are refused like an unknown later one, also when no routes are
  // given.
  for (const char* text : {R"({"v":3,"routes":{"a.test":"127.0.0.1:1"}})", R"({"routes":{}})", R"({"v":0})"}) {
    auto t = ParseRoutes(text);
    ASSERT_FALSE(t.ok()) << text;
    EXPECT_TRUE(Is(t.error(), ErrRoutesVersion)) << text;
    EXPECT_EQ(t.error().message(), "routes file: unknown version");
  }
  // Broken JSON gives a different error, so a caller can tell damaged text from an unknown
  // version.
  auto broken = ParseRoutes(R"({"v":2,"routes":)");
  ASSERT_FALSE(broken.ok());
  EXPECT_TRUE(Is(broken.error(), json::ErrSyntax)) << broken.error().message();
}

// ---------------------------------------------------------------------------
// The plain listener.

TEST(RedirectHTTPSTest, Table) {
  http::ServerOptions o;
  o.handler = RedirectHTTPS;
  http::testing::RunningServer server(std::move(o));
  struct Case {
    std::string host;
    std::string target;
    int status;
    std::string location;
  };
  // The port is dropped, while the path, its escapes and the query are carried over unchanged. The
  // host keeps its capitals and trailing dot in Location. An underscore or a bracketed address is
  // not a host name and gets a 400.
  const Case cases[] = {
      {"app.test:80", "/a?b=1", 301, "https://app.test/a?b=1"},
      {"App.Test.", "/x%20y", 301, "https://App.Test./x%20y"},
      {"app.test", "/", 301, "https://app.test/"},
      {"a_b.test:80", "/", 400, ""},
      {"[::1]:80", "/", 400, ""},
  };
  for (const Case& c : cases) {
    auto conn = RawConn::Dial(server.addr());
    ASSERT_TRUE(conn.ok());
    // Send returns an Error, which is true on failure, so ASSERT_FALSE means that the request went
    // out.
    ASSERT_FALSE((*conn)->Send("GET " + c.target + " HTTP/1.1\r\nHost: " + c.host + "\r\n\r\n"));
    auto resp = (*conn)->ReadResponse();
    ASSERT_TRUE(resp.ok()) << c.host;
    EXPECT_EQ(resp->status, c.status) << c.host;
    if (c.status == 301) {
      EXPECT_EQ(resp->headers.Get("Location"), c.location);
      // The redirect ends the connection: the response says so, and the server then really closes
      // it.
      EXPECT_FALSE(resp->keep_alive) << c.host;
      EXPECT_TRUE((*conn)->WaitClosed(5s)) << c.host;
    } else {
      EXPECT_EQ(resp->body, "bad host\n");
    }
  }
  // A space inside the name: the request line's parser lets it through to
  // the handler as part of the value.
  auto conn = RawConn::Dial(server.addr());
  ASSERT_TRUE(conn.ok());
  ASSERT_FALSE((*conn)->Send("GET / HTTP/1.1\r\nHost: a b:80\r\n\r\n"));
  auto resp = (*conn)->ReadResponse();
  ASSERT_TRUE(resp.ok());
  EXPECT_EQ(resp->status, 400);
}

// ---------------------------------------------------------------------------
// The gateway in this process.

// How many of the lines logged are exactly line.
size_t Count(const Lines& log, const std::string& line) {
  std::vector<std::string> got = log.got();
  return static_cast<size_t>(std::count(got.begin(), got.end(), line));
}

TEST(GatewayReloadTest, KeepsTheLastGoodTable) {
  TempDir dir;
  Lines log;
  std::string routes = dir / "routes.json";
  Gateway gw(routes, "", "0.0.0-test", log.log());

  // A missing file is silent and leaves the table empty, as on a node that has not been given a
  // route.
  gw.Reload();  // no file yet
  EXPECT_TRUE(gw.Routes()->empty());
  EXPECT_TRUE(log.got().empty());

  // The last argument sets the file's modification time. Reload decides by that time whether to
  // read, so the test picks it instead of depending on how fast it runs.
  WriteFileAt(routes, R"({"v":2,"routes":{"a.test":{"target":"127.0.0.1:9000"}}})", 1000);
  gw.Reload();
  EXPECT_EQ(gw.Routes()->size(), 1u);
  EXPECT_EQ(Count(log, "gateway: 1 route(s) loaded"), 1u);
  gw.Reload();  // unchanged time: not read again
  EXPECT_EQ(Count(log, "gateway: 1 route(s) loaded"), 1u);

  WriteFileAt(routes, R"({"v":3,"routes":{}})", 1001);
  gw.Reload();
  gw.Reload();
  // Two reloads give two lines although the time stayed at 1001: a failed read does not count as
  // loaded and is tried again. The earlier table remains in use throughout.
  EXPECT_EQ(Count(log, "gateway: routes file unreadable: routes file: unknown version"), 2u);
  EXPECT_EQ(gw.Routes()->size(), 1u);

  WriteFileAt(routes, R"({"v":1,"routes":{"a.test":"127.0.0.1:9000","b.test":"127.0.0.1:9001"}})", 1002);
  gw.Reload();
  EXPECT_EQ(Count(log, "gateway: 2 route(s) loaded"), 1u);
  // Touched, not changed: loaded and logged again.
  timespec times[2] = {{1003, 0}, {1003, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, routes.c_str(), times, 0), 0);
  gw.Reload();
  EXPECT_EQ(Count(log, "gateway: 2 route(s) loaded"), 2u);

  std::filesystem::remove(routes);
  gw.Reload();
  // Removing the file does not remove the routes; the two loaded last go on being served.
  EXPECT_EQ(gw.Routes()->size(), 2u);
}

TEST(GatewayStatusTest, WritesCompactRecordWithMode0644) {
  TempDir dir;
  std::string status = dir / "status.json";
  std::string routes = dir / "routes.json";
  WriteFileAt(routes, R"({"v":2,"routes":{"a.test":{"target":"127.0.0.1:9000"}}})", 1000);
  ::umask(077);
  // The umask of 077 set above would cut a plain 0644 down to 0600, so the mode checked below
  // shows that it is set regardless of the umask.
  Gateway gw(routes, status, "9.9.9", [](std::string_view) {});
  gw.Reload();
  auto before = std::chrono::system_clock::now();
  gw.WriteStatus();
  ::umask(022);

  std::ifstream in(status);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The comparison stops before the value of updated, which changes from run to run. What comes
  // before it fixes the order of the fields and the absence of spaces.
  EXPECT_EQ(text.rfind(R"({"version":"9.9.9","routes":1,"active":0,"accepted":0,"refused":0,"updated":)", 0), 0u)
      << text;
  GatewayStatus s;
  ASSERT_FALSE(json::Decode(text, s)) << text;
  // Cut down to whole milliseconds, like the value in the file, so an update within the same
  // millisecond still passes the lower bound.
  int64_t ms = std::chrono::duration_cast<std::chrono::milliseconds>(before.time_since_epoch()).count();
  EXPECT_GE(s.updated, ms);
  EXPECT_LT(s.updated, ms + 60000);
  struct stat st {};
  ASSERT_EQ(::stat(status.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  // A temporary file left over from writing the status would show up here.
  for (const auto& e : std::filesystem::directory_iterator(dir.path())) {
    EXPECT_TRUE(e.path().filename() == "status.json" || e.path().filename() == "routes.json") << e.path();
  }
}

TEST(GatewayStatusTest, NoPathWritesNothing) {
  TempDir dir;
  Gateway gw(dir / "routes.json", "", "9.9.9", [](std::string_view) {});
  gw.WriteStatus();
  EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
}

// A gateway serving on loopback ports for the life of the object.
class RunningGateway {
 public:
  RunningGateway(const TempDir& dir, const std::string& routes_json, size_t slots = Gateway::kSlots,
                 const TimeSource& time = SystemTime(), GatewayHelloDeadlines hello = {})
      : gw_(dir / "routes.json", dir / "status.json", "0.0.0-test", log_.log(), slots, time, hello) {
    // The routes are loaded and the port is bound before the thread starts, so a test can ask for
    // HttpsAddr and dial as soon as the constructor returns.
    WriteFileAt(dir / "routes.json", routes_json, 1000);
    gw_.Reload();
    Error err = gw_.Listen("127.0.0.1:0", "");
    // ASSERT macros return from the function and cannot be used in a constructor, so this is an
    // EXPECT.
    EXPECT_FALSE(err) << err.message();
    auto [ctx, cancel] = WithCancel(Context::Background());
    cancel_ = cancel;
    // ctx is a structured binding; the explicit copy in the capture gives the thread its own
    // context, which outlives this constructor.
    thread_ = std::thread([this, ctx = ctx] { gw_.Run(ctx); });
  }
  ~RunningGateway() {
    // Run ends once the context is cancelled. The join must come before the members are destroyed,
    // because the thread is still using gw_.
    cancel_();
    thread_.join();
  }
  Gateway& gw() { return gw_; }

 private:
  // Declared before gw_, which takes its log function from it: members are built in this order and
  // destroyed in reverse.
  Lines log_;
  Gateway gw_;
  CancelFunc cancel_;
  std::thread thread_;
};

std::string Routes(const std::string& body) { return R"({"v":2,"routes":{)" + body + "}}"; }

TEST(GatewayRelayTest, RoutesByNameWithProxyHeaderAndHalfClose) {
  TempDir dir;
  Recorder backend("from the instance");
  RunningGateway g(dir, Routes(R"("app.test":{"target":")" + backend.Addr() + R"(","proxy":"v2"})"));

  auto conn = RawConn::Dial(g.gw().HttpsAddr());
  ASSERT_TRUE(conn.ok());
  std::string hello = ClientHello("App.Test.", 40);
  // The first 30 bytes arrive alone, so the gateway has to wait for the rest before it can choose
  // a route.
  ASSERT_FALSE((*conn)->Send(hello.substr(0, 30)));
  std::this_thread::sleep_for(20ms);
  ASSERT_FALSE((*conn)->Send(hello.substr(30)));
  ASSERT_FALSE((*conn)->Send("after the hello"));
  (*conn)->CloseWrite();

  std::string got = backend.Next();
  // The PROXY header for IPv4 is 16 fixed bytes followed by 12 bytes of addresses: two of four
  // bytes and two ports of two bytes, 28 in all.
  ASSERT_GE(got.size(), 28u) << Quote(got);
  std::string header = got.substr(0, 28);
  // The length is passed explicitly because the text contains a zero byte, where a plain string
  // literal would end. Its last two bytes, 0x000c, announce the 12 address bytes.
  EXPECT_EQ(header.substr(0, 16), std::string("\r\n\r\n\0\r\nQUIT\n\x21\x11\x00\x0c", 16));
  EXPECT_EQ(header.substr(16, 8), std::string("\x7f\0\0\x01\x7f\0\0\x01", 8));
  int gw_port = std::stoi(g.gw().HttpsAddr().substr(g.gw().HttpsAddr().rfind(':') + 1));
  // The client's port in bytes 24 and 25 is picked by the kernel and is not checked. Bytes 26 and
  // 27 hold the port the client dialled, high byte first.
  EXPECT_EQ(static_cast<uint8_t>(header[26]) * 256 + static_cast<uint8_t>(header[27]), gw_port);
  EXPECT_EQ(got.substr(28), hello + "after the hello");
  // The client has already closed its sending side, so this answer arrives only if the gateway
  // passes on the end of one direction and keeps the other open.
  EXPECT_EQ((*conn)->ReadFor(10s), "from the instance");
  EXPECT_TRUE(Eventually([&] { return g.gw().Active() == 0; }));
  EXPECT_EQ(g.gw().Accepted(), 1u);
  EXPECT_EQ(g.gw().Refused(), 0u);
}

TEST(GatewayRelayTest, WithoutProxyTheTargetGetsTheClientBytesOnly) {
  TempDir dir;
  Recorder backend;
  RunningGateway g(dir, Routes(R"("app.test":")" + backend.Addr() + R"(")"));
  auto conn = RawConn::Dial(g.gw().HttpsAddr());
  ASSERT_TRUE(conn.ok());
  std::string hello = ClientHello("app.test");
  ASSERT_FALSE((*conn)->Send(hello));
  (*conn)->CloseWrite();
  // Equality over the whole text shows that nothing was put in front of the hello or behind it.
  EXPECT_EQ(backend.Next(), hello);
}

TEST(GatewayRelayTest, UnroutableClientsAreClosedWithoutAnswerAndCounted) {
  TempDir dir;
  Recorder backend;
  RunningGateway g(dir, Routes(R"("app.test":")" + backend.Addr() + R"(")"));
  // The four cases fail at different points: a hello without a name, a name that has no route, a
  // TLS record of the wrong type, and bytes that are not TLS at all.
  const std::string cases[] = {
      Records(Handshake(HelloBody(OtherExt()))),                  // no SNI
      ClientHello("other.test"),                                  // no route
      Records(Handshake(HelloBody(SniExt("app.test"))), 64, 23),  // not a handshake
      std::string("GET / HTTP/1.1\r\nHost: app.test\r\n\r\n"),    // plain HTTP
  };
  uint64_t n = 0;
  for (const std::string& wire : cases) {
    auto conn = RawConn::Dial(g.gw().HttpsAddr());
    ASSERT_TRUE(conn.ok());
    ASSERT_FALSE((*conn)->Send(wire));
    // The client reads the end of the stream without a single byte, so it gets no TLS alert and no
    // HTTP error.
    EXPECT_EQ((*conn)->ReadFor(10s), "") << n;
    ++n;
    // The counter belongs to the gateway's side and may change after the client has seen the
    // close, so it is waited for.
    EXPECT_TRUE(Eventually([&] { return g.gw().Refused() == n; })) << n;
  }
  // None of the refused clients may have caused a connection to the target.
  EXPECT_EQ(backend.Connections(), 0);
}

TEST(GatewayRelayTest, PastTheSlotsANewcomerTakesTheOldestHellosPlaceOrIsClosed) {
  TempDir dir;
  Recorder a, b;
  RunningGateway g(dir, Routes(R"("a.test":")" + a.Addr() + R"(","b.test":")" + b.Addr() + R"(")"), 2);
  std::vector<std::unique_ptr<RawConn>> held;
  for (int i = 0; i < 2; ++i) {
    auto c = RawConn::Dial(g.gw().HttpsAddr());
    ASSERT_TRUE(c.ok());
    ASSERT_FALSE((*c)->Send("\x16\x03"));  // a hello that has not arrived yet
    held.push_back(std::move(*c));
    // Waiting for each accept fixes the order of arrival, so that held[0] is certainly the oldest
    // hello.
    ASSERT_TRUE(Eventually([&] { return g.gw().Accepted() == held.size(); }));
  }
  auto third = RawConn::Dial(g.gw().HttpsAddr());
  ASSERT_TRUE(third.ok());
  EXPECT_TRUE(held[0]->WaitClosed(10s)) << "the oldest hello makes room";
  EXPECT_TRUE(Eventually([&] { return g.gw().Refused() == 1; })) << g.gw().Refused();
  // The newcomer counts as accepted, and the hello it pushed out counts as refused.
  EXPECT_EQ(g.gw().Accepted(), 3u);

  // Both slots relaying: nothing can make room, the newcomer is closed.
  ASSERT_FALSE(held[1]->Send(ClientHello("a.test").substr(2)));
  ASSERT_FALSE((*third)->Send(ClientHello("b.test")));
  // Both relays must be established before the fourth client dials; until then a waiting hello
  // could still give up its place.
  ASSERT_TRUE(Eventually([&] { return a.Connections() == 1 && b.Connections() == 1; }));
  auto fourth = RawConn::Dial(g.gw().HttpsAddr());
  ASSERT_TRUE(fourth.ok());
  EXPECT_TRUE((*fourth)->WaitClosed(10s));
  EXPECT_TRUE(Eventually([&] { return g.gw().Refused() == 2; })) << g.gw().Refused();
  // A client closed for lack of a slot is counted as refused and not as accepted, so the number
  // stays at three.
  EXPECT_EQ(g.gw().Accepted(), 3u);
  EXPECT_TRUE(Eventually([&] { return g.gw().Active() == 2; })) << "relays keep their slots";
}

// A client connection from another loopback address than the tests' usual
// 127.0.0.1: the gateway tells clients apart by their address.
int DialFrom(const std::string& source, const std::string& addr) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // The port stays 0, so the kernel picks a free one; only the source address is fixed by the bind
  // below.
  sockaddr_in from{};
  from.sin_family = AF_INET;
  ::inet_pton(AF_INET, source.c_str(), &from.sin_addr);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<uint16_t>(std::stoi(addr.substr(addr.rfind(':') + 1))));
  ::inet_pton(AF_INET, addr.substr(0, addr.rfind(':')).c_str(), &to.sin_addr);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0 ||
      ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
    ::close(fd);
    return -1;
  }
  // The caller owns the descriptor and has to close it.
  return fd;
}

// A whole hello for app.test from source reaches backend.
void RelaysAHelloFrom(const std::string& source, const std::string& addr, Recorder& backend) {
  // The ASSERT below returns from this helper only; the calling test goes on and is marked as
  // failed.
  int fd = DialFrom(source, addr);
  ASSERT_GE(fd, 0) << std::strerror(errno);
  const std::string hello = ClientHello("app.test");
  EXPECT_EQ(::send(fd, hello.data(), hello.size(), MSG_NOSIGNAL), static_cast<ssize_t>(hello.size()));
  ::shutdown(fd, SHUT_WR);
  // The backend sees the end of the stream because of the shutdown above, and what it recorded
  // must be the hello alone.
  EXPECT_EQ(backend.Next(), hello);
  ::close(fd);
}

TEST(GatewayRelayTest, SlowHellosFromOneAddressLeaveOtherClientsServed) {
  TempDir dir;
  Recorder backend;
  RunningGateway g(dir, Routes(R"("app.test":")" + backend.Addr() + R"(")"));
  // The number of waiting hellos that one address can hold at a time.
  const size_t per_source = Gateway::kSlots / Gateway::kSlotsPerHelloSource;
  constexpr size_t kSlow = 4200;  // more than every slot
  std::vector<std::unique_ptr<RawConn>> slow;
  for (size_t i = 0; i < kSlow; ++i) {
    auto c = RawConn::Dial(g.gw().HttpsAddr());
    ASSERT_TRUE(c.ok()) << i << ": " << c.error().message();
    (void)(*c)->Send(std::string("\x16\x03\x01", 3));  // a record header that never goes on
    slow.push_back(std::move(*c));
  }
  // Of the 4200 hellos only one address's share stays, and each of the others costs one refusal.
  // If the share were 100, the count would have to settle at 4100.
  ASSERT_TRUE(Eventually([&] { return g.gw().Refused() == kSlow - per_source; }, 60s)) << g.gw().Refused();
  EXPECT_EQ(g.gw().Active(), per_source);

  // The slow hellos are still held open here, so this client gets through only because they were
  // limited by address.
  RelaysAHelloFrom("127.0.0.2", g.gw().HttpsAddr(), backend);
  const std::string hello = ClientHello("app.test");

  // The address gets its turns back as its hellos end.
  slow.clear();
  // The gateway notices the closed sockets in its own time. Dialling sooner could meet an address
  // that is still at its limit.
  ASSERT_TRUE(Eventually([&] { return g.gw().Active() == 0; }, 60s));
  auto again = RawConn::Dial(g.gw().HttpsAddr());
  ASSERT_TRUE(again.ok());
  ASSERT_FALSE((*again)->Send(hello));
  (*again)->CloseWrite();
  EXPECT_EQ(backend.Next(), hello);
}

// Forty addresses, each under its share of hellos, together holding more
// than every slot with hellos that never go on: a valid client still gets
// through, in the place of the heaviest source's oldest hello.
TEST(GatewayRelayTest, SlowHellosFromManyAddressesLeaveAValidClientServed) {
  TempDir dir;
  Recorder backend;
  RunningGateway g(dir, Routes(R"("app.test":")" + backend.Addr() + R"(")"));
  constexpr int kSources = 40;
  constexpr int kEach = 105;  // 4,200 in all, more than every slot
  std::vector<int> slow;
  for (int src = 0; src < kSources; ++src) {
    const std::string source = "127.0.0." + std::to_string(10 + src);
    for (int i = 0; i < kEach; ++i) {
      int fd = DialFrom(source, g.gw().HttpsAddr());
      ASSERT_GE(fd, 0) << source << ": " << std::strerror(errno);
      (void)::send(fd, "\x16\x03\x01", 3, MSG_NOSIGNAL);  // a record header that never goes on
      slow.push_back(fd);
    }
  }
  // Every connection counts as accepted although there are fewer slots than 4200: once the slots
  // are full, a newcomer takes the place of a waiting hello.
  ASSERT_TRUE(Eventually([&] { return g.gw().Accepted() == slow.size(); }, 60s)) << g.gw().Accepted();

  RelaysAHelloFrom("127.0.0.200", g.gw().HttpsAddr(), backend);  // the flood's own network
  for (int s : slow) ::close(s);
}

// A hello that began while the gateway had room is held to the crowded
// deadline too once relays fill it; the relays keep their slots.
TEST(GatewayRelayTest, AWaitingHelloGetsTheCrowdedDeadlineOnceTheSlotsFill) {
  TempDir dir;
  Recorder backend;
  // With an hour as the usual deadline and one second as the crowded one, a close within the
  // test's patience can only come from the crowded one.
  RunningGateway g(dir, Routes(R"("app.test":")" + backend.Addr() + R"(")"), 8, SystemTime(),
                   {.usual = std::chrono::hours(1), .crowded = std::chrono::seconds(1)});
  auto early = RawConn::Dial(g.gw().HttpsAddr());
  ASSERT_TRUE(early.ok());
  ASSERT_FALSE((*early)->Send("\x16\x03"));  // a hello that has not arrived yet
  ASSERT_TRUE(Eventually([&] { return g.gw().Accepted() == 1; }));
  std::vector<std::unique_ptr<RawConn>> relays;
  // Five relays and the waiting hello hold six of the eight slots, so the crowded deadline applies
  // before the last slot is taken.
  for (int i = 0; i < 5; ++i) {
    auto c = RawConn::Dial(g.gw().HttpsAddr());
    ASSERT_TRUE(c.ok());
    ASSERT_FALSE((*c)->Send(ClientHello("app.test")));
    relays.push_back(std::move(*c));
  }
  EXPECT_TRUE((*early)->WaitClosed(20s)) << "cut at the crowded deadline, not its own hour";
  // Only the relays are left: the early client has given up its slot, and none of the five was cut
  // off.
  EXPECT_TRUE(Eventually([&] { return g.gw().Active() == relays.size(); })) << g.gw().Active();
  // Six in all; being cut at the deadline does not take the early client out of this count.
  EXPECT_EQ(g.gw().Accepted(), 1 + relays.size());
}

// A target that takes one connection, counts what arrives and never answers.
class SilentTarget {
 public:
  SilentTarget() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_, 4);
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    // The socket was bound to port 0, so the real port is known only from getsockname.
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] {
      int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      // Stored before the first read, so the destructor can shut the connection down while the
      // thread is blocked in recv.
      conn_.store(c);
      char buf[4096];
      // The loop ends when the peer closes or when the destructor shuts the socket down.
      for (ssize_t n; (n = ::recv(c, buf, sizeof buf, 0)) > 0;) got_.fetch_add(static_cast<size_t>(n));
    });
  }
  ~SilentTarget() {
    ::shutdown(fd_, SHUT_RDWR);
    // Shutting the sockets down wakes a thread blocked in accept or recv. They are closed only
    // after the join, so that their numbers cannot be reused while the thread still works with
    // them.
    if (int c = conn_.load(); c >= 0) ::shutdown(c, SHUT_RDWR);
    thread_.join();
    ::close(fd_);
    if (int c = conn_.load(); c >= 0) ::close(c);
  }
  std::string Addr() const { return "127.0.0.1:" + std::to_string(port_); }
  size_t Received() const { return got_.load(); }

 private:
  int fd_ = -1;
  int port_ = 0;
  std::atomic<int> conn_{-1};
  // Written by the accepting thread and read by the test, hence atomic.
  std::atomic<size_t> got_{0};
  std::thread thread_;
};

TEST(GatewayRelayTest, ASilentRelayClosesAtItsIdleLimit) {
  TempDir dir;
  FakeTimeSource clock;
  SilentTarget backend;
  {
    // The inner block makes the gateway stop and join its thread before the clock and the backend
    // it uses are destroyed.
    RunningGateway g(dir, Routes(R"("app.test":")" + backend.Addr() + R"(")"), Gateway::kSlots, clock);
    auto conn = RawConn::Dial(g.gw().HttpsAddr());
    ASSERT_TRUE(conn.ok());
    const std::string hello = ClientHello("app.test");
    ASSERT_FALSE((*conn)->Send(hello));
    // The pending timer shows that the relay has set its idle limit. Advancing the clock before
    // that would not count towards it.
    ASSERT_TRUE(Eventually([&] { return backend.Received() == hello.size() && clock.PendingTimers() == 1; }));

    clock.Advance(Gateway::kRelayIdle - 1s);
    ASSERT_FALSE((*conn)->Send("still here"));  // a byte restarts the idle time
    // The ten bytes of "still here" have to arrive before the clock moves, or the relay would
    // still look idle when its first limit comes.
    ASSERT_TRUE(Eventually([&] { return backend.Received() == hello.size() + 10; }));
    // The clock is now one second past the first limit, but only two seconds past the last byte,
    // so the relay sets a new timer and stays open.
    clock.Advance(2s);  // the first limit: the relay has spoken since
    ASSERT_TRUE(Eventually([&] { return clock.PendingTimers() == 1; }));
    // A wait in real time: the fake clock stands still, so a close within these 100 ms would be an
    // early one.
    EXPECT_FALSE((*conn)->WaitClosed(100ms));

    // Since the last byte the clock has now moved by the full idle limit and two seconds more,
    // with neither side sending anything.
    clock.Advance(Gateway::kRelayIdle);
    EXPECT_TRUE((*conn)->WaitClosed(20s));
    EXPECT_TRUE(Eventually([&] { return g.gw().Active() == 0; }));
    // A closed relay must not leave its timer behind.
    EXPECT_EQ(clock.PendingTimers(), 0u);
  }
}

TEST(GatewayRelayTest, DeadTargetClosesTheClientWithoutCountingARefusal) {
  TempDir dir;
  // A free port on which nothing listens, so the gateway's connection to the target fails at once.
  std::string nothing = http::testing::FreeLoopbackAddr();
  RunningGateway g(dir, Routes(R"("app.test":")" + nothing + R"(")"));
  auto conn = RawConn::Dial(g.gw().HttpsAddr());
  ASSERT_TRUE(conn.ok());
  ASSERT_FALSE((*conn)->Send(ClientHello("app.test")));
  EXPECT_TRUE((*conn)->WaitClosed(10s));
  EXPECT_TRUE(Eventually([&] { return g.gw().Active() == 0; }));
  // The client had a valid name and a route; the fault lies with the target, so the counter of
  // refused clients stays at zero.
  EXPECT_EQ(g.gw().Refused(), 0u);
}

TEST(GatewayListenTest, FailingPlainListenerReleasesTheTLSOne) {
  TempDir dir;
  // This listener keeps its port occupied throughout the test, so the gateway's plain listener
  // cannot bind to it.
  auto taken = http::ListenTCP("127.0.0.1:0");
  ASSERT_TRUE(taken.ok());
  sockaddr_in sa{};
  socklen_t len = sizeof sa;
  ::getsockname(*taken, reinterpret_cast<sockaddr*>(&sa), &len);
  std::string busy = "127.0.0.1:" + std::to_string(ntohs(sa.sin_port));
  std::string tls = http::testing::FreeLoopbackAddr();
  Gateway gw(dir / "routes.json", "", "0", [](std::string_view) {});
  // The TLS address is free and the plain one is taken, so Listen fails with one listener already
  // open.
  Error err = gw.Listen(tls, busy);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message(), "gateway: listen " + busy + ": Address already in use");
  // Binding the TLS address again works only if Listen itself closed that socket; the gateway's
  // destructor has not run yet.
  auto again = http::ListenTCP(tls);  // while the gateway still lives
  ASSERT_TRUE(again.ok()) << again.error().message();
  ::close(*again);
  ::close(*taken);
}

}  // namespace
}  // namespace quarnel::agent
