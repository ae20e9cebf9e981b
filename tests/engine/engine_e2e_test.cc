// The engine binary end to end: console start-up writes its secrets once,
// serves the console API, refuses and drains on SIGTERM, and the
// maintenance subcommands print what they promise.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <optional>
#include <regex>
#include <sstream>
#include <thread>

#include "auth/password.h"
#include "base/context.h"
#include "base/encoding.h"
#include "base/format.h"
#include "base/openssl.h"
#include "base/process.h"
#include "base/strings.h"
#include "base/time_source.h"
#include "config/config.h"
#include "control/testing_fleet.h"
#include "dovrin-db-clients/dovrindb.h"
#include "dovrin-db-clients/literal.h"
#include "enroll/store.h"
#include "fleet/nodes_store.h"
#include "http/client.h"
#include "http/testing_server.h"
#include "jobs/store.h"
#include "orgs/store.h"
#include "orgs/testing_objects.h"
#include "store/conn_ops.h"
#include "store/events.h"
#include "store/migrations.h"
#include "store/settings.h"
#include "store/store.h"
#include "testing/bundles.h"
#include "testing/dovrindb_server.h"
#include "testing/wait.h"
#include "users/store.h"

namespace quarnel {
namespace {

namespace fs = std::filesystem;
using http::testing::RawConn;
using std::chrono::milliseconds;

// Each test runs the built engine as a child process and judges it from outside, by exit status,
// log files, HTTP replies and database rows. SetUp creates an empty database and writes c.json, so
// a test that needs the schema calls Migrate first, then seeds rows, calls StartConsole and ends
// the run with Stop. Engine owns the process and its output files, RequestAt speaks HTTP to a
// console, and EngineFleet opens the same database to enrol agents for the control listener.
// Progress is seen by polling logs, replies and rows, each wait with a limit.
std::string readFile(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream ss;
  // A file that is missing or empty yields an empty string and no error, so a log can be polled
  // before the child has written to it.
  ss << in.rdbuf();
  return ss.str();
}

// One run of the binary in a directory; stdout and stderr go to files.
class Engine {
 public:
  // out_ is declared before err_ and is therefore initialised first: it takes the next number and
  // err_ reuses it, so the third run writes run3.out and run3.err. Swapping the two members would
  // split the pair over two numbers.
  Engine(const fs::path& dir, std::vector<std::string> args, std::map<std::string, std::string> env = {})
      : out_(dir / ("run" + std::to_string(++runs_) + ".out")), err_(dir / ("run" + std::to_string(runs_) + ".err")) {
    // An environment variable of this name wins over the macro of the same name that was compiled
    // in.
    const char* build = std::getenv("QUARNEL_BUILD_DIR");
    quarnel::ProcessOptions opts;
    opts.argv = {std::string(build ? build : QUARNEL_BUILD_DIR) + "/cmd/quarnel-engine/quarnel-engine"};
    opts.argv.insert(opts.argv.end(), args.begin(), args.end());
    opts.dir = dir.string();
    opts.out = quarnel::Stdio::File(out_.string());
    opts.err = quarnel::Stdio::File(err_.string());
    // An empty map leaves opts.env unset. Otherwise a full list is built: inherited entries whose
    // name is overridden are left out and the overrides appended, so each overridden name occurs
    // once, with the new value.
    if (!env.empty()) {
      std::vector<std::string> merged;
      for (char** e = environ; *e != nullptr; ++e) {
        std::string_view kv(*e);
        if (!env.contains(std::string(kv.substr(0, kv.find('='))))) merged.emplace_back(kv);
      }
      for (const auto& [k, v] : env) merged.push_back(k + "=" + v);
      opts.env = std::move(merged);
    }
    auto proc = quarnel::Process::Start(opts);
    if (proc.ok()) {
      proc_ = std::move(*proc);
    } else {
      // A failed start is stored as an ended run: with status_ at 127 Wait returns at once without
      // touching proc_, and Err gives the start error in place of a log.
      start_error_ = proc.error().message();
      status_ = 127;
    }
  }

  // The exit status (128 + the signal when killed by one), or -1 when it did
  // not end within timeout.
  int Wait(milliseconds timeout = milliseconds(60000)) {
    auto end = std::chrono::steady_clock::now() + timeout;
    // The process is asked before the clock is, so even a timeout of 0 looks once. Once the status
    // is known it is kept, and later calls answer from it.
    while (status_ < 0) {
      if (auto st = proc_.TryWait()) {
        status_ = st->signal != 0 ? 128 + st->signal : st->code;
        break;
      }
      // Giving up leaves the child running; a later call can still collect its status.
      if (std::chrono::steady_clock::now() > end) return -1;
      std::this_thread::sleep_for(milliseconds(20));
    }
    return status_;
  }
  // Waits until stderr holds text (false when the process ended first).
  bool WaitFor(std::string_view text, milliseconds timeout = milliseconds(60000)) {
    auto end = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < end) {
      if (Err().find(text) != std::string::npos) return true;
      // The log is read once more after the end is noticed, because the child may have written the
      // text between the read above and its exit. So a process that has ended still gives true
      // when its log holds the text.
      if (Wait(milliseconds(0)) >= 0) return Err().find(text) != std::string::npos;
      std::this_thread::sleep_for(milliseconds(20));
    }
    return false;
  }
  void Signal(int sig) { (void)proc_.Signal(sig); }
  std::string Out() const { return readFile(out_); }
  std::string Err() const { return start_error_.empty() ? readFile(err_) : start_error_; }

