// Invoice drafting on a real dovrin-db: one subscription with 20 metered
// pairs (10 priced by terms and tariffs, 10 rated by an extension that
// answers at once, so the figures are the drafter's own) and 60 invoiced
// periods before, among 1,000,000 invoice lines; each round drafts the next
// period with its fees, as the billing cycle does. Prints p50/p99 of one
// draft and the statements it sends.
#include "bench/commercial/draft_bench.h"

#include <atomic>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "base/format.h"
#include "base/time_source.h"
#include "bench/timing.h"
#include "billing/invoices_store.h"
#include "dovrin-db-clients/literal.h"
#include "exthost/invoker.h"
#include "invoicing/draft_store.h"
#include "invoicing/invoice_ops_store.h"
#include "invoicing/testing_objects.h"
#include "store/store.h"

namespace quarnel::bench {

namespace {

using dovrindb::Lit;

constexpr int kPairs = 10;  // of each kind
constexpr int kEarlier = 60;
constexpr int64_t kLines = 1'000'000;
constexpr int64_t kDay = 86'400'000;
constexpr int kBatch = 2'000;

// Rates every pair at once, as a module that does no work would.
class InstantRater : public exthost::Invoker {
 public:
  // The fixed 250 is part of the total that RunDraftBench checks: ten rated pairs make 2,500.
  Result<std::string> Rate(const Context&, const std::string&, const std::string&) override {
    return std::string(R"({"amount_minor":250})");
  }
  Result<std::string> Invoke(const Context&, const exthost::ExtensionCall&) override {
    return Error::New("not used");
  }
};

// Gathers statements and sends them in groups of kBatch. Nothing is sent on destruction, so the
// user has to end with Flush or lose the last group. The Store and the context are held by
// reference and must outlive it.
class Batches {
 public:
  Batches(store::Store& st, const Context& ctx) : st_(st), ctx_(ctx) {}
  Error Add(std::string stmt) {
    batch_.push_back(std::move(stmt));
    // An error seen here may come from any statement of the batch, not just from the one being
    // added.
    return batch_.size() >= kBatch ? Flush() : Error();
  }
  Error Flush() {
    if (batch_.empty()) return Error();
    Error e = st_.WithConn(ctx_, [&](dovrindb::Conn& c) { return c.Atomic(ctx_, batch_); });
    // Cleared after a failure too, so a failed batch is not sent again by the next Flush.
    batch_.clear();
    return e;
  }

