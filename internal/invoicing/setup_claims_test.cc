/*
 * Checks that a subscription's setup fee is offered until a charge is on record, either as the
 * stored flag or as a setup line on one of its invoices. Tests seed the rows first and then claim,
 * because a claim itself writes nothing: offering the fee twice without drafting an invoice in
 * between would keep it twice. Query counts are observed through a second store on which a hook
 * sees each text sent.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "base/format.h"
#include "dovrin-db-clients/literal.h"
#include "invoicing/invoice_ops_store.h"
#include "invoicing/testing_invoices.h"
#include "store/store.h"

namespace quarnel::invoicing {
namespace {

using billing::ExtraLine;
using dovrindb::Lit;
using testing::extraLine;
using testing::usageLine;

const ExtraLine kSetup{std::string(billing::kLinePlanSetup), 1, 500, 500};
const ExtraLine kRecurrent{std::string(billing::kLinePlanRecurrent), 1, 900, 900};

class SetupClaimTest : public testing::InvoicesDbTest {
 protected:
  std::vector<ExtraLine> Claim(const std::string& sub, const std::vector<ExtraLine>& lines) {
    auto got = ops().claimSetupLines(ctx_, sub, lines);
    // A failed claim comes back as an empty vector, which some tests also expect as a correct
    // answer, so the failure has to be recorded here.
    EXPECT_TRUE(got.ok()) << got.error().message();
    return got.value_or(std::vector<ExtraLine>{});
  }
  // The texts a claim through a second store sends.
  std::vector<std::string> ClaimSends(const std::string& sub, const std::vector<ExtraLine>& lines) {
    std::function<void(std::string_view)> hook;
    auto other = HookedStore(&hook);
    EXPECT_NE(other, nullptr);
    if (!other) return {};
    std::vector<std::string> sent;
    // Set only after the store is open, so that statements sent while opening it are not counted.
    hook = [&](std::string_view text) { sent.emplace_back(text); };
    auto got = InvoiceOpsStore(*other).claimSetupLines(ctx_, sub, lines);
    // The hook holds a reference to the local vector and must be cleared before that goes out of
    // scope.
    hook = nullptr;
    EXPECT_TRUE(got.ok()) << got.error().message();
    return sent;
  }
  // The value enters the statement unquoted, as an SQL number.
  void Claimed(const std::string& sub, const std::string& value) {
    Exec(Format("UPDATE subscriptions SET setup_claimed=%s WHERE sub_id=%s", value, Lit(sub)));
  }
};

TEST_F(SetupClaimTest, TheFirstPeriodKeepsTheSetupLineAndLaterOnesDropIt) {
  Sub("sub_1");
  const std::vector<ExtraLine> offered = {kSetup, kRecurrent};
  const std::vector<ExtraLine> first = Claim("sub_1", offered);
  EXPECT_EQ(first, offered);
  // Drafting the kept lines is what records the charge; the flag stays unset, so the next claims
  // must find the setup line on the invoice.
  std::vector<billing::InvoiceLine> drafted;
  for (const ExtraLine& l : first) drafted.push_back(billing::extraInvoiceLine(l));
  Invoice("sub_1", 0, 100, drafted);

  EXPECT_EQ(Claim("sub_1", offered), std::vector<ExtraLine>{kRecurrent});
  EXPECT_EQ(Claim("sub_1", {kRecurrent, kSetup}), std::vector<ExtraLine>{kRecurrent});
}

TEST_F(SetupClaimTest, AVoidedOrRefundedSetupInvoiceStillCounts) {
  for (std::string_view status : {billing::kInvoiceVoided, billing::kInvoiceRefunded}) {
    const std::string sub = "sub_" + std::string(status);
    Sub(sub);
    Invoice(sub, 0, 100, {extraLine(billing::kLinePlanSetup, 500), extraLine(billing::kLinePlanRecurrent)}, status);
    Invoice(sub, 100, 200, {extraLine(billing::kLinePlanRecurrent)});
    EXPECT_EQ(Claim(sub, {kSetup, kRecurrent}), std::vector<ExtraLine>{kRecurrent}) << status;
  }
}

TEST_F(SetupClaimTest, AtMostTheFirstSetupLineSurvives) {
  // Quantity and amounts differ from kSetup (2 × 100 = 200 against 500), so the comparison shows
  // which of the two was kept.
  const ExtraLine second{std::string(billing::kLinePlanSetup), 2, 100, 200};
  Sub("sub_new");
  EXPECT_EQ(Claim("sub_new", {kSetup, kRecurrent, second}), (std::vector<ExtraLine>{kSetup, kRecurrent}));
  Sub("sub_charged");
  // Without any invoice, the flag alone must drop both setup lines.
  Claimed("sub_charged", "1");
  EXPECT_EQ(Claim("sub_charged", {kSetup, kRecurrent, second}), std::vector<ExtraLine>{kRecurrent});
}

TEST_F(SetupClaimTest, OnlyAStoredOneCountsAsClaimed) {
  const struct {
    const char* value;  // nullptr: the column is never written
    bool claimed;
  } cases[] = {{"1", true}, {"0", false}, {"2", false}, {nullptr, false}};
  int n = 0;
  for (const auto& c : cases) {
    const std::string sub = "sub_" + std::to_string(++n);
    Sub(sub);
    if (c.value) Claimed(sub, c.value);
    auto got = ops().setupAlreadyClaimed(ctx_, sub);
    ASSERT_TRUE(got.ok()) << got.error().message();
    EXPECT_EQ(*got, c.claimed) << (c.value ? c.value : "unset");
    EXPECT_EQ(Claim(sub, {kSetup}).empty(), c.claimed) << (c.value ? c.value : "unset");
  }
  // A subscription without a row reads as not claimed rather than as an error.
  auto missing = ops().setupAlreadyClaimed(ctx_, "sub_gone");
  ASSERT_TRUE(missing.ok()) << missing.error().message();
  EXPECT_FALSE(*missing);
}

TEST_F(SetupClaimTest, TheClaimReadsOnlyWhatItNeeds) {
  Sub("sub_1");
  Invoice("sub_1", 0, 100, {extraLine(billing::kLinePlanSetup), extraLine(billing::kLinePlanRecurrent)});
  Invoice("sub_1", 100, 200, {extraLine(billing::kLinePlanRecurrent)});
  Invoice("sub_1", 200, 300, {usageLine()});

  // The longer key shows that keys are compared whole, not by prefix; without a setup line the
  // claim returns before its first query.
  EXPECT_TRUE(ClaimSends("sub_1", {kRecurrent, {"plan.setupx", 1, 1, 1}}).empty());
  EXPECT_TRUE(ClaimSends("sub_1", {}).empty());

  // The flag, the invoices, then the first invoice's lines, which already
  // answer; nothing is written.
  std::vector<std::string> sent = ClaimSends("sub_1", {kSetup});
  // Reading the lines of all three invoices would make five queries; stopping at the first hit
  // leaves three.
  int lines = 0;
  for (const std::string& s : sent) {
    EXPECT_TRUE(s.starts_with("SELECT")) << s;
    if (s.find("FROM invoice_lines") != std::string::npos) ++lines;
  }
  EXPECT_EQ(sent.size(), 3u);
  EXPECT_EQ(lines, 1);
}

}  // namespace
}  // namespace quarnel::invoicing
