// The dovrin-db binary as its users meet it: flags, first start, restarts,
// crashes, TLS, notifications between sessions, and what its log keeps.
#include <signal.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <thread>

#include "base/sanitizers.h"
#include "ca/ca.h"
#include "dovrin-db-server/tests/pg.h"
#include "dovrin-db-server/tests/raw_client.h"
#include "testing/dovrindb_server.h"
#include "testing/wait.h"

namespace quarnel::dovrindb_server {
namespace {

using quarnel::testing::DovrinDbOptions;
using quarnel::testing::DovrinDbServer;
using quarnel::testing::DovrinDbTest;

constexpr char kBinary[] = QUARNEL_BUILD_DIR "/dovrin-db-server/dovrin-db";

struct RunResult {
  int status = -1;
  std::string output;
};

// Runs the binary to its end with a shell command line after it.
RunResult RunBinary(const std::string& args, const std::string& env = "") {
  std::string cmd = env + " timeout 20 " + kBinary + " " + args + " 2>&1";
  RunResult r;
  FILE* p = popen(cmd.c_str(), "r");
  char buf[512];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) r.output.append(buf, n);
  int st = pclose(p);
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return r;
}

class TempDir {
 public:
  TempDir() {
    char t[] = "/tmp/dovrindb-bin-XXXXXX";
    path_ = mkdtemp(t);
  }
  ~TempDir() { std::filesystem::remove_all(path_); }
  const std::string& path() const { return path_; }
  std::string Write(const std::string& name, const std::string& text) const {
    std::string p = path_ + "/" + name;
    std::ofstream(p) << text;
    return p;
  }

