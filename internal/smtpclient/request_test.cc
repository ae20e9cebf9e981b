/*
 * Checks the settings functions against tables of inputs and expected results, and the JSON
 * decoding of a request against one full sample. Each test calls the functions directly and shares
 * no state with the others, so no server or name lookup is involved. The rows sit close to the
 * limits of the rules, which makes them the place to extend when a rule changes.
 */
#include "smtpclient/request.h"

#include <gtest/gtest.h>

#include "base/json.h"

namespace quarnel::smtpclient {
namespace {

// The port default follows the cleaned-up mode: "TLS " becomes "tls" and then gets 465, while an
// explicit 2465 is kept. The two "none" rows need hosts that privateHost accepts, or normalize
// would refuse them.
TEST(Normalize, CompletesSecurityAndPort) {
  struct Case {
    std::string host, security;
    int port;
    std::string want_host, want_security;
    int want_port;
  } cases[] = {
      {"smtp.example.com", "TLS ", 0, "smtp.example.com", "tls", 465},
      {"smtp.example.com", "", 0, "smtp.example.com", "starttls", 587},
      {"  smtp.example.com\t", " StartTLS", 0, "smtp.example.com", "starttls", 587},
      {"localhost", "none", 0, "localhost", "none", 25},
      {"smtp.example.com", "tls", 2465, "smtp.example.com", "tls", 2465},
      {"10.0.0.5", "NONE", 2525, "10.0.0.5", "none", 2525},
  };
  for (const Case& c : cases) {
    Request in;
    in.host = c.host;
    in.security = c.security;
    in.port = c.port;
    auto out = normalize(in);
    // An assertion that ends the test, because the lines below read the value, which exists only
    // on success.
    ASSERT_TRUE(out.ok()) << c.host << " " << c.security << ": " << out.error().message();
    EXPECT_EQ(out->host, c.want_host);
    EXPECT_EQ(out->security, c.want_security) << c.security;
    EXPECT_EQ(out->port, c.want_port) << c.security;
  }
}

// Whole messages are compared, so a change of wording in normalize must be made here too. The "
// SSL " row shows that the message quotes the trimmed, lower-cased mode, and the next row that a
// quote inside it is escaped.
TEST(Normalize, RefusesBadSettingsWithTheirTexts) {
  struct Case {
    std::string host, security;
    int port;
    std::string want;
  } cases[] = {
      {"", "tls", 0, "smtp: a server host is required"},
      {" \t ", "tls", 0, "smtp: a server host is required"},
      {"smtp.example.com", " SSL ", 0, "smtp: security must be starttls, tls or none (got \"ssl\")"},
      {"smtp.example.com", "tls\"x", 0, "smtp: security must be starttls, tls or none (got \"tls\\\"x\")"},
      {"smtp.example.com", "tls", 70000, "smtp: port 70000 is out of range"},
      {"smtp.example.com", "starttls", -1, "smtp: port -1 is out of range"},
      {"smtp.example.com", "none", 25,
       "smtp: an unencrypted connection is only allowed to a local or private-network server — use starttls or tls"},
      {"8.8.8.8", "none", 0,
       "smtp: an unencrypted connection is only allowed to a local or private-network server — use starttls or tls"},
  };
  for (const Case& c : cases) {
    Request in;
    in.host = c.host;
    in.security = c.security;
    in.port = c.port;
    auto out = normalize(in);
    ASSERT_FALSE(out.ok()) << c.host << " " << c.security;
    EXPECT_EQ(out.error().message(), c.want);
    EXPECT_EQ(KindOf(out.error()), ErrorKind::kInvalid);
  }
}

// Both lists hold neighbours of each limit: 172.16 and 172.31 are inside the range, 172.15 and
// 172.32 just outside it.
TEST(PrivateHost, ByTheTextAlone) {
  const char* yes[] = {"localhost", "LocalHost",  "mx.localhost", "printer.local",  "db.internal",
                       "10.1.2.3",  "172.20.0.5", "172.16.0.1",   "172.31.255.1",   "192.168.1.1",
                       "fd00::1",   "fc00::9",    "fe80::1",      "FE80::1",        "169.254.0.1",
                       "127.0.0.1", "127.8.9.10", "::1",          "::ffff:10.0.0.1"};
  // The suffix rules need the dot, so plain "local" and "internal" fail, and a private address
  // followed by more labels is only a name. "[::1]" fails because brackets are not part of an
  // address literal.
  const char* no[] = {"smtp.example.com",
                      "10.0.0.1.example.com",
                      "localhost.example.com",
                      "internal",
                      "local",
                      "8.8.8.8",
                      "172.15.0.1",
                      "172.32.0.1",
                      "192.169.1.1",
                      "169.255.0.1",
                      "2001:db8::1",
                      "fec0::1",
                      "::ffff:8.8.8.8",
                      "[::1]",
                      ""};
  for (const char* h : yes) EXPECT_TRUE(privateHost(h)) << h;
  for (const char* h : no) EXPECT_FALSE(privateHost(h)) << h;
}

// PLAIN wins in either order and is also the answer when neither mechanism is announced, as for
// "CRAM-MD5" or an empty list. "XLOGIN" guards the whole-word match.
TEST(ChooseAuth, LoginOnlyWhenPlainIsNotAnnounced) {
  struct Case {
    const char* announced;
    AuthMechanism want;
  } cases[] = {
      {"LOGIN", AuthMechanism::kLogin},          {"login", AuthMechanism::kLogin},
      {"CRAM-MD5 LOGIN", AuthMechanism::kLogin}, {"PLAIN LOGIN", AuthMechanism::kPlain},
      {"LOGIN PLAIN", AuthMechanism::kPlain},    {"PLAIN", AuthMechanism::kPlain},
      {"CRAM-MD5", AuthMechanism::kPlain},       {"", AuthMechanism::kPlain},
      {"XLOGIN", AuthMechanism::kPlain},
  };
  for (const Case& c : cases) EXPECT_EQ(chooseAuth(c.announced), c.want) << c.announced;
}

// Without the brackets the port could not be told from the last group of an IPv6 address.
TEST(DialAddress, BracketsIPv6) {
  EXPECT_EQ(dialAddress("::1", 25), "[::1]:25");
  EXPECT_EQ(dialAddress("2001:db8::5", 587), "[2001:db8::5]:587");
  EXPECT_EQ(dialAddress("10.0.0.1", 25), "10.0.0.1:25");
  EXPECT_EQ(dialAddress("mail.example.com", 465), "mail.example.com:465");
}

TEST(Request, DecodesTheCapabilityKeys) {
  Request r;
  // Decode returns an error that tests false on success. Every key of JsonFields appears with its
  // own value, so two swapped fields would show up below.
  ASSERT_FALSE(json::Decode(R"({"host":"h","port":2525,"security":"tls","username":"u","password":"p",
      "from":"f@x","from_name":"F","to":"t@y","to_name":"T","subject":"s","text":"b","html":"<p>b</p>"})",
                            r));
  EXPECT_EQ(r.host, "h");
  EXPECT_EQ(r.port, 2525);
  EXPECT_EQ(r.security, "tls");
  EXPECT_EQ(r.username, "u");
  EXPECT_EQ(r.password, "p");
  EXPECT_EQ(r.from, "f@x");
  EXPECT_EQ(r.from_name, "F");
  EXPECT_EQ(r.to, "t@y");
  EXPECT_EQ(r.to_name, "T");
  EXPECT_EQ(r.subject, "s");
  EXPECT_EQ(r.text, "b");
  EXPECT_EQ(r.html, "<p>b</p>");
}

}  // namespace
}  // namespace quarnel::smtpclient
