// The ledger audit itself, on ledgers written straight into a migrated
// database: a sound sale passes, and each kind of broken ledger is reported
// with what is at fault.
#include "ledger_audit.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "base/format.h"
#include "billing/invoices_store.h"
#include "billing/ledger_store.h"
#include "dovrin-db-clients/literal.h"
#include "invoicing/invoice_ops_store.h"
#include "store/events.h"
#include "testing/engine_db.h"

namespace quarnel::commercial::testing {
namespace {

using dovrindb::Lit;

constexpr int64_t kT = 1'736'467'200'000;  // 2025-01-10 UTC
// The LL is needed: 31 days are 2,678,400,000 ms, more than a 32-bit int can hold.
constexpr int64_t kMonth = 31LL * 86'400'000;

// Writes ledger rows by hand through small helpers and runs the audit on them. SoundSale gives a
// ledger that passes; the cases then add to it or change it. Ids are built from a name n, such as
// org_n, sub_n, inv_n and pay_inv_n, and the expected faults spell them out, so changing the
// pattern breaks the cases.
class LedgerAuditTest : public quarnel::testing::StoreDbTest {
 public:
  // Public for the cases' functions, which break ledgers through them.
  void Exec(const std::string& stmt) {
    Error err = conn().Exec(ctx_, stmt);
    // ASSERT_TRUE leaves only Exec, not its caller: after a failed statement the test is marked as
    // failed, but the helper goes on with its next one.
    ASSERT_TRUE(err.ok()) << err.message() << "\n" << stmt;
  }
  std::vector<std::string> Audit() {
    Result<std::vector<std::string>> faults = AuditLedger(ctx_, *st_);
    EXPECT_TRUE(faults.ok()) << faults.error().message();
    // A failed audit returns a line of its own instead of an empty list, so it can't be taken for
    // a sound ledger.
    return faults.ok() ? *faults : std::vector<std::string>{"audit failed"};
  }
  // Writes one ledger row. The caller picks the sign, as the audit expects it: charges positive,
  // payments and grants negative. An empty sub makes it a row of the organisation itself, as
  // wallet rows must be.
  void Ledger(const std::string& org, const std::string& sub, std::string_view kind, const std::string& ref,
              int64_t amount) {
    Exec(billing::ledgerInsert(billing::LedgerEntry{sub, std::string(kind), ref, amount, "USD", org, std::nullopt},
                               clock_));
  }
  void Line(const std::string& inv, const std::string& key, int64_t amount) {
    Exec(billing::invoiceLineInsert(inv, billing::extraInvoiceLine({key, 1, amount, amount}), 1).Statement);
  }
  // A paid period invoice of `total` for [start, end), as issue and a
  // requested payment leave it: its fee, and at the start of the sale the
  // setup fee of 500.
  void PaidPeriod(const std::string& org, const std::string& sub, const std::string& inv, int64_t start, int64_t end,
                  int64_t total) {
    // issued_ms is start + 1, above 0, so the audit asks for exactly one "invoice.issued" event,
    // which is written further down.
    Exec(
        Format("INSERT INTO invoices (invoice_id, sub_id, currency, status, period_start, period_end, total_minor, "
               "issued_ms, created, updated, due_ms, party_json) VALUES (%s,%s,'USD','paid',%d,%d,%d,%d,%d,%d,0,'')",
               Lit(inv), Lit(sub), start, end, total, start + 1, start, start));
    const bool first = start == kT;
    // The lines must add up to the total: a first period of 3000 is 2500 of recurrent fee and 500
    // of setup. Later periods carry no setup line, as the audit allows one for each subscription.
    Line(inv, "plan.recurrent", first ? total - 500 : total);
    if (first) Line(inv, "plan.setup", 500);
    // The key has to hold the same subscription and start as the row itself, since Periods()
    // rebuilds it from them and compares.
    Exec(invoicing::invoiceOperationInsert({Format("cycle:%s:%d", sub, start), sub, inv, true, start, end}));
    Ledger(org, sub, billing::kLedgerCharge, inv, total);
    store::EventSpec ev{"invoice.issued", "invoice", inv, "test", org, "inv:" + inv + ":issued", {}};
    Exec(store::evInsert(ev, clock_));
    // The payment id is "pay_" and the invoice id; cases use that name to find the payment later.
    Pay(org, sub, inv, "pay_" + inv, total);
  }
  // A paid invoice of 3000 outside the periods, paid from a grant of 3000,
  // then refunded as a refund of it leaves it, without the wallet's part
  // credited back unless `back`.
  void WalletPaidRefunded(const std::string& n, bool back) {
    // The "_w_" keeps this invoice and payment apart from those SoundSale writes for the same n.
    const std::string org = "org_" + n, sub = "sub_" + n, inv = "inv_w_" + n, pay = "pay_w_" + n;
    const std::string credit = "cred_" + n;
    Exec(Format("INSERT INTO credits (credit_id, sub_id, amount_minor, reason, applied_invoice_id, created) VALUES "
                "(%s,'',3000,'prepaid','',1)",
                Lit(credit)));
    Exec(Format("INSERT INTO credit_requests (request_id, org_id, amount_minor, reason, actor, credit_id) VALUES "
                "(%s,%s,3000,'prepaid','test',%s)",
                Lit("req_" + credit), Lit(org), Lit(credit)));
    // Books the grant, so that the credit has its one request and its one ledger row of the
    // opposite sign.
    Ledger(org, "", billing::kLedgerCredit, credit, -3000);
    // issued_ms is 0, so no issue event is expected. No invoice operation is written either, which
    // keeps this invoice out of the check that periods tile.
    Exec(Format("INSERT INTO invoices (invoice_id, sub_id, currency, status, period_start, period_end, total_minor, "
                "issued_ms, created, updated, due_ms, party_json) VALUES (%s,%s,'USD','refunded',%d,%d,3000,0,%d,%d,0,'')",
                Lit(inv), Lit(sub), kT, kT + 1, kT, kT));
    Line(inv, "adjustment", 3000);
    Ledger(org, sub, billing::kLedgerCharge, inv, 3000);
    // No payment_requests row goes with it: the audit wants a request for other methods and none
    // for a wallet payment.
    Exec(Format("INSERT INTO payments (payment_id, sub_id, invoice_id, amount_minor, method, created) VALUES "
                "(%s,%s,%s,3000,'wallet credit',1)",
                Lit(pay), Lit(sub), Lit(inv)));
    Ledger(org, "", billing::kLedgerCreditSpent, pay, 3000);
    Ledger(org, sub, billing::kLedgerPayment, pay, -3000);
    Ledger(org, sub, billing::kLedgerRefund, inv, 3000);
    // The invoice's rows now net to 0: +3000 charged, -3000 paid, +3000 refunded, -3000 voided.
    Ledger(org, sub, billing::kLedgerVoid, inv, -3000);
    // The ref is the payment, not the credit, which marks the row as a refund's return rather than
    // a second booking of the grant.
    if (back) Ledger(org, "", billing::kLedgerCredit, pay, -3000);
  }
  // Writes the three rows a requested payment needs: the payment, its request and a ledger row of
  // -amount. The invoice's status and total are left as they are, so a second call for the same
  // invoice overpays it.
  void Pay(const std::string& org, const std::string& sub, const std::string& inv, const std::string& pay,
           int64_t amount) {
    Exec(
        Format("INSERT INTO payments (payment_id, sub_id, invoice_id, amount_minor, method, created) VALUES "
               "(%s,%s,%s,%d,'manual',1)",
               Lit(pay), Lit(sub), Lit(inv), amount));
    Exec(
        Format("INSERT INTO payment_requests (request_id, sub_id, invoice_id, amount_minor, method, actor, "
               "payment_id) VALUES (%s,%s,%s,%d,'manual','test',%s)",
               Lit("req_" + pay), Lit(sub), Lit(inv), amount, Lit(pay)));
    Ledger(org, sub, billing::kLedgerPayment, pay, -amount);
  }
  // An organisation paying for one subscription billed and paid for its
  // first month.
  void SoundSale(const std::string& n) {
    // Leaves one organisation with one subscription and one paid invoice of 3000, which the audit
    // passes without a fault.
    Exec(
        Format("INSERT INTO organizations (org_id, name, kind, status, created, updated, credit_mode, "
               "credit_limit_minor, credit_policy_set) VALUES (%s,%s,'customer','active',1,1,'limited',50000,1)",
               Lit("org_" + n), Lit(n)));
    // The dates have to fit the one period written below: created and period_start at its start,
    // billed_through_ms at its end. The owner is also the payer, so the ledger rows name the right
    // organisation.
    Exec(
        Format("INSERT INTO subscriptions (sub_id, owner_org, payer_org, plan_id, plan_revision, currency, status, "
               "billed, trial_ends_at, period_start, period_end, created, updated, billed_through_ms) VALUES "
               "(%s,%s,%s,'plan_a',1,'USD','active',1,0,%d,0,%d,%d,%d)",
               Lit("sub_" + n), Lit("org_" + n), Lit("org_" + n), kT, kT, kT, kT + kMonth));
    PaidPeriod("org_" + n, "sub_" + n, "inv_" + n, kT, kT + kMonth, 3000);
  }
};

// First shows that a sound ledger gives no faults, then breaks one sale after another. All cases
// share one database, so the faults of earlier cases stay in later audits; distinct names and the
// comparison of before and after keep them apart.
TEST_F(LedgerAuditTest, EachBrokenLedgerIsReported) {
  SoundSale("sound");
  // Adds a wallet refund done in full to the sound sale, so the wallet checks also have rows to
  // pass.
  WalletPaidRefunded("sound", true);
  // An assertion rather than an expectation: if the helpers themselves leave faults, the cases
  // below would prove nothing.
  ASSERT_EQ(Audit(), std::vector<std::string>{});

  struct Case {
    std::string name;
    std::function<void(LedgerAuditTest&, const std::string& n)> breakIt;
    std::vector<std::string> reported;  // each a part of one new fault
  };
  const std::vector<Case> cases = {
      {"double_payment",
       [](LedgerAuditTest& t, const std::string& n) {
         // The new payment has its own id and request, so each payment is sound by itself; only
         // the invoice's sums break. Its rows net to 3000 - 3000 - 3000 = -3000.
         t.Pay("org_" + n, "sub_" + n, "inv_" + n, "pay_again_" + n, 3000);
       },
       {"invoice inv_double_payment: paid 6000 of a total of 3000",
        "invoice inv_double_payment (paid): ledger nets to -3000, want 0"}},
      {"missing_charge",
       [](LedgerAuditTest& t, const std::string& n) {
         // An invoice row alone, without a charge. The missing lines bring a fault as well, but
         // the case names only the one it is about.
         t.Exec(
             Format("INSERT INTO invoices (invoice_id, sub_id, currency, status, period_start, period_end, "
                    "total_minor, issued_ms, created, updated) VALUES (%s,%s,'USD','draft',%d,%d,500,0,1,1)",
                    Lit("inv_extra_" + n), Lit("sub_" + n), kT, kT + 1));
       },
       {"invoice inv_extra_missing_charge: 0 charge rows, want 1"}},
      {"overlapping_periods",
       [](LedgerAuditTest& t, const std::string& n) {
         // Starts half a month into the first period, so it overlaps it by the other half. Since
         // it doesn't start at kT, no second setup line is written.
         t.PaidPeriod("org_" + n, "sub_" + n, "inv_late_" + n, kT + kMonth / 2, kT + kMonth + kMonth / 2, 3000);
         // Moves the clock to the end of the new period, so the overlap isn't joined by a fault
         // about the clock.
         t.Exec(Format("UPDATE subscriptions SET billed_through_ms = %d WHERE sub_id = %s", kT + kMonth + kMonth / 2,
                       Lit("sub_" + n)));
       },
       {Format("subscription sub_overlapping_periods: period [%d, %d) follows one ending %d (overlap)", kT + kMonth / 2,
               kT + kMonth + kMonth / 2, kT + kMonth)}},
      {"negative_pool",
       [](LedgerAuditTest& t, const std::string& n) {
         // Credit spent with none granted and for a payment that doesn't exist: one row that
         // breaks both the pool and the match with wallet payments.
         t.Ledger("org_" + n, "", billing::kLedgerCreditSpent, "pay_none", 700);
       },
       {"organization org_negative_pool: wallet pool -700 below 0",
        "payment pay_none: credit_spent of 700 without a wallet payment"}},
      {"credit_twice",
       [](LedgerAuditTest& t, const std::string& n) {
         t.Exec(
             Format("INSERT INTO credits (credit_id, sub_id, amount_minor, reason, applied_invoice_id, created) "
                    "VALUES (%s,'',1000,'goodwill','',1)",
                    Lit("cred_" + n)));
         t.Exec(
             Format("INSERT INTO credit_requests (request_id, org_id, amount_minor, reason, actor, credit_id) "
                    "VALUES ('c1',%s,1000,'goodwill','test',%s)",
                    Lit("org_" + n), Lit("cred_" + n)));
         t.Ledger("org_" + n, "", billing::kLedgerCredit, "cred_" + n, -1000);
         // Both rows carry the right amount and name a real credit with one request, so only the
         // count of bookings is wrong.
         t.Ledger("org_" + n, "", billing::kLedgerCredit, "cred_" + n, -1000);
       },
       {"credit cred_credit_twice: booked 2 times"}},
      // The ledgers that rows alone would pass: every amount must be right.
      {"extra_line", [](LedgerAuditTest& t, const std::string& n) { t.Line("inv_" + n, "adjustment", 99'999); },
       {"invoice inv_extra_line: lines sum to 102999, total 3000"}},
      {"refunded_without_rows",
       [](LedgerAuditTest& t, const std::string& n) {
         // Changes the status and nothing else. The invoice still nets to 0, which suits a
         // refunded one, so it takes the check on refund and void rows to notice.
         t.Exec("UPDATE invoices SET status = 'refunded' WHERE invoice_id = " + Lit("inv_" + n));
       },
       {"invoice inv_refunded_without_rows (refunded): refund rows [] and void rows [], want [3000] and [-3000]"}},
      {"unexplained_credit",
       [](LedgerAuditTest& t, const std::string& n) { t.Ledger("org_" + n, "", billing::kLedgerCredit, "", 1'000); },
       {"organization org_unexplained_credit: credit of +1000 not forfeited at a close"}},
      {"rewritten_to_one",
       [](LedgerAuditTest& t, const std::string& n) {
         // These are quoted literals, ready to be joined into the statements below.
         const std::string inv = Lit("inv_" + n), pay = Lit("pay_inv_" + n);
         t.Exec("UPDATE invoices SET total_minor = 1 WHERE invoice_id = " + inv);
         // Total, charge, payment and request are all brought to 1 and agree with each other. Only
         // the invoice lines keep the old sum, 2500 + 500 = 3000.
         t.Exec("UPDATE financial_ledger SET amount_minor = 1 WHERE ref_id = " + inv);
         t.Exec("UPDATE financial_ledger SET amount_minor = -1 WHERE ref_id = " + pay);
         t.Exec("UPDATE payments SET amount_minor = 1 WHERE payment_id = " + pay);
         t.Exec("UPDATE payment_requests SET amount_minor = 1 WHERE payment_id = " + pay);
       },
       {"invoice inv_rewritten_to_one: lines sum to 3000, total 1"}},
      {"voided_setup",
       [](LedgerAuditTest& t, const std::string& n) {
         const std::string inv = "inv_setup_" + n;
         t.Exec(
             Format("INSERT INTO invoices (invoice_id, sub_id, currency, status, period_start, period_end, "
                    "total_minor, issued_ms, created, updated) VALUES (%s,%s,'USD','voided',%d,%d,500,0,1,1)",
                    Lit(inv), Lit("sub_" + n), kT, kT + 1));
         // The sale already has a setup line on its first invoice, so this is the second. The
         // charge and void rows that follow make the voided invoice sound otherwise.
         t.Line(inv, "plan.setup", 500);
         t.Ledger("org_" + n, "sub_" + n, billing::kLedgerCharge, inv, 500);
         t.Ledger("org_" + n, "sub_" + n, billing::kLedgerVoid, inv, -500);
       },
       {"subscription sub_voided_setup: 2 \"plan.setup\" lines"}},
      {"wallet_refunded_as_cash",
       [](LedgerAuditTest& t, const std::string& n) { t.WalletPaidRefunded(n, false); },
       {"payment pay_w_wallet_refunded_as_cash: 3000 of the wallet refunded, 0 back in the wallet"}},
      {"kept_back_without_notes",
       [](LedgerAuditTest& t, const std::string& n) {
         const std::string inv = "inv_" + n;
         t.Exec("UPDATE invoices SET status = 'refunded' WHERE invoice_id = " + Lit(inv));
         t.Ledger("org_" + n, "sub_" + n, billing::kLedgerRefund, inv, 3'000);
         t.Ledger("org_" + n, "sub_" + n, billing::kLedgerVoid, inv, -3'000);
         // Gives back 1000 of the 3000 paid as wallet credit. That is within the payment, so it
         // passes by itself, but the subscription has no voided credit note to account for it.
         t.Ledger("org_" + n, "", billing::kLedgerCredit, "pay_inv_" + n, -1'000);
       },
       {"subscription sub_kept_back_without_notes: 1000 kept back from refunds, 0 of credit notes voided"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SoundSale(c.name);
    // Taken after the sound sale and before the break, so that everything new in the second audit
    // comes from breakIt.
    std::vector<std::string> before = Audit();
    c.breakIt(*this, c.name);
    std::vector<std::string> after = Audit();
    std::vector<std::string> added;
    for (const std::string& f : after) {
      // Faults are compared as text. One whose wording changes with the break counts as new, even
      // if the same invoice had a fault before.
      if (std::find(before.begin(), before.end(), f) == before.end()) added.push_back(f);
    }
    for (const std::string& want : c.reported) {
      // The whole line must be equal, ids and numbers included. Further new faults don't fail the
      // case, as one break often upsets several checks; they are printed if an expected line is
      // absent.
      EXPECT_TRUE(std::any_of(added.begin(), added.end(), [&](const std::string& f) { return f == want; }))
          << "want: " << want << "\ngot:\n"
          << ::testing::PrintToString(added);
    }
  }
}

}  // namespace
}  // namespace quarnel::commercial::testing
