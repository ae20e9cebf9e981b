/*
 * Checks the ring's numbering, its limit, the trimming of line feeds and the JSON form of a line,
 * with a fake clock so that time stamps are exact.
 */
#include "agent/logbuf.h"

#include <gtest/gtest.h>

#include "base/json.h"

namespace quarnel::agent {
namespace {

std::vector<std::string> Texts(const std::vector<LogLine>& lines) {
  std::vector<std::string> out;
  for (const auto& l : lines) out.push_back(l.Msg);
  return out;
}

TEST(LogRing, KeepsTheNewestLinesAndNumbersThemOnce) {
  FakeTimeSource clock(1000);
  LogBuffer ring(clock);
  auto [none, c0] = ring.since(0);
  EXPECT_TRUE(none.empty());
  EXPECT_EQ(c0, 0);

  for (int i = 1; i <= 501; ++i) {
    ring.Write("line " + std::to_string(i));
    clock.Advance(std::chrono::milliseconds(1));
  }
  auto [lines, newest] = ring.since(0);
  ASSERT_EQ(lines.size(), 500u);
  EXPECT_EQ(lines.front().Msg, "line 2");
  EXPECT_EQ(lines.front().Ts, 1001);
  EXPECT_EQ(lines.back().Msg, "line 501");
  EXPECT_EQ(newest, 501);

  auto [tail, n2] = ring.since(499);
  EXPECT_EQ(Texts(tail), (std::vector<std::string>{"line 500", "line 501"}));
  EXPECT_EQ(n2, 501);

  auto [caught_up, n3] = ring.since(501);
  EXPECT_TRUE(caught_up.empty());
  EXPECT_EQ(n3, 501);
  // The cursor returned by the last read, passed back, yields just what was written since.
  ring.Write("line 502");
  auto [next, n4] = ring.since(501);
  EXPECT_EQ(Texts(next), std::vector<std::string>{"line 502"});
  EXPECT_EQ(n4, 502);
}

TEST(LogRing, TrailingLineFeedsGoInnerOnesStay) {
  FakeTimeSource clock;
  LogBuffer ring(clock);
  ring.Write("a\nb\n\n\n");
  // Text of line feeds alone still becomes a line, empty, and takes a number.
  ring.Write("\n");
  auto [lines, newest] = ring.since(0);
  EXPECT_EQ(Texts(lines), (std::vector<std::string>{"a\nb", ""}));
  EXPECT_EQ(newest, 2);
}

TEST(LogRing, JsonOfALine) {
  LogLine l{1700000000123, "report: HTTP 503"};
  EXPECT_EQ(json::Encode(l), R"({"ts":1700000000123,"msg":"report: HTTP 503"})");
}

}  // namespace
}  // namespace quarnel::agent
