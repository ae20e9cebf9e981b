/*
 * Tests the text helpers with plain tables and the stored secrets against a test database. The
 * database tests call each function again with the same store to see whether the value is reused,
 * then change one input to see it replaced. Stored reads a setting through the sealing key and Raw
 * reads the column itself, so a test can check both the value and that it is sealed. A fake clock
 * moves the certificate towards its end without waiting.
 */
#include "secrets.h"

#include <gtest/gtest.h>

#include "base/encoding.h"
#include "store/conn_ops.h"
#include "store/settings.h"
#include "testing/engine_db.h"

namespace quarnel::engine {
namespace {

TEST(PublicHost, HostOfTheURLOrLoopback) {
  struct Case {
    std::string url, host;
  };
  // The rows cover a port, a path with a query, brackets and user information, then the inputs
  // without a host, which fall back to loopback.
  const Case cases[] = {
      {"http://127.0.0.1:8090", "127.0.0.1"},
      {"https://cp.example.com", "cp.example.com"},
      {"https://cp.example.com:8443/console?x=1", "cp.example.com"},
      {"https://[2001:db8::1]:8443/", "2001:db8::1"},
      {"https://user:pw@cp.example.com/", "cp.example.com"},
      // No scheme: a bare name has no host part.
      {"cp.example.com", "127.0.0.1"},
      {"cp.example.com:8090", "127.0.0.1"},
      {"", "127.0.0.1"},
      {"https://", "127.0.0.1"},
      {"https://:8443", "127.0.0.1"},
  };
  for (const auto& c : cases) EXPECT_EQ(publicHost(c.url), c.host) << c.url;
}

TEST(ControlURLs, OrderAndPort) {
  struct Case {
    std::string domain, public_url, listen;
    std::vector<std::string> urls;
  };
  // The port comes from the listen address alone: the bracketed IPv6 row has 8090 in its public
  // URL and still expects 9000. A listen address without a port, or a bare IPv6 one, gives the
  // default 8091.
  const Case cases[] = {
      {"", "http://127.0.0.1:8090", "0.0.0.0:8091", {"https://127.0.0.1:8091"}},
      {"example.com",
       "https://cp.example.org",
       "0.0.0.0:8091",
       {"https://control.example.com:8091", "https://cp.example.org:8091"}},
      {"  example.com ", "https://control.example.com", ":9443", {"https://control.example.com:9443"}},
      {"", "https://cp.example.org", ":9443", {"https://cp.example.org:9443"}},
      {"", "https://cp.example.org", "0.0.0.0", {"https://cp.example.org:8091"}},
      {"", "https://cp.example.org", "0.0.0.0:", {"https://cp.example.org:8091"}},
      {"", "https://[2001:db8::1]:8090", "[::]:9000", {"https://[2001:db8::1]:9000"}},
      {"", "https://cp.example.org", "::1", {"https://cp.example.org:8091"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(buildControlURLs(c.domain, c.public_url, c.listen), c.urls) << c.domain << " " << c.listen;
  }
}

TEST(ServerCertNames, DomainAddsTwoNames) {
  // A domain of one blank trims to nothing, so only the three fixed names remain.
  EXPECT_EQ(serverCertNames("cp.example.org", " "),
            (std::vector<std::string>{"cp.example.org", "127.0.0.1", "localhost"}));
  EXPECT_EQ(
      serverCertNames("cp.example.org", "example.com"),
      (std::vector<std::string>{"cp.example.org", "127.0.0.1", "localhost", "control.example.com", "example.com"}));
}

class SecretsDbTest : public quarnel::testing::EngineDbTest {
 protected:
  std::string Stored(const std::string& key) {
    // Goes through the connection with key_ passed by hand, not through st(), so the check does
    // not depend on the store under test.
    auto s = store::getSetting(ctx_, conn(), key, &key_);
    // EXPECT rather than ASSERT, because ASSERT returns without a value and this function has to
    // return a string; a failed read yields the empty string.
    EXPECT_TRUE(s.ok()) << s.error().message();
    return s.ok() ? s->value : "";
  }
  // The value as the database holds it.
  std::string Raw(const std::string& key) {
    // Plain SQL skips the settings functions, so a sealed value is seen in its sealed form; no row
    // gives the empty string.
    auto values = Column("SELECT sval FROM settings WHERE skey = '" + key + "'");
    return values.empty() ? "" : values.front();
  }

  // The store start-up hands these functions: sealing under key_.
  store::Store& st() {
    // Made on first use and then kept, so repeated calls within a test share one store.
    if (!store_) {
      store_ = std::make_unique<store::Store>(conn(), store::Store::Options{SystemTime(), &key_});
    }
    return *store_;
  }

  // Declared before store_, which holds a pointer to it: members are destroyed in reverse order,
  // so the key outlives the store.
  sealed::Key key_ = sealed::Key::FromBytes(std::string(32, 'k'));
  std::unique_ptr<store::Store> store_;
};

TEST_F(SecretsDbTest, SessionSecretIsMadeOnceAndSealed) {
  auto first = ensureSessionSecret(ctx_, st());
  ASSERT_TRUE(first.ok()) << first.error().message();
  EXPECT_EQ(first->size(), 32u);
  EXPECT_EQ(Stored("session_secret"), Base64Encode(*first));
  // Base64 turns each started group of 3 bytes into 4 characters: 32 bytes make 11 groups, hence
  // 44.
  EXPECT_EQ(Stored("session_secret").size(), 44u);
  EXPECT_TRUE(sealed::IsSealed(Raw("session_secret")));

  auto second = ensureSessionSecret(ctx_, st());
  ASSERT_TRUE(second.ok());
  EXPECT_EQ(*second, *first);
}

TEST_F(SecretsDbTest, UndecodableSessionSecretIsAnErrorAndStays) {
  ASSERT_TRUE(store::setSetting(ctx_, conn(), "session_secret", "not base64!", &key_).ok());
  EXPECT_FALSE(ensureSessionSecret(ctx_, st()).ok());
  // The failed call must not have overwritten the setting with a fresh secret.
  EXPECT_EQ(Stored("session_secret"), "not base64!");
}

TEST_F(SecretsDbTest, HalfARootIsReplacedWhole) {
  auto root = ensureCA(ctx_, st());
  ASSERT_TRUE(root.ok()) << root.error().message();
  auto again = ensureCA(ctx_, st());
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(again->CertPEM, root->CertPEM);

  // Empties the key and leaves the certificate, so the stored root is only half there.
  ASSERT_TRUE(store::setSetting(ctx_, conn(), "ca_key_pem", "", &key_).ok());
  auto renewed = ensureCA(ctx_, st());
  ASSERT_TRUE(renewed.ok());
  EXPECT_NE(renewed->CertPEM, root->CertPEM);
  // Both halves must come from the new root; a new key beside the old certificate would not match
  // it.
  EXPECT_EQ(Stored("ca_cert_pem"), renewed->CertPEM);
  EXPECT_EQ(Stored("ca_key_pem"), renewed->KeyPEM);
}

TEST_F(SecretsDbTest, ServerCertIsReusedUntilNamesRootOrExpiryChange) {
  auto root = ensureCA(ctx_, st());
  ASSERT_TRUE(root.ok());
  // Starts at the real time because ensureServerCert does not pass its clock on to ca::ServerCert;
  // the fake clock only steers the check of the remaining time.
  FakeTimeSource clock(SystemTime().NowMillis());
  // Keeps the public host, store and clock fixed, so a different certificate comes from the root,
  // the domain or the time that has passed.
  auto issue = [&](const ca::Root& r, const std::string& domain) {
    auto pair = ensureServerCert(ctx_, st(), r, "cp.example.org", domain, clock);
    EXPECT_TRUE(pair.ok()) << pair.error().message();
    return pair.ok() ? pair->CertPEM : "";
  };
  std::string first = issue(*root, "");
  EXPECT_EQ(Stored("server_cert_host"), "cp.example.org|127.0.0.1|localhost");
  EXPECT_TRUE(sealed::IsSealed(Raw("server_key_pem")));
  // Issuing again would give a different text, so equality shows that the stored certificate came
  // back.
  EXPECT_EQ(issue(*root, ""), first);

  std::string with_domain = issue(*root, "example.com");
  EXPECT_NE(with_domain, first);
  EXPECT_EQ(Stored("server_cert_host"), "cp.example.org|127.0.0.1|localhost|control.example.com|example.com");

  // Of its 3650 days, 40 left keep it; 25 left issue it anew.
  clock.Advance(std::chrono::hours(24 * (3650 - 40)));
  // The clock stands at day 3610; the 40 days left exceed the 30 of kServerCertRenewBefore.
  EXPECT_EQ(issue(*root, "example.com"), with_domain);
  // Moves on to day 3625, which leaves 25 days and so falls inside the renewal window.
  clock.Advance(std::chrono::hours(24 * 15));
  std::string renewed = issue(*root, "example.com");
  EXPECT_NE(renewed, with_domain);

  // A certificate of another root is not served.
  auto other = ca::GenerateRoot();
  ASSERT_TRUE(other.ok());
  EXPECT_NE(issue(*other, "example.com"), renewed);
}

TEST_F(SecretsDbTest, SystemDomainReadFailureIsAnError) {
  // An unset domain is a successful read of an empty string, which callers must be able to tell
  // from the failed read at the end.
  auto unset = readSystemDomain(ctx_, st());
  ASSERT_TRUE(unset.ok()) << unset.error().message();
  EXPECT_EQ(*unset, "");
  ASSERT_TRUE(store::SetSetting(st(), ctx_, "system_domain", "example.com").ok());
  EXPECT_EQ(readSystemDomain(ctx_, st()).value_or(""), "example.com");
  // A database that cannot be read is not a database without a domain.
  ASSERT_TRUE(db().Stop().ok());
  EXPECT_FALSE(readSystemDomain(ctx_, st()).ok());
}

}  // namespace
}  // namespace quarnel::engine
