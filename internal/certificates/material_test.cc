/*
 * Checks how a stored chain and key are validated for a host at an instant, and how they are
 * written out as a bundle and as JSON. Issue gets fresh pairs from a test authority, and a table
 * then runs them through Leaf, comparing either the validity bounds or the exact error message.
 * The validity starts at a fixed second and Leaf takes its instant as an argument, so the verdicts
 * do not hang on the machine's clock.
 */
#include "certificates/material.h"

#include <gtest/gtest.h>

#include "base/json.h"
#include "http/testing_tls.h"

namespace quarnel::certificates {
namespace {

constexpr int64_t kStart = 1700000000;  // Unix seconds
constexpr int64_t kLifetime = 9 * 24 * 3600;

// Uses EXPECT because gtest's ASSERT macros need a function returning void. A failed issue is
// recorded and the test goes on with an empty pair.
http::testing::KeyPair Issue(const http::testing::TestCA& ca, std::vector<std::string> names) {
  http::testing::LeafOptions o;
  o.dns_names = std::move(names);
  o.not_before = kStart;
  o.valid_for = kLifetime;
  Result<http::testing::KeyPair> kp = ca.Issue(o);
  EXPECT_TRUE(kp.ok()) << kp.error().message();
  return kp.value_or({});
}

TEST(MaterialTest, LeafChecksPairNameAndTime) {
  Result<http::testing::TestCA> ca = http::testing::TestCA::Generate();
  ASSERT_TRUE(ca.ok());
  const http::testing::KeyPair own = Issue(*ca, {"shop.example.com"});
  const http::testing::KeyPair other = Issue(*ca, {"shop.example.com"});
  const http::testing::KeyPair wildcard = Issue(*ca, {"*.example.com"});
  // Leaf works in milliseconds while the issue options are in seconds: start is 1700000000000 and
  // end is 1700777600000. The end is exclusive, so end - 1 is accepted and end is refused.
  const int64_t start = kStart * 1000, end = (kStart + kLifetime) * 1000;
  // The messages also fix the order of Leaf's checks. Empty certificate text parses as a chain of
  // no blocks, so with a good key the answer is the empty chain, not the invalid pair.
  struct Case {
    const char* name;
    std::string cert, key, host;
    int64_t now;
    std::string want;  // empty: accepted
  } cases[] = {
      {"valid", own.cert_pem, own.key_pem, "shop.example.com", start, ""},
      {"chain after the leaf", own.cert_pem + ca->cert_pem(), own.key_pem, "shop.example.com", end - 1, ""},
      {"wildcard", wildcard.cert_pem, wildcard.key_pem, "shop.example.com", start, ""},
      {"another key", own.cert_pem, other.key_pem, "shop.example.com", start, "invalid certificate/key pair"},
      {"broken certificate", "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n", own.key_pem,
       "shop.example.com", start, "invalid certificate/key pair"},
      {"no key", own.cert_pem, "", "shop.example.com", start, "invalid certificate/key pair"},
      {"no certificate", "", own.key_pem, "shop.example.com", start, "empty certificate chain"},
      {"another host", own.cert_pem, own.key_pem, "mail.example.com", start,
       "certificate is not valid for \"mail.example.com\""},
      {"no host", own.cert_pem, own.key_pem, "", start, "certificate is not valid for \"\""},
      {"before", own.cert_pem, own.key_pem, "shop.example.com", start - 1, "certificate is not currently valid"},
      {"at the end", own.cert_pem, own.key_pem, "shop.example.com", end, "certificate is not currently valid"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Issuer and Reference stay empty because Leaf reads neither.
    Result<LeafCert> leaf = Material{"", "", c.cert, c.key}.Leaf(c.host, c.now);
    if (c.want.empty()) {
      ASSERT_TRUE(leaf.ok()) << leaf.error().message();
      EXPECT_EQ(leaf->NotBefore, start);
      EXPECT_EQ(leaf->NotAfter, end);
    } else {
      ASSERT_FALSE(leaf.ok());
      EXPECT_EQ(leaf.error().message(), c.want);
    }
  }
}

TEST(MaterialTest, BundleAndJSON) {
  Material m{"", "order-7", "CERT\n", "KEY\n"};
  // Bundle adds its own line feed even when the chain already ends in one, hence the blank line.
  EXPECT_EQ(m.Bundle(), "CERT\n\nKEY\n");
  EXPECT_EQ(json::Encode(m), R"({"reference":"order-7","cert_pem":"CERT\n","key_pem":"KEY\n"})");
  m.Issuer = "ext-1";
  EXPECT_EQ(json::Encode(m), R"({"issuer":"ext-1","reference":"order-7","cert_pem":"CERT\n","key_pem":"KEY\n"})");
}

}  // namespace
}  // namespace quarnel::certificates
