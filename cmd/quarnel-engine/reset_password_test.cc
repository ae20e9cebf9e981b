/*
 * Tests genPassword with a scripted byte source and with the system's. The script makes the
 * mapping from bytes to characters predictable, the system source checks the alphabet over many
 * passwords, and a source set to fail checks that the error comes through.
 */
#include <gtest/gtest.h>

#include <deque>

#include "subcommands.h"

namespace quarnel::engine {
namespace {

// Hands out the given bytes, then zeros; or fails.
class ScriptedRandom : public RandomSource {
 public:
  explicit ScriptedRandom(std::deque<uint8_t> bytes, bool fail = false) : bytes_(std::move(bytes)), fail_(fail) {}
  Error Fill(std::span<uint8_t> out) override {
    if (fail_) return Error::New("random source failed");
    for (auto& b : out) {
      // Zeros after the script's end are accepted bytes that map to the first character, so
      // genPassword can always finish.
      b = bytes_.empty() ? 0 : bytes_.front();
      if (!bytes_.empty()) bytes_.pop_front();
    }
    return Error();
  }

 private:
  std::deque<uint8_t> bytes_;
  bool fail_;
};

TEST(GenPassword, BytesAboveTheLastFullRoundAreDrawnAgain) {
  // 216 = 4 * 54: 216..255 would favour the first 40 characters.
  std::deque<uint8_t> bytes{215, 216, 255, 0, 53, 54, 107};
  ScriptedRandom random(bytes);
  std::string password;
  ASSERT_TRUE(genPassword(random, password).ok());
  ASSERT_EQ(password.size(), kPasswordLength);
  // By hand: 215 % 54 is 53, the last character, 9; 0 gives a; 53 gives 9; 54 wraps to a; 107
  // wraps to 9.
  EXPECT_EQ(password.substr(0, 5), "9a9a9");  // 215, 0, 53, 54, 107; 216 and 255 skipped
}

TEST(GenPassword, SystemPasswordsUseOnlyTheAlphabet) {
  for (int i = 0; i < 200; ++i) {
    std::string password;
    ASSERT_TRUE(genPassword(SystemRandom(), password).ok());
    ASSERT_EQ(password.size(), kPasswordLength);
    // Needed beside the isalnum check below, which would accept the look-alike letters and digits
    // too.
    EXPECT_EQ(password.find_first_of("ilo ILO01"), std::string::npos) << password;
    for (char c : password) EXPECT_TRUE(std::isalnum(static_cast<unsigned char>(c))) << password;
  }
}

TEST(GenPassword, FailingSourceIsTheError) {
  ScriptedRandom random({}, true);
  std::string password;
  EXPECT_FALSE(genPassword(random, password).ok());
}

}  // namespace
}  // namespace quarnel::engine
