/*
 * Checks that a cookie value survives a round trip and that each kind of bad value is refused,
 * using fixed times passed in as now.
 */
#include "auth/session_cookie.h"

#include <gtest/gtest.h>

#include "base/encoding.h"

namespace quarnel::auth {
namespace {

TEST(SessionSigner, RoundTripAndRefusals) {
  SessionSigner signer("key one");
  std::string value = signer.Encode({"ada", 1000, "0123456789ab"});
  std::optional<SessionClaim> back = signer.Decode(value, 1000);  // valid through its last second
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->username, "ada");
  EXPECT_EQ(back->expiry_unix, 1000);
  EXPECT_EQ(back->tag, "0123456789ab");

  size_t dot = value.find('.');
  // Despite its name it signs the payload correctly, so the cases built with it get past the
  // signature check and are refused by the parsing.
  auto unsigned_value = [&](const std::string& payload) {
    return Base64URLEncode(payload) + "." + Base64URLEncode(signer.Sign(payload));
  };
  struct Case {
    std::string name, value;
    int64_t now;
  } cases[] = {
      {"expired", value, 1001},
      {"other key", SessionSigner("key two").Encode({"ada", 1000, "t"}), 0},
      {"altered signature", value.substr(0, dot + 1) + (value[dot + 1] == 'A' ? "B" : "A") + value.substr(dot + 2), 0},
      {"no dot", value.substr(0, dot), 0},
      {"not base64", "!!.!!", 0},
      {"one bar", unsigned_value("ada|1000"), 0},
      {"expiry not a number", unsigned_value("ada|10x|t"), 0},
      {"empty expiry", unsigned_value("ada||t"), 0},
  };
  // Apart from "expired", the cases use time 0, so expiry cannot be the reason for refusal.
  for (const Case& c : cases) EXPECT_FALSE(signer.Decode(c.value, c.now).has_value()) << c.name;
  // A name holding "|" is cut at the first one, so it never names its user.
  std::optional<SessionClaim> cut = signer.Decode(signer.Encode({"a|b", 1000, "t"}), 0);
  // "a|b" decodes with "b" in the expiry place, which is not a number, so nothing comes back.
  EXPECT_FALSE(cut.has_value() && cut->username == "a|b");
}

}  // namespace
}  // namespace quarnel::auth
