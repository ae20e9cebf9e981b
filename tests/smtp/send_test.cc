// The SMTP client against a real SMTP server (aiosmtpd) on loopback.
#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <thread>

#include "base/context.h"
#include "base/encoding.h"
#include "http/testing_tls.h"
#include "smtp/smtp_server.h"
#include "smtpclient/client.h"
#include "smtpclient/mime.h"
#include "smtpclient/wire.h"

namespace quarnel::smtpclient {
namespace {

using quarnel::testing::AuthAttempt;
using quarnel::testing::SmtpServer;
using quarnel::testing::SmtpServerOptions;
using namespace std::chrono_literals;

// Each test starts its own SMTP server in a chosen mode, with flags that make it refuse, restrict
// or misbehave, and then calls Send or Probe on a client that trusts the suite's test CA. What the
// client did is read from two sides: the exact error text or message id it returns, and the
// messages and login attempts the server recorded. The client's clock is fixed and its random
// source is normally seeded, so a test can compose the expected message itself and compare it byte
// for byte. The later tests cover time limits, envelope checks, IPv6 and concurrent use.
constexpr uint64_t kSeed = 42;

// The CA and the server's key pair are static and shared by the whole suite, while the clock and
// the random source are members and so start afresh for each test.
class SmtpSendTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto ca = http::testing::TestCA::Generate("SMTP Test CA");
    ASSERT_TRUE(ca.ok()) << ca.error().message();
    ca_ = new http::testing::TestCA(*ca);
    auto leaf = ca_->LocalServer();
    ASSERT_TRUE(leaf.ok()) << leaf.error().message();
    leaf_ = new http::testing::KeyPair(*leaf);
  }
  static void TearDownTestSuite() {
    delete ca_;
    delete leaf_;
  }

  // Returns null after recording a failure when the server does not start, so callers assert on
  // the pointer before using it. The certificate is handed over in every mode, including those
  // without TLS.
  std::unique_ptr<SmtpServer> Server(std::string mode, std::vector<std::string> flags = {},
                                     std::string host = "127.0.0.1") {
    SmtpServerOptions o;
    o.host = std::move(host);
    o.mode = std::move(mode);
    o.cert_pem = leaf_->cert_pem;
    o.key_pem = leaf_->key_pem;
    o.flags = std::move(flags);
    auto s = SmtpServer::Start(o);
    EXPECT_TRUE(s.ok()) << s.error().message();
    return s.ok() ? std::move(*s) : nullptr;
  }

  // Roots, time and random are overwritten whatever the caller put in the options; other fields,
  // such as connect_timeout, pass through. The client receives pointers to fixture members, so it
  // must not outlive the test.
  std::unique_ptr<Client> NewClient(RandomSource* random = nullptr, ClientOptions o = {}) {
    auto roots = http::CertPool::FromPEM(ca_->cert_pem());
    EXPECT_TRUE(roots.ok());
    o.roots = *roots;
    o.time = &time_;
    o.random = random != nullptr ? random : &random_;
    return std::make_unique<Client>(std::move(o));
  }

  // A submission to the server with its login.
  static Request To(const SmtpServer& s, std::string security) {
    Request r;
    r.host = s.host();
    r.port = s.port();
    r.security = std::move(security);
    r.username = s.options().user;
    r.password = s.options().password;
    r.from = "alerts@example.com";
    r.from_name = "Quarnel Alerts";
    r.to = "ops@example.org";
    r.to_name = "Ops, Night Shift";
    r.subject = "Disk almost full — 91 %";
    // The lines that start with a dot matter: in SMTP a lone dot ends the message, so the client
    // has to double leading dots and the server has to strip them again. A mistake in this shows
    // up as a content mismatch.
    r.text = "Hello,\n.\n..two dots\n.leading dot\nend.\n";
    return r;
  }

  // What the server must have got: the message Send composed with the same
  // draws, and the final CRLF that the end-of-data line needs.
  std::pair<std::string, std::string> Expected(const Request& r) {
    // A second source with the same seed yields the same draws as long as they are taken in the
    // same order: first the message id, then whatever Compose needs. A new draw in Send ahead of
    // these would break the comparison.
    FakeRandom twin(kSeed);
    std::string id = newMessageID(r.from, twin);
    std::string msg = Compose(id, time_.NowMillis(), r, twin);
    if (!msg.ends_with("\r\n")) msg += "\r\n";
    return {id, msg};
  }