 private:
  // Counts the runs of the whole test program, not of one directory, so a restarted engine gets
  // fresh files and its log holds no line from the run before.
  static inline int runs_ = 0;
  fs::path out_, err_;
  quarnel::Process proc_;  // killed and reaped when the test is done with it
  std::string start_error_;
  // Negative as long as the end has not been seen; Wait and WaitFor both rely on that.
  int status_ = -1;
};

struct Reply {
  int status = 0;
  http::Headers headers;
  std::string body;
};

// The binary gets its settings from the file, not from cfg_, so a test that changes cfg_ has to
// call WriteConfig again before it starts a run.
class EngineE2ETest : public testing::DovrinDbTest {
 protected:
  void SetUp() override {
    DovrinDbTest::SetUp();
    // A fatal failure in the base SetUp returns from that function alone; without this check the
    // code below would go on to use a database server that may not be there.
    if (HasFatalFailure()) return;
    // mkdtemp replaces the X's in place, so it needs a writable buffer and not a temporary.
    std::string tmpl = (fs::temp_directory_path() / "quarnel-e2e-XXXXXX").string();
    dir_ = ::mkdtemp(tmpl.data());
    cfg_.Engine = {
        .Addr = db().addr(), .User = db().admin_user(), .Pass = db().admin_password(), .DB = "quarnel", .TLS = false};
    cfg_.Listen = http::testing::FreeLoopbackAddr();
    cfg_.ControlListen = http::testing::FreeLoopbackAddr();
    cfg_.PublicURL = "http://127.0.0.1:8090";
    // Connects to the database named after the admin user, since quarnel does not exist until the
    // statement below has run.
    auto admin = Dial(db().admin_user());
    ASSERT_TRUE(admin.ok()) << admin.error().message();
    ASSERT_TRUE((*admin)->Exec(ctx_, "CREATE DATABASE quarnel").ok());
    WriteConfig();
  }
  void TearDown() override {
    // The overload with an error code keeps a failed removal from throwing out of TearDown.
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  void WriteConfig() { ASSERT_TRUE(config::Save((dir_ / "c.json").string(), cfg_).ok()); }

  void Migrate() { Migrate(cfg_); }
  // Applies the schema from the test process, without the binary. As in the other void helpers, a
  // failed ASSERT ends just this function: the test is marked failed but its next line still runs.
  void Migrate(const config::Config& cfg) {
    // The sink drops its text, so the returned Error is the sole report of trouble.
    log::Logger quiet(std::make_shared<log::TextHandler>(log::Level::kError, [](std::string_view) {}));
    Error err = store::Migrate(ctx_, quiet, cfg.Engine);
    ASSERT_TRUE(err.ok()) << err.message();
  }

  Result<std::unique_ptr<dovrindb::Conn>> Dial(const std::string& database) {
    dovrindb::Config c;
    c.Addr = db().addr();
    c.User = db().admin_user();
    c.Pass = db().admin_password();
    c.DB = database;
    return dovrindb::Connect(ctx_, c);
  }

  // skey -> x_rev of every row of settings.
  std::map<std::string, int64_t> SettingRevisions() {
    // Used to tell whether a start wrote to settings: comparing two of these maps shows added and
    // removed keys as well as rows whose revision moved. EXPECT is used since ASSERT cannot stand
    // in a function that returns a value.
    std::map<std::string, int64_t> out;
    auto c = Dial("quarnel");
    EXPECT_TRUE(c.ok());
    if (!c.ok()) return out;
    auto rs = (*c)->Query(ctx_, "SELECT skey, x_rev FROM settings");
    EXPECT_TRUE(rs.ok()) << rs.error().message();
    if (!rs.ok()) return out;
    for (const auto& row : rs->Rows) out[std::get<std::string>(row[0])] = dovrindb::AsInt64(row[1]);
    return out;
  }

  // Gives "" alike for a failed connection, a failed read and an empty value. The connection has
  // no sealing key, so a sealed setting also reads as "".
  std::string Setting(const std::string& key) {
    auto c = Dial("quarnel");
    if (!c.ok()) return "";
    auto s = store::getSetting(ctx_, **c, key);
    return s.ok() ? s->value : "";
  }

  // Writes behind the engine's back. The tests call it while no console is running, so the next
  // start is the first to see the value.
  void SetSetting(const std::string& key, const std::string& value) {
    auto c = Dial("quarnel");
    ASSERT_TRUE(c.ok());
    ASSERT_TRUE(store::setSetting(ctx_, **c, key, value).ok());
  }

  // Adds the account straight to the database: the schema must be in place, but no engine has to
  // run.
  void CreateAdmin(const std::string& password, const std::string& database = "quarnel") {
    auto c = Dial(database);
    ASSERT_TRUE(c.ok());
    auto hash = auth::HashPassword(password);
    ASSERT_TRUE(hash.ok());
    store::Store st(**c, {SystemTime()});
    Error err = users::UserStore(st).CreateUser(ctx_, "admin", "admin@example.com", "Admin", "admin", *hash, "test");
    ASSERT_TRUE(err.ok()) << err.message();
  }

  // config_file names a configuration in the test's directory whose console
  // listens on listen ("": cfg_'s).
  std::unique_ptr<Engine> StartConsole(std::map<std::string, std::string> env = {},
                                       const std::string& config_file = "c.json", std::string listen = "") {
    if (listen.empty()) listen = cfg_.Listen;
    auto e = std::make_unique<Engine>(dir_, std::vector<std::string>{"-config", config_file}, std::move(env));
    EXPECT_TRUE(e->WaitFor("msg=\"quarnel-engine listening\"")) << e->Err();
    // The log line alone does not prove that the socket accepts yet, so the address is dialled up
    // to 500 times, 20 ms apart, about 10 s in all. When that runs out the engine is returned
    // anyway and the test's first request shows the failure.
    for (int i = 0; i < 500; ++i) {
      if (RawConn::Dial(listen).ok()) break;
      std::this_thread::sleep_for(milliseconds(20));
    }
    return e;
  }

  // Ends a console run with SIGTERM and returns its status.
  int Stop(Engine& e) {
    e.Signal(SIGTERM);
    return e.Wait();
  }

  // For commands that end by themselves. The output is read after the wait; a command still
  // running after 60 s gives -1 and is killed when e goes out of scope.
  int Run(std::vector<std::string> args, std::string* out = nullptr, std::string* err = nullptr) {
    Engine e(dir_, std::move(args));
    int status = e.Wait();
    if (out) *out = e.Out();
    if (err) *err = e.Err();
    return status;
  }

  Result<Reply> Request(const std::string& method, const std::string& path, const std::string& body = "",
                        const std::string& cookie = "") {
    return RequestAt(cfg_.Listen, method, path, body, cookie);
  }
  // A manual run of job `key`, followed until it has ended; its operation.
  nlohmann::json RunJobToEnd(const std::string& key, const std::string& request_id, const std::string& cookie) {
    auto run = Request("POST", "/api/jobs/" + key + "/run", R"({"request_id":")" + request_id + R"("})", cookie);
    EXPECT_TRUE(run.ok() && run->status == 202) << (run.ok() ? run->body : run.error().message());
    if (!run.ok() || run->status != 202) return nlohmann::json();
    const std::string location(run->headers.Get("Location"));
    nlohmann::json op;
    // Either final state ends the polling, so a failed job shows up at once in the caller's check
    // of status instead of using up the time limit. The last body read is what the caller gets.
    EXPECT_TRUE(testing::Eventually([&] {
      auto r = Request("GET", location, "", cookie);
      if (!r.ok() || r->status != 200) return false;
      op = nlohmann::json::parse(r->body)["operation"];
      return op["status"] == "succeeded" || op["status"] == "failed";
    })) << op;
    return op;
  }
  // Registers job `key` with its first scheduled run a day away, so that
  // only the test's manual run does its work.
  void HoldJobOffSchedule(dovrindb::Conn& c, const std::string& key, std::chrono::milliseconds interval) {
    // Has to run before the console starts, or the job could fire on its own first. The row is
    // created before the update because the update moves only a row that exists. The shift is
    // 86,400,000 ms, which is 24 hours.
    store::Store st(c, {SystemTime()});
    ASSERT_TRUE(jobs::JobStore(st).EnsureJob(ctx_, key, interval).ok());
    const int64_t due = NowMillis() + 86'400'000;
    ASSERT_TRUE(c.Exec(ctx_, Format("UPDATE jobs SET next_due_ms = %d WHERE jkey = %s", due, dovrindb::Lit(key))).ok());
  }
  // from: the local address to send from ("": the system's).
  Result<Reply> RequestAt(const std::string& addr, const std::string& method, const std::string& path,
                          const std::string& body = "", const std::string& cookie = "", const std::string& from = "") {
    auto conn = RawConn::Dial(addr, {.from = from});
    if (!conn.ok()) return conn.error();
    // Every request has a connection of its own and asks for it to be closed, so these calls leave
    // no idle connections behind. Cookie and content headers are sent just when there is something
    // to put in them.
    std::string req = method + " " + path + " HTTP/1.1\r\nHost: " + addr + "\r\nConnection: close\r\n";
    if (!cookie.empty()) req += "Cookie: " + cookie + "\r\n";
    if (!body.empty())
      req += "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n";
    req += "\r\n" + body;
    // An Error is true when it holds a failure, so this returns early only if sending failed.
    if (Error err = (*conn)->Send(req)) return err;
    auto r = (*conn)->ReadResponse(false, milliseconds(15000));
    if (!r.ok()) return r.error();
    return Reply{r->status, r->headers, r->body};
  }

  // Stores what the test extension ext_id answers to verb, through its
  // "call" verb on the engine at addr; the reply's status (0: no reply).
  int SetAnswer(const std::string& addr, const std::string& cookie, const std::string& ext_id, const std::string& verb,
                const std::string& value) {
    // verb is encoded as a JSON string, but value is pasted in as it is and must be valid JSON
    // itself. For http_request and {"body":"terms"} the stored entry has the key
    // "reply:http_request" and that object as its value.
    auto r = RequestAt(addr, "POST", "/api/marketplace/installed/" + ext_id + "/invoke",
                       R"({"verb":"call","payload":{"calls":[{"ns":"data@1","op":"put","payload":{"key":)" +
                           json::Encode("reply:" + verb) + R"(,"value":)" + value + "}}]}}",
                       cookie);
    EXPECT_TRUE(r.ok() && r->status == 200) << (r.ok() ? r->body : r.error().message());
    return r.ok() ? r->status : 0;
  }

  // The session cookie of a successful sign-in, or "".
  std::string SignIn(const std::string& user, const std::string& password, std::string addr = "",
                     const std::string& from = "") {
    if (addr.empty()) addr = cfg_.Listen;
    // User and password go into the JSON unescaped, so neither may hold a quote or a backslash.
    auto r = RequestAt(addr, "POST", "/api/auth/login",
                       "{\"username\":\"" + user + "\",\"password\":\"" + password + "\"}", "", from);
    if (!r.ok() || r->status != 200) return "";
    std::string set = std::string(r->headers.Get("Set-Cookie"));
    // Keeps what a Cookie header sends back: "name=value; Path=/" becomes "name=value". Without a
    // semicolon the whole text stays.
    return set.substr(0, set.find(';'));
  }

  Context ctx_ = Context::Background();
  fs::path dir_;
  config::Config cfg_;
};

// Settings that must exist after the first start. Not all of them are sealed: the certificates and
// server_cert_host can be read without the key, while the session secret and the two private keys
// cannot.
constexpr const char* kSecrets[] = {"session_secret",  "ca_cert_pem",    "ca_key_pem",
                                    "server_cert_pem", "server_key_pem", "server_cert_host"};

TEST_F(EngineE2ETest, FirstStartWritesTheSecretsOnceAndStopsCleanly) {
  Migrate();
  auto first = StartConsole();
  int status = Stop(*first);
  EXPECT_EQ(status, 0) << first->Err();
  std::string log = first->Err();
  size_t draining = log.find("msg=\"service draining\" grace=30s");
  EXPECT_NE(draining, std::string::npos) << log;
  // The search begins at the draining line, so it proves the order of the two messages as well as
  // their presence.
  EXPECT_NE(log.find("msg=\"service drain complete\"", draining), std::string::npos) << log;

  auto after_first = SettingRevisions();
  // The notifications job's position moves with the events, not with start-up.
  after_first.erase("mail.cursor");
  for (const char* key : kSecrets) EXPECT_TRUE(after_first.count(key)) << key;
  for (const char* key : {"public_url", "log_level"}) EXPECT_TRUE(after_first.count(key)) << key;
  // Empty in the file: not seeded.
  EXPECT_FALSE(after_first.count("sentry_dsn"));
  // The secrets are sealed: the database alone does not hold them.
  auto c = Dial("quarnel");
  ASSERT_TRUE(c.ok());
  for (const char* key : {"session_secret", "ca_key_pem", "server_key_pem"}) {
    auto raw = store::getSetting(ctx_, **c, key);
    EXPECT_FALSE(raw.ok()) << key << " reads without the sealing key";
  }
  // The sealing key lies beside the configuration under the configuration's name plus a suffix,
  // which is why EngineFleet::Open is given the path of c.json.
  EXPECT_TRUE(fs::exists(dir_ / "c.json.secret-key"));
  // Install commands cannot work without an agent to hand out: said once.
  const std::string no_agent = "msg=\"no agent binary to hand out;";
  EXPECT_NE(log.find(no_agent + " install commands fail until quarnel-agent-linux-x86_64 is put there\" dir=" +
                     (dir_ / "agents").string()),
            std::string::npos)
      << log;
  // The first and the last occurrence are the same one, so the message was logged exactly once;
  // the check above has ruled out that it is absent.
  EXPECT_EQ(log.find(no_agent), log.rfind(no_agent));

  // With a file of the expected name in place the second start must not log the warning. Its
  // content does not matter for that.
  fs::create_directories(dir_ / "agents");
  std::ofstream(dir_ / "agents" / "quarnel-agent-linux-x86_64") << "agent";
  auto second = StartConsole();
  EXPECT_EQ(Stop(*second), 0) << second->Err();
  EXPECT_EQ(second->Err().find(no_agent), std::string::npos) << second->Err();
  auto after_second = SettingRevisions();
  after_second.erase("mail.cursor");
  // Equal maps mean that the second start neither added a setting nor wrote one again, secrets
  // included.
  EXPECT_EQ(after_second, after_first);
}

TEST_F(EngineE2ETest, NewSystemDomainReissuesTheServerCertificateAndKeepsTheRoot) {
  Migrate();
  auto first = StartConsole();
  ASSERT_EQ(Stop(*first), 0) << first->Err();
  // Both are read while no engine runs and before the domain changes, to compare with what the
  // next start leaves.
  std::string root = Setting("ca_cert_pem"), cert = Setting("server_cert_pem");
  ASSERT_FALSE(root.empty());

  SetSetting("system_domain", "example.com");
  auto second = StartConsole();
  ASSERT_EQ(Stop(*second), 0) << second->Err();
  EXPECT_EQ(Setting("ca_cert_pem"), root);
  std::string renewed = Setting("server_cert_pem");
  EXPECT_NE(renewed, cert);
  // The setting lists the names that the certificate was issued for, joined by "|". The last two
  // follow from the system_domain written above.
  EXPECT_EQ(Setting("server_cert_host"), "127.0.0.1|127.0.0.1|localhost|control.example.com|example.com");

  // This is the root as read before the domain changed. Checking the new certificate against it
  // shows that a client which trusts the old root still accepts the engine.
  std::ofstream(dir_ / "root.pem") << root;
  std::ofstream(dir_ / "server.pem") << renewed;
  // The sslserver purpose also makes openssl check that the certificate may be used by a TLS
  // server. Both output streams go to the file so that a failure can be printed.
  std::string verify = "openssl verify -purpose sslserver -CAfile " + (dir_ / "root.pem").string() + " " +
                       (dir_ / "server.pem").string() + " > " + (dir_ / "verify.txt").string() + " 2>&1";
  EXPECT_EQ(std::system(verify.c_str()), 0) << readFile(dir_ / "verify.txt");
  std::string names = "openssl x509 -noout -ext subjectAltName -in " + (dir_ / "server.pem").string() + " > " +
                      (dir_ / "names.txt").string() + " 2>&1";
  ASSERT_EQ(std::system(names.c_str()), 0) << readFile(dir_ / "names.txt");
  std::string san = readFile(dir_ / "names.txt");
  // Looks into the certificate itself, since the setting compared above merely records the names.
  for (const char* name : {"IP Address:127.0.0.1", "DNS:localhost", "DNS:control.example.com", "DNS:example.com"}) {
    EXPECT_NE(san.find(name), std::string::npos) << name << " in " << san;
  }
}

TEST_F(EngineE2ETest, ServesTheConsoleAPIAndTheLayers) {
  Migrate();
  CreateAdmin("first-password");
  // The variable is set for the /test-only/throw route that is called further down.
  auto e = StartConsole({{"QUARNEL_TEST_ONLY_ROUTES", "1"}});

  auto me = Request("GET", "/api/me");
  ASSERT_TRUE(me.ok()) << me.error().message();
  EXPECT_EQ(me->status, 401);
  // Even a refused API reply must not be cached.
  EXPECT_EQ(me->headers.Get("Cache-Control"), "no-store");

  std::string cookie = SignIn("admin", "first-password");
  ASSERT_FALSE(cookie.empty()) << e->Err();
  auto users = Request("GET", "/api/users", "", cookie);
  ASSERT_TRUE(users.ok());
  EXPECT_EQ(users->status, 200) << users->body;
  EXPECT_NE(users->body.find("\"username\":\"admin\""), std::string::npos) << users->body;

  for (const char* method : {"GET", "POST", "DELETE"}) {
    auto gone = Request(method, "/api/setup/status");
    ASSERT_TRUE(gone.ok());
    EXPECT_EQ(gone->status, 410) << method;
    EXPECT_EQ(std::string(TrimSpace(gone->body)), "{\"error\":\"setup is complete; the installer is disabled\"}")
        << method;
    EXPECT_EQ(gone->headers.Get("Cache-Control"), "no-store");
  }

  // A handler that throws is answered 500 and the engine keeps serving.
  for (int i = 0; i < 2; ++i) {
    auto boom = Request("GET", "/test-only/throw");
    ASSERT_TRUE(boom.ok());
    EXPECT_EQ(boom->status, 500);
    EXPECT_EQ(boom->body, "internal error\n");
  }
  auto again = Request("GET", "/api/users", "", cookie);
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(again->status, 200);

  // The console's page is no API reply, so no-store must not be set on it.
  auto root = Request("GET", "/");
  ASSERT_TRUE(root.ok());
  EXPECT_NE(root->headers.Get("Cache-Control"), "no-store");

  EXPECT_EQ(Stop(*e), 0) << e->Err();
}

// One client keeping thousands of connections alive from one address gets
// its share of the console's cap and no more: each newcomer of its own
// takes the place of its oldest idle one, and another address signs in.
TEST_F(EngineE2ETest, IdleConnectionsFromOneAddressLeaveTheConsoleToOthers) {
  Migrate();
  CreateAdmin("first-password");
  auto e = StartConsole();
  std::vector<std::unique_ptr<RawConn>> held;
  int answered = 0;
  for (int i = 0; i < 4200; ++i) {
    auto conn = RawConn::Dial(cfg_.Listen, {.from = "127.0.0.2"});
    ASSERT_TRUE(conn.ok()) << i << ": " << conn.error().message();
    // No "Connection: close" is sent, so after its answer each connection stays open and idle.
    // That makes it one the engine may close in favour of a newer one.
    ASSERT_FALSE((*conn)->Send("GET /api/me HTTP/1.1\r\nHost: t\r\n\r\n"));
    if ((*conn)->ReadResponse(false, milliseconds(15000)).ok()) ++answered;
    held.push_back(std::move(*conn));
  }
  EXPECT_EQ(answered, 4200);
  // All 4200 requests were answered, and the oldest connection is the first that had to give way.
  EXPECT_TRUE(held.front()->WaitClosed(milliseconds(15000)));
  EXPECT_FALSE(SignIn("admin", "first-password", "", "127.0.0.3").empty());
  held.clear();
  EXPECT_EQ(Stop(*e), 0);
}

TEST_F(EngineE2ETest, DrainRefusesNewRequestsAndAHeldOneForcesTheEnd) {
  Migrate();
  // The second variable shortens the grace from 30 s to 1.5 s, so the held request outlasts it
  // without a long test.
  auto e = StartConsole({{"QUARNEL_TEST_ONLY_ROUTES", "1"}, {"QUARNEL_TEST_ONLY_SHUTDOWN_GRACE_MS", "1500"}});
  auto held = RawConn::Dial(cfg_.Listen);
  ASSERT_TRUE(held.ok());
  ASSERT_TRUE((*held)->Send("GET /test-only/hold HTTP/1.1\r\nHost: t\r\n\r\n").ok());
  // Waiting for this text makes sure that the handler is already busy when the signal comes.
  EXPECT_NE((*held)->ReadFor(milliseconds(500)).find("holding"), std::string::npos);

  // This connection is opened and half its request sent before the signal. The headers are
  // finished only after draining has begun, so the engine gets a complete request on an accepted
  // connection while it drains and must answer 503.
  auto late = RawConn::Dial(cfg_.Listen);
  ASSERT_TRUE(late.ok());
  ASSERT_TRUE((*late)->Send("GET /api/me HTTP/1.1\r\n").ok());
  // Gives the engine time to accept the connection and read the first part before it is told to
  // stop.
  std::this_thread::sleep_for(milliseconds(200));
  e->Signal(SIGTERM);
  ASSERT_TRUE(e->WaitFor("msg=\"service draining\"")) << e->Err();
  // A second signal changes nothing.
  e->Signal(SIGINT);
  ASSERT_TRUE((*late)->Send("Host: t\r\n\r\n").ok());
  auto refused = (*late)->ReadResponse();
  ASSERT_TRUE(refused.ok()) << refused.error().message();
  EXPECT_EQ(refused->status, 503);
  EXPECT_EQ(refused->headers.Get("Retry-After"), "1");
  EXPECT_EQ(refused->headers.Get("Cache-Control"), "no-store");
  EXPECT_EQ(refused->body, "Service is restarting. Retry shortly.\n");

  // The held request is still open when the grace runs out, so the run ends with status 1 and must
  // not claim a complete drain.
  EXPECT_EQ(e->Wait(), 1) << e->Err();
  std::string log = e->Err();
  EXPECT_NE(log.find("msg=\"service stopped\" err=\"shutdown incomplete; unfinished operations retain their durable "
                     "ownership\""),
            std::string::npos)
      << log;
  EXPECT_EQ(log.find("service drain complete"), std::string::npos);
  EXPECT_TRUE((*held)->WaitClosed(milliseconds(3000)));
}

// An agent of the running engine: a node enrolled in its database with a
// certificate from the engine's own root, and a client presenting it.
struct EngineAgent {
  fleet::Node node;
  std::unique_ptr<http::Client> client;
  std::string base;

