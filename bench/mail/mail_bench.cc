// Event notifications on a real dovrin-db with the engine's migrated schema.
//   bench_mail wake EVENTS   AppendEvent of "invoice.issued" -> the provider's
//                            "send", through the event tail, the Feed, the
//                            wake and a run of the job (one at a time)
//   bench_mail scan ROWS     one run dealing with 100 trigger events after
//                            ROWS other events rows
//   bench_mail throughput EVENTS
//                            events read and mailed per second by the runs
//                            that deal with EVENTS "invoice.issued" events,
//                            the job beside the walk it replaced (its cursor
//                            in time and then id order), in turns
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/format.h"
#include "bench/timing.h"
#include "dovrin-db-clients/dovrindb.h"
#include "dovrin-db-clients/literal.h"
#include "events/feed.h"
#include "events/log_store.h"
#include "events/tail.h"
#include "exthost/testing_invoker.h"
#include "jobs/scheduler.h"
#include "jobs/store.h"
#include "mail/notifications.h"
#include "mail/notify.h"
#include "mail/service.h"
#include "mail/store.h"
#include "mail/wake.h"
#include "store/cells.h"
#include "store/events.h"
#include "store/migrations.h"
#include "store/store.h"
#include "testing/engine_db.h"

using namespace quarnel;
using namespace std::chrono_literals;
using bench::Steady;

namespace {

using bench::Fail;
using bench::Millis;

// The sink drops the text it gets, so scheduler messages don't mix with the printed results.
std::shared_ptr<const log::Logger> Quiet() {
  return std::make_shared<log::Logger>(std::make_shared<log::TextHandler>(log::Level::kError, [](std::string_view) {}));
}

// One organisation with one owner, one subscription and `invoices`
// invoices "inv_0" ..., and the default provider set.
Error Seed(const Context& ctx, store::Store& st, int invoices) {
  // The rows go in as one atomic batch over one connection, so a failure doesn't leave half a
  // customer behind.
  return st.WithConn(ctx, [&](dovrindb::Conn& c) -> Error {
    // The rows refer to each other by these literals: the membership's username is the user's, and
    // the subscription names the organisation and the plan. The invoices below hang on 'sub_a'.
    // Change them together.
    std::vector<std::string> batch = {
        "INSERT INTO organizations (org_id, name, credit_mode) VALUES ('org_a', 'Acme', 'prepaid')",
        "INSERT INTO org_membership (org_id, username, role, created) VALUES ('org_a', 'owner@a.test', 'owner', 1)",
        "INSERT INTO users (username, name, role) VALUES ('owner@a.test', 'Olive', 'customer')",
        "INSERT INTO plans (plan_id, name) VALUES ('plan_pro', 'Pro')",
        "INSERT INTO subscriptions (sub_id, owner_org, payer_org, plan_id) VALUES ('sub_a', 'org_a', '', 'plan_pro')",
        "INSERT INTO settings (skey, sval) VALUES ('email.default_ext', 'mailer')",
    };
    for (int i = 0; i < invoices; ++i) {
      batch.push_back(Format("INSERT INTO invoices (invoice_id, sub_id, currency, total_minor, due_ms) VALUES "
                             "('inv_%d', 'sub_a', 'USD', 2900, 1790000000000)",
                             i));
    }
    return c.Atomic(ctx, batch);
  });
}

// The provider: records when each invoice's mail arrives.
struct Provider {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> subjects;  // guarded by mu
  Steady::time_point last{};          // guarded by mu
  // The callback holds `this`, so a Provider must stay at one address while its invoker is in use.
  exthost::ScriptedInvoker invoker{[this](const Context&, const exthost::ExtensionCall& call) -> Result<std::string> {
    // The request is parsed before the lock is taken, which keeps the locked part short.
    std::string subject = nlohmann::json::parse(call.Request)["subject"];
    {
      std::lock_guard lock(mu);
      subjects.push_back(std::move(subject));
      // Set under the same lock as the new subject, so a reader that sees the count also sees the
      // time belonging to it.
      last = Steady::now();
    }
    cv.notify_all();
    return std::string(R"({"ok":true,"message_id":"m"})");
  }};
  // `n` is the total since the Provider was made, not a number of further mails. Returns false if
  // the total isn't reached within 30 seconds.
  bool WaitFor(size_t n) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, 30s, [&] { return subjects.size() >= n; });
  }
};

