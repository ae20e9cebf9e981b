// TLS to a real dovrin-db server whose certificate comes from a test CA.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "ca/ca.h"
#include "dovrin-db-clients/test_db.h"

namespace quarnel::dovrindb {
namespace {

class TlsTest : public AppDbTest {
 protected:
  quarnel::testing::DovrinDbOptions ServerOptions() override {
    // mkdtemp writes the final name into its argument, so this must be a writable array.
    char tmpl[] = "/tmp/dovrindb-tls-XXXXXX";
    dir_ = mkdtemp(tmpl);
    auto root = ca::GenerateRoot();
    EXPECT_TRUE(root.ok());
    // The cases below depend on these two names: the address that clients dial, and "db.test".
    auto pair = ca::ServerCert(root->CertPEM, root->KeyPEM, {"127.0.0.1", "db.test"}, std::chrono::seconds(0));
    EXPECT_TRUE(pair.ok());
    ca_file_ = Write("ca.pem", root->CertPEM);
    // A second root that did not sign the server's certificate, for the case that must be refused.
    auto other = ca::GenerateRoot();
    other_ca_file_ = Write("other.pem", other->CertPEM);
    quarnel::testing::DovrinDbOptions o;
    // The flags name files, so certificate and key are written while the options are being built.
    o.extra_flags = {"--tls-cert", Write("cert.pem", pair->CertPEM), "--tls-key", Write("key.pem", pair->KeyPEM)};
    return o;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  std::string Write(const std::string& name, const std::string& text) {
    std::string p = dir_ + "/" + name;
    // The temporary stream closes at the end of this statement, so the text is written out before
    // the path is used.
    std::ofstream(p) << text;
    return p;
  }
  Config WithTLS(std::string ca, std::string server_name = "") {
    Config c = AppConfig();
    // TLSConfig is optional and must be created before its fields are set.
    c.TLSConfig.emplace();
    c.TLSConfig->CAFile = std::move(ca);
    c.TLSConfig->ServerName = std::move(server_name);
    return c;
  }

  std::string dir_, ca_file_, other_ca_file_;
};

TEST_F(TlsTest, VerifiesTheServerAgainstTheGivenRoots) {
  struct Case {
    std::string name;
    Config cfg;
    bool ok;
  };
  // TLS without a CA file: the test root was made moments ago and is not among the system's roots,
  // so the connection must fail.
  Config system_roots = AppConfig();
  system_roots.TLS = true;
  Config old_version = WithTLS(ca_file_);
  // Set below TLS 1.2 on an otherwise working configuration, so a failure would come from the
  // version alone.
  old_version.TLSConfig->MinVersion = TLSVersion::kTLS10;
  std::vector<Case> cases = {
      {"the test CA, address as the name", WithTLS(ca_file_), true},
      {"the test CA, another name in the certificate", WithTLS(ca_file_, "db.test"), true},
      {"a name the certificate does not carry", WithTLS(ca_file_, "other.test"), false},
      {"another CA", WithTLS(other_ca_file_), false},
      {"the system's roots", system_roots, false},
      {"a minimum below TLS 1.2 is raised, not refused", old_version, true},
  };
  for (const Case& c : cases) {
    auto conn = Connect(ctx(), c.cfg);
    EXPECT_EQ(conn.ok(), c.ok) << c.name << ": " << conn.error().message();
    // The refused cases end here, with no connection to query.
    if (!conn.ok()) continue;
    // A statement shows that the connection carries traffic after the handshake.
    auto rs = (*conn)->Query(ctx(), "SHOW DURABILITY");
    EXPECT_TRUE(rs.ok()) << c.name << ": " << rs.error().message();
  }
}

// The server runs with its certificate here too; the client's Config leaves TLS unset.
TEST_F(TlsTest, PlainConnectionsStillWorkWhenTLSIsNotAsked) {
  auto conn = Connect(ctx(), AppConfig());
  EXPECT_TRUE(conn.ok()) << conn.error().message();
}

}  // namespace
}  // namespace quarnel::dovrindb
