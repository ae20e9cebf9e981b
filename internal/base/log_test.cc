/*
 * Checks the text format, level filtering, the replaceable default logger and level parsing.
 * Formatting is tested directly on a hand-built Record, while the logger tests capture lines
 * through a sink that appends to a local vector.
 */
#include "base/log.h"

#include <regex>

#include <gtest/gtest.h>

namespace quarnel::log {
namespace {

TEST(TextHandler, LineFormatAndQuoting) {
  Record r;
  // A fixed time makes the ".123" predictable; the date, hour and offset depend on the local zone,
  // so the regex checks only their shape.
  r.time = std::chrono::system_clock::time_point(std::chrono::milliseconds(1700000000123));
  r.level = Level::kWarn;
  r.message = "could not seed setting from config file";
  // The values cover both sides of quoting: spaces, "=", a tab and an empty string need it, while
  // 30s, 3 and true stay bare.
  r.attrs = {{"key", "public_url"},
             {"err", Error::New("store: x=1")},
             {"empty", ""},
             {"grace", std::chrono::seconds(30)},
             {"n", 3},
             {"ok", true},
             {"ctl", "a\tb"}};
  std::string line = TextHandler::FormatLine(r);
  std::regex shape(R"(^time=\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.123(Z|[+-]\d\d:\d\d) level=WARN msg=.*\n$)");
  EXPECT_TRUE(std::regex_match(line, shape)) << line;
  EXPECT_NE(line.find(" msg=\"could not seed setting from config file\" key=public_url err=\"store: x=1\" "
                      "empty=\"\" grace=30s n=3 ok=true ctl=\"a\\tb\"\n"),
            std::string::npos)
      << line;
}

TEST(Logger, LevelFiltering) {
  std::vector<std::string> lines;
  auto h = std::make_shared<TextHandler>(Level::kWarn, [&](std::string_view l) { lines.emplace_back(l); });
  Logger logger(h);
  logger.Debug("d");
  logger.Info("i");
  logger.Warn("w", {{"err", "x"}});
  logger.Error("e");
  // ASSERT stops here on a wrong count, before lines[0] and lines[1] are indexed.
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[0].find("level=WARN msg=w err=x"), std::string::npos);
  EXPECT_NE(lines[1].find("level=ERROR msg=e"), std::string::npos);
}

TEST(Logger, DefaultIsReplaceable) {
  std::vector<std::string> lines;
  auto before = Default();
  SetDefault(std::make_shared<Logger>(
      std::make_shared<TextHandler>(Level::kDebug, [&](std::string_view l) { lines.emplace_back(l); })));
  Debug("hello", {{"addr", "127.0.0.1:8090"}});
  // Restored before the assertions, because a failed ASSERT returns at once and would leave a
  // default logger whose sink refers to the destroyed `lines`.
  SetDefault(before);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("msg=hello addr=127.0.0.1:8090"), std::string::npos);
}

TEST(ParseLevel, Names) {
  Level l;
  EXPECT_TRUE(ParseLevel("DEBUG", l));
  EXPECT_EQ(l, Level::kDebug);
  EXPECT_TRUE(ParseLevel("warn", l));
  EXPECT_EQ(l, Level::kWarn);
  EXPECT_FALSE(ParseLevel("verbose", l));
  // "warning" is refused although it begins with a valid name.
  EXPECT_FALSE(ParseLevel("warning", l));
}

}  // namespace
}  // namespace quarnel::log
