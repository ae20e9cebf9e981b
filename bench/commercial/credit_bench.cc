// Credit on a real dovrin-db: 10,000 organisations and 2,000,000 ledger
// rows, 50,000 of them a reseller's with 1,000 held reservations;
//  - creditSnapshot and OrgBalance of that reseller;
//  - admissions per second for one organisation from one and from two
//    Stores, with the share of batches lost to the other and retried.
#include "bench/commercial/credit_bench.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "base/format.h"
#include "bench/timing.h"
#include "billing/credit_store.h"
#include "billing/ledger_store.h"
#include "dovrin-db-clients/literal.h"
#include "store/events.h"

namespace quarnel::bench {

namespace {

using dovrindb::Lit;

constexpr int kOrgs = 10'000;
constexpr int kRows = 2'000'000;
// Rows 0 to 49,999 belong to organisation 0. The other 1,950,000 fall on 9,999 organisations,
// about 195 each.
constexpr int kResellerRows = 50'000;
constexpr int kBatch = 2'000;

// The error is handed back unchanged, because Admit tests it with lostRace to tell a lost batch
// from a real failure.
Error Atomic(store::Store& st, const Context& ctx, const std::vector<std::string>& batch) {
  return st.WithConn(ctx, [&](dovrindb::Conn& c) { return c.Atomic(ctx, batch); });
}

std::string orgID(int i) { return Format("org_%06d", i); }

// Rows [from, to) of the ledger: the first kResellerRows are org 0's, the
// rest spread over the others.
Error SeedLedger(store::Store& st, const Context& ctx, int from, int to) {
  std::vector<std::string> batch;
  for (int r = from; r < to; ++r) {
    // The remainder runs from 0 to 9,998 and the added 1 keeps these rows away from organisation
    // 0. Row 50,000, for example, leaves 5 and goes to organisation 6.
    const int org = r < kResellerRows ? 0 : 1 + r % (kOrgs - 1);
    batch.push_back(billing::ledgerInsert(billing::LedgerEntry{Format("sub_%06d", r % 20'000), "charge", "inv",
                                                               100 + r % 7, "USD", orgID(org), std::nullopt},
                                          st.Time()));
    if (batch.size() == kBatch || r + 1 == to) {
      if (Error e = Atomic(st, ctx, batch)) return e;
      batch.clear();
    }
  }
  return Error();
}

// n admissions of 1 for `org`, each retried after a lost batch as a sale
// does; the lost batches and the admissions that lost every try are
// counted.
Error Admit(store::Store& st, const Context& ctx, const std::string& org, const std::string& tag, int n,
            std::atomic<int64_t>& lost, std::atomic<int64_t>& gave_up) {
  billing::CreditStore credit(st);
  for (int i = 0; i < n; ++i) {
    // The tag keeps subscription ids, and the reservation keys made from them, apart between
    // calls: halves 0 and 1 give sub_one0_0 and sub_one1_0.
    const std::string sub = Format("sub_%s_%d", tag, i);
    Error err = store::retryRaces([&]() -> Error {
      // Asked for inside the retried lambda, so each try builds its statements anew instead of
      // resending the batch that lost. lost counts tries, so one admission can add several.
      auto stmts = credit.creditAdmission(ctx, org, sub, "signup:" + sub, 1, std::nullopt);
      if (!stmts.ok()) return stmts.error();
      Error e = Atomic(st, ctx, *stmts);
      if (store::lostRace(e)) lost.fetch_add(1);
      return e;
    });
    // Running out of tries is a result to be counted, and the loop goes on. It has to be tested
    // before the general case, which ends the run.
    if (err == store::ErrTooManyRaces) {
      gave_up.fetch_add(1);
    } else if (err) {
      return err;
    }
  }
  return Error();
}

void Rate(const char* what, int n, Steady::duration took, int64_t lost, int64_t gave_up) {
  const double s = Millis(took) / 1000;
  // Admissions that gave up do not count towards the rate. For the share of lost batches, 400
  // admissions with 100 losses print 100 / 500 = 20%.
  const int64_t admitted = n - gave_up;
  std::printf("%-52s n=%d admitted %.0f/s, batches lost and retried %.1f%%, gave up after 8 tries %lld\n", what, n,
              static_cast<double>(admitted) / s, 100.0 * static_cast<double>(lost) / static_cast<double>(n + lost),
              static_cast<long long>(gave_up));
}

}  // namespace

int RunCreditBench(store::Store& st, store::Store& second, const Context& ctx, int rounds) {
  std::vector<std::string> orgs;
  for (int i = 0; i < kOrgs; ++i) {
    // Only organisation 0 is a reseller. The limit of 2^40 is far above the reseller's seeded
    // rows, which add up to about 5.15 million (50,000 at 103 on average).
    orgs.push_back(
        Format("INSERT INTO organizations (org_id, name, kind, status, created, updated, credit_mode, "
               "credit_limit_minor, credit_policy_set) VALUES (%s,%s,%s,'active',1,1,'limited',%d,1)",
               Lit(orgID(i)), Lit(orgID(i)), Lit(i == 0 ? "reseller" : "customer"), int64_t{1} << 40));
    if (orgs.size() == kBatch || i + 1 == kOrgs) {
      if (Error e = Atomic(st, ctx, orgs)) return Fail("organisations", e);
      orgs.clear();
    }
  }
  std::vector<std::string> held;
  for (int i = 0; i < 1'000; ++i) {
    // Odd numbers are held and even ones captured, so 500 reservations of 10 are held: the 5,000
    // that the creditSnapshot case expects as Reserved.
    held.push_back(
        Format("INSERT INTO credit_reservations (reservation_key, org_id, sub_id, amount_minor, "
               "quote_minor, state, created) VALUES (%s,%s,'sub_r',10,10,%s,1)",
               Lit(Format("signup:held_%d", i)), Lit(orgID(0)), Lit(i % 2 ? "held" : "captured")));
  }
  if (Error e = Atomic(st, ctx, held)) return Fail("reservations", e);

  const auto seed0 = Steady::now();
  std::vector<std::thread> seeders;
  std::vector<Error> errs(4);
  for (int t = 0; t < 4; ++t) {
    // Each thread seeds its own quarter of 500,000 rows and writes only its own slot of errs,
    // which is sized beforehand, so no lock is needed. t is captured by value because the loop
    // goes on changing it.
    seeders.emplace_back([&, t] { errs[t] = SeedLedger(st, ctx, t * kRows / 4, (t + 1) * kRows / 4); });
  }
  // All threads are joined before any error is looked at; returning while one was still joinable
  // would terminate the program.
  for (auto& t : seeders) t.join();
  for (const Error& e : errs) {
    if (e) return Fail("ledger", e);
  }
  std::printf("ledger: %d rows over %d organisations seeded in %.1f s\n", kRows, kOrgs,
              Millis(Steady::now() - seed0) / 1000);

  billing::CreditStore credit(st);
  billing::LedgerStore ledger(st);
  const std::string reseller = orgID(0);
  // Timed before the admissions below, which also run against the reseller, because the check
  // wants Reserved at exactly the seeded amount.
  Figures snap = Time(rounds, [&] {
    auto p = credit.creditSnapshot(ctx, reseller);
    return p.ok() && p->Reserved == 5'000 && p->Balance > 0;
  });
  std::printf("%-52s n=%d p50=%.2fms p99=%.2fms\n", "creditSnapshot, reseller with 50,000 rows", rounds, snap.p50,
              snap.p99);
  Figures bal = Time(rounds, [&] {
    auto b = ledger.OrgBalance(ctx, reseller);
    return b.ok() && *b > 0;
  });
  std::printf("%-52s n=%d p50=%.2fms p99=%.2fms\n", "OrgBalance, reseller with 50,000 rows", rounds, bal.p50, bal.p99);

  const int n = 400;
  std::atomic<int64_t> lost{0}, gave_up{0};
  // A fresh payer beside the reseller, in alternating halves so that load
  // falls on both alike: what admission costs grows with the payer.
  Steady::duration fresh_took{}, large_took{};
  std::atomic<int64_t> large_lost{0}, large_gave_up{0};
  for (int half = 0; half < 2; ++half) {
    auto t0 = Steady::now();
    if (Error e = Admit(st, ctx, orgID(1), Format("one%d", half), n / 2, lost, gave_up)) return Fail("admissions", e);
    fresh_took += Steady::now() - t0;
    t0 = Steady::now();
    if (Error e = Admit(st, ctx, reseller, Format("large%d", half), n / 2, large_lost, large_gave_up)) {
      return Fail("admissions", e);
    }
    large_took += Steady::now() - t0;
  }
  Rate("admissions, fresh payer, one Store", n, fresh_took, lost.load(), gave_up.load());
  Rate("admissions, reseller with 50,000 rows, one Store", n, large_took, large_lost.load(), large_gave_up.load());
  // Both payers were given 400 admissions, so the ratio of times stands for the ratio of rates: 2
  // s against 4 s prints 0.50x. The floor avoids dividing by zero.
  std::printf("%-52s %.2fx\n", "  reseller's rate beside the fresh payer's",
              Millis(fresh_took) / std::max(Millis(large_took), 1e-6));
  auto t0 = Steady::now();

  // The counters still hold the one-Store figures of the fresh payer and have to start again from
  // zero.
  lost = 0;
  gave_up = 0;
  Error ea, eb;
  t0 = Steady::now();
  // Both threads admit for organisation 2, which the one-Store cases left alone, so their batches
  // compete for the same payer. The tags keep their keys apart, and ea and eb are read only after
  // the joins.
  std::thread a([&] { ea = Admit(st, ctx, orgID(2), "a", n / 2, lost, gave_up); });
  std::thread b([&] { eb = Admit(second, ctx, orgID(2), "b", n / 2, lost, gave_up); });
  a.join();
  b.join();
  if (ea) return Fail("admissions", ea);
  if (eb) return Fail("admissions", eb);
  Rate("admissions, fresh payer, two Stores", n, Steady::now() - t0, lost.load(), gave_up.load());
  return 0;
}

}  // namespace quarnel::bench
