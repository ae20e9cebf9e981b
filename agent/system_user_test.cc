/*
 * Drives applySystemUser against the real account programs, with /etc replaced by a private copy
 * so the host's accounts stay untouched. PrivateEtc must succeed before a test writes to /etc or
 * creates an account; where it cannot, the test is skipped. Recorded puts logging wrappers first
 * on PATH, which is how the tests tell whether systemd-sysusers or userdel ran or stayed idle. The
 * name test needs neither, because bad names are refused before a command runs.
 */
#include "agent/system_user.h"

#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "agent/testing/tempdir.h"
#include "base/files.h"
#include "base/process.h"
#include "base/strings.h"

namespace quarnel::agent {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

std::string RunTool(const std::vector<std::string>& argv) {
  RunOptions o;
  o.argv = argv;
  RunResult r = RunProgram(o);
  return r.error ? r.error.message() + ": " + r.output : "";
}

// Moves this test process into a mount namespace of its own with a private
// copy of the whole of /etc bound over it (the account programs replace
// /etc/passwd by rename, which a bind of single files would refuse).
// Returns why that is not possible here, "" once done. Each test runs as a
// process of its own, so nothing outside it sees the copy.
std::string PrivateEtc() {
  // The static runs the setup once per process; later calls return the stored answer instead of
  // binding a second copy.
  static const std::string why = []() -> std::string {
    if (::geteuid() != 0) return "not running as root";
    for (const char* p : {"systemd-sysusers", "getent", "id", "userdel"}) {
      if (std::string err = RunTool({"sh", "-c", std::string("command -v ") + p}); !err.empty()) {
        return std::string(p) + " is missing";
      }
    }
    if (::unshare(CLONE_NEWNS) != 0) return std::string("unshare: ") + std::strerror(errno);
    // A new mount namespace can still share propagation with its parent, so without this the bind
    // over /etc could show up outside the test.
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
      return std::string("mount --make-rprivate /: ") + std::strerror(errno);
    }
    static TempDir* copy = new TempDir();  // lives as long as the mount
    // atexit takes a plain function pointer, so the lambda cannot capture; copy is static so that
    // it can be reached anyway.
    std::atexit([] { delete copy; });
    // -a keeps owners and modes. The copy has to be complete before the bind hides the original
    // /etc.
    if (std::string err = RunTool({"cp", "-a", "/etc", copy->path() + "/etc"}); !err.empty())
      return "copy /etc: " + err;
    if (::mount((copy->path() + "/etc").c_str(), "/etc", nullptr, MS_BIND | MS_REC, nullptr) != 0) {
      return std::string("bind /etc: ") + std::strerror(errno);
    }
    return "";
  }();
  return why;
}

std::string Spec(const std::string& name) { return R"({"v":1,"name":")" + name + R"("})"; }

void Append(const std::string& path, const std::string& line) { std::ofstream(path, std::ios::app) << line << "\n"; }

// Programs that log their arguments to dir/<name>.calls and then run the
// real one, first on PATH while the object lives.
class Recorded {
 public:
  explicit Recorded(std::vector<std::string> programs) {
    for (const std::string& p : programs) {
      RunOptions o;
      o.argv = {"sh", "-c", "command -v " + p};
      // Looked up while PATH is still the old one; afterwards the lookup would find the wrapper,
      // and the script would exec itself forever.
      std::string real(TrimSpace(RunProgram(o).output));
      // For "userdel app-1" the log gains the line "app-1"; exec then hands the real program's
      // exit status back to the caller.
      dir_.Write(p, "#!/bin/sh\necho \"$*\" >> " + (dir_ / (p + ".calls")) + "\nexec " + real + " \"$@\"\n");
      fs::permissions(dir_ / p, fs::perms(0755));
    }
    saved_ = ::getenv("PATH") ? ::getenv("PATH") : "";
    ::setenv("PATH", (dir_.path() + ":" + saved_).c_str(), 1);
  }
  ~Recorded() { ::setenv("PATH", saved_.c_str(), 1); }
  // Reading also deletes the log, so each call reports only what ran since the last one, and ""
  // means nothing ran.
  std::string Calls(const std::string& p) {
    Result<std::string> text = ReadFile(dir_ / (p + ".calls"));
    (void)fs::remove(dir_ / (p + ".calls"));
    return text.ok() ? *text : "";
  }

