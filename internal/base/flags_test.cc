/*
 * Runs one shared table of two flags through Parse, first with accepted spellings and their
 * leftovers, then with refusals and help requests, where the status and the printed text matter.
 */
#include "base/flags.h"

#include <sstream>

#include <gtest/gtest.h>

namespace quarnel {
namespace {

const FlagSet kSet("Usage: prog [flags]", {{"config", "config path", "/etc/x.json"}, {"https", "listener", ":443"}});

struct Parsed {
  std::optional<ParsedFlags> flags;
  // Parse stores 0 or 2 when it ends early, so -1 shows that it left the status alone.
  int status = -1;
  std::string err;
};

Parsed parse(const std::vector<std::string>& args) {
  std::ostringstream err;
  Parsed p;
  p.flags = kSet.Parse(args, err, &p.status);
  p.err = err.str();
  return p;
}

TEST(FlagSet, FormsAndDefaults) {
  struct Case {
    std::vector<std::string> args;
    std::string config, https;
    std::vector<std::string> rest;
  };
  // Rows include an empty value in both spellings, a value that looks like a flag, and a plain
  // word that keeps the later "--config" from being read.
  const Case cases[] = {
      {{}, "/etc/x.json", ":443", {}},
      {{"--config", "c.json", "--https=:8443"}, "c.json", ":8443", {}},
      {{"-config=", "x"}, "", ":443", {"x"}},
      {{"-https", "", "--", "-config"}, "/etc/x.json", "", {"-config"}},
      {{"-config", "-https"}, "-https", ":443", {}},
      {{"word", "--config", "c"}, "/etc/x.json", ":443", {"word", "--config", "c"}},
  };
  for (const auto& c : cases) {
    auto p = parse(c.args);
    // This has to be an assertion that stops the test, because the lines below dereference flags.
    ASSERT_TRUE(p.flags.has_value()) << ::testing::PrintToString(c.args) << ": " << p.err;
    EXPECT_EQ(p.flags->Get("config"), c.config);
    EXPECT_EQ(p.flags->Get("https"), c.https);
    EXPECT_EQ(p.flags->Get("undeclared"), "");
    EXPECT_EQ(p.flags->args, c.rest);
    EXPECT_EQ(p.err, "");
  }
}

TEST(FlagSet, BadOptionsPrintTheProblemAndTheListWithStatusTwo) {
  // An undeclared name, a missing value and a third dash, one of each.
  for (const auto& args : std::vector<std::vector<std::string>>{{"-nope"}, {"--config"}, {"---x"}}) {
    auto p = parse(args);
    EXPECT_FALSE(p.flags.has_value());
    EXPECT_EQ(p.status, 2);
    // The problem line comes first, so the list is searched for rather than expected at the start.
    EXPECT_NE(p.err.find("Usage: prog [flags]\n  -config string\n    \tconfig path (default \"/etc/x.json\")"),
              std::string::npos)
        << p.err;
  }
  for (const char* help : {"-h", "--help"}) {
    auto p = parse({help});
    EXPECT_FALSE(p.flags.has_value());
    EXPECT_EQ(p.status, 0);
    EXPECT_TRUE(p.err.starts_with("Usage: prog [flags]\n")) << p.err;
  }
}

}  // namespace
}  // namespace quarnel
