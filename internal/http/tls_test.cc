#include "http/tls.h"

#include <gtest/gtest.h>

#include <cstring>
#include <future>
#include <mutex>
#include <thread>

#include "base/log.h"
#include "base/openssl.h"
#include "http/client.h"
#include "http/server.h"
#include "http/testing_server.h"
#include "http/testing_tls.h"

namespace quarnel::http {
namespace {

using namespace std::chrono_literals;
using testing::KeyPair;
using testing::RawConn;
using testing::RunningServer;
using testing::TestCA;

template <class T>
T Must(Result<T> r) {
  if (!r.ok()) ADD_FAILURE() << r.error().message();
  return r.ok() ? std::move(*r) : T{};
}

class TLS : public ::testing::Test {
 protected:
  void SetUp() override {
    ca_ = Must(TestCA::Generate("Control CA"));
    other_ = Must(TestCA::Generate("Someone else"));
    server_pair_ = Must(ca_.LocalServer());
  }

  std::shared_ptr<ServerTLS> ServerConfig(bool require_client) {
    auto t = std::make_shared<ServerTLS>();
    t->certificate = Must(LoadCertificate(server_pair_.cert_pem, server_pair_.key_pem));
    if (require_client) {
      t->client_auth = ClientAuth::kRequireAndVerify;
      t->client_cas = Must(CertPool::FromPEM(ca_.cert_pem()));
    }
    return t;
  }

  ClientOptions ClientTrusting(const TestCA& ca, std::optional<KeyPair> client = std::nullopt) {
    ClientOptions o;
    o.tls.roots = Must(CertPool::FromPEM(ca.cert_pem()));
    if (client) {
      Certificate cert = Must(LoadCertificate(client->cert_pem, client->key_pem));
      o.tls.client_certificate = [cert] { return Result<Certificate>(cert); };
    }
    o.timeout = 5s;
    return o;
  }

  static Handler WhoAmI() {
    return [](ResponseWriter& w, Request& r) {
      const PeerCertificate* p = r.Peer();
      (void)w.Write(std::string(r.IsTLS() ? "tls " : "plain ") +
                    (p ? p->subject_cn + " " + ossl::Sha256Hex(p->der) : "-"));
    };
  }

  TestCA ca_, other_;
  KeyPair server_pair_;
};

TEST_F(TLS, ClientCertificateIsVerifiedAndShownToTheHandler) {
  ServerOptions o;
  o.handler = WhoAmI();
  o.tls = ServerConfig(true);
  RunningServer s(std::move(o));

  KeyPair node = Must(ca_.Client("node-1"));
  Client client(ClientTrusting(ca_, node));
  auto r = client.Get(Context::Background(), s.url("/who"));
  ASSERT_TRUE(r.ok()) << r.error().message();
  std::string der = Must(LoadCertificate(node.cert_pem, node.key_pem)).LeafDER();
  EXPECT_EQ(r->body, "tls node-1 " + ossl::Sha256Hex(der));
}

TEST_F(TLS, PeerCertificateCarriesItsFields) {
  std::shared_ptr<const PeerCertificate> seen;
  std::mutex mu;
  ServerOptions o;
  o.handler = [&](ResponseWriter& w, Request& r) {
    std::lock_guard lock(mu);
    if (r.Peer()) seen = std::make_shared<PeerCertificate>(*r.Peer());
    (void)w.Write("ok");
  };
  o.tls = ServerConfig(true);
  RunningServer s(std::move(o));
  KeyPair node = Must(ca_.Client("node-2"));
  Client client(ClientTrusting(ca_, node));
  ASSERT_TRUE(client.Get(Context::Background(), s.url("/")).ok());
  std::lock_guard lock(mu);
  ASSERT_TRUE(seen);
  EXPECT_EQ(seen->subject_cn, "node-2");
  EXPECT_EQ(seen->pem.rfind("-----BEGIN CERTIFICATE-----", 0), 0u);
  EXPECT_FALSE(seen->serial_hex.empty());
  EXPECT_NE(seen->serial_hex.front(), '0');
  EXPECT_LT(seen->not_before, seen->not_after);
  EXPECT_GT(seen->not_after, static_cast<int64_t>(std::time(nullptr)));
}

TEST_F(TLS, ClientsWithoutAnAcceptedCertificateAreRefused) {
  ServerOptions o;
  o.handler = WhoAmI();
  o.tls = ServerConfig(true);
  RunningServer s(std::move(o));

  struct Case {
    std::string name;
    std::optional<KeyPair> cert;
  };
  for (const Case& tc :
       {Case{"no certificate", std::nullopt}, Case{"another authority", Must(other_.Client("node-1"))}}) {
    SCOPED_TRACE(tc.name);
    Client client(ClientTrusting(ca_, tc.cert));
    auto r = client.Get(Context::Background(), s.url("/"));
    EXPECT_FALSE(r.ok());
  }
  Client good(ClientTrusting(ca_, Must(ca_.Client("node-1"))));
  auto r = good.Get(Context::Background(), s.url("/"));
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r->body.substr(0, 11), "tls node-1 ");
}

TEST_F(TLS, WithoutClientAuthThereIsNoPeer) {
  ServerOptions o;
  o.handler = WhoAmI();
  o.tls = ServerConfig(false);
  RunningServer s(std::move(o));
  Client client(ClientTrusting(ca_));
  auto r = client.Get(Context::Background(), s.url("/"));
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r->body, "tls -");
}

