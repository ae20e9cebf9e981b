/*
 * Tests the server end to end over loopback: a TestEngine with scripted statements such as SELECT
 * ROWS n, SLEEP n and FAIL code stands behind it, so the expected answers are known in advance.
 * The WireTest fixture owns engine and server; a test sets its options, calls Start, then connects
 * to the port the server picked. Ordinary sessions go through libpq, while a raw socket client
 * sends hand-built bytes where framing, partial messages or an unread answer matter. TlsTest adds
 * generated certificate files on top. Tests that depend on timing keep their sleeps and limits far
 * enough apart to tell a blocked call from a slow one.
 */
#include "dovrin-db-server/wire/server.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <libpq-fe.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include "base/encoding.h"
#include "base/log.h"
#include "base/sanitizers.h"
#include "ca/ca.h"
#include "dovrin-db-clients/pq.h"
#include "dovrin-db-server/tests/raw_client.h"
#include "dovrin-db-server/wire/protocol.h"
#include "dovrin-db-server/wire/test_engine.h"

namespace quarnel::dovrindb_server::wire {
namespace {

using std::string_literals::operator""s;

using Conn = dovrindb::PGconnPtr;
using Res = dovrindb::PGresultPtr;

// A plain TCP client for what libpq never sends.

class WireTest : public ::testing::Test {
 protected:
  // The database "closed" is granted to root alone, so app has an existing database it may not
  // open, which is a different refusal from a missing one. The last argument for root is what
  // makes its WHOAMI answer "t" in the third column where app gets "f".
  void SetUp() override {
    engine_.AddDatabase("db1");
    engine_.AddDatabase("db2");
    engine_.AddDatabase("closed");
    engine_.AddLogin("app", "app-pass", {"db1", "db2"});
    engine_.AddLogin("root", "root-pass", {"db1", "db2", "closed"}, true);
  }

  // Overwrites the caller's listen address with port 0, so tests do not collide on a fixed port. A
  // second call replaces server_, and destroying the old Server shuts it down. Tests that expect a
  // failed start, or need a given port, call Server::Start themselves.
  void Start(ServerOptions opts = {}) {
    opts.listen = "127.0.0.1:0";
    auto s = Server::Start(engine_, opts);
    ASSERT_TRUE(s.ok()) << s.error().message();
    server_ = std::move(*s);
  }

  // Reads the port from server_, so Start must have succeeded first. Values go in unquoted and so
  // must not contain spaces. Passing extra replaces the sslmode=disable default as a whole, so a
  // caller that adds other options has to name its sslmode too.
  std::string Info(const std::string& user, const std::string& password, const std::string& db,
                   const std::string& extra = "sslmode=disable") {
    return "host=127.0.0.1 port=" + std::to_string(server_->port()) + " user=" + user + " password=" + password +
           " dbname=" + db + " connect_timeout=10 " + extra;
  }

  // PQconnectdb blocks until the login has succeeded or failed and gives a connection object in
  // both cases; the caller tells them apart with PQstatus and finds the reason in PQerrorMessage.
  Conn Connect(const std::string& user = "app", const std::string& password = "app-pass", const std::string& db = "db1",
               const std::string& extra = "sslmode=disable") {
    return Conn(PQconnectdb(Info(user, password, db, extra).c_str()));
  }

  // PQexec hands back just the last result of a string with several statements. Tests that look at
  // each result use PQsendQuery and PQgetResult instead.
  static Res Exec(PGconn* c, const char* sql) { return Res(PQexec(c, sql)); }

  // Waits for one notification; nullptr when none came within 10 s.
  static PGnotify* WaitNotify(PGconn* c) {
    // 100 rounds of at most 100 ms make up the 10 s. Input is consumed before polling, so a
    // notification that has already arrived is returned without a wait. The caller frees the
    // result with PQfreemem.
    for (int i = 0; i < 100; i++) {
      PQconsumeInput(c);
      if (PGnotify* n = PQnotifies(c)) return n;
      pollfd p{PQsocket(c), POLLIN, 0};
      poll(&p, 1, 100);
    }
    return nullptr;
  }

