// Event notifications on a real dovrin-db with the engine's migrated schema.
//   bench_mail wake EVENTS   AppendEvent of "invoice.issued" -> the provider's
//                            "send", through the event tail, the Feed, the
//                            wake and a run of the job (one at a time)
//   bench_mail scan ROWS     one run dealing with 100 trigger events after
//                            ROWS other events rows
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
#include "events/tail.h"
#include "exthost/testing_invoker.h"
#include "jobs/scheduler.h"
#include "jobs/store.h"
#include "mail/notifications.h"
#include "mail/service.h"
#include "mail/store.h"
#include "mail/wake.h"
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

std::shared_ptr<const log::Logger> Quiet() {
  return std::make_shared<log::Logger>(std::make_shared<log::TextHandler>(log::Level::kError, [](std::string_view) {}));
}

// One organisation with one owner, one subscription and `invoices`
// invoices "inv_0" ..., and the default provider set.
Error Seed(const Context& ctx, store::Store& st, int invoices) {
  return st.WithConn(ctx, [&](dovrindb::Conn& c) -> Error {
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
  exthost::ScriptedInvoker invoker{[this](const Context&, const exthost::ExtensionCall& call) -> Result<std::string> {
    std::string subject = nlohmann::json::parse(call.Request)["subject"];
    {
      std::lock_guard lock(mu);
      subjects.push_back(std::move(subject));
      last = Steady::now();
    }
    cv.notify_all();
    return std::string(R"({"ok":true,"message_id":"m"})");
  }};
  bool WaitFor(size_t n) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, 30s, [&] { return subjects.size() >= n; });
  }
};

int Wake(int n) {
  auto db = quarnel::testing::MigratedDb::Start();
  if (!db.ok()) return Fail("database", db.error());
  const config::Engine eng = (*db)->EngineConfig(4);
  auto st = store::Open(Context::Background(), eng, {SystemTime()});
  if (!st.ok()) return Fail("store", st.error());
  Context ctx = Context::Background();
  if (Error e = Seed(ctx, **st, n)) return Fail("seed", e);

  mail::MailStore mail_store(**st);
  Provider provider;
  mail::Service service(&mail_store, &provider.invoker, "https://cp.test");
  jobs::JobStore backend(**st);
  jobs::Scheduler sched(backend, Quiet());
  if (Error e = sched.Register(mail::NewNotifications(**st, service))) return Fail("register", e);

  auto feed = events::NewFeed();
  auto [run_ctx, stop] = WithCancel(ctx);
  std::atomic<bool> following{false};
  std::thread tail([&, c = run_ctx] {
    events::runEventTail(
        c, [&](const Context& cc) { return store::dial(cc, eng.DB, eng); },
        [&](const events::Change& ch) { feed->Publish(ch); },
        [&](const std::string& line) {
          if (line.find("following the log") != std::string::npos) following = true;
        },
        SystemTime());
  });
  // The engine's event-feed task.
  std::thread wake([&, c = run_ctx] {
    mail::Waker waker(backend, sched);
    auto sub = feed->Subscribe();
    while (auto ch = sub.channel->Receive(c)) waker.Notice(c, ch->Type, ch->ID);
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
    Steady::time_point appended = Steady::now();
    if (Error e = store::AppendEvent(**st, ctx, {"invoice.issued", "invoice", Format("inv_%d", i), "bench", "", "", {}})) {
      return Fail("append", e);
    }
    if (!provider.WaitFor(static_cast<size_t>(i) + 1)) return Fail("send", Error::New("no send within 30 s"));
    std::lock_guard lock(provider.mu);
    ms.push_back(Millis(provider.last - appended));
  }
  stop();
  loop.join();
  wake.join();
  tail.join();
  bench::Spread p = bench::SpreadOf(ms);
  std::printf("mode=wake events=%d p50_ms=%.1f p99_ms=%.1f max_ms=%.1f\n", n, p.p50, p.p99, p.max);
  return 0;
}

int Scan(int rows) {
  auto db = quarnel::testing::MigratedDb::Start();
  if (!db.ok()) return Fail("database", db.error());
  FakeTimeSource clock(1700000000000);
  auto st = store::Open(Context::Background(), (*db)->EngineConfig(4), {clock});
  if (!st.ok()) return Fail("store", st.error());
  Context ctx = Context::Background();
  if (Error e = Seed(ctx, **st, 100)) return Fail("seed", e);
  mail::MailStore mail_store(**st);
  Provider provider;
  mail::Service service(&mail_store, &provider.invoker, "https://cp.test");
  auto job = mail::NewNotifications(**st, service);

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
    if (batch.size() == 1000 || i + 1 == rows) {
      if (Error e = (*st)->WithConn(ctx, [&](dovrindb::Conn& c) { return c.Atomic(ctx, batch); })) {
        return Fail("fill", e);
      }
      batch.clear();
    }
  }
  const double fill_s = std::chrono::duration<double>(Steady::now() - fill_began).count();
  clock.Set(start + rows);
  if (Error e = mail_store.SetMailCursor(ctx, {clock.NowMillis(), ""})) return Fail("cursor", e);
  // Two runs of 100: the first may pay for an index the server builds on
  // first use of the time order.
  double run_ms[2] = {0, 0};
  std::string summary;
  for (double& ms : run_ms) {
    clock.Advance(1ms);
    for (int i = 0; i < 100; ++i) {
      store::EventSpec ev{"invoice.issued", "invoice", Format("inv_%d", i), "bench", "", "", {}};
      if (Error e = store::AppendEvent(**st, ctx, ev)) return Fail("append", e);
      clock.Advance(1ms);
    }
    auto began = Steady::now();
    jobs::Outcome out = job->Run(ctx);
    ms = Millis(Steady::now() - began);
    if (out.err) return Fail("run", out.err);
    summary = out.summary;
    // Past the mails' own outcome events, unmeasured.
    if (jobs::Outcome rest = job->Run(ctx); rest.err) return Fail("run", rest.err);
  }
  std::printf(
      "mode=scan rows=%d fill_s=%.1f first_run_ms=%.1f second_run_ms=%.1f per_mail_ms=%.2f/%.2f summary=\"%s\"\n", rows,
      fill_s, run_ms[0], run_ms[1], run_ms[0] / 100, run_ms[1] / 100, summary.c_str());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  const int arg = argc > 2 ? std::atoi(argv[2]) : 0;
  if (mode == "wake") return Wake(arg > 0 ? arg : 200);
  if (mode == "scan") return Scan(arg > 0 ? arg : 100000);
  std::fprintf(stderr, "usage: bench_mail wake EVENTS | scan ROWS\n");
  return 2;
}