TEST_F(TLS, ClientVerifiesTheServer) {
  ServerOptions o;
  o.handler = WhoAmI();
  o.tls = ServerConfig(false);
  RunningServer s(std::move(o));

  Client wrong_ca(ClientTrusting(other_));
  auto r = wrong_ca.Get(Context::Background(), s.url("/"));
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().message().find("certificate verify failed"), std::string::npos) << r.error().message();

  ClientOptions bad_name = ClientTrusting(ca_);
  bad_name.tls.server_name = "wrong.example";
  Client named_wrong(std::move(bad_name));
  EXPECT_FALSE(named_wrong.Get(Context::Background(), s.url("/")).ok());

  ClientOptions good_name = ClientTrusting(ca_);
  good_name.tls.server_name = "localhost";
  Client named(std::move(good_name));
  auto ok = named.Get(Context::Background(), s.url("/"));
  EXPECT_TRUE(ok.ok()) << ok.error().message();

  // The system's roots do not vouch for a private authority.
  Client system_roots(ClientOptions{});
  EXPECT_FALSE(system_roots.Get(Context::Background(), s.url("/")).ok());
}

TEST_F(TLS, ClientCertificateIsAskedForAtEveryNewConnection) {
  ServerOptions o;
  o.handler = WhoAmI();
  o.tls = ServerConfig(true);
  RunningServer s(std::move(o));
  std::mutex mu;
  std::string current = "node-a";
  ClientOptions co = ClientTrusting(ca_);
  TestCA ca = ca_;
  co.tls.client_certificate = [&, ca]() -> Result<Certificate> {
    std::lock_guard lock(mu);
    auto pair = ca.Client(current);
    if (!pair.ok()) return pair.error();
    return LoadCertificate(pair->cert_pem, pair->key_pem);
  };
  Client client(std::move(co));
  auto first = client.Get(Context::Background(), s.url("/"));
  ASSERT_TRUE(first.ok()) << first.error().message();
  EXPECT_EQ(first->body.substr(0, 11), "tls node-a ");
  {
    std::lock_guard lock(mu);
    current = "node-b";
  }
  client.CloseIdleConnections();
  auto second = client.Get(Context::Background(), s.url("/"));
  ASSERT_TRUE(second.ok()) << second.error().message();
  EXPECT_EQ(second->body.substr(0, 11), "tls node-b ");
}

