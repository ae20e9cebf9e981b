/*
 * Exercises loading, validating and saving the engine configuration against real files. Each file
 * test gets its own temporary directory, writes raw text or calls Save, and then inspects the
 * loaded Config, the bytes, the file mode or the directory listing. Validation is tested on values
 * built in memory. Together the cases separate what decoding accepts, what normalising changes and
 * what Save leaves as it was.
 */
#include "config/config.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "base/json.h"

namespace quarnel::config {
namespace {

namespace fs = std::filesystem;

// Gives each test a fresh directory, and path_ names a file in it that does not exist until the
// test writes it. That lets a test cover the missing file, or list the directory and know every
// entry.
class ConfigFile : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "config_test.XXXXXX").string();
    // mkdtemp replaces the X characters in place, so it needs the string's own writable buffer,
    // and tmpl holds the real name only after the call.
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    path_ = (fs::path(dir_) / "quarnel-engine.json").string();
  }
  void TearDown() override { fs::remove_all(dir_); }

  void Write(const std::string& text) {
    // Truncating lets one test write several files in turn without leftovers from a longer one.
    // Binary mode keeps the bytes exactly as given.
    std::ofstream out(path_, std::ios::binary | std::ios::trunc);
    out << text;
  }
  std::string Read() {
    std::ifstream in(path_, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }

  std::string dir_;
  std::string path_;
};

// The file sets one nested key, so every other value comes from a default. Engine.DB is the
// exception: its initial value is empty, and "quarnel" comes from normalising.
TEST_F(ConfigFile, EngineOnlyFileTakesEveryDefault) {
  Write(R"({"engine": {"addr": "db.internal:5432"}})");
  Result<Config> c = Load(path_);
  ASSERT_TRUE(c.ok()) << c.error().message();
  EXPECT_EQ(c->Listen, "127.0.0.1:8090");
  EXPECT_EQ(c->ControlListen, "0.0.0.0:8091");
  EXPECT_EQ(c->ControlMaxConnections, 20000);
  EXPECT_EQ(c->PublicURL, "http://127.0.0.1:8090");
  EXPECT_EQ(c->LogLevel, "info");
  EXPECT_FALSE(c->InsecureCookies);
  EXPECT_EQ(c->SentryDSN, "");
  EXPECT_EQ(c->Environment, "");
  EXPECT_EQ(c->Engine.Addr, "db.internal:5432");
  EXPECT_EQ(c->Engine.DB, "quarnel");
  EXPECT_FALSE(c->Engine.TLS);
}

// A positive value is kept, while zero and negative ones are replaced by the default instead of
// being refused.
TEST_F(ConfigFile, TheControlConnectionCapIsAPositiveNumber) {
  const std::pair<const char*, int64_t> cases[] = {
      {R"({"control_max_connections": 50000})", 50000},
      {R"({"control_max_connections": 0})", 20000},
      {R"({"control_max_connections": -5})", 20000},
  };
  for (const auto& [file, want] : cases) {
    Write(file);
    Result<Config> c = Load(path_);
    ASSERT_TRUE(c.ok()) << c.error().message();
    EXPECT_EQ(c->ControlMaxConnections, want) << file;
  }
}

TEST_F(ConfigFile, MissingFileGivesUnconfiguredDefaults) {
  Result<Config> c = Load(path_);
  ASSERT_TRUE(c.ok()) << c.error().message();
  EXPECT_EQ(c->Listen, "127.0.0.1:8090");
  EXPECT_EQ(c->PublicURL, "http://127.0.0.1:8090");
  // Not normalised: an empty db beside an empty addr means "not configured".
  EXPECT_EQ(c->Engine.DB, "");
  EXPECT_EQ(c->Engine.Addr, "");
  // The missing file itself is no error; it is the later validation that reports the absent
  // address.
  EXPECT_TRUE(Is(Validate(*c), ErrEngineAddrRequired));
}

struct LoadCase {
  const char* name;
  const char* file;
  // A pointer to member lets each row choose the one string field it checks.
  std::string Config::*field;
  const char* want;
};

