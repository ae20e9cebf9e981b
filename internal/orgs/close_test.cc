/*
 * Checks closing and reopening an organisation against a test database, from the verdict down to
 * the rows and events each call leaves behind. The tests seed rows with the fixture's helpers,
 * call the closure store, then read columns, ledger entries, event data and dedupe keys back.
 * Refusals are proved by comparing a Written() snapshot from before the call with one from after
 * it. One test runs over a store that records its statements and another over a store that calls a
 * hook with them. Times come from clock_, which tests set or advance when a timestamp or dedupe
 * key matters.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "base/format.h"
#include "dovrin-db-clients/errors.h"
#include "invoicing/payments_store.h"
#include "orgs/close.h"
#include "orgs/testing_closure.h"
#include "store/cells.h"

namespace quarnel::orgs {
namespace {

using Strings = std::vector<std::string>;

class CloseTest : public testing::ClosureDbTest {};

TEST_F(CloseTest, TheVerdictHasEveryKeyAndEmptyLists) {
  const std::string org = Org();
  // The encoded text is compared whole, so a missing key, a null in place of an empty list or a
  // changed key order fails here.
  EXPECT_EQ(json::Encode(Verdict(org)),
            Format(R"({"org_id":"%s","status":"active","closable":true,"needs_forfeit":false,)"
                   R"("open_subscriptions":[],"open_invoices":[],"live_instances":[],"attached_customers":0,)"
                   R"("plans_on_sale":0,"held_reservations":0,"balance_minor":0,"unspent_credit_minor":0,)"
                   R"("refund_due_minor":0,"unsettled_minor":0})",
                   org));
  EXPECT_TRUE(Is(closure().OrgClosePreflight(ctx_, "org_none").error(), store::ErrNoSuchOrganization));
}

// Each case seeds one organisation and reads its verdict.
TEST_F(CloseTest, VerdictCases) {
  // check may be left out; it is for fields that the blocker texts don't show.
  struct Case {
    std::string name;
    std::function<void(const std::string& org)> seed;
    bool closable;
    Strings blockers;
    std::function<void(const OrgCloseVerdict&)> check = nullptr;
  };
  // The seeds run later, in the loop, and their rows stay in the same database for the following
  // cases. Subscription, instance and plan ids therefore differ from case to case.
  const std::vector<Case> cases = {
      {"a terminated subscription with paid and voided invoices and nothing else",
       [&](const std::string& org) {
         // Invoices in these two states are not open whatever their amount, so 500 and 300 block
         // nothing even with no payment recorded.
         Sub("sub_t1", org, "terminated");
         Invoice("sub_t1", "paid", 500);
         Invoice("sub_t1", "voided", 300);
       },
       true,
       {}},
      {"unspent credit alone needs a forfeit and does not block",
       [&](const std::string& org) { Ledger(org, "credit", -1234); },
       true,
       {},
       [](const OrgCloseVerdict& v) {
         // Ledger amounts are negative in the organisation's favour: -1234 of credit makes the
         // balance -1234 and the wallet pool 1234. Credit was granted, not paid in, so no refund
         // is due.
         EXPECT_TRUE(v.NeedsForfeit);
         EXPECT_EQ(v.UnspentCreditMinor, 1234);
         EXPECT_EQ(v.BalanceMinor, -1234);
         EXPECT_EQ(v.RefundDueMinor, 0);
       }},
      {"money paid in and unused is a refund due",
       [&](const std::string& org) { Ledger(org, "payment", -500); },
       false,
       {"a refund of 5.00 is owed to the customer"},
       [](const OrgCloseVerdict& v) {
         // The same sign with kind "payment" is the customer's own money: 500 minor units become a
         // refund of 5.00, which blocks, and forfeiting does not apply.
         EXPECT_EQ(v.RefundDueMinor, 500);
         EXPECT_FALSE(v.NeedsForfeit);
       }},
      {"a debt outside any open invoice is unsettled",
       [&](const std::string& org) { Ledger(org, "charge", 700); },
       false,
       {"7.00 is owed to the platform outside any open invoice"},
       [](const OrgCloseVerdict& v) { EXPECT_EQ(v.UnsettledMinor, 700); }},
      {"the same debt with an unpaid issued invoice shows only the invoice",
       [&](const std::string& org) {
         // The charge and the issued invoice stand for the same 700. The debt must show once, as
         // an open invoice, and leave UnsettledMinor at 0.
         Sub("sub_d1", org, "terminated");
         Invoice("sub_d1", "issued", 700);
         Ledger(org, "charge", 700, "sub_d1");
       },
       false,
       {"1 invoice(s) with money due or still a draft"},
       [](const OrgCloseVerdict& v) { EXPECT_EQ(v.UnsettledMinor, 0); }},
      {"issued at 0, an issued credit note and a paid-up invoice are not open; a zero draft is",
       [&](const std::string& org) {
         // Of these four invoices one counts. The first has nothing due, the second is negative,
         // the third comes to 400 - 400 = 0 after its payment, and the draft counts even at 0.
         Sub("sub_z1", org, "terminated");
         Invoice("sub_z1", "issued", 0);
         Invoice("sub_z1", "issued", -100);
         const std::string paid = Invoice("sub_z1", "issued", 400);
         Paid("sub_z1", paid, 400);
         Invoice("sub_z1", "draft", 0);
       },
       false,
       {"1 invoice(s) with money due or still a draft"}},
      {"a removed instance does not block; a suspended one and one without status do",
       [&](const std::string& org) {
         // The subscriptions are terminated so that the instances are the only possible blocker.
         Sub("sub_i1", org, "terminated");
         Sub("sub_i2", org, "terminated");
         Sub("sub_i3", org, "terminated");
         Instance("inst_removed", "sub_i1", "removed");
         Instance("inst_suspended", "sub_i2", "suspended");
         // An instance without a status counts as live: anything other than "removed" holds the
         // close back.
         Instance("inst_null", "sub_i3", "<null>");
       },
       false,
       {"2 hosted instance(s) not yet removed"},
       [](const OrgCloseVerdict& v) {
         EXPECT_EQ(v.LiveInstances, (Strings{"inst_suspended", "inst_null"}));
       }},
      {"a draft plan is on sale, a retired one is not",
       [&](const std::string& org) {
         // A draft counts because it is not retired; plan_other belongs to someone else and must
         // stay out, which leaves 1.
         Plan("plan_d", org, "draft");
         Plan("plan_r", org, "retired");
         Plan("plan_other", "org_other", "active");
       },
       false,
       {"1 plan(s) owned by this reseller not retired"}},
      {"a subscription owned and paid is counted once",
       [&](const std::string& org) {
         // sub_o1 names the organisation on both sides and sub_p1 on one. Adding the two lookups
         // without removing duplicates would give 3 instead of 2.
         Sub("sub_o1", org, "active", org);
         Sub("sub_p1", "org_other", "active", org);
       },
       false,
       {"2 subscription(s) not terminated"},
       [](const OrgCloseVerdict& v) {
         EXPECT_EQ(v.OpenSubscriptions, (Strings{"sub_o1", "sub_p1"}));
       }},
      {"customers attached and held reservations block, in the table's order",
       [&](const std::string& org) {
         // Trips four conditions in one organisation. The draft and the issued invoice share one
         // blocker with a count of 2, and of three reservations the released one is left out. The
         // expected list is compared in order, so reordering the blockers fails too.
         Exec(Format("UPDATE organizations SET kind='reseller' WHERE org_id=%s", testing::Lit(org)));
         const std::string customer = Org("Customer");
         ASSERT_TRUE(accounts().AttachCustomer(ctx_, org, customer, "staff").ok());
         Sub("sub_r1", org, "active");
         Invoice("sub_r1", "draft", 100);
         Invoice("sub_r1", "issued", 100);
         Reservation("resv_1", "sub_r1", "held");
         Reservation("resv_2", "sub_r1", "released");
         Reservation("resv_3", "sub_r1", "held");
       },
       false,
       {"1 subscription(s) not terminated", "2 invoice(s) with money due or still a draft",
        "1 customer(s) still attached to this reseller", "2 reservation(s) still held"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new organisation for each case keeps earlier seeds out of its verdict.
    const std::string org = Org();
    c.seed(org);
    // An ASSERT inside a seed returns from that lambda alone, so the loop has to stop here itself.
    if (HasFatalFailure()) return;
    const OrgCloseVerdict v = Verdict(org);
    EXPECT_EQ(v.Closable, c.closable);
    EXPECT_EQ(v.Blockers(), c.blockers);
    if (c.check) c.check(v);
  }
}

TEST_F(CloseTest, ABlankReasonFailsBeforeAnyRead) {
  const std::string org = Org();
  Strings sent;
  // The organisation is created through the ordinary store above, so the log holds only what the
  // close sends.
  auto recording = RecordingStore(&sent);
  ASSERT_NE(recording, nullptr);
  // The reason is whitespace only, which counts as blank once trimmed.
  Error err = orgs::testing::OrgObjects(*recording).closure.CloseOrganization(ctx_, org, " \t ", true, "staff");
  EXPECT_TRUE(Is(err, store::ErrInvalidPlanSpec));
  EXPECT_EQ(err.message(), "store: invalid plan spec: a reason is required");
  // The streamed text is evaluated only when the check fails, so front() is not called on an empty
  // list.
  EXPECT_TRUE(sent.empty()) << sent.front();
}

TEST_F(CloseTest, ACleanOrganisationClosesWithoutLedgerEntry) {
  // A fixed time lets closed_ms, updated and the dedupe key be compared exactly.
  clock_.Set(1700000001234);
  const std::string org = Org();
  Sub("sub_1", org, "terminated");
  Invoice("sub_1", "paid", 500);
  // An Error tests true when it holds a failure, so ASSERT_FALSE means success. The forfeit flag
  // is set with no credit to forfeit: no ledger entry may follow and the event reports 0.
  ASSERT_FALSE(closure().CloseOrganization(ctx_, org, "  moved away ", true, "staff"));
  EXPECT_EQ(OrgColumn(org, "status"), "closed");
  EXPECT_EQ(OrgNumber(org, "closed_ms"), 1700000001234);
  EXPECT_EQ(OrgNumber(org, "updated"), 1700000001234);
  EXPECT_EQ(OrgColumn(org, "close_reason"), "moved away");
  EXPECT_EQ(Count("SELECT count(*) FROM financial_ledger"), 0);
  EXPECT_EQ(Events("org.credit_forfeited"), 0);
  EXPECT_EQ(LastData("org.closed"), nlohmann::json({{"reason", "moved away"}, {"forfeited_minor", 0}}));
  EXPECT_EQ(DedupeKeys("org.closed"), Strings{Format("org:%s:closed:1700000001234", org)});
  // Closing touches nothing else.
  EXPECT_EQ(Column("SELECT status FROM subscriptions"), Strings{"terminated"});
}

TEST_F(CloseTest, UnspentCreditIsForfeitedOnlyWhenAsked) {
  clock_.Set(1700000005000);
  const std::string org = Org();
  Ledger(org, "credit", -1234);
  const std::string before = Written();
  // The verdict itself is closable here, since unspent credit is no blocker; it is the unset
  // forfeit flag that makes the close refuse.
  Error refused = closure().CloseOrganization(ctx_, org, "done", false, "staff");
  EXPECT_TRUE(Is(refused, orgs::ErrOrganizationCannotClose));
  EXPECT_EQ(refused.message(),
            "store: organization cannot close yet: unspent credit of 12.34 \u2014 forfeit it or refund it first");
  EXPECT_EQ(Written(), before);

  ASSERT_FALSE(closure().CloseOrganization(ctx_, org, " done ", true, "staff"));
  // The seeded credit is negative, so the filter leaves only the entry written by the close.
  auto rows = conn().Query(
      ctx_,
      "SELECT sub_id, kind, ref_id, amount_minor, currency, created, note FROM financial_ledger WHERE amount_minor>0");
  ASSERT_TRUE(rows.ok());
  ASSERT_EQ(rows->Rows.size(), 1u);
  const dovrindb::Row& r = rows->Rows[0];
  // The forfeit concerns the wallet as a whole, so it names no subscription and no reference.
  EXPECT_EQ(store::cellText(r[0]), "");
  EXPECT_EQ(store::cellText(r[1]), "credit");
  EXPECT_EQ(store::cellText(r[2]), "");
  EXPECT_EQ(dovrindb::AsInt64(r[3]), 1234);
  EXPECT_EQ(store::cellText(r[4]), "USD");
  EXPECT_EQ(dovrindb::AsInt64(r[5]), 1700000005000);
  EXPECT_EQ(store::cellText(r[6]), "credit forfeited at closure: done");
  EXPECT_EQ(LastData("org.credit_forfeited"), nlohmann::json({{"amount_minor", 1234}, {"reason", "done"}}));
  EXPECT_EQ(DedupeKeys("org.credit_forfeited"), Strings{Format("org:%s:forfeit:1700000005000", org)});
  EXPECT_EQ(LastData("org.closed"), nlohmann::json({{"reason", "done"}, {"forfeited_minor", 1234}}));
  // The wallet is empty now.
  auto pool = billing::LedgerStore(*st_).creditPool(ctx_, org);
  // The forfeit entry offsets the grant: -1234 + 1234 = 0.
  ASSERT_TRUE(pool.ok());
  EXPECT_EQ(*pool, 0);
}

TEST_F(CloseTest, RefusalsWriteNothing) {
  const std::string org = Org();
  Sub("sub_1", org);
  Invoice("sub_1", "draft", 100);
  Invoice("sub_1", "issued", 100);
  std::string before = Written();
  // Consenting to a forfeit does not override blockers, which are joined with "; " in the message.
  Error blocked = closure().CloseOrganization(ctx_, org, "done", true, "staff");
  EXPECT_TRUE(Is(blocked, orgs::ErrOrganizationCannotClose));
  EXPECT_EQ(blocked.message(),
            "store: organization cannot close yet: 1 subscription(s) not terminated; 2 invoice(s) with money due or "
            "still a draft");
  EXPECT_EQ(Written(), before);

  // Already closed, with a verdict that would be closable.
  const std::string closed = Org();
  ASSERT_FALSE(closure().CloseOrganization(ctx_, closed, "first", false, "staff"));
  // Moves time on so that anything written by the second close would carry a different timestamp
  // from the first.
  clock_.Advance(std::chrono::milliseconds(1));
  before = Written();
  Error again = closure().CloseOrganization(ctx_, closed, "second", false, "staff");
  EXPECT_TRUE(Is(again, store::ErrOrganizationClosed));
  EXPECT_EQ(again.message(), "store: organization is closed: already closed");
  EXPECT_EQ(Written(), before);

  EXPECT_EQ(closure().CloseOrganization(ctx_, "org_none", "x", false, "staff"), store::ErrNoSuchOrganization);
}

// The close reads the organisation's revision before its verdict: wallet
// credit granted while the verdict is read (after its sums) fails the close
// instead of closing over credit nobody forfeited.
TEST_F(CloseTest, AMoneyWriteDuringThePreflightFailsTheClose) {
  const std::string org = Org();
  std::function<void(std::string_view)> hook;
  auto hooked = HookedStore(&hook);
  ASSERT_NE(hooked, nullptr);
  bool granted = false;
  // Acts once, on the first matching statement. The credit goes through the plain store, as
  // another writer's would, so its own statements don't pass through this hook.
  hook = [&](std::string_view text) {
    if (granted || !text.starts_with("SELECT plan_id")) return;
    granted = true;
    auto credit = invoicing::PaymentStore(*st_, objects().subs.credit, objects().subs.lifecycle)
                      .ApplyCredit(ctx_, org, 500, "goodwill", "staff", "req_1");
    EXPECT_TRUE(credit.ok()) << credit.error().message();
  };
  const std::string before_close = OrgColumn(org, "status");
  // The verdict was formed without the new 500, so the close gets as far as its batch, where the
  // changed revision stops it.
  Error err = orgs::testing::OrgObjects(*hooked).closure.CloseOrganization(ctx_, org, "done", false, "staff");
  hook = nullptr;
  // Guards against an empty pass: if no statement started with the expected text, the credit was
  // never granted and nothing was tested.
  ASSERT_TRUE(granted);
  // The failure must be the revision conflict and not a refusal, as the verdict saw no credit.
  EXPECT_TRUE(Is(err, dovrindb::ErrCASPrecondition)) << err.message();
  EXPECT_EQ(OrgColumn(org, "status"), before_close);
  EXPECT_EQ(Events("org.closed"), 0);
  // What the close would have forfeited is still there.
  EXPECT_TRUE(Verdict(org).NeedsForfeit);
}

TEST_F(CloseTest, ReopenCases) {
  const std::string active = Org();
  Error not_closed = closure().ReopenOrganization(ctx_, active, "staff");
  EXPECT_TRUE(Is(not_closed, store::ErrIllegalTransition));
  EXPECT_EQ(not_closed.message(), "store: illegal lifecycle transition: organization is active, not closed");

  const std::string gone = Org();
  ASSERT_FALSE(closure().CloseOrganization(ctx_, gone, "done", false, "staff"));
  // Setting purged_ms by hand is enough to mark the organisation as anonymised; no purge has to
  // run.
  Exec(Format("UPDATE organizations SET purged_ms=5 WHERE org_id=%s", testing::Lit(gone)));
  const std::string before = Written();
  Error anonymized = closure().ReopenOrganization(ctx_, gone, "staff");
  EXPECT_TRUE(Is(anonymized, store::ErrIllegalTransition));
  EXPECT_EQ(anonymized.message(),
            "store: illegal lifecycle transition: organization was anonymized \u2014 its logins and identity are "
            "gone; open a new one");
  EXPECT_EQ(Written(), before);

  clock_.Set(1700000009000);
  const std::string back = Org();
  // Suspended before the close, to show that reopening leads to "active" and does not restore the
  // earlier status.
  Exec(Format("UPDATE organizations SET status='suspended' WHERE org_id=%s", testing::Lit(back)));
  ASSERT_FALSE(closure().CloseOrganization(ctx_, back, "pause", false, "staff"));
  // The reopening falls at 1700000009000 + 7 = 1700000009007, the value expected in both updated
  // and the dedupe key.
  clock_.Advance(std::chrono::milliseconds(7));
  ASSERT_FALSE(closure().ReopenOrganization(ctx_, back, "admin"));
  EXPECT_EQ(OrgColumn(back, "status"), "active");
  EXPECT_EQ(OrgNumber(back, "closed_ms"), 0);
  EXPECT_EQ(OrgColumn(back, "close_reason"), "");
  EXPECT_EQ(OrgNumber(back, "updated"), 1700000009007);
  EXPECT_EQ(LastData("org.reopened"), nlohmann::json::object());
  EXPECT_EQ(DedupeKeys("org.reopened"), Strings{Format("org:%s:reopened:1700000009007", back)});

  EXPECT_EQ(closure().ReopenOrganization(ctx_, "org_none", "staff"), store::ErrNoSuchOrganization);
}

}  // namespace
}  // namespace quarnel::orgs