// Runs the whole path with three threads: the tail reads the event log and publishes to the feed,
// the wake thread passes changes on to the Waker, and the scheduler's loop runs the job. This
// thread appends one event at a time and waits for its mail.
int Wake(int n) {
  auto db = quarnel::testing::MigratedDb::Start();
  if (!db.ok()) return Fail("database", db.error());
  const config::Engine eng = (*db)->EngineConfig(4);
  auto st = store::Open(Context::Background(), eng, {SystemTime()});
  if (!st.ok()) return Fail("store", st.error());
  Context ctx = Context::Background();
  // One invoice for each event, so each mail concerns an invoice of its own.
  if (Error e = Seed(ctx, **st, n)) return Fail("seed", e);

  mail::MailStore mail_store(**st);
  Provider provider;
  mail::Service service(&mail_store, &provider.invoker, "https://cp.test");
  jobs::JobStore backend(**st);
  jobs::Scheduler sched(backend, Quiet());
  if (Error e = sched.Register(mail::NewNotifications(**st, service))) return Fail("register", e);

  auto feed = events::NewFeed();
  // The three threads share this context, so a single stop() ends them.
  auto [run_ctx, stop] = WithCancel(ctx);
  std::atomic<bool> following{false};
  std::thread tail([&, c = run_ctx] {
    events::runEventTail(
        c, [&](const Context& cc) { return store::dial(cc, eng.DB, eng); },
        [&](const events::Change& ch) { feed->Publish(ch); },
        [&](const std::string& line) {
          // The tail's readiness is learned from the wording of its log line. The loop below waits
          // for this flag without a time limit, so the text here must keep matching the tail's
          // message.
          if (line.find("following the log") != std::string::npos) following = true;
        },
        SystemTime());
  });
  // The engine's event-feed task.
  std::thread wake([&, c = run_ctx] {
    mail::Waker waker(backend, sched);
    auto sub = feed->Subscribe();
    while (auto ch = sub.channel->Receive(c)) waker.Notice(c, ch->Type, ch->ID);
    // Reached when Receive returns nothing, which ends the loop above.
    sub.cancel();
  });
  std::thread loop([&, c = run_ctx] { sched.RunWithDrain(c, Context::Background()); });
  while (!following) std::this_thread::sleep_for(5ms);
  // The first run starts the cursor.
  for (int i = 0; i < 3000; ++i) {
    auto cursor = mail_store.MailCursor(ctx);
    if (cursor.ok() && cursor->has_value()) break;
    std::this_thread::sleep_for(10ms);
  }

  std::vector<double> ms;
  for (int i = 0; i < n; ++i) {
    // Taken before the append, so the write of the event is part of the measured time.
    Steady::time_point appended = Steady::now();
    if (Error e = store::AppendEvent(**st, ctx, {"invoice.issued", "invoice", Format("inv_%d", i), "bench", "", "", {}})) {
      return Fail("append", e);
    }
    // Expects one mail for each event: after event i the total must be i + 1.
    if (!provider.WaitFor(static_cast<size_t>(i) + 1)) return Fail("send", Error::New("no send within 30 s"));
    std::lock_guard lock(provider.mu);
    // Uses the time the provider noted, so the delay in waking this thread doesn't count.
    ms.push_back(Millis(provider.last - appended));
  }
  // Cancel first, then join: the threads run until their context ends. The joins come before the
  // locals they refer to go out of scope.
  stop();
  loop.join();
  wake.join();
  tail.join();
  bench::Spread p = bench::SpreadOf(ms);
  std::printf("mode=wake events=%d p50_ms=%.1f p99_ms=%.1f max_ms=%.1f\n", n, p.p50, p.p99, p.max);
  return 0;
}

// A migrated database seeded with `invoices` invoices, a store on a fake
// clock, and the mail service over a provider that records each send.
struct ClockedWorld {
  std::unique_ptr<quarnel::testing::MigratedDb> db;
  FakeTimeSource clock{1700000000000};
  std::unique_ptr<store::Store> st;
  std::unique_ptr<mail::MailStore> mail_store;
  Provider provider;
  std::unique_ptr<mail::Service> service;

