/*
 * Checks password hashing by round trips, at its length and NUL limits, with malformed hashes and
 * under many threads. It uses real bcrypt, so each hash takes noticeable time.
 */
#include "auth/password.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace quarnel::auth {
namespace {

TEST(HashPassword, RoundTripAndLimits) {
  Result<std::string> h = HashPassword("correct horse");
  ASSERT_TRUE(h.ok()) << h.error().message();
  EXPECT_EQ(h->substr(0, 7), "$2b$10$");
  EXPECT_TRUE(CheckPassword(*h, "correct horse"));
  EXPECT_FALSE(CheckPassword(*h, "correct horsf"));
  // Equal passwords must give different texts, because each call draws a new salt.
  EXPECT_NE(*h, *HashPassword("correct horse"));  // salted

  // 72 bytes is the longest accepted password; one more is refused.
  std::string max(72, 'a');
  Result<std::string> at_limit = HashPassword(max);
  ASSERT_TRUE(at_limit.ok());
  EXPECT_TRUE(CheckPassword(*at_limit, max));
  EXPECT_TRUE(Is(HashPassword(max + "a").error(), ErrPasswordTooLong));
  EXPECT_TRUE(Is(HashPassword("").error(), ErrEmptyPassword));
  // A NUL would silently cut the password for the hasher.
  EXPECT_TRUE(Is(HashPassword(std::string("ab\0cd", 5)).error(), ErrPasswordNUL));
  EXPECT_FALSE(CheckPassword(*HashPassword("ab"), std::string("ab\0cd", 5)));
}

TEST(CheckPassword, MalformedHashesNeverMatch) {
  // "plain" is also the password tried, so a comparison with the raw text would wrongly match.
  for (const char* h : {"", "*0", "$2b$10$short", "plain"}) EXPECT_FALSE(CheckPassword(h, "plain")) << h;
  EXPECT_FALSE(CheckAgainstTimingEqualiser("quarnel timing equaliser"));
}

TEST(PwTag, TwelveHexOfTheHashText) {
  // SHA-256("abc") begins ba7816bf8f01.
  EXPECT_EQ(pwTag("abc"), "ba7816bf8f01");
  EXPECT_EQ(pwTag("").size(), 12u);
  EXPECT_NE(pwTag("$2b$10$a"), pwTag("$2b$10$b"));
}

TEST(HashPassword, ConcurrentHashingIsBounded) {
  std::vector<std::thread> threads;
  // Twelve threads compete for four slots, so some have to wait.
  for (int i = 0; i < 3 * kConcurrentHashes; ++i) {
    threads.emplace_back([] { EXPECT_FALSE(CheckAgainstTimingEqualiser("guess")); });
  }
  for (auto& t : threads) t.join();
  EXPECT_GE(PeakConcurrentHashes(), 1);
  // The peak covers the whole process, including hashes made by earlier tests.
  EXPECT_LE(PeakConcurrentHashes(), kConcurrentHashes);
}

}  // namespace
}  // namespace quarnel::auth
