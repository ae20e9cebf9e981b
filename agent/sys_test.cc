/*
 * Checks path joining on plain strings, then runs real sh processes through execCmd to pin down
 * output, environment and error reporting.
 */
#include "agent/sys.h"

#include <gtest/gtest.h>

namespace quarnel::agent {
namespace {

TEST(Sys, FixedPathsJoinTheRoot) {
  EXPECT_EQ(Sys{}.Path("/proc/meminfo"), "/proc/meminfo");
  EXPECT_EQ(Sys{"/tmp/fixture"}.Path("/proc/meminfo"), "/tmp/fixture/proc/meminfo");
  EXPECT_EQ(Sys{"/tmp/fixture/"}.Path("/etc/os-release"), "/tmp/fixture/etc/os-release");
}

TEST(ExecCmd, RunsThroughPathWithTheNonInteractiveEnvironment) {
  ExecResult ok = execCmd("sh", {"-c", "echo \"$DEBIAN_FRONTEND\"; echo err >&2"});
  EXPECT_TRUE(ok.error.ok()) << ok.error.message();
  // Standard error lands in the same string, after the line echo wrote first.
  EXPECT_EQ(ok.output, "noninteractive\nerr\n");

  ExecResult failed = execCmd("sh", {"-c", "echo partial; exit 4"});
  ASSERT_FALSE(failed.error.ok());
  EXPECT_EQ(failed.error.message(), "exit status 4");
  // Output written before the non-zero exit is still returned.
  EXPECT_EQ(failed.output, "partial\n");

  ExecResult missing = execCmd("quarnel-no-such-program", {});
  EXPECT_FALSE(missing.error.ok());
}

}  // namespace
}  // namespace quarnel::agent
