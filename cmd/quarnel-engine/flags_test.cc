/*
 * Runs parseFlags in-process over tables of argument lists. One table holds the accepted forms
 * with the values they give, the other the refused ones with the first line the operator reads;
 * help is checked apart, since it also yields no flags but ends with status 0.
 */
#include "flags.h"

#include <gtest/gtest.h>

#include <sstream>

namespace quarnel::engine {
namespace {

// The status starts at -1, a value the parser does not use, so the tests can tell that it was set.
struct Parsed {
  std::optional<Flags> flags;
  int status = -1;
  std::string err;
};

Parsed parse(const std::vector<std::string>& args) {
  std::ostringstream err;
  Parsed p;
  p.flags = parseFlags(args, err, &p.status);
  p.err = err.str();
  return p;
}

TEST(Flags, Forms) {
  struct Case {
    std::vector<std::string> args;
    std::string config, listen;
    std::vector<std::string> rest;
  };
  // Rows give the arguments, the two flag values and what is left over. "-config=" sets an empty
  // value, which is different from leaving the flag out and getting the default.
  const Case cases[] = {
      {{}, "quarnel-engine.json", "0.0.0.0:8090", {}},
      {{"-config", "c.json", "migrate"}, "c.json", "0.0.0.0:8090", {"migrate"}},
      {{"--config", "c.json"}, "c.json", "0.0.0.0:8090", {}},
      {{"-config=c.json", "--listen=127.0.0.1:1"}, "c.json", "127.0.0.1:1", {}},
      {{"-config="}, "", "0.0.0.0:8090", {}},
      // Flags stop at the first argument that is not one: after the
      // subcommand they are its arguments.
      {{"migrate", "-config", "c.json"}, "quarnel-engine.json", "0.0.0.0:8090", {"migrate", "-config", "c.json"}},
      {{"-listen", ":9", "reset-password", "ann", "extra"},
       "quarnel-engine.json",
       ":9",
       {"reset-password", "ann", "extra"}},
      // "--" ends the flags; a lone "-" is an argument.
      {{"--", "-config"}, "quarnel-engine.json", "0.0.0.0:8090", {"-config"}},
      {{"-", "x"}, "quarnel-engine.json", "0.0.0.0:8090", {"-", "x"}},
      // A value that looks like a flag is still the value.
      {{"-config", "-listen"}, "-listen", "0.0.0.0:8090", {}},
  };
  for (const auto& c : cases) {
    auto p = parse(c.args);
    // Must be an ASSERT, as the lines below dereference the optional.
    ASSERT_TRUE(p.flags.has_value()) << ::testing::PrintToString(c.args) << ": " << p.err;
    EXPECT_EQ(p.flags->Config, c.config);
    EXPECT_EQ(p.flags->Listen, c.listen);
    EXPECT_EQ(p.flags->Args, c.rest);
    EXPECT_EQ(p.err, "");
  }
}

TEST(Flags, BadFlagsEndWithStatusTwoAndTheFlagList) {
  struct Case {
    std::vector<std::string> args;
    std::string first_line;
  };
  // An unknown flag is named with one dash and without its value, so "--verbose=1" is reported as
  // "-verbose". A third dash or an empty name, as in "-=x", is a syntax error and is quoted whole.
  const Case cases[] = {
      {{"-nope"}, "flag provided but not defined: -nope"},
      {{"--verbose=1", "migrate"}, "flag provided but not defined: -verbose"},
      {{"-config"}, "flag needs an argument: -config"},
      {{"---config", "x"}, "bad flag syntax: ---config"},
      {{"-=x"}, "bad flag syntax: -=x"},
  };
  for (const auto& c : cases) {
    auto p = parse(c.args);
    EXPECT_FALSE(p.flags.has_value());
    EXPECT_EQ(p.status, 2);
    // Only the first line differs from case to case; the flag list after it is checked by its help
    // texts.
    EXPECT_EQ(p.err.substr(0, p.err.find('\n')), c.first_line);
    EXPECT_NE(p.err.find("config file path (default \"quarnel-engine.json\")"), std::string::npos) << p.err;
    EXPECT_NE(p.err.find("install-wizard listen (used only when no config exists) (default \"0.0.0.0:8090\")"),
              std::string::npos);
  }
}

TEST(Flags, HelpPrintsTheFlagListAndEndsWithStatusZero) {
  // Help wins although a subcommand follows, in both spellings and with either dash form.
  for (const char* help : {"-h", "-help", "--help", "--h"}) {
    auto p = parse({help, "migrate"});
    EXPECT_FALSE(p.flags.has_value()) << help;
    EXPECT_EQ(p.status, 0) << help;
    EXPECT_TRUE(p.err.starts_with("Usage: quarnel-engine")) << p.err;
  }
}

}  // namespace
}  // namespace quarnel::engine
