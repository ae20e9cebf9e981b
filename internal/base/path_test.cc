/*
 * Runs both path cleaners over tables of inputs and expected texts. The relative cases cover
 * refusals as well as results, while the rooted cases expect a path each time, because that
 * function has no way to fail.
 */
#include "base/path.h"

#include <gtest/gtest.h>

namespace quarnel {
namespace {

TEST(CleanRelativePath, Table) {
  struct Case {
    std::string_view in;
    std::string out;  // empty: refused
    Error err;
  };
  const Case cases[] = {
      {"a/b/c", "a/b/c", {}},
      {"a/./b//c/../d", "a/b/d", {}},
      {"./a/", "a", {}},
      {"", ".", {}},
      {".", ".", {}},
      {"a/..", ".", {}},
      {"a/../b/../c", "c", {}},
      {"..", "", ErrPathEscapes},
      {"../a", "", ErrPathEscapes},
      {"a/../../b", "", ErrPathEscapes},
      {"a/./../..", "", ErrPathEscapes},
      {"/etc/passwd", "", ErrPathBad},
      {std::string_view("a\0b", 3), "", ErrPathBad},
      {"a/...", "a/...", {}},  // three dots is a name
      {"..a/b..", "..a/b..", {}},
  };
  for (const Case& c : cases) {
    Result<std::string> got = CleanRelativePath(c.in);
    // Empty can stand for "refused" because a successful result is at least ".", even for empty
    // input.
    if (c.out.empty()) {
      ASSERT_FALSE(got.ok()) << c.in;
      EXPECT_TRUE(Is(got.error(), c.err)) << c.in << ": " << got.error().message();
      EXPECT_EQ(KindOf(got.error()), ErrorKind::kInvalid);
    } else {
      ASSERT_TRUE(got.ok()) << c.in << ": " << got.error().message();
      EXPECT_EQ(*got, c.out) << c.in;
    }
  }
}

TEST(CleanRootedPath, ClampsAtTheRootAndKeepsAFinalSlash) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"", "/"},       {"/", "/"},   {"/a/../../b/", "/b/"}, {"//a//b", "/a/b"}, {"/a/./b/.", "/a/b"},
      {"a/b", "/a/b"}, {"/..", "/"}, {"/a/b/../", "/a/"},
  };
  // The input is printed on a mismatch, since the cases share one line.
  for (auto [in, out] : cases) EXPECT_EQ(CleanRootedPath(in), out) << in;
}

}  // namespace
}  // namespace quarnel