  // Declared before server_ because members are destroyed in reverse order: the server has to be
  // gone before the engine it calls into.
  TestEngine engine_;
  std::unique_ptr<Server> server_;
};

TEST_F(WireTest, StartupReportsParametersAndIdentity) {
  ServerOptions o;
  // Differs from kServerVersion on purpose, so the checks below show that the option is reported
  // and not the built-in constant. The same text appears inside server_version.
  o.version_report = "0.2.7";
  Start(o);
  Conn c = Connect();
  ASSERT_EQ(PQstatus(c.get()), CONNECTION_OK) << PQerrorMessage(c.get());
  EXPECT_STREQ(PQparameterStatus(c.get(), "dovrin_db_version"), "0.2.7");
  EXPECT_STREQ(PQparameterStatus(c.get(), "server_version"), "15.0 (dovrin-db 0.2.7)");
  EXPECT_STREQ(PQparameterStatus(c.get(), "client_encoding"), "UTF8");
  EXPECT_STREQ(PQparameterStatus(c.get(), "standard_conforming_strings"), "on");
  EXPECT_GT(PQbackendPID(c.get()), 0);

  Res r = Exec(c.get(), "WHOAMI");
  ASSERT_EQ(PQresultStatus(r.get()), PGRES_TUPLES_OK);
  EXPECT_STREQ(PQgetvalue(r.get(), 0, 0), "app");
  EXPECT_STREQ(PQgetvalue(r.get(), 0, 1), "db1");
  EXPECT_STREQ(PQgetvalue(r.get(), 0, 2), "f");
  // 16 is PostgreSQL's type OID for bool, whose text form is "t" or "f".
  EXPECT_EQ(PQftype(r.get(), 2), Oid(16));

  Conn admin = Connect("root", "root-pass", "closed");
  Res who = Exec(admin.get(), "WHOAMI");
  EXPECT_STREQ(PQgetvalue(who.get(), 0, 2), "t");
}

TEST_F(WireTest, DatabaseDefaultsToTheLoginName) {
  engine_.AddDatabase("app");
  // The fixture's app login has no grant on a database named app, so the login is registered again
  // with one before the server starts.
  engine_.AddLogin("app", "app-pass", {"app"});
  Start();
  // Builds its own connection string because Info always writes a dbname, and here it has to be
  // absent.
  Conn c(PQconnectdb(
      ("host=127.0.0.1 sslmode=disable user=app password=app-pass port=" + std::to_string(server_->port())).c_str()));
  ASSERT_EQ(PQstatus(c.get()), CONNECTION_OK) << PQerrorMessage(c.get());
  EXPECT_STREQ(PQgetvalue(Exec(c.get(), "WHOAMI").get(), 0, 1), "app");
}

TEST_F(WireTest, RefusedLogins) {
  Start();
  struct Case {
    std::string name, user, password, db, want;
  };
  // An unknown login gets the same wording as a wrong password, so the answer does not tell which
  // logins exist. The two database cases use the right password, so the database is the only thing
  // left to refuse.
  std::vector<Case> cases = {
      {"wrong password", "app", "nope", "db1", "password authentication failed for user \"app\""},
      {"unknown login", "ghost", "app-pass", "db1", "password authentication failed for user \"ghost\""},
      {"missing database", "app", "app-pass", "nowhere", "no such database"},
      {"database not granted", "app", "app-pass", "closed", "permission denied"},
  };
  for (const auto& c : cases) {
    Conn conn = Connect(c.user, c.password, c.db);
    EXPECT_EQ(PQstatus(conn.get()), CONNECTION_BAD) << c.name;
    EXPECT_NE(std::string(PQerrorMessage(conn.get())).find(c.want), std::string::npos)
        << c.name << ": " << PQerrorMessage(conn.get());
  }
  // The server still serves after all of that.
  EXPECT_EQ(PQstatus(Connect().get()), CONNECTION_OK);
}

TEST_F(WireTest, MultiStatementQueryFraming) {
  Start();
  Conn c = Connect();
  ASSERT_EQ(PQstatus(c.get()), CONNECTION_OK);
  // All three statements travel in one Query message. PQgetResult then gives one result for each
  // statement and finally null, which libpq returns once ReadyForQuery has arrived.
  ASSERT_EQ(PQsendQuery(c.get(), "SELECT ROWS 3; WRITE; SELECT ROWS 0"), 1);

  Res r1(PQgetResult(c.get()));
  ASSERT_EQ(PQresultStatus(r1.get()), PGRES_TUPLES_OK);
  ASSERT_EQ(PQntuples(r1.get()), 3);
  // 20 is the type OID of int8.
  EXPECT_EQ(PQftype(r1.get(), 0), Oid(20));
  EXPECT_STREQ(PQfname(r1.get(), 1), "label");
  EXPECT_STREQ(PQgetvalue(r1.get(), 1, 1), "row 1");
  // The last of the three rows carries a NULL label, which the protocol encodes as a length of -1
  // with no bytes, unlike an empty string.
  EXPECT_TRUE(PQgetisnull(r1.get(), 2, 1));
  EXPECT_STREQ(PQcmdStatus(r1.get()), "SELECT 3");

  Res r2(PQgetResult(c.get()));
  EXPECT_EQ(PQresultStatus(r2.get()), PGRES_COMMAND_OK);
  EXPECT_STREQ(PQcmdStatus(r2.get()), "INSERT 0 1");

  Res r3(PQgetResult(c.get()));
  // A SELECT without rows still counts as a tuples result, because the row description is sent
  // even when no data row follows.
  EXPECT_EQ(PQresultStatus(r3.get()), PGRES_TUPLES_OK);
  EXPECT_EQ(PQntuples(r3.get()), 0);
  EXPECT_EQ(PQgetResult(c.get()), nullptr);
}

TEST_F(WireTest, ErrorEndsTheAnswerAndTheConnectionGoesOn) {
  Start();
  Conn c = Connect();
  // The result of the statement before the failure is still delivered, the failure comes next, and
  // WRITE after it gives no result at all: the null that follows r2 shows the rest of the string
  // was dropped.
  ASSERT_EQ(PQsendQuery(c.get(), "SELECT ROWS 1; FAIL 23505; WRITE"), 1);
  Res r1(PQgetResult(c.get()));
  EXPECT_EQ(PQresultStatus(r1.get()), PGRES_TUPLES_OK);
  Res r2(PQgetResult(c.get()));
  ASSERT_EQ(PQresultStatus(r2.get()), PGRES_FATAL_ERROR);
  EXPECT_STREQ(PQresultErrorField(r2.get(), PG_DIAG_SQLSTATE), "23505");
  EXPECT_STREQ(PQresultErrorField(r2.get(), PG_DIAG_SEVERITY), "ERROR");
  EXPECT_STREQ(PQresultErrorField(r2.get(), PG_DIAG_MESSAGE_PRIMARY), "failed as asked");
  EXPECT_EQ(PQgetResult(c.get()), nullptr);

  Res after = Exec(c.get(), "SELECT ROWS 2");
  EXPECT_EQ(PQntuples(after.get()), 2);
  // A query string with no statement has its own reply, EmptyQueryResponse, and is not an error.
  EXPECT_EQ(PQresultStatus(Exec(c.get(), "").get()), PGRES_EMPTY_QUERY);
}

TEST_F(WireTest, ExtendedProtocolIsRefusedCleanly) {
  Start();
  Conn c = Connect();
  // PQexecParams uses the extended protocol even with zero parameters, sending Parse, Bind,
  // Describe, Execute and Sync. The client gets back in step at the Sync, so one 0A000 error
  // (feature not supported) leaves the connection usable.
  Res r(PQexecParams(c.get(), "SELECT ROWS 1", 0, nullptr, nullptr, nullptr, nullptr, 0));
  EXPECT_EQ(PQresultStatus(r.get()), PGRES_FATAL_ERROR);
  EXPECT_STREQ(PQresultErrorField(r.get(), PG_DIAG_SQLSTATE), "0A000");
  EXPECT_EQ(PQstatus(c.get()), CONNECTION_OK);
  EXPECT_EQ(PQntuples(Exec(c.get(), "SELECT ROWS 1").get()), 1);
}

TEST_F(WireTest, NotificationReachesAnIdleListenerOfThatDatabaseOnly) {
  Start();
  // Each session differs from the listener in one condition: other_db listens to the same channel
  // in another database, not_listening shares the database but never sends LISTEN, and writer
  // makes the commit.
  Conn listener = Connect(), other_db = Connect("app", "app-pass", "db2"), not_listening = Connect(),
       writer = Connect();
  ASSERT_EQ(PQresultStatus(Exec(listener.get(), "LISTEN x_data").get()), PGRES_COMMAND_OK);
  ASSERT_EQ(PQresultStatus(Exec(other_db.get(), "LISTEN x_data").get()), PGRES_COMMAND_OK);

  ASSERT_EQ(PQresultStatus(Exec(writer.get(), "WRITE").get()), PGRES_COMMAND_OK);
  PGnotify* n = WaitNotify(listener.get());
  ASSERT_NE(n, nullptr);
  EXPECT_STREQ(n->relname, "x_data");
  EXPECT_STREQ(n->extra, "");
  // The notification names the backend that committed, not the one that receives it.
  EXPECT_EQ(n->be_pid, PQbackendPID(writer.get()));
  PQfreemem(n);

  // A notification for these would have been queued before their next answer.
  for (PGconn* c : {other_db.get(), not_listening.get()}) {
    Exec(c, "SELECT ROWS 0");
    PQconsumeInput(c);
    EXPECT_EQ(PQnotifies(c), nullptr);
  }

  // After UNLISTEN nothing more arrives.
  Exec(listener.get(), "UNLISTEN x_data");
  Exec(writer.get(), "WRITE");
  Exec(listener.get(), "SELECT ROWS 0");
  PQconsumeInput(listener.get());
  EXPECT_EQ(PQnotifies(listener.get()), nullptr);
}

TEST_F(WireTest, NotificationOfABusySessionFollowsItsAnswer) {
  Start();
  Conn c = Connect();
  // The session's own commit arrives while it is busy answering.
  Exec(c.get(), "LISTEN x_data");
  ASSERT_EQ(PQsendQuery(c.get(), "WRITE; WRITE; SELECT ROWS 1"), 1);
  int results = 0;
  while (Res r{PQgetResult(c.get())}) {
    EXPECT_NE(PQresultStatus(r.get()), PGRES_FATAL_ERROR);
    results++;
  }
  EXPECT_EQ(results, 3);
  // Called without PQconsumeInput, so it sees just what libpq had read by the end of the answer. A
  // notification sent after ReadyForQuery could be missing here.
  PGnotify* n = PQnotifies(c.get());
  ASSERT_NE(n, nullptr) << "held notification must come before ReadyForQuery";
  EXPECT_EQ(n->be_pid, PQbackendPID(c.get()));
  PQfreemem(n);
  // Two commits by the same sender during one answer make one notification.
  EXPECT_EQ(PQnotifies(c.get()), nullptr);
}

TEST_F(WireTest, TerminateSessionsClosesTheOthersOfThatDatabase) {
  Start();
  Conn admin = Connect("root", "root-pass", "db1"), victim = Connect(), elsewhere = Connect("app", "app-pass", "db2");
  // The admin sits in db1 too, so a count of 1 shows that the caller is left out and the victim is
  // the one session closed. The session on db2 has to survive until the TERMINATE without a name
  // further down.
  Res r = Exec(admin.get(), "TERMINATE db1");
  EXPECT_STREQ(PQcmdStatus(r.get()), "TERMINATE 1");

  // The victim's client was idle when it was closed and learns of it on its next use, where libpq
  // picks up the farewell message the server had already sent.
  Res dead = Exec(victim.get(), "SELECT ROWS 1");
  EXPECT_NE(PQresultStatus(dead.get()), PGRES_TUPLES_OK);
  EXPECT_NE(std::string(PQerrorMessage(victim.get())).find("terminating connection"), std::string::npos)
      << PQerrorMessage(victim.get());
  EXPECT_EQ(PQstatus(victim.get()), CONNECTION_BAD);
  EXPECT_EQ(PQntuples(Exec(elsewhere.get(), "SELECT ROWS 1").get()), 1);
  EXPECT_EQ(PQntuples(Exec(admin.get(), "SELECT ROWS 1").get()), 1);

  Res all = Exec(admin.get(), "TERMINATE");
  EXPECT_STREQ(PQcmdStatus(all.get()), "TERMINATE 1");  // the db2 session; the caller is spared
}

TEST_F(WireTest, TerminateMessageClosesTheConnection) {
  Start();
  RawClient raw(server_->port());
  raw.Send(Startup("app", "db1"));
  auto auth = raw.ReadMessage();
  ASSERT_EQ(auth.first, 'R');
  // The length field counts itself but not the type byte, so 4 means an empty body. It is sent in
  // the middle of authentication: Terminate has to work before login as well.
  raw.Send("X"s + Be32(4));
  EXPECT_TRUE(raw.ClosedByPeer());
}

TEST_F(WireTest, SslAndGssRequestsWithoutTls) {
  Start();
  {
    RawClient raw(server_->port());
    // Each "N" refuses one kind of encryption and leaves the connection open, so the client can
    // ask for the other kind and then go on with a plain startup message on the same socket.
    raw.Send(Packet(kGssEncRequestCode));
    EXPECT_EQ(raw.Read(1), "N");
    raw.Send(Packet(kSslRequestCode));
    EXPECT_EQ(raw.Read(1), "N");
    raw.Send(Startup("app", "db1"));
    EXPECT_EQ(raw.ReadMessage().first, 'R');
  }
  // With require libpq gives up after the "N"; with prefer it carries on in plain text, which the
  // PQsslInUse check confirms.
  EXPECT_EQ(PQstatus(Connect("app", "app-pass", "db1", "sslmode=require").get()), CONNECTION_BAD);
  Conn prefer = Connect("app", "app-pass", "db1", "sslmode=prefer");
  ASSERT_EQ(PQstatus(prefer.get()), CONNECTION_OK);
  EXPECT_EQ(PQsslInUse(prefer.get()), 0);
}

TEST_F(WireTest, StartupPhaseViolations) {
  Start();
  struct Case {
    std::string name;
    std::string bytes;
    std::string sqlstate;  // empty: closed without a message
  };
  // A startup packet has no type byte: a four-byte length that counts itself, then a code. A
  // length of 9 is 4 + 4 + 1, an empty parameter list with just its terminator, hence no user. A
  // length of 4 leaves no room for the code. The cancel request is four words, 16 bytes. In the
  // first case the startup follows the SSL request at once, though a client has to await the
  // one-byte reply.
  std::vector<Case> cases = {
      {"data after SSL request", Packet(kSslRequestCode) + Startup("app", "db1"), "08P01"},
      {"protocol 2", Startup("app", "db1", 0x00020000), "0A000"},
      {"no user", Be32(9) + Be32(kProtocolV3) + "\0"s, "28000"},
      {"length too small", Be32(4) + Be32(kProtocolV3), "08P01"},
      {"startup too long", Be32(100000) + Be32(kProtocolV3), "08P01"},
      {"second SSL request", Packet(kGssEncRequestCode), ""},  // handled below
      {"cancel request", Be32(16) + Be32(kCancelRequestCode) + Be32(1) + Be32(2), ""},
  };
  for (const auto& c : cases) {
    if (c.name == "second SSL request") continue;
    RawClient raw(server_->port());
    raw.Send(c.bytes);
    auto m = raw.ReadMessage();
    if (c.sqlstate.empty()) {
      // ReadMessage reports type 0 when the connection ends without a message.
      EXPECT_EQ(m.first, 0) << c.name;
    } else {
      ASSERT_EQ(m.first, 'E') << c.name;
      EXPECT_EQ(FieldOf(m.second, 'C'), c.sqlstate) << c.name;
      EXPECT_EQ(FieldOf(m.second, 'S'), "FATAL") << c.name;
    }
    EXPECT_TRUE(raw.ClosedByPeer()) << c.name;
  }
  // Needs its own steps because the first reply must be read before the second request goes out;
  // sent together, they would repeat the "data after SSL request" case.
  RawClient twice(server_->port());
  twice.Send(Packet(kSslRequestCode));
  EXPECT_EQ(twice.Read(1), "N");
  twice.Send(Packet(kSslRequestCode));
  EXPECT_EQ(FieldOf(twice.ReadMessage().second, 'C'), "08P01");
}

TEST_F(WireTest, OversizedMessageIsRefusedBeforeBuffering) {
  Start();
  RawClient raw(server_->port());
  raw.Send(Startup("app", "db1"));
  ASSERT_EQ(raw.ReadMessage().first, 'R');
  // Just the header goes out, announcing 16 bytes more than the limit, and no body follows. A
  // server that waited for the body before judging the length would not answer here.
  raw.Send("p"s + Be32(uint32_t(kMaxMessageBytes) + 16));
  auto m = raw.ReadMessage();
  ASSERT_EQ(m.first, 'E');
  EXPECT_EQ(FieldOf(m.second, 'C'), "54000");
  EXPECT_TRUE(raw.ClosedByPeer());
}

TEST_F(WireTest, SilentClientIsDroppedAfterTheStartupTimeout) {
  ServerOptions o;
  // Long enough for a login on a slow, instrumented build to finish inside it.
  o.startup_timeout = std::chrono::milliseconds(1000);
  Start(o);
  RawClient raw(server_->port());
  ASSERT_TRUE(raw.connected());
  EXPECT_TRUE(raw.ClosedByPeer());
  // An authenticated session is not subject to it.
  Conn c = Connect();
  // Longer than the 1000 ms startup limit, so the session is used at a time when an
  // unauthenticated one would have been dropped.
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  EXPECT_EQ(PQntuples(Exec(c.get(), "SELECT ROWS 1").get()), 1);
}

TEST_F(WireTest, StatementTextsStayOutOfTheLog) {
  // The text and its mutex are shared pointers captured by the handler, so they live as long as
  // the logger does, whoever still holds it. The mutex is needed because server threads log
  // concurrently.
  auto lines = std::make_shared<std::string>();
  auto mu = std::make_shared<std::mutex>();
  auto previous = log::Default();
  log::SetDefault(std::make_shared<log::Logger>(
      std::make_shared<log::TextHandler>(log::Level::kDebug, [lines, mu](std::string_view l) {
        std::lock_guard lock(*mu);
        *lines += l;
      })));
  Start();
  {
    Conn c = Connect();
    Exec(c.get(), "CREATE USER x WITH PASSWORD 'hunter2-secret'");
    Connect("app", "wrong-hunter3", "db1");
  }
  // Stops the server's threads before the log is read and the previous logger restored, so lines
  // about the last sessions are in the text and none go to the wrong logger.
  server_->Shutdown();
  log::SetDefault(previous);
  std::lock_guard lock(*mu);
  // These two positive checks prove that the capture worked; without them an empty log would pass
  // the checks for absent passwords.
  EXPECT_NE(lines->find("session started"), std::string::npos);
  EXPECT_NE(lines->find("authentication failed"), std::string::npos);
  EXPECT_EQ(lines->find("hunter2"), std::string::npos);
  EXPECT_EQ(lines->find("hunter3"), std::string::npos);
}

TEST_F(WireTest, ConcurrentSessionsDoNotBlockEachOther) {
  ServerOptions o;
  o.worker_threads = 4;
  Start(o);
  Conn slow = Connect(), fast = Connect();
  ASSERT_EQ(PQsendQuery(slow.get(), "SLEEP 500; SELECT ROWS 1"), 1);
  // Answered while the other session's engine call is still running.
  EXPECT_EQ(PQntuples(Exec(fast.get(), "SELECT ROWS 2").get()), 2);
  EXPECT_EQ(PQisBusy(slow.get()), 1);
  while (Res r{PQgetResult(slow.get())}) {
  }
}

// Three sessions on two I/O threads: two share one. A long engine call of
// any of them (on a worker when shared, in place when alone) holds none of
// the others up.
TEST_F(WireTest, SessionsSharingAnIoThreadDoNotBlockEachOther) {
  ServerOptions o;
  o.io_threads = 2;
  o.worker_threads = 4;
  Start(o);
  Conn a = Connect(), b = Connect(), c = Connect();
  // The test does not rely on which two sessions share a thread: each takes a turn as the slow
  // one, so the shared pair is covered in both directions.
  for (PGconn* slow : {a.get(), b.get(), c.get()}) {
    ASSERT_EQ(PQsendQuery(slow, "SLEEP 1500; SELECT ROWS 1"), 1);
    for (PGconn* other : {a.get(), b.get(), c.get()}) {
      if (other == slow) continue;
      auto t0 = std::chrono::steady_clock::now();
      EXPECT_EQ(PQntuples(Exec(other, "SELECT ROWS 2").get()), 2);
      // A query held up by the 1500 ms sleep would overrun this bound, while one that is served
      // independently has a second to spare for a slow machine.
      EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(1000));
    }
    EXPECT_EQ(PQisBusy(slow), 1);
    // Reads up to the null result. libpq refuses a new query on a connection whose last answer has
    // not been read to its end, and this session is queried again in the next round.
    while (Res r{PQgetResult(slow)}) {
    }
  }
}

TEST_F(WireTest, LargeQueriesAndAnswersStreamThrough) {
  Start();
  Conn c = Connect();
  // A query far larger than one read, and an answer far larger than the
  // amount written before the next message is read.
  std::string big = "SELECT ROWS 3" + std::string(5 << 20, ' ');
  EXPECT_EQ(PQntuples(Exec(c.get(), big.c_str()).get()), 3);
  Res many = Exec(c.get(), "SELECT ROWS 200000");
  ASSERT_EQ(PQntuples(many.get()), 200000);
  EXPECT_STREQ(PQgetvalue(many.get(), 199999, 0), "199999");
  // A short query after both large transfers shows that the message boundaries are still in step.
  EXPECT_EQ(PQntuples(Exec(c.get(), "SELECT ROWS 1").get()), 1);
}

TEST_F(WireTest, ShutdownEndsIdleAndBusySessions) {
  Start();
  Conn idle = Connect(), busy = Connect();
  ASSERT_EQ(PQsendQuery(busy.get(), "SLEEP 300; SELECT ROWS 1"), 1);
  // Gives the busy session's query time to reach the engine, so that Shutdown meets a call in
  // flight.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  server_->Shutdown();
  // The engine call in flight finished before Shutdown returned; the session is gone either way.
  while (Res r{PQgetResult(busy.get())}) {
  }
  Res after = Exec(idle.get(), "SELECT ROWS 1");
  EXPECT_NE(PQresultStatus(after.get()), PGRES_TUPLES_OK);
  EXPECT_EQ(PQstatus(idle.get()), CONNECTION_BAD);
  // The engine's own counter is compared around the last attempt: a client error alone would not
  // show that the statement never ran.
  int before = engine_.executed();
  EXPECT_NE(PQresultStatus(Exec(busy.get(), "SELECT ROWS 1").get()), PGRES_TUPLES_OK);
  EXPECT_EQ(engine_.executed(), before);
}

TEST_F(WireTest, MessagesAfterLogin) {
  Start();
  struct Case {
    std::string name;
    std::string bytes;
    std::string types;     // what comes back, through the next ReadyForQuery or the end
    std::string sqlstate;  // of the first error, if any
  };
  // Built by hand with empty names and zero counts. Parse holds a statement name, the query and a
  // two-byte parameter count; Bind two names and three two-byte counts, eight zero bytes; Execute
  // a portal name and a four-byte row limit, five. The s suffix matters: a plain literal would end
  // at its first zero byte.
  std::string parse = Msg('P', "\0SELECT ROWS 1\0\0\0"s);
  std::string bind = Msg('B', "\0\0\0\0\0\0\0\0"s);
  std::string execute = Msg('E', "\0\0\0\0\0"s);
  std::string sync = Msg('S', "");
  std::vector<Case> cases = {
      {"simple query", Msg('Q', "SELECT ROWS 2\0"s), "TDDCZ", ""},
      {"extended protocol answers one error per sync", parse + bind + execute + Msg('H', "") + sync, "EZ", "0A000"},
      {"sync alone", sync, "Z", ""},
      {"function call", Msg('F', "\0\0\0\0"s), "EZ", "0A000"},
      {"copy data outside copy is ignored", Msg('d', "xyz") + Msg('c', "") + Msg('Q', "SELECT ROWS 0\0"s), "TCZ", ""},
      {"query without its terminator", Msg('Q', "SELECT ROWS 1"), "E<eof>", "08P01"},
      {"password message after login", Msg('p', "secret\0"s), "E<eof>", "08P01"},
      {"unknown message type", Msg('?', ""), "E<eof>", "08P01"},
      {"empty query", Msg('Q', "\0"s), "IZ", ""},
  };
  for (const auto& c : cases) {
    // A fresh connection for each case, because several of them end with the server closing it.
    RawClient raw(server_->port());
    ASSERT_TRUE(RawLogin(raw, "app", "app-pass", "db1")) << c.name;
    raw.Send(c.bytes);
    std::string state;
    EXPECT_EQ(TypesUntilReady(raw, &state), c.types) << c.name;
    EXPECT_EQ(state, c.sqlstate) << c.name;
  }
}

TEST_F(WireTest, PipelinedQueriesAnswerInOrder) {
  Start();
  RawClient raw(server_->port());
  ASSERT_TRUE(RawLogin(raw, "app", "app-pass", "db1"));
  // Sent in one write, before any answer is read.
  raw.Send(Msg('Q', "SELECT ROWS 1\0"s) + Msg('Q', "FAIL 23505\0"s) + Msg('Q', "SELECT ROWS 2\0"s));
  // Each call reads up to one ReadyForQuery, so it takes exactly one answer off the stream. The
  // failure in the second message ends that message alone; the third is a query of its own and
  // still runs.
  EXPECT_EQ(TypesUntilReady(raw), "TDCZ");
  std::string state;
  EXPECT_EQ(TypesUntilReady(raw, &state), "EZ");
  EXPECT_EQ(state, "23505");
  EXPECT_EQ(TypesUntilReady(raw), "TDDCZ");
}

// The message after a query may come at once, in pieces or only later; each
// way it is read whole.
TEST_F(WireTest, NextQueryInPiecesOrLate) {
  Start();
  RawClient raw(server_->port());
  ASSERT_TRUE(RawLogin(raw, "app", "app-pass", "db1"));
  std::string query = Msg('Q', "SELECT ROWS 2\0"s);
  raw.Send(Msg('Q', "SELECT ROWS 1\0"s));
  ASSERT_EQ(TypesUntilReady(raw), "TDCZ");
  // The message is 19 bytes: type, four-byte length and 14 bytes of text with its terminator.
  // Steps of 4 make five pieces, the first of which ends inside the length field, so even the
  // header arrives incomplete.
  for (size_t at = 0; at < query.size(); at += 4) {
    raw.Send(query.substr(at, 4));
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_EQ(TypesUntilReady(raw), "TDDCZ");
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  raw.Send(query);
  EXPECT_EQ(TypesUntilReady(raw), "TDDCZ");
  raw.Send(Msg('X', ""));
  EXPECT_TRUE(raw.ClosedByPeer());
}

TEST_F(WireTest, ManyConcurrentSessions) {
  ServerOptions o;
  o.worker_threads = 4;
  Start(o);
  // 48 sessions stay below the default limit of 100 connections but far exceed the four workers.
  constexpr int kClients = 48, kQueries = 20;
  std::atomic<int> ok{0};
  std::vector<std::thread> clients;
  for (int i = 0; i < kClients; i++) {
    clients.emplace_back([&, i] {
      Conn c = Connect("app", "app-pass", i % 2 ? "db1" : "db2");
      if (PQstatus(c.get()) != CONNECTION_OK) return;
      // Every third client listens, so notifications from the other clients' writes arrive in
      // between its answers and must not disturb them.
      if (i % 3 == 0) Exec(c.get(), "LISTEN x_data");
      for (int q = 0; q < kQueries; q++) {
        Res r = Exec(c.get(), q % 2 ? "WRITE" : "SELECT ROWS 5");
        if (PQresultStatus(r.get()) == PGRES_TUPLES_OK || PQresultStatus(r.get()) == PGRES_COMMAND_OK) ok++;
      }
    });
  }
  for (auto& t : clients) t.join();
  // 48 × 20 = 960. A client that cannot connect returns early and leaves the sum 20 short, so
  // refused logins show up here too.
  EXPECT_EQ(ok.load(), kClients * kQueries);
}

// Adds a private directory with a root certificate, a server certificate issued by it and the
// server's key. The server reads the latter two through TlsOptions, and the client verifies
// against the root.
class TlsTest : public WireTest {
 protected:
  void SetUp() override {
    WireTest::SetUp();
    // A writable array, not a pointer to a literal, because mkdtemp replaces the X characters in
    // place with the name it chose.
    char tmpl[] = "/tmp/dovrindb-tls-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    auto root = ca::GenerateRoot();
    ASSERT_TRUE(root.ok());
    auto pair = ca::ServerCert(root->CertPEM, root->KeyPEM, {"127.0.0.1", "localhost"}, std::chrono::seconds(0));
    ASSERT_TRUE(pair.ok());
    Write("ca.pem", root->CertPEM);
    Write("cert.pem", pair->CertPEM);
    Write("key.pem", pair->KeyPEM);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  ServerOptions TlsOptions() {
    ServerOptions o;
    o.tls_cert_file = dir_ + "/cert.pem";
    o.tls_key_file = dir_ + "/key.pem";
    return o;
  }
  // The stream is a temporary, so it is flushed and closed at the end of the statement and the
  // file is complete when Write returns.
  void Write(const std::string& name, const std::string& text) { std::ofstream(dir_ + "/" + name) << text; }
  std::string dir_;
};

TEST_F(TlsTest, VerifiedTlsSession) {
  Start(TlsOptions());
  // verify-full checks both the chain up to ca.pem and the host name; the require mode used for
  // the writer below demands encryption without needing the CA file.
  Conn c = Connect("app", "app-pass", "db1", "sslmode=verify-full sslrootcert=" + dir_ + "/ca.pem");
  ASSERT_EQ(PQstatus(c.get()), CONNECTION_OK) << PQerrorMessage(c.get());
  EXPECT_EQ(PQsslInUse(c.get()), 1);
  std::string proto = PQsslAttribute(c.get(), "protocol");
  EXPECT_TRUE(proto == "TLSv1.2" || proto == "TLSv1.3") << proto;
  EXPECT_EQ(PQntuples(Exec(c.get(), "SELECT ROWS 4").get()), 4);

  // Notifications travel through TLS too.
  Exec(c.get(), "LISTEN x_data");
  Conn writer = Connect("app", "app-pass", "db1", "sslmode=require");
  Exec(writer.get(), "WRITE");
  PGnotify* n = WaitNotify(c.get());
  ASSERT_NE(n, nullptr);
  PQfreemem(n);

  // Plain sessions stay possible; libpq's refusal of a bad password over TLS works as without.
  EXPECT_EQ(PQstatus(Connect().get()), CONNECTION_OK);
  Conn bad = Connect("app", "nope", "db1", "sslmode=require");
  EXPECT_NE(std::string(PQerrorMessage(bad.get())).find("password authentication failed"), std::string::npos);
}

TEST_F(TlsTest, OldProtocolVersionsAreRefused) {
  Start(TlsOptions());
  Conn c = Connect("app", "app-pass", "db1", "sslmode=require ssl_max_protocol_version=TLSv1.1");
  EXPECT_EQ(PQstatus(c.get()), CONNECTION_BAD);
}

TEST_F(TlsTest, BadKeyFilesFailToStart) {
  Write("other.pem", "not a key");
  struct Case {
    std::string name, cert, key;
  };
  // Each case must fail at Start, including a key given without a certificate: a half-filled TLS
  // setting is an error and does not fall back to a plain server.
  std::vector<Case> cases = {
      {"missing cert", dir_ + "/none.pem", dir_ + "/key.pem"},
      {"garbage key", dir_ + "/cert.pem", dir_ + "/other.pem"},
      {"key without cert", "", dir_ + "/key.pem"},
  };
  for (const auto& c : cases) {
    ServerOptions o;
    o.listen = "127.0.0.1:0";
    o.tls_cert_file = c.cert;
    o.tls_key_file = c.key;
    auto s = Server::Start(engine_, o);
    EXPECT_FALSE(s.ok()) << c.name;
  }
}

// Collects a query's answer: rows, and the SQLSTATE and text of its error.
struct Answer {
  int rows = 0;
  std::string sqlstate, message;
};
// Reads to the null result, so the connection can take the next query afterwards. Rows are added
// for every result because PQntuples is 0 for commands and errors; rows delivered before an error
// therefore still count. An empty sqlstate means no statement failed.
Answer Collect(PGconn* c) {
  Answer a;
  while (Res r{PQgetResult(c)}) {
    a.rows += PQntuples(r.get());
    if (PQresultStatus(r.get()) == PGRES_FATAL_ERROR) {
      a.sqlstate = PQresultErrorField(r.get(), PG_DIAG_SQLSTATE);
      a.message = PQresultErrorField(r.get(), PG_DIAG_MESSAGE_PRIMARY);
    }
  }
  return a;
}

TEST_F(WireTest, CancelRequestStopsTheStatementOfItsSessionOnly) {
  Start();
  Conn c = Connect(), bystander = Connect();
  ASSERT_EQ(PQsendQuery(bystander.get(), "SLEEP 1500; SELECT ROWS 1"), 1);
  ASSERT_EQ(PQsendQuery(c.get(), "SLEEP 60000; SELECT ROWS 1"), 1);
  std::this_thread::sleep_for(std::chrono::milliseconds(100));

  // A wrong key is ignored.
  {
    RawClient raw(server_->port());
    // The process ID is the right one and just the key differs, so the refusal rests on the key.
    // The connection is closed without a reply, which tells the sender nothing.
    raw.Send(Be32(16) + Be32(kCancelRequestCode) + Be32(uint32_t(PQbackendPID(c.get()))) + Be32(12345));
    EXPECT_TRUE(raw.ClosedByPeer());
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  // PQisBusy judges by what libpq has already read, so pending input has to be taken in first for
  // the check to mean that no answer has arrived.
  PQconsumeInput(c.get());
  EXPECT_EQ(PQisBusy(c.get()), 1);

  auto start = std::chrono::steady_clock::now();
  PGcancel* cancel = PQgetCancel(c.get());
  char err[256];
  // PQcancel opens a connection of its own and sends the process ID and key that libpq kept from
  // the login. A return of 1 says the request was delivered; whether it took effect shows in the
  // answer collected next.
  EXPECT_EQ(PQcancel(cancel, err, sizeof err), 1) << err;
  PQfreeCancel(cancel);
  Answer a = Collect(c.get());
  // The statement would sleep for 60 s, so finishing within 20 s means that it was cut short.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
  EXPECT_EQ(a.sqlstate, "57014");
  EXPECT_EQ(a.message, "canceling statement due to user request");
  EXPECT_EQ(a.rows, 0);  // the rest of the query did not run

  Answer other = Collect(bystander.get());
  EXPECT_EQ(other.sqlstate, "");
  EXPECT_EQ(other.rows, 1);
  // The cancel applied to the running statement and does not linger: the next query on the same
  // session succeeds.
  EXPECT_EQ(PQntuples(Exec(c.get(), "SELECT ROWS 2").get()), 2);
}

TEST_F(WireTest, StatementTimeLimit) {
  ServerOptions o;
  o.statement_timeout = std::chrono::milliseconds(300);
  Start(o);
  Conn c = Connect();
  struct Case {
    std::string name, sql;
    std::string sqlstate;
    int rows;
  };
  // In the first case the row of the leading SELECT arrives, the 60 s sleep is stopped after 300
  // ms and the last SELECT does not run, hence one row. The second runs on the same connection and
  // shows that the limit starts anew with each query.
  std::vector<Case> cases = {
      {"over the limit", "SELECT ROWS 1; SLEEP 60000; SELECT ROWS 1", "57014", 1},
      {"under the limit", "SLEEP 10; SELECT ROWS 3", "", 3},
  };
  for (const auto& k : cases) {
    ASSERT_EQ(PQsendQuery(c.get(), k.sql.c_str()), 1);
    Answer a = Collect(c.get());
    EXPECT_EQ(a.sqlstate, k.sqlstate) << k.name;
    EXPECT_EQ(a.rows, k.rows) << k.name;
    if (!k.sqlstate.empty()) {
      EXPECT_EQ(a.message, "canceling statement due to statement timeout") << k.name;
    }
  }
}

TEST_F(WireTest, OneDatabaseCannotTakeEveryWorker) {
  ServerOptions o;
  // database_workers stays 0, which the options define as three quarters of the workers: 3 of 4
  // here. The six sessions on db1 below ask for twice that.
  o.worker_threads = 4;
  Start(o);
  std::vector<Conn> heavy;
  for (int i = 0; i < 6; i++) {
    heavy.push_back(Connect());
    ASSERT_EQ(PQsendQuery(heavy.back().get(), "SLEEP 4000"), 1);
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  Conn other = Connect("app", "app-pass", "db2");
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(PQntuples(Exec(other.get(), "SELECT ROWS 1").get()), 1);
  // Well below the 4000 ms that each db1 query sleeps, so waiting for one of them to finish would
  // overrun it.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(2500))
      << "a query on db2 waited for db1's work";
  // Queries over the share are delayed, not refused: all six must end without an error.
  for (auto& c : heavy) EXPECT_EQ(Collect(c.get()).sqlstate, "");
}

// A client that does not read holds the answer back at the server: the
// engine call waits instead of piling the answer up in memory.
TEST_F(WireTest, AnswerWaitsForASlowReader) {
  if (kThreadSanitizer) GTEST_SKIP() << "a memory bound means nothing under ThreadSanitizer's shadow memory";
  Start();
  RawClient raw(server_->port());
  ASSERT_TRUE(RawLogin(raw, "app", "app-pass", "db1"));
  // 200 MB of rows, far beyond what the socket buffers hold.
  raw.Send(Msg('Q', "BIGROWS 20000 10000\0"s));
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  // The server runs inside the test process, so the process's own resident size includes any
  // answer it piled up. VmRSS is given in kB; the bound of 100 * 1024 is 100 MiB, about half of
  // the answer.
  int64_t rss = 0;
  {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line)) {
      if (line.rfind("VmRSS:", 0) == 0) rss = std::stoll(line.substr(6));
    }
  }
  EXPECT_LT(rss, 100 * 1024) << "kB resident while the answer waits";
  // Reading it all still gives every row in order.
  int rows = 0;
  for (;;) {
    auto m = raw.ReadMessage();
    if (m.first == 'D') rows++;
    // Type 0 ends the loop when the connection is lost; the row count below then comes out short.
    if (m.first == 'Z' || m.first == 0) break;
  }
  EXPECT_EQ(rows, 20000);
}

// A time limit that ends an answer the client is not reading still leaves
// whole messages on the wire, whether the call ran on a worker (one I/O
// thread that an idle session shares: none runs in place) or in place.
TEST_F(WireTest, TimeLimitOfASlowReaderEndsInWholeMessages) {
  for (int io_threads : {1, 64}) {
    ServerOptions o;
    o.io_threads = io_threads;
    o.statement_timeout = std::chrono::milliseconds(300);
    Start(o);
    // Stays connected for the whole round. With one I/O thread it shares that thread with the raw
    // session; with 64 the raw session has a thread to itself.
    Conn idle = Connect();
    ASSERT_EQ(PQstatus(idle.get()), CONNECTION_OK);
    RawClient raw(server_->port());
    ASSERT_TRUE(RawLogin(raw, "app", "app-pass", "db1")) << io_threads;
    raw.Send(Msg('Q', "BIGROWS 20000 10000\0"s));
    // Nothing is read for longer than the 300 ms limit, so the limit strikes while the server is
    // still held up by unsent rows.
    std::this_thread::sleep_for(std::chrono::milliseconds(1000));
    std::string state;
    std::string types = TypesUntilReady(raw, &state);
    ASSERT_GE(types.size(), 3u) << io_threads;
    EXPECT_EQ(types.front(), 'T') << io_threads;
    EXPECT_EQ(types.substr(types.size() - 2), "EZ") << io_threads;
    // A whole answer looks like TDDDEZ: searching from index 1, the first letter other than D has
    // to be the E, at size minus 2 (4 of 6 here). A message cut in the middle would make the bytes
    // after it parse as other types.
    EXPECT_EQ(types.find_first_not_of('D', 1), types.size() - 2) << io_threads << ": a message cut short";
    // The full answer would have 20,003 messages (T, 20,000 rows, C and Z), so fewer than 20,000
    // shows that the limit really ended it early.
    EXPECT_LT(types.size(), 20000u) << io_threads;
    EXPECT_EQ(state, "57014") << io_threads;
    server_->Shutdown();
  }
}

TEST_F(WireTest, PortInUseIsAnError) {
  Start();
  ServerOptions o;
  // Takes the port the running server already holds. The error has to carry the address, so that
  // whoever starts the server can see which one was refused.
  o.listen = "127.0.0.1:" + std::to_string(server_->port());
  auto second = Server::Start(engine_, o);
  ASSERT_FALSE(second.ok());
  EXPECT_NE(second.error().message().find("listen 127.0.0.1:"), std::string::npos) << second.error().message();
}

}  // namespace
}  // namespace quarnel::dovrindb_server::wire
