/*
 * Runs the event tail against a live test database and, for its restart delays, against a dialer
 * that refuses. In the fixture tests runEventTail works on a thread of its own: its handler
 * publishes into a channel that Next reads, and its log lines go into a locked list the test waits
 * on. A test waits for the "following the log" line before it writes, since a row committed
 * earlier lies behind the tip and is not delivered. Time comes from the system, from a fake clock
 * moved by hand, or from a clock whose sleeps the test releases.
 */
#include "events/tail.h"
#include "dovrin-db-clients/literal.h"

#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include "base/channel.h"
#include "store/conn_ops.h"
#include "store/events.h"
#include "testing/engine_db.h"

namespace quarnel::events {
namespace {

using namespace std::chrono_literals;

// The tail's log lines, waited on by the test.
class Lines {
 public:
  void Add(const std::string& s) {
    std::lock_guard lock(mu_);
    lines_.push_back(s);
    cv_.notify_all();
  }
  // Whether some line contains `part` within the time allowed.
  bool WaitFor(const std::string& part, size_t occurrences = 1, std::chrono::milliseconds within = 30s) {
    std::unique_lock lock(mu_);
    // The predicate is checked under mu_ before the first wait, so a line added earlier counts and
    // no wake-up is lost.
    return cv_.wait_for(lock, within, [&] { return CountLocked(part) >= occurrences; });
  }
  size_t Count(const std::string& part) {
    std::lock_guard lock(mu_);
    return CountLocked(part);
  }
  std::vector<std::string> All() {
    std::lock_guard lock(mu_);
    return lines_;
  }

 private:
  size_t CountLocked(const std::string& part) const {
    size_t n = 0;
    // Adds 0 or 1 for each line, so a line that holds the part twice still counts once.
    for (const auto& l : lines_) n += l.find(part) != std::string::npos;
    return n;
  }
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> lines_;
};

// Wall time as it is; every Sleep waits until the test releases it or the
// context ends, so a test can act during a restart delay.
class GateClock : public TimeSource {
 public:
  int64_t NowMillis() const override { return quarnel::NowMillis(); }
  MonoTime Monotonic() const override { return SystemTime().Monotonic(); }
  TimerId Schedule(MonoTime when, std::function<void()> fn) const override {
    return SystemTime().Schedule(when, std::move(fn));
  }
  bool Cancel(TimerId id) const override { return SystemTime().Cancel(id); }
  Error Sleep(const Context& ctx, std::chrono::milliseconds d) const override {
    // Wakes the wait below when the context ends. The callback locks mu_, so it is registered
    // before this thread takes the lock, and the wake-up cannot fall between the predicate's check
    // and the wait.
    auto reg = ctx.OnDone([this] {
      std::lock_guard lock(mu_);
      cv_.notify_all();
    });
    std::unique_lock lock(mu_);
    asked_.push_back(d);
    cv_.notify_all();
    // Each Release lets one sleep through and may come before it: with released_ at 1 and passed_
    // at 0 the next sleep returns at once. An ended context wins over a pending release.
    cv_.wait(lock, [&] { return released_ > passed_ || ctx.Done(); });
    if (ctx.Done()) return ctx.Err();
    ++passed_;
    return Error();
  }
  void Release() {
    std::lock_guard lock(mu_);
    ++released_;
    cv_.notify_all();
  }
  // Counts sleeps since the clock was made, finished ones included, not those waiting now.
  bool WaitAsked(size_t n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 30s, [&] { return asked_.size() >= n; });
  }

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  mutable std::vector<std::chrono::milliseconds> asked_;  // guarded by mu_
  mutable int released_ = 0, passed_ = 0;                 // guarded by mu_
};

// Runs at most one tail, on a second thread that uses the members below by reference, so TearDown
// has to end it before they are destroyed.
class EventTailTest : public quarnel::testing::EngineDbTest {
 protected:
  // Release comes first: a handler still waiting on held_ would keep the tail from noticing the
  // cancel, and Stop would run out its 10 s.
  void TearDown() override {
    Release();
    Stop();
  }

  // A promise can be set only once, while both a test and TearDown call this; the second call does
  // nothing.
  void Release() {
    std::call_once(released_, [this] { release_.set_value(); });
  }