  // The context has no deadline, so a call ends with a reply, a connection error or the client's
  // own timeout of 40 s set in Enrol.
  Result<http::ClientResponse> Call(const std::string& method, const std::string& path, std::string body = "") {
    http::ClientRequest req;
    req.method = method;
    req.url = base + path;
    req.body = std::move(body);
    return client->Do(Context::Background(), req);
  }
};

// The running engine's store and authority, for enrolling agents straight
// in its database.
struct EngineFleet {
  // The store keeps a pointer to this key. Members are destroyed from last to first, so declaring
  // key before store lets it outlive the store.
  std::optional<sealed::Key> key;
  std::unique_ptr<store::Store> store;
  std::optional<control::testing::TestFleet> fleet;
  std::string control_base;

  static Result<std::unique_ptr<EngineFleet>> Open(const Context& ctx, const config::Config& cfg,
                                                   const std::string& config_path) {
    auto f = std::make_unique<EngineFleet>();
    // Reads a key file that a console start writes, so the engine must have been started with this
    // configuration before.
    Result<sealed::Key> key = store::LoadSealingKey(config_path);
    if (!key.ok()) return key.error();
    f->key.emplace(*key);
    // The key is already in its final place: f is on the heap and is handed out as a pointer, so
    // the address passed here stays valid.
    Result<std::unique_ptr<store::Store>> st = store::Open(ctx, cfg.Engine, {SystemTime(), &*f->key});
    if (!st.ok()) return st.error();
    f->store = std::move(*st);
    Result<enroll::StoredCA> stored = enroll::EnrollmentStore(*f->store).LoadCA(ctx);
    if (!stored.ok()) return stored.error();
    // A found flag of false is no read error; it means that the database holds no root yet, and no
    // agent could be enrolled from it.
    if (!stored->found) return Errorf("the engine has made no authority");
    Result<control::testing::TestFleet> fleet = control::testing::TestFleet::FromRoot({stored->CertPEM, stored->KeyPEM});
    if (!fleet.ok()) return fleet.error();
    f->fleet.emplace(std::move(*fleet));
    f->control_base = "https://" + cfg.ControlListen;
    return f;
  }