TEST_F(TLS, BrokenAndStalledHandshakesAreDroppedAndTheServerKeepsServing) {
  ServerOptions o;
  o.handler = WhoAmI();
  o.tls = ServerConfig(false);
  o.tls_handshake_timeout = 200ms;
  RunningServer s(std::move(o));

  auto garbage = Must(RawConn::Dial(s.addr()));
  ASSERT_FALSE(garbage->Send("GET / HTTP/1.1\r\nHost: x\r\n\r\n"));
  EXPECT_TRUE(garbage->WaitClosed(2s));

  auto stalled = Must(RawConn::Dial(s.addr()));
  auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(stalled->WaitClosed(2s));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1500ms);

  Client client(ClientTrusting(ca_));
  EXPECT_TRUE(client.Get(Context::Background(), s.url("/")).ok());
}

// Over TLS too, bytes that have already arrived cross in a few large pieces
// both ways (they came one read of the buffer's spare room, some hundred
// bytes, at a time).
TEST_F(TLS, ArrivedBodiesCrossInLargePiecesBothWays) {
  constexpr size_t kSize = 1 << 20;
  std::promise<void> sent, replied;
  std::shared_future<void> all_sent = sent.get_future().share();
  std::shared_future<void> all_replied = replied.get_future().share();
  std::vector<size_t> up, down;
  ServerOptions o;
  o.tls = ServerConfig(true);
  o.handler = [&](ResponseWriter& w, Request& r) {
    all_sent.wait_for(5s);
    std::string buf(4 << 20, '\0');
    size_t total = 0;
    for (;;) {
      auto n = r.ReadSome(buf.data(), buf.size());
      if (!n.ok() || *n == 0) break;
      up.push_back(*n);
      total += *n;
    }
    w.Header().Set("Content-Length", std::to_string(total));
    (void)w.Write(std::string(total, 'r'));
    (void)w.Flush();
    replied.set_value();
  };
  RunningServer s(std::move(o));

  Client client(ClientTrusting(ca_, Must(ca_.Client("node-1"))));
  ClientRequest req;
  req.method = "PUT";
  req.url = s.url("/up");
  req.content_length = kSize;
  size_t given = 0;
  req.body_reader = [&](char* buf, size_t cap) -> Result<size_t> {
    size_t n = std::min(cap, kSize - given);
    std::memset(buf, 'u', n);
    given += n;
    // Called once more at the end, after every earlier piece was written.
    if (n == 0) sent.set_value();
    return n;
  };
  auto r = client.Do(Context::Background(), req, [&](std::string_view chunk) {
    if (down.empty()) all_replied.wait_for(5s);
    down.push_back(chunk.size());
    return Error();
  });
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r->status, 200);
  size_t up_total = 0, down_total = 0;
  for (size_t n : up) up_total += n;
  for (size_t n : down) down_total += n;
  EXPECT_EQ(up_total, kSize);
  EXPECT_EQ(down_total, kSize);
  // The prefetch, then 256 KiB hand-overs.
  EXPECT_LE(up.size(), 8u);
  EXPECT_LE(down.size(), 8u);
}

TEST_F(TLS, RepliesToClientsThatHaveGoneAreDroppedAndTheServerKeepsServing) {
  // Without its own guard a write to a connection the peer has reset raises
  // SIGPIPE, which ends a process that keeps the default disposition (this
  // test's). Whether the reset has arrived before the server's last write is
  // a race, so several clients go.
  ServerOptions o;
  o.handler = [](ResponseWriter& w, Request& r) {
    if (r.Path() == "/late") {
      std::this_thread::sleep_for(500ms);  // the client gives up after 300 ms
      for (int i = 0; i < 4; ++i) {
        (void)w.Write("late");
        (void)w.Flush();
        std::this_thread::sleep_for(50ms);
      }
      return;
    }
    (void)w.Write("still here");
  };
  o.tls = ServerConfig(false);
  RunningServer s(std::move(o));

  ClientOptions short_wait = ClientTrusting(ca_);
  short_wait.timeout = 300ms;
  for (int i = 0; i < 5; ++i) {
    Client impatient(short_wait);
    // A closing reply ends with the server's close_notify.
    ClientRequest req;
    req.url = s.url("/late");
    req.header.Set("Connection", "close");
    EXPECT_FALSE(impatient.Do(Context::Background(), req).ok());
    std::this_thread::sleep_for(500ms);
  }
  Client client(ClientTrusting(ca_));
  auto r = client.Get(Context::Background(), s.url("/small"));
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r->body, "still here");
}