  // The tail keeps a reference to the clock, so the clock must outlive it; a local of the test
  // body would be gone before TearDown stops the tail.
  void Start(const TimeSource& clock) {
    auto [ctx, cancel] = WithCancel(ctx_);
    cancel_ = cancel;
    TailDialer dial = [this](const Context& c) { return dovrindb::Connect(c, ConfigFor(kDB)); };
    runner_ = std::async(std::launch::async, [this, ctx = ctx, dial, &clock] {
      runEventTail(
          ctx, dial,
          [this](const events::Change& ch) {
            // Published before the wait, so the test receives the "hold" event while the handler
            // is still stopped on it.
            changes_.TryPublish(ch);
            if (ch.AggregateID == "hold") held_.wait();
          },
          [this](const std::string& l) { lines_.Add(l); }, clock);
    });
  }

  // Cancels the tail; whether it ended within the time allowed.
  bool Stop() {
    // True when no tail was started, or when a test's own Stop already took the result and
    // TearDown calls again.
    if (!runner_.valid()) return true;
    cancel_();
    bool ended = runner_.wait_for(10s) == std::future_status::ready;
    if (ended) runner_.get();
    return ended;
  }

  // Fails by returning an empty optional, so a test checks has_value before it reads the event.
  std::optional<events::Change> Next() {
    auto [ctx, cancel] = WithTimeout(ctx_, 30s);
    auto ch = changes_.Receive(ctx);
    cancel();
    return ch;
  }

  // Gives the new row's xid, found again by aggregate_id; a test that needs it should use an id
  // once, as several matches yield the last one returned.
  std::string Append(const std::string& id, const std::string& org = "") {
    Error e = conn().Exec(ctx_, store::evInsert({"node.updated", "node", id, "tester", org, "", {}}, SystemTime()));
    EXPECT_TRUE(e.ok()) << e.message();
    auto xid = Column("SELECT xid FROM events WHERE aggregate_id = " + dovrindb::Lit(id));
    return xid.empty() ? "" : xid.back();
  }

  // The tail runs until TearDown, so the clocks it is given live here.
  FakeTimeSource fake_clock_;
  GateClock gate_clock_;
  Channel<events::Change> changes_{1000};
  // The handler waits on this after an event of the aggregate "hold", so a test
  // can change the table while the tail is between two reads.
  std::promise<void> release_;
  // Initialised from release_, so it must stay declared after it.
  std::shared_future<void> held_ = release_.get_future().share();
  std::once_flag released_;
  Lines lines_;
  CancelFunc cancel_;
  std::future<void> runner_;
};

// Waiting for this text also proves that LISTEN succeeded; a polling tail logs listen=false and
// would fail the wait.
constexpr const char* kFollowing = "event tail: following the log from the tip (listen=true)";

TEST_F(EventTailTest, DeliversOnlyWhatIsCommittedAfterItOpens) {
  Append("old1");
  Append("old2");
  Start(SystemTime());
  ASSERT_TRUE(lines_.WaitFor(kFollowing));

  std::string a = Append("new1", "org_1");
  // org_id is left out here and must arrive as an empty string; the odd time 77 shows that
  // occurred_at is passed on unchanged.
  ASSERT_TRUE(conn()
                  .Exec(ctx_,
                        "INSERT INTO events (event_type, occurred_at, aggregate, aggregate_id, dedupe_key) VALUES "
                        "('node.deleted', 77, 'node', 'new2', 'k-no-org')")
                  .ok());
  auto first = Next();
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->ID, a);
  EXPECT_EQ(first->Type, "node.updated");
  EXPECT_EQ(first->Aggregate, "node");
  EXPECT_EQ(first->AggregateID, "new1");
  EXPECT_EQ(first->OrgID, "org_1");
  EXPECT_GT(first->At, 0);
  auto second = Next();
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(second->AggregateID, "new2");
  EXPECT_EQ(second->OrgID, "");
  EXPECT_EQ(second->At, 77);
  EXPECT_EQ(lines_.Count("reconnecting"), 0u);
}

// On an empty table eventTip stops at count 0 and revision 0 without asking for the newest one; a
// feed opened there must still give all three rows in order.
TEST_F(EventTailTest, EmptyTableDeliversEveryLaterRow) {
  Start(SystemTime());
  ASSERT_TRUE(lines_.WaitFor(kFollowing));
  for (const char* id : {"a", "b", "c"}) Append(id);
  for (const char* id : {"a", "b", "c"}) {
    auto ch = Next();
    ASSERT_TRUE(ch.has_value());
    EXPECT_EQ(ch->AggregateID, id);
  }
}