 private:
  std::string path_;
};

TEST(DovrinDbBinary, RefusesBadStarts) {
  auto running = DovrinDbServer::Start();
  ASSERT_TRUE(running.ok()) << running.error().message();
  TempDir tmp;
  std::string pw = tmp.Write("pw", "a-password\n");
  std::string file = tmp.Write("plain-file", "x");
  std::string busy_port = std::to_string((*running)->port());
  struct Case {
    std::string name, args, env;
    int status;
    std::string want;  // in the one line of output
  };
  std::vector<Case> cases = {
      {"no data dir", "", "", 2, "--data-dir is required"},
      {"unknown flag", "--data-dir " + tmp.path() + "/d1 --bogus 1", "", 2, "unknown flag --bogus"},
      {"unknown log level", "--data-dir " + tmp.path() + "/d1 --log-level loud", "", 2,
       "--log-level wants debug, info, warn or error"},
      {"new catalogue without a password", "--data-dir " + tmp.path() + "/d2 --listen 127.0.0.1:0", "", 1,
       "administrator's password"},
      {"unreadable password file", "--data-dir " + tmp.path() + "/d3 --admin-password-file " + tmp.path() + "/none", "",
       1, "admin password file"},
      {"data dir is a file", "--data-dir " + file + " --admin-password-file " + pw, "", 1, "not a directory"},
      {"data dir in use", "--data-dir " + (*running)->data_dir() + " --listen 127.0.0.1:0", "", 1,
       "in use by another dovrin-db"},
      {"port in use",
       "--data-dir " + tmp.path() + "/d4 --admin-password-file " + pw + " --listen 127.0.0.1:" + busy_port, "", 1,
       "address already in use"},
      {"bad listen address", "--data-dir " + tmp.path() + "/d5 --listen nowhere --admin-password-file " + pw, "", 1,
       "want host:port"},
  };
  for (const auto& c : cases) {
    RunResult r = RunBinary(c.args, c.env);
    EXPECT_EQ(r.status, c.status) << c.name << ": " << r.output;
    std::string lower = r.output;
    for (auto& ch : lower) ch = char(std::tolower(ch));
    std::string want = c.want;
    for (auto& ch : want) ch = char(std::tolower(ch));
    EXPECT_NE(lower.find(want), std::string::npos) << c.name << ": " << r.output;
    if (c.status == 1) {
      EXPECT_EQ(std::count(r.output.begin(), r.output.end(), '\n'), 1) << c.name << ": " << r.output;
    }
  }
}

TEST(DovrinDbBinary, PasswordFromTheEnvironment) {
  TempDir tmp;
  RunResult help = RunBinary("--help");
  EXPECT_EQ(help.status, 0);
  EXPECT_NE(help.output.find("--admin-password-file"), std::string::npos);

  // A server started with the variable set accepts that password.
  std::string cmd = "DOVRIN_DB_ADMIN_PASSWORD=env-secret " + std::string(kBinary) + " --data-dir " + tmp.path() +
                    "/d --listen 127.0.0.1:0 --ready-file " + tmp.path() + "/ready > " + tmp.path() +
                    "/log 2>&1 & echo $!";
  FILE* p = popen(cmd.c_str(), "r");
  int pid = 0;
  ASSERT_EQ(fscanf(p, "%d", &pid), 1);
  pclose(p);
  std::string port;
  for (int i = 0; i < 6000 && port.empty(); i++) {
    std::ifstream in(tmp.path() + "/ready");
    std::getline(in, port);
    if (port.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_FALSE(port.empty());
  PgConn c = PgConnect("postgres://dovrin:env-secret@127.0.0.1:" + port + "/dovrin?sslmode=disable");
  EXPECT_EQ(PQstatus(c.get()), CONNECTION_OK) << PQerrorMessage(c.get());
  c.reset();
  kill(pid, SIGTERM);
  for (int i = 0; i < 1500 && std::filesystem::exists("/proc/" + std::to_string(pid)); i++) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  std::ifstream log(tmp.path() + "/log");
  std::string text((std::istreambuf_iterator<char>(log)), {});
  EXPECT_NE(text.find("msg=stopped"), std::string::npos) << text;
}

TEST_F(DovrinDbTest, AdminSessionAndReportedVersion) {
  PgConn c = PgConnect(db().AdminUri());
  ASSERT_EQ(PQstatus(c.get()), CONNECTION_OK) << PQerrorMessage(c.get());
  EXPECT_STREQ(PQparameterStatus(c.get(), "dovrin_db_version"), "0.3.0");
  EXPECT_STREQ(PQparameterStatus(c.get(), "server_encoding"), "UTF8");
  PgResult d = PgExec(c.get(), "SHOW DURABILITY");
  ASSERT_TRUE(PgOk(d.get())) << PgError(d.get());
  EXPECT_STREQ(PQgetvalue(d.get(), 0, 0), "strict");

  ASSERT_FALSE(db().Restart({"--version-report", "0.1.9"}));
  PgConn old = PgConnect(db().AdminUri());
  EXPECT_STREQ(PQparameterStatus(old.get(), "dovrin_db_version"), "0.1.9");

  PgConn wrong = PgConnect(db().Uri(db().admin_user(), "not-it", db().admin_user()));
  EXPECT_NE(std::string(PQerrorMessage(wrong.get())).find("password authentication failed for user \"dovrin\""),
            std::string::npos);
  PgConn missing = PgConnect(db().AdminUri("nowhere"));
  EXPECT_NE(std::string(PQerrorMessage(missing.get())).find("no such database"), std::string::npos)
      << PQerrorMessage(missing.get());
}

// The application login's set-up as the install wizard does it, then a restart
// or a crash: everything committed is still there and the login still works.
void ProvisionApp(DovrinDbServer& s) {
  PgConn admin = PgConnect(s.AdminUri());
  ASSERT_EQ(PQstatus(admin.get()), CONNECTION_OK) << PQerrorMessage(admin.get());
  for (const char* sql : {"CREATE DATABASE app", "CREATE USER app WITH PASSWORD 'app-pw''s' DATABASE app OWNER"}) {
    PgResult r = PgExec(admin.get(), sql);
    ASSERT_TRUE(PgOk(r.get())) << sql << ": " << PgError(r.get());
  }
  PgConn app = PgConnect(s.Uri("app", "app-pw's", "app"));
  ASSERT_EQ(PQstatus(app.get()), CONNECTION_OK) << PQerrorMessage(app.get());
  for (const char* sql : {"CREATE ROWS TABLE notes (k TEXT, UNIQUE (k))", "INSERT INTO notes (k) VALUES ('kept')"}) {
    PgResult r = PgExec(app.get(), sql);
    ASSERT_TRUE(PgOk(r.get())) << sql << ": " << PgError(r.get());
  }
}

void ExpectApp(DovrinDbServer& s) {
  PgConn app = PgConnect(s.Uri("app", "app-pw's", "app"));
  ASSERT_EQ(PQstatus(app.get()), CONNECTION_OK) << PQerrorMessage(app.get());
  PgResult r = PgExec(app.get(), "SELECT k FROM notes");
  ASSERT_EQ(PQntuples(r.get()), 1) << PgError(r.get());
  EXPECT_STREQ(PQgetvalue(r.get(), 0, 0), "kept");
}

TEST_F(DovrinDbTest, DataOutlivesRestartAndCrash) {
  ProvisionApp(db());
  ASSERT_FALSE(db().Stop());  // SIGTERM ends with status 0
  ASSERT_FALSE(db().Restart());
  ExpectApp(db());
  ASSERT_FALSE(db().Kill());
  ASSERT_FALSE(db().Restart());
  ExpectApp(db());
}

TEST_F(DovrinDbTest, CommitNotifiesListenersOfThatDatabase) {
  ProvisionApp(db());
  PgConn listener = PgConnect(db().Uri("app", "app-pw's", "app"));
  PgConn writer = PgConnect(db().Uri("app", "app-pw's", "app"));
  PgConn admin = PgConnect(db().AdminUri());
  ASSERT_TRUE(PgOk(PgExec(listener.get(), "LISTEN x_data").get()));
  ASSERT_TRUE(PgOk(PgExec(admin.get(), "LISTEN x_data").get()));

  // A statement that writes nothing notifies nobody.
  ASSERT_TRUE(PgOk(PgExec(writer.get(), "SELECT k FROM notes").get()));
  PgExec(listener.get(), "SELECT k FROM notes");
  PQconsumeInput(listener.get());
  EXPECT_EQ(PQnotifies(listener.get()), nullptr);

  PgResult w = PgExec(writer.get(), "INSERT INTO notes (k) VALUES ('new')");
  ASSERT_TRUE(PgOk(w.get())) << PgError(w.get());
  PGnotify* n = PgWaitNotify(listener.get());
  ASSERT_NE(n, nullptr);
  EXPECT_STREQ(n->relname, "x_data");
  EXPECT_EQ(n->be_pid, PQbackendPID(writer.get()));
  PQfreemem(n);

  PgExec(admin.get(), "SHOW DURABILITY");
  PQconsumeInput(admin.get());
  EXPECT_EQ(PQnotifies(admin.get()), nullptr) << "a commit in app reached a session of another database";
}

TEST_F(DovrinDbTest, TerminateSessionsStatementReachesTheOtherSessions) {
  ProvisionApp(db());
  PgConn admin = PgConnect(db().AdminUri("app"));
  PgConn victim = PgConnect(db().Uri("app", "app-pw's", "app"));
  PgConn bystander = PgConnect(db().AdminUri());
  ASSERT_EQ(PQstatus(victim.get()), CONNECTION_OK) << PQerrorMessage(victim.get());
  PgResult r = PgExec(admin.get(), "DOVRIN TERMINATE SESSIONS");
  ASSERT_TRUE(PgOk(r.get())) << PgError(r.get());
  EXPECT_STREQ(PQgetvalue(r.get(), 0, 0), "1");

  PgResult dead = PgExec(victim.get(), "SELECT k FROM notes");
  EXPECT_FALSE(PgOk(dead.get()));
  EXPECT_NE(std::string(PQerrorMessage(victim.get())).find("terminating connection"), std::string::npos)
      << PQerrorMessage(victim.get());
  EXPECT_TRUE(PgOk(PgExec(bystander.get(), "SHOW TABLES").get()));
  EXPECT_TRUE(PgOk(PgExec(admin.get(), "SELECT k FROM notes").get()));
}

TEST_F(DovrinDbTest, LogKeepsNoStatementsOrPasswords) {
  ProvisionApp(db());
  PgConn admin = PgConnect(db().AdminUri());
  PgExec(admin.get(), "ALTER USER app WITH PASSWORD 'rotated-secret-77'");
  PgExec(admin.get(), "SELEC 'typo-secret-88'");
  PgConnect(db().Uri("app", "wrong-secret-99", "app"));
  ASSERT_FALSE(db().Stop());
  std::string log = db().Log();
  EXPECT_NE(log.find("session started"), std::string::npos);
  for (const std::string& secret : std::vector<std::string>{"rotated-secret-77", "typo-secret-88", "wrong-secret-99",
                                                            "app-pw", db().admin_password()}) {
    EXPECT_EQ(log.find(secret), std::string::npos) << secret;
  }
}

// At warn level the sessions of a busy server leave no lines, a refused
// login still does.
class DovrinDbWarnLevelTest : public DovrinDbTest {
 protected:
  DovrinDbOptions ServerOptions() override {
    DovrinDbOptions o;
    o.extra_flags = {"--log-level", "warn"};
    return o;
  }
};

TEST_F(DovrinDbWarnLevelTest, KeepsOnlyWarnings) {
  PgConn admin = PgConnect(db().AdminUri());
  EXPECT_EQ(PQstatus(admin.get()), CONNECTION_OK) << PQerrorMessage(admin.get());
  PgConnect(db().Uri(db().admin_user(), "wrong-secret", db().admin_user()));
  admin.reset();
  ASSERT_FALSE(db().Stop());
  std::string log = db().Log();
  EXPECT_NE(log.find("authentication failed"), std::string::npos) << log;
  EXPECT_EQ(log.find("session started"), std::string::npos) << log;
  EXPECT_EQ(log.find("level=INFO"), std::string::npos) << log;
}

class DovrinDbTlsTest : public DovrinDbTest {
 protected:
  DovrinDbOptions ServerOptions() override {
    auto root = ca::GenerateRoot();
    auto pair = ca::ServerCert(root->CertPEM, root->KeyPEM, {"127.0.0.1"}, std::chrono::seconds(0));
    ca_ = tmp_.Write("ca.pem", root->CertPEM);
    DovrinDbOptions o;
    o.extra_flags = {"--tls-cert", tmp_.Write("cert.pem", pair->CertPEM), "--tls-key",
                     tmp_.Write("key.pem", pair->KeyPEM)};
    return o;
  }
  TempDir tmp_;
  std::string ca_;
};

TEST_F(DovrinDbTlsTest, VerifiedTls) {
  PgConn c = PgConnect(db().AdminUri("", "sslmode=verify-full&sslrootcert=" + ca_));
  ASSERT_EQ(PQstatus(c.get()), CONNECTION_OK) << PQerrorMessage(c.get());
  EXPECT_EQ(PQsslInUse(c.get()), 1);
  EXPECT_TRUE(PgOk(PgExec(c.get(), "SHOW TABLES").get()));
}

// A field of /proc/<pid>/status in kB ("VmRSS", "VmHWM"), or -1.
int64_t ProcStatusKb(pid_t pid, const std::string& field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(field + ":", 0) == 0) return std::stoll(line.substr(field.size() + 1));
  }
  return -1;
}

TEST_F(DovrinDbTest, HugeMessageBeforeLoginIsRefusedUnbuffered) {
  int64_t before = ProcStatusKb(db().pid(), "VmRSS");
  ASSERT_GT(before, 0);
  constexpr int kClients = 4;
  std::vector<std::unique_ptr<RawClient>> clients;
  for (int i = 0; i < kClients; i++) {
    auto raw = std::make_unique<RawClient>(uint16_t(db().port()));
    ASSERT_TRUE(raw->connected());
    raw->Send(Startup("nobody-" + std::to_string(i), "dovrin"));
    ASSERT_EQ(raw->ReadMessage().first, 'R');
    // A SASL response header claiming 64 MiB - 1, and then nothing.
    raw->Send("p"s + Be32((uint32_t{64} << 20) - 1) + "SCRAM-SHA-256\0"s);
    clients.push_back(std::move(raw));
  }
  for (auto& raw : clients) {
    auto m = raw->ReadMessage();
    ASSERT_EQ(m.first, 'E');
    EXPECT_EQ(FieldOf(m.second, 'S'), "FATAL");
    EXPECT_TRUE(raw->ClosedByPeer());
  }
  int64_t after = ProcStatusKb(db().pid(), "VmRSS");
  EXPECT_LT(after - before, 16 * 1024) << "RSS grew from " << before << " kB to " << after << " kB";
}

class DovrinDbLimitsTest : public DovrinDbTest {
 protected:
  DovrinDbOptions ServerOptions() override {
    DovrinDbOptions o;
    o.extra_flags = {"--max-connections", "6", "--startup-timeout-ms", "1500", "--statement-timeout-ms", "1500"};
    return o;
  }
};

// The cap alone: the start-up limit is far off, so a slow login on a loaded
// machine cannot let the first silent sockets go before the cap is reached.
class DovrinDbCapTest : public DovrinDbTest {
 protected:
  DovrinDbOptions ServerOptions() override {
    DovrinDbOptions o;
    o.extra_flags = {"--max-connections", "6", "--startup-timeout-ms", "600000"};
    return o;
  }
};

TEST_F(DovrinDbCapTest, AtTheCapTheNextLoginIsRefusedAtOnce) {
  // Under the cap, silent sockets leave room for a real login.
  std::vector<std::unique_ptr<RawClient>> silent;
  for (int i = 0; i < 4; i++) silent.push_back(std::make_unique<RawClient>(uint16_t(db().port())));
  PgConn under = PgConnect(db().AdminUri());
  EXPECT_EQ(PQstatus(under.get()), CONNECTION_OK) << PQerrorMessage(under.get());
  under.reset();

  // At the cap the next one is told so at once, not left hanging.
  for (int i = 0; i < 4; i++) silent.push_back(std::make_unique<RawClient>(uint16_t(db().port())));
  PgConn over = PgConnect(db().AdminUri());
  EXPECT_EQ(PQstatus(over.get()), CONNECTION_BAD);
  EXPECT_NE(std::string(PQerrorMessage(over.get())).find("too many clients"), std::string::npos)
      << PQerrorMessage(over.get());
}

TEST_F(DovrinDbLimitsTest, SilentSocketsCannotKeepLoginsOut) {
  // Eight silent sockets against a cap of six: the start-up limit closes
  // every one of them, and then logins work again.
  std::vector<std::unique_ptr<RawClient>> silent;
  for (int i = 0; i < 8; i++) silent.push_back(std::make_unique<RawClient>(uint16_t(db().port())));
  for (auto& raw : silent) EXPECT_TRUE(raw->ClosedByPeer());
  PgConn later = PgConnect(db().AdminUri());
  EXPECT_EQ(PQstatus(later.get()), CONNECTION_OK) << PQerrorMessage(later.get());
}

// Under a limit of 256 descriptors, silent sockets run the server out of
// them long before its cap: those it cannot take are left waiting, and once
// they go it serves the next client.
class DovrinDbFewFilesTest : public DovrinDbTest {
 protected:
  DovrinDbOptions ServerOptions() override {
    DovrinDbOptions o;
    o.launcher = {"prlimit", "--nofile=256:256"};
    o.extra_flags = {"--max-connections", "1000", "--startup-timeout-ms", "600000"};
    return o;
  }
};

TEST_F(DovrinDbFewFilesTest, OutOfDescriptorsRefusesConnectionsAndStaysUp) {
  std::vector<std::unique_ptr<RawClient>> silent;
  for (int i = 0; i < 300; i++) {
    silent.push_back(std::make_unique<RawClient>(uint16_t(db().port())));
    ASSERT_TRUE(silent.back()->connected()) << i;
  }
  // Past the descriptors, a login cannot be taken; it is not served, and
  // the server does not end.
  ASSERT_TRUE(quarnel::testing::Eventually(
      [&] { return db().Log().find("Too many open files") != std::string::npos; }, std::chrono::seconds(60),
      std::chrono::milliseconds(50)))
      << db().Log();
  silent.clear();

  PgConn next = PgConnect(db().AdminUri());
  ASSERT_EQ(PQstatus(next.get()), CONNECTION_OK) << PQerrorMessage(next.get()) << db().Log();
  EXPECT_TRUE(PgOk(PgExec(next.get(), "SHOW DURABILITY").get()));
  next.reset();
  EXPECT_FALSE(db().Stop()) << db().Log();
  EXPECT_NE(db().Log().find("open file limit"), std::string::npos) << "the limit is logged at start";
  EXPECT_NE(db().Log().find("--max-connections is more than the open file limit holds"), std::string::npos);
}

// Fills table t of the admin's database with `rows` rows of `bytes` bytes of text.
void FillTable(PGconn* c, int rows, int bytes) {
  ASSERT_TRUE(PgOk(PgExec(c, "CREATE ROWS TABLE t (v TEXT)").get()));
  std::string value = "'" + std::string(size_t(bytes), 'v') + "'";
  // Small statements, each far inside the limits test's statement time limit.
  constexpr int kPerInsert = 20;
  for (int done = 0; done < rows; done += kPerInsert) {
    std::string sql = "INSERT INTO t (v) VALUES (" + value + ")";
    for (int i = 1; i < kPerInsert && done + i < rows; i++) sql += ", (" + value + ")";
    PgResult r = PgExec(c, sql);
    ASSERT_TRUE(PgOk(r.get())) << PgError(r.get());
  }
}

// A client that stops reading holds its statement at the socket: the time
// limit, or a cancel request, still ends it.
TEST_F(DovrinDbLimitsTest, StalledStatementEndsByTimeLimitOrCancel) {
  PgConn c = PgConnect(db().AdminUri());
  ASSERT_EQ(PQstatus(c.get()), CONNECTION_OK) << PQerrorMessage(c.get());
  FillTable(c.get(), 2000, 10000);
  struct Case {
    std::string name;
    bool cancel;
    std::string message;
  };
  for (const Case& k : std::vector<Case>{{"time limit", false, "canceling statement due to statement timeout"},
                                         {"cancel request", true, "canceling statement due to user request"}}) {
    ASSERT_EQ(PQsendQuery(c.get(), "SELECT v FROM t"), 1) << k.name;
    if (k.cancel) {
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      PGcancel* cancel = PQgetCancel(c.get());
      char err[256];
      EXPECT_EQ(PQcancel(cancel, err, sizeof err), 1) << err;
      PQfreeCancel(cancel);
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(2500));
    }
    std::string sqlstate, message;
    int rows = 0;
    while (PgResult r{PQgetResult(c.get())}) {
      rows += PQntuples(r.get());
      if (PQresultStatus(r.get()) == PGRES_FATAL_ERROR) {
        sqlstate = PQresultErrorField(r.get(), PG_DIAG_SQLSTATE);
        message = PQresultErrorField(r.get(), PG_DIAG_MESSAGE_PRIMARY);
      }
    }
    EXPECT_EQ(sqlstate, "57014") << k.name;
    EXPECT_EQ(message, k.message) << k.name;
    EXPECT_LT(rows, 2000) << k.name;
    // The session goes on.
    PgResult after = PgExec(c.get(), "SELECT count(*) FROM t");
    ASSERT_TRUE(PgOk(after.get())) << k.name << ": " << PgError(after.get());
    EXPECT_STREQ(PQgetvalue(after.get(), 0, 0), "2000");
  }
}