TEST_F(TLS, AFailedSetUpStaysFailedAndNeverServesWithoutClientCertificates) {
  std::string addr = testing::FreeLoopbackAddr();
  ServerOptions o;
  o.addr = addr;
  o.handler = WhoAmI();
  auto t = ServerConfig(true);
  t->client_cas = CertPool();  // certificates required, but no authority to check them against
  o.tls = t;
  Server s(std::move(o));
  EXPECT_TRUE(s.Listen());
  EXPECT_TRUE(s.Listen()) << "a second Listen must not pick up the half-built set-up";
  auto serving = std::async(std::launch::async, [&] { return s.Serve(); });
  bool returned = serving.wait_for(5s) == std::future_status::ready;
  EXPECT_TRUE(returned) << "Serve serves despite the failed set-up";
  Client anonymous(ClientTrusting(ca_));
  auto r = anonymous.Get(Context::Background(), "https://" + addr + "/");
  EXPECT_FALSE(r.ok()) << "answered " << r->status << " without a client certificate";
  s.Close();
  Error served = serving.get();
  if (returned) {
    EXPECT_TRUE(served);
    EXPECT_FALSE(Is(served, ErrServerClosed)) << "Serve reports the failed set-up";
  }
}

TEST(Certificates, LoadingChecksThatKeyAndCertificateBelongTogether) {
  TestCA ca = Must(TestCA::Generate());
  KeyPair a = Must(ca.LocalServer());
  KeyPair b = Must(ca.LocalServer());
  EXPECT_TRUE(LoadCertificate(a.cert_pem, a.key_pem).ok());
  EXPECT_FALSE(LoadCertificate(a.cert_pem, b.key_pem).ok());
  EXPECT_FALSE(LoadCertificate("not pem", a.key_pem).ok());
  EXPECT_FALSE(LoadCertificate(a.cert_pem, "not a key").ok());
  auto chain = LoadCertificate(a.cert_pem + ca.cert_pem(), a.key_pem);
  ASSERT_TRUE(chain.ok());
  EXPECT_EQ(chain->ChainPEM(), a.cert_pem + ca.cert_pem());
}

TEST(Certificates, PoolsNeedAtLeastOneCertificate) {
  TestCA ca = Must(TestCA::Generate());
  TestCA other = Must(TestCA::Generate());
  EXPECT_FALSE(CertPool::FromPEM("").ok());
  EXPECT_FALSE(CertPool::FromPEM("-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n").ok());
  auto pool = CertPool::FromPEM(ca.cert_pem() + other.cert_pem());
  ASSERT_TRUE(pool.ok());
  EXPECT_EQ(pool->size(), 2u);
  EXPECT_TRUE(pool->AppendPEM("junk"));
  EXPECT_EQ(pool->size(), 2u);
}

TEST(Certificates, FilesLoadLikeText) {
  TestCA ca = Must(TestCA::Generate());
  KeyPair a = Must(ca.LocalServer());
  std::string dir = ::testing::TempDir();
  std::string cert = dir + "/http_tls_cert.pem", key = dir + "/http_tls_key.pem";
  FILE* f = std::fopen(cert.c_str(), "w");
  std::fputs(a.cert_pem.c_str(), f);
  std::fclose(f);
  f = std::fopen(key.c_str(), "w");
  std::fputs(a.key_pem.c_str(), f);
  std::fclose(f);
  EXPECT_TRUE(LoadCertificateFiles(cert, key).ok());
  EXPECT_FALSE(LoadCertificateFiles(cert, dir + "/missing.pem").ok());
  std::remove(cert.c_str());
  std::remove(key.c_str());
}

