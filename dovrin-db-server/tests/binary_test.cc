// The dovrin-db binary as its users meet it: flags, first start, restarts,
// crashes, TLS, notifications between sessions, and what its log keeps.
#include <signal.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <thread>

#include "ca/ca.h"
#include "dovrin-db-server/tests/pg.h"
#include "testing/dovrindb_server.h"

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
  for (int i = 0; i < 1000 && port.empty(); i++) {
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

}  // namespace
}  // namespace quarnel::dovrindb_server