  // Built on the heap because the store is given the clock and the service a pointer to the
  // invoker. Returning the unique_ptr leaves those addresses as they are.
  static Result<std::unique_ptr<ClockedWorld>> Open(int invoices) {
    auto w = std::make_unique<ClockedWorld>();
    auto db = quarnel::testing::MigratedDb::Start();
    if (!db.ok()) return Errorf("database: %w", db.error());
    w->db = std::move(*db);
    auto st = store::Open(Context::Background(), w->db->EngineConfig(4), {w->clock});
    if (!st.ok()) return Errorf("store: %w", st.error());
    w->st = std::move(*st);
    if (Error e = Seed(Context::Background(), *w->st, invoices)) return Errorf("seed: %w", e);
    w->mail_store = std::make_unique<mail::MailStore>(*w->st);
    w->service = std::make_unique<mail::Service>(w->mail_store.get(), &w->provider.invoker, "https://cp.test");
    return w;
  }
};

int Scan(int rows) {
  auto world = ClockedWorld::Open(100);
  if (!world.ok()) return Fail("setup", world.error());
  FakeTimeSource& clock = (*world)->clock;
  store::Store* st = (*world)->st.get();
  mail::MailStore& mail_store = *(*world)->mail_store;
  Context ctx = Context::Background();
  auto job = mail::NewNotifications(*st, *(*world)->service);

  // ROWS events before the cursor, one a millisecond, then the cursor, then
  // the 100 trigger events.
  const int64_t start = clock.NowMillis();
  auto fill_began = Steady::now();
  std::vector<std::string> batch;
  for (int i = 0; i < rows; ++i) {
    batch.push_back(Format(
        "INSERT INTO events (event_type, event_version, occurred_at, producer, actor, aggregate, aggregate_id, "
        "dedupe_key, data, org_id) VALUES ('node.reported', 1, %d, 'engine', 'bench', 'node', 'n1', 'fill:%d', '{}', "
        "'')",
        start + i, i));
    // Sends 1000 rows at a time and the rest with the last row, so no statement is left over.
    if (batch.size() == 1000 || i + 1 == rows) {
      if (Error e = st->WithConn(ctx, [&](dovrindb::Conn& c) { return c.Atomic(ctx, batch); })) {
        return Fail("fill", e);
      }
      batch.clear();
    }
  }
  const double fill_s = std::chrono::duration<double>(Steady::now() - fill_began).count();
  // One millisecond past the last filler row, so the cursor lies behind the whole fill: with
  // 100000 rows the last is at start + 99999 and the cursor at start + 100000.
  clock.Set(start + rows);
  if (Error e = mail_store.SetMailCursor(ctx, {clock.NowMillis(), ""})) return Fail("cursor", e);
  // Two runs of 100: the first may pay for an index the server builds on
  // first use of the time order.
  double run_ms[2] = {0, 0};
  std::string summary;
  // The loop variable is a reference, so the time set below lands in the array.
  for (double& ms : run_ms) {
    // Moves off the cursor's own millisecond, so the first event is strictly later than the
    // cursor.
    clock.Advance(1ms);
    // 100 events for the 100 seeded invoices, one each. The second round uses the same invoices
    // again.
    for (int i = 0; i < 100; ++i) {
      store::EventSpec ev{"invoice.issued", "invoice", Format("inv_%d", i), "bench", "", "", {}};
      if (Error e = store::AppendEvent(*st, ctx, ev)) return Fail("append", e);
      clock.Advance(1ms);
    }
    auto began = Steady::now();
    jobs::Outcome out = job->Run(ctx);
    ms = Millis(Steady::now() - began);
    if (out.err) return Fail("run", out.err);
    // Holds the summary of the timed run; the one that follows has its own variable and doesn't
    // overwrite it.
    summary = out.summary;
    // Past the mails' own outcome events, unmeasured.
    if (jobs::Outcome rest = job->Run(ctx); rest.err) return Fail("run", rest.err);
  }
  std::printf(
      "mode=scan rows=%d fill_s=%.1f first_run_ms=%.1f second_run_ms=%.1f per_mail_ms=%.2f/%.2f summary=\"%s\"\n", rows,
      fill_s, run_ms[0], run_ms[1], run_ms[0] / 100, run_ms[1] / 100, summary.c_str());
  return 0;
}

