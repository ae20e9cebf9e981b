/*
 * Runs the dispatcher, the file and directory executors and their helpers against a fake node's
 * root, and checks both the reported message and what is then on disk. FileSpec and DirSpec build
 * the JSON specs, with further fields spliced in as raw text before the closing brace. Ownership
 * is checked through the chown argument lines that the fake node hands back from Take. The link
 * tests first put something at stake behind a link and then assert that it was left untouched.
 */
#include "agent/executors.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>

#include "agent/testing/fake_node.h"
#include "base/encoding.h"

namespace quarnel::agent {
namespace {

namespace fs = std::filesystem;
using testing::FakeNode;

using testing::ReadAll;

// Uses lstat so that a link reports its own mode and not its target's. The mask keeps the setuid,
// setgid and sticky bits beside the permissions, and a path that cannot be read gives 0.
unsigned ModeOf(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

// Comparing inodes before and after an apply tells a file that was replaced by a rename from one
// that was left in place.
ino_t InodeOf(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

// Adds the quotes but escapes nothing, so s must hold no quote, backslash or control character.
std::string Quoted(const std::string& s) { return "\"" + s + "\""; }

// extra is raw JSON and has to begin with a comma, as in ,"mode":"600". The content is
// Base64-encoded, so it may hold bytes that Quoted could not carry.
std::string FileSpec(const std::string& path, const std::string& content, const std::string& extra = "") {
  return R"({"v":1,"path":)" + Quoted(path) + R"(,"content_b64":)" + Quoted(Base64Encode(content)) + extra + "}";
}

std::string DirSpec(const std::string& path, const std::string& extra = "") {
  return R"({"v":1,"path":)" + Quoted(path) + extra + "}";
}

class ExecutorsTest : public ::testing::Test {
 protected:
  // gtest builds the fixture anew for each test, so each one gets a FakeNode of its own.
  FakeNode node_{QUARNEL_AGENT_FAKES};
};

TEST_F(ExecutorsTest, DispatchChecksTheVersionBeforeTheType) {
  ExecutorTable table;
  int calls = 0;
  table.Register("thing", [&calls](std::string_view, bool absent) {
    ++calls;
    return absent ? Outcome::Converged("gone") : Outcome::Converged("made");
  });
  struct Case {
    std::string rtype, spec;
    bool absent;
    bool converged;
    std::string message;
  };
  // The third case has both an unknown type and version 2, and must get the version message. A
  // spec that is not an object, or whose v is a string, counts as version 0.
  const Case cases[] = {
      {"thing", R"({"name":"x"})", false, false, "spec v0 not supported (want 1)"},
      {"thing", R"({"v":2})", false, false, "spec v2 not supported (want 1)"},
      {"cron-job", R"({"v":2})", false, false, "spec v2 not supported (want 1)"},
      {"thing", R"([1])", false, false, "spec v0 not supported (want 1)"},
      {"thing", R"({"v":"1"})", false, false, "spec v0 not supported (want 1)"},
      {"cron-job", R"({"v":1})", false, false, "resource type cron-job is not supported by this agent"},
      {"thing", R"({"v":1})", false, true, "made"},
      {"thing", R"({"v":1})", true, true, "gone"},
  };
  for (const Case& c : cases) {
    Outcome o = dispatchResource(table, c.rtype, c.spec, c.absent);
    EXPECT_EQ(o.converged, c.converged) << c.rtype << " " << c.spec;
    EXPECT_EQ(o.message, c.message) << c.rtype << " " << c.spec;
  }
  // Just the last two cases may reach the executor; a refused spec must not run it.
  EXPECT_EQ(calls, 2);
}

TEST_F(ExecutorsTest, AgentTableServesTheBuiltInTypes) {
  ExecutorTable table = AgentExecutors(ExecutorEnv{Sys{node_.root()}});
  for (const char* rtype : {"file", "directory", "gateway-route"}) {
    EXPECT_NE(table.Find(rtype), nullptr) << rtype;
  }
  EXPECT_EQ(table.Find("noop"), nullptr);
  // Finding an entry does not show that it works, so one type is also run through the table down
  // to a real folder.
  std::string dir = node_ / "made";
  EXPECT_TRUE(dispatchResource(table, "directory", DirSpec(dir), false).converged);
  EXPECT_TRUE(fs::is_directory(dir));
}

TEST_F(ExecutorsTest, MessageTailKeepsTheLast300TrimmedBytes) {
  EXPECT_EQ(MessageTail("  short \n"), "short");
  // 400 bytes once trimmed, so the 100 leading a's must go. The two newlines at the end pin the
  // order: cutting to 300 bytes before trimming would leave 298 b's.
  std::string long_text = std::string(100, 'a') + std::string(300, 'b');
  EXPECT_EQ(MessageTail("\n" + long_text + "\n\n"), std::string(300, 'b'));
  EXPECT_EQ(MessageTail(std::string(300, 'c')), std::string(300, 'c'));
}

TEST_F(ExecutorsTest, RequireDirAndMkdirUnderDeclared) {
  // Neither srv nor srv/x exists; the message names the whole path asked for, not the first
  // missing part.
  std::string missing = node_ / "srv/x";
  EXPECT_EQ(requireDir(missing).message(),
            "directory " + missing + " is missing — the plan must declare it before this step");
  std::string file = node_.dir().Write("plain", "x");
  EXPECT_EQ(requireDir(file).message(), file + " is not a directory");
  EXPECT_TRUE(requireDir(node_.root()).ok());

  // The folder to be made is srv/x/mnt, but its parent is what is missing, so the message names
  // the parent. Just one level is ever made, which the next check confirms.
  EXPECT_EQ(mkdirUnderDeclared(node_ / "srv/x/mnt").message(),
            "directory " + missing + " is missing — the plan must declare it before this step");
  EXPECT_FALSE(fs::exists(missing));
  EXPECT_EQ(mkdirUnderDeclared(file).message(), file + " exists and is not a directory");
  std::string mnt = node_ / "mnt";
  EXPECT_TRUE(mkdirUnderDeclared(mnt).ok());
  EXPECT_EQ(ModeOf(mnt), 0755u);
  // A second call finds the folder and succeeds, as a repeated step must.
  EXPECT_TRUE(mkdirUnderDeclared(mnt).ok());
}

TEST_F(ExecutorsTest, FileRefusesBadSpecs) {
  struct Case {
    std::string spec;
    std::string message;
  };
  // A spec that does not decode is reported as one without a path: in the fourth case the path is
  // fine and it is the numeric mode that breaks decoding.
  const Case cases[] = {
      {"{", "file spec needs path"},
      {R"({"v":1})", "file spec needs path"},
      {R"({"v":1,"path":7})", "file spec needs path"},
      {R"({"v":1,"path":"/a","mode":640})", "file spec needs path"},
      {R"({"v":1,"path":"rel/f"})", "file spec needs an absolute, clean path"},
      {R"({"v":1,"path":"/a/../f"})", "file spec needs an absolute, clean path"},
      {R"({"v":1,"path":"/a//f"})", "file spec needs an absolute, clean path"},
      {R"({"v":1,"path":"/a/f/"})", "file spec needs an absolute, clean path"},
      {R"({"v":1,"path":"/"})", "file spec needs an absolute, clean path"},
      {R"({"v":1,"path":")" + node_.root() + R"(/f","content_b64":"not base64!"})", "content_b64 is not valid base64"},
  };
  for (const Case& c : cases) {
    Outcome o = applyFile(c.spec, false);
    EXPECT_FALSE(o.converged) << c.spec;
    EXPECT_EQ(o.message, c.message) << c.spec;
  }
  // The last case is the one with a usable path below the node's root; bad content must be refused
  // before a file appears there.
  EXPECT_FALSE(fs::exists(node_ / "f"));
}

TEST_F(ExecutorsTest, FileWritesContentAndModeAndLeavesAMatchingFileAlone) {
  std::string path = node_ / "app.conf";
  ASSERT_TRUE(applyFile(FileSpec(path, "hello\n"), false).converged);
  EXPECT_EQ(ReadAll(path), "hello\n");
  // 0640 is what a file gets when its spec gives no mode.
  EXPECT_EQ(ModeOf(path), 0640u);
  EXPECT_FALSE(fs::exists(path + ".quarnel-tmp"));

  // Matching content and mode: not rewritten, but ownership is set again.
  ino_t before = InodeOf(path);
  Outcome o = applyFile(FileSpec(path, "hello\n", R"(,"owner":"app:app")"), false);
  ASSERT_TRUE(o.converged) << o.message;
  // The same inode shows that the file was not replaced, although the step still had an owner to
  // set.
  EXPECT_EQ(InodeOf(path), before);
  EXPECT_EQ(node_.Take("chown"), "--no-dereference -- app:app app.conf\n");  // inside the opened folder

  // Same content, other mode: replaced through the temporary file.
  ASSERT_TRUE(applyFile(FileSpec(path, "hello\n", R"(,"mode":"0o600")"), false).converged);
  EXPECT_NE(InodeOf(path), before);
  EXPECT_EQ(ModeOf(path), 0600u);

  // New content with an owner: the temporary file is chowned before the rename.
  ASSERT_TRUE(applyFile(FileSpec(path, "bye\n", R"(,"mode":"600","owner":"-x")"), false).converged);
  EXPECT_EQ(ReadAll(path), "bye\n");
  // The owner -x looks like an option; the -- in front of it makes chown read it as an operand.
  // The name is relative because chown works inside the opened folder.
  EXPECT_EQ(node_.Take("chown"), "--no-dereference -- -x app.conf.quarnel-tmp\n");
}

TEST_F(ExecutorsTest, ModeTexts) {
  struct Case {
    std::string mode;
    unsigned file, dir;
  };
  // Octal is taken with a 0o prefix, a leading 0 or neither. 4755 gives 0755, so bits above the
  // permissions are dropped. Text that is not octal, such as 99 or rw-r-----, falls back to the
  // default: 0640 for a file, 0755 for a folder.
  const Case cases[] = {
      {R"(,"mode":"0o600")", 0600, 0600},     {R"(,"mode":"600")", 0600, 0600},  {R"(,"mode":"0750")", 0750, 0750},
      {R"(,"mode":"rw-r-----")", 0640, 0755}, {R"(,"mode":"4755")", 0755, 0755}, {R"(,"mode":"")", 0640, 0755},
      {R"(,"mode":"0o")", 0640, 0755},        {R"(,"mode":"99")", 0640, 0755},
  };
  int i = 0;
  for (const Case& c : cases) {
    std::string f = node_ / ("f" + std::to_string(i));
    // The increment sits in the second name, so both share one number: f0 and d0, then f1 and d1.
    std::string d = node_ / ("d" + std::to_string(i++));
    ASSERT_TRUE(applyFile(FileSpec(f, "x", c.mode), false).converged) << c.mode;
    ASSERT_TRUE(applyDirectory(DirSpec(d, c.mode), false).converged) << c.mode;
    EXPECT_EQ(ModeOf(f), c.file) << c.mode;
    EXPECT_EQ(ModeOf(d), c.dir) << c.mode;
  }
}

TEST_F(ExecutorsTest, FileNeedsItsDeclaredFolderAndCreatesNothingWithout) {
  std::string dir = node_ / "srv/x";
  Outcome o = applyFile(FileSpec(dir + "/f", "x"), false);
  EXPECT_FALSE(o.converged);
  EXPECT_EQ(o.message, "directory " + dir + " is missing — the plan must declare it before this step");
  // Checks the outermost missing folder, so that a partly created path would be noticed too.
  EXPECT_FALSE(fs::exists(node_ / "srv"));
}

TEST_F(ExecutorsTest, FileFailuresKeepTheOldFileAndDropTheTemporary) {
  std::string path = node_.dir().Write("keep.conf", "old");
  node_.Set("fail-chown", "chown: invalid user: 'nobody-here'");
  Outcome o = applyFile(FileSpec(path, "new", R"(,"owner":"nobody-here")"), false);
  EXPECT_FALSE(o.converged);
  // The first "chown: " is the executor's prefix for the failed action, the second belongs to the
  // command's own output.
  EXPECT_EQ(o.message, "chown: chown: invalid user: 'nobody-here'");
  // Ownership is set on the temporary file before the rename, so a failure there leaves the old
  // content in place.
  EXPECT_EQ(ReadAll(path), "old");
  EXPECT_FALSE(fs::exists(path + ".quarnel-tmp"));

  // The file matches: the chown failure is still reported.
  node_.Unset("fail-chown");
  // Brings content and mode in line first, so that the next apply has nothing to rewrite and fails
  // on the owner alone.
  ASSERT_TRUE(applyFile(FileSpec(path, "new"), false).converged);
  node_.Set("fail-chown", "denied");
  EXPECT_EQ(applyFile(FileSpec(path, "new", R"(,"owner":"app")"), false).message, "chown: denied");
}

TEST_F(ExecutorsTest, FileNeverWritesThroughALinkAtTheTemporaryName) {
  std::string victim = node_.dir().Write("victim", "precious");
  ::chmod(victim.c_str(), 0644);
  std::string path = node_ / "app.conf";
  // Opening the temporary name through this link would overwrite victim, and setting the mode
  // through it would make victim 0666.
  fs::create_symlink(victim, path + ".quarnel-tmp");
  ASSERT_TRUE(applyFile(FileSpec(path, "payload", R"(,"mode":"0666")"), false).converged);
  EXPECT_EQ(ReadAll(victim), "precious");
  EXPECT_EQ(ModeOf(victim), 0644u);
  EXPECT_EQ(ReadAll(path), "payload");
  EXPECT_FALSE(fs::is_symlink(path));
  // symlink_status looks at the name itself; a plain exists would follow a leftover link and
  // answer for its target.
  EXPECT_FALSE(fs::exists(fs::symlink_status(path + ".quarnel-tmp")));
}

TEST_F(ExecutorsTest, FileReplacesALinkAtItsPathInsteadOfFollowingIt) {
  std::string victim = node_.dir().Write("victim", "same");
  std::string path = node_ / "app.conf";
  fs::create_symlink(victim, path);
  ::chmod(victim.c_str(), 0640);
  // Victim has just the content and mode the spec asks for, so a comparison made through the link
  // would find nothing to do. The chown on the temporary name below shows that the link was
  // replaced instead.
  ASSERT_TRUE(applyFile(FileSpec(path, "same", R"(,"owner":"app")"), false).converged);
  EXPECT_FALSE(fs::is_symlink(path));
  EXPECT_EQ(ReadAll(victim), "same");
  EXPECT_EQ(node_.Take("chown"), "--no-dereference -- app app.conf.quarnel-tmp\n");
}

// An account that can write a parent folder puts a link to a folder outside
// the plan in place of a component.
TEST_F(ExecutorsTest, ALinkInAParentComponentFailsTheStepAndWritesNothingOutside) {
  const std::string outside = node_ / "outside";
  fs::create_directories(outside + "/inner");
  const std::string site = node_ / "site";
  fs::create_directory(site);
  fs::create_directory_symlink(outside, site + "/data");
  const std::string linked = site + "/data";
  // The message names the component that is the link, not the step's full path, so it is the same
  // for all the cases.
  const std::string message = linked + " is a symbolic link — the agent does not follow links in a step's path";
  struct Case {
    std::string name;
    std::function<Outcome()> apply;
  };
  // In five cases the link lies further up the path, in the sixth it is the file's own folder.
  const Case cases[] = {
      {"file", [&] { return applyFile(FileSpec(linked + "/inner/f", "x", R"(,"owner":"app")"), false); }},
      {"file removed", [&] { return applyFile(FileSpec(linked + "/inner/keep", "x"), true); }},
      {"directory", [&] { return applyDirectory(DirSpec(linked + "/inner/d", R"(,"owner":"app")"), false); }},
      {"existing directory", [&] { return applyDirectory(DirSpec(linked + "/inner", R"(,"mode":"0777")"), false); }},
      {"directory removed", [&] { return applyDirectory(DirSpec(linked + "/inner/empty"), true); }},
      {"last folder is the link", [&] { return applyFile(FileSpec(linked + "/g", "x"), false); }},
  };
  // The removal cases name an empty folder and a file that really exist behind the link; following
  // it would delete them.
  fs::create_directory(outside + "/inner/empty");
  node_.dir().Write("outside/inner/keep", "kept");
  ::chmod((outside + "/inner").c_str(), 0700);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Outcome o = c.apply();
    EXPECT_FALSE(o.converged);
    EXPECT_EQ(o.message, message);
  }
  EXPECT_EQ(ReadAll(outside + "/inner/keep"), "kept");
  EXPECT_TRUE(fs::is_directory(outside + "/inner/empty"));
  EXPECT_FALSE(fs::exists(outside + "/inner/f"));
  EXPECT_FALSE(fs::exists(outside + "/inner/d"));
  EXPECT_FALSE(fs::exists(outside + "/g"));
  // One case asks for mode 0777 on this very folder, so an unchanged 0700 shows that its mode was
  // not set through the link.
  EXPECT_EQ(ModeOf(outside + "/inner"), 0700u);
  // Two cases give an owner; an empty record means that they failed before any chown ran.
  EXPECT_EQ(node_.Take("chown"), "");
  EXPECT_EQ(requireDir(linked + "/inner").message(),
            linked + " is a symbolic link — the agent does not follow links in a step's path");
}

TEST_F(ExecutorsTest, ALinkSwappedInDuringAnApplyIsNotFollowed) {
  const std::string outside = node_ / "outside";
  fs::create_directory(outside);
  const std::string data = node_ / "data";
  ASSERT_TRUE(applyDirectory(DirSpec(data), false).converged);

  // Between two steps of one apply: the folder the first step made is now a link.
  fs::rename(data, node_ / "moved");
  // The path is the same text as before but now leads to outside; a folder checked in an earlier
  // step must be checked again in this one.
  fs::create_directory_symlink(outside, data);
  Outcome o = applyFile(FileSpec(data + "/app.conf", "x"), false);
  EXPECT_FALSE(o.converged);
  EXPECT_EQ(o.message, data + " is a symbolic link — the agent does not follow links in a step's path");
  EXPECT_FALSE(fs::exists(outside + "/app.conf"));

  // Within one step, once its folder is open: the file goes where the folder
  // really is, never through the new link.
  fs::remove(data);
  // The remove above took away the link and not the folder it led to, so the real folder can have
  // its name back.
  fs::rename(node_ / "moved", data);
  // The hook swaps the folder for a link after it was opened. The step still converges, because
  // its later work goes through the open folder and no longer through the path.
  o = applyFileWith(FileSpec(data + "/app.conf", "y", R"(,"owner":"app")"), false, [&] {
    fs::rename(data, node_ / "moved");
    fs::create_directory_symlink(outside, data);
  });
  EXPECT_TRUE(o.converged) << o.message;
  EXPECT_EQ(ReadAll(node_ / "moved/app.conf"), "y");
  EXPECT_FALSE(fs::exists(outside + "/app.conf"));
  EXPECT_FALSE(fs::exists(outside + "/app.conf.quarnel-tmp"));
  EXPECT_EQ(node_.Take("chown"), "--no-dereference -- app app.conf.quarnel-tmp\n");
}

TEST_F(ExecutorsTest, FileRemoval) {
  std::string path = node_.dir().Write("gone.conf", "x");
  EXPECT_TRUE(applyFile(FileSpec(path, "x"), true).converged);
  EXPECT_FALSE(fs::exists(path));
  EXPECT_TRUE(applyFile(FileSpec(path, "x"), true).converged);  // missing counts as removed
  // A folder with something in it now stands at the file's path; removing it as a file must fail,
  // with the path in the message.
  fs::create_directory(path);
  fs::create_directory(path + "/inner");
  Outcome o = applyFile(FileSpec(path, "x"), true);
  EXPECT_FALSE(o.converged);
  EXPECT_NE(o.message.find(path), std::string::npos) << o.message;
}

TEST_F(ExecutorsTest, DirectoryRefusesUncleanPaths) {
  for (const char* p : {"/", "rel/dir", "/srv/x/", "/srv/./x", "/srv/../x", "//srv", ""}) {
    Outcome o = applyDirectory(DirSpec(p), false);
    EXPECT_FALSE(o.converged) << p;
    EXPECT_EQ(o.message, "directory spec needs an absolute, clean path") << p;
  }
  // A path of the wrong JSON type gets the same message as an unclean one, and removal checks it
  // as well.
  EXPECT_EQ(applyDirectory(R"({"v":1,"path":["/srv"]})", true).message, "directory spec needs an absolute, clean path");
}

TEST_F(ExecutorsTest, DirectoryCreatesSetsModeAndOwnerEveryPass) {
  std::string dir = node_ / "data";
  ASSERT_TRUE(applyDirectory(DirSpec(dir, R"(,"owner":"app")"), false).converged);
  EXPECT_TRUE(fs::is_directory(dir));
  EXPECT_EQ(ModeOf(dir), 0755u);
  ::chmod(dir.c_str(), 0700);
  // The mode was changed to 0700 behind the agent's back; a further pass has to put 0755 back.
  ASSERT_TRUE(applyDirectory(DirSpec(dir, R"(,"owner":"app")"), false).converged);
  EXPECT_EQ(ModeOf(dir), 0755u);
  // Two equal lines, one for each pass: the owner is set again even when nothing has changed.
  EXPECT_EQ(node_.Take("chown"), "--no-dereference -- app data\n--no-dereference -- app data\n");

  Outcome o = applyDirectory(DirSpec(node_ / "none/data"), false);
  EXPECT_EQ(o.message, "directory " + (node_ / "none") + " is missing — the plan must declare it before this step");
  std::string file = node_.dir().Write("file", "x");
  EXPECT_EQ(applyDirectory(DirSpec(file), false).message, file + " exists and is not a directory");
}

TEST_F(ExecutorsTest, DirectoryNeverFollowsALinkAtItsPath) {
  std::string victim = node_ / "victim";
  fs::create_directory(victim);
  ::chmod(victim.c_str(), 0700);
  std::string link = node_ / "data";
  fs::create_symlink(victim, link);
  Outcome o = applyDirectory(DirSpec(link, R"(,"mode":"0777","owner":"app")"), false);
  EXPECT_FALSE(o.converged);
  // A link as the last component counts as something in the way, so the message differs from the
  // one for a link further up the path.
  EXPECT_EQ(o.message, link + " exists and is not a directory");
  EXPECT_EQ(ModeOf(victim), 0700u);
  EXPECT_EQ(node_.Take("chown"), "");

  // Removal must take away neither the link nor the folder behind it.
  o = applyDirectory(DirSpec(link), true);
  EXPECT_FALSE(o.converged);
  EXPECT_EQ(o.message, link + " exists and is not a directory");
  EXPECT_TRUE(fs::is_directory(victim));
  EXPECT_TRUE(fs::is_symlink(link));
}

TEST_F(ExecutorsTest, DirectoryRemoval) {
  std::string dir = node_ / "data";
  EXPECT_TRUE(applyDirectory(DirSpec(dir), true).converged);  // missing

  struct Case {
    int entries;
    std::string message;
  };
  // At most five names are listed, and the ellipsis appears just when there are more: 7 entries
  // give e0 to e4 and the mark, 5 give the names alone.
  const Case cases[] = {
      {7, "directory not empty: e0, e1, e2, e3, e4, …"},
      {5, "directory not empty: e0, e1, e2, e3, e4"},
      {1, "directory not empty: e0"},
  };
  for (const Case& c : cases) {
    fs::create_directory(dir);
    // Written in descending order, so the ascending names expected above do not simply repeat the
    // order of creation.
    for (int i = c.entries - 1; i >= 0; --i) node_.dir().Write("data/e" + std::to_string(i), "");
    Outcome o = applyDirectory(DirSpec(dir), true);
    EXPECT_FALSE(o.converged);
    EXPECT_EQ(o.message, c.message);
    EXPECT_TRUE(fs::is_directory(dir));
    fs::remove_all(dir);
  }

  fs::create_directory(dir);
  EXPECT_TRUE(applyDirectory(DirSpec(dir, R"(,"remove":"if_empty")"), true).converged);
  EXPECT_FALSE(fs::exists(dir));

  // With "keep", removal converges and leaves the folder standing, whether it is empty or not.
  for (int entries : {0, 2}) {
    fs::create_directory(dir);
    for (int i = 0; i < entries; ++i) node_.dir().Write("data/k" + std::to_string(i), "");
    Outcome o = applyDirectory(DirSpec(dir, R"(,"remove":"keep")"), true);
    EXPECT_TRUE(o.converged);
    EXPECT_EQ(o.message, "kept");
    EXPECT_TRUE(fs::is_directory(dir));
    fs::remove_all(dir);
  }
}

}  // namespace
}  // namespace quarnel::agent
