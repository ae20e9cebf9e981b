// The schema against a real dovrin-db server: applying the list from every
// starting point the store meets, what Status and Open then say, and the
// server-version refusals.
#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>
#include <regex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/context.h"
#include "base/log.h"
#include "dovrin-db-clients/errors.h"
#include "dovrin-db-clients/literal.h"
#include "store/cells.h"
#include "store/data_steps.h"
#include "store/migrations.h"
#include "store/store.h"
#include "testing/dovrindb_server.h"

namespace quarnel::store {
namespace {

using dovrindb::Migration;

// Records the lines a logger writes.
struct LogCapture {
  // Guards lines: the logger's callback appends under it and applied() reads under it.
  std::mutex mu;
  std::vector<std::string> lines;
  // Declared last, so mu and lines exist before the logger can call back and outlive it on
  // destruction. The callback holds this, so a capture has to stay where it was built; the mutex
  // member already rules out copying and moving it.
  log::Logger logger{std::make_shared<log::TextHandler>(log::Level::kInfo, [this](std::string_view line) {
    std::lock_guard<std::mutex> lock(mu);
    lines.emplace_back(line);
  })};

  // The revisions of the "migration applied" records, in order.
  std::vector<int64_t> applied() {
    // Tied to the text handler's layout: after a change of message, field order or quoting,
    // applied() returns an empty list instead of an error. From msg="migration applied"
    // revision=42 script=ledger_org_backfill it takes 42.
    static const std::regex re(R"re(msg="migration applied" revision=(\d+) script=([a-z0-9_]+))re");
    std::lock_guard<std::mutex> lock(mu);
    std::vector<int64_t> out;
    for (const auto& l : lines) {
      std::smatch m;
      if (std::regex_search(l, m, re)) out.push_back(std::stoll(m[1]));
    }
    return out;
  }
};

// Keeps the order it is given, which lets the tests tell the list's own order from the ascending
// order of application.
std::vector<int64_t> revisionsOf(const std::vector<Migration>& list) {
  std::vector<int64_t> out;
  for (const auto& m : list) out.push_back(m.Revision);
  return out;
}

// Filters by number instead of cutting at a position, because the list is not ascending: it holds
// 93, 92, 91, 90 in that order. listUpTo(90) keeps 90 and drops the three entries before it.
std::vector<Migration> listUpTo(int64_t highest) {
  std::vector<Migration> out;
  for (const auto& m : migrationList()) {
    if (m.Revision <= highest) out.push_back(m);
  }
  return out;
}

// Gives a test an empty database named quarnel. conn_ stays open to it for preparing and
// inspecting the schema, while Status, Migrate and Open get eng_ and connect for themselves.
class SchemaDbTest : public quarnel::testing::DovrinDbTest {
 protected:
  void SetUp() override {
    DovrinDbTest::SetUp();
    // A fatal assertion in the base SetUp returns only from that function, so without this check
    // the code below would run on a server that did not start.
    if (HasFatalFailure()) return;
    // quarnel does not exist yet, so the first connection goes to the database named after the
    // admin user.
    auto admin = dovrindb::Connect(ctx_, configFor(db().admin_user()));
    ASSERT_TRUE(admin.ok()) << admin.error().message();
    Error made = (*admin)->Exec(ctx_, "CREATE DATABASE quarnel");
    ASSERT_TRUE(made.ok()) << made.message();
    (*admin)->Close();
    eng_.Addr = db().addr();
    eng_.User = db().admin_user();
    eng_.Pass = db().admin_password();
    eng_.DB = "quarnel";
    auto c = dial(ctx_, eng_.DB, eng_);
    ASSERT_TRUE(c.ok()) << c.error().message();
    conn_ = std::move(*c);
  }

  // Same server and login as eng_, with a free choice of database, for statements that create or
  // alter quarnel from a connection outside it.
  dovrindb::Config configFor(const std::string& database) {
    dovrindb::Config cfg;
    cfg.Addr = db().addr();
    cfg.User = db().admin_user();
    cfg.Pass = db().admin_password();
    cfg.DB = database;
    return cfg;
  }

  // A failed read marks the test failed and yields -1, which no expected revision equals.
  int64_t revision() {
    auto r = conn_->SchemaRevision(ctx_);
    EXPECT_TRUE(r.ok()) << r.error().message();
    return r.value_or(-1);
  }

  // Sorted because the callers look names up with binary_search.
  std::vector<std::string> tables() {
    auto t = conn_->Tables(ctx_);
    EXPECT_TRUE(t.ok()) << t.error().message();
    auto names = t.value_or({});
    std::sort(names.begin(), names.end());
    return names;
  }

