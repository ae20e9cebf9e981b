// The client against a real dovrin-db server: connecting, the statement
// path, atomic batches, reconnection through a fault-injecting proxy.
#include <gtest/gtest.h>

#include <thread>

#include "dovrin-db-clients/dovrindb.h"
#include "dovrin-db-clients/errors.h"
#include "dovrin-db-clients/literal.h"
#include "dovrin-db-clients/test_db.h"
#include "testing/tcp_proxy.h"

namespace quarnel::dovrindb {
namespace {

using namespace std::chrono_literals;
using quarnel::testing::TcpProxy;

class ConnTest : public AppDbTest {};

TEST_F(ConnTest, ReportsTheServersVersionParameter) {
  auto c = MustConnect(AppConfig());
  // The fixture starts the server reporting its own version; any text will do
  // as long as it is what the server sent at start-up.
  EXPECT_FALSE(c->EngineVersion().empty());
  // An Error converts to true when it holds a failure, so ASSERT_FALSE around a call that returns
  // one demands success. A Result is asked with ok() instead.
  ASSERT_FALSE(db().Restart({"--version-report", "0.1.9"}));
  auto again = MustConnect(AppConfig());
  EXPECT_EQ(again->EngineVersion(), "0.1.9");
}

// Every case in the table must fail with the address and database at the front of the message and
// the password nowhere in it. Where the case names an error, Is must find it through the wrapping.
TEST_F(ConnTest, ConnectFailuresAreWrappedAndClassified) {
  auto refusing = TcpProxy::Start("127.0.0.1", db().port());
  ASSERT_TRUE(refusing.ok()) << refusing.error().message();
  (*refusing)->RefuseNew(true);
  auto [cancelled, cancel] = WithCancel(Context::Background());
  // Ended before Connect is called, so that case fails on its context although its configuration
  // is good.
  cancel();

  struct Case {
    std::string name;
    Config cfg;
    Context ctx;
    const Error* is;  // the error must test as this, when set
  };
  Config wrongPass = AppConfig();
  wrongPass.Pass = "not-the-password-4711";
  Config noDb = AppConfig();
  noDb.DB = "nowhere";
  Config skipVerify = AppConfig();
  // Only the option is set; TLS stays as AppConfig gives it, and the refusal must still be
  // ErrTLSNoVerify.
  skipVerify.TLSConfig.emplace().InsecureSkipVerify = true;
  Config tlsOnPlain = AppConfig();
  tlsOnPlain.TLS = true;
  Config refused = AppConfig();
  refused.Addr = (*refusing)->addr();
  Config twoHosts = AppConfig();
  twoHosts.Addr = "127.0.0.1,127.0.0.2:" + std::to_string(db().port());
  // The server names the login in its refusal: a password equal to the
  // login name must still not show.
  Config passIsName = AppConfig();
  passIsName.User = passIsName.Pass = "quarnel-login-77";
  // Masking ends even when the mask itself holds the password.
  Config passInMask = AppConfig();
  passInMask.User = "xxxxxxxx";
  passInMask.Pass = "xxxx";
  std::vector<Case> cases = {
      {"wrong password", wrongPass, Context::Background(), nullptr},
      {"password equal to the login", passIsName, Context::Background(), nullptr},
      {"missing database", noDb, Context::Background(), &ErrNoSuchDatabase},
      {"verification skipped", skipVerify, Context::Background(), &ErrTLSNoVerify},
      {"TLS against a plain server", tlsOnPlain, Context::Background(), nullptr},
      {"refused by the peer", refused, Context::Background(), nullptr},
      {"a list of hosts", twoHosts, Context::Background(), nullptr},
      {"cancelled context", AppConfig(), cancelled, &ErrCanceled},
  };
  // Kept out of the table because the loop demands that the password be absent from the message,
  // which cannot hold when the mask contains it. What counts here is that Connect returns at all,
  // with its usual prefix.
  auto masked = Connect(ctx(), passInMask);
  ASSERT_FALSE(masked.ok());
  EXPECT_TRUE(masked.error().message().starts_with("dovrindb: connect ")) << masked.error().message();
  for (const Case& c : cases) {
    auto conn = Connect(c.ctx, c.cfg);
    ASSERT_FALSE(conn.ok()) << c.name;
    const std::string& msg = conn.error().message();
    // For the missing database this means the address, then "/nowhere: ", then the cause.
    EXPECT_TRUE(msg.starts_with("dovrindb: connect " + c.cfg.Addr + "/" + c.cfg.DB + ": ")) << c.name << ": " << msg;
    EXPECT_EQ(msg.find(c.cfg.Pass), std::string::npos) << c.name << ": the password is in " << msg;
    if (c.is) {
      EXPECT_TRUE(Is(conn.error(), *c.is)) << c.name << ": " << msg;
    }
  }
}

TEST_F(ConnTest, AssertStrictRefusesRelaxedDurability) {
  Config cfg = AppConfig();
  cfg.AssertStrict = true;
  // Passes while the database is still strict, so the refusal further down comes from the ALTER
  // and not from the flag alone.
  MustConnect(cfg);
  auto c = MustConnect(AppConfig());
  ASSERT_FALSE(c->Exec(ctx(), "ALTER DATABASE app SET DURABILITY RELAXED"));
  auto refused = Connect(ctx(), cfg);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message(),
            "dovrindb: database \"app\" durability is \"relaxed\", need strict (ALTER DATABASE app SET DURABILITY "
            "STRICT)");
}

TEST_F(ConnTest, QueryDecodesCellsByColumnType) {
  auto c = MustConnect(AppConfig());
  ASSERT_FALSE(c->Exec(ctx(), "CREATE ROWS TABLE t (name TEXT, n INT, f FLOAT64, b BYTES, gone TEXT)"));
  const uint8_t raw[] = {0, 1, 254};
  // The values are picked to break a careless codec: a quote, a backslash and a non-ASCII letter
  // in the text, a number beyond 32 bits, and bytes that include 0 and 254. The column gone is
  // left out, so it reads back as Null.
  ASSERT_FALSE(c->Exec(ctx(), "INSERT INTO t (name, n, f, b) VALUES (" + Lit("it's \\ ü") + ", -9000000000, 2.5, " +
                                  BytesLit(std::span<const uint8_t>(raw)) + ")"));
  // x_deleted and x_rev are not in the CREATE; the server supplies them, and they have to be asked
  // for by name.
  auto rs = c->Query(ctx(), "SELECT name, n, f, b, gone, x_deleted, x_rev FROM t");
  ASSERT_TRUE(rs.ok()) << rs.error().message();
  EXPECT_EQ(rs->Cols, (std::vector<std::string>{"name", "n", "f", "b", "gone", "x_deleted", "x_rev"}));
  EXPECT_EQ(rs->Tag, "SELECT 1");
  ASSERT_EQ(rs->Rows.size(), 1u);
  const Row& r = rs->Rows[0];
  EXPECT_EQ(r[0], Cell(std::string("it's \\ ü")));
  EXPECT_EQ(r[1], Cell(int64_t{-9000000000}));
  EXPECT_EQ(r[2], Cell(2.5));
  EXPECT_EQ(r[3], Cell(Bytes{0, 1, 254}));
  EXPECT_EQ(r[4], Cell(Null{}));
  EXPECT_EQ(r[5], Cell(false));
  EXPECT_GT(AsInt64(r[6]), 0);
}

TEST_F(ConnTest, QueryLeavesErrorsUnclassifiedExecClassifies) {
  auto c = MustConnect(AppConfig());
  ASSERT_FALSE(c->Exec(ctx(), "CREATE ROWS TABLE u (k TEXT, UNIQUE (k))"));
  ASSERT_FALSE(c->Exec(ctx(), "INSERT INTO u (k) VALUES ('a')"));
  auto q = c->Query(ctx(), "INSERT INTO u (k) VALUES ('a')");
  ASSERT_FALSE(q.ok());
  EXPECT_FALSE(Is(q.error(), ErrUniqueViolation));
  Error e = c->Exec(ctx(), "INSERT INTO u (k) VALUES ('a')");
  EXPECT_TRUE(Is(e, ErrUniqueViolation)) << e.message();
  // Classifying must add to the server's message and not replace it, so the code for a unique
  // violation stays readable in the text.
  EXPECT_NE(e.message().find("SQLSTATE 23505"), std::string::npos) << "the server's own text: " << e.message();
}

TEST_F(ConnTest, MultiGivesOneTextResultPerStatement) {
  auto c = MustConnect(AppConfig());
  ASSERT_FALSE(c->Exec(ctx(), "CREATE ROWS TABLE m (k TEXT, n INT)"));
  std::vector<ResultSet> rs;
  ASSERT_FALSE(c->Multi(ctx(), {"INSERT INTO m (k, n) VALUES ('a', 5)", "SELECT k, n FROM m"}, &rs));
  ASSERT_EQ(rs.size(), 2u);
  EXPECT_EQ(rs[0].Tag, "INSERT 0 1");
  ASSERT_EQ(rs[1].Rows.size(), 1u);
  EXPECT_EQ(rs[1].Rows[0], (Row{std::string("a"), std::string("5")}));  // text, not decoded

  // One list element that holds two statements brings back two results, so results and statements
  // no longer pair up by index. Multi reports that as an error, and rs has both results after the
  // call.
  Error two = c->Multi(ctx(), {"SELECT k FROM m; SELECT n FROM m"}, &rs);
  EXPECT_EQ(two.message(), "dovrindb: multi answered 2 results for 1 statements");
  EXPECT_EQ(rs.size(), 2u);

  // The second statement fails, so rs ends with the first one's result alone: nothing from the
  // third, and nothing left over from the call before.
  Error bad = c->Multi(ctx(), {"SELECT k FROM m", "SELECT k FROM nosuchtable", "SELECT n FROM m"}, &rs);
  EXPECT_FALSE(bad.ok());
  EXPECT_EQ(rs.size(), 1u) << "the results before the failure come back with it";

  // No round trip at all for an empty list: even a closed Conn answers.
  c->Close();
  EXPECT_FALSE(c->Multi(ctx(), {}, &rs));
  // rs still held one result from the failed call, so finding it empty shows that the path without
  // a round trip clears it as well.
  EXPECT_TRUE(rs.empty());
}

TEST_F(ConnTest, AtomicIsAllOrNothing) {
  auto c = MustConnect(AppConfig());
  ASSERT_FALSE(c->Exec(ctx(), "CREATE ROWS TABLE a (k TEXT, v TEXT, UNIQUE (k))"));
  // The doubled semicolon and the leading blanks make atomicText's trimming matter: the server has
  // to accept the text that comes out.
  ASSERT_FALSE(
      c->Atomic(ctx(), {"INSERT INTO a (k, v) VALUES ('one', '1');;", "  INSERT INTO a (k, v) VALUES ('two', '2')"}));
  EXPECT_EQ(Count(*c, "a"), 2);

  // 'three' would go in on its own; the collision on 'one' comes after it, so a count still at 2
  // shows that the earlier insert was undone.
  Error dup =
      c->Atomic(ctx(), {"INSERT INTO a (k, v) VALUES ('three', '3')", "INSERT INTO a (k, v) VALUES ('one', 'x')"});
  EXPECT_TRUE(Is(dup, ErrUniqueViolation)) << dup.message();
  EXPECT_EQ(Count(*c, "a"), 2) << "nothing of a refused batch stays";

  auto rs = c->Query(ctx(), "SELECT xid, x_rev FROM a WHERE k = 'one'");
  ASSERT_TRUE(rs.ok() && rs->Rows.size() == 1);
  std::string xid = std::get<std::string>(rs->Rows[0][0]);
  int64_t rev = AsInt64(rs->Rows[0][1]);
  // Names the revision just read. The first run matches and changes the row, which moves x_rev on,
  // so the same text is stale the second time. A stale guard must fail the whole batch, 'four'
  // included, and not pass as an update of no rows.
  std::string guarded = Format("UPDATE a SET v = 'new' WHERE xid=%s AND x_rev=%d", Lit(xid), rev);
  ASSERT_FALSE(c->Atomic(ctx(), {guarded}));
  Error stale = c->Atomic(ctx(), {"INSERT INTO a (k, v) VALUES ('four', '4')", guarded});
  EXPECT_TRUE(Is(stale, ErrCASPrecondition)) << stale.message();
  EXPECT_EQ(Count(*c, "a"), 2);

  // Closed first, so that any attempt to send would fail. " ; " trims to ";" and then to nothing,
  // "" is empty already, and atomicText returns nullopt.
  c->Close();
  EXPECT_FALSE(c->Atomic(ctx(), {" ; ", ""})) << "nothing to send, nothing sent";
}

TEST_F(ConnTest, NulInATextIsRefusedBeforeSending) {
  auto c = MustConnect(AppConfig());
  ASSERT_FALSE(c->Exec(ctx(), "CREATE ROWS TABLE n (k TEXT)"));
  // The length of 8 (3 + 1 + 4) is needed: without it the string would end at the NUL and hold
  // only "cut".
  std::string lit = Lit(std::string("cut\0here", 8));
  std::string insert = "INSERT INTO n (k) VALUES (" + lit + ")";
  EXPECT_TRUE(Is(c->Exec(ctx(), insert), ErrNULInStatement));
  EXPECT_TRUE(Is(c->Atomic(ctx(), {insert}), ErrNULInStatement));
  EXPECT_TRUE(Is(c->Multi(ctx(), {"SELECT k FROM n", insert}), ErrNULInStatement));
  EXPECT_TRUE(Is(c->Query(ctx(), "SELECT k FROM n WHERE k = " + lit).error(), ErrNULInStatement));
  // Counted over the same Conn, which shows both that no row was stored and that the refusals left
  // the connection usable.
  EXPECT_EQ(Count(*c, "n"), 0);
}

TEST_F(ConnTest, ContextEndingCutsAStatementShort) {
  auto proxy = TcpProxy::Start("127.0.0.1", db().port());
  ASSERT_TRUE(proxy.ok());
  Config cfg = AppConfig();
  cfg.Addr = (*proxy)->addr();
  cfg.Reconnect = true;
  // Connected before the delay is set, so that only the statement is slowed and not the
  // connecting.
  auto c = MustConnect(cfg);
  (*proxy)->SetDelay(2s);
  // 100 ms against a delay of 2 s: the context ends well before an answer can come through the
  // proxy.
  auto [short_ctx, cancel] = WithTimeout(Context::Background(), 100ms);
  auto q = c->Query(short_ctx, "SHOW TABLES");
  cancel();
  ASSERT_FALSE(q.ok());
  EXPECT_TRUE(Is(q.error(), ErrDeadlineExceeded)) << q.error().message();
  (*proxy)->SetDelay(0ms);
  // The cut-short connection was closed; the next statement dials again.
  auto again = c->Query(ctx(), "SHOW TABLES");
  EXPECT_TRUE(again.ok()) << again.error().message();
  // One connection from MustConnect and one from the redial.
  EXPECT_EQ((*proxy)->Accepted(), 2);
}

// Puts a proxy between the client and the server, so that a test can cut, delay or refuse
// connections and count the dials with Accepted. Table r starts empty for each test, and its
// unique key lets a test provoke a statement error at will.
class ReconnectTest : public AppDbTest {
 protected:
  void SetUp() override {
    AppDbTest::SetUp();
    // A fatal failure in the base's SetUp only returns from that function, so it has to be asked
    // for here before the database is used.
    if (HasFatalFailure()) return;
    auto direct = MustConnect(AppConfig());
    ASSERT_FALSE(direct->Exec(ctx(), "CREATE ROWS TABLE r (k TEXT, UNIQUE (k))"));
    auto p = TcpProxy::Start("127.0.0.1", db().port());
    ASSERT_TRUE(p.ok()) << p.error().message();
    proxy_ = std::move(*p);
  }
  std::unique_ptr<Conn> ViaProxy(bool reconnect = true, bool serialize = true) {
    Config cfg = AppConfig();
    cfg.Addr = proxy_->addr();
    cfg.Reconnect = reconnect;
    cfg.Serialize = serialize;
    return MustConnect(cfg);
  }
  // Counts over a direct connection, which works whatever the proxy is set to do and does not add
  // to its Accepted count.
  int64_t Rows() {
    auto direct = MustConnect(AppConfig());
    return Count(*direct, "r");
  }
  std::unique_ptr<TcpProxy> proxy_;
};

TEST_F(ReconnectTest, ReplaySafeStatementIsSentOnceMoreOnANewConnection) {
  auto c = ViaProxy();
  ASSERT_FALSE(c->Exec(ctx(), "INSERT INTO r (k) VALUES ('a')"));
  proxy_->CutAll();
  // A SELECT changes nothing, so repeating it does no harm. The comment line in front checks that
  // the statement is still recognised when its first word is not at the start of the text.
  auto q = c->Query(ctx(), "-- after the cut\nSELECT k FROM r");
  ASSERT_TRUE(q.ok()) << q.error().message();
  EXPECT_EQ(q->Rows.size(), 1u);
  EXPECT_EQ(proxy_->Accepted(), 2);
}

TEST_F(ReconnectTest, AServerRestartIsRidden) {
  // Connects without the proxy, so the break is a real restart of the server. The altered version
  // text then tells the new connection from the old one.
  Config cfg = AppConfig();
  cfg.Reconnect = true;
  cfg.Serialize = true;
  auto c = MustConnect(cfg);
  std::string before = c->EngineVersion();
  ASSERT_FALSE(db().Restart({"--version-report", before + "-next"}));
  auto q = c->Query(ctx(), "SHOW TABLES");
  ASSERT_TRUE(q.ok()) << q.error().message();
  EXPECT_EQ(c->EngineVersion(), before + "-next") << "the new connection's version replaces the old";
}

TEST_F(ReconnectTest, InsertIsNotReplayedButTheNewConnectionStays) {
  auto c = ViaProxy();
  ASSERT_FALSE(c->Exec(ctx(), "SHOW TABLES"));
  proxy_->CutAll();
  // After a break the client cannot know whether the server ran the statement, and a repeat might
  // insert twice, so the caller gets the error and decides. The Conn has redialled by then, which
  // is why the second INSERT goes through with Accepted still at 2.
  EXPECT_FALSE(c->Exec(ctx(), "INSERT INTO r (k) VALUES ('once')").ok());
  EXPECT_EQ(Rows(), 0) << "an INSERT met a broken connection and was sent again";
  EXPECT_EQ(proxy_->Accepted(), 2) << "the redial happened inside the failing call";
  EXPECT_FALSE(c->Exec(ctx(), "INSERT INTO r (k) VALUES ('once')"));
  EXPECT_EQ(Rows(), 1);
  EXPECT_EQ(proxy_->Accepted(), 2);
}

TEST_F(ReconnectTest, AWriteRightAfterACancelledStatementIsSentOnce) {
  auto c = ViaProxy();
  proxy_->SetDelay(2s);
  auto [short_ctx, cancel] = WithTimeout(Context::Background(), 100ms);
  // An INSERT is not replayed, so the write below would come back as an error if it were tried on
  // the connection this timeout spoiled.
  EXPECT_TRUE(Is(c->Query(short_ctx, "SELECT k FROM r").error(), ErrDeadlineExceeded));
  cancel();
  proxy_->SetDelay(0ms);
  // The cut-short connection was closed before this write was sent, so the
  // write goes once on a new one.
  Error wrote = c->Exec(ctx(), "INSERT INTO r (k) VALUES ('after')");
  EXPECT_FALSE(wrote) << wrote.message();
  EXPECT_EQ(Rows(), 1);
  Error batch = c->Atomic(ctx(), {"INSERT INTO r (k) VALUES ('batch')"});
  EXPECT_FALSE(batch) << batch.message();
  EXPECT_EQ(Rows(), 2);
  // The first dial and the one after the cut-short query; the batch went over the same connection
  // as the write before it.
  EXPECT_EQ(proxy_->Accepted(), 2);
}

TEST_F(ReconnectTest, TransportFailuresAreUnavailable) {
  auto c = ViaProxy();
  // Refusing comes before the cut, so that no redial can slip in between the two.
  proxy_->RefuseNew(true);
  proxy_->CutAll();
  Error first = c->Exec(ctx(), "INSERT INTO r (k) VALUES ('x')");
  EXPECT_EQ(KindOf(first), ErrorKind::kUnavailable) << first.message();
  // The first call met the cut connection, while this one starts without a working one. Both must
  // give the same kind, so that a caller can treat them alike.
  Error next = c->Exec(ctx(), "INSERT INTO r (k) VALUES ('x')");
  EXPECT_EQ(KindOf(next), ErrorKind::kUnavailable) << next.message();
  EXPECT_TRUE(Is(next, ErrUnavailable)) << next.message();
  // A statement error on a healthy connection is not.
  proxy_->RefuseNew(false);
  ASSERT_FALSE(c->Exec(ctx(), "INSERT INTO r (k) VALUES ('y')"));
  Error dup = c->Exec(ctx(), "INSERT INTO r (k) VALUES ('y')");
  EXPECT_EQ(KindOf(dup), ErrorKind::kConflict) << dup.message();
  EXPECT_NE(KindOf(c->Exec(ctx(), "SELEC typo")), ErrorKind::kUnavailable);
}

TEST_F(ReconnectTest, StatementErrorsOnAHealthyConnectionDoNotRedial) {
  auto c = ViaProxy();
  ASSERT_FALSE(c->Exec(ctx(), "INSERT INTO r (k) VALUES ('a')"));
  EXPECT_TRUE(Is(c->Exec(ctx(), "INSERT INTO r (k) VALUES ('a')"), ErrUniqueViolation));
  EXPECT_FALSE(c->Exec(ctx(), "SELEC typo").ok());
  // An error that the server answered with proves the connection works, so it is kept and the
  // first dial remains the only one.
  EXPECT_EQ(proxy_->Accepted(), 1);
}

TEST_F(ReconnectTest, FailedRedialReturnsTheFirstErrorAndIsTriedAgainLater) {
  auto c = ViaProxy();
  proxy_->RefuseNew(true);
  proxy_->CutAll();
  EXPECT_FALSE(c->Query(ctx(), "SELECT k FROM r").ok());
  // The second failure shows that a refused redial is reported and does not hang the call.
  EXPECT_FALSE(c->Query(ctx(), "SELECT k FROM r").ok());
  proxy_->RefuseNew(false);
  // The same Conn recovers as soon as dials are accepted again: a failed redial does not close it
  // for good.
  auto q = c->Query(ctx(), "SELECT k FROM r");
  EXPECT_TRUE(q.ok()) << q.error().message();
}

TEST_F(ReconnectTest, MultiIsNeverReplayed) {
  auto c = ViaProxy();
  proxy_->CutAll();
  // Either SELECT alone would be repeated by Query, but Multi does not repeat even a list made
  // only of such statements.
  EXPECT_FALSE(c->Multi(ctx(), {"SELECT k FROM r", "SELECT k FROM r"}).ok());
  EXPECT_EQ(proxy_->Accepted(), 2) << "the redial still happens";
  // Goes over the connection that the failing call left behind.
  EXPECT_FALSE(c->Multi(ctx(), {"SELECT k FROM r", "SELECT k FROM r"}));
}

TEST_F(ReconnectTest, WithoutReconnectABrokenConnectionStaysBroken) {
  auto c = ViaProxy(false, false);
  proxy_->CutAll();
  EXPECT_FALSE(c->Query(ctx(), "SELECT k FROM r").ok());
  EXPECT_FALSE(c->Query(ctx(), "SELECT k FROM r").ok());
  // Still the first dial only: neither failing call tried to connect again.
  EXPECT_EQ(proxy_->Accepted(), 1);
}

TEST_F(ReconnectTest, WaitNotificationReportsABrokenConnection) {
  auto c = ViaProxy(false, false);
  ASSERT_FALSE(c->Listen(ctx(), "x_data"));
  std::thread cutter([&] {
    // The pause gives WaitNotification time to start waiting. Its own limit of 30 s is far off, so
    // the return is due to the cut.
    std::this_thread::sleep_for(50ms);
    proxy_->CutAll();
  });
  auto got = c->WaitNotification(ctx(), 30s);
  cutter.join();
  EXPECT_FALSE(got.ok()) << "a lost connection is not a quiet timeout";
}

TEST_F(ReconnectTest, CloseWakesAStatementInFlight) {
  auto c = ViaProxy();
  proxy_->SetDelay(3s);
  Result<ResultSet> got = Error::New("not run");
  // The thread writes got and the test reads it only after the join, so the two need no lock.
  std::thread caller([&] { got = c->Query(ctx(), "SELECT k FROM r"); });
  // Long enough for the query to be sent and far short of the 3 s delay, so Close finds it still
  // waiting for its answer.
  std::this_thread::sleep_for(200ms);
  c->Close();
  caller.join();
  // Had Close waited for the statement, the delayed answer would have come.
  EXPECT_FALSE(got.ok());
  // ViaProxy sets Reconnect, yet a closed Conn must not redial: closing is the caller's decision,
  // not a lost connection.
  EXPECT_FALSE(c->Query(ctx(), "SELECT k FROM r").ok()) << "a closed Conn stays closed";
}

TEST_F(ReconnectTest, ReconnectAloneSerialisesConcurrentCallers) {
  // Serialize is off, so Reconnect has to bring the ordering itself while six threads share this
  // one Conn.
  auto c = ViaProxy(true, false);
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int t = 0; t < 6; t++) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 20; i++) {
        // Each key, such as 't3-17', belongs to one thread and one step. Had two callers' answers
        // been mixed up, the SELECT would fail or return other than exactly one row.
        std::string k = Format("'t%d-%d'", t, i);
        if (c->Exec(ctx(), "INSERT INTO r (k) VALUES (" + k + ")")) failures++;
        auto q = c->Query(ctx(), "SELECT k FROM r WHERE k = " + k);
        if (!q.ok() || q->Rows.size() != 1) failures++;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures, 0);
  // 6 threads with 20 inserts each; together with the single dial below it shows that no statement
  // was lost and no connection dropped on the way.
  EXPECT_EQ(Rows(), 120);
  EXPECT_EQ(proxy_->Accepted(), 1);
}

}  // namespace
}  // namespace quarnel::dovrindb
