// Payments on a real dovrin-db: 300,000 invoices of 12,500 subscriptions
// (24 each, the last two open), a reseller paying 1,000 of them, 100 of
// those held (half for an overdue invoice, half by an operator), and one
// customer paying one:
//  - RecordPayment for the reseller and for the customer, the wallet sweep
//    and the hold lifting after it included;
//  - a wallet sweep that pays 64 of the reseller's invoices.
#include "bench/commercial/payments_bench.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "base/format.h"
#include "bench/commercial/seeder.h"
#include "bench/timing.h"
#include "billing/ledger_store.h"
#include "dovrin-db-clients/literal.h"
#include "invoicing/payments_store.h"
#include "invoicing/testing_objects.h"
#include "store/store.h"

namespace quarnel::bench {

namespace {

using dovrindb::Lit;

// Seeds two years of invoices with matching ledger rows, then times payments for a payer of many
// subscriptions beside a payer of one, and last the wallet sweep. RunPaymentsBench writes
// organisations and holds first, then runs four SeedSubs threads over separate ranges of
// subscriptions. subID, payerOf and invoiceID compute ids from numbers alone, so the timed cases
// can name a seeded invoice without reading it back. The cases run in a fixed order on the same
// data, and each leaves its payments behind for the next.
constexpr int kInvoicesPerSub = 24;
constexpr int kResellerSubs = 1'000;
// 300,000 / 24 = 12,500, of which 11,499 are neither the reseller's nor the customer's.
constexpr int kSubs = 300'000 / kInvoicesPerSub;  // the reseller's, the customer's and the rest
constexpr int kOwners = 2'000;
constexpr int64_t kTotal = 10'000;
// The LL matters: 30 days are 2,592,000,000 ms, more than a 32-bit int holds.
constexpr int64_t kMonth = 30LL * 24 * 60 * 60 * 1000;

const std::string kReseller = "org_reseller";
const std::string kCustomer = "org_customer";

// Sends one batch on a connection of the Store. The bulk goes through Seeder; this serves the
// single credit row of each sweep round.
Error Atomic(store::Store& st, const Context& ctx, const std::vector<std::string>& batch) {
  return st.WithConn(ctx, [&](dovrindb::Conn& c) { return c.Atomic(ctx, batch); });
}

// Subscription i: the first kResellerSubs are the reseller's, the next one
// the customer's, the rest spread over the owners.
std::string subID(int i) { return Format("sub_%05d", i); }
// Subscription 999 is still the reseller's, 1,000 is the customer's and 1,001 belongs to org_1001;
// from 2,000 on the owners repeat.
std::string payerOf(int i) {
  if (i < kResellerSubs) return kReseller;
  if (i == kResellerSubs) return kCustomer;
  return Format("org_%04d", i % kOwners);
}
// Subscription 7 in month 3 gives inv_00007_03. SeedSubs cuts the first four characters off to
// build the payment id, so the prefix must keep that length.
std::string invoiceID(int sub, int month) { return Format("inv_%05d_%02d", sub, month); }

// Subscriptions [from, to) with their invoices, charges and, for all but
// the last two months, payments in full.
Error SeedSubs(store::Store& st, const Context& ctx, int from, int to, int64_t now) {
  // One Seeder per call, so the threads running this do not share one.
  Seeder b(st, ctx);
  // Month 0 starts 24 months before `now`, so month 23 starts 30 days before it and its period
  // ends at `now`.
  const int64_t first = now - kInvoicesPerSub * kMonth;
  for (int i = from; i < to; ++i) {
    const std::string sub = subID(i), payer = payerOf(i);
    // Only the reseller's subscriptions have an owner other than their payer: org_0000 to org_0999
    // own them and the reseller pays.
    const std::string owner = i < kResellerSubs ? Format("org_%04d", i % kOwners) : payer;
    if (Error e = b.Add(Format("INSERT INTO subscriptions (sub_id, owner_org, payer_org, plan_id, plan_revision, "
                               "currency, status, billed) VALUES (%s,%s,%s,'plan_1',1,'USD','active',1)",
                               Lit(sub), Lit(owner), Lit(payer)))) {
      return e;
    }
    for (int m = 0; m < kInvoicesPerSub; ++m) {
      const std::string inv = invoiceID(i, m);
      const int64_t created = first + m * kMonth;
      // Months 0 to 21 are paid; 22 and 23 stay issued.
      const bool paid = m < kInvoicesPerSub - 2;
      Error e = b.Add(
          Format("INSERT INTO invoices (invoice_id, sub_id, currency, status, period_start, period_end, total_minor, "
                 "issued_ms, created, updated, due_ms, party_json) VALUES (%s,%s,'USD',%s,%d,%d,%d,%d,%d,%d,%d,'')",
                 Lit(inv), Lit(sub), Lit(paid ? "paid" : "issued"), created, created + kMonth, kTotal, created, created,
                 created, created + invoicing::kInvoiceTermMs));
      // From here each step runs only if the one before it succeeded, and the single return below
      // reports the first error.
      if (!e) {
        // The charge is positive and the payment below negative, so a paid month adds up to zero.
        // The two open months leave each subscription owing 20,000.
        e = b.Add(billing::ledgerInsert(billing::LedgerEntry{sub, "charge", inv, kTotal, "USD", payer, std::nullopt},
                                        st.Time()));
      }
      if (!e && paid) {
        // inv_00007_03 becomes pay_00007_03, unique because an invoice is seeded with at most one
        // payment.
        const std::string pay = "pay_" + inv.substr(4);
        e =
            b.Add(Format("INSERT INTO payments (payment_id, sub_id, invoice_id, amount_minor, method, created) "
                         "VALUES (%s,%s,%s,%d,'manual',%d)",
                         Lit(pay), Lit(sub), Lit(inv), kTotal, created));
        if (!e) {
          e = b.Add(billing::ledgerInsert(
              billing::LedgerEntry{sub, "payment", pay, -kTotal, "USD", payer, std::string("manual")}, st.Time()));
        }
      }
      if (e) return e;
    }
  }
  return b.Flush();
}

Error SeedOrgsAndHolds(store::Store& st, const Context& ctx) {
  Seeder b(st, ctx);
  std::vector<std::string> orgs{kReseller, kCustomer};
  for (int i = 0; i < kOwners; ++i) orgs.push_back(Format("org_%04d", i));
  // Covers each payer and owner that SeedSubs names, as its org_ numbers are taken modulo kOwners
  // too.
  for (const std::string& org : orgs) {
    if (Error e = b.Add(Format("INSERT INTO organizations (org_id, name, kind, status, created, updated, "
                               "credit_mode, credit_limit_minor, credit_policy_set) VALUES "
                               "(%s,%s,%s,'active',1,1,'unlimited',0,1)",
                               Lit(org), Lit(org), Lit(org == kReseller ? "reseller" : "customer")))) {
      return e;
    }
  }
  // Every tenth of the reseller's 1,000 subscriptions, so 100 holds; no other payer has one.
  for (int i = 0; i < kResellerSubs; i += 10) {
    const std::string sub = subID(i);
    // Multiples of 20 name the older open invoice, month 22, which is the one the payment cases
    // pay. The rest, 10, 30, 50 and so on, carry an operator's reason under the same hold class.
    const std::string reason =
        i % 20 == 0 ? "invoice overdue: " + invoiceID(i, kInvoicesPerSub - 2) : std::string("operator: on hold");
    if (Error e = b.Add(Format("INSERT INTO subscription_holds (hold_id, sub_id, hold_class, hold_key, actor, "
                               "reason, active, created, updated) VALUES (%s,%s,'billing',%s,'op',%s,1,1,1)",
                               Lit("hold_" + sub), Lit(sub), Lit(sub + ":billing"), Lit(reason)))) {
      return e;
    }
  }
  return b.Flush();
}

// The server makes an index for a new filter after answering it: a case's
// first call shows that cost on its own, its rounds what follows.
void Case(const char* what, int n, const std::function<bool()>& once) {
  const auto t0 = Steady::now();
  // Ends the process with status 1 instead of returning an error, so destructors of the caller's
  // locals do not run.
  if (!once()) std::exit(1);
  std::printf("%-52s first call %.2fms\n", what, Millis(Steady::now() - t0));
  const Figures f = Time(n, once);
  std::printf("%-52s n=%d p50=%.2fms p99=%.2fms\n", what, n, f.p50, f.p99);
}

}  // namespace

int RunPaymentsBench(store::Store& st, const Context& ctx, int rounds) {
  const auto seed0 = Steady::now();
  if (Error e = SeedOrgsAndHolds(st, ctx)) return Fail("organisations", e);
  // Read once and handed to all four threads, so that the months of every subscription line up.
  const int64_t now = st.NowMillis();
  std::vector<std::thread> seeders;
  std::vector<Error> errs(4);
  for (int t = 0; t < 4; ++t) {
    // Both bounds use the same formula, so the ranges meet without gap or overlap: 0, 3,125,
    // 6,250, 9,375 and 12,500. Each thread writes its own slot of errs, which has its full size
    // beforehand.
    seeders.emplace_back([&, t] { errs[t] = SeedSubs(st, ctx, t * kSubs / 4, (t + 1) * kSubs / 4, now); });
  }
  // All threads are joined before errs is read, and also before an error returns, since they refer
  // to locals of this function.
  for (auto& t : seeders) t.join();
  for (const Error& e : errs) {
    if (e) return Fail("invoices", e);
  }
  std::printf("payments: %d invoices of %d subscriptions seeded in %.1f s\n", kSubs * kInvoicesPerSub, kSubs,
              Millis(Steady::now() - seed0) / 1000);

  const invoicing::testing::InvoicingObjects objects(st);
  const invoicing::PaymentStore& payments = objects.payments;
  const int open_month = kInvoicesPerSub - 2;
  int k = 0;
  // Walks through the reseller's subscriptions, starting again at 0 after 999. A payment is 1 out
  // of 10,000, so it does not cover the invoice and later rounds still find it open.
  Case("RecordPayment, reseller paying 1,000 subscriptions", rounds, [&] {
    const int sub = k % kResellerSubs;
    auto id = payments.RecordPayment(ctx, subID(sub), invoiceID(sub, open_month), 1, "manual", "bench",
                                     Format("bench_r_%d", k));
    ++k;
    return id.ok();
  });
  // k starts over, but the prefix bench_c_ keeps these references apart from the bench_r_ ones.
  // All rounds pay the customer's one invoice of month 22.
  k = 0;
  Case("RecordPayment, customer paying 1 subscription", rounds, [&] {
    auto id = payments.RecordPayment(ctx, subID(kResellerSubs), invoiceID(kResellerSubs, open_month), 1, "manual",
                                     "bench", Format("bench_c_%d", k++));
    return id.ok();
  });

  // The two side by side, alternated so that load falls on both alike.
  std::vector<double> large_ms, one_ms;
  for (int i = 0; i < rounds; ++i) {
    // Shifted by `rounds` to go on about where the first case stopped: with 200 rounds it takes
    // subscriptions 200 to 399.
    const int sub = (i + rounds) % kResellerSubs;
    auto t0 = Steady::now();
    if (!payments
             .RecordPayment(ctx, subID(sub), invoiceID(sub, open_month), 1, "manual", "bench", Format("bench_rs_%d", i))
             .ok()) {
      return Fail("payment", Error::New("the reseller's payment failed"));
    }
    large_ms.push_back(Millis(Steady::now() - t0));
    // Restarted here so that the customer's time leaves out the reseller's payment just made.
    t0 = Steady::now();
    if (!payments
             .RecordPayment(ctx, subID(kResellerSubs), invoiceID(kResellerSubs, open_month), 1, "manual", "bench",
                            Format("bench_cs_%d", i))
             .ok()) {
      return Fail("payment", Error::New("the customer's payment failed"));
    }
    one_ms.push_back(Millis(Steady::now() - t0));
  }
  const Spread large = SpreadOf(large_ms), one = SpreadOf(one_ms);
  std::printf("%-52s n=%d p50=%.2fms p99=%.2fms\n", "  alternated: reseller paying 1,000 subscriptions", rounds,
              large.p50, large.p99);
  std::printf("%-52s n=%d p50=%.2fms p99=%.2fms\n", "  alternated: customer paying 1 subscription", rounds, one.p50,
              one.p99);
  // The lower bound keeps a median of zero from dividing. The aim is only printed: missing it does
  // not change the exit status.
  std::printf("%-52s %.2fx (aim: at most 3x)\n", "  reseller's p50 beside the customer's",
              large.p50 / std::max(one.p50, 1e-6));

  // Each round puts 64 invoices' worth in the wallet and times the sweep
  // that spends it; the reseller has 2,000 open invoices.
  const int sweeps = std::min(rounds, 25);
  // Counts the payments made from wallets. A failed query gives -1; if both counts of a round
  // fail, -1 is not 63 and the round is still reported as failed.
  auto wallet_payments = [&]() -> int64_t {
    return st
        .WithConn(ctx,
                  [&](dovrindb::Conn& c) -> Result<int64_t> {
                    auto rs = c.Query(ctx, "SELECT count(*) FROM payments WHERE method='wallet credit'");
                    if (!rs.ok()) return rs.error();
                    return rs->Rows.empty() ? 0 : dovrindb::AsInt64(rs->Rows[0][0]);
                  })
        .value_or(-1);
  };
  std::vector<double> ms;
  for (int r = 0; r < sweeps; ++r) {
    // Negative like a payment: -640,000, the full price of 64 invoices. The round number keeps the
    // references distinct.
    const std::string credit = billing::ledgerInsert(
        billing::LedgerEntry{"", "credit", Format("cred_bench_%d", r), -64 * kTotal, "USD", kReseller, std::nullopt},
        st.Time());
    if (Error e = Atomic(st, ctx, {credit})) return Fail("credit", e);
    // Counted before the clock starts, as the credit is written before it, so the figure covers
    // the sweep alone.
    const int64_t before = wallet_payments();
    const auto t0 = Steady::now();
    payments.ApplyWalletSweep(ctx, kReseller, "bench");
    ms.push_back(Millis(Steady::now() - t0));
    // The sweep is judged by its effect: exactly 64 more wallet payments than before. Fewer or
    // more ends the bench, since the time would then stand for a different amount of work.
    if (wallet_payments() != before + 64) return Fail("sweep", Error::New("the sweep did not pay 64 invoices"));
  }
  Spread s = SpreadOf(ms);
  std::printf("%-52s n=%d p50=%.2fms p99=%.2fms\n", "ApplyWalletSweep, 64 of the reseller's invoices", sweeps, s.p50,
              s.p99);
  return 0;
}

}  // namespace quarnel::bench