TEST_F(DovrinDbTest, LargeSelectStreamsInBoundedMemory) {
  if (kThreadSanitizer) GTEST_SKIP() << "a memory bound means nothing under ThreadSanitizer's shadow memory";
  PgConn c = PgConnect(db().AdminUri());
  ASSERT_EQ(PQstatus(c.get()), CONNECTION_OK) << PQerrorMessage(c.get());
  constexpr int kRows = 5000, kBytes = 10000;  // 50 MB of answer
  FillTable(c.get(), kRows, kBytes);
  int64_t before = ProcStatusKb(db().pid(), "VmHWM");
  ASSERT_GT(before, 0);

  ASSERT_EQ(PQsendQuery(c.get(), "SELECT v FROM t"), 1);
  ASSERT_EQ(PQsetSingleRowMode(c.get()), 1);
  int64_t rows = 0, bytes = 0;
  std::string error;
  while (PgResult r{PQgetResult(c.get())}) {
    if (PQresultStatus(r.get()) == PGRES_SINGLE_TUPLE) {
      rows++;
      bytes += PQgetlength(r.get(), 0, 0);
    } else if (PQresultStatus(r.get()) != PGRES_TUPLES_OK) {
      error = PQresultErrorMessage(r.get());
    }
  }
  EXPECT_EQ(error, "");
  EXPECT_EQ(rows, kRows);
  EXPECT_EQ(bytes, int64_t(kRows) * kBytes);
  int64_t grown = ProcStatusKb(db().pid(), "VmHWM") - before;
  // Buffered whole, the answer costs a multiple of its 50 MB; streamed, a
  // few batches and SQLite's page cache.
  EXPECT_LT(grown, 12 * 1024) << "peak RSS grew by " << grown << " kB for a " << bytes / 1024 << " kB answer";
}

