/*
 * Drives the install wizard from its setup key to the restart into the installed engine. Plain
 * tests call Server and the free functions directly; the WizardApiTest tests put Server's handler
 * behind a live test listener, send hand-built HTTP requests and read the effects back through
 * config::Load and store::Probe. Those tests share a temporary directory, the wizard, its listener
 * and a restart counter: fields of the wizard are set first, then Start is called, then requests
 * are sent. NewProcess stands for a second life of the process on the same paths. The closing test
 * runs a separate program to check re-execution.
 */
#include "setup/setup.h"

#include <sys/stat.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include "config/config.h"
#include "http/testing_server.h"
#include "store/conn_ops.h"
#include "store/install.h"
#include "store/settings.h"
#include "store/store.h"
#include "testing/dovrindb_server.h"

namespace quarnel::setup {
namespace {

namespace fs = std::filesystem;

TEST(SetupKeyTest, NormalisedKeysMatchAcrossTypingVariants) {
  Server s;
  s.Token = "0K1-ABC-DEF0";
  struct Case {
    std::string presented;
    bool match;
  } cases[] = {
      {"0K1-ABC-DEF0", true},   {"0k1abcdef0", true},
      {"0k1 abc\tdef0", true},  {"OK1-ABC-DEFO", true},
      {"0KI-ABC-DEF0", true},   {"0Kl-abc-def0", true},
      {"0K1-ABC-DEF1", false},  {"0K1-ABC-DEF", false},
      {"0K1-ABC-DEF00", false}, {"", false},
      {"---", false},           {"é!?", false},
  };
  for (const Case& c : cases) EXPECT_EQ(s.matches(c.presented), c.match) << c.presented;

  Server symbols;
  symbols.Token = "***";  // normalises to nothing: nothing may match it
  EXPECT_FALSE(symbols.matches(""));
  EXPECT_FALSE(symbols.matches("***"));
  // An empty Token means that no key is asked for, so any input matches. That decision has to rest
  // on the raw Token: "***" and "" both normalise to nothing, yet the former must refuse
  // everything and the latter accept everything.
  Server open;
  EXPECT_TRUE(open.matches("anything"));
}

// A key is ten symbols in groups of 3, 3 and 4, so the dashes sit at indexes 3 and 7 and the
// length is 12. The alphabet leaves out I, L and O, the letters that normalising folds into
// digits, so a generated key loses only its dashes when normalised.
TEST(SetupKeyTest, GeneratedKeysHaveTheShownForm) {
  auto a = genToken();
  auto b = genToken();
  ASSERT_TRUE(a.ok() && b.ok());
  ASSERT_EQ(a->size(), 12u);
  EXPECT_EQ((*a)[3], '-');
  EXPECT_EQ((*a)[7], '-');
  EXPECT_EQ(normalizeKey(*a).size(), 10u);
  EXPECT_EQ(a->find_first_not_of("0123456789ABCDEFGHJKMNPQRSTVWXYZ-"), std::string::npos) << *a;
  EXPECT_NE(*a, *b);
}

// EnsureToken yields the key and a flag that is true when the key was newly made. It also sets
// Token, which is what later requests are checked against.
TEST(SetupKeyTest, EnsureTokenKeepsTheFileAndReplacesABlankOne) {
  fs::path dir = fs::temp_directory_path() / ("setup-key-" + std::to_string(::getpid()));
  // A process id can come round again, so leftovers of an earlier run are removed before the test
  // relies on an empty directory.
  fs::remove_all(dir);
  Server s;
  // The "sub" directory does not exist yet, so EnsureToken has to create the parent directories
  // before it can write the key file.
  s.ConfigPath = (dir / "sub" / "quarnel-engine.json").string();
  auto first = s.EnsureToken();
  ASSERT_TRUE(first.ok());
  EXPECT_TRUE(first->second);
  struct stat st {};
  ASSERT_EQ(::stat(s.tokenPath().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // A second Server on the same path stands for a restarted process. It must adopt the stored key
  // and report false, or the key already handed to the operator would stop working.
  Server again;
  again.ConfigPath = s.ConfigPath;
  auto kept = again.EnsureToken();
  ASSERT_TRUE(kept.ok());
  EXPECT_FALSE(kept->second);
  EXPECT_EQ(kept->first, first->first);
  EXPECT_EQ(again.Token, first->first);

  // A file of blanks only counts as having no key. The Server already holds a Token in memory at
  // this point, so the true flag also shows that the file decides, not the value held.
  std::ofstream(s.tokenPath()) << "  \n\t\n";
  auto fresh = again.EnsureToken();
  ASSERT_TRUE(fresh.ok());
  EXPECT_TRUE(fresh->second);
  EXPECT_NE(fresh->first, "");
  fs::remove_all(dir);
}

// The linked file holds a well-formed key, so its shape gives no reason to reject it; being
// reached through a link must be enough. EnsureToken has to make a new key and leave the link's
// target untouched, since otherwise whoever placed the link would choose the key or have another
// file overwritten.
TEST(SetupKeyTest, EnsureTokenNeitherFollowsNorAdoptsALinkAtTheKeyPath) {
  fs::path dir = fs::temp_directory_path() / ("setup-key-link-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir);
  const std::string planted = "ABC-DEF-GHJK";
  std::ofstream(dir / "elsewhere") << planted << "\n";
  Server s;
  s.ConfigPath = (dir / "quarnel-engine.json").string();
  fs::create_symlink(dir / "elsewhere", s.tokenPath());

  auto key = s.EnsureToken();
  ASSERT_TRUE(key.ok());
  EXPECT_TRUE(key->second);
  EXPECT_NE(key->first, planted);
  EXPECT_EQ(s.Token, key->first);
  std::ifstream in(dir / "elsewhere");
  std::stringstream left;
  left << in.rdbuf();
  EXPECT_EQ(left.str(), planted + "\n") << "the link's target is not written";
  fs::remove_all(dir);
}

TEST(SetupAddressTest, LoopbackAndBrowserHost) {
  struct Case {
    std::string addr;
    bool loopback;
    std::string browser;
  } cases[] = {
      {"127.0.0.1:8090", true, "127.0.0.1:8090"},
      {"127.9.9.9:1", true, "127.9.9.9:1"},
      {"localhost:8090", true, "localhost:8090"},
      {"[::1]:8090", true, "[::1]:8090"},
      {"0.0.0.0:8090", false, "127.0.0.1:8090"},
      {":8090", false, "127.0.0.1:8090"},
      {"[::]:8090", false, "127.0.0.1:8090"},
      {"10.0.0.5:80", false, "10.0.0.5:80"},
      {"example.com:80", false, "example.com:80"},
      {"127.0.0.1", true, "127.0.0.1"},
      {"", false, ""},
      {"[fe80::1]:9", false, "[fe80::1]:9"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(isLoopback(c.addr), c.loopback) << c.addr;
    EXPECT_EQ(browserHost(c.addr), c.browser) << c.addr;
  }
}

// What a test keeps of a response. A status of 0 means that no response was read, so any status
// expectation then fails.
struct Reply {
  int status = 0;
  std::string body;
  http::Headers headers;
  // Parsing runs with exceptions off: a body that is not JSON gives a discarded value instead of a
  // parse exception.
  nlohmann::json json() const { return nlohmann::json::parse(body, nullptr, false); }
};

// Gives each test a database server, a directory of its own and a wizard that is configured but
// not yet served. Tests change wizard_ first and then call Start, because Start takes the handler
// and settles whether there is a key.
class WizardApiTest : public quarnel::testing::DovrinDbTest {
 protected:
  void SetUp() override {
    DovrinDbTest::SetUp();
    // A fatal assertion in the base SetUp leaves only that function, so the failure has to be
    // checked here before going on.
    if (HasFatalFailure()) return;
    // The process id keeps parallel runs apart, and the test name keeps tests within one run
    // apart.
    dir_ = fs::temp_directory_path() / ("wizard-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    wizard_ = NewWizard("0.0.0.0:8090");
  }
  void TearDown() override {
    // The listener goes first because its handler comes from the wizard. Resetting the wizard then
    // waits for a restart still running, whose callback uses this fixture, and only after that is
    // the directory removed.
    server_.reset();
    wizard_.reset();
    fs::remove_all(dir_);
  }

  // Every wizard of a test gets the same ConfigPath, so successive ones meet the files their
  // predecessors left. Restart merely counts, which keeps the test process in place and lets a
  // test check how often a restart was asked for.
  std::unique_ptr<Server> NewWizard(const std::string& listen) {
    auto w = std::make_unique<Server>();
    w->ConfigPath = (dir_ / "quarnel-engine.json").string();
    w->Listen = listen;
    w->Version = "0.3.154";
    w->Restart = [this] { restarts_++; };
    return w;
  }

  // Listen is only the configured address that the wizard reasons about; requests go to the test
  // listener's own address, server_->addr(). Without keyed, Token stays empty and no key is
  // demanded, even though the default Listen is a network address.
  void Start(bool keyed) {
    if (keyed) {
      auto key = wizard_->EnsureToken();
      ASSERT_TRUE(key.ok());
    }
    http::ServerOptions opts;
    opts.handler = wizard_->Handler();
    server_ = std::make_unique<http::testing::RunningServer>(std::move(opts));
  }

  // A new wizard on the same paths, as a process started again after its
  // configuration file was taken away.
  void NewProcess() {
    // Whether a key was in use must be read before the wizard is replaced, since a new one starts
    // with an empty Token. A finished install has deleted the key file, so a keyed start then
    // makes a different key, and callers must read wizard_->Token again.
    const bool keyed = !wizard_->Token.empty();
    server_.reset();
    wizard_ = NewWizard(wizard_->Listen);
    Start(keyed);
  }

  // extra_headers are whole header lines; unless they name their own, the
  // request carries the listener's address as Host and, for a POST, the JSON
  // content type.
  Reply Call(const std::string& method, const std::string& target, const std::string& body = "",
             const std::string& extra_headers = "") {
    // The extra lines are pasted in as they stand, so each must end in \r\n; a missing line end
    // would run it into the next header.
    std::string head = extra_headers;
    if (!Names(extra_headers, "Host")) head += "Host: " + server_->addr() + "\r\n";
    if (method == "POST" && !Names(extra_headers, "Content-Type")) head += "Content-Type: application/json\r\n";
    // Content-Length counts the body's bytes and is 0 when there is none. The reader is told about
    // HEAD because such a reply may announce a length without sending a body.
    return Send(method + " " + target + " HTTP/1.1\r\n" + head + "Content-Length: " + std::to_string(body.size()) +
                    "\r\nConnection: close\r\n\r\n" + body,
                method == "HEAD");
  }

  // Sends the bytes exactly as given, for requests that Call would complete with headers. Fatal
  // assertions cannot be used in a function that returns a value, so each failed expectation is
  // paired with a return of an empty Reply. The long timeout leaves room for a whole install to
  // run before the answer.
  Reply Send(const std::string& request, bool head = false) {
    auto conn = http::testing::RawConn::Dial(server_->addr());
    EXPECT_TRUE(conn.ok());
    if (!conn.ok()) return {};
    EXPECT_TRUE((*conn)->Send(request).ok());
    auto resp = (*conn)->ReadResponse(head, std::chrono::seconds(60));
    EXPECT_TRUE(resp.ok()) << (resp.ok() ? "" : resp.error().message());
    if (!resp.ok()) return {};
    return Reply{resp->status, resp->body, resp->headers};
  }

  // A name counts only at the start of a line: "X-Forwarded-Host: a" does not name Host, as the
  // text neither begins with "Host:" nor holds it right after \r\n. The comparison is
  // case-sensitive, so a test must spell names as Call does or the header is sent twice.
  static bool Names(const std::string& header_lines, const std::string& name) {
    return header_lines.starts_with(name + ":") || header_lines.find("\r\n" + name + ":") != std::string::npos;
  }

  // The port is sent as a JSON string, because the API refuses a number there. Values are pasted
  // in without escaping, so they must hold no quotes or backslashes.
  std::string DbJson(const std::string& name, const std::string& user, const std::string& pass) {
    return "{\"host\":\"127.0.0.1\",\"port\":\"" + std::to_string(db().port()) + "\",\"name\":\"" + name +
           "\",\"user\":\"" + user + "\",\"pass\":\"" + pass + "\"}";
  }
  std::string AdminDb(const std::string& name = "quarnel") {
    return DbJson(name, db().admin_user(), db().admin_password());
  }
  // The values are untidy on purpose: the stored URL must lose its trailing slashes and the admin
  // name its blanks, giving "Boss". The password has exactly the minimum of eight characters. The
  // extra text must begin with a comma, and a field repeated there comes after the built-in one
  // and overrides it.
  std::string FinishBody(const std::string& db_json, const std::string& extra = "") {
    return "{\"db\":" + db_json +
           ",\"listen\":\"127.0.0.1:9999\",\"public_url\":\"https://console.example.com//\","
           "\"system_domain\":\"  Example.COM \",\"admin_user\":\" Boss \",\"admin_password\":\"12345678\"" +
           extra + "}";
  }

  fs::path dir_;
  std::unique_ptr<Server> wizard_;
  // Atomic because the restart callback may run on another thread while the test reads the count.
  std::atomic<int> restarts_{0};
  std::unique_ptr<http::testing::RunningServer> server_;
};

// The version is open to anyone, while status needs the key in the query or in a header. A wrong
// query key is not rescued by a correct header, but an empty query key counts as absent and lets
// the header decide. Refusals carry no-store as well, so a cached 403 cannot hide a later success.
TEST_F(WizardApiTest, KeyRulesOnANetworkListener) {
  Start(/*keyed=*/true);
  const std::string key = wizard_->Token;
  struct Case {
    std::string target;
    std::string headers;
    int status;
  } cases[] = {
      {"/api/setup/version", "", 200},
      {"/api/setup/status", "", 403},
      {"/api/setup/status?key=WRONG-KEY-0000", "", 403},
      {"/api/setup/status?key=" + key, "", 200},
      {"/api/setup/status", "X-Setup-Key: " + key + "\r\n", 200},
      {"/api/setup/status?key=wrong", "X-Setup-Key: " + key + "\r\n", 403},  // the parameter wins
      {"/api/setup/status?key=", "X-Setup-Key: " + key + "\r\n", 200},
  };
  for (const Case& c : cases) {
    Reply r = Call("GET", c.target, "", c.headers);
    EXPECT_EQ(r.status, c.status) << c.target << " " << c.headers;
    EXPECT_EQ(r.headers.Get("Cache-Control"), "no-store") << c.target;
  }
  Reply denied = Call("POST", "/api/setup/test-db", AdminDb());
  EXPECT_EQ(denied.status, 403);
  EXPECT_EQ(denied.body, R"({"error":"setup key required"})");
  Reply status = Call("GET", "/api/setup/status?key=" + key);
  EXPECT_EQ(status.json()["mode"].get<std::string>(), "setup");
  EXPECT_EQ(status.json()["config_path"].get<std::string>(), wizard_->ConfigPath);
}

TEST_F(WizardApiTest, LoopbackListenerAsksForNoKey) {
  wizard_->Listen = "127.0.0.1:8090";
  Start(/*keyed=*/false);
  EXPECT_EQ(Call("GET", "/api/setup/status").status, 200);
  // Answering requests must not create a key file; only EnsureToken does, and an unkeyed start
  // does not call it.
  EXPECT_FALSE(fs::exists(wizard_->tokenPath()));
}

// A missing database is a valid answer, not an error: the login worked and an install can create
// the database. It is reported as ok, not existing and empty, with the schema version at 0 and no
// admin name.
TEST_F(WizardApiTest, TestDbReportsAMissingDatabaseAndRefusesBadInput) {
  Start(false);
  Reply r = Call("POST", "/api/setup/test-db", AdminDb("nosuch"));
  ASSERT_EQ(r.status, 200) << r.body;
  nlohmann::json v = r.json();
  EXPECT_TRUE(v["ok"].get<bool>());
  EXPECT_FALSE(v["db_exists"].get<bool>());
  EXPECT_TRUE(v["empty"].get<bool>());
  EXPECT_FALSE(v["installed"].get<bool>());
  EXPECT_EQ(v["schema_version"].get<int64_t>(), 0);
  EXPECT_EQ(v["admin_user"].get<std::string>(), "");
  EXPECT_FALSE(v["engine_version"].get<std::string>().empty());

  // A field of the wrong JSON type and a body that is not JSON give the same general message, and
  // a user name of blanks counts as missing. A wrong password, an empty one and an unknown user
  // are answered alike, so the reply does not tell which part was wrong.
  struct Case {
    std::string body;
    int status;
    std::string error;
  } cases[] = {
      {R"({"port":5432,"user":"x"})", 400, "bad request"},
      {R"({"ssl":"yes","user":"x"})", 400, "bad request"},
      {R"({"user":"  "})", 400, "an engine admin username is required"},
      {"not json", 400, "bad request"},
      {DbJson("quarnel", db().admin_user(), db().admin_password() + "x"), 400, "wrong user or password"},
      {DbJson("quarnel", db().admin_user(), ""), 400, "wrong user or password"},
      {DbJson("quarnel", "nobody", "secret"), 400, "wrong user or password"},
  };
  for (const Case& c : cases) {
    Reply bad = Call("POST", "/api/setup/test-db", c.body);
    EXPECT_EQ(bad.status, c.status) << c.body;
    EXPECT_EQ(bad.json()["error"].get<std::string>(), c.error) << c.body;
  }
}

// Each body passes the checks before the one it is meant to fail, so the messages also pin their
// order: credentials, password length, domain, install type, database user, and finally password
// hashing. The second body, for example, has no domain either, yet its seven-character password is
// what gets reported.
TEST_F(WizardApiTest, FinishChecksItsInputInOrder) {
  Start(false);
  struct Case {
    std::string body;
    std::string error;
  } cases[] = {
      {R"({"admin_user":" ","admin_password":"12345678"})", "an admin username and password are required"},
      {R"({"admin_user":"a","admin_password":"1234567"})", "the admin password must be at least 8 characters"},
      {R"({"admin_user":"a","admin_password":"12345678","system_domain":" "})",
       "a system domain is required — it becomes the installation's naming root (e.g. control.<domain>)"},
      {R"({"admin_user":"a","admin_password":"12345678","system_domain":"localhost"})",
       "system domain does not look like a valid domain name"},
      {R"({"admin_user":"a","admin_password":"12345678","system_domain":"my_host.com"})",
       "system domain does not look like a valid domain name"},
      {R"({"admin_user":"a","admin_password":"12345678","system_domain":"-a.com"})",
       "system domain does not look like a valid domain name"},
      {R"({"admin_user":"a","admin_password":"12345678","system_domain":"a.c1"})",
       "system domain does not look like a valid domain name"},
      {R"({"admin_user":"a","admin_password":"12345678","system_domain":"a.com","install_type":"big"})",
       "install type must be \"single\" or \"multi\""},
      {R"({"admin_user":"a","admin_password":"12345678","system_domain":"a.com","db":{"user":""}})",
       "an engine admin username is required"},
      {FinishBody(AdminDb(), ",\"admin_password\":\"" + std::string(73, 'x') + "\""),
       "bcrypt: password length exceeds 72 bytes"},
  };
  for (const Case& c : cases) {
    Reply r = Call("POST", "/api/setup/finish", c.body);
    EXPECT_EQ(r.status, 400) << c.body;
    EXPECT_EQ(r.json()["error"].get<std::string>(), c.error) << c.body;
  }
  // No refused request may leave a configuration behind, since its mere presence would stop the
  // wizard from starting again.
  EXPECT_FALSE(fs::exists(wizard_->ConfigPath));
  EXPECT_EQ(restarts_.load(), 0);
}

// Follows one complete install through the reply, the files, the restart and the database. The
// configuration holds a database password, so only its owner may read it, and the setup key file
// is gone because its purpose ended with the install.
TEST_F(WizardApiTest, FinishInstallsWritesThePrivateConfigAndRestarts) {
  wizard_->Listen = "0.0.0.0:8090";
  Start(/*keyed=*/true);
  const std::string q = "?key=" + wizard_->Token;
  Reply r = Call("POST", "/api/setup/finish" + q, FinishBody(AdminDb(), ",\"install_type\":\"single\""));
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_TRUE(r.json()["ok"].get<bool>());
  EXPECT_EQ(r.json()["console"].get<std::string>(), "127.0.0.1:9999");

  struct stat st {};
  ASSERT_EQ(::stat(wizard_->ConfigPath.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_FALSE(fs::exists(wizard_->tokenPath()));
  auto cfg = config::Load(wizard_->ConfigPath);
  ASSERT_TRUE(cfg.ok());
  EXPECT_EQ(cfg->Listen, "127.0.0.1:9999");
  // Trailing slashes are stripped from the public URL, and its https scheme is why cookies are not
  // marked insecure.
  EXPECT_EQ(cfg->PublicURL, "https://console.example.com");
  EXPECT_FALSE(cfg->InsecureCookies);
  EXPECT_EQ(cfg->Engine.User, "quarnel");  // the application login, never the administrator
  EXPECT_EQ(cfg->Engine.DB, "quarnel");
  EXPECT_NE(cfg->Engine.Pass, db().admin_password());
  // The restart may come after the reply, so the count is polled, for at most 100 times 20 ms, or
  // two seconds.
  for (int i = 0; i < 100 && restarts_.load() == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(restarts_.load(), 1);

  // Probing with the stored settings also proves that the generated application login and password
  // really work.
  auto probe = store::Probe(Context::Background(), cfg->Engine);
  ASSERT_TRUE(probe.ok()) << probe.error().message();
  EXPECT_TRUE(probe->Installed);
  EXPECT_EQ(probe->AdminUser, "Boss");

  // Installed now: a wizard started afresh refuses to install over it.
  NewProcess();
  Reply again = Call("POST", "/api/setup/finish?key=" + wizard_->Token, FinishBody(AdminDb()));
  EXPECT_EQ(again.status, 409);
  EXPECT_EQ(again.json()["error"].get<std::string>(),
            "this database is already an Quarnel installation (admin: Boss) — reconnect to it instead of installing "
            "over it");
}

TEST_F(WizardApiTest, ReconnectOntoAnInstalledDatabase) {
  Start(false);
  // Nothing is installed yet, so there is nothing to reconnect to.
  Reply fresh = Call("POST", "/api/setup/reconnect", "{\"db\":" + AdminDb() + "}");
  EXPECT_EQ(fresh.status, 400);
  EXPECT_EQ(fresh.json()["error"].get<std::string>(),
            "this database is not a finished Quarnel install — use a fresh install");

  ASSERT_EQ(Call("POST", "/api/setup/finish", FinishBody(AdminDb())).status, 200);
  auto first = config::Load(wizard_->ConfigPath);
  ASSERT_TRUE(first.ok());
  // With only the configuration removed, the database and the sealing key remain, which is the
  // state that reconnecting is meant for.
  fs::remove(wizard_->ConfigPath);
  NewProcess();

  // With the administrator: a fresh application password goes into the file.
  Reply r = Call("POST", "/api/setup/reconnect", "{\"db\":" + AdminDb() + ",\"listen\":\"\",\"public_url\":\"\"}");
  ASSERT_EQ(r.status, 200) << r.body;
  // An empty listen falls back to the wizard's own Listen. An empty public_url becomes the address
  // the request was sent to, with plain http, and so cookies are marked insecure.
  EXPECT_EQ(r.json()["console"].get<std::string>(), "0.0.0.0:8090");
  auto second = config::Load(wizard_->ConfigPath);
  ASSERT_TRUE(second.ok());
  EXPECT_EQ(second->Engine.User, "quarnel");
  EXPECT_NE(second->Engine.Pass, first->Engine.Pass);
  EXPECT_EQ(second->PublicURL, "http://" + server_->addr());
  EXPECT_TRUE(second->InsecureCookies);
  fs::remove(wizard_->ConfigPath);
  NewProcess();

  // With the application login itself, which may not provision: it is kept.
  Reply own =
      Call("POST", "/api/setup/reconnect", "{\"db\":" + DbJson("quarnel", "quarnel", second->Engine.Pass) + "}");
  ASSERT_EQ(own.status, 200) << own.body;
  auto third = config::Load(wizard_->ConfigPath);
  ASSERT_TRUE(third.ok());
  EXPECT_EQ(third->Engine, second->Engine);
}

// An engine reconnecting from elsewhere must bring the sealing key: without
// it the console could not open the stored secrets and would fail to start.
TEST_F(WizardApiTest, ReconnectRefusesAForeignSealingKey) {
  Start(false);
  ASSERT_EQ(Call("POST", "/api/setup/finish", FinishBody(AdminDb())).status, 200);
  auto cfg = config::Load(wizard_->ConfigPath);
  ASSERT_TRUE(cfg.ok());
  {
    // The console's own store call puts one secret in the database, sealed under the current key.
    // Without a sealed value there would be nothing for a different key to fail on. The block
    // closes the store before the key file is moved.
    auto key = store::LoadSealingKey(wizard_->ConfigPath);
    ASSERT_TRUE(key.ok());
    auto st = store::Open(Context(), cfg->Engine, {SystemTime(), &*key});
    ASSERT_TRUE(st.ok()) << st.error().message();
    ASSERT_FALSE(store::SetSetting(**st, Context(), "session_secret", "c2VjcmV0"));
    (*st)->Close();
  }
  const std::string key_path = store::SealingKeyPath(wizard_->ConfigPath);
  // Renamed, not deleted, so that the right key can be put back for the last step.
  fs::rename(key_path, key_path + ".kept");
  fs::remove(wizard_->ConfigPath);
  NewProcess();

  // The same request is sent three times and only the key file differs: absent, holding other
  // bytes, then the right one. The first two must be refused before a configuration is written.
  const std::string body = "{\"db\":" + AdminDb() + "}";
  Reply missing = Call("POST", "/api/setup/reconnect", body);
  EXPECT_EQ(missing.status, 409) << missing.body;
  EXPECT_NE(missing.json()["error"].get<std::string>().find("sealed under another key: copy the sealing key"),
            std::string::npos)
      << missing.body;
  EXPECT_NE(missing.body.find(key_path), std::string::npos) << missing.body;
  EXPECT_FALSE(fs::exists(key_path)) << "the check creates no key";
  EXPECT_FALSE(fs::exists(wizard_->ConfigPath));

  std::ofstream(key_path) << std::string(32, 'k');
  EXPECT_EQ(Call("POST", "/api/setup/reconnect", body).status, 409) << "a different key";
  EXPECT_FALSE(fs::exists(wizard_->ConfigPath));

  fs::rename(key_path + ".kept", key_path);
  Reply ok = Call("POST", "/api/setup/reconnect", body);
  EXPECT_EQ(ok.status, 200) << ok.body;
  EXPECT_TRUE(fs::exists(wizard_->ConfigPath));
}

TEST_F(WizardApiTest, ApplicationPagesAndTheGoneHandler) {
  Start(false);
  // Unknown paths get the application page with status 200, and so does a GET on an endpoint that
  // acts on POST, so opening it in a browser cannot start an install.
  Reply page = Call("GET", "/no/such/page");
  EXPECT_EQ(page.status, 200);
  EXPECT_EQ(page.headers.Get("Cache-Control"), "no-cache");
  EXPECT_NE(page.body.find("<title>Quarnel installer</title>"), std::string::npos);
  Reply get_finish = Call("GET", "/api/setup/finish");
  EXPECT_EQ(get_finish.status, 200);
  EXPECT_EQ(get_finish.body, page.body);

  auto pos = page.body.find("/assets/");
  ASSERT_NE(pos, std::string::npos);
  // The asset's path is cut from the page, from "/assets/" up to the closing quote, so the test
  // does not depend on the file's name.
  std::string asset = page.body.substr(pos, page.body.find('"', pos) - pos);
  Reply a = Call("GET", asset);
  EXPECT_EQ(a.status, 200) << asset;
  EXPECT_EQ(a.headers.Get("Cache-Control"), "no-store");

  http::ServerOptions opts;
  // GoneHandler needs no Server. It answers 410 under the setup path even for an endpoint that
  // does not exist.
  opts.handler = GoneHandler();
  server_ = std::make_unique<http::testing::RunningServer>(std::move(opts));
  for (const char* target : {"/api/setup/status", "/api/setup/finish", "/api/setup/anything"}) {
    Reply gone = Call("POST", target);
    EXPECT_EQ(gone.status, 410) << target;
    EXPECT_EQ(gone.json()["error"].get<std::string>(), "setup is complete; the installer is disabled");
  }
}

TEST(SetupHostTest, OnlyLoopbackNamesAndTheListenHostWithoutAKey) {
  struct Case {
    std::string listen;
    std::string token;
    std::string host;
    bool served;
  } cases[] = {
      {"127.0.0.1:8090", "", "127.0.0.1:8090", true},
      {"127.0.0.1:8090", "", "127.0.0.1", true},
      {"127.0.0.1:8090", "", "127.3.4.5:1", true},
      {"127.0.0.1:8090", "", "localhost:8090", true},
      {"127.0.0.1:8090", "", "LocalHost:8090", true},
      {"127.0.0.1:8090", "", "[::1]:8090", true},
      {"127.0.0.1:8090", "", "[::1]", true},
      {"127.0.0.1:8090", "", "", true},  // no browser sends a request without one
      {"127.0.0.1:8090", "", "attacker.example:8090", false},
      {"127.0.0.1:8090", "", "attacker.example", false},
      {"127.0.0.1:8090", "", "localhost.attacker.example", false},
      {"127.0.0.1:8090", "", "127.0.0.1.attacker.example:8090", false},
      {"127.0.0.1:8090", "", "10.0.0.5:8090", false},
      {"127.0.0.1:8090", "", "0.0.0.0:8090", false},
      {"127.0.0.1:8090", "", "::1", false},
      {"127.0.0.1:8090", "", "[::1", false},
      {"10.0.0.5:8090", "", "10.0.0.5:8090", true},
      {"10.0.0.5:8090", "", "10.0.0.5", true},
      {"10.0.0.5:8090", "", "10.0.0.6:8090", false},
      {"wizard.example.net:8090", "", "WIZARD.example.net:8090", true},
      {"0.0.0.0:8090", "", "10.0.0.5:8090", false},
      {"0.0.0.0:8090", "", "0.0.0.0:8090", false},
      {"[::]:8090", "", "[::]:8090", false},
      {":8090", "", "127.0.0.1:8090", true},
      {"0.0.0.0:8090", "0K1-ABC-DEF0", "engine.example.net:8090", true},
      {"10.0.0.5:8090", "0K1-ABC-DEF0", "engine.example.net", true},
  };
  for (const Case& c : cases) {
    Server s;
    s.Listen = c.listen;
    s.Token = c.token;
    EXPECT_EQ(s.servesHost(c.host), c.served) << c.listen << " key " << c.token << " Host " << c.host;
  }
}

// A web page the operator visits may post to the wizard on loopback, or have
// its own name rebound to 127.0.0.1; neither may install the engine.
TEST_F(WizardApiTest, RequestsOfOtherSitesAreRefusedWithoutAKey) {
  wizard_->Listen = "127.0.0.1:8090";
  Start(/*keyed=*/false);
  const std::string finish = FinishBody(AdminDb());
  const std::string cross_origin = "cross-origin request blocked";
  const std::string not_json = "the request body must be JSON (Content-Type: application/json)";
  const std::string foreign_host = "the install wizard does not answer to this host name: open the address it printed";
  // Every POST here carries a complete, valid install body, so only the header under test can
  // cause the refusal. The status tells the rule: 403 for the origin, 415 for the content type,
  // 421 for the host name.
  struct Case {
    std::string name, method, path, headers;
    int status;
    std::string error;
  } cases[] = {
      {"cross-site fetch", "POST", "/api/setup/finish", "Sec-Fetch-Site: cross-site\r\n", 403, cross_origin},
      {"same-site sibling", "POST", "/api/setup/finish", "Sec-Fetch-Site: same-site\r\n", 403, cross_origin},
      {"foreign origin", "POST", "/api/setup/finish", "Origin: http://attacker.example\r\n", 403, cross_origin},
      {"opaque origin", "POST", "/api/setup/finish", "Origin: null\r\n", 403, cross_origin},
      {"cross-site reconnect", "POST", "/api/setup/reconnect", "Sec-Fetch-Site: cross-site\r\n", 403, cross_origin},
      {"text body", "POST", "/api/setup/finish", "Content-Type: text/plain;charset=UTF-8\r\n", 415, not_json},
      {"form body", "POST", "/api/setup/finish", "Content-Type: application/x-www-form-urlencoded\r\n", 415, not_json},
      {"multipart body", "POST", "/api/setup/finish", "Content-Type: multipart/form-data; boundary=x\r\n", 415,
       not_json},
      {"json as a parameter", "POST", "/api/setup/finish", "Content-Type: text/plain; x=application/json\r\n", 415,
       not_json},
      {"text to test-db", "POST", "/api/setup/test-db", "Content-Type: text/plain\r\n", 415, not_json},
      {"text to reconnect", "POST", "/api/setup/reconnect", "Content-Type: text/plain\r\n", 415, not_json},
      {"rebound name", "POST", "/api/setup/finish", "Host: attacker.example:8090\r\n", 421, foreign_host},
      {"rebound name reads status", "GET", "/api/setup/status", "Host: attacker.example:8090\r\n", 421, foreign_host},
      {"rebound name loads the page", "GET", "/", "Host: attacker.example\r\n", 421, foreign_host},
  };
  for (const Case& c : cases) {
    Reply r = Call(c.method, c.path, c.method == "POST" ? finish : "", c.headers);
    EXPECT_EQ(r.status, c.status) << c.name << ": " << r.body;
    EXPECT_EQ(r.json().value("error", ""), c.error) << c.name;
  }
  // A body without any type, as a bare client may send it.
  Reply untyped = Send("POST /api/setup/finish HTTP/1.1\r\nHost: " + server_->addr() + "\r\nContent-Length: " +
                       std::to_string(finish.size()) + "\r\nConnection: close\r\n\r\n" + finish);
  EXPECT_EQ(untyped.status, 415) << untyped.body;
  EXPECT_FALSE(fs::exists(wizard_->ConfigPath));
  EXPECT_EQ(restarts_.load(), 0);

  // The wizard's own page, as a browser sends its calls.
  const std::string port = server_->addr().substr(server_->addr().rfind(':'));
  // The very body refused above now installs, which ties the refusals to the headers alone. The
  // origin agrees with the Host, and a charset parameter after application/json is accepted.
  Reply ok = Call("POST", "/api/setup/finish", finish,
                  "Host: localhost" + port + "\r\nOrigin: http://localhost" + port +
                      "\r\nSec-Fetch-Site: same-origin\r\nContent-Type: application/json; charset=utf-8\r\n");
  EXPECT_EQ(ok.status, 200) << ok.body;
  EXPECT_TRUE(fs::exists(wizard_->ConfigPath));
}

// A key lifts the host name rule but not the others: a request from another site is still refused
// with the correct key, and so is a body that is not declared as JSON.
TEST_F(WizardApiTest, AKeyedWizardAnswersAnyNameButNoOtherSite) {
  Start(/*keyed=*/true);
  const std::string key = "X-Setup-Key: " + wizard_->Token + "\r\n";
  EXPECT_EQ(Call("GET", "/api/setup/status", "", key + "Host: engine.example.net:8090\r\n").status, 200);
  Reply cross = Call("POST", "/api/setup/finish", FinishBody(AdminDb()), key + "Sec-Fetch-Site: cross-site\r\n");
  EXPECT_EQ(cross.status, 403);
  EXPECT_EQ(cross.json().value("error", ""), "cross-origin request blocked");
  EXPECT_EQ(Call("POST", "/api/setup/test-db", AdminDb(), key + "Content-Type: text/plain\r\n").status, 415);
  EXPECT_FALSE(fs::exists(wizard_->ConfigPath));
}

TEST_F(WizardApiTest, EveryReplyCarriesTheSecurityHeaders) {
  wizard_->Listen = "127.0.0.1:8090";
  Start(/*keyed=*/false);
  Reply page = Call("GET", "/");
  auto pos = page.body.find("/assets/");
  ASSERT_NE(pos, std::string::npos) << page.body;
  const std::string asset = page.body.substr(pos, page.body.find('"', pos) - pos);
  // One row for each way a reply can come about, because an early refusal or a static asset could
  // easily miss headers that are set only on the normal path.
  struct Case {
    std::string name, method, path, headers;
    int status;
  } cases[] = {
      {"api reply", "GET", "/api/setup/version", "", 200},
      {"application page", "GET", "/", "", 200},
      {"unknown path", "GET", "/no/such/page", "", 200},
      {"asset", "GET", asset, "", 200},
      {"refused body", "POST", "/api/setup/test-db", "Content-Type: text/plain\r\n", 415},
      {"foreign host", "GET", "/api/setup/status", "Host: attacker.example\r\n", 421},
      {"bad request", "POST", "/api/setup/test-db", "", 400},
  };
  auto expectHeaders = [](const Reply& r, const std::string& name) {
    EXPECT_EQ(r.headers.Get("X-Frame-Options"), "DENY") << name;
    EXPECT_EQ(r.headers.Get("Content-Security-Policy"), "frame-ancestors 'none'") << name;
    EXPECT_EQ(r.headers.Get("Referrer-Policy"), "same-origin") << name;
    EXPECT_EQ(r.headers.Get("X-Content-Type-Options"), "nosniff") << name;
  };
  for (const Case& c : cases) {
    Reply r = Call(c.method, c.path, c.method == "POST" ? "not json" : "", c.headers);
    EXPECT_EQ(r.status, c.status) << c.name;
    expectHeaders(r, c.name);
  }
  // GoneHandler is a handler of its own, so its headers need a separate check.
  http::ServerOptions opts;
  opts.handler = GoneHandler();
  server_ = std::make_unique<http::testing::RunningServer>(std::move(opts));
  Reply gone = Call("GET", "/api/setup/status");
  EXPECT_EQ(gone.status, 410);
  expectHeaders(gone, "gone");
}

// The restart window: the first configuration stands until the process is
// replaced, whatever a second finish or a reconnect asks for.
TEST_F(WizardApiTest, AfterASuccessfulFinishEveryFinishAndReconnectIsRefused) {
  Start(/*keyed=*/false);
  ASSERT_EQ(Call("POST", "/api/setup/finish", FinishBody(AdminDb())).status, 200);
  auto first = config::Load(wizard_->ConfigPath);
  ASSERT_TRUE(first.ok());

  const std::string finished = "setup has finished; the engine is restarting into console mode";
  // The second finish names another database and another admin, so had it gone through, the probes
  // below would show it.
  std::string other = FinishBody(AdminDb("other"));
  other.replace(other.find(" Boss "), 6, "Eve");
  // Even a body that is not JSON gets 409 instead of 400, so the finished state is checked before
  // the body is parsed.
  for (const auto& [path, body] : std::vector<std::pair<std::string, std::string>>{
           {"/api/setup/finish", other},
           {"/api/setup/finish", "not json"},
           {"/api/setup/reconnect", "{\"db\":" + AdminDb() + ",\"listen\":\"127.0.0.1:7777\"}"},
       }) {
    Reply r = Call("POST", path, body);
    EXPECT_EQ(r.status, 409) << path << " " << body;
    EXPECT_EQ(r.json().value("error", ""), finished) << path;
  }
  auto kept = config::Load(wizard_->ConfigPath);
  ASSERT_TRUE(kept.ok());
  EXPECT_EQ(kept->Engine, first->Engine);
  EXPECT_EQ(kept->Listen, first->Listen);
  auto installed = store::Probe(Context::Background(), first->Engine);
  ASSERT_TRUE(installed.ok()) << installed.error().message();
  EXPECT_EQ(installed->AdminUser, "Boss");
  auto elsewhere =
      store::Probe(Context::Background(), config::Engine{.Addr = "127.0.0.1:" + std::to_string(db().port()),
                                                         .User = db().admin_user(),
                                                         .Pass = db().admin_password(),
                                                         .DB = "other"});
  ASSERT_TRUE(elsewhere.ok()) << elsewhere.error().message();
  EXPECT_FALSE(elsewhere->DBExists);

  server_.reset();
  wizard_.reset();  // waits for the restart
  EXPECT_EQ(restarts_.load(), 1);
}

// Two finishes at once: the one that waited for the other must not install
// a second time once the first has written the configuration.
TEST_F(WizardApiTest, OfTwoFinishesAtOnceOnlyOneInstalls) {
  Start(/*keyed=*/false);
  // Different database names let the stored configuration tell which request installed.
  std::string bodies[2] = {FinishBody(AdminDb("one")), FinishBody(AdminDb("two"))};
  Reply replies[2];
  {
    // Each thread writes only its own slot, and both join at the end of the block, so the replies
    // are complete before they are read.
    std::jthread a([&] { replies[0] = Call("POST", "/api/setup/finish", bodies[0]); });
    std::jthread b([&] { replies[1] = Call("POST", "/api/setup/finish", bodies[1]); });
  }
  // Unequal truth values mean that exactly one of the two succeeded.
  ASSERT_NE(replies[0].status == 200, replies[1].status == 200) << replies[0].body << " / " << replies[1].body;
  const int winner = replies[0].status == 200 ? 0 : 1;
  EXPECT_EQ(replies[1 - winner].status, 409) << replies[1 - winner].body;
  auto cfg = config::Load(wizard_->ConfigPath);
  ASSERT_TRUE(cfg.ok());
  EXPECT_EQ(cfg->Engine.DB, winner == 0 ? "one" : "two");
}

// The restart must not outlive the Server whose finish started it.
TEST_F(WizardApiTest, TheServerWaitsForTheRestartItStarted) {
  // The stage goes from 0 to 1 when the restart begins and to 2 when it ends. The 200 ms pause
  // between them makes the difference visible: a destructor that did not wait would return before
  // the stage reached 2.
  auto stage = std::make_shared<std::atomic<int>>(0);  // shared: a restart left running would outlive the test
  wizard_->Restart = [stage] {
    stage->store(1);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    stage->store(2);
  };
  Start(/*keyed=*/false);
  ASSERT_EQ(Call("POST", "/api/setup/finish", FinishBody(AdminDb())).status, 200);
  server_.reset();
  wizard_.reset();
  EXPECT_EQ(stage->load(), 2);
}

// Anything present at the path, even an empty file or a directory, keeps the wizard from starting.
// A damaged configuration must not reopen the installer on an engine that is already set up.
TEST(NeedsSetupTest, OnlyAMissingPathStartsTheWizard) {
  fs::path dir = fs::temp_directory_path() / ("needs-setup-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  EXPECT_TRUE(NeedsSetup((dir / "absent.json").string()));
  std::ofstream(dir / "present.json") << "";
  EXPECT_FALSE(NeedsSetup((dir / "present.json").string()));
  EXPECT_FALSE(NeedsSetup(dir.string()));
  fs::remove_all(dir);
}

}  // namespace
}  // namespace quarnel::setup

namespace quarnel::setup {
namespace {

// The probe program replaces its own image, and each of its two lives leaves a file in the
// directory. Equal process ids show a replacement and not a new child, and "closed" shows that a
// descriptor was not carried over.
TEST(ReexecTest, ReplacesTheImageKeepingPidAndArgumentsAndClosingDescriptors) {
  fs::path dir = fs::temp_directory_path() / ("reexec-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir);
  const std::string probe = SETUP_REEXEC_PROBE;
  // The command goes through a shell, so neither path may contain blanks. The program name, the
  // directory and the extra argument make up the count of 3 expected below.
  const std::string cmd = probe + " " + dir.string() + " extra-arg";
  ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;

  std::string first_pid, second_pid, argc_and_arg, arg, fd_state;
  std::ifstream(dir / "first") >> first_pid;
  std::ifstream second(dir / "second");
  ASSERT_TRUE(second.good());
  // The fields are read by position and split at blanks, so this order must match what the probe
  // writes.
  second >> second_pid >> argc_and_arg >> arg >> fd_state;
  EXPECT_EQ(first_pid, second_pid);
  EXPECT_EQ(argc_and_arg, "3");
  EXPECT_EQ(arg, "extra-arg");
  EXPECT_EQ(fd_state, "closed");
  fs::remove_all(dir);
}

}  // namespace
}  // namespace quarnel::setup