// The tail opens with 2 rows seen; the delete leaves 1, so the size check reopens the feed and
// sets the number seen to 1. Later checks compare 1 with 1 and stay quiet.
TEST_F(EventTailTest, DeletedRowsAreSkippedAndAShrunkLogReopensAtTheTip) {
  FakeTimeSource& clock = fake_clock_;
  std::string first = Append("keep-out-1");
  Append("keep-out-2");
  Start(clock);
  ASSERT_TRUE(lines_.WaitFor(kFollowing));

  ASSERT_TRUE(conn().Exec(ctx_, "DELETE FROM events WHERE xid = " + dovrindb::Lit(first)).ok());
  // The size is checked only after 5 s on the tail's clock; each poke moves
  // the clock on and wakes the tail with a write to another table.
  const std::string shrank = "event tail: log shrank (2 → 1) — reopening at the tip";
  auto poke = [&] {
    clock.Advance(6s);
    ASSERT_TRUE(
        conn()
            .Exec(ctx_,
                  "INSERT INTO settings (skey, sval) VALUES ('poke', 'x') ON CONFLICT (skey) DO UPDATE SET sval = 'x'")
            .ok());
  };
  // The tail reads its starting time after logging the line awaited above, so the first 6 s may
  // already be part of that start and trigger no check. Later pokes then do.
  for (int i = 0; i < 20 && lines_.Count(shrank) == 0; ++i) {
    poke();
    lines_.WaitFor(shrank, 1, 500ms);
  }
  ASSERT_EQ(lines_.Count(shrank), 1u) << ::testing::PrintToString(lines_.All());
  // The reopened feed meets the deletion marker again; that is no new shrink.
  for (int i = 0; i < 3; ++i) {
    poke();
    // Expected to time out: it only gives the tail 300 ms to log a second shrink, which the count
    // after the loop would catch.
    lines_.WaitFor("log shrank", 2, 300ms);
  }
  EXPECT_EQ(lines_.Count(shrank), 1u) << ::testing::PrintToString(lines_.All());

  Append("after");
  auto ch = Next();
  ASSERT_TRUE(ch.has_value());
  EXPECT_EQ(ch->AggregateID, "after");
  EXPECT_EQ(lines_.Count("reconnecting"), 0u);
}

TEST_F(EventTailTest, RefusedCursorReopensAtTheTip) {
  Append("before");
  Start(SystemTime());
  ASSERT_TRUE(lines_.WaitFor(kFollowing));

  Append("hold");
  // Once this returns, the tail is held in its handler and cannot read the feed again until
  // Release, so the table is replaced between two reads.
  auto held = Next();
  ASSERT_TRUE(held.has_value());
  for (const char* stmt :
       {"DROP TABLE events",
        "CREATE ROWS TABLE events (event_type TEXT, event_version INT, occurred_at INT, producer TEXT, actor TEXT, "
        "aggregate TEXT, aggregate_id TEXT, dedupe_key TEXT, data TEXT, UNIQUE (dedupe_key))",
        "ALTER TABLE events ADD COLUMN org_id TEXT"}) {
    ASSERT_TRUE(conn().Exec(ctx_, stmt).ok()) << stmt;
  }
  // Committed before the feed reopens, so it lies behind the new tip and the next event must be
  // "after".
  Append("not-seen");
  Release();
  ASSERT_TRUE(lines_.WaitFor("event tail: log rebuilt — reopening at the tip"))
      << ::testing::PrintToString(lines_.All());
  Append("after");
  auto ch = Next();
  ASSERT_TRUE(ch.has_value());
  EXPECT_EQ(ch->AggregateID, "after");
  EXPECT_EQ(lines_.Count("reconnecting"), 0u);
}

TEST_F(EventTailTest, RowsCommittedDuringARestartDelayAreNotDelivered) {
  GateClock& clock = gate_clock_;
  Start(clock);
  ASSERT_TRUE(lines_.WaitFor(kFollowing));

  ASSERT_TRUE(db().Kill().ok());
  // runEventTail logs before it sleeps, so once the sleep is asked for the line is there and can
  // be counted without waiting. The tail now stays in its delay until Release.
  ASSERT_TRUE(clock.WaitAsked(1));
  EXPECT_EQ(lines_.Count("— reconnecting in 2s"), 1u);
  ASSERT_TRUE(db().Restart().ok());
  {
    auto writer = Dial(kDB);
    ASSERT_TRUE(writer.ok()) << writer.error().message();
    ASSERT_TRUE(
        (*writer)->Exec(ctx_, store::evInsert({"node.updated", "node", "missed", "t", "", "", {}}, SystemTime())).ok());
  }
  clock.Release();
  // The first occurrence came from the run before the kill; the second shows that the new feed is
  // open.
  ASSERT_TRUE(lines_.WaitFor(kFollowing, 2));

  auto writer = Dial(kDB);
  ASSERT_TRUE(writer.ok());
  ASSERT_TRUE(
      (*writer)->Exec(ctx_, store::evInsert({"node.updated", "node", "seen", "t", "", "", {}}, SystemTime())).ok());
  auto ch = Next();
  ASSERT_TRUE(ch.has_value());
  EXPECT_EQ(ch->AggregateID, "seen");
}