  // The assertion leaves only this helper: a failed statement marks the test failed, but the test
  // body runs on.
  void exec(const std::string& stmt) {
    Error err = conn_->Exec(ctx_, stmt);
    ASSERT_TRUE(err.ok()) << stmt << ": " << err.message();
  }

  Context ctx_ = Context::Background();
  config::Engine eng_;
  std::unique_ptr<dovrindb::Conn> conn_;
};

TEST_F(SchemaDbTest, EmptyDatabaseMigratesToTheLastRevisionInAscendingOrder) {
  auto before = Status(ctx_, eng_);
  ASSERT_TRUE(before.ok()) << before.error().message();
  EXPECT_EQ(before->Current, 0);
  // Pending comes in the list's own order, so it is compared with the unsorted list and not with
  // the ascending one built below.
  EXPECT_EQ(revisionsOf(before->Pending), revisionsOf(migrationList()));

  LogCapture log;
  Error err = Migrate(ctx_, log.logger, eng_);
  ASSERT_TRUE(err.ok()) << err.message();
  std::vector<int64_t> ascending;
  // 96 numbers without a gap and four more make the 100 revisions of the list. Those numbered 90
  // to 93 are listed backwards but have to be applied forwards.
  for (int64_t r = 1; r <= 96; ++r) ascending.push_back(r);
  for (int64_t r : {99, 100, 109, 111}) ascending.push_back(r);
  EXPECT_EQ(log.applied(), ascending);

  auto after = Status(ctx_, eng_);
  ASSERT_TRUE(after.ok()) << after.error().message();
  EXPECT_EQ(after->Current, 111);
  EXPECT_TRUE(after->Pending.empty());
  // The replay in migrations_test.cc ends with the same 76 tables; a revision that adds or drops a
  // table changes both numbers.
  EXPECT_EQ(tables().size(), 76u);
  // The baseline ran its statements: the console users table exists.
  EXPECT_TRUE(std::ranges::binary_search(tables(), std::string("users")));

  // With nothing pending, a second run has to succeed and write no log line of any kind, not
  // merely no "migration applied" record.
  LogCapture again;
  err = Migrate(ctx_, again.logger, eng_);
  ASSERT_TRUE(err.ok()) << err.message();
  EXPECT_TRUE(again.lines.empty());
}

TEST_F(SchemaDbTest, TablesWithoutJournalAdoptTheBaseline) {
  // One table and no journal: the database looks as if it had been set up before revisions were
  // recorded.
  exec("CREATE ROWS TABLE settings (skey TEXT, sval TEXT, UNIQUE (skey))");
  LogCapture log;
  Error err = Migrate(ctx_, log.logger, eng_);
  ASSERT_TRUE(err.ok()) << err.message();
  EXPECT_EQ(revision(), 111);
  // All 100 are logged, so the adopted baseline gets its record too although its statements did
  // not run.
  EXPECT_EQ(log.applied().size(), 100u);
  // Adopted, not run: the baseline's second table was never made.
  auto names = tables();
  EXPECT_FALSE(std::ranges::binary_search(names, std::string("users")));
  // nodes comes from a revision after the baseline, and those do run.
  EXPECT_TRUE(std::ranges::binary_search(names, std::string("nodes")));
}

TEST_F(SchemaDbTest, DatabaseAtEightyNineListsAndAppliesTheRest) {
  // applyMigrations takes a null logger, which the tests use where the log does not matter.
  ASSERT_TRUE(applyMigrations(ctx_, *conn_, nullptr, listUpTo(89)).ok());
  auto st = Status(ctx_, eng_);
  ASSERT_TRUE(st.ok()) << st.error().message();
  EXPECT_EQ(st->Current, 89);
  // Pending keeps the list's order, 93 down to 90 and then 94 onwards; the log below shows the
  // same eleven revisions applied in ascending order.
  EXPECT_EQ(revisionsOf(st->Pending), (std::vector<int64_t>{93, 92, 91, 90, 94, 95, 96, 99, 100, 109, 111}));

  LogCapture log;
  Error err = Migrate(ctx_, log.logger, eng_);
  ASSERT_TRUE(err.ok()) << err.message();
  EXPECT_EQ(log.applied(), (std::vector<int64_t>{90, 91, 92, 93, 94, 95, 96, 99, 100, 109, 111}));
  EXPECT_EQ(revision(), 111);
}

// A user name held by two organisations keeps its oldest membership; the
// other becomes an event, and the name a key.
TEST_F(SchemaDbTest, LoginConflictsKeepTheOldestMembership) {
  // Stops one short of revision 95, so that the conflicting rows can go in before the step that
  // moves them and before 96 makes the name unique.
  ASSERT_TRUE(applyMigrations(ctx_, *conn_, nullptr, listUpTo(94)).ok());
  // The younger first in the table's order, in another letter case.
  exec(
      "INSERT INTO org_membership (org_id, username, role, created) VALUES ('org_young','Ann@Example.com','admin',"
      "200)");
  // Inserted second but created at 100, before the 200 above, so age has to decide and not row
  // order.
  exec("INSERT INTO org_membership (org_id, username, role, created) VALUES ('org_old','ann@example.com','owner',100)");
  // One organisation may hold the name twice in different cases.
  exec(
      "INSERT INTO org_membership (org_id, username, role, created) VALUES ('org_young','ANN@EXAMPLE.COM','member',"
      "250)");
  // A name held by one organisation alone, which the step has to leave in place.
  exec(
      "INSERT INTO org_membership (org_id, username, role, created) VALUES ('org_young','bob@example.com','owner',"
      "300)");
  // The whole list is passed, but what is already in the journal is skipped, so the run begins at
  // 95.
  ASSERT_TRUE(applyMigrations(ctx_, *conn_, nullptr).ok());
  EXPECT_EQ(revision(), 111);

  auto kept = conn_->Query(ctx_, "SELECT org_id, username FROM org_membership");
  ASSERT_TRUE(kept.ok()) << kept.error().message();
  std::vector<std::string> rows;
  for (const auto& r : kept->Rows) rows.push_back(cellText(r[0]) + " " + cellText(r[1]));
  // The query has no ORDER BY; the expected rows follow the order of insertion, ann of org_old
  // before bob.
  EXPECT_EQ(rows, (std::vector<std::string>{"org_old ann@example.com", "org_young bob@example.com"}));

  auto ev = conn_->Query(ctx_,
                         "SELECT aggregate, aggregate_id, actor, org_id, data FROM events WHERE "
                         "event_type='org.login_conflict'");
  ASSERT_TRUE(ev.ok()) << ev.error().message();
  // One event for each membership moved, not one for each name: both org_young rows, created at
  // 200 and 250, lose to org_old.
  ASSERT_EQ(ev->Rows.size(), 2u);
  std::vector<nlohmann::json> data;
  for (const auto& e : ev->Rows) {
    EXPECT_EQ(cellText(e[0]), "organization");
    EXPECT_EQ(cellText(e[1]), "org_young");
    EXPECT_EQ(cellText(e[2]), "migration");
    EXPECT_EQ(cellText(e[3]), "org_young");
    data.push_back(nlohmann::json::parse(cellText(e[4])));
  }
  // The query fixes no order, so the events are sorted by their text. dump() writes keys
  // alphabetically, so the texts begin with created, and 200 sorts before 250.
  std::sort(data.begin(), data.end(), [](const auto& a, const auto& b) { return a.dump() < b.dump(); });
  EXPECT_EQ(data,
            (std::vector<nlohmann::json>{
                {{"username", "Ann@Example.com"}, {"role", "admin"}, {"created", 200}, {"kept_org_id", "org_old"}},
                {{"username", "ANN@EXAMPLE.COM"}, {"role", "member"}, {"created", 250}, {"kept_org_id", "org_old"}},
            }));

  // The name is a key now, in any letter case; another name is not held up.
  Error dup = conn_->Exec(
      ctx_,
      "INSERT INTO org_membership (org_id, username, role, created) VALUES ('org_x','ANN@example.com','member',1)");
  EXPECT_TRUE(Is(dup, dovrindb::ErrUniqueViolation)) << dup.message();
  exec("INSERT INTO org_membership (org_id, username, role, created) VALUES ('org_x','cat@example.com','member',1)");
  // Run again, the step finds nothing to move.
  EXPECT_EQ(MoveLoginConflicts(ctx_, *conn_, SystemTime()).value_or(-1), 0);
}

TEST_F(SchemaDbTest, FailingDataStepLeavesItsRevisionUnrecorded) {
  // Static, so the lambda can use them without capturing anything. They are set again below
  // because statics keep their values if the test is repeated in one process.
  static int runs = 0;
  static bool fail = true;
  runs = 0;
  fail = true;
  auto step = [](const Context&, dovrindb::Conn&) -> Error {
    ++runs;
    return fail ? Error::New("boom") : Error();
  };
  // The real baseline followed by a made-up revision 2, which takes the place of the list's own
  // second entry.
  std::vector<Migration> list = listUpTo(1);
  Migration data;
  data.Revision = 2;
  data.Script = "flaky_step";
  data.Data = step;
  list.push_back(data);

  LogCapture log;
  Error err = applyMigrations(ctx_, *conn_, &log.logger, list);
  ASSERT_FALSE(err.ok());
  EXPECT_EQ(err.message(), "dovrindb: migration 2/flaky_step (data): boom");
  // Revision 1 was recorded before the step failed and stays recorded, so a later run resumes at
  // 2.
  EXPECT_EQ(revision(), 1);
  EXPECT_EQ(log.applied(), (std::vector<int64_t>{1}));

  fail = false;
  err = applyMigrations(ctx_, *conn_, nullptr, list);
  ASSERT_TRUE(err.ok()) << err.message();
  // One failed run and one good one. A data step that fails is called again on the next run, so it
  // has to cope with being repeated.
  EXPECT_EQ(runs, 2);
  EXPECT_EQ(revision(), 2);
}

TEST_F(SchemaDbTest, FailingRevisionStopsTheRunWhereItFailed) {
  ASSERT_TRUE(applyMigrations(ctx_, *conn_, nullptr, listUpTo(2)).ok());
  // Revision 3 creates this table, so it fails.
  exec("CREATE ROWS TABLE groups (name TEXT)");
  LogCapture log;
  Error err = Migrate(ctx_, log.logger, eng_);
  ASSERT_FALSE(err.ok());
  // A schema revision is named by number and script alone; the "(data)" mark seen with a failing
  // data step is missing here.
  EXPECT_TRUE(err.message().starts_with("dovrindb: migration 3/groups: ")) << err.message();
  EXPECT_TRUE(log.applied().empty());
  EXPECT_EQ(revision(), 2);
  auto st = Status(ctx_, eng_);
  ASSERT_TRUE(st.ok()) << st.error().message();
  // 100 revisions less the two applied. The failed one is still pending and comes first.
  ASSERT_EQ(st->Pending.size(), 98u);
  EXPECT_EQ(st->Pending.front().Revision, 3);
  // Nothing of the failed revision stayed behind.
  auto cols = conn_->Columns(ctx_, "nodes");
  ASSERT_TRUE(cols.ok()) << cols.error().message();
  EXPECT_EQ(std::count(cols->begin(), cols->end(), "grp"), 0);
}

TEST_F(SchemaDbTest, OpenRefusesADatabaseThatIsNotStrict) {
  // Brings the schema up to date first, so that durability is the one thing left for Open to
  // refuse.
  ASSERT_TRUE(applyMigrations(ctx_, *conn_, nullptr).ok());
  auto admin = dovrindb::Connect(ctx_, configFor(db().admin_user()));
  ASSERT_TRUE(admin.ok()) << admin.error().message();
  Error relaxed = (*admin)->Exec(ctx_, "ALTER DATABASE quarnel SET DURABILITY RELAXED");
  ASSERT_TRUE(relaxed.ok()) << relaxed.message();
  auto opened = Open(ctx_, eng_, {SystemTime()});
  ASSERT_FALSE(opened.ok());
  EXPECT_TRUE(opened.error().message().starts_with("store: connect: ")) << opened.error().message();
  // Migrate and Status do not ask for strictness.
  auto st = Status(ctx_, eng_);
  ASSERT_TRUE(st.ok()) << st.error().message();
  EXPECT_EQ(st->Current, 111);
}

// Takes one database through four states: empty, behind at 93, level at 111 and ahead at 121. Open
// has to succeed at 111 alone.
TEST_F(SchemaDbTest, OpenAcceptsOnlyTheBuildsRevision) {
  SchemaOutOfDate rev;
  auto fresh = Open(ctx_, eng_, {SystemTime()}, &rev);
  ASSERT_FALSE(fresh.ok());
  ASSERT_TRUE(Is(fresh.error(), ErrSchemaOutOfDate)) << fresh.error().message();
  EXPECT_EQ(rev, (SchemaOutOfDate{.Current = 0, .Required = 111}));
  EXPECT_EQ(
      fresh.error().message(),
      "store: database schema is revision 0, this binary needs 111 — run 'quarnel-engine -config <file> migrate'");

  ASSERT_TRUE(applyMigrations(ctx_, *conn_, nullptr, listUpTo(93)).ok());
  auto behind = Open(ctx_, eng_, {SystemTime()}, &rev);
  ASSERT_FALSE(behind.ok());
  // rev still held Current 0 from the first refusal, so 93 shows that the second one filled it
  // anew.
  EXPECT_EQ(rev, (SchemaOutOfDate{.Current = 93, .Required = 111}));

  ASSERT_TRUE(applyMigrations(ctx_, *conn_, nullptr).ok());
  auto opened = Open(ctx_, eng_, {SystemTime()});
  ASSERT_TRUE(opened.ok()) << opened.error().message();
  EXPECT_EQ((*opened)->engine(), eng_);
  // Checks that the opened store answers a read; the setting's value does not matter here.
  auto answer = GetSetting(**opened, ctx_, "public_url");
  EXPECT_TRUE(answer.ok()) << answer.error().message();
  (*opened)->Close();
  (*opened)->Close();  // a second Close does nothing

  // Has neither statements nor a data step, so applying it changes nothing but the recorded
  // revision, which moves past the 111 this build requires.
  Migration newer;
  newer.Revision = 121;
  newer.Script = "from_a_newer_build";
  ASSERT_TRUE(applyMigrations(ctx_, *conn_, nullptr, {newer}).ok());
  auto ahead = Open(ctx_, eng_, {SystemTime()});
  ASSERT_FALSE(ahead.ok());
  EXPECT_EQ(ahead.error().message(),
            "store: database schema is revision 121 but this binary understands 111 — it was migrated by a newer "
            "build; deploy that one");
}

// Open, Migrate and Status each connect for themselves, and all three have to put the same prefix
// on a failure to do so.
TEST_F(SchemaDbTest, ConnectionFailuresNameTheStep) {
  config::Engine missing = eng_;
  missing.DB = "no_such_db";
  auto opened = Open(ctx_, missing, {SystemTime()});
  ASSERT_FALSE(opened.ok());
  EXPECT_TRUE(opened.error().message().starts_with("store: connect: ")) << opened.error().message();
  Error migrated = Migrate(ctx_, log::Logger(std::make_shared<log::TextHandler>()), missing);
  EXPECT_TRUE(migrated.message().starts_with("store: connect: ")) << migrated.message();
  auto st = Status(ctx_, missing);
  ASSERT_FALSE(st.ok());
  EXPECT_TRUE(st.error().message().starts_with("store: connect: ")) << st.error().message();
}

// The server reports 0.1.9, below the required 0.2.0. SetUp still dials it successfully, so the
// version check lies in Open and Migrate and not in dial.
class OldServerTest : public SchemaDbTest {
 protected:
  quarnel::testing::DovrinDbOptions ServerOptions() override {
    quarnel::testing::DovrinDbOptions o;
    o.extra_flags = {"--version-report", "0.1.9"};
    return o;
  }
};

TEST_F(OldServerTest, OpenAndMigrateRefuseAnOldServerButStatusReads) {
  const std::string text =
      "this dovrin-db engine is 0.1.9; Quarnel needs 0.2.0 or newer (the rows-engine OLTP extensions) — upgrade "
      "dovrin-db";
  auto opened = Open(ctx_, eng_, {SystemTime()});
  ASSERT_FALSE(opened.ok());
  // The whole text is compared: unlike a failed connection, a version refusal carries no "store:
  // connect: " prefix.
  EXPECT_EQ(opened.error().message(), text);
  Error migrated = Migrate(ctx_, log::Logger(std::make_shared<log::TextHandler>()), eng_);
  EXPECT_EQ(migrated.message(), text);
  EXPECT_EQ(revision(), 0);  // nothing was applied
  auto st = Status(ctx_, eng_);
  ASSERT_TRUE(st.ok()) << st.error().message();
  // Status does not check the version, and since Migrate applied nothing the full list is pending.
  EXPECT_EQ(st->Pending.size(), 100u);
}

class UnversionedServerTest : public SchemaDbTest {
 protected:
  quarnel::testing::DovrinDbOptions ServerOptions() override {
    quarnel::testing::DovrinDbOptions o;
    o.extra_flags = {"--version-report", ""};
    return o;
  }
};

// With no number to quote, this refusal has a wording of its own, different from the one for
// 0.1.9.
TEST_F(UnversionedServerTest, OpenRefusesAServerReportingNoVersion) {
  auto opened = Open(ctx_, eng_, {SystemTime()});
  ASSERT_FALSE(opened.ok());
  EXPECT_EQ(opened.error().message(),
            "this dovrin-db engine is too old: it reports no version — Quarnel needs 0.2.0 or newer (with the "
            "rows-engine OLTP extensions)");
}

}  // namespace
}  // namespace quarnel::store