// The walk the job replaced, kept to measure against: the events after a
// (time, id) cursor in time order, the rest of the cursor's millisecond by
// commit, each mailed through the same Notifier and followed by a cursor
// write. It passes over events that commit behind its cursor.
class TimeOrderedWalk {
 public:
  TimeOrderedWalk(store::Store& st, mail::MailStore& mail_store, const mail::Service& service)
      : st_(st), mail_store_(mail_store), service_(service) {}

  // Writes a cursor with a time and an empty id, in the "time:id" form that Run reads back. It
  // must be called before Run, which fails without a cursor.
  Error Start(int64_t at) { return mail_store_.SetSetting(ctx_, kKey, Format("%d:", at)); }

  // One run: how many events it read and mails it sent.
  Result<std::pair<int64_t, int64_t>> Run() {
    Result<std::optional<std::string>> text = mail_store_.GetSetting(ctx_, kKey);
    if (!text.ok()) return text.error();
    // A missing setting is parsed as empty text, and an unreadable cursor ends the run with an
    // error, not with a walk from the start of the log.
    std::optional<mail::Cursor> cursor = mail::parseCursor(text->value_or(""));
    if (!cursor) return Error::New("no cursor");
    Result<std::vector<events::LogEvent>> batch = read(*cursor);
    if (!batch.ok()) return batch.error();
    Result<std::optional<std::string>> provider = service_.DefaultProvider(ctx_);
    if (!provider.ok()) return provider.error();
    mail::storeLookup lookup(st_);
    mail::recorder rec(st_);
    mail::Notifier notifier(lookup, service_, &rec, service_.PortalLink());
    int64_t read_n = 0, sent = 0;
    for (const events::LogEvent& e : *batch) {
      // An event type without a template is not handed to the notifier, but it still counts as
      // read and still moves the cursor.
      if (mail::TemplateFor(e.Type)) sent += notifier.Handle(ctx_, mail::toMailEvent(e)).Sent;
      // The cursor is written after each event, so a run that stops midway resumes after the last
      // one dealt with. These writes are part of the cost being measured.
      if (Error err = mail_store_.SetSetting(ctx_, kKey, Format("%d:%s", e.OccurredAt, e.ID))) return err;
      if (++read_n >= mail::kEventsPerRun) break;
    }
    return std::make_pair(read_n, sent);
  }

 private:
  // A setting of its own, apart from the job's cursor, so the two sides of the comparison don't
  // move each other.
  static constexpr std::string_view kKey = "bench.time_cursor";

