/*
 * Exercises restart intents from writing to settlement, mostly on files in temporary folders. A
 * table of process, boot and age combinations pins when recovery waits, confirms or expires; the
 * other tests cover files it must leave alone, a failing spool, refused writes and launcher
 * errors. Recovery is handed its time and identities as plain values, so no case has to wait six
 * hours or restart anything.
 */
#include "agent/reset_intents.h"

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "agent/commands.h"
#include "agent/testing/fakes.h"
#include "agent/testing/tempdir.h"
#include "base/files.h"
#include "base/process.h"

namespace quarnel::agent {
namespace {

namespace fs = std::filesystem;
using testing::Lines;
using testing::TempDir;

constexpr int64_t kNow = 1700000000;
constexpr int64_t kSixHours = 6 * 3600;

// Sets the two config fields that saveResetIntent refuses to find empty.
Config configIn(const TempDir& dir) {
  Config cfg;
  cfg.NodeID = "node-1";
  cfg.path = dir / "config.json";
  return cfg;
}

// The defaults describe a reset left 60 s ago by an earlier process on the current boot; each case
// names only what differs, plus the outcome it wants.
TEST(ResetIntents, RecoveryOverProcessBootAndTime) {
  enum Outcome { kWaits, kVerified, kExpired };
  struct Case {
    const char* name;
    std::string action = "reset";
    std::string process = "OLD";  // of the intent; the current one is NEW
    std::string intent_boot = "boot-1";
    std::string boot = "boot-1";  // the current one; "" unreadable
    int64_t age = 60;             // seconds; -1 writes no created
    Outcome want;
  };
  // The limits matter most here: at 21600 s a reset is still confirmed, at 21601 s a restart
  // expires although the boot changed, and an intent of the current process waits even at 7 h.
  const Case cases[] = {
      {.name = "reset by an earlier process", .want = kVerified},
      {.name = "reset by this process", .process = "NEW", .want = kWaits},
      {.name = "own intent after 7 h", .process = "NEW", .age = 7 * 3600, .want = kWaits},
      {.name = "intent without process", .process = "", .want = kWaits},
      {.name = "reset on another boot", .boot = "boot-2", .want = kVerified},
      {.name = "restart on the same boot", .action = "restart", .want = kWaits},
      {.name = "restart after a reboot", .action = "restart", .boot = "boot-2", .want = kVerified},
      {.name = "restart, boot unreadable", .action = "restart", .boot = "", .want = kWaits},
      {.name = "restart, boot unreadable, 6 h 1 s",
       .action = "restart",
       .boot = "",
       .age = kSixHours + 1,
       .want = kExpired},
      {.name = "restart without recorded boot",
       .action = "restart",
       .intent_boot = "",
       .boot = "boot-2",
       .want = kWaits},
      {.name = "exactly 6 h", .age = kSixHours, .want = kVerified},
      {.name = "over 6 h although restarted",
       .action = "restart",
       .boot = "boot-2",
       .age = kSixHours + 1,
       .want = kExpired},
      {.name = "no created never expires", .action = "restart", .age = -1, .want = kWaits},
      {.name = "other action", .action = "shutdown", .want = kWaits},
  };
  for (const Case& c : cases) {
    TempDir dir;
    Config cfg = configIn(dir);
    // An age of 60 gives a creation time of 1699999940; the age -1 becomes 0, which the encoder
    // omits.
    resetIntent in{"cmd_ab12", "node-1", c.process, c.action, c.intent_boot, c.age < 0 ? 0 : kNow - c.age};
    // Written without saveResetIntent, which would refuse several of these cases: the empty
    // process, the shutdown action and the restart without a boot identity.
    ASSERT_FALSE(persistCommandJSON(resetIntentDir(cfg), in.Command, json::Encode(in)));
    Lines lines;
    recoverRestartIntentsAt(cfg, "NEW", c.boot, kNow, lines.log());
    bool intent_left = fs::exists(resetIntentDir(cfg) + "/cmd_ab12.json");
    Result<std::string> spooled = ReadFile(spoolDir(cfg) + "/cmd_ab12.json");
    // Waiting means both that the file is still there and that nothing was spooled for the
    // command.
    if (c.want == kWaits) {
      EXPECT_TRUE(intent_left) << c.name;
      EXPECT_FALSE(spooled.ok()) << c.name;
      continue;
    }
    EXPECT_FALSE(intent_left) << c.name;
    ASSERT_TRUE(spooled.ok()) << c.name;
    resultRecord rec;
    ASSERT_FALSE(json::Decode(*spooled, rec));
    EXPECT_EQ(rec.ID, "cmd_ab12");
    EXPECT_EQ(rec.Result, "");
    if (c.want == kExpired) {
      EXPECT_FALSE(rec.OK) << c.name;
      EXPECT_EQ(rec.Error, c.action + " was not observed within 6h0m0s; the intent expired") << c.name;
    } else {
      // The explanation travels in the Error field for a success too, so OK alone tells the
      // outcomes apart.
      EXPECT_TRUE(rec.OK) << c.name;
      EXPECT_EQ(rec.Error, c.action == "reset" ? "agent restart verified by a new process"
                                               : "system restart verified by a new boot")
          << c.name;
    }
  }
}

// Each file fails a different check in recovery, and all of them must survive without a result.
TEST(ResetIntents, ForeignOrOddFilesStayUntouched) {
  TempDir dir;
  Config cfg = configIn(dir);
  std::string d = resetIntentDir(cfg);
  resetIntent other_node{"cmd_01", "node-2", "OLD", "reset", "", kNow};
  ASSERT_FALSE(persistCommandJSON(d, "cmd_01", json::Encode(other_node)));
  resetIntent misnamed{"cmd_02", "node-1", "OLD", "reset", "", kNow};
  // The content says cmd_02 but the file is cmd_03. Settling it would report cmd_02 and leave this
  // file behind.
  ASSERT_FALSE(persistCommandJSON(d, "cmd_03", json::Encode(misnamed)));
  std::ofstream(d + "/cmd_04.json") << "{not json";
  resetIntent bad_id{"cmd_XX", "node-1", "OLD", "reset", "", kNow};
  // An output stream creates no folders, so this and the write before it rely on
  // persistCommandJSON having made the folder above.
  std::ofstream(d + "/cmd_XX.json") << json::Encode(bad_id);
  // Twelve hours later the readable intents are past their lifetime, so a check that let one
  // through would show up as an expiry.
  recoverRestartIntentsAt(cfg, "NEW", "boot-1", kNow + 2 * kSixHours, Lines().log());
  for (const char* f : {"cmd_01.json", "cmd_03.json", "cmd_04.json", "cmd_XX.json"}) {
    EXPECT_TRUE(fs::exists(d + "/" + f)) << f;
  }
  // The missing folder shows that not even a failure was spooled.
  EXPECT_FALSE(fs::exists(spoolDir(cfg)));
}

TEST(ResetIntents, UnspoolableReceiptIsLoggedAndTheIntentStays) {
  TempDir dir;
  Config cfg = configIn(dir);
  resetIntent in{"cmd_05", "node-1", "OLD", "reset", "", kNow};
  ASSERT_FALSE(persistCommandJSON(resetIntentDir(cfg), "cmd_05", json::Encode(in)));
  // A regular file in the folder's place makes spooling fail whatever rights the test runs with,
  // which permission bits would not do for root.
  std::ofstream(spoolDir(cfg)) << "a file where the spool folder belongs";
  Lines lines;
  recoverRestartIntentsAt(cfg, "NEW", "", kNow, lines.log());
  EXPECT_TRUE(fs::exists(resetIntentDir(cfg) + "/cmd_05.json"));
  ASSERT_EQ(lines.got().size(), 1u);
  // Searching backwards from position 0 can match only at the start, so this tests the prefix and
  // leaves the wording of the file error open.
  EXPECT_EQ(lines.got()[0].rfind("restart receipt cmd_05 could not be persisted: ", 0), 0u) << lines.got()[0];
}

// The refusals come first and leave nothing behind that the later saves under the same id would
// trip over.
TEST(ResetIntents, WritingChecksIdentityActionAndBoot) {
  TempDir dir;
  Config cfg = configIn(dir);
  Sys sys;
  // This root has no boot_id file yet, so the boot identity stays empty until one is written
  // further down.
  sys.root = dir / "root";
  // The clock counts milliseconds; saving divides by 1000 and stores 1700000000.
  FakeTimeSource clock(kNow * 1000);
  EXPECT_EQ(saveResetIntent(cfg, "cmd_06", "", "reset", sys, clock), ErrIncompleteRestartIdentity);
  Config no_node = cfg;
  no_node.NodeID.clear();
  EXPECT_EQ(saveResetIntent(no_node, "cmd_06", "P", "reset", sys, clock), ErrIncompleteRestartIdentity);
  EXPECT_EQ(saveResetIntent(cfg, "cmd_06", "P", "shutdown", sys, clock), ErrUnsupportedIntent);
  EXPECT_EQ(saveResetIntent(cfg, "cmd_06", "P", "restart", sys, clock), ErrNoBootIdentity);
  // The id is checked last, in persistCommandJSON, so process and action must be valid here for
  // the call to get that far.
  EXPECT_TRUE(Is(saveResetIntent(cfg, "../x", "P", "reset", sys, clock), ErrInvalidDurableID));
  // A reset without a readable boot identity records none.
  ASSERT_FALSE(saveResetIntent(cfg, "cmd_06", "P", "reset", sys, clock));
  // Comparing the whole text pins the field names and their order, and shows that the empty boot
  // is left out.
  EXPECT_EQ(*ReadFile(resetIntentDir(cfg) + "/cmd_06.json"),
            R"({"command":"cmd_06","node":"node-1","process":"P","action":"reset","created":1700000000})");
  // The padding and the newline check that the identity is trimmed; otherwise they would end up in
  // the stored intent.
  dir.Write("root/proc/sys/kernel/random/boot_id", "  3f1e-boot \n");
  EXPECT_EQ(bootIdentity(sys), "3f1e-boot");
  ASSERT_FALSE(saveResetIntent(cfg, "cmd_07", "P", "restart", sys, clock));
  resetIntent got;
  ASSERT_FALSE(json::Decode(*ReadFile(resetIntentDir(cfg) + "/cmd_07.json"), got));
  EXPECT_EQ(got.Boot, "3f1e-boot");
  EXPECT_EQ(got.Action, "restart");
  clearResetIntent(cfg, "cmd_07");
  EXPECT_FALSE(fs::exists(resetIntentDir(cfg) + "/cmd_07.json"));
}

TEST(ResetIntents, OnlyTermOrKillCountsAsAnInterruptedLauncher) {
  struct Case {
    std::vector<std::string> argv;
    bool want;
  };
  // The shell signals itself through $$, so the launcher really dies of the signal. Exiting with
  // status 15 only resembles SIGTERM, and the last program cannot be started at all.
  const Case cases[] = {
      {{"sh", "-c", "kill -s TERM $$"}, true}, {{"sh", "-c", "kill -s KILL $$"}, true},
      {{"sh", "-c", "kill -s INT $$"}, false}, {{"sh", "-c", "exit 15"}, false},
      {{"/nonexistent/launcher"}, false},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args(c.argv.begin() + 1, c.argv.end());
    Error err = sh(c.argv[0], args);
    ASSERT_TRUE(err) << c.argv.back();
    EXPECT_EQ(restartLauncherInterrupted(err), c.want) << c.argv.back() << ": " << err.message();
  }
  // Text that mentions the signal is not enough; the error has to match ErrEndedByTermOrKill. An
  // empty Error means success and is no interruption either.
  EXPECT_FALSE(restartLauncherInterrupted(Error::New("signal 15")));
  EXPECT_FALSE(restartLauncherInterrupted(Error()));
}

}  // namespace
}  // namespace quarnel::agent
