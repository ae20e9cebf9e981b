#include "agent/package_services.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "agent/testing/fake_node.h"

namespace quarnel::agent {
namespace {

namespace fs = std::filesystem;

using testing::ModeOf;
using testing::ReadAll;

// The binary key bytes, and the same bytes in ASCII armour (as gpg
// --enarmor writes them, with its checksum line).
const std::string kBinaryKey = std::string("\x99\x01\x0dhello-binary-key", 19);
// Its first line is what the code recognises as armour. Dearmoring must give exactly kBinaryKey,
// so both key forms can expect the same keyring bytes.
constexpr const char* kArmouredKey =
    "-----BEGIN PGP PUBLIC KEY BLOCK-----\n"
    "\n"
    "mQENaGVsbG8tYmluYXJ5LWtleQ==\n"
    "=dJ2x\n"
    "-----END PGP PUBLIC KEY BLOCK-----\n";

// A node under a temporary root, with the stand-ins of agent/testing (apt-get,
// dpkg-query, curl, systemctl) first on PATH; dpkg and gpg are the real ones.
class AptPackageTest : public ::testing::Test {
 protected:
  // The keyrings directory is left out on purpose, so that the code has to create it; its parent
  // etc/apt comes with the first call.
  void SetUp() override {
    fs::create_directories(node_ / "etc/apt/sources.list.d");
    fs::create_directories(node_ / "etc/systemd/system");
    // gpg keeps whatever it makes away from the real home.
    ::setenv("GNUPGHOME", (node_ / "gnupg").c_str(), 1);
    // From here on paths built with sys.Path land under the temporary root, not in the real /etc.
    env_.sys.root = node_.root();
  }
  // The variable belongs to the whole process and would otherwise point later tests at a directory
  // of this one.
  void TearDown() override { ::unsetenv("GNUPGHOME"); }

  Outcome Apply(const std::string& spec, bool absent = false) { return applyAptPackage(spec, absent, env_); }
  std::string Take(const std::string& program) { return node_.Take(program); }
  // Drops the calls of a preparing pass so that the next comparison sees just the pass under test.
  void TakeAll() {
    for (const char* p : {"apt-get", "dpkg-query", "curl", "systemctl"}) (void)Take(p);
  }
  void Set(const std::string& name, const std::string& text) { node_.Set(name, text); }
  // Whether the systemctl stand-in holds a mask of unit.
  bool Masked(const std::string& unit) const {
    // Without the file the stream fails to open and the loop does not run, so no unit counts as
    // masked.
    std::ifstream in(node_ / "fake/masked");
    for (std::string line; std::getline(in, line);) {
      if (line == unit) return true;
    }
    return false;
  }
  // Writes the two lines dpkg-query gives for a complete installation: status first, then version.
  void Installed(const std::string& package, const std::string& version) {
    Set("dpkg-" + package, "install ok installed\n" + version + "\n");
  }
  // Spelled out instead of calling AptSourceListPath, so that a changed path in the code shows up
  // as a failure.
  std::string ListPath(const std::string& package) const {
    return node_ / ("etc/apt/sources.list.d/q-" + package + ".list");
  }
  std::string KeyringPath(const std::string& package) const {
    return node_ / ("etc/apt/keyrings/q-" + package + ".gpg");
  }

