/*
 * Checks the invoice operations against a database: how keys are built and lines classified, which
 * invoice a key reads or adopts, which windows are refused, and how the clock moves. Most tests
 * are tables of cases that set up rows through the fixture, call InvoiceOpsStore and then read the
 * tables directly to see what was stored. Races are staged with a second store whose hook runs a
 * competing write at a chosen statement, and in one test with two threads in lockstep. Times are
 * small made-up numbers so the expected periods can be worked out by eye.
 */
#include "invoicing/invoice_ops_store.h"

#include <gtest/gtest.h>

#include <array>
#include <barrier>
#include <functional>
#include <map>
#include <optional>
#include <thread>
#include <vector>

#include "base/format.h"
#include "dovrin-db-clients/errors.h"
#include "dovrin-db-clients/literal.h"
#include "invoicing/testing_invoices.h"
#include "store/cells.h"
#include "store/errors.h"
#include "store/events.h"
#include "store/store.h"

namespace quarnel::invoicing {
namespace {

using billing::InvoiceLine;
using dovrindb::Lit;
using testing::extraLine;
using testing::usageLine;

// The exact text matters because rows are found by comparing the whole key. A changed format would
// no longer find keys already recorded.
TEST(OperationKeys, NameThePeriodOrTheTrial) {
  EXPECT_EQ(cycleOperationKey("sub_1", 1700000000000), "cycle:sub_1:1700000000000");
  EXPECT_EQ(cycleOperationKey("sub_1", 0), "cycle:sub_1:0");
  EXPECT_EQ(trialOperationKey("sub_1"), "trial:sub_1");
}

// The flags in each expected value are CoversUsage, PeriodInvoice, TrialInvoice. The second case
// shows that an empty tariff still counts as usage, and the last three that plan fees other than
// recurrent, included and trial do not.
TEST(UsageKindOfLines, FollowsTheLineKeys) {
  const struct {
    const char* key;
    const char* tariff;
    UsageKind want;
  } cases[] = {
      {"core.nodes", "tariff_1", {true, false, false}},
      {"core.nodes", "", {true, false, false}},
      {"plan.recurrent", "plan", {true, true, false}},
      {"plan.included", "plan", {true, true, false}},
      {"plan.trial", "plan", {true, false, true}},
      {"plan.setup", "plan", {false, false, false}},
      {"plan-cancel-credit", "plan", {false, false, false}},
      {"plan-change", "plan", {false, false, false}},
  };
  for (const auto& c : cases) EXPECT_EQ(lineUsageKind(c.key, c.tariff), c.want) << c.key << " " << c.tariff;
}

// Adds two readers to the shared fixture that query the tables with plain SQL, so that what the
// code under test wrote is not checked through that same code.
class InvoiceOpsTest : public testing::InvoicesDbTest {
 protected:
  void SetUp() override {
    InvoicesDbTest::SetUp();
    // A fatal failure inside the base SetUp returns only from that call, so it has to be asked for
    // here before the fixture is used further.
    if (HasFatalFailure()) return;
    // This is the value the tests expect in the updated column after a successful clock write; a
    // row the clock code left alone shows something else.
    clock_.Set(5000);
  }

