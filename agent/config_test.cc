/*
 * Tests the configuration record against real files in a temporary folder: what loading cleans and
 * what it keeps as written, which files it refuses, the exact text and mode that saving produces,
 * and what a failed save leaves behind. The process identity is checked for its length, alphabet
 * and single instance. Errors convert to true when set, so ASSERT_FALSE on a Save means that it
 * succeeded.
 */
#include "agent/config.h"

#include <sys/stat.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "agent/testing/tempdir.h"
#include "base/files.h"

namespace quarnel::agent {
namespace {

using testing::TempDir;

TEST(AgentConfig, LoadNormalisesURLsAndDefaultsPathsBesideTheFile) {
  TempDir dir;
  std::string path = dir.Write("etc/agent.conf", R"({
    "cp_url": "  https://cp.example.com//  ",
    "control_url": "https://control.example.com:8091/",
    "control_urls": [" https://a:8091/ ", "https://b:8091"],
    "node_id": " node-1 ",
    "enroll_token": "tok",
    "ca_file": "  ",
    "key_file": " /keep/as written ",
    "unknown": 7
  })");
  Result<Config> c = LoadConfig(path);
  ASSERT_TRUE(c.ok()) << c.error().message();
  EXPECT_EQ(c->CPURL, "https://cp.example.com/");  // one slash removed, not two
  EXPECT_EQ(c->ControlURL, "https://control.example.com:8091");
  EXPECT_EQ(c->ControlURLs, (std::vector<std::string>{"https://a:8091", "https://b:8091"}));
  EXPECT_EQ(c->NodeID, " node-1 ");  // checked trimmed, kept as written
  EXPECT_EQ(c->CAFile, dir / "etc/ca.pem");
  EXPECT_EQ(c->CertFile, dir / "etc/cert.pem");
  EXPECT_EQ(c->KeyFile, " /keep/as written ");
  EXPECT_EQ(c->path, path);
  EXPECT_EQ(c->Dir(), dir / "etc");
}

TEST(AgentConfig, RefusedFiles) {
  TempDir dir;
  struct Case {
    std::string text;
    // An unset Error is false, so those rows skip the comparison and only need the load to fail.
    Error want;  // empty: any error
  };
  const Case cases[] = {
      {R"({"node_id": "n"})", ErrCPURLRequired},
      {R"({"cp_url": "", "node_id": ""})", ErrCPURLRequired},  // only the first message
      {R"({"cp_url": "https://cp", "node_id": "   "})", ErrNodeIDRequired},
      {R"({"cp_url": "https://cp"})", ErrNodeIDRequired},
      {"not json", Error()},
      {R"({"cp_url": 5, "node_id": "n"})", Error()},
  };
  for (const Case& c : cases) {
    Result<Config> r = LoadConfig(dir.Write("c.json", c.text));
    ASSERT_FALSE(r.ok()) << c.text;
    if (c.want) {
      EXPECT_TRUE(Is(r.error(), c.want)) << c.text << ": " << r.error().message();
    }
  }
  EXPECT_EQ(ErrCPURLRequired.message(), "agent config: cp_url is required");
  EXPECT_EQ(ErrNodeIDRequired.message(), "agent config: node_id is required");
  Result<Config> missing = LoadConfig(dir / "missing.json");
  ASSERT_FALSE(missing.ok());
  // The read error must stay recognisable to callers, not just be some failure.
  EXPECT_TRUE(Is(missing.error(), ErrNoSuchFile));
}

TEST(AgentConfig, SaveWritesKeysInOrderOmitsEmptyOnesAndIsOwnerOnly) {
  TempDir dir;
  std::string path = dir.Write("config.json", R"({"cp_url":"https://cp","node_id":"n1","enroll_token":"t"})");
  // Widened on purpose: the 0600 seen after the save can then only come from Save replacing the
  // file.
  ASSERT_EQ(::chmod(path.c_str(), 0644), 0);
  Result<Config> c = LoadConfig(path);
  ASSERT_TRUE(c.ok());
  // An empty enroll_token must vanish from the text, while the empty control_url stays, because
  // only some fields are marked kOmitEmpty.
  c->EnrollToken.clear();
  ASSERT_FALSE(c->Save());
  EXPECT_EQ(*ReadFile(path),
            "{\n"
            "  \"cp_url\": \"https://cp\",\n"
            "  \"control_url\": \"\",\n"
            "  \"node_id\": \"n1\",\n"
            "  \"ca_file\": \"" +
                dir / "ca.pem" +
                "\",\n"
                "  \"cert_file\": \"" +
                dir / "cert.pem" +
                "\",\n"
                "  \"key_file\": \"" +
                dir / "key.pem" +
                "\"\n"
                "}\n");
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // The two optional fields must also survive a save and a load when they are filled.
  c->ControlURLs = {"https://a", "https://b"};
  c->EnrollToken = "again";
  ASSERT_FALSE(c->Save());
  Result<Config> back = LoadConfig(path);
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(back->ControlURLs, c->ControlURLs);
  EXPECT_EQ(back->EnrollToken, "again");

  // A default record has an empty path and is refused before anything is encoded.
  Config nowhere;
  EXPECT_TRUE(Is(nowhere.Save(), ErrNoSavePath));
}

TEST(AgentConfig, FailedSaveLeavesTheTargetAndNoTemporaryFile) {
  TempDir dir;
  std::string path = dir.Write("config.json", "{\"cp_url\":\"x\",\"node_id\":\"n\"}");
  // A folder the agent cannot write into: the temporary file cannot be made.
  ASSERT_EQ(::chmod(dir.path().c_str(), 0500), 0);
  Config c;
  c.path = path;
  c.CPURL = "https://new";
  // Kept for later: the folder's rights are given back before any assertion can leave the test.
  Error err = c.Save();
  ::chmod(dir.path().c_str(), 0700);
  if (::geteuid() == 0) {
    // root writes anyway: make the rename fail instead.
    std::filesystem::remove(path);
    // A rename cannot replace a folder that has something in it, so this save gets as far as its
    // last step and fails there.
    std::filesystem::create_directories(path + "/busy");
    err = c.Save();
    EXPECT_TRUE(std::filesystem::is_directory(path + "/busy"));
  } else {
    EXPECT_EQ(*ReadFile(path), "{\"cp_url\":\"x\",\"node_id\":\"n\"}");
  }
  ASSERT_TRUE(err);
  // The message has to name the target, whichever step failed.
  EXPECT_NE(err.message().find(path), std::string::npos) << err.message();
  for (const auto& e : std::filesystem::directory_iterator(dir.path())) {
    // rfind with position 0 matches only at the start of the name, so npos means that the name
    // lacks the prefix.
    EXPECT_EQ(e.path().filename().string().rfind(".config-", 0), std::string::npos) << e.path();
  }
}

TEST(AgentConfig, ProcessIdentityIsOneBase32TextPerProcess) {
  const std::string& id = ProcessIdentity();
  EXPECT_EQ(id.size(), 26u);
  // The base32 alphabet has no 0, 1, 8 or 9, and the "=" of padding would fail here too.
  EXPECT_EQ(id.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZ234567"), std::string::npos) << id;
  // Equal addresses show that both calls return the one static string, not two equal texts.
  EXPECT_EQ(&id, &ProcessIdentity());
}

}  // namespace
}  // namespace quarnel::agent