  static http::testing::TestCA* ca_;
  static http::testing::KeyPair* leaf_;
  FakeTimeSource time_{1700000000000};
  FakeRandom random_{kSeed};
};

http::testing::TestCA* SmtpSendTest::ca_ = nullptr;
http::testing::KeyPair* SmtpSendTest::leaf_ = nullptr;

// Covers the three security modes with both login mechanisms. Excluding PLAIN on the server is
// what makes the client use LOGIN; where both are offered, PLAIN is expected.
TEST_F(SmtpSendTest, ArrivesAsComposedInEveryMode) {
  struct Case {
    std::string mode;
    std::vector<std::string> flags;
    std::string host;  // empty: the server's address
    bool html;
    std::string want_mechanism;
  } cases[] = {
      {"starttls", {"--auth-require-tls"}, "", false, "PLAIN"},
      {"starttls", {"--auth-require-tls", "--auth-exclude", "PLAIN"}, "", true, "LOGIN"},
      {"tls", {}, "", true, "PLAIN"},
      {"tls", {"--smtputf8"}, "localhost", false, "PLAIN"},
      {"none", {}, "", true, "PLAIN"},
      {"none", {"--auth-exclude", "PLAIN"}, "", false, "LOGIN"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode + " " + (c.flags.empty() ? "" : c.flags.back()) + " " + c.host);
    auto server = Server(c.mode, c.flags);
    ASSERT_NE(server, nullptr);
    // The previous case has used up draws, so the source is rewound to match the fresh twin in
    // Expected. Assigning in place keeps the address that NewClient hands to the client.
    random_ = FakeRandom(kSeed);
    auto client = NewClient();
    Request r = To(*server, c.mode);
    // Connecting by name instead of by address makes the certificate check run against localhost.
    if (!c.host.empty()) r.host = c.host;
    if (c.html) r.html = "<p>Hello,</p><p>.</p><p>see <b>the graph</b></p>";
    auto [want_id, want_msg] = Expected(r);

    auto id = client->Send(Context::Background(), r);
    ASSERT_TRUE(id.ok()) << id.error().message() << "\n" << server->Log();
    EXPECT_EQ(*id, want_id);
    auto got = server->Messages();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].content, want_msg);
    EXPECT_EQ(got[0].mail_from, "alerts@example.com");
    EXPECT_EQ(got[0].rcpt_tos, std::vector<std::string>{"ops@example.org"});
    std::set<std::string> options(got[0].mail_options.begin(), got[0].mail_options.end());
    EXPECT_TRUE(options.count("BODY=8BITMIME"));
    // SMTPUTF8 may appear only in the case whose server was started with that flag; in the others
    // the option must be absent.
    EXPECT_EQ(options.count("SMTPUTF8"), c.flags == std::vector<std::string>{"--smtputf8"} ? 1u : 0u);
    auto auth = server->AuthAttempts();
    ASSERT_EQ(auth.size(), 1u);
    EXPECT_EQ(auth[0].mechanism, c.want_mechanism);
    EXPECT_EQ(auth[0].login, "mailer");
    EXPECT_EQ(auth[0].password, "s3cret-pass");
  }
}

// An empty username means no login at all, although the password is still set in the request.
TEST_F(SmtpSendTest, WithoutAUserNothingAuthenticates) {
  auto server = Server("none");
  ASSERT_NE(server, nullptr);
  Request r = To(*server, "none");
  r.username.clear();
  auto id = NewClient()->Send(Context::Background(), r);
  ASSERT_TRUE(id.ok()) << id.error().message();
  EXPECT_EQ(server->Messages().size(), 1u);
  EXPECT_TRUE(server->AuthAttempts().empty());
}

// With starttls requested, a server that does not offer it is an error and not a reason to go on
// in plain text. The empty attempt list shows that the client stopped before logging in.
TEST_F(SmtpSendTest, NoStartTLSOfferedFailsBeforeCredentials) {
  auto server = Server("none");
  ASSERT_NE(server, nullptr);
  auto id = NewClient()->Send(Context::Background(), To(*server, "starttls"));
  ASSERT_FALSE(id.ok());
  EXPECT_EQ(id.error().message(),
            "smtp: the server does not offer STARTTLS on this port — try tls on 465, or a different port");
  EXPECT_TRUE(server->AuthAttempts().empty());
  EXPECT_TRUE(server->Messages().empty());
}