  // "cycle:..." etc. rows of the key: invoice and includes_usage, period.
  std::vector<std::string> OperationRows(const std::string& key) {
    auto rs = conn().Query(ctx_, "SELECT invoice_id, includes_usage, period_start, period_end, sub_id FROM "
                                 "invoice_operations WHERE operation_key=" + Lit(key));
    // EXPECT and an early return, because gtest's ASSERT macros can't be used in a function that
    // returns a value.
    EXPECT_TRUE(rs.ok());
    std::vector<std::string> out;
    if (!rs.ok()) return out;
    for (const auto& r : rs->Rows) {
      // A row reads like "<invoice> 1 100-200 sub_1", so one string comparison covers the invoice,
      // the usage flag, the period and the subscription.
      out.push_back(Format("%s %d %d-%d %s", store::cellText(r[0]), dovrindb::AsInt64(r[1]), dovrindb::AsInt64(r[2]),
                           dovrindb::AsInt64(r[3]), store::cellText(r[4])));
    }
    return out;
  }
  // billed_through_ms, billed_from_ms, billing_anchor_ms and updated.
  std::string Clock(const std::string& sub) {
    auto rs = conn().Query(ctx_, "SELECT billed_through_ms, billed_from_ms, billing_anchor_ms, updated FROM "
                                 "subscriptions WHERE sub_id=" + Lit(sub));
    EXPECT_TRUE(rs.ok() && rs->Rows.size() == 1);
    // The empty string matches no expected clock, so the caller's comparison fails as well.
    if (!rs.ok() || rs->Rows.size() != 1) return "";
    const auto& r = rs->Rows[0];
    return Format("%d %d %d %d", dovrindb::AsInt64(r[0]), dovrindb::AsInt64(r[1]), dovrindb::AsInt64(r[2]),
                  dovrindb::AsInt64(r[3]));
  }
};

TEST_F(InvoiceOpsTest, InvoiceForOperationReadsTheRecordedInvoice) {
  Sub("sub_1");
  const struct {
    const char* status;  // nullptr: the row names an invoice that is missing
    Error want;
  } cases[] = {
      {"draft", Error()},
      {"issued", Error()},
      {"paid", Error()},
      {"voided", store::ErrInvoiceStatus},
      {"refunded", store::ErrInvoiceStatus},
      {nullptr, store::ErrNoSuchInvoice},
  };
  for (const auto& c : cases) {
    // The status takes the place of the period start, which gives each case its own key. That
    // works because this lookup compares the key as a whole and never parses it.
    const std::string key = Format("cycle:sub_1:%s", c.status ? c.status : "missing");
    const std::string id =
        c.status ? Invoice("sub_1", 100, 200, {extraLine(billing::kLinePlanRecurrent)}, c.status) : "inv_gone";
    // Written directly instead of through recovery, which makes it possible to record a closed
    // invoice or one that does not exist.
    Operation({key, "sub_1", id, true, 100, 200});
    auto got = ops().invoiceForOperation(ctx_, key);
    if (c.want) {
      ASSERT_FALSE(got.ok()) << key;
      EXPECT_TRUE(Is(got.error(), c.want)) << key << ": " << got.error().message();
      continue;
    }
    ASSERT_TRUE(got.ok()) << key << ": " << got.error().message();
    ASSERT_TRUE(got->has_value()) << key;
    EXPECT_EQ((*got)->InvoiceID, id);
    // Status is not null here: the only null case expects an error and has already continued.
    EXPECT_EQ((*got)->Status, c.status);
  }
  // A key without a row is a successful answer with nothing in it, unlike the row above whose
  // invoice is missing.
  auto none = ops().invoiceForOperation(ctx_, "cycle:sub_1:999");
  ASSERT_TRUE(none.ok()) << none.error().message();
  EXPECT_FALSE(none->has_value());
}

TEST_F(InvoiceOpsTest, InvoiceUsageKindIsTheUnionOfItsLines) {
  Sub("sub_1");
  const struct {
    std::vector<InvoiceLine> lines;
    UsageKind want;
  } cases[] = {
      {{}, {false, false, false}},
      {{extraLine(billing::kLinePlanCancelCredit, -300)}, {false, false, false}},
      {{usageLine()}, {true, false, false}},
      {{extraLine(billing::kLinePlanIncluded)}, {true, true, false}},
      {{extraLine(billing::kLinePlanSetup), extraLine(billing::kLinePlanRecurrent)}, {true, true, false}},
      {{extraLine(billing::kLinePlanTrial), usageLine()}, {true, false, true}},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    // All cases share one subscription and period. They don't disturb each other because the kind
    // is read by invoice id alone.
    const std::string id = Invoice("sub_1", 100, 200, cases[i].lines);
    auto got = ops().invoiceUsageKind(ctx_, id);
    ASSERT_TRUE(got.ok()) << got.error().message();
    EXPECT_EQ(*got, cases[i].want) << "case " << i;
  }
}

TEST_F(InvoiceOpsTest, RecoveryAdoptsTheKeylessInvoiceOfItsPeriod) {
  const InvoiceLine recurrent = extraLine(billing::kLinePlanRecurrent);
  const InvoiceLine trial = extraLine(billing::kLinePlanTrial);
  struct Draft {
    int64_t start, end;
    std::vector<InvoiceLine> lines;
    std::string_view status = billing::kInvoiceDraft;
  };
  // The invoices are created in the order listed, and want is an index into that list. Cases with
  // several invoices put the wrong candidates beside the right one, so picking simply the first
  // would fail: the usage-only case has to pass over a period invoice and one with another end to
  // reach index 2.
  const struct {
    const char* name;
    std::vector<Draft> invoices;
    std::string key;  // after the subscription id; "cycle" and "trial" build theirs
    int64_t start, end;
    int want;  // index of the adopted invoice, -1 none
    Error err;
  } cases[] = {
      {"cycle takes the period invoice", {{100, 200, {recurrent, usageLine()}}}, "cycle", 100, 200, 0, Error()},
      {"cycle records the invoice's own end", {{100, 200, {recurrent}}}, "cycle", 100, 250, 0, Error()},
      {"cycle takes an included-only invoice", {{100, 200, {extraLine(billing::kLinePlanIncluded)}}}, "cycle", 100,
       200, 0, Error()},
      {"cycle skips a usage invoice", {{100, 200, {usageLine()}}}, "cycle", 100, 200, -1, Error()},
      {"cycle skips another start", {{150, 200, {recurrent}}}, "cycle", 100, 200, -1, Error()},
      {"trial takes the trial invoice", {{100, 200, {recurrent}}, {0, 100, {trial}}}, "trial", 0, 100, 1, Error()},
      {"other key takes a usage-only invoice",
       {{100, 200, {recurrent}}, {100, 300, {usageLine()}}, {100, 200, {usageLine()}}},
       "plan:req_1",
       100,
       200,
       2,
       Error()},
      {"other key wants the same end", {{100, 300, {usageLine()}}}, "plan:req_1", 100, 200, -1, Error()},
      {"other key skips a fee without usage", {{100, 200, {extraLine(billing::kLinePlanChange)}}}, "plan:req_1", 100,
       200, -1, Error()},
      {"two period invoices of one start",
       {{100, 200, {recurrent}}, {100, 200, {recurrent}}},
       "cycle",
       100,
       200,
       -1,
       invoicing::ErrUsageOverlapsInvoice},
      {"a voided match", {{100, 200, {recurrent}, billing::kInvoiceVoided}}, "cycle", 100, 200, -1,
       store::ErrInvoiceStatus},
      {"a refunded match", {{0, 100, {trial}, billing::kInvoiceRefunded}}, "trial", 0, 100, -1,
       store::ErrInvoiceStatus},
  };
  int n = 0;
  for (const auto& c : cases) {
    // Each case gets its own subscription, as recovery searches all invoices of one and would
    // otherwise see those of earlier cases.
    const std::string sub = "sub_" + std::to_string(++n);
    Sub(sub);
    std::vector<std::string> ids;
    for (const Draft& d : c.invoices) ids.push_back(Invoice(sub, d.start, d.end, d.lines, d.status));
    // The third form starts with neither known prefix and so exercises the usage-only branch of
    // the matching.
    const std::string key = c.key == "cycle"   ? cycleOperationKey(sub, c.start)
                            : c.key == "trial" ? trialOperationKey(sub)
                                               : "plan:" + sub + ":" + c.key;
    auto got = ops().recoverInvoiceOperation(ctx_, key, sub, c.start, c.end);
    if (c.err) {
      ASSERT_FALSE(got.ok()) << c.name;
      EXPECT_TRUE(Is(got.error(), c.err)) << c.name << ": " << got.error().message();
      // A refusal must not leave the key recorded, or later calls would be answered from that row.
      EXPECT_TRUE(OperationRows(key).empty()) << c.name;
      continue;
    }
    ASSERT_TRUE(got.ok()) << c.name << ": " << got.error().message();
    if (c.want < 0) {
      EXPECT_FALSE(got->has_value()) << c.name;
      EXPECT_TRUE(OperationRows(key).empty()) << c.name;
      continue;
    }
    ASSERT_TRUE(got->has_value()) << c.name;
    const Draft& d = c.invoices[c.want];
    EXPECT_EQ((*got)->InvoiceID, ids[c.want]) << c.name;
    // The expected period comes from the invoice, not from the request: the case that asks for
    // 100-250 must record 100-200.
    EXPECT_EQ(OperationRows(key), std::vector<std::string>{Format("%s 1 %d-%d %s", ids[c.want], d.start, d.end, sub)})
        << c.name;

    // Asked again, the answer comes from the row, not from the period.
    Exec("UPDATE invoices SET period_start=-1 WHERE invoice_id=" + Lit(ids[c.want]));
    auto again = ops().recoverInvoiceOperation(ctx_, key, sub, c.start, c.end);
    ASSERT_TRUE(again.ok() && again->has_value()) << c.name;
    EXPECT_EQ((*again)->InvoiceID, ids[c.want]) << c.name;
    // Still one row, so the second call read the first adoption and did not record another.
    EXPECT_EQ(OperationRows(key).size(), 1u) << c.name;
  }
}

TEST_F(InvoiceOpsTest, RecoveryLosingTheAdoptionRaceAnswersWithTheWinnersRow) {
  Sub("sub_1");
  const std::string id = Invoice("sub_1", 100, 200, {extraLine(billing::kLinePlanRecurrent)});
  const std::string key = cycleOperationKey("sub_1", 100);
  // Declared before the store that is given its address, so it outlives that store. It can be
  // filled in later because the store sees the current function through the pointer.
  std::function<void(std::string_view)> hook;
  auto other = HookedStore(&hook);
  ASSERT_NE(other, nullptr);
  std::optional<std::string> winner;
  // The competing adoption runs once the other store has already found no row and chosen its
  // match. Its insert then meets a key that is taken, which is the path that reads the winner's
  // row.
  hook = quarnel::testing::AtFirstBatch([&] {
    auto won = ops().recoverInvoiceOperation(ctx_, key, "sub_1", 100, 200);
    // A failed ASSERT leaves only this lambda, not the test. The winner then stays unset and the
    // comparison with id further down fails too.
    ASSERT_TRUE(won.ok() && won->has_value()) << won.error().message();
    winner = (*won)->InvoiceID;
  });
  auto lost = InvoiceOpsStore(*other).recoverInvoiceOperation(ctx_, key, "sub_1", 100, 200);
  hook = nullptr;
  ASSERT_TRUE(lost.ok()) << lost.error().message();
  ASSERT_TRUE(lost->has_value());
  EXPECT_EQ(winner, id);
  EXPECT_EQ((*lost)->InvoiceID, id);
  // Two successful recoveries, yet a single row: the loser's batch added nothing.
  EXPECT_EQ(OperationRows(key), std::vector<std::string>{id + " 1 100-200 sub_1"});
}

TEST_F(InvoiceOpsTest, CoverageRefusesAWindowAnInvoiceAlreadyCovers) {
  Sub("sub_1");
  // [100, 200): a voided usage invoice. [300, 400): only its operation row
  // says it covered usage. [500, 600): a fee without usage, recorded without.
  Invoice("sub_1", 100, 200, {usageLine()}, billing::kInvoiceVoided);
  // A plan change line covers no usage, so only the operation row's includes_usage can refuse this
  // window.
  const std::string recorded = Invoice("sub_1", 300, 400, {extraLine(billing::kLinePlanChange)});
  Operation({"plan:sub_1:req_1", "sub_1", recorded, true, 300, 400});
  const std::string fee = Invoice("sub_1", 500, 600, {extraLine(billing::kLinePlanChange)});
  // Here neither the row nor the lines claim usage, so the window stays free although an invoice
  // and an operation exist for it.
  Operation({"plan:sub_1:req_2", "sub_1", fee, false, 500, 600});
  // Spans every window below but belongs to another subscription. The cases marked free would fail
  // if the search were not limited to sub_1.
  Invoice("sub_2", 0, 1000, {usageLine()});
  const struct {
    int64_t start, end;
    bool free;
  } cases[] = {
      {100, 200, false}, {150, 250, false}, {0, 101, false}, {199, 200, false},  // the voided invoice
      {200, 300, true},  {0, 100, true},                                        // adjacent to it
      {350, 360, false},                                                         // the operation row
      {500, 600, true},  {400, 500, true},  {600, 700, true},
  };
  for (const auto& c : cases) {
    Error err = ops().checkUsageCoverage(ctx_, "sub_1", c.start, c.end);
    if (c.free) {
      EXPECT_FALSE(err) << c.start << "-" << c.end << ": " << err.message();
    } else {
      EXPECT_TRUE(Is(err, invoicing::ErrUsageOverlapsInvoice)) << c.start << "-" << c.end << ": " << err.message();
    }
  }
}

TEST_F(InvoiceOpsTest, AdvancingTheClockSetsBilledFromAndTheAnchor) {
  // In "a later period keeps the anchor" the given start of 700 is ignored, since a clock already
  // at 1000 starts the next period there. The last two cases differ only in the stored anchor: 0
  // is filled with the expected 1000, while 800 is kept.
  const struct {
    const char* name;
    int64_t through, from, anchor;  // stored
    int64_t expected, next;
    std::optional<int64_t> given_from;
    const char* want;  // through from anchor updated
  } cases[] = {
      {"first advance", 0, 0, 0, 0, 1000, std::nullopt, "1000 1000 1000 5000"},
      {"first advance with a start", 0, 0, 0, 0, 1000, 400, "1000 400 1000 5000"},
      {"a later period keeps the anchor", 1000, 400, 1000, 1000, 2000, 700, "2000 1000 1000 5000"},
      {"an unset anchor takes the expected time", 1000, 0, 0, 1000, 2000, std::nullopt, "2000 1000 1000 5000"},
      {"a moved anchor stays", 1000, 0, 800, 1000, 2000, std::nullopt, "2000 1000 800 5000"},
  };
  int n = 0;
  for (const auto& c : cases) {
    const std::string sub = "sub_" + std::to_string(++n);
    Sub(sub, c.through, c.from, c.anchor);
    Error err = ops().advanceBillingClock(ctx_, sub, c.expected, c.next, c.given_from);
    EXPECT_FALSE(err) << c.name << ": " << err.message();
    EXPECT_EQ(Clock(sub), c.want) << c.name;
  }
  // Even with an expected time of 0, which an unset clock would satisfy, an absent subscription is
  // reported as missing.
  Error missing = ops().advanceBillingClock(ctx_, "sub_gone", 0, 1000);
  EXPECT_TRUE(Is(missing, store::ErrNoSuchSubscription)) << missing.message();
}

TEST_F(InvoiceOpsTest, AnUnexpectedClockIsARevisionConflictWithoutAWrite) {
  Sub("sub_1", 2000, 1000, 1000);
  std::function<void(std::string_view)> hook;
  auto other = HookedStore(&hook);
  ASSERT_NE(other, nullptr);
  std::vector<std::string> sent;
  // Records each text the other store sends, to count statements and not just judge the returned
  // error.
  hook = [&](std::string_view text) { sent.emplace_back(text); };
  Error err = InvoiceOpsStore(*other).advanceBillingClock(ctx_, "sub_1", 1000, 3000);
  hook = nullptr;
  EXPECT_TRUE(Is(err, dovrindb::ErrCASPrecondition)) << err.message();
  // The error belongs to the class the retry loop repeats. That is why the single statement
  // checked next matters: the mismatch has to end the call without another try.
  EXPECT_TRUE(store::lostRace(err));
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_TRUE(sent[0].starts_with("SELECT")) << sent[0];
  // The last field still reads 0, not the fixture's 5000, so the row was not touched.
  EXPECT_EQ(Clock("sub_1"), "2000 1000 1000 0");
}

TEST_F(InvoiceOpsTest, TwoStoresAdvancingFromOneTimeMoveTheClockOnce) {
  constexpr int kRounds = 50;
  Sub("sub_1");
  // The second store uses the same clock, so updated is the same whichever side wins a round.
  auto second = OpenStore(2, store::Store::Options{clock_});
  ASSERT_NE(second, nullptr);
  std::barrier together(2);
  // Each thread writes only its own side of a round's pair, so the results need no lock; they are
  // read after both threads have joined.
  std::vector<std::array<Error, 2>> errs(kRounds);
  auto run = [&](store::Store& st, int side) {
    InvoiceOpsStore writer(st);
    for (int i = 0; i < kRounds; ++i) {
      // Releases both threads at once, so that they compete for the same step, for example 0 to
      // 100 in round 0.
      together.arrive_and_wait();
      errs[i][side] = writer.advanceBillingClock(ctx_, "sub_1", i * 100, (i + 1) * 100);
      // Both answers are in before the next round starts from the new time.
      together.arrive_and_wait();
    }
  };
  std::thread a([&] { run(*st_, 0); });
  std::thread b([&] { run(*second, 1); });
  a.join();
  b.join();
  for (int i = 0; i < kRounds; ++i) {
    const int won = (errs[i][0] ? 0 : 1) + (errs[i][1] ? 0 : 1);
    EXPECT_EQ(won, 1) << "round " << i << ": " << errs[i][0].message() << " | " << errs[i][1].message();
    for (const Error& e : errs[i]) {
      if (e) {
        // The loser gets this error on either path: it reads the new time straight away, or it
        // loses the guarded write, reads again and then finds the clock moved.
        EXPECT_TRUE(Is(e, dovrindb::ErrCASPrecondition)) << "round " << i << ": " << e.message();
      }
    }
  }
  // The last round moves 4900 to 5000, so billed_from_ms is 4900. The anchor stays at the 100 set
  // by round 0. The closing 5000 is the fixture's clock and equals the billed time only by
  // coincidence.
  EXPECT_EQ(Clock("sub_1"), Format("%d %d 100 5000", kRounds * 100, (kRounds - 1) * 100));
}

TEST_F(InvoiceOpsTest, AdvancingGivesUpAfterEightLostWrites) {
  Sub("sub_1", 1000, 500, 500);
  std::function<void(std::string_view)> hook;
  auto other = HookedStore(&hook);
  ASSERT_NE(other, nullptr);
  int moved = 0;
  hook = [&](std::string_view text) {
    // Reads are let through; the competing update has to land between the read and the guarded
    // write.
    if (!text.starts_with("ATOMIC")) return;
    ++moved;
    // Changes the row's revision but leaves billed_through_ms at 1000. Each new try therefore
    // passes the expected-time check and loses again at the write.
    Exec("UPDATE subscriptions SET updated=" + std::to_string(moved) + " WHERE sub_id='sub_1'");
  };
  Error err = InvoiceOpsStore(*other).advanceBillingClock(ctx_, "sub_1", 1000, 2000);
  hook = nullptr;
  EXPECT_TRUE(Is(err, store::ErrTooManyRaces)) << err.message();
  EXPECT_EQ(err.message(), "store: reservation lost too many concurrent races");
  EXPECT_EQ(moved, store::kRaceTries);
  // The updated value is that of the hook's last write, and the three times are as they were at
  // the start, so none of the tries got through.
  EXPECT_EQ(Clock("sub_1"), Format("1000 500 500 %d", store::kRaceTries));
}

TEST_F(InvoiceOpsTest, BillingFractionIsTheUnusedShareOfTheBilledPeriod) {
  Sub("sub_1", 2000, 1000, 1000);
  const struct {
    int64_t at;
    double want;
  } cases[] = {{1000, 1}, {1500, 0.5}, {1750, 0.25}, {2000, 0}, {2500, 0}, {500, 1}};
  for (const auto& c : cases) {
    auto got = ops().billingFraction(ctx_, "sub_1", 2000, c.at);
    ASSERT_TRUE(got.ok()) << c.at << ": " << got.error().message();
    EXPECT_DOUBLE_EQ(*got, c.want) << c.at;
  }
  // The stored clock is at 2000, so asking about a period that ends at 1000 is refused, not
  // answered for the wrong period.
  auto moved = ops().billingFraction(ctx_, "sub_1", 1000, 1500);
  ASSERT_FALSE(moved.ok());
  EXPECT_TRUE(Is(moved.error(), dovrindb::ErrCASPrecondition)) << moved.error().message();
  auto missing = ops().billingFraction(ctx_, "sub_gone", 0, 0);
  ASSERT_FALSE(missing.ok());
  EXPECT_TRUE(Is(missing.error(), store::ErrNoSuchSubscription)) << missing.error().message();
}

TEST_F(InvoiceOpsTest, BillingFractionWithoutBilledFromTakesTheInvoicedStart) {
  const InvoiceLine recurrent = extraLine(billing::kLinePlanRecurrent);
  const InvoiceLine trial = extraLine(billing::kLinePlanTrial);
  struct Draft {
    int64_t start, end;
    std::vector<InvoiceLine> lines;
  };
  const struct {
    const char* name;
    std::vector<Draft> invoices;
    // With a start of 1000 and an end of 2000, 750 of 1000 is left at 1250, hence 0.75 in each
    // successful case. A start wrongly taken from the usage invoice at 1500 would be clamped to 1
    // instead.
    std::optional<double> want;  // at 1250; none: the error below
    Error err;
  } cases[] = {
      {"one period invoice", {{1000, 2000, {recurrent}}}, 0.75, Error()},
      {"a trial invoice", {{1000, 2000, {trial}}}, 0.75, Error()},
      {"period and trial of one start", {{1000, 2000, {recurrent}}, {1000, 2000, {trial}}}, 0.75, Error()},
      {"usage and earlier periods do not count",
       {{1500, 2000, {usageLine()}}, {0, 1000, {recurrent}}, {1000, 2000, {recurrent}}},
       0.75,
       Error()},
      {"two starts", {{1000, 2000, {recurrent}}, {1500, 2000, {trial}}}, std::nullopt,
       invoicing::ErrUsageOverlapsInvoice},
      {"no invoice", {}, std::nullopt, store::ErrInvoiceStatus},
      {"only a usage invoice", {{1000, 2000, {usageLine()}}}, std::nullopt, store::ErrInvoiceStatus},
  };
  int n = 0;
  for (const auto& c : cases) {
    const std::string sub = "sub_" + std::to_string(++n);
    // The 0 for billed_from_ms forces the search through the invoices; with a stored start they
    // would not be read at all.
    Sub(sub, 2000, 0, 1000);
    for (const Draft& d : c.invoices) Invoice(sub, d.start, d.end, d.lines);
    auto got = ops().billingFraction(ctx_, sub, 2000, 1250);
    if (c.want) {
      ASSERT_TRUE(got.ok()) << c.name << ": " << got.error().message();
      EXPECT_DOUBLE_EQ(*got, *c.want) << c.name;
      continue;
    }
    ASSERT_FALSE(got.ok()) << c.name;
    EXPECT_TRUE(Is(got.error(), c.err)) << c.name << ": " << got.error().message();
    // The same error kind also stands for a voided or refunded invoice, so the text is checked to
    // make sure it was the missing start.
    if (Is(got.error(), store::ErrInvoiceStatus)) {
      EXPECT_EQ(got.error().message(), "store: the invoice's status does not allow this: missing billed period start");
    }
  }
  // Never billed: no period to take a share of.
  Sub("sub_new");
  // An expected time of 0 matches the unset clock, so the call gets past the first check and fails
  // on the missing start.
  auto fresh = ops().billingFraction(ctx_, "sub_new", 0, 1250);
  ASSERT_FALSE(fresh.ok());
  EXPECT_TRUE(Is(fresh.error(), store::ErrInvoiceStatus)) << fresh.error().message();
}

}  // namespace
}  // namespace quarnel::invoicing