// Connections that never prove themselves (a TLS handshake left unfinished,
// a plain request head never sent) are bounded per client address and in
// all, so one client cannot lock real clients out of either kind of
// listener: past a bound the oldest of them makes room for the newcomer.
class Handshaking : public TLS {
 protected:
  struct Listener {
    const char* label;
    bool tls;
  };
  static constexpr Listener kListeners[] = {{"control (TLS, client certificates)", true}, {"console (plain)", false}};

  // A listener's options; the real client starts afresh with each.
  ServerOptions Options(bool tls) {
    client_.reset();
    ServerOptions o;
    o.handler = WhoAmI();
    if (tls) o.tls = ServerConfig(true);
    // Nothing ends by time unless a case asks for it.
    o.tls_handshake_timeout = 1h;
    o.read_header_timeout = 1h;
    o.idle_timeout = 1h;
    o.log = std::make_shared<log::Logger>(std::make_shared<log::TextHandler>(
        log::Level::kWarn, [this](std::string_view line) {
          std::lock_guard lock(mu_);
          warnings_.append(line).push_back('\n');
        }));
    return o;
  }

  // A real client's request from 127.0.0.1; its connection is kept alive
  // for the next one.
  Result<ClientResponse> RealRequest(const RunningServer& s, bool tls) {
    if (!client_) {
      client_ = std::make_unique<Client>(tls ? ClientTrusting(ca_, Must(ca_.Client("node-1"))) : ClientOptions{});
    }
    return client_->Get(Context::Background(), s.url("/who"));
  }

  std::string Warnings() {
    std::lock_guard lock(mu_);
    return warnings_;
  }

  std::unique_ptr<Client> client_;
  std::mutex mu_;
  std::string warnings_;
};

TEST_F(Handshaking, OneAddressCannotFillAListener) {
  struct Unproven {
    std::string label;
    std::string tls_bytes, plain_bytes;  // what the client sends, then nothing more
  };
  const Unproven kinds[] = {
      {"silent", "", ""},
      {"half a handshake", std::string("\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03", 11), "GET /who HTTP/1.1\r\n"},
      {"slow", std::string("\x16", 1), "G"},
  };
  for (const Listener& l : kListeners) {
    SCOPED_TRACE(l.label);
    ServerOptions o = Options(l.tls);
    o.max_connections = 64;
    o.max_handshaking_per_addr = 3;
    RunningServer s(std::move(o));
    std::vector<std::unique_ptr<RawConn>> held;
    int from = 2;
    for (const Unproven& u : kinds) {
      SCOPED_TRACE(u.label);
      const std::string source = "127.0.0." + std::to_string(from++);
      // Far more than the bound: each past it takes the place of the
      // address's oldest, so a cap larger than the bound is never reached.
      std::vector<std::unique_ptr<RawConn>> conns;
      for (int i = 0; i < 8; ++i) {
        auto c = RawConn::Dial(s.addr(), {.rcvbuf = 0, .from = source});
        ASSERT_TRUE(c.ok()) << c.error().message();
        const std::string& bytes = l.tls ? u.tls_bytes : u.plain_bytes;
        if (!bytes.empty()) (void)(*c)->Send(bytes);
        conns.push_back(std::move(*c));
      }
      // Accepted in order of arrival: the last three stay.
      for (size_t i = 0; i + 3 < conns.size(); ++i) EXPECT_TRUE(conns[i]->WaitClosed(20s)) << "connection " << i;
      client_.reset();  // a fresh connection, through the handshake
      Result<ClientResponse> r = RealRequest(s, l.tls);
      ASSERT_TRUE(r.ok()) << r.error().message();
      EXPECT_EQ(r->status, 200);
      for (size_t i = conns.size() - 3; i < conns.size(); ++i) held.push_back(std::move(conns[i]));
    }
    EXPECT_NE(Warnings().find("too many handshaking connections from one address"), std::string::npos) << Warnings();
  }
}