TEST_F(SmtpSendTest, CredentialsStayOffAnUnencryptedLinkToAnotherHost) {
  // The first element spells out its type because the loop's element type is deduced from it; the
  // bare braces after it are then converted.
  for (std::vector<std::string> flags : {std::vector<std::string>{}, {"--auth-exclude", "PLAIN"}}) {
    auto server = Server("none", flags, "127.0.0.2");
    ASSERT_NE(server, nullptr);
    auto client = NewClient();
    EXPECT_EQ(client->Send(Context::Background(), To(*server, "none")).error().message(),
              "smtp: authentication failed: unencrypted connection");
    EXPECT_EQ(client->Probe(Context::Background(), To(*server, "none")).message(),
              "smtp: authentication failed: unencrypted connection");
    EXPECT_TRUE(server->AuthAttempts().empty());
    EXPECT_TRUE(server->Messages().empty());
  }
}

TEST_F(SmtpSendTest, RefusalsCarryTheServersWords) {
  struct Case {
    std::vector<std::string> flags;
    std::string password;
    std::string want;
  } cases[] = {
      {{}, "wrong-pass", "smtp: authentication failed: 535 5.7.8 Authentication credentials invalid"},
      {{"--auth-exclude", "PLAIN"},
       "wrong-pass",
       "smtp: authentication failed: 535 5.7.8 Authentication credentials invalid"},
      {{"--refuse-rcpt"}, "", "smtp: recipient refused: 550 5.1.1 no such mailbox here"},
      {{"--refuse-data"}, "", "smtp: DATA: 554 5.3.0 no mail accepted now"},
      {{"--reject-message"}, "", "smtp: the server did not accept the message: 554 5.7.1 message content rejected"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    auto server = Server("starttls", c.flags);
    ASSERT_NE(server, nullptr);
    Request r = To(*server, "starttls");
    // An empty password in a case keeps the correct one, so that the login succeeds and the
    // refusal comes from a later step: the recipient, DATA or the finished message.
    if (!c.password.empty()) r.password = c.password;
    auto id = NewClient()->Send(Context::Background(), r);
    ASSERT_FALSE(id.ok());
    EXPECT_EQ(id.error().message(), c.want);
    EXPECT_TRUE(server->Messages().empty());
  }
}

TEST_F(SmtpSendTest, UntrustedOrMisnamedCertificatesAreRefused) {
  auto other_ca = http::testing::TestCA::Generate("Someone Else");
  ASSERT_TRUE(other_ca.ok());
  auto foreign = other_ca->LocalServer();
  ASSERT_TRUE(foreign.ok());
  http::testing::LeafOptions misnamed_opts;
  misnamed_opts.common_name = "mail.other.test";
  misnamed_opts.dns_names = {"mail.other.test"};
  auto misnamed = ca_->Issue(misnamed_opts);
  ASSERT_TRUE(misnamed.ok());
  http::testing::LeafOptions ip_only_opts;
  ip_only_opts.common_name = "127.0.0.1";
  ip_only_opts.ip_addresses = {"127.0.0.1"};
  auto ip_only = ca_->Issue(ip_only_opts);
  ASSERT_TRUE(ip_only.ok());

  struct Case {
    std::string mode;
    http::testing::KeyPair cert;
    std::string host;
    std::string want_prefix, want_reason;
  } cases[] = {
      {"tls", *foreign, "127.0.0.1", "smtp: connect 127.0.0.1:", "certificate not trusted"},
      {"starttls", *foreign, "127.0.0.1", "smtp: STARTTLS: TLS handshake: ", "certificate not trusted"},
      {"tls", *misnamed, "127.0.0.1", "smtp: connect 127.0.0.1:", "IP address mismatch"},
      {"starttls", *misnamed, "127.0.0.1", "smtp: STARTTLS: TLS handshake: ", "IP address mismatch"},
      {"tls", *ip_only, "localhost", "smtp: connect localhost:", "hostname mismatch"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode + " " + c.host + " " + c.want_reason);
    // Server() would always install the suite's own certificate, so the options are filled in
    // here.
    SmtpServerOptions o;
    o.mode = c.mode;
    o.cert_pem = c.cert.cert_pem;
    o.key_pem = c.cert.key_pem;
    auto server = SmtpServer::Start(o);
    ASSERT_TRUE(server.ok()) << server.error().message();
    Request r = To(**server, c.mode);
    r.host = c.host;
    auto id = NewClient()->Send(Context::Background(), r);
    ASSERT_FALSE(id.ok());
    std::string msg = id.error().message();
    EXPECT_TRUE(msg.starts_with(c.want_prefix)) << msg;
    std::string lower = msg;
    // Both texts are lowered so that the comparison ignores case. The cast to unsigned char is
    // needed because tolower is undefined for negative values other than EOF.
    for (char& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    std::string reason = c.want_reason;
    for (char& ch : reason) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    EXPECT_NE(lower.find(reason), std::string::npos) << msg;
    EXPECT_TRUE((*server)->AuthAttempts().empty());
  }
}

// Probe logs in when there is a user but delivers nothing. The attempt count goes to 1 with the
// login and stays at 1 for the probe without a user, which still succeeds.
TEST_F(SmtpSendTest, ProbeWithAndWithoutAUser) {
  auto server = Server("starttls", {"--auth-require-tls"});
  ASSERT_NE(server, nullptr);
  auto client = NewClient();
  Request r = To(*server, "starttls");
  EXPECT_TRUE(client->Probe(Context::Background(), r).ok());
  ASSERT_EQ(server->AuthAttempts().size(), 1u);
  r.username.clear();
  EXPECT_TRUE(client->Probe(Context::Background(), r).ok());
  EXPECT_EQ(server->AuthAttempts().size(), 1u);
  r = To(*server, "starttls");
  r.password = "nope";
  EXPECT_EQ(client->Probe(Context::Background(), r).message(),
            "smtp: authentication failed: 535 5.7.8 Authentication credentials invalid");
  EXPECT_TRUE(server->Messages().empty());
}

TEST_F(SmtpSendTest, FallsBackToHELOWhenEHLOIsRefused) {
  auto server = Server("none", {"--misbehave", "ehlo-refused"});
  ASSERT_NE(server, nullptr);
  Request r = To(*server, "none");
  // SMTP extensions, AUTH among them, are announced in the reply to EHLO, so after HELO there is
  // no mechanism to log in with.
  r.username.clear();
  auto [want_id, want_msg] = Expected(r);
  auto id = NewClient()->Send(Context::Background(), r);
  ASSERT_TRUE(id.ok()) << id.error().message() << "\n" << server->Log();
  auto got = server->Messages();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].content, want_msg);
  EXPECT_TRUE(got[0].mail_options.empty());  // HELO announces no BODY=8BITMIME
}