// Each row loads a one-purpose file and checks a single field. Only some empty values are
// refilled: control_listen gets its default back, while listen and log_level stay empty. Keys
// match in any letter case but not without their underscore, so "publicurl" leaves the default URL
// in place.
TEST_F(ConfigFile, LoadNormalisesAndMatchesKeys) {
  const LoadCase cases[] = {
      {"empty control_listen refilled", R"({"control_listen": ""})", &Config::ControlListen, "0.0.0.0:8091"},
      {"empty listen kept empty", R"({"listen": ""})", &Config::Listen, ""},
      {"empty log_level kept empty", R"({"log_level": ""})", &Config::LogLevel, ""},
      {"one trailing slash removed", R"({"public_url": "https://cp.example.com/"})", &Config::PublicURL,
       "https://cp.example.com"},
      {"of two trailing slashes one stays", R"({"public_url": "https://cp.example.com//"})", &Config::PublicURL,
       "https://cp.example.com/"},
      {"key in other letter case", R"({"PUBLIC_URL": "https://a.example"})", &Config::PublicURL, "https://a.example"},
      {"key without underscore ignored", R"({"publicurl": "https://a.example"})", &Config::PublicURL,
       "http://127.0.0.1:8090"},
      {"unknown keys ignored", R"({"colour": "blue", "nested": {"x": [1, 2]}, "listen": ":9000"})", &Config::Listen,
       ":9000"},
      {"later duplicate wins", R"({"environment": "a", "Environment": "b"})", &Config::Environment, "b"},
      {"null keeps the default", R"({"listen": null})", &Config::Listen, "127.0.0.1:8090"},
  };
  for (const LoadCase& tc : cases) {
    SCOPED_TRACE(tc.name);
    Write(tc.file);
    Result<Config> c = Load(path_);
    ASSERT_TRUE(c.ok()) << c.error().message();
    EXPECT_EQ((*c).*tc.field, tc.want);
  }
}

TEST_F(ConfigFile, EngineSectionDecodes) {
  // Mixed-case keys must match inside the nested object too, and the explicitly empty db is
  // refilled with "quarnel".
  Write(R"({"Engine": {"ADDR": "db:5432", "user": "quarnel", "pass": "s3cret", "db": "", "tls": true}})");
  Result<Config> c = Load(path_);
  ASSERT_TRUE(c.ok()) << c.error().message();
  // The braces stop before Pool, which keeps its default of 8, so this comparison also covers a
  // pool the file left out.
  EXPECT_EQ(c->Engine, (Engine{"db:5432", "quarnel", "s3cret", "quarnel", true}));
}

TEST_F(ConfigFile, PoolDefaultsToEightAndDecodes) {
  Write(R"({"engine": {"addr": "db:5432"}})");
  Result<Config> c = Load(path_);
  ASSERT_TRUE(c.ok()) << c.error().message();
  EXPECT_EQ(c->Engine.Pool, 8);
  // 1 is the smallest pool that Validate accepts.
  Write(R"({"engine": {"addr": "db:5432", "pool": 1}})");
  c = Load(path_);
  ASSERT_TRUE(c.ok()) << c.error().message();
  EXPECT_EQ(c->Engine.Pool, 1);
}

TEST_F(ConfigFile, DecodeFailuresNameThePath) {
  const struct {
    const char* name;
    const char* file;
    // A wrong type can be recognised by its own error value, so those rows name it; a row with
    // null checks only the message's prefix.
    const Error* cause;  // null: any syntax failure
  } cases[] = {
      {"empty file", "", nullptr},
      {"not json", "listen = 1", nullptr},
      {"truncated", R"({"listen": "127.0.0.1:8090")", nullptr},
      {"number for a text", R"({"listen": 8090})", &json::ErrType},
      {"text for a flag", R"({"insecure_cookies": "true"})", &json::ErrType},
      {"text for the engine object", R"({"engine": "db:5432"})", &json::ErrType},
      {"nested wrong type", R"({"engine": {"tls": 1}})", &json::ErrType},
      {"array document", "[]", &json::ErrType},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    Write(tc.file);
    Result<Config> c = Load(path_);
    ASSERT_FALSE(c.ok());
    // rfind with position 0 can match only at the start, so this is a prefix test.
    EXPECT_EQ(c.error().message().rfind("config " + path_ + ": ", 0), 0u) << c.error().message();
    if (tc.cause != nullptr) {
      // The cause must still be found through the "config <path>: " wrapping.
      EXPECT_TRUE(Is(c.error(), *tc.cause)) << c.error().message();
    }
  }
}

TEST_F(ConfigFile, ReadFailureIsNotADecodeFailure) {
  // Reading a directory fails with something other than "no such file", so Load must return that
  // error instead of the defaults. It passes on the reader's own message, which names the path but
  // lacks the "config " prefix used for decoding failures.
  fs::create_directory(path_);  // a directory where the file belongs
  Result<Config> c = Load(path_);
  ASSERT_FALSE(c.ok());
  EXPECT_EQ(c.error().message().rfind("config ", 0), std::string::npos) << c.error().message();
  EXPECT_NE(c.error().message().find(path_), std::string::npos);
}

// The first row lacks both the address and the listener and expects the address error, which pins
// the order of the checks. Each later row has just one fault, or none.
TEST(Validate, RequirementsInOrder) {
  Config both_missing;
  both_missing.Listen = "";
  Config no_listen;
  no_listen.Engine.Addr = "db:5432";
  no_listen.Listen = "";
  Config good;
  good.Engine.Addr = "db:5432";
  Config no_pool = good;
  no_pool.Engine.Pool = 0;
  const struct {
    const char* name;
    Config c;
    Error want;
  } cases[] = {
      {"no addr and no listen", both_missing, ErrEngineAddrRequired},
      {"no listen", no_listen, ErrListenRequired},
      {"empty pool", no_pool, ErrPoolSize},
      {"complete", good, Error()},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    Error err = Validate(tc.c);
    // In the "complete" row both errors are empty, and Is has to match them; the message is read
    // only when there is an error.
    EXPECT_TRUE(Is(err, tc.want)) << (err ? err.message() : "ok");
  }
  EXPECT_EQ(ErrEngineAddrRequired.message(), "engine.addr is required: the control plane lives in dovrin-db");
  EXPECT_EQ(ErrListenRequired.message(), "listen is required");
}

// Compares the whole text, so a renamed, reordered or added key in JsonFields shows up here. The
// empty listen and control_listen are written as they are, because Save does not normalise.
TEST_F(ConfigFile, SaveWritesEveryKeyIndentedInFieldOrder) {
  Config c;
  c.Listen = "";
  c.ControlListen = "";
  c.Engine = {"db:5432", "quarnel", "p\"w<d>", "quarnel", false};
  c.InsecureCookies = true;
  ASSERT_FALSE(Save(path_, c));
  EXPECT_EQ(Read(),
            "{\n"
            "  \"listen\": \"\",\n"
            "  \"control_listen\": \"\",\n"
            "  \"control_max_connections\": 20000,\n"
            "  \"public_url\": \"http://127.0.0.1:8090\",\n"
            "  \"engine\": {\n"
            "    \"addr\": \"db:5432\",\n"
            "    \"user\": \"quarnel\",\n"
            "    \"pass\": \"p\\\"w\\u003cd\\u003e\",\n"
            "    \"db\": \"quarnel\",\n"
            "    \"tls\": false,\n"
            "    \"pool\": 8\n"
            "  },\n"
            "  \"log_level\": \"info\",\n"
            "  \"insecure_cookies\": true,\n"
            "  \"sentry_dsn\": \"\",\n"
            "  \"environment\": \"\",\n"
            "  \"smtp_relay_hosts\": []\n"
            "}\n");
}

// The first half uses values that normalising leaves alone, so the result must equal the input.
// The second half changes three fields that Load does rewrite and expects only those to differ.
TEST_F(ConfigFile, SaveThenLoadGivesTheConfigBack) {
  Config c;
  c.Listen = "0.0.0.0:443";
  c.ControlListen = "10.0.0.1:9443";
  c.PublicURL = "https://cp.example.com";
  c.Engine = {"db:5432", "quarnel", "48hexcharacters", "fleet", true};
  c.LogLevel = "debug";
  c.InsecureCookies = true;
  c.SentryDSN = "https://key@errors.example.com/7";
  c.Environment = "production";
  c.SMTPRelayHosts = {"localhost", "relay.internal"};
  ASSERT_FALSE(Save(path_, c));
  Result<Config> back = Load(path_);
  ASSERT_TRUE(back.ok()) << back.error().message();
  EXPECT_EQ(*back, c);

  // Only Load's normalisations change what was saved.
  c.PublicURL = "https://cp.example.com/";
  c.ControlListen = "";
  c.Engine.DB = "";
  ASSERT_FALSE(Save(path_, c));
  back = Load(path_);
  ASSERT_TRUE(back.ok()) << back.error().message();
  // Starts from the saved value and overrides just the three rewritten fields, so any other change
  // made by Load fails the comparison.
  Config want = c;
  want.PublicURL = "https://cp.example.com";
  want.ControlListen = "0.0.0.0:8091";
  want.Engine.DB = "quarnel";
  EXPECT_EQ(*back, want);
}

TEST_F(ConfigFile, SaveIsOwnerOnlyAndLeavesNoTemporaryFile) {
  Write("{\"listen\": \"old\"}\n");
  // The old file is readable by others, so keeping its mode on replacement would fail the 0600
  // check.
  ASSERT_EQ(::chmod(path_.c_str(), 0644), 0);
  // With the umask cleared, no permission bits are masked away, and 0600 can come only from Save.
  // The mask belongs to the whole process, so it is restored before the first assertion that could
  // leave the test early.
  mode_t old_umask = ::umask(0);
  Error err = Save(path_, Config{});
  ::umask(old_umask);
  ASSERT_FALSE(err) << err.message();
  struct stat st;
  ASSERT_EQ(::stat(path_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // Lists the directory because a forgotten temporary file would appear beside the target.
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir_)) names.push_back(e.path().filename().string());
  EXPECT_EQ(names, std::vector<std::string>{"quarnel-engine.json"});
  Result<Config> back = Load(path_);
  ASSERT_TRUE(back.ok());
  // The default listen address shows that the text "old" was really replaced.
  EXPECT_EQ(back->Listen, "127.0.0.1:8090");
}

TEST_F(ConfigFile, FailedSaveKeepsTheOldFile) {
  Write("{\"listen\": \"old\"}\n");
  // rename() cannot replace a non-empty directory, so the write fails late.
  std::string blocked = (fs::path(dir_) / "blocked").string();
  // The child directory is what makes the target non-empty.
  fs::create_directories(fs::path(blocked) / "child");
  Error err = Save(blocked, Config{});
  ASSERT_TRUE(err);
  // The error must name the path the caller asked for, which is the one an operator would
  // recognise.
  EXPECT_NE(err.message().find(blocked), std::string::npos) << err.message();
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir_)) names.push_back(e.path().filename().string());
  // A directory iterator gives no particular order, so the names are sorted before comparing. Two
  // entries mean the failed save removed its temporary file.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"blocked", "quarnel-engine.json"}));
  // The save was aimed at the directory, so this shows that a file beside the target keeps its
  // contents.
  EXPECT_EQ(Read(), "{\"listen\": \"old\"}\n");

  // With no parent directory the save fails early, on opening, and the message must begin with the
  // requested path and not a temporary name.
  std::string nowhere = (fs::path(dir_) / "no-such-dir" / "x.json").string();
  err = Save(nowhere, Config{});
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message().rfind("open " + nowhere + ": ", 0), 0u) << err.message();
}

}  // namespace
}  // namespace quarnel::config