 private:
  store::Store& st_;
  const Context& ctx_;
  std::vector<std::string> batch_;
};

std::string ratedSpec() {
  std::string grants;
  for (int i = 0; i < kPairs; ++i) {
    if (i > 0) grants += ",";
    // The keys ext.r0 to ext.r9 have to match the registry rows and the usage intervals that
    // SeedSubscription writes.
    grants += Format(R"({"resource_key":"ext.r%d","grain":"subscription","rating":"extension",)"
                     R"("config":{"tier":%d},"features":[{"key":"backup","price_minor":100}]})",
                     i, i);
  }
  return Format(R"({"settings":{"billing_type":"paid"},"resources":[%s]})", grants);
}

billing::InvoiceLine usageLine(int i) {
  // 110 is what the tariff with unit price 10 gives for a quantity of 2: the flat 100, one unit
  // included, and one more at 10.
  return billing::InvoiceLine{Format("core.e%d", i), Format("ent_e%d", i), Format("tariff_b%d", i), 2, 100, 10, 1,
                              110};
}

// The subscription under test with its terms, rated grants, open intervals
// and 60 invoiced periods.
Error SeedSubscription(Batches& b) {
  // The subscription starts out billed through day 60, the end of the last seeded period, which is
  // where the first timed draft begins.
  const std::vector<std::string> fixed = {
      "INSERT INTO organizations (org_id, name, kind, status, created, updated, credit_mode, credit_limit_minor, "
      "credit_policy_set) VALUES ('org_draft','Draft','customer','active',0,0,'unlimited',0,1)",
      Format("INSERT INTO subscriptions (sub_id, owner_org, payer_org, plan_id, plan_revision, currency, status, "
             "billed, billed_through_ms, updated) VALUES ('sub_draft','org_draft','org_draft','plan_draft',1,'USD',"
             "'active',1,%d,0)",
             kEarlier * kDay),
      "INSERT INTO plan_revisions (rev_key, plan_id, revision, effective_from, spec, created) VALUES "
      "('plan_draft:1','plan_draft',1,0," +
          Lit(ratedSpec()) + ",0)"};
  for (const std::string& s : fixed) {
    if (Error e = b.Add(s)) return e;
  }
  for (int i = 0; i < kPairs; ++i) {
    // Row i of each table belongs together: the registry assigns ext.r to the rating extension,
    // while the term ties ent_e to tariff_b, whose unit price is 10 + i.
    const std::string stmts[] = {
        Format("INSERT INTO resource_registry (resource_key, ext_id, source, status) VALUES ('ext.r%d',"
               "'ext_rater','extension','active')",
               i),
        Format("INSERT INTO tariffs (tariff_id, tariff_type, spec, created) VALUES ('tariff_b%d',"
               "'flat_linear_overage','{\"flat\":100,\"included_qty\":1,\"unit_price\":%d}',0)",
               i, 10 + i),
        Format("INSERT INTO entitlement_terms (term_id, ent_id, sub_id, resource_key, cost_owner, billing_model, "
               "included_qty, tariff_id) VALUES ('term_e%d','ent_e%d','sub_draft','core.e%d','platform','metered',0,"
               "'tariff_b%d')",
               i, i, i, i)};
    for (const std::string& s : stmts) {
      if (Error e = b.Add(s)) return e;
    }
  }
  // The first ten intervals are the pairs priced by tariff, the next ten the rated ones: i = 13
  // gives ext.r3 and ent_r3. They open at 0 and stay open with a quantity of 2, so each drafted
  // period sees the same usage.
  for (int i = 0; i < 2 * kPairs; ++i) {
    const std::string key = i < kPairs ? Format("core.e%d", i) : Format("ext.r%d", i - kPairs);
    const std::string ent = i < kPairs ? Format("ent_e%d", i) : Format("ent_r%d", i - kPairs);
    if (Error e = b.Add(Format(
            "INSERT INTO usage_intervals (interval_id, entitlement_id, sub_id, resource_key, cost_owner, "
            "provider_ref, qty, opened_ms, closed_ms, state, kind, created, updated) VALUES ('uiv_d%d',%s,"
            "'sub_draft',%s,'platform','node_1',2,0,0,'open','usage',0,0)",
            i, Lit(ent), Lit(key)))) {
      return e;
    }
  }
  for (int p = 0; p < kEarlier; ++p) {
    // The row's ID is known before anything is sent, so the lines and the operation below can
    // refer to it within the same batch.
    billing::RowInsert inv = billing::invoiceInsert("sub_draft", "USD", p * kDay, (p + 1) * kDay, 3100, 1);
    if (Error e = b.Add(inv.Statement)) return e;
    std::vector<billing::InvoiceLine> lines;
    for (int i = 0; i < kPairs; ++i) lines.push_back(usageLine(i));
    lines.push_back(billing::extraInvoiceLine({"plan.recurrent", 1, 900, 900}));
    // The setup fee is invoiced once, in the first period. The drafts are offered it again, and
    // the total they are checked against leaves it out.
    if (p == 0) lines.push_back(billing::extraInvoiceLine({"plan.setup", 1, 500, 500}));
    for (const billing::InvoiceLine& l : lines) {
      if (Error e = b.Add(billing::invoiceLineInsert(inv.ID, l, 1).Statement)) return e;
    }
    // The key is built from the subscription and the period's start, as it is for the timed
    // drafts. Seeded periods start on days 0 to 59 and drafts from day 60 on, so no key is used
    // twice.
    if (Error e = b.Add(invoicing::invoiceOperationInsert(
            {invoicing::cycleOperationKey("sub_draft", p * kDay), "sub_draft", inv.ID, true, p * kDay,
             (p + 1) * kDay}))) {
      return e;
    }
  }
  return b.Flush();
}

// Other subscriptions' invoices, 50 lines each, up to kLines in all.
Error SeedOtherLines(Batches& b, int64_t have) {
  for (int64_t n = 0; have < kLines; ++n) {
    // Subscription numbers repeat after 5,000 invoices, but the period moves on by a day with each
    // n, so sub_o0 gets day 0 and later day 5,000. The amount of 5,500 is 50 lines of 110.
    billing::RowInsert inv = billing::invoiceInsert(Format("sub_o%d", n % 5000), "USD", n * kDay, (n + 1) * kDay,
                                                    5500, 1);
    if (Error e = b.Add(inv.Statement)) return e;
    // have is tested here as well, so the last invoice stops short at exactly kLines: 39 lines
    // instead of 50.
    for (int i = 0; i < 50 && have < kLines; ++i, ++have) {
      if (Error e = b.Add(billing::invoiceLineInsert(inv.ID, usageLine(i % kPairs), 1).Statement)) return e;
    }
  }
  return b.Flush();
}

}  // namespace

int RunDraftBench(const config::Engine& eng, const Context& ctx, int rounds) {
  // Declared before the Store because the hook keeps a reference to it; the Store is then
  // destroyed first.
  std::atomic<int64_t> sent{0};
  store::Store::Options opts{SystemTime()};
  opts.before_send = [&sent](std::string_view) {
    sent.fetch_add(1);
    return Error();
  };
  Result<std::unique_ptr<store::Store>> opened = store::Open(ctx, eng, opts);
  if (!opened.ok()) return Fail("open", opened.error());
  store::Store& st = **opened;
  Batches b(st, ctx);
  if (Error e = SeedSubscription(b)) return Fail("draft subscription", e);
  // The lines already written: 60 periods of ten usage lines and a recurrent fee, plus the one
  // setup fee, 661 in all.
  if (Error e = SeedOtherLines(b, kEarlier * (kPairs + 1) + 1)) return Fail("invoice lines", e);

  InstantRater rater;
  const invoicing::testing::InvoicingObjects objects(st, &rater);
  const invoicing::DraftStore& drafts = objects.drafts;
  const std::vector<billing::ExtraLine> fees = {{"plan.setup", 1, 500, 500}, {"plan.recurrent", 1, 900, 900}};
  int64_t statements = 0;
  std::vector<double> ms;
  for (int r = 0; r < rounds; ++r) {
    // Round 0 drafts day 60 to 61, and each later round the day after, so no round meets a period
    // that already has its invoice.
    const int64_t start = (kEarlier + r) * kDay;
    const int64_t before = sent.load();
    const auto t0 = Steady::now();
    auto got = drafts.draftInvoiceOperation(ctx, "sub_draft", start, start + kDay, "job:billing-cycle", fees,
                                            invoicing::cycleOperationKey("sub_draft", start), true);
    ms.push_back(Millis(Steady::now() - t0));
    // The counter also runs during seeding and the clock update, so only the difference across the
    // draft is taken. The printed figure is that of the last round.
    statements = sent.load() - before;
    if (!got.ok()) return Fail("draft", got.error());
    // 10 x 250 rated, 10 x (100 + 10..19) by tariff, the recurrent fee.
    if (got->TotalMinor != 2500 + 1145 + 900) return Fail("draft", Errorf("total %d", got->TotalMinor));
    // Moves the billing clock to the end of the drafted period, where the next round starts. It
    // comes after the time and the statement count are taken, so it is in neither.
    Error moved = st.WithConn(ctx, [&](dovrindb::Conn& c) {
      return c.Exec(ctx, Format("UPDATE subscriptions SET billed_through_ms=%d WHERE sub_id='sub_draft'",
                                start + kDay));
    });
    if (moved) return Fail("billing clock", moved);
  }
  const Spread f = SpreadOf(ms);
  std::printf("%-52s n=%d p50=%.2fms p99=%.2fms statements=%lld\n",
              "draft of 20 pairs (10 rated), 60 invoices before", rounds, f.p50, f.p99,
              static_cast<long long>(statements));
  return 0;
}

}  // namespace quarnel::bench
