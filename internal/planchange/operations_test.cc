/*
 * Drives plan changes against a test database and checks what they answer and what they leave in
 * the tables. The first tests cover single requests and their replays, then changes answered by a
 * scripted hosted delivery, then completion and the sweep on operations inserted directly in their
 * open state. Stores with hooks inject a failed issue, a cancelled context or a void at a chosen
 * statement. The last tests run several stores in parallel threads and check that one request
 * still yields one change and one issued invoice.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <barrier>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "dovrin-db-clients/errors.h"
#include "dovrin-db-clients/literal.h"
#include "invoicing/adjustments_store.h"
#include "invoicing/payments_store.h"
#include "planchange/operations.h"
#include "planchange/testing_planchange.h"
#include "plans/store.h"
#include "store/errors.h"
#include "store/events.h"

namespace quarnel::planchange {
namespace {

using dovrindb::Lit;
using testing::PlanChangeDbTest;

// Counts of everything a change writes, to show that a call wrote nothing.
struct Written {
  // Row counts alone would miss an update in place, so the revisions of the subscription and of
  // the operations are part of the comparison.
  int64_t events, invoices, operations, sub_rev, op_revs;
  bool operator==(const Written&) const = default;
};

class OperationsTest : public PlanChangeDbTest {
 protected:
  // The operations' revisions are summed over the whole table, so an extra write to a row that is
  // already done changes the result although the number of rows stays the same.
  Written Snapshot(const std::string& sub) {
    int64_t op_revs = 0;
    auto revs = conn().Query(ctx_, "SELECT x_rev FROM plan_change_operations");
    EXPECT_TRUE(revs.ok());
    if (revs.ok()) {
      for (const dovrindb::Row& r : revs->Rows) op_revs += dovrindb::AsInt64(r[0]);
    }
    return {Count("SELECT count(*) FROM events"), Count("SELECT count(*) FROM invoices"),
            Count("SELECT count(*) FROM plan_change_operations"),
            Count("SELECT x_rev FROM subscriptions WHERE sub_id=" + Lit(sub)), op_revs};
  }
  std::string PlanOf(const std::string& sub) {
    return Text("SELECT plan_id FROM subscriptions WHERE sub_id=" + Lit(sub));
  }
};

// ---------------------------------------------------------------------------
// Requests and their replays.

TEST_F(OperationsTest, RequestIDsAndTargetsAreCheckedBeforeAnythingIsRead) {
  // One subscription serves the whole table, since a single case is accepted and the refused ones
  // must leave it alone.
  SettledSub("sub_1");
  struct Case {
    const char* name;
    std::string request_id;
    std::string target;
    bool accepted;
  };
  // The length limit is tested on both sides, 128 and 129 characters. The last case has a valid id
  // with letters, a digit, a dash and an underscore, so only the empty target can be the reason
  // for its refusal.
  const Case cases[] = {
      {"128 characters", std::string(128, 'a'), "plan_2", true},
      {"129 characters", std::string(129, 'a'), "plan_2", false},
      {"empty", "", "plan_2", false},
      {"a dot", "a.b", "plan_2", false},
      {"a blank", "a b", "plan_2", false},
      {"no target", "r-1_B", "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Fresh for each case and created after the subscription was set up, so it holds just what the
    // two calls below send.
    std::vector<std::string> sent;
    auto st = RecordingStore(&sent);
    testing::Changes changes(*st, nullptr);
    // The replay runs before the change, so in the accepted case it must find nothing and report
    // no error.
    ReplayOutcome replay = changes.ops.ReplayPlanChange(ctx_, "sub_1", c.target, "staff", c.request_id);
    ChangeOutcome out = changes.ops.ChangeSubscriptionPlan(ctx_, "sub_1", c.target, "staff", c.request_id, false);
    if (!c.accepted) {
      // The plain sentinel, with nothing sent to the database.
      EXPECT_TRUE(replay.Err == store::ErrInvalidPlanSpec) << replay.Err.message();
      EXPECT_FALSE(replay.Found);
      EXPECT_TRUE(out.Err == store::ErrInvalidPlanSpec) << out.Err.message();
      EXPECT_EQ(out.InvoiceID, "");
      // The message is evaluated only when the expectation fails, and then the list has a first
      // element to show.
      EXPECT_TRUE(sent.empty()) << sent.front();
      continue;
    }
    EXPECT_FALSE(replay.Err) << replay.Err.message();
    EXPECT_FALSE(replay.Found);
    EXPECT_FALSE(out.Err) << out.Err.message();
    EXPECT_NE(out.InvoiceID, "");
    EXPECT_EQ(Done("plan:sub_1:" + c.request_id), 1);
  }
}

TEST_F(OperationsTest, ARepeatedRequestAnswersTheFirstChangeAndWritesNothing) {
  SettledSub("sub_1");
  ChangeOutcome first = ops().ChangeSubscriptionPlan(ctx_, "sub_1", "plan_2", "staff", "r1", false);
  ASSERT_FALSE(first.Err) << first.Err.message();
  ASSERT_NE(first.InvoiceID, "");
  EXPECT_EQ(InvoiceStatus(first.InvoiceID), "issued");
  EXPECT_EQ(Done("plan:sub_1:r1"), 1);
  EXPECT_EQ(Text("SELECT actor FROM events WHERE event_type='invoice.issued' AND aggregate_id=" + Lit(first.InvoiceID)),
            "staff");
  // Taken after the first change has been completed, so what differs later was written by a
  // repeat.
  const Written before = Snapshot("sub_1");

  ChangeOutcome again = ops().ChangeSubscriptionPlan(ctx_, "sub_1", "plan_2", "staff", "r1", false);
  EXPECT_FALSE(again.Err) << again.Err.message();
  EXPECT_EQ(again.InvoiceID, first.InvoiceID);
  ReplayOutcome replay = ops().ReplayPlanChange(ctx_, "sub_1", "plan_2", "staff", "r1");
  EXPECT_FALSE(replay.Err) << replay.Err.message();
  EXPECT_TRUE(replay.Found);
  EXPECT_EQ(replay.InvoiceID, first.InvoiceID);
  EXPECT_EQ(Snapshot("sub_1"), before);

  struct Other {
    const char* name;
    std::string target, actor;
  };
  // Each case alters one of the two compared values and keeps the request id. The operation is
  // found, so Found is true, but the answer is an error without the first change's invoice id.
  for (const Other& o :
       {Other{"another target", "plan_3", "staff"}, Other{"another actor", "plan_2", "portal:org_1"}}) {
    SCOPED_TRACE(o.name);
    ChangeOutcome reused = ops().ChangeSubscriptionPlan(ctx_, "sub_1", o.target, o.actor, "r1", false);
    EXPECT_TRUE(Is(reused.Err, store::ErrRequestIDReused)) << reused.Err.message();
    EXPECT_EQ(reused.InvoiceID, "");
    ReplayOutcome seen = ops().ReplayPlanChange(ctx_, "sub_1", o.target, o.actor, "r1");
    EXPECT_TRUE(seen.Found);
    EXPECT_TRUE(Is(seen.Err, store::ErrRequestIDReused)) << seen.Err.message();
  }
  EXPECT_EQ(Snapshot("sub_1"), before);
  EXPECT_EQ(PlanOf("sub_1"), "plan_2");

  // An unknown request id is no error: the empty answer is what lets ChangeSubscriptionPlan go on
  // to make a new change.
  ReplayOutcome unknown = ops().ReplayPlanChange(ctx_, "sub_1", "plan_2", "staff", "r2");
  EXPECT_FALSE(unknown.Err) << unknown.Err.message();
  EXPECT_FALSE(unknown.Found);
}

TEST_F(OperationsTest, AFailedIssueLeavesTheChangeSavedForTheSweep) {
  SettledSub("sub_1");
  const Error refusal = Error::New("issue refused by the test");
  // Only this store refuses the issue. The sweep and the repeat further down go through the
  // fixture's own ops(), which the refusal does not touch.
  auto st = IssueFailingOnce(refusal);
  testing::Changes changes(*st, nullptr);
  ChangeOutcome out = changes.ops.ChangeSubscriptionPlan(ctx_, "sub_1", "plan_2", "staff", "r1", false);
  EXPECT_TRUE(Is(out.Err, store::ErrPlanChangePending)) << out.Err.message();
  EXPECT_TRUE(Is(out.Err, refusal)) << out.Err.message();
  EXPECT_EQ(out.Err.message(), store::ErrPlanChangePending.message() + ": " + refusal.message());
  ASSERT_NE(out.InvoiceID, "");
  // Phase one stands although the call returned an error: the plan is switched, the invoice is
  // still a draft and the open operation names it, which is all the sweep needs to finish.
  EXPECT_EQ(PlanOf("sub_1"), "plan_2");
  EXPECT_EQ(InvoiceStatus(out.InvoiceID), "draft");
  EXPECT_EQ(Done("plan:sub_1:r1"), 0);
  EXPECT_EQ(Text("SELECT invoice_id FROM plan_change_operations WHERE operation_key='plan:sub_1:r1'"), out.InvoiceID);

  RecoveryOutcome swept = ops().RecoverPlanChanges(ctx_);
  EXPECT_FALSE(swept.Err) << swept.Err.message();
  EXPECT_EQ(swept.Completed, 1);
  EXPECT_EQ(InvoiceStatus(out.InvoiceID), "issued");
  EXPECT_EQ(Done("plan:sub_1:r1"), 1);

  // The repeat finds the operation done, so it returns the recorded invoice with no error and
  // issues nothing.
  ChangeOutcome again = ops().ChangeSubscriptionPlan(ctx_, "sub_1", "plan_2", "staff", "r1", false);
  EXPECT_FALSE(again.Err) << again.Err.message();
  EXPECT_EQ(again.InvoiceID, out.InvoiceID);
}

TEST_F(OperationsTest, AChangeWithoutMoneyLinesRecordsNoInvoice) {
  // In its trial, with the trial's invoice of 0 issued by the cycle.
  NewSub("sub_t", "plan_1", clock_.NowMillis() + 14 * testing::kDay);
  ASSERT_FALSE(changes_->cycle.settleSubscription(ctx_, "sub_t", clock_.NowMillis(), "job:billing-cycle").Err);
  // Two days into the 14 day trial, so the change falls within it and has nothing to charge.
  clock_.Set(clock_.NowMillis() + 2 * testing::kDay);
  const int64_t invoices = Invoices("sub_t");
  ASSERT_EQ(invoices, 1);
  ChangeOutcome out = ops().ChangeSubscriptionPlan(ctx_, "sub_t", "plan_2", "staff", "r1", false);
  EXPECT_FALSE(out.Err) << out.Err.message();
  EXPECT_EQ(out.InvoiceID, "");
  EXPECT_EQ(PlanOf("sub_t"), "plan_2");
  // Read as a list to tell an empty invoice id from a missing row: one empty string means that the
  // operation was recorded without an invoice. Completion then skips the issue and just sets done.
  EXPECT_EQ(Column("SELECT invoice_id FROM plan_change_operations WHERE operation_key='plan:sub_t:r1'"),
            (std::vector<std::string>{""}));
  EXPECT_EQ(Done("plan:sub_t:r1"), 1);
  EXPECT_EQ(Invoices("sub_t"), invoices);
}

TEST_F(OperationsTest, ATargetWithATrialCostCapIsRefusedBeforeTheChange) {
  SettledSub("sub_1");
  plans::PlanSpec capped = testing::Monthly(2000);
  // The cap is the one thing that makes this plan unacceptable. The check reads the target's head
  // revision before the change attempt starts, so the snapshot must stay equal and no operation
  // takes up the request id.
  capped.Settings.TrialCostCapMinor = 100;
  Plan("plan_cap", capped);
  const Written before = Snapshot("sub_1");
  ChangeOutcome out = ops().ChangeSubscriptionPlan(ctx_, "sub_1", "plan_cap", "staff", "r1", false);
  EXPECT_TRUE(Is(out.Err, plans::ErrTrialCapUnsupported)) << out.Err.message();
  EXPECT_EQ(out.InvoiceID, "");
  EXPECT_EQ(Snapshot("sub_1"), before);
}

// ---------------------------------------------------------------------------
// Subscriptions with a hosted instance.

// Answers each plan change start from its script (the last answer repeats)
// and records the arguments; no subscription has an instance otherwise.
class ScriptedHosted : public hosting::HostedInstances {
 public:
  // The script must hold at least one answer, since the lookup below takes the last one once the
  // calls outnumber the answers.
  explicit ScriptedHosted(std::vector<hosting::CloudPlanChangeStart> script) : script_(std::move(script)) {}

  Result<bool> cloudShapeOf(const Context&, std::string_view, int64_t) override { return false; }
  Error putCloudAdmin(const Context&, std::string_view, std::string_view, std::string_view, std::string_view,
                      const std::vector<std::string>&) override {
    return Error::New("not asked in these tests");
  }
  Result<std::vector<std::string>> cloudDeliveryFences(const Context&, const hosting::CloudPlanChange&) override {
    return store::ErrNoHostedInstance;
  }
  Result<hosting::HostedInstanceRef> CloudInstanceBySub(const Context&, std::string_view) override {
    return hosting::HostedInstanceRef{};
  }
  hosting::CloudPlanChangeStart startCloudPlanChange(const Context&, std::string_view sub_id,
                                                     std::string_view target_plan, std::string_view actor,
                                                     std::string_view request_id, bool self_serve) override {
    // Joined into one string, so a test can compare all five arguments of a call at once; the flag
    // reads as true or false.
    asked.push_back(Format("%s %s %s %s %v", sub_id, target_plan, actor, request_id, self_serve));
    // The call is recorded first, so asked.size() already counts it. With two answers, call 1
    // takes index 0, call 2 takes index 1, and call 3 gives min(3, 2) - 1, again index 1.
    return script_[std::min(asked.size(), script_.size()) - 1];
  }

  std::vector<std::string> asked;

 private:
  std::vector<hosting::CloudPlanChangeStart> script_;
};

TEST_F(OperationsTest, AHostedChangeIsAnsweredByItsDelivery) {
  SettledSub("sub_1");
  const Error refused = Error::New("hosted change refused by the test");
  struct Case {
    const char* name;
    std::vector<hosting::CloudPlanChangeStart> script;
    Error want;
    // How often the delivery is expected to be asked: once, or twice where the first answer is a
    // lost race.
    size_t calls;
  };
  // A taken change comes back as an error even when the delivery gave none, because nothing was
  // completed here. In the last case the first answer is a lost race, so the loop starts over,
  // finds no replay and asks again; the second answer ends it.
  const Case cases[] = {
      {"delivery in progress", {{true, store::ErrDeliveryInProgress}}, store::ErrDeliveryInProgress, 1},
      {"another request in progress", {{true, store::ErrRequestIDReused}}, store::ErrRequestIDReused, 1},
      {"taken without a reason", {{true, Error()}}, store::ErrDeliveryInProgress, 1},
      {"refused without taking", {{false, refused}}, refused, 1},
      {"a lost race tries again",
       {{false, dovrindb::ErrCASPrecondition}, {true, store::ErrDeliveryInProgress}},
       store::ErrDeliveryInProgress,
       2},
  };
  // One snapshot is enough for all the cases. None of them may record an operation, or the next
  // case, with the same request id, would be answered by the replay and would not reach the
  // delivery.
  const Written before = Snapshot("sub_1");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedHosted hosted(c.script);
    testing::Changes changes(*st_, &hosted);
    ChangeOutcome out = changes.ops.ChangeSubscriptionPlan(ctx_, "sub_1", "plan_2", "portal:org_1", "r1", true);
    // Compared with ==, not Is(): the delivery's error has to arrive as it was given, without the
    // pending mark around it.
    EXPECT_TRUE(out.Err == c.want) << out.Err.message();
    EXPECT_EQ(out.InvoiceID, "");
    // Builds a list of c.calls equal strings, so a retry must repeat the very same arguments.
    EXPECT_EQ(hosted.asked, std::vector<std::string>(c.calls, "sub_1 plan_2 portal:org_1 r1 true"));
    EXPECT_EQ(Snapshot("sub_1"), before);
  }

  // Not taken: the change is made here.
  ScriptedHosted none({{false, Error()}});
  testing::Changes changes(*st_, &none);
  // Uses r1 again with another actor. Had a case above left an operation behind, this call would
  // end in ErrRequestIDReused.
  ChangeOutcome out = changes.ops.ChangeSubscriptionPlan(ctx_, "sub_1", "plan_2", "staff", "r1", false);
  EXPECT_FALSE(out.Err) << out.Err.message();
  EXPECT_NE(out.InvoiceID, "");
  EXPECT_EQ(none.asked.size(), 1u);
  EXPECT_EQ(PlanOf("sub_1"), "plan_2");
}

// ---------------------------------------------------------------------------
// Completion and the recovery sweep, on operations written as phase one
// writes them.

TEST_F(OperationsTest, FinishingAnOperation) {
  NewSub("sub_1");
  struct Case {
    const char* name;
    std::string invoice;  // "draft", "issued", "none" (no invoice), "gone" (a missing one)
    bool done_before;
    Error want;
    int64_t done_after;
    std::string status_after;  // of the invoice
  };
  // The last case shows that done is tested before the invoice is looked at: its draft stays a
  // draft. With the missing invoice the operation stays open, as done_after is 0.
  const Case cases[] = {
      {"a draft is issued", "draft", false, Error(), 1, "issued"},
      {"an issued invoice stays", "issued", false, Error(), 1, "issued"},
      {"no invoice only sets done", "none", false, Error(), 1, ""},
      {"a missing invoice", "gone", false, store::ErrNoSuchInvoice, 0, ""},
      {"done already", "draft", true, Error(), 1, "draft"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string key = Format("plan:sub_1:k%d", ++n);
    std::string invoice;
    if (c.invoice == "draft" || c.invoice == "issued") invoice = DraftInvoice("sub_1");
    if (c.invoice == "issued") {
      ASSERT_FALSE(changes_->invoicing.payments.IssueInvoice(ctx_, invoice, "staff"));
    }
    if (c.invoice == "gone") invoice = "inv_gone";
    // The operation's actor differs from the "staff" that issued the invoice beforehand, so the
    // event check below shows that completion issues in the name taken from the row.
    OpenOperation(key, "sub_1", invoice, "portal:org_1");
    if (c.done_before) Exec("UPDATE plan_change_operations SET done=1 WHERE operation_key=" + Lit(key));
    const int64_t issued = Events("invoice.issued");
    // The revision tells a write from no write even where done has the same value before and
    // after, as in the case that was done already.
    const int64_t rev = Count("SELECT x_rev FROM plan_change_operations WHERE operation_key=" + Lit(key));

    Error err = ops().finishPlanOperation(ctx_, key);
    EXPECT_TRUE(err == c.want) << err.message();
    EXPECT_EQ(Done(key), c.done_after);
    if (!c.status_after.empty()) {
      EXPECT_EQ(InvoiceStatus(invoice), c.status_after);
    }
    const bool issues = c.invoice == "draft" && !c.done_before;
    EXPECT_EQ(Events("invoice.issued"), issued + (issues ? 1 : 0));
    if (issues) {
      EXPECT_EQ(Text("SELECT actor FROM events WHERE event_type='invoice.issued' AND aggregate_id=" + Lit(invoice)),
                "portal:org_1");
    }
    // True for the first three cases. The missing invoice ends in an error before the update, and
    // the finished operation returns before it.
    const bool writes = !c.done_before && !c.want;
    EXPECT_EQ(Count("SELECT x_rev FROM plan_change_operations WHERE operation_key=" + Lit(key)) != rev, writes);
  }
  Error missing = ops().finishPlanOperation(ctx_, "plan:sub_1:nothing");
  EXPECT_TRUE(missing == store::ErrInvalidPlanSpec) << missing.message();
}

TEST_F(OperationsTest, TheSweepCompletesWhatItCanAndReportsTheFirstFailure) {
  RecoveryOutcome idle = ops().RecoverPlanChanges(ctx_);
  EXPECT_FALSE(idle.Err) << idle.Err.message();
  EXPECT_EQ(idle.Completed, 0);

  NewSub("sub_1");
  const std::string draft = DraftInvoice("sub_1");
  // One operation of each kind: a has a draft to issue, b names an invoice that does not exist, c
  // has none. With b as the only failure, the result does not depend on the order of the sweep: 2
  // completed and b's error.
  OpenOperation("plan:sub_1:a", "sub_1", draft);
  OpenOperation("plan:sub_1:b", "sub_1", "inv_gone");
  OpenOperation("plan:sub_1:c", "sub_1", "");
  RecoveryOutcome out = ops().RecoverPlanChanges(ctx_);
  EXPECT_EQ(out.Completed, 2);
  EXPECT_TRUE(Is(out.Err, store::ErrNoSuchInvoice)) << out.Err.message();
  EXPECT_EQ(Done("plan:sub_1:a"), 1);
  EXPECT_EQ(Done("plan:sub_1:b"), 0);
  EXPECT_EQ(Done("plan:sub_1:c"), 1);
  EXPECT_EQ(InvoiceStatus(draft), "issued");

  // Just b is still open, so the second sweep completes nothing and meets the same error. A failed
  // operation is tried again by each sweep until it can be completed.
  RecoveryOutcome again = ops().RecoverPlanChanges(ctx_);
  EXPECT_EQ(again.Completed, 0);
  EXPECT_TRUE(Is(again.Err, store::ErrNoSuchInvoice)) << again.Err.message();
}

TEST_F(OperationsTest, ASweepStopsBetweenOperationsWhenItsContextEnds) {
  NewSub("sub_1");
  // Without an invoice each operation needs one read by key and one update, which makes the reads
  // easy to count.
  for (const char* k : {"plan:sub_1:a", "plan:sub_1:b", "plan:sub_1:c"}) OpenOperation(k, "sub_1", "");
  auto [ctx, cancel] = WithCancel(ctx_);
  // Cancelled as the second operation is read, once the first is complete.
  auto reads = std::make_shared<std::atomic<int>>(0);
  store::Store::Options opts{clock_};
  opts.before_send = [reads, cancel = cancel](std::string_view text) {
    // The counter moves only for reads of a single operation, because && skips the increment for
    // other statements. The query that lists the open keys does not match; otherwise the cancel
    // would already hit the first operation.
    if (text.find("FROM plan_change_operations WHERE operation_key=") != std::string_view::npos && ++*reads == 2) {
      cancel();
    }
    return Error();
  };
  auto st = OpenStore(2, opts);
  testing::Changes changes(*st, nullptr);
  RecoveryOutcome out = changes.ops.RecoverPlanChanges(ctx);
  EXPECT_EQ(out.Completed, 1);
  // The second operation fails on the cancelled context, and the test at the top of the loop then
  // returns the context's own error with the count of 1.
  EXPECT_TRUE(out.Err == ctx.Err()) << out.Err.message();
  EXPECT_EQ(reads->load(), 2) << "the third operation was tried after the context ended";
  EXPECT_EQ(Count("SELECT count(*) FROM plan_change_operations WHERE done=1"), 1);
  cancel();
}

// ---------------------------------------------------------------------------
// Invoices taken back before their operation completed.

TEST_F(OperationsTest, AnInvoiceTakenBackReleasesItsOperation) {
  NewSub("sub_1");
  int n = 0;
  for (const char* status : {"voided", "refunded"}) {
    SCOPED_TRACE(status);
    const std::string key = Format("plan:sub_1:v%d", ++n);
    const std::string invoice = DraftInvoice("sub_1");
    OpenOperation(key, "sub_1", invoice);
    // Set directly in the table, because VoidInvoice would complete the operation itself and leave
    // nothing for the sweep. Completion finds a status other than draft, skips the issue and marks
    // the operation done.
    Exec(Format("UPDATE invoices SET status=%s WHERE invoice_id=%s", Lit(status), Lit(invoice)));
    RecoveryOutcome out = ops().RecoverPlanChanges(ctx_);
    EXPECT_FALSE(out.Err) << out.Err.message();
    EXPECT_EQ(out.Completed, 1);
    EXPECT_EQ(Done(key), 1);
    EXPECT_EQ(InvoiceStatus(invoice), status);
  }
  EXPECT_EQ(Events("invoice.issued"), 0);
}

TEST_F(OperationsTest, AVoidBetweenTheReadAndTheIssueReleasesTheOperation) {
  NewSub("sub_1");
  const std::string invoice = DraftInvoice("sub_1");
  OpenOperation("plan:sub_1:v", "sub_1", invoice);
  // Completion reads the invoice as a draft, and its first batch is the issue, so the void lands
  // between the two. The issue is then refused, the loop reads again, sees the voided invoice and
  // goes straight to done. The hook is declared before the store that points to it, so it outlives
  // the store.
  std::function<void(std::string_view)> hook = quarnel::testing::AtFirstBatch(
      [&] { Exec("UPDATE invoices SET status='voided' WHERE invoice_id=" + Lit(invoice)); });
  auto st = HookedStore(&hook);
  testing::Changes changes(*st, nullptr);
  Error err = changes.ops.finishPlanOperation(ctx_, "plan:sub_1:v");
  EXPECT_FALSE(err) << err.message();
  EXPECT_EQ(Done("plan:sub_1:v"), 1);
  EXPECT_EQ(InvoiceStatus(invoice), "voided");
  EXPECT_EQ(Events("invoice.issued"), 0);
}

TEST_F(OperationsTest, VoidingTheInvoiceOfAnOpenOperationCompletesIt) {
  NewSub("sub_1");
  const std::string invoice = DraftInvoice("sub_1");
  OpenOperation("plan:sub_1:v", "sub_1", invoice);
  Error err = changes_->invoicing.adjustments.VoidInvoice(ctx_, invoice, "taken back", "staff");
  ASSERT_FALSE(err) << err.message();
  // Voiding has closed the operation by itself, so the sweep below lists nothing and completes 0.
  EXPECT_EQ(Done("plan:sub_1:v"), 1);
  RecoveryOutcome out = ops().RecoverPlanChanges(ctx_);
  EXPECT_FALSE(out.Err) << out.Err.message();
  EXPECT_EQ(out.Completed, 0);
  EXPECT_EQ(Events("invoice.issued"), 0);
}

// ---------------------------------------------------------------------------
// Races between stores.

TEST_F(OperationsTest, OneRequestFromTwoStoresChangesOnce) {
  // An empty hook: nothing is injected here, the two stores are there to give each thread its own.
  std::function<void(std::string_view)> no_hook;
  auto st_a = HookedStore(&no_hook);
  auto st_b = HookedStore(&no_hook);
  testing::Changes a(*st_a, nullptr);
  testing::Changes b(*st_b, nullptr);
  // Repeated because the threads meet at a different point each time. Each round has its own
  // subscription, and since the key contains it, the request id "req" is new every round.
  for (int round = 0; round < 50; ++round) {
    SCOPED_TRACE(round);
    const std::string sub = Format("sub_r%d", round);
    SettledSub(sub);
    // A failed ASSERT inside a helper leaves only that helper, so the test has to stop itself.
    if (HasFatalFailure()) return;
    // Holds each thread until both have arrived, so that the two calls overlap as closely as
    // possible.
    std::barrier start(2);
    ChangeOutcome got_a, got_b;
    std::thread ta([&] {
      start.arrive_and_wait();
      got_a = a.ops.ChangeSubscriptionPlan(ctx_, sub, "plan_2", "staff", "req", false);
    });
    std::thread tb([&] {
      start.arrive_and_wait();
      got_b = b.ops.ChangeSubscriptionPlan(ctx_, sub, "plan_2", "staff", "req", false);
    });
    // Each result is written by one thread and read after the joins, so the results need no lock.
    ta.join();
    tb.join();
    EXPECT_FALSE(got_a.Err) << got_a.Err.message();
    EXPECT_FALSE(got_b.Err) << got_b.Err.message();
    EXPECT_NE(got_a.InvoiceID, "");
    // Whichever call loses finds the winner's operation on its next replay and returns that
    // invoice.
    EXPECT_EQ(got_a.InvoiceID, got_b.InvoiceID);
    EXPECT_EQ(Count("SELECT count(*) FROM plan_change_operations WHERE sub_id=" + Lit(sub)), 1);
    EXPECT_EQ(
        Count("SELECT count(*) FROM events WHERE event_type='subscription.plan_changed' AND aggregate_id=" + Lit(sub)),
        1);
    EXPECT_EQ(Invoices(sub), 2);  // the settled period and the change
    EXPECT_EQ(PlanOf(sub), "plan_2");
    EXPECT_EQ(InvoiceStatus(got_a.InvoiceID), "issued");
  }
}

TEST_F(OperationsTest, RequestSweepAndReplayCompleteOneOperationOnce) {
  std::function<void(std::string_view)> no_hook;
  auto st_a = HookedStore(&no_hook);
  auto st_b = HookedStore(&no_hook);
  auto st_c = HookedStore(&no_hook);
  testing::Changes request(*st_a, nullptr), sweep(*st_b, nullptr), replay(*st_c, nullptr);
  for (int round = 0; round < 10; ++round) {
    SCOPED_TRACE(round);
    const std::string sub = Format("sub_r%d", round);
    SettledSub(sub);
    if (HasFatalFailure()) return;
    {
      // Leaves the change saved with its invoice still a draft, so that all three callers below
      // start from the same open operation. The failing store is gone before they start.
      auto failing = IssueFailingOnce(Error::New("issue refused by the test"));
      testing::Changes once(*failing, nullptr);
      ASSERT_TRUE(Is(once.ops.ChangeSubscriptionPlan(ctx_, sub, "plan_2", "staff", "req", false).Err,
                     store::ErrPlanChangePending));
    }
    const std::string key = "plan:" + sub + ":req";
    const std::string invoice = Text("SELECT invoice_id FROM plan_change_operations WHERE operation_key=" + Lit(key));
    ASSERT_EQ(InvoiceStatus(invoice), "draft");

    std::barrier start(3);
    ChangeOutcome asked;
    RecoveryOutcome swept;
    ReplayOutcome replayed;
    std::thread t1([&] {
      start.arrive_and_wait();
      asked = request.ops.ChangeSubscriptionPlan(ctx_, sub, "plan_2", "staff", "req", false);
    });
    std::thread t2([&] {
      start.arrive_and_wait();
      swept = sweep.ops.RecoverPlanChanges(ctx_);
    });
    std::thread t3([&] {
      start.arrive_and_wait();
      replayed = replay.ops.ReplayPlanChange(ctx_, sub, "plan_2", "staff", "req");
    });
    t1.join();
    t2.join();
    t3.join();
    EXPECT_FALSE(asked.Err) << asked.Err.message();
    EXPECT_EQ(asked.InvoiceID, invoice);
    EXPECT_FALSE(swept.Err) << swept.Err.message();
    // The sweep counts 0 when the others finish before it lists the open keys. If it has listed
    // the key and then finds it done, that is no error and counts as 1. Earlier rounds left
    // nothing open, so it cannot be more.
    EXPECT_LE(swept.Completed, 1);
    EXPECT_FALSE(replayed.Err) << replayed.Err.message();
    EXPECT_TRUE(replayed.Found);
    EXPECT_EQ(replayed.InvoiceID, invoice);
    EXPECT_EQ(InvoiceStatus(invoice), "issued");
    // All three may read the draft and try to issue it. One succeeds; the others lose the race,
    // read again, find the invoice no longer a draft and go on to done.
    EXPECT_EQ(Count("SELECT count(*) FROM events WHERE event_type='invoice.issued' AND aggregate_id=" + Lit(invoice)),
              1);
    EXPECT_EQ(Done(key), 1);
  }
}

}  // namespace
}  // namespace quarnel::planchange