 private:
  TempDir dir_;
  std::string saved_;
};

std::string Passwd(const std::string& name) {
  ExecResult r = execCmd("getent", {"passwd", name});
  return r.error ? "" : std::string(TrimSpace(r.output));
}

TEST(SystemUser, NamesOutsideThePatternAreRefused) {
  for (const std::string& name : {std::string("root"), std::string("Root"), std::string("1app"), std::string(""),
                                  std::string("a:b"), std::string("-x"), std::string(32, 'a')}) {
    for (bool absent : {false, true}) {
      Outcome o = applySystemUser(Spec(name), absent);
      EXPECT_FALSE(o.converged) << name;
      EXPECT_EQ(o.message, "system-user needs a non-root system account name") << name;
    }
  }
  // A number where a string belongs fails in decoding, which shares its message with a bad name.
  EXPECT_EQ(applySystemUser(R"({"v":1,"name":5})", false).message, "system-user needs a non-root system account name");
}

TEST(SystemUser, CreatesOnceThenOnlyChecksAndDeletesWhatItManages) {
  if (std::string why = PrivateEtc(); !why.empty()) GTEST_SKIP() << "needs root and unshare -m: " << why;
  Recorded rec({"systemd-sysusers", "userdel"});
  // The creation file is made under TMPDIR, so giving it an empty directory lets the end of the
  // test see a leftover.
  TempDir tmp;
  ::setenv("TMPDIR", tmp.path().c_str(), 1);
  // An underscore start, a digit and hyphen inside, and the longest name allowed.
  const std::string names[] = {"_svc", "app-1", std::string(31, 'q')};
  for (const std::string& name : names) {
    Outcome o = applySystemUser(Spec(name), false);
    ASSERT_TRUE(o.converged) << name << ": " << o.message;
    // This read also clears the log, so the check after the second apply sees only that apply.
    EXPECT_NE(rec.Calls("systemd-sysusers"), "") << name;
    std::string line = Passwd(name);
    EXPECT_NE(line.find(":quarnel managed system identity:/nonexistent:/usr/sbin/nologin"), std::string::npos) << line;

    o = applySystemUser(Spec(name), false);
    EXPECT_TRUE(o.converged) << o.message;
    EXPECT_EQ(rec.Calls("systemd-sysusers"), "") << name;

    o = applySystemUser(Spec(name), true);
    EXPECT_TRUE(o.converged) << o.message;
    EXPECT_EQ(rec.Calls("userdel"), name + "\n");
    EXPECT_EQ(Passwd(name), "");
  }
  // No account: removal converges without userdel.
  EXPECT_TRUE(applySystemUser(Spec("never-made"), true).converged);
  EXPECT_EQ(rec.Calls("userdel"), "");
  // The creation files did not outlive their calls.
  EXPECT_TRUE(fs::is_empty(tmp.path()));
  ::unsetenv("TMPDIR");
}