// Excluding PLAIN forces LOGIN, whose first prompt is then not the expected one. The client must
// give up without answering it, so the server records no attempt.
TEST_F(SmtpSendTest, AnOddLoginPromptEndsTheExchange) {
  auto server = Server("none", {"--misbehave", "odd-login", "--auth-exclude", "PLAIN"});
  ASSERT_NE(server, nullptr);
  auto err = NewClient()->Probe(Context::Background(), To(*server, "none"));
  EXPECT_EQ(err.message(), "smtp: authentication failed: smtp: unexpected LOGIN prompt \"Who goes there?\"");
  EXPECT_TRUE(server->AuthAttempts().empty());
}

// A server that echoes the credential line (quoted in a malformed reply,
// cut short in a refusal, decoded as a LOGIN prompt) gets its words into
// the error text, but not the credentials.
TEST_F(SmtpSendTest, EchoedCredentialsAreRedacted) {
  struct Case {
    std::string misbehave;
    bool login;
    std::string want_start;
  } cases[] = {
      {"echo-auth-malformed", false, "smtp: authentication failed: malformed reply line \"what? [redacted]"},
      {"echo-auth-malformed", true, "smtp: authentication failed: malformed reply line \"what? [redacted]"},
      {"echo-auth-cut", false, "smtp: authentication failed: 501 5.5.2 cannot decode [redacted]"},
      {"echo-auth-cut", true, "smtp: authentication failed: 501 5.5.2 cannot decode [redacted]"},
      {"echo-auth-prompt", true, "smtp: authentication failed: smtp: unexpected LOGIN prompt \"[redacted]\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.misbehave + (c.login ? " LOGIN" : " PLAIN"));
    std::vector<std::string> flags = {"--misbehave", c.misbehave};
    if (c.login) flags.insert(flags.end(), {"--auth-exclude", "PLAIN"});
    auto server = Server("none", flags);
    ASSERT_NE(server, nullptr);
    Request r = To(*server, "none");
    // The PLAIN credential is an empty identity, NUL, the username, NUL and the password. Each NUL
    // is built with a count because a string made from the literal "\0" would be empty.
    std::string plain = Base64Encode(std::string(1, '\0') + r.username + std::string(1, '\0') + r.password);
    std::string pass = Base64Encode(r.password);
    std::string text = NewClient()->Probe(Context::Background(), r).message();
    EXPECT_TRUE(text.starts_with(c.want_start)) << text;
    for (const std::string& secret : {plain, pass, r.password}) {
      // Looks for every 8-character piece of each secret, so a partly echoed credential is caught
      // as well. The 11-character password gives 4 pieces, starting at 0 to 3. Adding 8 to the
      // index, instead of subtracting it from the size, avoids unsigned wraparound for secrets
      // shorter than 8.
      for (size_t at = 0; at + 8 <= secret.size(); at++) {
        ASSERT_EQ(text.find(secret.substr(at, 8)), std::string::npos) << text;
      }
    }
  }
}

// Both kinds of excess, a huge reply and a single long line, must end in the same error, already
// at the greeting.
TEST_F(SmtpSendTest, OversizedRepliesFailTheCall) {
  for (const char* kind : {"huge-reply", "long-line"}) {
    SCOPED_TRACE(kind);
    auto server = Server("none", {"--misbehave", kind});
    ASSERT_NE(server, nullptr);
    Request r = To(*server, "none");
    std::string addr = "127.0.0.1:" + std::to_string(server->port());
    EXPECT_EQ(NewClient()->Probe(Context::Background(), r).message(),
              "smtp: greeting from " + addr + ": reply too long");
  }
}

// The server never sends its greeting, so the client is blocked in a read when the context ends.
// The first half ends it by a deadline, the second by a cancel from another thread.
TEST_F(SmtpSendTest, ASilentServerEndsWithTheContext) {
  auto server = Server("none", {"--misbehave", "silent"});
  ASSERT_NE(server, nullptr);
  auto client = NewClient();
  std::string greeting = "smtp: greeting from 127.0.0.1:" + std::to_string(server->port()) + ": ";

  auto [ctx, cancel] = WithTimeout(Context::Background(), 1s);
  auto start = std::chrono::steady_clock::now();
  auto id = client->Send(ctx, To(*server, "none"));
  auto took = std::chrono::steady_clock::now() - start;
  cancel();
  ASSERT_FALSE(id.ok());
  EXPECT_TRUE(id.error().message().starts_with(greeting)) << id.error().message();
  // The deadline is 1 s, so the half second above it is the slack allowed for noticing the end and
  // returning.
  EXPECT_LT(took, 1500ms);

  // Cancelled from elsewhere, with no deadline at all.
  auto [open_ctx, stop] = WithCancel(Context::Background());
  std::thread stopper([&] {
    std::this_thread::sleep_for(300ms);
    stop();
  });
  start = std::chrono::steady_clock::now();
  Error err = client->Probe(open_ctx, To(*server, "none"));
  took = std::chrono::steady_clock::now() - start;
  // The thread refers to stop by reference and must be joined before that goes out of scope;
  // destroying a joinable std::thread would end the process.
  stopper.join();
  EXPECT_EQ(err.message(), greeting + "context canceled");
  EXPECT_TRUE(Is(err, ErrCanceled));
  EXPECT_LT(took, 10s);
}

// The TCP connection succeeds, but the TLS hello is never answered. The context has no deadline,
// so only connect_timeout can end the wait, which shows that the limit covers the handshake as
// well.
TEST_F(SmtpSendTest, TheImplicitTLSHandshakeEndsWithTheConnectLimit) {
  auto server = Server("none", {"--misbehave", "silent"});  // never answers a TLS hello
  ASSERT_NE(server, nullptr);
  ClientOptions o;
  o.connect_timeout = 1s;
  auto client = NewClient(nullptr, o);
  Request r = To(*server, "tls");
  auto start = std::chrono::steady_clock::now();
  Error err = client->Probe(Context::Background(), r);
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(err.message(), "smtp: connect 127.0.0.1:" + std::to_string(server->port()) + ": i/o timeout");
  EXPECT_TRUE(Is(err, ErrTimeout));
  EXPECT_LT(took, 10s);
}

TEST_F(SmtpSendTest, BadEnvelopesAreRefusedBeforeAnyConnection) {
  // Port 1 has no server: any connection attempt would fail differently.
  Request base;
  base.host = "127.0.0.1";
  base.port = 1;
  base.security = "none";
  base.from = "a@example.com";
  base.to = "b@example.org";
  base.text = "hi";
  // An address with a control character, an angle bracket or a space is invalid, since it could
  // add commands or parameters to the envelope line. A sender made only of spaces counts as
  // missing instead and gets the "required" message. The case with an embedded NUL passes its
  // length, 14, because the string would otherwise stop after "b@exam".
  struct Case {
    std::string from, to, text, html, want;
  } cases[] = {
      {"a@example.com", "b@example.org\r\nRCPT TO:<evil@x>", "hi", "", "smtp: invalid address"},
      {"a@example.com\n", "b@example.org", "hi", "", "smtp: invalid address"},
      {"a@example.com", std::string("b@exam\0ple.org", 14), "hi", "", "smtp: invalid address"},
      {"a@example.com> SIZE=1", "b@example.org", "hi", "", "smtp: invalid address"},
      {"a@example.com", "<b@example.org", "hi", "", "smtp: invalid address"},
      {"a@example.com", "b@example.org NOTIFY=NEVER", "hi", "", "smtp: invalid address"},
      {" a@example.com", "b@example.org", "hi", "", "smtp: invalid address"},
      {"a@example.com", "b@exam\tple.org", "hi", "", "smtp: invalid address"},
      {"a@example.com\x7f", "b@example.org", "hi", "", "smtp: invalid address"},
      {"a@example.com", "b@example.org\x1b[2J", "hi", "", "smtp: invalid address"},
      {"  ", "b@example.org", "hi", "", "smtp: from and to are required"},
      {"a@example.com", "", "hi", "", "smtp: from and to are required"},
      {"a@example.com", "b@example.org", "", "", "smtp: a text or html body is required"},
  };
  auto client = NewClient();
  for (const Case& c : cases) {
    Request r = base;
    r.from = c.from;
    r.to = c.to;
    r.text = c.text;
    r.html = c.html;
    EXPECT_EQ(client->Send(Context::Background(), r).error().message(), c.want) << c.to;
  }
  // The unchanged base request passes the checks and fails only at connecting, which proves that
  // the errors above came before any connection. With ::1 the address must be put in brackets to
  // keep it apart from the port.
  EXPECT_TRUE(client->Send(Context::Background(), base).error().message().starts_with("smtp: connect 127.0.0.1:1: "));
  base.host = "::1";
  EXPECT_TRUE(client->Send(Context::Background(), base).error().message().starts_with("smtp: connect [::1]:1: "));
}

TEST_F(SmtpSendTest, SendsOverIPv6Loopback) {
  auto server = Server("none", {}, "::1");
  ASSERT_NE(server, nullptr);
  Request r = To(*server, "none");
  auto id = NewClient()->Send(Context::Background(), r);
  ASSERT_TRUE(id.ok()) << id.error().message();
  ASSERT_EQ(server->Messages().size(), 1u);
  EXPECT_EQ(server->AuthAttempts().size(), 1u);
}

// One client serves six threads at once. The system's random source takes the place of the seeded
// one, which all the threads would otherwise draw from.
TEST_F(SmtpSendTest, ConcurrentSendsShareNothing) {
  auto server = Server("starttls", {"--auth-require-tls"});
  ASSERT_NE(server, nullptr);
  auto client = NewClient(&SystemRandom());
  constexpr int kSenders = 6;
  std::vector<std::string> ids(kSenders);
  std::vector<std::string> errors(kSenders);
  std::vector<std::thread> threads;
  for (int i = 0; i < kSenders; i++) {
    // The index is captured by value because the loop variable changes while the threads run. Each
    // thread writes only its own slot in vectors sized beforehand, so no lock is needed, and the
    // results are read after the joins.
    threads.emplace_back([&, i] {
      Request r = To(*server, "starttls");
      r.subject = "message " + std::to_string(i);
      auto id = client->Send(Context::Background(), r);
      if (id.ok()) {
        ids[i] = *id;
      } else {
        errors[i] = id.error().message();
      }
    });
  }
  for (auto& t : threads) t.join();
  for (const std::string& e : errors) EXPECT_EQ(e, "");
  // Six distinct ids show that no two sends were given the same one; a set would collapse
  // duplicates and come out smaller.
  EXPECT_EQ(std::set<std::string>(ids.begin(), ids.end()).size(), size_t(kSenders));
  EXPECT_EQ(server->Messages().size(), size_t(kSenders));
}

}  // namespace
}  // namespace quarnel::smtpclient