  testing::FakeNode node_{QUARNEL_AGENT_FAKES};
  ExecutorEnv env_;
};

// Goes through the executor table, not applyAptPackage, and so fails if "apt-package" is not
// registered there or leads elsewhere.
TEST_F(AptPackageTest, TheAgentsTableServesTheType) {
  Installed("pg", "1.0");
  Outcome o = dispatchResource(AgentExecutors(env_), "apt-package", R"({"v":1,"package":"pg"})", false);
  EXPECT_TRUE(o.converged) << o.message;
  EXPECT_EQ(o.message, "version 1.0");
}

// Each half-finished state carries a version as well, which shows that the status line decides.
// The blanks around the first version check the trimming.
TEST_F(AptPackageTest, InstalledVersionCountsOnlyAFullInstall) {
  struct Case {
    const char* state;  // "" for an unknown package
    const char* version;
  };
  const Case cases[] = {
      {"install ok installed\n 1.2-3 \n", "1.2-3"},
      {"deinstall ok config-files\n1.2-3\n", ""},
      {"install ok half-configured\n1.2-3\n", ""},
      {"install ok unpacked\n1.2-3\n", ""},
      {"", ""},
  };
  for (const Case& c : cases) {
    // With an empty state no file is set, so the query fails as for a package dpkg does not know.
    if (*c.state) Set("dpkg-pg", c.state);
    EXPECT_EQ(installedPackageVersion("pg"), c.version) << c.state;
    node_.Unset("dpkg-pg");
  }
  std::string calls;
  // One identical call per case, with the line breaks of the format still as backslash and n.
  for (size_t i = 0; i < std::size(cases); ++i) calls += "-W -f ${Status}\\n${Version}\\n pg\n";
  EXPECT_EQ(Take("dpkg-query"), calls);
}

TEST_F(AptPackageTest, InstalledVersionAtOrAboveTheMinimumConvergesWithoutInstall) {
  struct Case {
    const char* installed;
    const char* min;
    bool enough;
  };
  // The package manager's order, not the text's: 1.10 is above 1.9, an epoch
  // outranks any upstream version, and a tilde sorts before the release.
  const Case cases[] = {
      {"1.2-1", "", true},    {"1.2-1", "1.2-1", true},  {"1.10", "1.9", true},       {"1:0.1", "9.9", true},
      {"1.9", "1.10", false}, {"1.0~rc1", "1.0", false}, {"2.0-1", "2.0-1.1", false},
  };
  for (const Case& c : cases) {
    Installed("pg", c.installed);
    // Above all the minimums in the table, so a case that needs an install always ends satisfied
    // and differs from the others in message and calls.
    Set("repo-pg", "99.0");
    std::string spec = R"({"v":1,"package":"pg","min_version":")" + std::string(c.min) + R"("})";
    Outcome o = Apply(spec);
    // Both kinds of case converge; whether an install took place is told by the message and the
    // apt-get log below.
    EXPECT_TRUE(o.converged) << c.installed << " " << c.min << ": " << o.message;
    if (c.enough) {
      EXPECT_EQ(o.message, std::string("version ") + c.installed);
      EXPECT_EQ(Take("apt-get"), "") << c.installed << " " << c.min;
    } else {
      EXPECT_EQ(o.message, "installed 99.0");
      EXPECT_EQ(Take("apt-get"), "update -qq\ninstall -y -qq pg\n") << c.installed << " " << c.min;
    }
  }
}

// The first pass gets 1.5 against a minimum of 2.0: apt-get succeeds and the step still fails.
// Once the repository offers 2.1, the same spec converges.
TEST_F(AptPackageTest, BelowTheMinimumInstallsFromRefreshedListsAndFailsWhenStillBelow) {
  Installed("pg", "1.0");
  Set("repo-pg", "1.5");
  Outcome o = Apply(R"({"v":1,"package":"pg","min_version":"2.0"})");
  EXPECT_FALSE(o.converged);
  EXPECT_EQ(o.message, "installed package is below required version");
  EXPECT_EQ(Take("apt-get"), "update -qq\ninstall -y -qq pg\n");

  Set("repo-pg", "2.1");
  o = Apply(R"({"v":1,"package":"pg","min_version":"2.0"})");
  EXPECT_TRUE(o.converged) << o.message;
  EXPECT_EQ(o.message, "installed 2.1");
}

TEST_F(AptPackageTest, ConfigurationFilesAloneCountAsNotInstalled) {
  // The version matches the one on offer and the spec has no minimum, so nothing but the status
  // can cause the install.
  Set("dpkg-pg", "deinstall ok config-files\n1.0\n");
  Set("repo-pg", "1.0");
  Outcome o = Apply(R"({"v":1,"package":"pg"})");
  EXPECT_TRUE(o.converged) << o.message;
  EXPECT_EQ(o.message, "installed 1.0");
  EXPECT_EQ(Take("apt-get"), "update -qq\ninstall -y -qq pg\n");
}

TEST_F(AptPackageTest, FailuresOfThePackageManagerNameTheirStep) {
  // Nothing is on offer for pg, so the refresh succeeds and the install fails.
  Outcome o = Apply(R"({"v":1,"package":"pg"})");
  EXPECT_FALSE(o.converged);
  EXPECT_EQ(o.message, "apt install: E: Unable to locate package pg");

  // The presence of the file is what counts; its text may be empty.
  Set("fail-update", "");
  o = Apply(R"({"v":1,"package":"pg"})");
  EXPECT_EQ(o.message, "apt update: E: fake failure of update");
  // Two calls from the first pass and one from the second, which stops at the failed refresh
  // without trying to install.
  EXPECT_EQ(Take("apt-get"), "update -qq\ninstall -y -qq pg\nupdate -qq\n");
}

TEST_F(AptPackageTest, MasksAreCountedBeforeAnyChange) {
  std::string names;
  // Gives 33 names, one above the limit, each well formed and belonging to pg, so the count alone
  // can be the reason for the refusal.
  for (int i = 0; i < 33; ++i) names += std::string(i ? "," : "") + "\"pg-" + std::to_string(i) + ".service\"";
  Outcome o = Apply(R"({"v":1,"package":"pg","masked_services":[)" + names + "]}");
  EXPECT_FALSE(o.converged);
  EXPECT_EQ(o.message, "too many package service masks");
  // Not even a state query has run, as the count is checked before any name is looked at.
  EXPECT_EQ(Take("systemctl"), "");
  EXPECT_EQ(Take("apt-get"), "");

  // Exactly at the limit all names are accepted and masked.
  std::vector<std::string> thirty_two;
  for (int i = 0; i < 32; ++i) thirty_two.push_back("pg-" + std::to_string(i) + ".service");
  EXPECT_TRUE(maskPackageServices(env_.sys, "pg", thirty_two).ok());
  for (const std::string& name : thirty_two) EXPECT_TRUE(Masked(name)) << name;
}

TEST_F(AptPackageTest, OnlyWellFormedUnitsOfThePackageAreMasked) {
  struct Case {
    std::string package, name;
    std::string error;  // "" when the mask is accepted
  };
  const std::string kInvalid = "invalid package service name";
  // 3 + 244 + 8 = 255 characters, the longest name allowed. The table inserts one more "a" to
  // reach 256, which is refused.
  const std::string longest = "pg-" + std::string(244, 'a') + ".service";
  // The form is checked before the ownership, so pg.socket is "invalid" and not "does not belong".
  // The last two rows share the prefix "quarnel-": the agent's own unit is refused, its neighbour
  // accepted.
  const Case cases[] = {
      {"pg", "pg.service", ""},
      {"pg", "pg-replica.service", ""},
      {"pg", "pg@main.service", ""},
      {"pg", longest, ""},
      {"pg", "pgbouncer.service",
       "package service pgbouncer.service does not belong to package pg; refusing to mask it"},
      {"pg", "pg.socket", kInvalid},
      {"pg", "pg", kInvalid},
      {"pg", "-pg.service", kInvalid},
      {"pg", "pg-a/../../x.service", kInvalid},
      {"pg", "pg-a b.service", kInvalid},
      {"pg", longest.substr(0, 3) + "a" + longest.substr(3), kInvalid},
      {"quarnel", "quarnel-agent.service",
       "package service quarnel-agent.service does not belong to package quarnel; refusing to mask it"},
      {"quarnel", "quarnel-gateway.service", ""},
  };
  for (const Case& c : cases) {
    Error err = maskPackageServices(env_.sys, c.package, {c.name});
    EXPECT_EQ(err.ok() ? "" : err.message(), c.error) << c.name;
    // A refused name must leave no mask behind, and an accepted one must really be masked.
    EXPECT_EQ(Masked(c.name), c.error.empty()) << c.name;
  }
}

TEST_F(AptPackageTest, ARunningServiceFailsTheStepBeforeAnyMask) {
  // "failed" counts as stopped, so the first service passes and the second is the one that blocks.
  Set("state-pg.service", "failed\n");
  Set("state-pg-replica.service", "active\n");
  Set("repo-pg", "1.0");
  Outcome o = Apply(R"({"v":1,"package":"pg","masked_services":["pg.service","pg-replica.service"]})");
  EXPECT_FALSE(o.converged);
  EXPECT_EQ(o.message, "package service pg-replica.service is not stopped; refusing installation");
  // pg.service was fit to be masked, yet no mask call appears: all states are read before the
  // first change.
  EXPECT_EQ(Take("systemctl"),
            "show --property=ActiveState --value pg.service\n"
            "show --property=ActiveState --value pg-replica.service\n");
  EXPECT_EQ(Take("apt-get"), "");

  Set("fail-show", "");
  // A state that cannot be read is an error of its own and is not taken for stopped.
  o = Apply(R"({"v":1,"package":"pg","masked_services":["pg.service"]})");
  EXPECT_EQ(o.message, "inspect package service pg.service: Failed to show: fake failure");
  EXPECT_FALSE(Masked("pg.service"));
}

TEST_F(AptPackageTest, MasksAreAppliedConfirmedAndRecheckedOnEveryPass) {
  // Already installed and without a minimum, so the pass has nothing to install and the masking is
  // seen to run regardless.
  Installed("pg", "1.0");
  const std::string spec = R"({"v":1,"package":"pg","masked_services":["pg.service"]})";
  Outcome o = Apply(spec);
  EXPECT_TRUE(o.converged) << o.message;
  // The state is asked for twice, before the mask and after its confirmation, to catch a service
  // started in between.
  EXPECT_EQ(Take("systemctl"),
            "show --property=ActiveState --value pg.service\n"
            "mask pg.service\n"
            "is-enabled pg.service\n"
            "show --property=ActiveState --value pg.service\n");

  // Started by hand since: the next pass refuses.
  Set("state-pg.service", "active");
  o = Apply(spec);
  // The mask from the first pass is still there but does not excuse a running service.
  EXPECT_EQ(o.message, "package service pg.service is not stopped; refusing installation");
}

TEST_F(AptPackageTest, AMaskThatFailsOrDoesNotTakeEffectFailsTheStep) {
  // The mask command now reports success without masking. is-enabled then fails, and its exit
  // status becomes the reason in the message.
  Set("mask-ignored", "");
  Outcome o = Apply(R"({"v":1,"package":"pg","masked_services":["pg.service"]})");
  EXPECT_FALSE(o.converged);
  EXPECT_EQ(o.message, "package service pg.service mask not effective: exit status 1");

  // The mask command itself fails here, before the confirmation is reached, so the setting above
  // no longer matters.
  Set("fail-mask", "");
  o = Apply(R"({"v":1,"package":"pg","masked_services":["pg.service"]})");
  EXPECT_EQ(o.message, "mask package service pg.service: Failed to mask: fake failure");
  // Covers both passes: without an effective mask no package is installed, since its services
  // could start.
  EXPECT_EQ(Take("apt-get"), "");
}

TEST_F(AptPackageTest, AgentManagedUnitsAreRefusedButExistingMasksAreNot) {
  const std::string unit = node_ / "etc/systemd/system/pg.service";
  // A regular file under /etc/systemd/system stands for a unit the agent wrote.
  std::ofstream(unit) << "[Service]\nExecStart=/bin/true\n";
  Error err = maskPackageServices(env_.sys, "pg", {"pg.service"});
  EXPECT_EQ(err.message(), "package service pg.service is an agent-managed unit; refusing to mask it");

  fs::remove(unit);
  // A link to anything but /dev/null is refused like a regular file, although it is not a unit
  // file itself. The old file has to go first, as create_symlink does not overwrite.
  fs::create_symlink("/lib/systemd/system/pg.service", unit);
  EXPECT_FALSE(maskPackageServices(env_.sys, "pg", {"pg.service"}).ok());

  fs::remove(unit);
  // This is how systemd stores a mask, so a unit masked on an earlier pass has to be accepted
  // again.
  fs::create_symlink("/dev/null", unit);
  EXPECT_TRUE(maskPackageServices(env_.sys, "pg", {"pg.service"}).ok());
  EXPECT_TRUE(Masked("pg.service"));
}

TEST_F(AptPackageTest, AnOwnRepositoryGetsItsKeyAndSourceListOnceAndOneRefresh) {
  struct Case {
    const char* name;
    std::string fetched;
  };
  // A binary key is renamed into place and an armoured one goes through gpg; the expectations are
  // the same for both.
  const Case cases[] = {{"binary", kBinaryKey}, {"armoured", kArmouredKey}};
  for (const Case& c : cases) {
    // Undoes the previous case. A source list left behind would make the code skip the key and the
    // list altogether, and an installed pg would skip the install.
    fs::remove_all(node_ / "etc/apt/keyrings");
    fs::remove(ListPath("pg"));
    node_.Unset("dpkg-pg");
    TakeAll();
    Set("curl-body", c.fetched);
    Set("repo-pg", "16.1");
    Outcome o = Apply(
        R"({"v":1,"package":"pg","repo_url":"https://repo.test/debian bookworm main","key_url":"https://repo.test/key.asc"})");
    EXPECT_TRUE(o.converged) << c.name << ": " << o.message;
    EXPECT_EQ(o.message, "installed 16.1") << c.name;
    // For the armoured case this proves the conversion, since the fetched text differs from the
    // bytes expected here.
    EXPECT_EQ(ReadAll(KeyringPath("pg")), kBinaryKey) << c.name;
    EXPECT_FALSE(fs::exists(KeyringPath("pg") + ".tmp")) << c.name;
    EXPECT_EQ(ModeOf(node_ / "etc/apt/keyrings"), 0755u) << c.name;
    // signed-by names the path as apt sees it on the node, without the temporary root, while the
    // curl call below writes under that root.
    EXPECT_EQ(ReadAll(ListPath("pg")),
              "deb [signed-by=/etc/apt/keyrings/q-pg.gpg] https://repo.test/debian bookworm main\n")
        << c.name;
    EXPECT_EQ(ModeOf(ListPath("pg")), 0644u) << c.name;
    EXPECT_EQ(Take("curl"), "-fsSL -o " + KeyringPath("pg") + ".tmp https://repo.test/key.asc\n") << c.name;
    // A single update serves both the new source list and the install.
    EXPECT_EQ(Take("apt-get"), "update -qq\ninstall -y -qq pg\n") << c.name;
  }
}

TEST_F(AptPackageTest, AnExistingSourceListIsLeftAsItIs) {
  // The list names another repository than the spec, so rewriting it or fetching the new key would
  // show.
  std::ofstream(ListPath("pg")) << "deb https://old.test/ stable main\n";
  Installed("pg", "1.0");
  Outcome o =
      Apply(R"({"v":1,"package":"pg","repo_url":"https://new.test/ stable main","key_url":"https://new.test/key"})");
  EXPECT_TRUE(o.converged) << o.message;
  EXPECT_EQ(ReadAll(ListPath("pg")), "deb https://old.test/ stable main\n");
  EXPECT_EQ(Take("curl"), "");
  // No refresh either: the list was not written in this pass and the installed version is enough.
  EXPECT_EQ(Take("apt-get"), "");
}

TEST_F(AptPackageTest, ARepositoryWithoutKeyHasAPlainSourceLine) {
  Set("repo-pg", "1.0");
  Outcome o = Apply(R"({"v":1,"package":"pg","repo_url":"https://repo.test/ stable main"})");
  EXPECT_TRUE(o.converged) << o.message;
  // Without a key the whole bracketed option is absent, not just left empty.
  EXPECT_EQ(ReadAll(ListPath("pg")), "deb https://repo.test/ stable main\n");
  EXPECT_EQ(Take("curl"), "");
}

// Three passes with one spec, each getting one step further: the fetch fails, then the refresh
// fails, then all succeeds.
TEST_F(AptPackageTest, AFailedFetchLeavesNoSourceListAndAFailedRefreshIsRepeated) {
  const std::string spec =
      R"({"v":1,"package":"pg","repo_url":"https://repo.test/ stable main","key_url":"https://repo.test/key"})";
  Outcome o = Apply(spec);
  EXPECT_FALSE(o.converged);
  EXPECT_EQ(o.message, "fetch key: curl: (22) The requested URL returned error: 404");
  // The list must not exist yet, because its presence would make the next pass skip the key.
  EXPECT_FALSE(fs::exists(ListPath("pg")));
  EXPECT_FALSE(fs::exists(KeyringPath("pg") + ".tmp"));

  Set("curl-body", kBinaryKey);
  Set("fail-update", "");
  o = Apply(spec);
  EXPECT_EQ(o.message, "apt update: E: fake failure of update");
  // The list survives a failed refresh, so the key need not be fetched again.
  EXPECT_TRUE(fs::exists(ListPath("pg")));

  node_.Unset("fail-update");
  Set("repo-pg", "1.0");
  // Clears the curl calls of the first two passes; the empty log expected below is about the
  // third.
  TakeAll();
  o = Apply(spec);
  EXPECT_TRUE(o.converged) << o.message;
  EXPECT_EQ(Take("curl"), "");
  // The update comes from the install step this time, since the repository step found its list and
  // did nothing.
  EXPECT_EQ(Take("apt-get"), "update -qq\ninstall -y -qq pg\n");
}

TEST_F(AptPackageTest, RemovalUninstallsUnmasksAndDeletesTheRepositoryFiles) {
  const std::string spec =
      R"({"v":1,"package":"pg","repo_url":"https://repo.test/ stable main","key_url":"https://repo.test/key",)"
      R"("masked_services":["pg.service","pg@main.service"]})";
  Set("curl-body", kBinaryKey);
  Set("repo-pg", "1.0");
  // ASSERT, because the removal below proves nothing unless the package, the masks and the files
  // are there first.
  ASSERT_TRUE(Apply(spec).converged);
  ASSERT_TRUE(Masked("pg@main.service"));
  TakeAll();

  Outcome o = Apply(spec, true);
  EXPECT_TRUE(o.converged) << o.message;
  EXPECT_EQ(Take("apt-get"), "-y -q remove pg\n");
  // The "--" is part of what is tested: these names have not been checked on the way to removal.
  EXPECT_EQ(Take("systemctl"), "unmask -- pg.service\nunmask -- pg@main.service\n");
  EXPECT_FALSE(Masked("pg.service"));
  EXPECT_FALSE(Masked("pg@main.service"));
  EXPECT_FALSE(fs::exists(ListPath("pg")));
  EXPECT_FALSE(fs::exists(KeyringPath("pg")));

  // Not installed any more: nothing to remove, the rest is done again.
  Set("masked", "pg.service\n");
  // Puts back a mask and a source list by hand while the package stays uninstalled, to show that
  // cleanup does not depend on an apt-get run.
  std::ofstream(ListPath("pg")) << "deb https://repo.test/ stable main\n";
  o = Apply(spec, true);
  EXPECT_TRUE(o.converged) << o.message;
  // The version query finds nothing installed, so apt-get is not called.
  EXPECT_EQ(Take("apt-get"), "");
  EXPECT_FALSE(Masked("pg.service"));
  EXPECT_FALSE(fs::exists(ListPath("pg")));
}

TEST_F(AptPackageTest, AFailedRemovalFails) {
  Installed("pg", "1.0");
  Set("fail-remove", "");
  // The failed uninstall must surface in the outcome, not be passed over as a failed unmask is.
  Outcome o = Apply(R"({"v":1,"package":"pg"})", true);
  EXPECT_FALSE(o.converged);
  EXPECT_EQ(o.message, "apt-get remove: E: fake failure of remove");
}

TEST_F(AptPackageTest, RefusesSpecsThatCouldReachFilesProgramsOrSourceLinesUnchecked) {
  struct Case {
    std::string spec;
    bool absent;
    const char* message;
  };
  const char* kPackage = "apt-package spec needs package";
  const char* kVersion = "apt-package min_version is not a package version";
  const char* kRepo = "apt-package repo_url may hold no line break and no \"[\"";
  const char* kKey = "apt-package key_url must begin with https://";
  // Each row breaks one rule. Undecodable JSON and a field of the wrong type share the message of
  // a bad name. In these raw strings \n and \r are JSON escapes, so the decoder turns them into
  // real line breaks. The "--purge" row asks for removal, where the name is checked too.
  const Case cases[] = {
      {"{", false, kPackage},
      {R"({"package":5})", false, kPackage},
      {R"({"package":"pg","masked_services":"pg.service"})", false, kPackage},
      {R"({"package":""})", false, kPackage},
      {R"({"package":"p"})", false, kPackage},
      {R"({"package":"../../x"})", false, kPackage},
      {R"({"package":"pg/x"})", false, kPackage},
      {R"({"package":"-pg"})", false, kPackage},
      {R"({"package":"--purge"})", true, kPackage},
      {R"({"package":"Pg"})", false, kPackage},
      {R"({"package":"pg x"})", false, kPackage},
      {R"({"package":"pg","min_version":"latest"})", false, kVersion},
      {R"({"package":"pg","min_version":"1.0 2"})", false, kVersion},
      {R"({"package":"pg","min_version":"-1"})", false, kVersion},
      {R"({"package":"pg","repo_url":"https://a.test/ stable main\ndeb http://evil.test/ x y"})", false, kRepo},
      {R"({"package":"pg","repo_url":"https://a.test/ stable main\rdeb http://evil.test/ x y"})", false, kRepo},
      {R"({"package":"pg","repo_url":"[trusted=yes] http://a.test/ stable main"})", false, kRepo},
      {R"({"package":"pg","repo_url":"http://a.test/ stable main","key_url":"http://a.test/key"})", false, kKey},
      {R"({"package":"pg","repo_url":"http://a.test/ stable main","key_url":"-o/etc/passwd"})", false, kKey},
  };
  for (const Case& c : cases) {
    Outcome o = Apply(c.spec, c.absent);
    EXPECT_FALSE(o.converged) << c.spec;
    EXPECT_EQ(o.message, c.message) << c.spec;
  }
  // Checked once after the whole table: no refused spec has started a program, not even a version
  // query.
  for (const char* p : {"apt-get", "dpkg-query", "curl", "systemctl"}) EXPECT_EQ(Take(p), "") << p;
  EXPECT_TRUE(fs::is_empty(node_ / "etc/apt/sources.list.d"));

  // Well-formed values pass.
  Installed("pg+x.y-z", "1:2.3~rc1+dfsg-4");
  // Uses each punctuation mark allowed in a name and in a version. The minimum equals the
  // installed version, so the spec converges without an install.
  Outcome o = Apply(R"({"package":"pg+x.y-z","min_version":"1:2.3~rc1+dfsg-4"})");
  EXPECT_TRUE(o.converged) << o.message;
}

}  // namespace
}  // namespace quarnel::agent