// Each case spoils one property and keeps those checked before it valid, so the message shows
// which check stopped it.
TEST(SystemUser, AccountsThatAreNotExactlyManagedAreRefused) {
  if (std::string why = PrivateEtc(); !why.empty()) GTEST_SKIP() << "needs root and unshare -m: " << why;
  // Fields five to seven of a passwd line; with "zeroid:x:0:988" in front they make the seven that
  // ManagedLine expects.
  const std::string managed = ":quarnel managed system identity:/nonexistent:/usr/sbin/nologin";
  struct Case {
    std::string name;
    std::vector<std::string> passwd, group, shadow;
    std::string message;
  };
  // For "extra", group 985 itself passes, but the second group line makes id -G print 984 as well.
  // "noshadow" has no shadow line, so getent exits with 2.
  const Case cases[] = {
      {"handmade",
       {"handmade:x:990:990:someone else:/nonexistent:/usr/sbin/nologin"},
       {"handmade:x:990:"},
       {"handmade:!:19000::::::"},
       "system-user: refusing an existing account not managed by quarnel"},
      {"withshell",
       {"withshell:x:989:989:quarnel managed system identity:/nonexistent:/bin/sh"},
       {"withshell:x:989:"},
       {"withshell:!:19000::::::"},
       "system-user: refusing an existing account not managed by quarnel"},
      {"zeroid",
       {"zeroid:x:0:988" + managed},
       {"zeroid:x:988:"},
       {"zeroid:!:19000::::::"},
       "system-user: invalid or privileged UID"},
      {"shared",
       {"shared:x:987:987" + managed},
       {"shared:x:987:someone"},
       {"shared:!:19000::::::"},
       "system-user: group must be private"},
      {"othergrp",
       {"othergrp:x:986:986" + managed},
       {"notmine:x:986:"},
       {"othergrp:!:19000::::::"},
       "system-user: group must be private"},
      {"extra",
       {"extra:x:985:985" + managed},
       {"extra:x:985:", "wheelish:x:984:extra"},
       {"extra:!:19000::::::"},
       "system-user: unexpected supplementary groups"},
      {"haspw",
       {"haspw:x:983:983" + managed},
       {"haspw:x:983:"},
       {"haspw:$6$salt$hash:19000::::::"},
       "system-user: password login must be disabled"},
      {"noshadow",
       {"noshadow:x:982:982" + managed},
       {"noshadow:x:982:"},
       {},
       "system-user: verify disabled password: exit status 2"},
  };
  Recorded rec({"systemd-sysusers", "userdel"});
  for (const Case& c : cases) {
    for (const std::string& l : c.passwd) Append("/etc/passwd", l);
    for (const std::string& l : c.group) Append("/etc/group", l);
    for (const std::string& l : c.shadow) Append("/etc/shadow", l);
    Outcome o = applySystemUser(Spec(c.name), false);
    EXPECT_FALSE(o.converged) << c.name;
    EXPECT_EQ(o.message, c.message) << c.name;
  }
  // Each account exists, so a failed check must end the apply without falling through to creation.
  EXPECT_EQ(rec.Calls("systemd-sysusers"), "");

  // Removal leaves a foreign account alone; a managed one that drifted is
  // still deleted.
  Outcome o = applySystemUser(Spec("handmade"), true);
  EXPECT_FALSE(o.converged);
  EXPECT_EQ(o.message, "system-user: refusing an existing account not managed by quarnel");
  EXPECT_NE(Passwd("handmade"), "");
  // The passwd line of haspw is still the managed one, and removal looks no further than that.
  EXPECT_TRUE(applySystemUser(Spec("haspw"), true).converged);
  EXPECT_EQ(rec.Calls("userdel"), "haspw\n");
  EXPECT_EQ(Passwd("haspw"), "");
}

// Shows that applying reports drift and does not undo it: the account converges again only after
// the test itself removes the membership.
TEST(SystemUser, ManagedAccountThatDriftedFailsUntilRepaired) {
  if (std::string why = PrivateEtc(); !why.empty()) GTEST_SKIP() << "needs root and unshare -m: " << why;
  ASSERT_TRUE(applySystemUser(Spec("drifter"), false).converged);
  Append("/etc/group", "drifters:x:981:drifter");
  EXPECT_EQ(applySystemUser(Spec("drifter"), false).message, "system-user: unexpected supplementary groups");
  ASSERT_EQ(RunTool({"gpasswd", "-d", "drifter", "drifters"}), "");
  EXPECT_TRUE(applySystemUser(Spec("drifter"), false).converged);
  // -p stores the text as given; it starts with "$", not "!" or "*", so the account no longer
  // counts as locked.
  ASSERT_EQ(RunTool({"usermod", "-p", "$6$abc$def", "drifter"}), "");
  EXPECT_EQ(applySystemUser(Spec("drifter"), false).message, "system-user: password login must be disabled");
}

}  // namespace
}  // namespace quarnel::agent
