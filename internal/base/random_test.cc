#include "base/random.h"

#include <set>

#include <gtest/gtest.h>

#include "base/context.h"

namespace quarnel {
namespace {

bool AllIn(std::string_view s, std::string_view alphabet) {
  return s.find_first_not_of(alphabet) == std::string_view::npos;
}

TEST(RandHex, LengthAlphabetAndUniqueness) {
  EXPECT_EQ(randHex(0), "");
  std::string a = randHex(12), b = randHex(12);
  EXPECT_EQ(a.size(), 24u);
  EXPECT_TRUE(AllIn(a, "0123456789abcdef"));
  EXPECT_NE(a, b);
}

TEST(Hex, HighHalfFirst) {
  const uint8_t bytes[] = {0x00, 0x0f, 0xa5, 0xff};
  EXPECT_EQ(HexEncode(bytes), "000fa5ff");
}

TEST(Base32, Rfc4648Vectors) {
  auto enc = [](std::string_view s) {
    return Base32Encode(std::span(reinterpret_cast<const uint8_t*>(s.data()), s.size()));
  };
  // The RFC's test vectors, without padding.
  EXPECT_EQ(enc(""), "");
  EXPECT_EQ(enc("f"), "MY");
  EXPECT_EQ(enc("fo"), "MZXQ");
  EXPECT_EQ(enc("foo"), "MZXW6");
  EXPECT_EQ(enc("foob"), "MZXW6YQ");
  EXPECT_EQ(enc("fooba"), "MZXW6YTB");
  EXPECT_EQ(enc("foobar"), "MZXW6YTBOI");
}

class FixedRandom : public RandomSource {
 public:
  explicit FixedRandom(bool fail) : fail_(fail) {}
  Error Fill(std::span<uint8_t> out) override {
    if (fail_) return Error::New("random: broken");
    for (auto& b : out) b = 0xff;
    return Error();
  }

 private:
  bool fail_;
};

TEST(MintCPID, TimePrefixedBase32) {
  FakeTimeSource clock(0x0102030405060708);
  FixedRandom random(false);
  Result<std::string> id = mintCPID("ins_", random, clock);
  ASSERT_TRUE(id.ok());
  const uint8_t raw[16] = {1, 2, 3, 4, 5, 6, 7, 8, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
  EXPECT_EQ(*id, "ins_" + Base32Encode(raw));
  EXPECT_EQ(id->size(), 30u);

  Result<std::string> real = mintCPID("ins_", SystemRandom(), SystemTime());
  ASSERT_TRUE(real.ok());
  EXPECT_EQ(real->substr(0, 4), "ins_");
  EXPECT_TRUE(AllIn(real->substr(4), "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567"));
}

TEST(MintCPID, RandomFailureIsAnErrorWithNoText) {
  FixedRandom broken(true);
  Result<std::string> id = mintCPID("ins_", broken, SystemTime());
  EXPECT_FALSE(id.ok());
}

TEST(FakeRandom, SameSeedSameBytes) {
  FakeRandom a(42), b(42), c(43);
  std::string x = randHex(a, 13), y = randHex(b, 13), z = randHex(c, 13);
  EXPECT_EQ(x, y);
  EXPECT_NE(x, z);
  EXPECT_EQ(x.size(), 26u);
  // The stream goes on: the next draw differs from the first.
  EXPECT_NE(randHex(a, 13), x);
  // Not stuck on one byte value within a draw.
  EXPECT_GT(std::set<char>(x.begin(), x.end()).size(), 4u);
}

TEST(FakeTimeSource, SleepAdvancesAndRecords) {
  FakeTimeSource clock(1000);
  EXPECT_TRUE(clock.Sleep(Context::Background(), std::chrono::milliseconds(2000)).ok());
  EXPECT_EQ(clock.NowMillis(), 3000);
  ASSERT_EQ(clock.Sleeps().size(), 1u);
  auto [ctx, cancel] = WithCancel(Context::Background());
  cancel();
  EXPECT_TRUE(Is(clock.Sleep(ctx, std::chrono::milliseconds(5)), ErrCanceled));
}

}  // namespace
}  // namespace quarnel