// An idle tail waits up to 20 s for a notification, but Stop allows 10 s, so the cancel has to
// interrupt that wait.
TEST_F(EventTailTest, StopsPromptlyWhileIdle) {
  Start(SystemTime());
  ASSERT_TRUE(lines_.WaitFor(kFollowing));
  size_t before = lines_.All().size();
  EXPECT_TRUE(Stop());
  EXPECT_EQ(lines_.All().size(), before);
}

// Calls tailOnce directly, because runEventTail does not return the error that is checked here.
TEST_F(EventTailTest, CancelDuringALargeBatchStopsHandingItOn) {
  auto [ctx, cancel] = WithCancel(ctx_);
  std::atomic<int> handed{0};
  Lines lines;
  TailDialer dial = [this](const Context& c) { return dovrindb::Connect(c, ConfigFor(kDB)); };
  auto runner = std::async(std::launch::async, [&, ctx = ctx, cancel = cancel] {
    return tailOnce(
        ctx, dial,
        [&](const events::Change&) {
          if (++handed == 1) cancel();
        },
        [&](const std::string& l) { lines.Add(l); }, SystemTime());
  });
  // Declared after runner and so destroyed before it. When an assertion returns early, the cancel
  // comes first; otherwise runner's destructor would wait for a tail that nobody stops.
  struct CancelAtExit {
    CancelFunc cancel;
    ~CancelAtExit() { cancel(); }
  } guard{cancel};
  ASSERT_TRUE(lines.WaitFor(kFollowing));

  // One commit, so the tail reads all of it in one batch.
  std::vector<std::string> batch;
  // 300 rows stay below the tail's batch size of 500.
  for (int i = 0; i < 300; ++i)
    batch.push_back(store::evInsert({"node.updated", "node", Format("b%d", i), "t", "", "", {}}, SystemTime()));
  ASSERT_TRUE(conn().Atomic(ctx_, batch).ok());
  ASSERT_EQ(runner.wait_for(30s), std::future_status::ready);
  EXPECT_TRUE(Is(runner.get(), ErrCanceled));
  EXPECT_EQ(handed.load(), 1) << "events were handed on after the tail's context ended";
}

TEST(EventTailBackoffTest, DelaysDoubleToThirtyTwoAndStay) {
  FakeTimeSource clock;
  auto [ctx, cancel] = WithCancel(Context::Background());
  std::vector<std::string> lines;
  int dials = 0;
  TailDialer refuse = [&](const Context&) -> Result<std::unique_ptr<dovrindb::Conn>> {
    ++dials;
    return Error::New("connection refused");
  };
  runEventTail(
      ctx, refuse, [](const events::Change&) {},
      [&, cancel = cancel](const std::string& l) {
        lines.push_back(l);
        if (lines.size() == 8) cancel();
      },
      clock);

  using ms = std::chrono::milliseconds;
  // Eight failures but seven sleeps, since the eighth line cancels the context first. 16 s is
  // below the 30 s limit and doubles to 32 s; 32 s is not, so it stays.
  EXPECT_EQ(clock.Sleeps(), (std::vector<ms>{2s, 4s, 8s, 16s, 32s, 32s, 32s}));
  EXPECT_EQ(dials, 8);
  ASSERT_EQ(lines.size(), 8u);
  EXPECT_EQ(lines[0], "event tail: connect: connection refused — reconnecting in 2s");
  EXPECT_EQ(lines[7], "event tail: connect: connection refused — reconnecting in 32s");
}

// The cancel makes the sleep return an error, and runEventTail then leaves without dialling or
// logging again.
TEST(EventTailBackoffTest, CancelDuringARestartDelayEndsWithoutAnotherLine) {
  GateClock clock;
  auto [ctx, cancel] = WithCancel(Context::Background());
  std::atomic<int> lines{0};
  TailDialer refuse = [](const Context&) -> Result<std::unique_ptr<dovrindb::Conn>> {
    return Error::New("connection refused");
  };
  auto runner = std::async(std::launch::async, [&, ctx = ctx] {
    runEventTail(
        ctx, refuse, [](const events::Change&) {}, [&](const std::string&) { ++lines; }, clock);
  });
  ASSERT_TRUE(clock.WaitAsked(1));
  cancel();
  ASSERT_EQ(runner.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(lines.load(), 1);
}

}  // namespace
}  // namespace quarnel::events
