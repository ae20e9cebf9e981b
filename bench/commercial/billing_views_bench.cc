// The billing views on a real dovrin-db with the engine's migrated schema:
// 10,000 organisations, 100,000 subscriptions (1,000 of them paid by one
// reseller), 300,000 invoices with 1,000,000 lines, 900,000 ledger rows and
// 250,000 payments; ListInvoices (default page, one status, a window),
// PaymentsPage, BillingSummary, InvoiceByID of an invoice with 20 lines and
// PortalBilling of the reseller.
//   bench_billing_views [ROUNDS]
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "base/format.h"
#include "bench/timing.h"
#include "billing/ledger_store.h"
#include "dovrin-db-clients/literal.h"
#include "invoicing/testing_objects.h"
#include "invoicing/views_store.h"
#include "testing/engine_db.h"

using namespace quarnel;
using dovrindb::Lit;

namespace {

// Rows are made from their index alone, so the tables agree with one another without sharing any
// state: invoice i belongs to subscription i % kSubs, and payments and ledger rows work out the
// same owner and times again. main seeds the tables in order and then runs the cases, whose
// expected counts are worked out from these sizes. A change to a size or to a row function has to
// be followed through to those checks and to the printed labels.
constexpr int kOrgs = 10'000;
constexpr int kSubs = 100'000;
constexpr int kResold = 1'000;  // subscriptions 0.. paid by the reseller, org 0
constexpr int kInvoices = 300'000;
constexpr int kLines = 1'000'000;
constexpr int kLedger = 900'000;
constexpr int kPayments = 250'000;
constexpr int kPlans = 50;
// The most statements that Seed passes to one Atomic call.
constexpr int kBatch = 2'000;
// The creation time of invoice 0 in milliseconds; the other invoice, payment and ledger times are
// counted from it.
constexpr int64_t kBase = 1'700'000'000'000;
constexpr int64_t kDay = 24 * 60 * 60 * 1000;

// The server makes an index for a new filter after answering it: a case's
// first call shows that cost on its own, its rounds what follows.
void Case(const std::string& what, int n, const std::function<bool()>& once) {
  const auto t0 = bench::Steady::now();
  // A false result means the view failed or gave an unexpected count. It ends the process with
  // status 1 before anything is printed for the case.
  if (!once()) std::exit(1);
  std::printf("%-58s first call %.2fms\n", what.c_str(), bench::Millis(bench::Steady::now() - t0));
  // The first call above is not among these n rounds.
  const bench::Figures f = bench::Time(n, once);
  std::printf("%-58s n=%d p50=%.2fms p99=%.2fms\n", what.c_str(), n, f.p50, f.p99);
}

// Six digits hold the largest index in use, 299,999, and the zero padding makes text order the
// same as number order.
std::string orgID(int i) { return Format("org_%06d", i); }
std::string subID(int i) { return Format("sub_%06d", i); }
std::string invID(int i) { return Format("inv_%06d", i); }
// Gives organisations 1 to 9,999 and never 0, the reseller: subscription 0 goes to 1, 9,998 to
// 9,999, and 9,999 to 1 again.
int ownerOf(int sub) { return 1 + sub % (kOrgs - 1); }
// Invoice i: created one minute after i - 1, statuses by share.
std::string statusOf(int i) {
  // Of every 20 invoices 13 are paid, 4 issued and one each draft, voided and refunded. The
  // "issued" case counts on the 4 in 20, which is kInvoices / 5.
  const int m = i % 20;
  return m < 13 ? "paid" : (m < 17 ? "issued" : (m < 18 ? "draft" : (m < 19 ? "voided" : "refunded")));
}
// The index is widened before the multiplication because 299,999 * 60,000 is about 18 billion,
// beyond a 32-bit int.
int64_t createdOf(int i) { return kBase + int64_t{i} * 60'000; }

// Rows [from, to) made by `row`, in batches, on four threads.
Error Seed(store::Store& st, const Context& ctx, int n, const std::function<std::string(int)>& row) {
  std::vector<std::thread> threads;
  // Each thread writes only its own slot, so no lock is needed, and the slots are read after the
  // joins.
  std::vector<Error> errs(4);
  for (int t = 0; t < 4; ++t) {
    // t is captured by value because the loop goes on changing it. The rest may be captured by
    // reference, as the threads are joined before this function returns.
    threads.emplace_back([&, t] {
      std::vector<std::string> batch;
      // Neighbouring ranges share their bound, so no row is missed or made twice even when n isn't
      // a multiple of four: 50 rows split into 0-12, 12-25, 25-37 and 37-50, upper ends excluded.
      for (int i = t * n / 4; i < (t + 1) * n / 4; ++i) {
        batch.push_back(row(i));
        // The second condition sends the last, shorter batch of the range.
        if (batch.size() == kBatch || i + 1 == (t + 1) * n / 4) {
          errs[t] = st.WithConn(ctx, [&](dovrindb::Conn& c) { return c.Atomic(ctx, batch); });
          // A failure stops this thread alone; the others finish their ranges, and the first error
          // in slot order is returned.
          if (errs[t]) return;
          batch.clear();
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  for (const Error& e : errs) {
    if (e) return e;
  }
  return Error();
}

std::string invoiceRow(int i) {
  // Three invoices fall to each subscription: 5, 100,005 and 200,005 all belong to subscription 5.
  const int sub = i % kSubs;
  const std::string status = statusOf(i);
  const int64_t created = createdOf(i);
  // A draft has no issue time, and the zero carries on to the due time below; its party_json is
  // empty as well.
  const int64_t issued = status == "draft" ? 0 : created + 10;
  // The payer rule is the same as in the subscriptions table and in ledgerRow, and the three must
  // agree.
  const int payer = sub < kResold ? 0 : ownerOf(sub);
  const std::string party = status == "draft"
                                ? std::string()
                                : Format(R"({"billed_to":{"org_id":"%s","name":"%s"}})", orgID(payer), orgID(payer));
  // The total, 1000 + i % 500, is also what paymentRow pays. EUR falls on multiples of 100, which
  // statusOf makes paid, so the issued invoices are all in USD.
  return Format(
      "INSERT INTO invoices (invoice_id, sub_id, currency, status, period_start, period_end, total_minor, issued_ms, "
      "created, updated, due_ms, party_json) VALUES (%s,%s,%s,%s,%d,%d,%d,%d,%d,%d,%d,%s)",
      Lit(invID(i)), Lit(subID(sub)), Lit(i % 100 == 0 ? "EUR" : "USD"), Lit(status), created, created + 30 * kDay,
      1000 + i % 500, issued, created, created, issued > 0 ? issued + 14 * kDay : 0, Lit(party));
}

// Invoice 0 has 20 lines; the rest are spread over the others.
std::string lineRow(int i) {
  const int inv = i < 20 ? 0 : 1 + (i - 20) % (kInvoices - 1);
  return Format(
      "INSERT INTO invoice_lines (line_id, invoice_id, resource_key, ent_id, tariff_id, qty, flat_minor, "
      "unit_price_minor, included_qty, amount_minor, created) VALUES (%s,%s,'core.nodes','ent_1','tariff_1',2,0,50,0,"
      "100,1)",
      Lit(Format("line_%07d", i)), Lit(invID(inv)));
}

// Payment i pays invoice i (13 in 20 are paid), every tenth from the wallet.
std::string paymentRow(int i) {
  return Format(
      "INSERT INTO payments (payment_id, sub_id, invoice_id, amount_minor, method, created) VALUES "
      "(%s,%s,%s,%d,%s,%d)",
      Lit(Format("pay_%06d", i)), Lit(subID(i % kSubs)), Lit(invID(i)), 1000 + i % 500,
      Lit(i % 10 == 0 ? "wallet credit" : "manual"), createdOf(i) + 100);
}

// A payment entry per payment, a charge per invoice, credit spent for the
// wallet's payments, grants, refunds and voids, the rest further charges.
std::string ledgerRow(int i) {
  std::string kind = "charge", ref, sub;
  // Charges keep this positive sign, while payments, credits and voids turn it negative.
  int64_t amount = 1000 + i % 500;
  int org = 0, item = 0;
  // The bounds add up to these ranges: payments below 250,000, charges below 550,000, credit_spent
  // below 575,000, credit below 585,000, refunds below 600,000, voids below 615,000, then charges
  // again up to 900,000. The 25,000 and 40,000 are running totals, so refunds and voids come to
  // 15,000 each.
  if (i < kPayments) {
    kind = "payment", item = i, ref = Format("pay_%06d", i), amount = -amount;
  } else if (i < kPayments + kInvoices) {
    // Row 250,007 is the charge for inv_000007. Its amount is 1007, the invoice's total, because
    // kPayments is a multiple of 500.
    item = i - kPayments, ref = invID(item);
  } else if (i < kPayments + kInvoices + kPayments / 10) {
    // Multiplying by ten picks the payments that paymentRow takes from the wallet: the fourth such
    // row refers to pay_000030.
    kind = "credit_spent", item = (i - kPayments - kInvoices) * 10, ref = Format("pay_%06d", item);
  } else if (i < kPayments + kInvoices + kPayments / 10 + 10'000) {
    kind = "credit", item = i % kInvoices, ref = Format("cred_%06d", i), amount = -5 * amount;
  } else if (i < kPayments + kInvoices + kPayments / 10 + 25'000) {
    kind = "refund", item = i % kInvoices, ref = invID(item);
  } else if (i < kPayments + kInvoices + kPayments / 10 + 40'000) {
    kind = "void", item = i % kInvoices, ref = invID(item), amount = -amount;
  } else {
    item = i % kInvoices, ref = invID(item);
  }
  const int sub_n = item % kSubs;
  sub = subID(sub_n);
  org = sub_n < kResold ? 0 : ownerOf(sub_n);
  // A clock of its own for each row lets four threads build rows at once. It stands 100 ms after
  // the payment of the same index.
  FakeTimeSource at(createdOf(item) + 200);
  return billing::ledgerInsert(billing::LedgerEntry{sub, kind, ref, amount, "USD", orgID(org), std::nullopt}, at);
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::atoi(argv[1]) : 20;
  Result<std::unique_ptr<quarnel::testing::MigratedDb>> db = quarnel::testing::MigratedDb::Start();
  if (!db.ok()) return bench::Fail("database", db.error());
  Context ctx = Context::Background();
  // The views' "now" a day after the last invoice, so that the default
  // collection window holds the newest payments.
  FakeTimeSource clock(createdOf(kInvoices) + kDay);
  // The store works by the fixed clock, so the default windows cover the same rows however late
  // the benchmark is run.
  Result<std::unique_ptr<store::Store>> core = store::Open(ctx, (*db)->EngineConfig(4), store::Store::Options{clock});
  if (!core.ok()) return bench::Fail("open", core.error());
  store::Store& st = **core;

  const auto seed0 = bench::Steady::now();
  // Tables come before those whose rows name them, such as plans and organisations before
  // subscriptions. Seed calls row from four threads at once, so a row function must not change
  // shared state.
  const struct {
    const char* what;
    int n;
    std::function<std::string(int)> row;
  } tables[] = {
      {"plans", kPlans,
       [](int i) {
         return Format("INSERT INTO plans (plan_id, name, status, head_revision) VALUES (%s,%s,'active',1)",
                       Lit(Format("plan_%02d", i)), Lit(Format("Plan %d", i)));
       }},
      {"organisations", kOrgs,
       [](int i) {
         return Format(
             "INSERT INTO organizations (org_id, name, kind, status, created, updated, credit_mode, "
             "credit_limit_minor, credit_policy_set) VALUES (%s,%s,%s,'active',1,1,'unlimited',0,1)",
             Lit(orgID(i)), Lit(Format("Organisation %d", i)), Lit(i == 0 ? "reseller" : "customer"));
       }},
      {"subscriptions", kSubs,
       [](int i) {
         // The first 1,000 subscriptions have a payer, organisation 0, that differs from their
         // owner; the PortalBilling case rests on them.
         return Format(
             "INSERT INTO subscriptions (sub_id, owner_org, payer_org, plan_id, status, created) VALUES "
             "(%s,%s,%s,%s,'active',%d)",
             Lit(subID(i)), Lit(orgID(ownerOf(i))), Lit(orgID(i < kResold ? 0 : ownerOf(i))),
             Lit(Format("plan_%02d", i % kPlans)), kBase + i);
       }},
      {"invoices", kInvoices, invoiceRow},
      {"lines", kLines, lineRow},
      {"payments", kPayments, paymentRow},
      {"ledger", kLedger, ledgerRow},
  };
  for (const auto& t : tables) {
    if (Error e = Seed(st, ctx, t.n, t.row)) return bench::Fail(t.what, e);
  }
  std::printf("seeded in %.1f s\n", bench::Millis(bench::Steady::now() - seed0) / 1000);

  const invoicing::testing::InvoicingObjects objects(st);
  const invoicing::BillingViews& views = objects.views;
  Case("ListInvoices, default order, first 50 of 300,000", rounds, [&] {
    // Total counts all matches, not the page. The PlanName check makes sure that the plan was
    // looked up too.
    auto page = views.ListInvoices(ctx, {.Limit = 50});
    return page.ok() && page->Total == kInvoices && page->Items.size() == 50 && !page->Items[0].PlanName.empty();
  });
  Case("ListInvoices, status \"issued\", by total", rounds, [&] {
    auto page = views.ListInvoices(ctx, {.Limit = 50, .Status = "issued", .SortKey = "total"});
    return page.ok() && page->Total == kInvoices / 5 && page->Items.size() == 50;
  });
  Case("ListInvoices, a window of 10,000 invoices, page 3", rounds, [&] {
    // An offset of 100 at 50 a page is page 3. The expected 10,000 means that one end of the
    // window is left out; with both ends in, it would be 10,001.
    auto page =
        views.ListInvoices(ctx, {.Limit = 50, .Offset = 100, .From = createdOf(100'000), .To = createdOf(110'000)});
    return page.ok() && page->Total == 10'000 && page->Items.size() == 50;
  });
  Case("PaymentsPage, first 50 of 265,000", rounds, [&] {
    auto page = views.PaymentsPage(ctx, 50, 0);
    // The total exceeds the payments by 15,000, the number of refund rows that ledgerRow makes.
    return page.ok() && page->Total == kPayments + 15'000 && page->Items.size() == 50;
  });
  Case("BillingSummary, default window", rounds, [&] {
    // Zero for both bounds asks for the default window, which the check expects to be 30 days.
    auto sum = views.BillingSummary(ctx, 0, 0);
    return sum.ok() && sum->OutstandingCount > 0 && sum->CreditCount > 0 && sum->CollectedDays == 30;
  });
  // Ten times the rounds, 200 by default, give the p99 of this single lookup more samples.
  Case("InvoiceByID, 20 lines", rounds * 10, [&] {
    auto inv = views.InvoiceByID(ctx, invID(0));
    return inv.ok() && inv->has_value() && (*inv)->Lines.size() == 20;
  });
  Case("PortalBilling, reseller paying 1,000 subscriptions", rounds, [&] {
    auto view = views.PortalBilling(ctx, orgID(0));
    // 1,000 * 300,000 / 100,000 = 3,000 invoices, three for each subscription that the reseller
    // pays.
    return view.ok() && view->Invoices.size() == kResold * kInvoices / kSubs;
  });
  return 0;
}
