/*
 * Pins the state file's JSON, the handling of incomplete or broken text, the host-name rules and
 * the file name. The JSON and the hashed name are compared as exact strings, because state already
 * on disk must still be found and read after a change to the code. A decoded copy is also compared
 * with its source as a whole, which covers the nested certificate, pending request and order.
 */
#include "certificates/state.h"

#include <gtest/gtest.h>

#include "base/json.h"

namespace quarnel::certificates {
namespace {

TEST(StateTest, EncodesTheFileFormat) {
  State s{"shop.example.com", "sub_1"};
  EXPECT_EQ(EncodeState(s), R"({"host":"shop.example.com","scope":"sub_1"})");
  s.Retired = true;
  s.Current = Material{"ext-1", "order-1", "CERT", "KEY"};
  // The three request bytes 30 82 01 fill exactly four base64 characters, "MIIB", with no padding.
  // The order's empty first member does not appear in the expected text.
  s.Pending = Pending{"NEWKEY", std::string("\x30\x82\x01", 3),
                      Order{"", "order-2", {{"_acme-challenge.shop.example.com", "proof"}}}};
  s.RetryAt = 1700000060000;
  EXPECT_EQ(EncodeState(s),
            R"({"host":"shop.example.com","scope":"sub_1","retired":true,)"
            R"("current":{"issuer":"ext-1","reference":"order-1","cert_pem":"CERT","key_pem":"KEY"},)"
            R"("pending":{"key_pem":"NEWKEY","csr":"MIIB","order":{"url":"order-2","challenges":)"
            R"([{"name":"_acme-challenge.shop.example.com","value":"proof"}]}},"retry_at":1700000060000})");
  State back{"shop.example.com", "sub_1"};
  // An Error tests true when it holds a failure, so ASSERT_FALSE here means the decode succeeded.
  ASSERT_FALSE(DecodeState(EncodeState(s), back));
  EXPECT_EQ(back, s);
  // A pending request whose order has not been placed yet. "order-2" occurs nowhere else in the
  // record, so its absence shows the order was left out.
  s.Pending->Order.reset();
  EXPECT_EQ(EncodeState(s).find("order-2"), std::string::npos);
}

TEST(StateTest, DecodeIgnoresUnknownKeysAndRefusesBrokenText) {
  State s{"shop.example.com", "sub_1"};
  ASSERT_FALSE(DecodeState(R"({"host":"shop.example.com","scope":"sub_1","later":{"x":1},"retry_at":5})", s));
  EXPECT_EQ(s.RetryAt, 5);
  // An unclosed object and a number in place of a string fail in the JSON layer; the last text is
  // valid JSON and fails at the base64 step.
  for (const char* text : {"{", R"({"host":7})", R"({"pending":{"key_pem":"K","csr":"not base64!"}})"}) {
    State t{"shop.example.com", "sub_1"};
    EXPECT_TRUE(DecodeState(text, t)) << text;
  }
}

// Each name is normalised first and the result is then checked, as the two functions are meant to
// be chained. Normalising trims no white space, so the trailing line feed survives and makes that
// name not concrete.
TEST(StateTest, HostNames) {
  struct Case {
    const char* in;
    const char* normalized;
    bool concrete;
  } cases[] = {
      {"Shop.Example.COM.", "shop.example.com", true},
      {"shop.example.com..", "shop.example.com.", true},
      {"xn--bcher-kva.example", "xn--bcher-kva.example", true},
      {"localhost", "localhost", false},
      {"*.example.com", "*.example.com", false},
      {"shop example.com", "shop example.com", false},
      {"shop/example.com", "shop/example.com", false},
      {"shop\\example.com", "shop\\example.com", false},
      {"shop.example.com\n", "shop.example.com\n", false},
      {"shop\r.example.com", "shop\r.example.com", false},
      {".", "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(NormalizeHost(c.in), c.normalized);
    EXPECT_EQ(ConcreteHost(NormalizeHost(c.in)), c.concrete);
  }
}

// The literal fixes the scheme itself; the comparisons below would still hold if the hash or the
// separator changed.
TEST(StateTest, FileNameHashesScopeAndHost) {
  EXPECT_EQ(StateFileName("sub_1", "example.com"),
            "c50d223073e8a29f3d224ee5c957709369f455c45bed23b7523dfe79102fca3f.json");
  EXPECT_NE(StateFileName("sub_1", "example.com"), StateFileName("sub_2", "example.com"));
  // The zero byte keeps the two parts apart.
  EXPECT_NE(StateFileName("a", "b.example.com"), StateFileName("ab", ".example.com"));
}

}  // namespace
}  // namespace quarnel::certificates
