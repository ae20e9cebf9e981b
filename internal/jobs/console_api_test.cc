// The jobs console routes behind the real console frame over a real,
// migrated database, with an admin, an operator and a viewer signed in.
#include "jobs/console_api.h"
#include "jobs/store.h"
#include "users/store.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "auth/password.h"
#include "base/format.h"
#include "http/mux.h"
#include "http/testing_server.h"
#include "jobs/builtin.h"
#include "panel/frame.h"
#include "panel/sessions.h"
#include "panel/signin.h"
#include "panel/testing_console.h"
#include "testing/engine_db.h"

namespace quarnel::jobs {
namespace {

using namespace std::chrono_literals;

using panel::testing::ConsoleClient;
using panel::testing::Reply;

using Console = panel::testing::GroupConsole;

// Fixture with a scheduler that knows two jobs, the API over it and a console in front. Requests
// go through the console as a signed-in user, while queue and storedParams go straight to the
// store, so a test can prepare or inspect state without relying on the routes it checks.
class JobsAPITest : public quarnel::testing::StoreDbTest {
 protected:
  void SetUp() override {
    StoreDbTest::SetUp();
    // A fatal failure in the base SetUp returns from that function only; without this test the
    // lines below would go on with a store that may not be there.
    if (HasFatalFailure()) return;
    sessions_ = std::make_unique<panel::Sessions>(*st_, "test session key", true, SystemTime());
    backend_ = std::make_unique<JobStore>(*st_);
    scheduler_ = NewScheduler(*backend_, log::Default());
    // An Error converts to true when it holds a failure, so ASSERT_FALSE here means the call
    // succeeded.
    ASSERT_FALSE(scheduler_->Register(NewSweeper(*st_)));
    ASSERT_FALSE(scheduler_->Register(NewLiveness(*st_, clock_, nullptr)));
    // Registering makes a key known to the scheduler, which is what has() asks; the store needs
    // its own row for the job before config and params can be updated and read back.
    for (const char* key : {"command-sweeper", "liveness"}) ASSERT_FALSE(jobs::JobStore(*st_).EnsureJob(ctx_, key, 30s));
    api_ = std::make_unique<JobsAPI>(scheduler_.get(), *st_);
    console_ = std::make_unique<Console>(*sessions_, *st_, *api_);
    for (const char* role : {"admin", "operator", "viewer"}) {
      Result<std::string> hash = auth::HashPassword("password-1");
      ASSERT_TRUE(hash.ok());
      // The role doubles as the user name, so cookies_ can be looked up by role. The user must
      // exist before login on the next line can succeed.
      ASSERT_TRUE(users::UserStore(*st_).CreateUser(ctx_, role, "", "", role, *hash, "test").ok());
      cookies_[role] = login(*console_, role);
    }
    admin_ = cookies_["admin"];
  }
  void TearDown() override {
    // The console is dropped while the store it works on still exists; the base TearDown comes
    // after it.
    console_.reset();
    StoreDbTest::TearDown();
  }

  // Takes console and cookie explicitly, for tests that use another user or a second console; the
  // shorter overload below is the admin on the fixture's own console.
  Reply call(Console& at, const std::string& method, const std::string& path, const std::string& cookie,
             const std::string& body = "") {
    return at.client().Call(method, path, cookie, body);
  }
  Reply call(const std::string& method, const std::string& path, const std::string& body = "") {
    return call(*console_, method, path, admin_, body);
  }
  std::string login(Console& at, const std::string& user) { return at.client().Login(user, "password-1"); }

  // Accepts an operation without the run route, so it works where that route would answer 404, and
  // nothing wakes the scheduler.
  jobs::JobOperation queue(const std::string& job, const std::string& request_id) {
    Result<jobs::JobOperation> op = jobs::JobStore(*st_).AcceptJobOperation(ctx_, job, request_id, "admin");
    // EXPECT rather than ASSERT, since gtest's ASSERT macros need a function returning void; on
    // failure the caller gets an empty operation and goes on.
    EXPECT_TRUE(op.ok()) << op.error().message();
    return op.ok() ? *op : jobs::JobOperation{};
  }
  nlohmann::json storedParams(const std::string& job) {
    Result<jobs::JobRow> row = jobs::JobStore(*st_).JobByKey(ctx_, job);
    EXPECT_TRUE(row.ok());
    // Parsing with exceptions off turns a failed read or broken text into a discarded value, which
    // equals no expected object, so the comparison fails instead of the test throwing.
    return nlohmann::json::parse(row.ok() ? row->Params : "", nullptr, false);
  }