// What a hostile or careless client meets of logins, databases and text.
TEST_F(DovrinDbTest, RefusalsThatKeepSecretsAndDataSound) {
  ProvisionApp(db());
  PgConn admin = PgConnect(db().AdminUri());
  PgConn app = PgConnect(db().Uri("app", "app-pw's", "app"));
  ASSERT_EQ(PQstatus(app.get()), CONNECTION_OK) << PQerrorMessage(app.get());
  struct Case {
    std::string name;
    PGconn* conn;
    std::string sql;
    std::string sqlstate;
  };
  std::vector<Case> cases = {
      {"create user with an empty password", admin.get(), "CREATE USER e1 WITH PASSWORD ''", "22023"},
      {"alter user to an empty password", admin.get(), "ALTER USER app WITH PASSWORD ''", "22023"},
      {"invalid UTF-8 in an insert", app.get(), "INSERT INTO notes (k) VALUES ('bad \xff\xfe')", "22021"},
      {"overlong UTF-8 in a select", app.get(), "SELECT k FROM notes WHERE k = '\xc0\xaf'", "22021"},
      {"durability of another's database", app.get(), "ALTER DATABASE dovrin SET DURABILITY RELAXED", "3D000"},
      {"durability of a missing database", app.get(), "ALTER DATABASE nowhere SET DURABILITY RELAXED", "3D000"},
  };
  for (const auto& c : cases) {
    PgResult r = PgExec(c.conn, c.sql);
    EXPECT_FALSE(PgOk(r.get())) << c.name;
    const char* state = PQresultErrorField(r.get(), PG_DIAG_SQLSTATE);
    EXPECT_EQ(std::string(state ? state : ""), c.sqlstate) << c.name << ": " << PgError(r.get());
  }
  PgResult others = PgExec(app.get(), "ALTER DATABASE dovrin SET DURABILITY RELAXED");
  PgResult missing = PgExec(app.get(), "ALTER DATABASE nowhere SET DURABILITY RELAXED");
  EXPECT_STREQ(PQresultErrorMessage(others.get()), PQresultErrorMessage(missing.get()));
  // The rows table kept only what it had; the app login still logs in.
  PgResult kept = PgExec(app.get(), "SELECT count(*) FROM notes");
  EXPECT_STREQ(PQgetvalue(kept.get(), 0, 0), "1");
  EXPECT_EQ(PQstatus(PgConnect(db().Uri("app", "app-pw's", "app")).get()), CONNECTION_OK);

  // Opening another's database or a missing one: the same answer.
  PgConn foreign = PgConnect(db().Uri("app", "app-pw's", "dovrin"));
  PgConn nowhere = PgConnect(db().Uri("app", "app-pw's", "nowhere"));
  EXPECT_EQ(PQstatus(foreign.get()), CONNECTION_BAD);
  std::string a = PQerrorMessage(foreign.get()), b = PQerrorMessage(nowhere.get());
  EXPECT_EQ(a.substr(a.find("FATAL")), b.substr(b.find("FATAL")));

  // An unknown login is offered the same salt after a restart, as a real one is.
  auto salt_of = [&](const std::string& login) {
    RawClient raw(uint16_t(db().port()));
    raw.Send(Startup(login, login));
    raw.ReadMessage();
    std::string first = "n,,n=,r=fixednonce";
    raw.Send(Msg('p', "SCRAM-SHA-256\0"s + Be32(uint32_t(first.size())) + first));
    std::string server_first = raw.ReadMessage().second;
    size_t s = server_first.find(",s=");
    return server_first.substr(s, server_first.find(",i=") - s);
  };
  std::string ghost = salt_of("ghost"), real = salt_of("app");
  ASSERT_FALSE(db().Restart());
  EXPECT_EQ(salt_of("ghost"), ghost);
  EXPECT_EQ(salt_of("app"), real);
  auto key = std::filesystem::status(db().data_dir() + "/server.key");
  EXPECT_EQ(key.permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
}

}  // namespace
}  // namespace quarnel::dovrindb_server