TEST_F(Handshaking, TheirShareOfTheCapKeepsRoomForProvenConnections) {
  for (const Listener& l : kListeners) {
    SCOPED_TRACE(l.label);
    ServerOptions o = Options(l.tls);
    o.max_connections = 8;
    o.max_handshaking = 4;
    RunningServer s(std::move(o));
    // A real client proves its connection before the flood; it keeps it.
    ASSERT_TRUE(RealRequest(s, l.tls).ok());

    std::vector<std::unique_ptr<RawConn>> flood;
    for (int i = 0; i < 6; ++i) {
      auto c = RawConn::Dial(s.addr(), {.rcvbuf = 0, .from = "127.0.1." + std::to_string(i + 1)});
      ASSERT_TRUE(c.ok()) << c.error().message();
      flood.push_back(std::move(*c));
    }
    // The two past the bound take the places of the two oldest.
    for (size_t i = 0; i < 2; ++i) EXPECT_TRUE(flood[i]->WaitClosed(20s)) << "connection " << i;
    // Five of eight are taken: the handshaking four and the real client's.
    Result<ClientResponse> again = RealRequest(s, l.tls);
    ASSERT_TRUE(again.ok()) << again.error().message();
    EXPECT_EQ(again->status, 200);
    EXPECT_NE(Warnings().find("handshaking connections at their bound"), std::string::npos) << Warnings();
  }
}

// A connection whose client proved itself by its certificate is never the
// one closed to make room for a stranger, however long it has idled: with
// every place held by such connections the stranger is turned away, and
// each client goes on on its own connection.
TEST_F(Handshaking, AnAuthenticatedConnectionIsNeverClosedForAStranger) {
  ServerOptions o = Options(true);
  o.handler = [](ResponseWriter& w, Request& r) { (void)w.Write(std::string(r.RemoteAddr())); };
  o.max_connections = 3;
  RunningServer s(std::move(o));
  std::vector<std::unique_ptr<Client>> nodes;
  std::vector<std::string> first;  // each client's connection, by its address
  for (int i = 0; i < 3; ++i) {
    nodes.push_back(std::make_unique<Client>(ClientTrusting(ca_, Must(ca_.Client("node-" + std::to_string(i))))));
    Result<ClientResponse> r = nodes.back()->Get(Context::Background(), s.url("/who"));
    ASSERT_TRUE(r.ok()) << r.error().message();
    first.push_back(r->body);
  }
  for (const char* from : {"127.0.1.1", "127.0.0.1"}) {
    SCOPED_TRACE(from);
    std::unique_ptr<RawConn> stranger = Must(RawConn::Dial(s.addr(), {.rcvbuf = 0, .from = from}));
    EXPECT_TRUE(stranger->WaitClosed(20s)) << "turned away: no place may be made";
  }
  for (size_t i = 0; i < nodes.size(); ++i) {
    Result<ClientResponse> again = nodes[i]->Get(Context::Background(), s.url("/who"));
    ASSERT_TRUE(again.ok()) << again.error().message();
    EXPECT_EQ(again->body, first[i]) << "client " << i << " on its first connection";
  }
  EXPECT_NE(Warnings().find("connection limit reached, refusing connections"), std::string::npos) << Warnings();
}

TEST_F(Handshaking, NearTheCapConnectionsHaveLessTimeToProveThemselves) {
  for (const Listener& l : kListeners) {
    SCOPED_TRACE(l.label);
    ServerOptions o = Options(l.tls);
    o.max_connections = 8;
    o.busy_handshake_timeout = 200ms;
    RunningServer s(std::move(o));
    std::vector<std::unique_ptr<RawConn>> early;
    for (int i = 0; i < 6; ++i) early.push_back(Must(RawConn::Dial(s.addr())));
    // The seventh arrives with six of eight taken.
    std::unique_ptr<RawConn> late = Must(RawConn::Dial(s.addr()));
    EXPECT_TRUE(late->WaitClosed(20s)) << "cut by the short limit, not the usual hour";
    // Those already waiting are held to it too, oldest first, for as long
    // as the listener stays crowded: the oldest goes whichever of the two
    // is cut first.
    EXPECT_TRUE(early.front()->WaitClosed(20s)) << "so is the oldest of those that were already waiting";
  }
}

}  // namespace
}  // namespace quarnel::http