  // Declared in order of use: the scheduler is built over backend_, the API over the scheduler,
  // the console over sessions and API. Members are destroyed in reverse, so none outlives what it
  // points to.
  std::unique_ptr<panel::Sessions> sessions_;
  std::unique_ptr<JobStore> backend_;
  std::unique_ptr<Scheduler> scheduler_;
  std::unique_ptr<JobsAPI> api_;
  std::unique_ptr<Console> console_;
  // Session cookies by role; a test may add more under a name of its own. Looking up an unknown
  // name gives an empty cookie rather than an error.
  std::map<std::string, std::string> cookies_;
  std::string admin_;
};

// The range text is also expected for a number with a fraction or past int64; kLeaseWhole is for
// values that do not read as a number at all.
constexpr const char* kLeaseRange = "Delivered lease (seconds) must be a whole number between 5 and 86400";
constexpr const char* kLeaseWhole = "Delivered lease (seconds) must be a whole number";
constexpr const char* kIntervalRange = "interval must be between 1 and 9223372036 seconds";

// Sends the cases as PATCH requests and compares status, reply and, where given, the params left
// in the database.
TEST_F(JobsAPITest, UpdatesAreCheckedAgainstTheJobsSettings) {
  struct Case {
    std::string label, key, body;
    int status;
    std::string error;     // empty: the reply is {"ok":true}
    nlohmann::json after;  // the stored params afterwards, when not null
  };
  // The cases share one database and run in order, so some rely on earlier ones. The refused lease
  // of 4 must leave the 1200 that "1.2e3" stored just before, and the largest interval, sent
  // without params, must leave history_keep_days at the 0 set earlier. Adding or moving a case can
  // change what later ones find.
  const Case cases[] = {
      {"a lease given as text is stored as a number",
       "command-sweeper",
       R"({"enabled":true,"interval_sec":60,"params":{"lease_sec":" 300 "}})",
       200,
       "",
       {{"lease_sec", 300}}},
      {"5 is the smallest lease",
       "command-sweeper",
       R"({"enabled":true,"interval_sec":60,"params":{"lease_sec":5}})",
       200,
       "",
       {{"lease_sec", 5}}},
      {"86400 is the largest",
       "command-sweeper",
       R"({"enabled":true,"interval_sec":60,"params":{"lease_sec":86400}})",
       200,
       "",
       {{"lease_sec", 86400}}},
      {"exponent notation is a number",
       "command-sweeper",
       R"({"enabled":true,"interval_sec":60,"params":{"lease_sec":"1.2e3"}})",
       200,
       "",
       {{"lease_sec", 1200}}},
      {"4 is below the range",
       "command-sweeper",
       R"({"interval_sec":60,"params":{"lease_sec":4}})",
       400,
       kLeaseRange,
       {{"lease_sec", 1200}}},
      {"7.5 is no whole number", "command-sweeper", R"({"interval_sec":60,"params":{"lease_sec":7.5}})", 400,
       kLeaseRange, nullptr},
      {"86401 is above the range", "command-sweeper", R"({"interval_sec":60,"params":{"lease_sec":"86401"}})", 400,
       kLeaseRange, nullptr},
      {"a number past int64 is refused, not cast", "command-sweeper",
       R"({"interval_sec":60,"params":{"lease_sec":1e300}})", 400, kLeaseRange, nullptr},
      {"text that is no number", "command-sweeper", R"({"interval_sec":60,"params":{"lease_sec":"five"}})", 400,
       kLeaseWhole, nullptr},
      {"null", "command-sweeper", R"({"interval_sec":60,"params":{"lease_sec":null}})", 400, kLeaseWhole, nullptr},
      {"a boolean", "command-sweeper", R"({"interval_sec":60,"params":{"lease_sec":true}})", 400, kLeaseWhole, nullptr},
      {"a key that is no setting", "command-sweeper", R"({"interval_sec":60,"params":{"bogus":1}})", 400,
       "bogus is not a setting of this job", nullptr},
      {"history below 0", "liveness", R"({"interval_sec":15,"params":{"history_keep_days":-1}})", 400,
       "Keep history (days) must be a whole number between 0 and 3650", nullptr},
      {"history 0 keeps forever",
       "liveness",
       R"({"enabled":true,"interval_sec":15,"params":{"history_keep_days":0}})",
       200,
       "",
       {{"history_keep_days", 0}}},
      {"interval 0", "liveness", R"({"enabled":true,"interval_sec":0})", 400, kIntervalRange, nullptr},
      {"no interval", "liveness", R"({"enabled":true})", 400, kIntervalRange, nullptr},
      {"interval past the nanosecond count", "liveness", R"({"enabled":true,"interval_sec":9223372037})", 400,
       kIntervalRange, nullptr},
      {"the largest interval",
       "liveness",
       R"({"enabled":true,"interval_sec":9223372036})",
       200,
       "",
       {{"history_keep_days", 0}}},
      {"no such job", "billing-cycle", R"({"enabled":true,"interval_sec":60})", 404, "no such job", nullptr},
      {"not JSON", "liveness", R"({"enabled":)", 400, "bad request", nullptr},
      {"params of the wrong kind", "liveness", R"({"interval_sec":15,"params":[1]})", 400, "bad request", nullptr},
  };
  for (const Case& c : cases) {
    Reply r = call("PATCH", "/api/jobs/" + c.key, c.body);
    EXPECT_EQ(r.status, c.status) << c.label << ": " << r.body;
    if (c.error.empty()) {
      // The whole body is compared, so an extra field in a success reply would fail too.
      EXPECT_EQ(r.body, nlohmann::json({{"ok", true}})) << c.label;
    } else {
      // value() with a default gives an empty string when the reply has no "error", so a success
      // in place of a refusal shows as a mismatch.
      EXPECT_EQ(r.body.value("error", ""), c.error) << c.label;
    }
    // A null after skips the read, which the unknown job needs: it has no row, and storedParams
    // would fail on it.
    if (!c.after.is_null()) {
      EXPECT_EQ(storedParams(c.key), c.after) << c.label;
    }
  }
}

// Calls the function directly, without database or console, to cover the bool and text settings,
// which the lease and history cases do not reach.
TEST(ValidateJobParams, EveryKindOfSetting) {
  auto setting = [](std::string key, std::string label, std::string type) {
    Setting s;
    s.Key = std::move(key);
    s.Label = std::move(label);
    s.Type = std::move(type);
    return s;
  };
  // Min and Max 0: no upper bound.
  const std::vector<Setting> settings = {setting("flag", "Flag", "bool"), setting("name", "Name", "text"),
                                         setting("n", "N", "int")};
  struct Case {
    std::string key, value;
    std::string error;  // empty: accepted as `stored`
    nlohmann::json stored;
  };
  // With Min and Max both 0 the test Min < Max is false, so the upper limit is skipped and
  // 1000000000000 passes. -1 is still below Min and is refused, with both zeros in its message.
  const Case cases[] = {
      {"flag", "true", "", true},
      {"flag", R"("yes")", "Flag must be true or false", nullptr},
      {"name", R"("  x ")", "", "x"},
      {"name", "5", "Name must be text", nullptr},
      {"n", "1000000000000", "", 1000000000000},
      {"n", "-1", "N must be a whole number between 0 and 0", nullptr},
  };
  for (const Case& c : cases) {
    // The value is JSON text, not a plain string: true is a boolean, while a text needs its own
    // quotes inside the raw literal.
    auto out = validateJobParams(settings, {{c.key, json::Raw{c.value}}});
    if (!c.error.empty()) {
      // An accepted value gives an empty string here, which differs from the expected message and
      // fails the case.
      EXPECT_EQ(out.ok() ? "" : out.error().message(), c.error) << c.key << " " << c.value;
      continue;
    }
    // Stops the test before the result is dereferenced, as an error holds no map.
    ASSERT_TRUE(out.ok()) << c.key << " " << c.value << ": " << out.error().message();
    EXPECT_EQ(out->at(c.key), c.stored) << c.key << " " << c.value;
  }
  // No params is valid and gives an empty map; updateJob relies on that to skip the params write.
  auto none = validateJobParams(settings, {});
  ASSERT_TRUE(none.ok());
  EXPECT_TRUE(none->empty());
}

// The first update turns the job on at 20 seconds, so that off and 25 after the second can only
// come from the second body.
TEST_F(JobsAPITest, BothValuesAreAlwaysWritten) {
  ASSERT_EQ(call("PATCH", "/api/jobs/liveness", R"({"enabled":true,"interval_sec":20})").status, 200);
  ASSERT_EQ(call("PATCH", "/api/jobs/liveness", R"({"interval_sec":25})").status, 200);
  Result<jobs::JobRow> row = jobs::JobStore(*st_).JobByKey(ctx_, "liveness");
  ASSERT_TRUE(row.ok());
  EXPECT_FALSE(row->Enabled) << "a body without \"enabled\" disables";
  EXPECT_EQ(row->IntervalSec, 25);
  Reply list = call("GET", "/api/jobs");
  ASSERT_EQ(list.status, 200);
  // ASSERT, because the lines below index into the list and need both entries to be there.
  ASSERT_EQ(list.body["jobs"].size(), 2u);
  EXPECT_EQ(list.body["jobs"][0]["key"], "command-sweeper");
  EXPECT_EQ(list.body["jobs"][1]["key"], "liveness");
  // The list comes from the scheduler, yet shows the interval just written to the store.
  EXPECT_EQ(list.body["jobs"][1]["interval_sec"], 25);
}

// Builds a full queue for one job, checks that refused requests change nothing in it, then cancels
// the first run. The steps depend on each other: the counts and the state of r1 at the end hold
// only if each case in the table is refused.
TEST_F(JobsAPITest, RunsAndOperations) {
  Reply first = call("POST", "/api/jobs/liveness/run", R"({"request_id":"r1"})");
  ASSERT_EQ(first.status, 202) << first.body;
  const std::string id = first.body["operation"]["id"];
  EXPECT_EQ(first.header.Get("Location"), "/api/jobs/liveness/operations/" + id);
  EXPECT_EQ(first.header.Get("Cache-Control"), "no-store");
  EXPECT_EQ(first.header.Get("Content-Type"), "application/json");
  // Sent again by the same user, so no second operation appears; the count of 32 further down
  // depends on that.
  Reply again = call("POST", "/api/jobs/liveness/run", R"({"request_id":"r1"})");
  EXPECT_EQ(again.status, 202);
  EXPECT_EQ(again.body["operation"]["id"], id) << "the same request id is the same run";
  // Belongs to the other job, so it takes no place in the liveness queue; its id serves to ask for
  // an operation under the wrong job.
  const jobs::JobOperation other = queue("command-sweeper", "other-job");
  // r1 counts once although it was sent twice, so 1 + 31 = 32 runs are pending and the next new
  // request id is the 33rd.
  for (int i = 0; i < 31; i++) queue("liveness", Format("fill-%d", i));

  struct Case {
    std::string label, method, path, body, cookie;
    int status;
    std::string error;  // empty: success
  };
  // Each case isolates one cause. The malformed id goes to command-sweeper, whose queue has room,
  // so the limit cannot answer in its place. The reused r1 meets the full liveness queue and must
  // still get 409, not 429. The cancel without a reason carries the revision r1 really has, so
  // only the empty reason can be refused.
  const Case cases[] = {
      {"a run of no job", "POST", "/api/jobs/billing-cycle/run", R"({"request_id":"r2"})", "admin", 404, "no such job"},
      {"a 33rd queued run", "POST", "/api/jobs/liveness/run", R"({"request_id":"r33"})", "admin", 429,
       "store: job has too many pending operations"},
      {"a malformed request id", "POST", "/api/jobs/command-sweeper/run", R"({"request_id":"no spaces"})", "admin", 400,
       "store: invalid plan spec"},
      {"another user's request id", "POST", "/api/jobs/liveness/run", R"({"request_id":"r1"})", "operator-as-admin",
       409, "store: request id was already used for a different change"},
      {"an operation of another job", "GET", "/api/jobs/liveness/operations/" + other.ID, "", "admin", 404,
       "no such operation"},
      {"an operation that is not there", "GET", "/api/jobs/liveness/operations/op_missing", "", "admin", 404,
       "no such operation"},
      {"the operations of no job", "GET", "/api/jobs/billing-cycle/operations", "", "admin", 404, "no such job"},
      {"cancel at a revision not seen", "POST", "/api/jobs/liveness/operations/" + id + "/cancel",
       R"({"expected_revision":1,"reason":"not needed"})", "admin", 409,
       "store: operation changed or has already started; refresh before acting"},
      {"cancel of an operation that is not there", "POST", "/api/jobs/liveness/operations/op_missing/cancel",
       R"({"expected_revision":1,"reason":"not needed"})", "admin", 404, "store: job operation not found"},
      {"cancel without a reason", "POST", "/api/jobs/liveness/operations/" + id + "/cancel",
       Format(R"({"expected_revision":%d,"reason":""})", first.body["operation"]["revision"].get<int64_t>()), "admin",
       400, "store: invalid plan spec"},
  };
  // The admin's second account, to reuse a request id under another name.
  Result<std::string> hash = auth::HashPassword("password-1");
  ASSERT_TRUE(hash.ok());
  ASSERT_TRUE(users::UserStore(*st_).CreateUser(ctx_, "second-admin", "", "", "admin", *hash, "test").ok());
  // The cookie is that of second-admin, who has the admin role. The request thus passes the role
  // check and reaches the store, where the differing user name makes the reused id a conflict.
  cookies_["operator-as-admin"] = login(*console_, "second-admin");
  for (const Case& c : cases) {
    Reply r = call(*console_, c.method, c.path, cookies_[c.cookie], c.body);
    EXPECT_EQ(r.status, c.status) << c.label << ": " << r.body;
    EXPECT_EQ(r.body.value("error", ""), c.error) << c.label;
  }

  Reply ops = call("GET", "/api/jobs/liveness/operations");
  ASSERT_EQ(ops.status, 200);
  // 32 again: neither the refused runs nor the repeated r1 added an operation.
  ASSERT_EQ(ops.body["operations"].size(), 32u);
  // r1 was accepted before the 31 fills, so in a list from newest to oldest it comes last.
  EXPECT_EQ(ops.body["operations"].back()["id"], id) << "newest first";
  // Read afresh to get the revision the cancel must name, and to show that the refused cancels
  // left the run queued.
  Reply one = call("GET", "/api/jobs/liveness/operations/" + id);
  ASSERT_EQ(one.status, 200);
  EXPECT_EQ(one.body["operation"]["status"], "queued");
  EXPECT_EQ(one.header.Get("Cache-Control"), "no-store");

  Reply canceled = call(
      "POST", "/api/jobs/liveness/operations/" + id + "/cancel",
      Format(R"({"expected_revision":%d,"reason":"not needed"})", one.body["operation"]["revision"].get<int64_t>()));
  ASSERT_EQ(canceled.status, 200) << canceled.body;
  EXPECT_EQ(canceled.body["operation"]["status"], "canceled");
  // The request body names no user; the actor comes from the session.
  EXPECT_EQ(canceled.body["operation"]["cancel_actor"], "admin");
}

// Once a worker has claimed the run, cancelling must fail even for a caller who knows its latest
// revision.
TEST_F(JobsAPITest, AStartedOperationCannotBeCancelled) {
  const jobs::JobOperation op = queue("liveness", "r1");
  Result<std::optional<jobs::JobOperation>> claimed =
      jobs::JobStore(*st_).ClaimJobOperationWith(ctx_, "liveness", "worker-1", jobs::ClaimOptions{"rerun", true});
  // Two things can be missing: the call may fail, or it may succeed and find nothing to claim.
  // Both must be ruled out before claimed is dereferenced twice below.
  ASSERT_TRUE(claimed.ok() && claimed->has_value());
  // The revision is taken from the claimed operation, not from op, so the 409 comes from the run
  // having started and not from a stale revision.
  Reply r = call("POST", "/api/jobs/liveness/operations/" + op.ID + "/cancel",
                 Format(R"({"expected_revision":%d,"reason":"late"})", (*claimed)->Rev));
  EXPECT_EQ(r.status, 409);
  EXPECT_EQ(r.body["error"], "store: operation changed or has already started; refresh before acting");
}

// Covers the seven routes with both lesser roles. op_x does not exist, so 403 instead of 404 also
// shows that the role is checked before the operation is looked up.
TEST_F(JobsAPITest, OnlyAnAdminReachesAnyRoute) {
  const std::string patterns[][2] = {
      {"GET", "/api/jobs"},
      {"PATCH", "/api/jobs/liveness"},
      {"POST", "/api/jobs/liveness/run"},
      {"GET", "/api/jobs/liveness/operations"},
      {"GET", "/api/jobs/liveness/operations/op_x"},
      {"POST", "/api/jobs/liveness/operations/op_x/cancel"},
      {"POST", "/api/jobs/liveness/operations/op_x/resolve"},
  };
  for (const char* role : {"operator", "viewer"}) {
    for (const auto& [method, path] : patterns) {
      // One body serves all the routes: it has the request_id a run needs and the interval an
      // update needs, so a request let through by mistake could take effect.
      Reply r = call(*console_, method, path, cookies_[role], R"({"request_id":"r1","interval_sec":5})");
      EXPECT_EQ(r.status, 403) << role << " " << method << " " << path;
      EXPECT_EQ(r.body.value("error", ""), "insufficient role") << role << " " << method << " " << path;
    }
  }
  // Asked as admin, since the other roles cannot read the list; an empty one confirms that the
  // refused runs were stopped before the store.
  EXPECT_EQ(call("GET", "/api/jobs/liveness/operations").body["operations"].size(), 0u) << "nothing was queued";
}

TEST_F(JobsAPITest, WithoutASchedulerOnlySingleOperationsAreServed) {
  JobsAPI bare(nullptr, *st_);
  // A second console over the same sessions, so the admin cookie from SetUp is valid here without
  // another login.
  Console at(*sessions_, *st_, bare);
  // Queued through the store, because the run route answers 404 when there is no scheduler.
  const jobs::JobOperation op = queue("liveness", "r1");
  struct Case {
    std::string method, path, body;
    int status;
    std::string error;
  };
  // The read comes before the cancel, and the refused requests do not touch the operation, so
  // op.Rev is still current when the cancel names it.
  const Case cases[] = {
      {"GET", "/api/jobs", "", 503, "scheduler unavailable"},
      {"PATCH", "/api/jobs/liveness", R"({"enabled":true,"interval_sec":15})", 404, "no such job"},
      {"POST", "/api/jobs/liveness/run", R"({"request_id":"r2"})", 404, "no such job"},
      {"GET", "/api/jobs/liveness/operations", "", 404, "no such job"},
      {"GET", "/api/jobs/liveness/operations/" + op.ID, "", 200, ""},
      {"POST", "/api/jobs/liveness/operations/" + op.ID + "/cancel",
       Format(R"({"expected_revision":%d,"reason":"not needed"})", op.Rev), 200, ""},
  };
  for (const Case& c : cases) {
    Reply r = call(at, c.method, c.path, admin_, c.body);
    EXPECT_EQ(r.status, c.status) << c.method << " " << c.path << ": " << r.body;
    EXPECT_EQ(r.body.value("error", ""), c.error) << c.method << " " << c.path;
  }
}

TEST_F(JobsAPITest, AStoreFailureShowsNoDatabaseText) {
  // The database answers every job read with an error of its own words.
  ASSERT_FALSE(conn().Exec(ctx_, "DROP TABLE job_operations"));
  ASSERT_FALSE(conn().Exec(ctx_, "DROP TABLE jobs"));
  Console& at = *console_;
  struct Case {
    std::string method, path, body, error;
  };
  // The keyed routes must give 502 and not 404, as the scheduler still knows its registered jobs
  // without the table. "internal error" is the text from writeBadGateway; the two operation reads
  // have fixed texts of their own through writeReadErr.
  const Case cases[] = {
      {"GET", "/api/jobs", "", "internal error"},
      {"PATCH", "/api/jobs/liveness", R"({"enabled":true,"interval_sec":15})", "internal error"},
      {"POST", "/api/jobs/liveness/run", R"({"request_id":"r1"})", "internal error"},
      {"GET", "/api/jobs/liveness/operations", "", "could not read operations"},
      {"GET", "/api/jobs/liveness/operations/op_x", "", "could not read operation"},
  };
  for (const Case& c : cases) {
    Reply r = call(at, c.method, c.path, admin_, c.body);
    EXPECT_EQ(r.status, 502) << c.method << " " << c.path << ": " << r.body;
    // Comparing the exact text is what shows that none of the database's own words reach the
    // client.
    EXPECT_EQ(r.body.value("error", ""), c.error) << c.method << " " << c.path;
  }
}

}  // namespace
}  // namespace quarnel::jobs
