/*
 * Table tests that need no server. They pin how engineVer reads odd version texts, which versions
 * CheckEngineVersion accepts and the exact wording of its refusals, and which strings
 * kRequestIDPattern matches as a whole. Each case prints its text on failure, so the failing row
 * can be found.
 */
#include "store/store.h"

#include <gtest/gtest.h>

#include <regex>

#include "store/lookup.h"

namespace quarnel::store {
namespace {

TEST(EngineVersion, Places) {
  struct Case {
    const char* text;
    int64_t major, minor, patch;
  };
  // Covers missing places, trailing text after digits, places beyond the third, an empty place and
  // a number that overflows; none of them spoils the places next to it.
  const Case cases[] = {
      {"0.2.0", 0, 2, 0},     {"1", 1, 0, 0},
      {"0.3", 0, 3, 0},       {"0.2.0-rc1", 0, 2, 0},
      {"v1.0.0", 0, 0, 0},    {"1.2.3.4.5", 1, 2, 3},
      {"12x.7y.9", 12, 7, 9}, {"", 0, 0, 0},
      {"..5", 0, 0, 5},       {"99999999999999999999.1.1", 0, 1, 1},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(engineVer(c.text), std::make_tuple(c.major, c.minor, c.patch)) << c.text;
  }
}

TEST(EngineVersion, Check) {
  struct Case {
    const char* text;
    bool accepted;
  };
  // "0.1.99" is refused because the second place decides before the third, and "0.01.9" because 01
  // reads as 1. "0.2.0-rc1" passes because its suffix is dropped, which makes it equal to the
  // minimum.
  const Case cases[] = {
      {"0.2.0", true},  {"0.2.1", true},   {"0.3", true},     {"1", true},  {"0.2.0-rc1", true}, {"10.0.0", true},
      {"0.1.9", false}, {"0.1.99", false}, {"v1.0.0", false}, {"0", false}, {"0.2", true},       {"0.01.9", false},
  };
  for (const auto& c : cases) {
    Error err = CheckEngineVersion(c.text);
    EXPECT_EQ(err.ok(), c.accepted) << c.text << ": " << err.message();
    if (!c.accepted) {
      EXPECT_EQ(err.message(), std::string("this dovrin-db engine is ") + c.text +
                                   "; Quarnel needs 0.2.0 or newer (the rows-engine OLTP extensions) — upgrade "
                                   "dovrin-db");
    }
  }
  EXPECT_EQ(CheckEngineVersion("").message(),
            "this dovrin-db engine is too old: it reports no version — Quarnel needs 0.2.0 or newer (with the "
            "rows-engine OLTP extensions)");
}

TEST(Lookup, RequestIDPattern) {
  struct Case {
    std::string text;
    bool request_id;
  };
  // The lengths 0, 1, 128 and 129 mark both limits: one to 128 characters are accepted.
  const Case cases[] = {
      {"", false},
      {"a", true},
      {"abc", true},
      {"a-b", true},
      {"-ab", true},
      {"ab-", true},
      {"Abc", true},
      {"a_b", true},
      {"a.b", false},
      {std::string(128, 'x'), true},
      {std::string(129, 'x'), false},
      {std::string(63, 'x'), true},
      {std::string(64, 'x'), true},
      {"req\n", false},
  };
  for (const auto& c : cases) EXPECT_EQ(std::regex_match(c.text, kRequestIDPattern), c.request_id) << c.text;
}

}  // namespace
}  // namespace quarnel::store