  // Enrols without the bootstrap requests, by writing the node to the store and issuing its
  // certificate here. The client presents that certificate and checks the engine against the same
  // root.
  Result<EngineAgent> Enrol(const Context& ctx, const std::string& name) {
    control::testing::NodeCert cert;
    Result<quarnel::fleet::Node> node = fleet->Enroll(ctx, *store, name, cert);
    if (!node.ok()) return node.error();
    http::ClientOptions co;
    co.tls = *control::testing::ClientFor(fleet->pool(), cert);
    // Longer than the polls the tests hold open (up to 25 s), so the engine ends a poll before the
    // client gives up.
    co.timeout = std::chrono::seconds(40);
    return EngineAgent{*node, std::make_unique<http::Client>(std::move(co)), control_base};
  }
};

TEST_F(EngineE2ETest, TheControlListenerServesEnrolledNodesAndDeliversConsoleCommands) {
  Migrate();
  CreateAdmin("first-password");
  // An idle poll would last 20 s, twice the 10 s allowed for delivery below. A reply within that
  // time is therefore caused by the command and not by the poll running out.
  auto e = StartConsole({{"QUARNEL_TEST_ONLY_POLL_BUDGET_MS", "20000"}});
  ASSERT_TRUE(e->WaitFor("msg=\"control listener\"")) << e->Err();

  Result<std::unique_ptr<EngineFleet>> fleet = EngineFleet::Open(ctx_, cfg_, (dir_ / "c.json").string());
  ASSERT_TRUE(fleet.ok()) << fleet.error().message();
  Result<EngineAgent> first = (*fleet)->Enrol(ctx_, "edge-1");
  Result<EngineAgent> second = (*fleet)->Enrol(ctx_, "edge-2");
  ASSERT_TRUE(first.ok() && second.ok());
  EngineAgent& a = *first;
  EngineAgent& reissued = *second;
  // A new token makes the certificate that edge-2 already holds outdated, while edge-1's stays
  // current. The Error is false on success.
  ASSERT_FALSE(quarnel::fleet::NodeStore(*(*fleet)->store, {}).ReissueToken(ctx_, "hash", 1, "alice", reissued.node));

  Result<http::ClientResponse> report = a.Call("POST", "/agent/report", R"({"agent_version":"1.0.0"})");
  ASSERT_TRUE(report.ok()) << report.error().message();
  EXPECT_EQ(report->status, 200);
  EXPECT_EQ(report->body, "{\"ok\":true,\"desired_generation\":0}\n");
  Result<http::ClientResponse> refused = reissued.Call("POST", "/agent/report", "{}");
  ASSERT_TRUE(refused.ok());
  // The 403 comes as an HTTP reply, so the TLS handshake still accepted the certificate; it is
  // refused afterwards because it is no longer the node's current one.
  EXPECT_EQ(refused->status, 403);
  EXPECT_EQ(refused->body, "certificate is not the node's current one\n");

  // A command queued through the console reaches the waiting poll at once.
  std::string cookie = SignIn("admin", "first-password");
  ASSERT_FALSE(cookie.empty());
  // The poll blocks, so it runs on its own thread while the test queues the command. If an ASSERT
  // leaves the test early, the future's destructor waits for the call to end, and a is still alive
  // then because it was declared earlier.
  auto poll = std::async(std::launch::async, [&a] { return a.Call("GET", "/agent/commands"); });
  // A timeout is the wanted result: after half a second the engine is still holding the request.
  ASSERT_EQ(poll.wait_for(milliseconds(500)), std::future_status::timeout);
  auto queued = Request("POST", "/api/nodes/" + a.node.ID + "/power", R"({"action":"reset"})", cookie);
  ASSERT_TRUE(queued.ok());
  ASSERT_EQ(queued->status, 200) << queued->body;
  ASSERT_EQ(poll.wait_for(milliseconds(10000)), std::future_status::ready);
  Result<http::ClientResponse> delivered = poll.get();
  ASSERT_TRUE(delivered.ok());
  EXPECT_EQ(delivered->status, 200);
  EXPECT_NE(delivered->body.find("\"action\":\"reset\""), std::string::npos) << delivered->body;

  EXPECT_EQ(Stop(*e), 0) << e->Err();
}

TEST_F(EngineE2ETest, TheBuiltJobsAreListedAndAManualRunSucceeds) {
  Migrate();
  CreateAdmin("first-password");
  auto e = StartConsole();
  std::string cookie = SignIn("admin", "first-password");
  ASSERT_FALSE(cookie.empty());
  auto jobs = [&] {
    auto r = Request("GET", "/api/jobs", "", cookie);
    EXPECT_TRUE(r.ok() && r->status == 200);
    return nlohmann::json::parse(r.ok() ? r->body : "", nullptr, false)["jobs"];
  };
  std::vector<std::string> keys;
  for (const auto& j : jobs()) keys.push_back(j["key"].get<std::string>());
  // The order is compared too; the check of last_summary below takes liveness from index 1.
  EXPECT_EQ(keys,
            (std::vector<std::string>{"command-sweeper", "liveness", "billing-cycle", "addon-recovery", "org-purge",
                                      "job-history", "notifications", "transfer-gc"}));

  auto run = Request("POST", "/api/jobs/liveness/run", R"({"request_id":"r1"})", cookie);
  ASSERT_TRUE(run.ok());
  ASSERT_EQ(run->status, 202) << run->body;
  const std::string id = nlohmann::json::parse(run->body)["operation"]["id"];
  const std::string location(run->headers.Get("Location"));
  EXPECT_EQ(location, "/api/jobs/liveness/operations/" + id);
  nlohmann::json op;
  EXPECT_TRUE(testing::Eventually([&] {
    auto r = Request("GET", location, "", cookie);
    if (!r.ok() || r->status != 200) return false;
    op = nlohmann::json::parse(r->body)["operation"];
    return op["status"] == "succeeded";
  })) << op;
  // The database is fresh and no node was created, hence the zeros.
  EXPECT_EQ(op["summary"], "0 node(s) tracked, 0 edge(s) recorded");
  // The list must show the result of the finished run as well, not just the operation's own page.
  EXPECT_EQ(jobs()[1]["last_summary"], "0 node(s) tracked, 0 edge(s) recorded");
  EXPECT_EQ(Stop(*e), 0) << e->Err();
}

TEST_F(EngineE2ETest, ABillingCycleRunIssuesASeededSubscriptionsFirstInvoice) {
  Migrate();
  {
    auto c = Dial("quarnel");
    ASSERT_TRUE(c.ok());
    // The period began one second ago and billed_through_ms is 0, so nothing has been billed and
    // the first monthly period is open. That leaves one invoice for the run to issue.
    const int64_t started = NowMillis() - 1000;
    for (const std::string& stmt : {
             std::string("INSERT INTO organizations (org_id, name, kind, status, created, updated, credit_mode, "
                         "credit_limit_minor, credit_policy_set) VALUES ('org_1','Org','customer','active',1,1,"
                         "'unlimited',0,1)"),
             std::string("INSERT INTO plans (plan_id, owner_org, base_plan_id, name, is_base, status, head_revision, "
                         "created, updated, group_id) VALUES ('plan_1','','','Plan',0,'active',1,1,1,'pg_1')"),
             std::string("INSERT INTO plan_revisions (rev_key, plan_id, revision, effective_from, spec, created) "
                         "VALUES ('plan_1:1','plan_1',1,1,'{\"settings\":{\"billing_type\":\"paid\","
                         "\"recurrent_fee_minor\":900,\"period_unit\":\"month\",\"period_size\":1},"
                         "\"resources\":[]}',1)"),
             Format("INSERT INTO subscriptions (sub_id, owner_org, payer_org, plan_id, plan_revision, currency, "
                    "status, billed, period_start, created, updated, billed_through_ms) VALUES ('sub_1','org_1',"
                    "'org_1','plan_1',1,'USD','active',1,%d,%d,%d,0)",
                    started, started, started),
         }) {
      ASSERT_TRUE((*c)->Exec(ctx_, stmt).ok()) << stmt;
    }
    // Not due on its schedule during the test: only the manual run bills.
    HoldJobOffSchedule(**c, "billing-cycle", std::chrono::hours(6));
  }
  CreateAdmin("first-password");
  auto e = StartConsole();
  std::string cookie = SignIn("admin", "first-password");
  ASSERT_FALSE(cookie.empty());
  const nlohmann::json op = RunJobToEnd("billing-cycle", "b1", cookie);
  EXPECT_EQ(op["status"], "succeeded") << op;
  // The exact count shows that the run billed the first period and did not go on to a later one.
  EXPECT_EQ(op["summary"], "issued 1 invoice(s)");
  EXPECT_EQ(Stop(*e), 0) << e->Err();
}

TEST_F(EngineE2ETest, AnOrgPurgeRunAnonymizesAnOrganisationPastItsRetention) {
  Migrate();
  {
    auto c = Dial("quarnel");
    ASSERT_TRUE(c.ok());
    // Closed 31 days ago against a retention of 30, so the organisation is one day over. 31 *
    // 86,400,000 is 2,678,400,000, more than a 32-bit int holds, hence the int64_t.
    const std::string org = Format(
        "INSERT INTO organizations (org_id, name, kind, tax_identity, status, created, updated, closed_ms, purged_ms) "
        "VALUES ('org_0000000000000000gone','Gone','customer','','closed',1,1,%d,0)",
        NowMillis() - 31 * int64_t{86'400'000});
    ASSERT_TRUE((*c)->Exec(ctx_, org).ok());
    // Not due on its schedule during the test: only the manual run purges.
    HoldJobOffSchedule(**c, "org-purge", std::chrono::hours(24));
  }
  SetSetting("org_purge_after_days", "30");
  CreateAdmin("first-password");
  auto e = StartConsole();
  std::string cookie = SignIn("admin", "first-password");
  ASSERT_FALSE(cookie.empty());
  const nlohmann::json op = RunJobToEnd("org-purge", "p1", cookie);
  EXPECT_EQ(op["status"], "succeeded") << op;
  EXPECT_EQ(op["summary"], "anonymized 1 closed organization(s) past 30 days (0 failed)");
  EXPECT_EQ(Stop(*e), 0) << e->Err();
  auto c = Dial("quarnel");
  ASSERT_TRUE(c.ok());
  auto name = (*c)->Query(ctx_, "SELECT name FROM organizations WHERE org_id='org_0000000000000000gone'");
  ASSERT_TRUE(name.ok() && !name->Rows.empty());
  // The new name ends with the last eight characters of the id: org_0000000000000000gone gives
  // 0000gone.
  EXPECT_EQ(std::get<std::string>(name->Rows[0][0]), "Closed organization 0000gone");
}

TEST_F(EngineE2ETest, AMailEventWakesTheNotificationsJob) {
  Migrate();
  auto e = StartConsole();
  // The first run starts the cursor at its now.
  ASSERT_TRUE(testing::Eventually([&] { return !Setting("mail.cursor").empty(); })) << e->Err();
  auto c = Dial("quarnel");
  ASSERT_TRUE(c.ok());
  store::Store st(**c, {SystemTime()});
  // Counts the finished runs that saw exactly one mail event and skipped it. A failed query counts
  // as none, so the polling below simply tries again.
  auto mailRuns = [&] {
    auto rs = (*c)->Query(ctx_, "SELECT summary FROM job_operations WHERE job_key = 'notifications'");
    int n = 0;
    for (const auto& row : rs.ok() ? rs->Rows : std::vector<dovrindb::Row>{}) {
      if (std::get<std::string>(row[0]).find(", 1 mail event(s), 0 sent, 1 skipped") != std::string::npos) ++n;
    }
    return n;
  };
  // Appended through the test's own connection, so the engine, a separate process, has to learn of
  // it from the database.
  ASSERT_FALSE(store::AppendEvent(st, ctx_, {"invoice.issued", "invoice", "inv_woken", "test", "", "", {}}));
  // The job's interval is 30 s: a run well before it is the wake's.
  const auto appended = std::chrono::steady_clock::now();
  // One run and not more: the event must not be handled a second time.
  EXPECT_TRUE(testing::Eventually([&] { return mailRuns() == 1; }, milliseconds(20000))) << e->Err();
  const auto waited = std::chrono::duration_cast<milliseconds>(std::chrono::steady_clock::now() - appended);
  std::cerr << "notifications ran " << waited.count() << " ms after the event was appended\n";
  EXPECT_EQ(Stop(*e), 0) << e->Err();
}

TEST_F(EngineE2ETest, APollInFlightAtShutdownEndsWithinTheGrace) {
  Migrate();
  auto e =
      StartConsole({{"QUARNEL_TEST_ONLY_POLL_BUDGET_MS", "3000"}, {"QUARNEL_TEST_ONLY_SHUTDOWN_GRACE_MS", "15000"}});
  ASSERT_TRUE(e->WaitFor("msg=\"control listener\"")) << e->Err();
  Result<std::unique_ptr<EngineFleet>> fleet = EngineFleet::Open(ctx_, cfg_, (dir_ / "c.json").string());
  ASSERT_TRUE(fleet.ok()) << fleet.error().message();
  Result<EngineAgent> enrolled = (*fleet)->Enrol(ctx_, "edge-1");
  ASSERT_TRUE(enrolled.ok()) << enrolled.error().message();
  EngineAgent& a = *enrolled;

  auto poll = std::async(std::launch::async, [&a] { return a.Call("GET", "/agent/commands"); });
  ASSERT_EQ(poll.wait_for(milliseconds(500)), std::future_status::timeout);
  auto signalled = std::chrono::steady_clock::now();
  e->Signal(SIGTERM);
  Result<http::ClientResponse> resp = poll.get();
  ASSERT_TRUE(resp.ok()) << resp.error().message();
  // 204 is the ordinary reply of a poll without a command, so the agent gets a proper answer and
  // not a cut connection.
  EXPECT_EQ(resp->status, 204);
  EXPECT_EQ(e->Wait(milliseconds(15000)), 0) << e->Err();
  EXPECT_LT(std::chrono::steady_clock::now() - signalled, std::chrono::seconds(15));
  EXPECT_NE(e->Err().find("service drain complete"), std::string::npos) << e->Err();
}

// With a browser's streams and an agent's poll open, a stop neither waits
// out the 25 s poll nor the 30 s grace: the held requests end at once.
TEST_F(EngineE2ETest, HeldStreamsAndPollsEndAtOnceOnShutdown) {
  Migrate();
  CreateAdmin("first-password");
  auto e = StartConsole();
  ASSERT_TRUE(e->WaitFor("msg=\"control listener\"")) << e->Err();
  Result<std::unique_ptr<EngineFleet>> fleet = EngineFleet::Open(ctx_, cfg_, (dir_ / "c.json").string());
  ASSERT_TRUE(fleet.ok()) << fleet.error().message();
  Result<EngineAgent> enrolled = (*fleet)->Enrol(ctx_, "edge-1");
  ASSERT_TRUE(enrolled.ok()) << enrolled.error().message();
  EngineAgent& a = *enrolled;

  std::string cookie = SignIn("admin", "first-password");
  ASSERT_FALSE(cookie.empty());
  std::vector<std::unique_ptr<RawConn>> streams;
  for (const std::string& path : {"/api/nodes/" + a.node.ID + "/stream", std::string("/api/stream")}) {
    auto conn = RawConn::Dial(cfg_.Listen);
    ASSERT_TRUE(conn.ok());
    ASSERT_TRUE((*conn)->Send("GET " + path + " HTTP/1.1\r\nHost: " + cfg_.Listen + "\r\nCookie: " + cookie + "\r\n\r\n").ok());
    std::string head;
    // A stream has no end, so the head is gathered in pieces until the content type shows up, for
    // at most 200 reads of 100 ms, about 20 s.
    for (int i = 0; i < 200 && head.find("text/event-stream") == std::string::npos; ++i) {
      head += (*conn)->ReadFor(milliseconds(100));
    }
    ASSERT_NE(head.find("text/event-stream"), std::string::npos) << path << ": " << head;
    // Kept in the vector so that the connection stays open until the engine closes it.
    streams.push_back(std::move(*conn));
  }
  auto poll = std::async(std::launch::async, [&a] { return a.Call("GET", "/agent/commands"); });
  ASSERT_EQ(poll.wait_for(milliseconds(500)), std::future_status::timeout);

  auto signalled = std::chrono::steady_clock::now();
  // SIGINT here, where other tests use SIGTERM: both must start the same drain.
  e->Signal(SIGINT);
  Result<http::ClientResponse> resp = poll.get();
  ASSERT_TRUE(resp.ok()) << resp.error().message();
  EXPECT_EQ(resp->status, 204);
  // The engine has to end the streams itself; the test never closes them.
  for (auto& conn : streams) EXPECT_TRUE(conn->WaitClosed(milliseconds(20000)));
  EXPECT_EQ(e->Wait(milliseconds(40000)), 0) << e->Err();
  // Well below the poll's 25 s and the grace's 30 s, with room for a loaded machine.
  EXPECT_LT(std::chrono::steady_clock::now() - signalled, std::chrono::seconds(20)) << e->Err();
  EXPECT_NE(e->Err().find("service drain complete"), std::string::npos) << e->Err();
  EXPECT_EQ(e->Err().find("shutdown incomplete"), std::string::npos) << e->Err();
}

// What an operator's first look at compute providers gets from a fresh
// engine: no providers, and a binding that names no extension refused.
TEST_F(EngineE2ETest, AFreshEngineListsNoComputeProvidersAndRefusesAnOriginWithout) {
  Migrate();
  CreateAdmin("first-password");
  auto e = StartConsole();
  const std::string cookie = SignIn("admin", "first-password");
  ASSERT_FALSE(cookie.empty()) << e->Err();
  auto providers = Request("GET", "/api/compute/providers", "", cookie);
  ASSERT_TRUE(providers.ok());
  EXPECT_EQ(providers->status, 200);
  // The body ends in a newline, which is trimmed before the comparison.
  EXPECT_EQ(std::string(TrimSpace(providers->body)), R"({"providers":[]})");
  auto node = Request("POST", "/api/nodes", R"({"name":"web-1"})", cookie);
  ASSERT_TRUE(node.ok());
  ASSERT_EQ(node->status, 200) << node->body;
  const std::string id = nlohmann::json::parse(node->body)["node"]["id"];
  // ext_id is left out on purpose of the case: the ref alone does not say whose server it is, and
  // the engine answers with the store's error and status 400.
  auto origin = Request("PUT", "/api/nodes/" + id + "/origin", R"({"provider_ref":"srv-1"})", cookie);
  ASSERT_TRUE(origin.ok());
  EXPECT_EQ(origin->status, 400);
  EXPECT_EQ(std::string(TrimSpace(origin->body)), R"({"error":"store: extension not installed"})");
  EXPECT_EQ(Stop(*e), 0) << e->Err();
}

// An operator registers a zone bound to an account and then tries to
// remove the account: the engine refuses, naming the zone.
TEST_F(EngineE2ETest, AnAccountAZoneUsesIsNotRemoved) {
  Migrate();
  CreateAdmin("first-password");
  auto e = StartConsole();
  const std::string cookie = SignIn("admin", "first-password");
  ASSERT_FALSE(cookie.empty()) << e->Err();
  // The test sets up neither the extension x nor the account a. The reference held by the zone is
  // enough to block the removal.
  auto zone = Request("POST", "/api/dns/zones", R"({"zone":"example.com","provider_ext":"x","provider_account":"a"})",
                      cookie);
  ASSERT_TRUE(zone.ok());
  ASSERT_EQ(zone->status, 200) << zone->body;
  const std::string id = nlohmann::json::parse(zone->body)["zone_id"];
  auto refused = Request("DELETE", "/api/providers/x/accounts/a", "", cookie);
  ASSERT_TRUE(refused.ok());
  EXPECT_EQ(refused->status, 409);
  // The whole body is compared: all three lists are present, and those without entries are empty
  // arrays, not null.
  EXPECT_EQ(nlohmann::json::parse(refused->body),
            nlohmann::json({{"error",
                             "this account is still referenced by 1 DNS zone \u2014 "
                             "rebind them to another account first"},
                            {"references",
                             {{"zones", {{{"id", id}, {"name", "example.com"}}}},
                              {"nodes", nlohmann::json::array()},
                              {"offers", nlohmann::json::array()}}}}));
  EXPECT_EQ(Stop(*e), 0) << e->Err();
}

TEST_F(EngineE2ETest, ResetPasswordPrintsAPasswordThatSignsIn) {
  Migrate();
  // The spaces around the name must be stripped before the lookup, and the printed text shows the
  // bare name.
  CreateAdmin("old-password");
  std::string out, err;
  ASSERT_EQ(Run({"-config", "c.json", "reset-password", "  admin "}, &out, &err), 0) << err;
  std::smatch m;
  // regex_match has to cover all of stdout, so nothing else may be printed. The password is 16
  // characters from a set that leaves out l, o, I, O, 0 and 1, which are easily confused.
  ASSERT_TRUE(
      std::regex_match(out, m,
                       std::regex("\nNew password for admin:\n\n  ([a-km-np-zA-HJ-NP-Z2-9]{16})\n\nIt is active "
                                  "now; existing sessions are signed out — log in again.\n")))
      << out;
  std::string password = m[1];
  EXPECT_EQ(err.find(password), std::string::npos) << "the password is not logged";

  auto e = StartConsole();
  // The printed password must work and the old one must have stopped working.
  EXPECT_FALSE(SignIn("admin", password).empty());
  EXPECT_TRUE(SignIn("admin", "old-password").empty());
  EXPECT_EQ(Stop(*e), 0);
}

// Customer logins added through the store sign in to the running engine
// while their organisation is active.
TEST_F(EngineE2ETest, CustomerLoginsSignInWhileTheirOrganisationIsActive) {
  Migrate();
  auto c = Dial("quarnel");
  ASSERT_TRUE(c.ok());
  store::Store st(**c, {SystemTime()});
  accounts::OrgStore orgs(st);
  const orgs::testing::OrgObjects org_objects(st);
  const orgs::LoginStore& logins = org_objects.logins;
  auto hash = auth::HashPassword("customer-password");
  ASSERT_TRUE(hash.ok());
  auto active = orgs.CreateOrganization(ctx_, "Active Ltd", "customer", "test");
  auto suspended = orgs.CreateOrganization(ctx_, "Paused Ltd", "customer", "test");
  ASSERT_TRUE(active.ok() && suspended.ok());
  // Stored with capitals and used in lower case further down, which shows that sign-in does not
  // depend on the case of the address.
  ASSERT_TRUE(logins.AddOrgLogin(ctx_, *active, "Ann@Active.test", "Ann", "owner", *hash, "test").ok());
  ASSERT_TRUE(logins.AddOrgLogin(ctx_, *suspended, "bob@paused.test", "Bob", "owner", *hash, "test").ok());
  // The login is added first and the organisation suspended after it, so the account exists and
  // its password is right when it is refused.
  ASSERT_TRUE(orgs.SetOrgStatus(ctx_, *suspended, "suspended", "test").ok());

  auto e = StartConsole();
  // Sent directly and not through SignIn, which returns "" for every failure and would hide the
  // status and the message.
  auto refused = Request("POST", "/api/auth/login", R"({"username":"bob@paused.test","password":"customer-password"})");
  ASSERT_TRUE(refused.ok());
  EXPECT_EQ(refused->status, 403);
  EXPECT_EQ(nlohmann::json::parse(refused->body)["error"], "this account is suspended \u2014 contact the vendor");
  // A refused sign-in must not hand out a session.
  EXPECT_EQ(refused->headers.Get("Set-Cookie"), "");

  std::string cookie = SignIn("ann@active.test", "customer-password");
  ASSERT_FALSE(cookie.empty());
  auto me = Request("GET", "/api/me", "", cookie);
  ASSERT_TRUE(me.ok());
  ASSERT_EQ(me->status, 200) << me->body;
  EXPECT_EQ(nlohmann::json::parse(me->body)["org_id"], *active);
  EXPECT_EQ(nlohmann::json::parse(me->body)["user"]["role"], "customer");
  EXPECT_EQ(Stop(*e), 0) << e->Err();
}

TEST_F(EngineE2ETest, SubcommandTextsAndStatuses) {
  Migrate();
  struct Case {
    std::vector<std::string> args;
    int status;
    // A part of stderr that must appear; the rest of the log is not compared.
    std::string err_has;
  };
  // Status 2 is for a command that the binary does not know, 1 for one that it knows but refuses.
  // A username of spaces counts as missing, and the name Ghost is quoted back in the case it was
  // typed in.
  const Case cases[] = {
      {{"reset-password"},
       1,
       "msg=reset-password err=\"usage: quarnel-engine -config <file> reset-password <username>\""},
      {{"reset-password", "   "}, 1, "usage: quarnel-engine -config <file> reset-password <username>"},
      {{"reset-password", "Ghost"}, 1, "msg=reset-password err=\"no console account uses the username \\\"Ghost\\\"\""},
      {{"job-runtime"},
       1,
       "msg=job-runtime err=\"only the local runtime remains — the Temporal companion is archived "
       "(quarnel-cp/quarnel-workflow)\""},
      {{"job-runtime", "temporal"}, 1, "only the local runtime remains"},
      {{"job-definition", "two"}, 1, "msg=job-definition err="},
      {{"unknown-thing"}, 2, "unknown command \"unknown-thing\""},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args{"-config", "c.json"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    std::string out, err;
    EXPECT_EQ(Run(args, &out, &err), c.status) << ::testing::PrintToString(c.args) << err;
    EXPECT_NE(err.find(c.err_has), std::string::npos) << ::testing::PrintToString(c.args) << err;
    EXPECT_EQ(out, "");
  }
}

TEST_F(EngineE2ETest, JobSubcommandsWriteTheSweeperRow) {
  Migrate();
  auto c = Dial("quarnel");
  ASSERT_TRUE(c.ok());
  store::Store st(**c, {SystemTime()});
  auto run = [&](std::vector<std::string> args, std::string* err) {
    args.insert(args.begin(), {"-config", "c.json"});
    return Run(args, nullptr, err);
  };
  // Returns the first column of the first row, so it serves for revisions as well as counts. -1
  // stands for a failed query or no row, which no count can be.
  auto count = [&](const std::string& stmt) {
    auto rs = (*c)->Query(ctx_, stmt);
    return rs.ok() && !rs->Rows.empty() ? dovrindb::AsInt64(rs->Rows[0][0]) : -1;
  };
  std::string err;
  // No console has run on this database, so the sweeper's row does not exist yet.
  EXPECT_EQ(run({"job-runtime", "local"}, &err), 1);
  EXPECT_NE(err.find("store: no such job"), std::string::npos) << err;

  ASSERT_TRUE(jobs::JobStore(st).EnsureJob(ctx_, "command-sweeper", std::chrono::seconds(60)).ok());
  // Events and revision are noted before two commands that set what the row already holds. Both
  // must succeed and leave the two numbers as they were.
  int64_t events = count("SELECT count(*) FROM events");
  const std::string rev = "SELECT x_rev FROM jobs WHERE jkey = 'command-sweeper'";
  int64_t written = count(rev);
  EXPECT_EQ(run({"job-runtime", "local"}, &err), 0) << err;
  EXPECT_EQ(run({"job-definition", "1"}, &err), 0) << err;
  EXPECT_EQ(count("SELECT count(*) FROM events"), events);
  EXPECT_EQ(count(rev), written) << "an unchanged setting is not written";
  // "2" is a valid number, so this refusal comes from the store, unlike that of the word "two",
  // which is no number at all.
  EXPECT_EQ(run({"job-definition", "2"}, &err), 1);
  EXPECT_NE(err.find("store: invalid plan spec"), std::string::npos) << err;

  // Puts the row on the other runtime directly. The switch back is refused until UpdateJobConfig
  // has been called with false; then it succeeds and leaves one event, the first of its type,
  // since the unchanged calls above recorded none.
  ASSERT_TRUE((*c)->Exec(ctx_, "UPDATE jobs SET execution_runtime = 'temporal' WHERE jkey = 'command-sweeper'").ok());
  EXPECT_EQ(run({"job-runtime", "local"}, &err), 1);
  EXPECT_NE(err.find("store: operation changed or has already started; refresh before acting"), std::string::npos)
      << err;
  ASSERT_TRUE(jobs::JobStore(st).UpdateJobConfig(ctx_, "command-sweeper", false, 60, "test").ok());
  EXPECT_EQ(run({"job-runtime", "local"}, &err), 0) << err;
  EXPECT_EQ(count("SELECT count(*) FROM events WHERE event_type = 'job.runtime_changed'"), 1);
}

// "job-definition" checks its number before it connects; "job-runtime"
// connects first, so an unreachable database is what it reports.
TEST_F(EngineE2ETest, JobDefinitionIsCheckedBeforeConnectingJobRuntimeAfter) {
  // Nothing is expected to listen on port 1, so any attempt to connect fails, and whether
  // "connect" appears in the log tells which check came first.
  cfg_.Engine.Addr = "127.0.0.1:1";
  WriteConfig();
  std::string err;
  // "1x" starts with a digit but is no whole number, so it must be refused without an attempt to
  // connect.
  EXPECT_EQ(Run({"-config", "c.json", "job-definition", "1x"}, nullptr, &err), 1);
  EXPECT_NE(err.find("msg=job-definition"), std::string::npos) << err;
  EXPECT_EQ(err.find("connect"), std::string::npos) << err;
  EXPECT_EQ(Run({"-config", "c.json", "job-definition", "1"}, nullptr, &err), 1);
  EXPECT_NE(err.find("connect"), std::string::npos) << err;
  // Even "temporal", which is refused by its name alone on a reachable database, must report the
  // connection here.
  for (const char* word : {"temporal", "local"}) {
    EXPECT_EQ(Run({"-config", "c.json", "job-runtime", word}, nullptr, &err), 1);
    EXPECT_NE(err.find("msg=job-runtime"), std::string::npos) << err;
    EXPECT_NE(err.find("connect"), std::string::npos) << err;
    EXPECT_EQ(err.find("only the local runtime remains"), std::string::npos) << err;
  }
  EXPECT_EQ(Run({"-config", "c.json", "job-runtime"}, nullptr, &err), 1);
  EXPECT_NE(err.find("connect"), std::string::npos) << err;
}

TEST_F(EngineE2ETest, UnmigratedDatabaseGetsTheSchemaGuidance) {
  // Migrate is left out, so the database exists but has no schema and counts as version 0.
  Engine e(dir_, {"-config", "c.json"});
  EXPECT_EQ(e.Wait(), 1);
  // The text holds the version that the binary needs, so this number has to change whenever the
  // schema version does.
  EXPECT_NE(e.Err().find("\n  quarnel-engine — the database schema is behind\n    schema version:  0   (this engine "
                         "needs 111)\n\n  Apply the pending migrations deliberately:\n\n      quarnel-engine -config "
                         "c.json migrate\n\n"),
            std::string::npos)
      << e.Err();
  // The run ends before the service is started, so the service's own closing message must be
  // absent.
  EXPECT_EQ(e.Err().find("service stopped"), std::string::npos);
}

TEST_F(EngineE2ETest, ConsoleAddressInUseEndsWithTheBindError) {
  Migrate();
  auto first = StartConsole();
  // Runs with the same c.json and therefore the same listen address, which the first engine still
  // holds.
  Engine second(dir_, {"-config", "c.json"});
  EXPECT_EQ(second.Wait(), 1);
  EXPECT_NE(second.Err().find("msg=\"service stopped\""), std::string::npos) << second.Err();
  EXPECT_EQ(Stop(*first), 0);
}

TEST_F(EngineE2ETest, WithoutAConfigurationTheWizardServesOnTheListenFlag) {
  std::string addr = http::testing::FreeLoopbackAddr();
  Engine e(dir_, {"-config", "new.json", "-listen", addr});
  ASSERT_TRUE(e.WaitFor("open http://" + addr)) << e.Err();
  EXPECT_NE(e.Err().find("quarnel-engine — no config at new.json, running the install wizard"), std::string::npos);
  EXPECT_EQ(e.Err().find("?key="), std::string::npos) << "loopback needs no key";
  bool served = false;
  // As in StartConsole, the message may come before the socket accepts; 250 tries of 20 ms allow
  // about 5 s.
  for (int i = 0; i < 250 && !served; ++i) {
    served = RawConn::Dial(addr).ok();
    if (!served) std::this_thread::sleep_for(milliseconds(20));
  }
  EXPECT_TRUE(served);
  e.Signal(SIGTERM);
  // Any exit status will do here; -1 would mean that the wizard was still running after the
  // signal.
  EXPECT_NE(e.Wait(), -1);
  // Stopping the wizard before it is completed must not leave a configuration behind, or the next
  // start would take it for an installed engine.
  EXPECT_FALSE(fs::exists(dir_ / "new.json"));
}

TEST_F(EngineE2ETest, APendingNodeFetchesItsCheckedScriptAndEnrols) {
  Migrate();
  CreateAdmin("first-password");
  // A small script takes the agent's place. The version 0.3.98 expected from /api/agent/latest at
  // the end has no other source than this file.
  const std::string agent = "#!/bin/sh\necho 'quarnel-agent 0.3.98'\n";
  fs::create_directories(dir_ / "agents");
  std::ofstream(dir_ / "agents" / "quarnel-agent-linux-x86_64") << agent;
  fs::permissions(dir_ / "agents" / "quarnel-agent-linux-x86_64", fs::perms(0755));
  auto c = Dial("quarnel");
  ASSERT_TRUE(c.ok());
  store::Store st(**c, {SystemTime()});
  Result<fleet::EnrollToken> token = fleet::GenerateEnrollToken();
  ASSERT_TRUE(token.ok());
  // The node is stored with the token's hash, while the URL and the enrolment below carry the
  // token itself.
  Result<fleet::Node> node = fleet::NodeStore(st, {}).CreateNode(ctx_, "edge-1", token->Hash, 0, 1, "", "", "test");
  ASSERT_TRUE(node.ok()) << node.error().message();
  auto e = StartConsole();

  auto script = Request("GET", "/bootstrap/install/" + token->Token);
  ASSERT_TRUE(script.ok());
  EXPECT_EQ(script->status, 200) << script->body;
  EXPECT_NE(script->body.find("NODE_ID='" + node->ID + "'"), std::string::npos) << script->body;
  // The script carries the checksum of the very file that the engine hands out, so an installing
  // machine can compare its download.
  EXPECT_NE(script->body.find("'linux-x86_64') AGENT_SHA256='" + ossl::Sha256Hex(agent) + "'"), std::string::npos);
  auto binary = Request("GET", "/bootstrap/agent/linux-x86_64");
  ASSERT_TRUE(binary.ok());
  EXPECT_EQ(binary->body, agent);

  // Makes a P-256 key in the test's directory and prints a signing request for it, which becomes
  // csr.output. The second "sh" fills $0, so the directory arrives as $1 and needs no quoting
  // inside the script.
  RunResult csr = RunProgram({.argv = {"sh", "-c",
                                       "openssl ecparam -name prime256v1 -genkey -noout -out \"$1/agent.key\" && "
                                       "openssl req -new -key \"$1/agent.key\" -subj /CN=agent",
                                       "sh", dir_.string()},
                              .env = std::nullopt,
                              .dir = "",
                              .timeout = std::nullopt});
  ASSERT_FALSE(csr.error) << csr.output;
  const std::string body = "{\"node_id\":\"" + node->ID + "\",\"token\":\"" + token->Token +
                           "\",\"device_fp\":\"d\",\"csr_b64\":\"" + Base64Encode(csr.output) + "\"}";
  auto first = Request("POST", "/bootstrap/enroll", body);
  ASSERT_TRUE(first.ok());
  ASSERT_EQ(first->status, 200) << first->body;
  // An agent whose first reply was lost may send the same request again; it must get the same
  // certificate, not an error or a second one.
  auto again = Request("POST", "/bootstrap/enroll", body);
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(again->status, 200) << again->body;
  EXPECT_EQ(again->body, first->body) << "the same certificate again";
  // The token no longer fetches the script once the node is enrolled, although the repeated
  // enrolment above was still answered.
  auto spent = Request("GET", "/bootstrap/install/" + token->Token);
  ASSERT_TRUE(spent.ok());
  EXPECT_EQ(spent->status, 404);

  std::string cookie = SignIn("admin", "first-password");
  auto latest = Request("GET", "/api/agent/latest", "", cookie);
  ASSERT_TRUE(latest.ok());
  EXPECT_EQ(latest->status, 200) << latest->body;
  EXPECT_NE(latest->body.find("\"version\":\"0.3.98\""), std::string::npos) << latest->body;
  EXPECT_EQ(Stop(*e), 0) << e->Err();
}


TEST_F(EngineE2ETest, AnInstalledBundleServesItsPrefixAndOutlivesARestart) {
  Result<trust::Signer> key = testing::DevReleaseKey();
  // The bundle is signed with the development key. Where that key is not available the test is
  // skipped, not failed.
  if (!key.ok()) GTEST_SKIP() << "the build embeds a release key of its own";
  Migrate();
  CreateAdmin("admin-password-1");
  auto engine = StartConsole();
  std::string cookie = SignIn("admin", "admin-password-1");
  ASSERT_FALSE(cookie.empty()) << engine->Err();
  const std::string manifest =
      R"({"id":"ext.legal","name":"Legal","version":"1.0.0","publisher":"tests","category":"email",)"
      R"("ui":{"nav":[{"id":"main","label":"Legal"}]},"public_http":[{"prefix":"/legal/"}]})";
  Result<marketplace::Bundle> bundle = testing::SignedBundle(*key, {manifest, testing::TestExtModule(), "export default 1", ""});
  ASSERT_TRUE(bundle.ok());
  auto installed = Request("POST", "/api/marketplace/install-bundle", json::Encode(*bundle), cookie);
  ASSERT_TRUE(installed.ok());
  ASSERT_EQ(installed->status, 200) << installed->body;
  // The page the extension answers is what its data says.
  ASSERT_EQ(SetAnswer(cfg_.Listen, cookie, "ext.legal", "http_request", R"({"body":"terms"})"), 200);
  auto page = Request("GET", "/legal/x");
  ASSERT_TRUE(page.ok());
  EXPECT_EQ(page->body, "terms");

  ASSERT_EQ(Stop(*engine), 0) << engine->Err();
  // The old engine must have ended before this line: StartConsole runs before the old object is
  // released, and both use the same address.
  engine = StartConsole();
  EXPECT_NE(engine->Err().find("msg=\"extensions loaded from store\" loaded=1 skipped=0"), std::string::npos)
      << engine->Err();
  cookie = SignIn("admin", "admin-password-1");
  auto again = Request("GET", "/legal/x");
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(again->body, "terms");

  // Disabled, the console application answers; uninstalled, nothing of it stays.
  auto disabled = Request("POST", "/api/marketplace/extension/ext.legal/status", R"({"status":"disabled"})", cookie);
  ASSERT_TRUE(disabled.ok());
  EXPECT_EQ(disabled->status, 200);
  auto app = Request("GET", "/legal/x");
  ASSERT_TRUE(app.ok());
  // The path still gets an answer, but it must no longer be the extension's.
  EXPECT_NE(app->body, "terms");
  auto removed = Request("POST", "/api/marketplace/uninstall/ext.legal", "", cookie);
  ASSERT_TRUE(removed.ok());
  EXPECT_EQ(removed->status, 200) << removed->body;
  auto listed = Request("GET", "/api/marketplace/installed", "", cookie);
  ASSERT_TRUE(listed.ok());
  EXPECT_EQ(listed->body, "{\"installed\":[]}\n");
  EXPECT_EQ(Stop(*engine), 0);
}

TEST_F(EngineE2ETest, AnEngineInstallsFromAnotherEnginesShelf) {
  Result<trust::Signer> key = testing::DevReleaseKey();
  if (!key.ok()) GTEST_SKIP() << "the build embeds a release key of its own";
  // Engine A publishes: a "publisher@1" extension lists ext.legal, whose
  // signed bundle A's shelf holds.
  Migrate();
  CreateAdmin("admin-password-a");
  auto a = StartConsole();
  std::string cookie_a = SignIn("admin", "admin-password-a");
  ASSERT_FALSE(cookie_a.empty()) << a->Err();
  Result<marketplace::Bundle> publisher =
      testing::SignedBundle(*key, {testing::TestManifest("ext.pub", "1.0.0", "publisher@1"), testing::TestExtModule(), "", ""});
  ASSERT_TRUE(publisher.ok());
  auto pub = Request("POST", "/api/marketplace/install-bundle", json::Encode(*publisher), cookie_a);
  ASSERT_TRUE(pub.ok());
  ASSERT_EQ(pub->status, 200) << pub->body;
  const std::string manifest =
      R"({"id":"ext.legal","name":"Legal","version":"1.0.0","publisher":"tests","category":"email",)"
      R"("public_http":[{"prefix":"/legal/"}]})";
  // Two things are needed on A: this answer makes the publisher extension list ext.legal, and the
  // upload below puts the signed bundle on the shelf. The manifest is the same text in both.
  ASSERT_EQ(SetAnswer(cfg_.Listen, cookie_a, "ext.pub", "catalog", R"({"listings":[{"manifest":)" + manifest + "}]}"),
            200);
  Result<marketplace::Bundle> legal = testing::SignedBundle(*key, {manifest, testing::TestExtModule(), "", ""});
  ASSERT_TRUE(legal.ok());
  auto shelved = Request("POST", "/api/publisher/bundles", json::Encode(*legal), cookie_a);
  ASSERT_TRUE(shelved.ok());
  ASSERT_EQ(shelved->status, 200) << shelved->body;

  // Engine B, its own database and listeners, has A as its upstream.
  config::Config b = cfg_;
  b.Engine.DB = "quarnel_b";
  b.Listen = http::testing::FreeLoopbackAddr();
  b.ControlListen = http::testing::FreeLoopbackAddr();
  {
    auto admin = Dial(db().admin_user());
    ASSERT_TRUE(admin.ok());
    ASSERT_TRUE((*admin)->Exec(ctx_, "CREATE DATABASE quarnel_b").ok());
  }
  ASSERT_TRUE(config::Save((dir_ / "b.json").string(), b).ok());
  Migrate(b);
  CreateAdmin("admin-password-b", "quarnel_b");
  // Points B at A's console address. It is passed on the restart too, when A is already gone.
  const std::map<std::string, std::string> upstream{{"CP_MOTHERSHIP", "http://" + cfg_.Listen}};
  auto engine_b = StartConsole(upstream, "b.json", b.Listen);
  std::string cookie_b = SignIn("admin", "admin-password-b", b.Listen);
  ASSERT_FALSE(cookie_b.empty()) << engine_b->Err();
  auto catalog = RequestAt(b.Listen, "GET", "/api/marketplace/catalog", "", cookie_b);
  ASSERT_TRUE(catalog.ok());
  // The source field shows that the list came from A and not from B itself.
  EXPECT_EQ(nlohmann::json::parse(catalog->body).value("source", ""), "mothership") << catalog->body;
  // Just the id is sent, so B has to fetch the bundle from A's shelf.
  auto installed = RequestAt(b.Listen, "POST", "/api/marketplace/install", R"({"ext_id":"ext.legal"})", cookie_b);
  ASSERT_TRUE(installed.ok());
  ASSERT_EQ(installed->status, 200) << installed->body;
  ASSERT_EQ(SetAnswer(b.Listen, cookie_b, "ext.legal", "http_request", R"({"body":"terms from b"})"), 200);
  auto page = RequestAt(b.Listen, "GET", "/legal/x");
  ASSERT_TRUE(page.ok());
  EXPECT_EQ(page->body, "terms from b");
  auto on_a = Request("GET", "/legal/x");
  ASSERT_TRUE(on_a.ok());
  EXPECT_NE(on_a->body, "terms from b") << "installed on B alone";

  // With A gone, B restarted serves its copy without a re-install.
  ASSERT_EQ(Stop(*a), 0) << a->Err();
  ASSERT_EQ(Stop(*engine_b), 0) << engine_b->Err();
  engine_b = StartConsole(upstream, "b.json", b.Listen);
  EXPECT_NE(engine_b->Err().find("msg=\"extensions loaded from store\" loaded=1 skipped=0"), std::string::npos)
      << engine_b->Err();
  auto again = RequestAt(b.Listen, "GET", "/legal/x");
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(again->body, "terms from b");
  EXPECT_EQ(Stop(*engine_b), 0);
}

}  // namespace
}  // namespace quarnel