  // Returns at most kEventsPerRun events in two steps: first what is left of the cursor's
  // millisecond, then later times. For a cursor at 1000 whose event has x_rev 42, the first query
  // takes time 1000 with x_rev above 42, the second takes times above 1000.
  Result<std::vector<events::LogEvent>> read(const mail::Cursor& c) {
    return st_.WithConn(ctx_, [&](dovrindb::Conn& conn) -> Result<std::vector<events::LogEvent>> {
      std::vector<events::LogEvent> out;
      // With an empty id this stays 0 and the cursor's whole millisecond is read, since nothing in
      // it has been dealt with yet.
      int64_t after_rev = 0;
      bool same_ms = true;
      if (!c.ID.empty()) {
        auto rs = conn.Query(ctx_, "SELECT x_rev FROM events WHERE xid = " + dovrindb::Lit(c.ID));
        if (!rs.ok()) return rs.error();
        // If the cursor's event is no longer in the table, there is no position within its
        // millisecond to resume from, and the walk goes on with later times.
        same_ms = !rs->Rows.empty();
        if (same_ms) after_rev = dovrindb::AsInt64(rs->Rows[0][0]);
      }
      // Appends to `out`, so the order of the two calls is the order of the result. The cells are
      // read by position, and the select list and the assignments below must change together.
      auto take = [&](const std::string& where, std::string_view order, int64_t limit) -> Error {
        auto rs = conn.Query(ctx_, Format("SELECT xid, event_type, occurred_at, actor, aggregate, aggregate_id, data, "
                                          "org_id FROM events WHERE %s ORDER BY %s LIMIT %d",
                                          where, order, limit));
        if (!rs.ok()) return rs.error();
        for (const dovrindb::Row& r : rs->Rows) {
          events::LogEvent e;
          e.ID = store::cellText(r[0]);
          e.Type = store::cellText(r[1]);
          e.OccurredAt = dovrindb::AsInt64(r[2]);
          e.Actor = store::cellText(r[3]);
          e.Aggregate = store::cellText(r[4]);
          e.AggregateID = store::cellText(r[5]);
          e.Data = json::Raw{store::cellText(r[6])};
          e.OrgID = store::cellText(r[7]);
          out.push_back(std::move(e));
        }
        return Error();
      };
      if (same_ms) {
        if (Error e = take(Format("occurred_at = %d AND x_rev > %d", c.At, after_rev), "x_rev", mail::kEventsPerRun))
          return e;
      }
      // The second query gets what the first left of the limit, and is skipped if nothing is left.
      const int64_t left = mail::kEventsPerRun - static_cast<int64_t>(out.size());
      if (left > 0) {
        if (Error e = take(Format("occurred_at > %d", c.At), "occurred_at, x_rev", left)) return e;
      }
      return out;
    });
  }

  store::Store& st_;
  mail::MailStore& mail_store_;
  const mail::Service& service_;
  const Context ctx_ = Context::Background();
};

// Appends n "invoice.issued" events of the seeded invoices, a millisecond
// apart.
Error AppendInvoices(store::Store& st, const FakeTimeSource& clock, int n, int invoices) {
  for (int i = 0; i < n; ++i) {
    // The invoices are used in rotation: with 500 events and 100 invoices each one comes up five
    // times.
    store::EventSpec ev{"invoice.issued", "invoice", Format("inv_%d", i % invoices), "bench", "", "", {}};
    if (Error e = store::AppendEvent(st, Context::Background(), ev)) return e;
    // Moving the clock after each append gives the events different times, and leaves it one
    // millisecond past the last of them.
    clock.Advance(1ms);
  }
  return Error();
}

struct Rates {
  double events_per_s = 0, mails_per_s = 0;
  int64_t mails = 0;
};

// Compares the two walks on one growing log over five turns. In each turn both sides get n fresh
// events, work until nothing is left, and the medians of their rates are set against each other.
int Throughput(int n) {
  constexpr int kInvoices = 100, kTurns = 5;
  auto world = ClockedWorld::Open(kInvoices);
  if (!world.ok()) return Fail("setup", world.error());
  FakeTimeSource& clock = (*world)->clock;
  store::Store* st = (*world)->st.get();
  mail::MailStore& mail_store = *(*world)->mail_store;
  Provider& provider = (*world)->provider;
  Context ctx = Context::Background();
  auto job = mail::NewNotifications(*st, *(*world)->service);
  TimeOrderedWalk before(*st, mail_store, *(*world)->service);

  // The provider's list grows over the whole bench, so a turn has to take the difference of two
  // readings.
  auto mailed_so_far = [&] {
    std::lock_guard lock(provider.mu);
    return provider.subjects.size();
  };
  // Each turn starts both at the log's end, so that each deals with its own
  // n events and their outcome events only.
  auto after_turn = [&]() -> Result<Rates> {
    auto tip = st->WithConn(ctx, [&](dovrindb::Conn& c) { return events::eventTip(ctx, c); });
    if (!tip.ok()) return tip.error();
    // The tip's revision goes into the cursor, so the job starts behind whatever the other side
    // has just written.
    if (Error e = mail_store.SetMailCursor(ctx, {clock.NowMillis(), "", tip->rev})) return e;
    if (Error e = AppendInvoices(*st, clock, n, kInvoices)) return e;
    // Read before the timer starts, so mails of earlier turns are not counted in this one.
    const size_t mailed = mailed_so_far();
    int64_t read_n = 0;
    auto began = Steady::now();
    // Runs until the job reports "nothing new"; this text is the loop's only normal end and must
    // match the job's summary. A failed run leaves through the error check below.
    for (jobs::Outcome out; (out = job->Run(ctx)).summary != "nothing new";) {
      if (out.err) return out.err;
      // atoll takes the leading digits, so this relies on the summary beginning with the number of
      // events: "100 events" would add 100.
      read_n += std::atoll(out.summary.c_str());
    }
    const double s = std::chrono::duration<double>(Steady::now() - began).count();
    const int64_t mails = static_cast<int64_t>(mailed_so_far() - mailed);
    return Rates{read_n / s, mails / s, mails};
  };
  auto before_turn = [&]() -> Result<Rates> {
    // A fresh cursor takes in its whole millisecond, so it is set on one that has no events yet.
    // Without this step, events of the previous turn stamped with the current time would be read
    // again.
    clock.Advance(1ms);
    if (Error e = before.Start(clock.NowMillis())) return e;
    // The turn's own events then begin one millisecond after the cursor.
    clock.Advance(1ms);
    if (Error e = AppendInvoices(*st, clock, n, kInvoices)) return e;
    int64_t read_n = 0, mails = 0;
    auto began = Steady::now();
    for (;;) {
      Result<std::pair<int64_t, int64_t>> run = before.Run();
      if (!run.ok()) return run.error();
      // A run that reads nothing marks the end of the log. Outcome events written during the turn
      // are read too, which is why one run may not be enough.
      if (run->first == 0) break;
      read_n += run->first;
      mails += run->second;
    }
    const double s = std::chrono::duration<double>(Steady::now() - began).count();
    return Rates{read_n / s, mails / s, mails};
  };

  std::vector<double> ev[2], ml[2];
  int64_t mails[2] = {0, 0};
  for (int turn = 0; turn < kTurns; ++turn) {
    // Alternate which goes first, so that neither always meets the larger log.
    for (int k = 0; k < 2; ++k) {
      // Turn 0 starts with the job, turn 1 with the walk, and so on; over five turns the job goes
      // first three times.
      const bool job_side = (turn + k) % 2 == 0;
      Result<Rates> r = job_side ? after_turn() : before_turn();
      if (!r.ok()) return Fail(job_side ? "job" : "time-ordered walk", r.error());
      // Side 0 is the time-ordered walk and side 1 the job. The names and the ratio below rely on
      // this order.
      const int side = job_side ? 1 : 0;
      ev[side].push_back(r->events_per_s);
      ml[side].push_back(r->mails_per_s);
      mails[side] += r->mails;
    }
  }
  const char* names[2] = {"time_cursor", "commit_cursor"};
  double median_mails[2];
  for (int side = 0; side < 2; ++side) {
    bench::Spread e = bench::SpreadOf(ev[side]), m = bench::SpreadOf(ml[side]);
    median_mails[side] = m.p50;
    std::printf("mode=throughput walk=%s events=%d turns=%d mails=%lld events_per_s_p50=%.0f mails_per_s_p50=%.0f\n",
                names[side], n, kTurns, static_cast<long long>(mails[side]), e.p50, m.p50);
  }
  // The job's median mail rate over the walk's: 450 against 500 mails per second prints 0.90. The
  // aim is printed for the reader, and the exit code doesn't depend on it.
  std::printf("mode=throughput commit_cursor_vs_time_cursor_mails=%.2f (aim: at least 0.90)\n",
              median_mails[1] / median_mails[0]);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  // A missing argument, zero, a negative number or text that isn't a number selects the mode's
  // default, so "scan 0" fills 100000 rows.
  const int arg = argc > 2 ? std::atoi(argv[2]) : 0;
  if (mode == "wake") return Wake(arg > 0 ? arg : 200);
  if (mode == "scan") return Scan(arg > 0 ? arg : 100000);
  if (mode == "throughput") return Throughput(arg > 0 ? arg : 500);
  std::fprintf(stderr, "usage: bench_mail wake EVENTS | scan ROWS | throughput EVENTS\n");
  // Differs from the 1 of a failed run, so a script can tell a wrong call from a failure.
  return 2;
}
