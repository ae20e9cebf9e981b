/*
 * Checks the draft arithmetic case by case: peak usage over a window, pricing by terms and tariff,
 * late-usage differences, totals, and the rating contract's bytes and errors. Small builders fill
 * plain structs and the functions are called directly, with no database or extension behind them.
 * The peak cases share the window [100, 200), so an interval's times read as positions against it.
 * Refusals are matched by error identity through Is, and exact text is compared for the rating
 * errors, whose messages name the resource.
 */
#include "invoicing/draft_pricing.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "store/errors.h"

namespace quarnel::invoicing {
namespace {

constexpr int64_t kMax = std::numeric_limits<int64_t>::max();

// An interval of ent_1/core.nodes; closed 0 means still open.
UsageInterval Iv(int64_t opened, int64_t closed, int64_t qty = 1, std::string ent = "ent_1",
                 std::string key = "core.nodes") {
  UsageInterval u;
  u.EntitlementID = std::move(ent);
  u.ResourceKey = std::move(key);
  u.Qty = qty;
  u.OpenedMs = opened;
  u.ClosedMs = closed;
  // State follows from closed, so a case cannot describe an open interval that has a closing time.
  u.State = closed == 0 ? "open" : "closed";
  return u;
}

// The period [100, 200).
TEST(PeakUsage, HighestTotalOpenAtOneMoment) {
  // 2 open until 151 and 3 open from 150 are both open in [150, 151), so the peak is 5; 3 until
  // 150 and 2 from 150 never overlap, so it is 3. An interval that only touches a boundary gives
  // no pair at all, not a pair of quantity 0.
  const struct {
    const char* name;
    std::vector<UsageInterval> intervals;
    std::vector<int64_t> want;  // one quantity per pair; empty: no pair
  } cases[] = {
      {"one interval across the period", {Iv(50, 0)}, {1}},
      {"closed and reopened inside", {Iv(50, 150), Iv(150, 0)}, {1}},
      {"paused, then resumed later", {Iv(110, 120), Iv(130, 140)}, {1}},
      {"two at once", {Iv(50, 0), Iv(120, 180)}, {2}},
      {"3 then 2 in turn", {Iv(100, 150, 3), Iv(150, 200, 2)}, {3}},
      {"2 then 3 overlapping a moment", {Iv(100, 151, 2), Iv(150, 0, 3)}, {5}},
      {"ending exactly at the start", {Iv(50, 100)}, {}},
      {"opening exactly at the end", {Iv(200, 0)}, {}},
      {"mostly before the period counts whole", {Iv(0, 101, 4)}, {4}},
      {"one closing inside, one running on", {Iv(10, 150, 2), Iv(20, 0, 1)}, {3}},
  };
  for (const auto& c : cases) {
    auto got = peakUsage(c.intervals, 100, 200);
    ASSERT_TRUE(got.ok()) << c.name << ": " << got.error().message();
    // The cases keep Iv's default entitlement and resource, so at most one pair comes back and its
    // quantity is enough to compare.
    std::vector<int64_t> qty;
    for (const UsagePair& p : *got) qty.push_back(p.Qty);
    EXPECT_EQ(qty, c.want) << c.name;
  }
}

TEST(PeakUsage, PairsInFirstOccurrenceAndOpenedByFilter) {
  // ent_b comes first although ent_a sorts before it, and its two intervals add up to 1 + 5 = 6.
  // ent_a's ext.db stays a pair of its own: the entitlement is part of the identity.
  const std::vector<UsageInterval> ivs = {Iv(10, 0, 1, "ent_b", "ext.db"), Iv(20, 0, 2, "ent_a", "core.nodes"),
                                          Iv(30, 0, 5, "ent_b", "ext.db"), Iv(150, 0, 7, "ent_a", "ext.db")};
  auto all = peakUsage(ivs, 100, 200);
  ASSERT_TRUE(all.ok());
  EXPECT_EQ(*all, (std::vector<UsagePair>{{"ent_b", "ext.db", 6}, {"ent_a", "core.nodes", 2}, {"ent_a", "ext.db", 7}}));

  // The cutoff is inclusive: the interval opened at 20 counts, those opened at 30 and 150 do not.
  // So ent_b falls from 6 to 1 and ent_a's ext.db disappears.
  auto seen = peakUsage(ivs, 100, 200, 20);
  ASSERT_TRUE(seen.ok());
  EXPECT_EQ(*seen, (std::vector<UsagePair>{{"ent_b", "ext.db", 1}, {"ent_a", "core.nodes", 2}}));
}

TEST(PeakUsage, TotalOutsideInt64IsRefused) {
  // Both are open when the window starts, so the peak would be kMax + 1.
  auto got = peakUsage({Iv(50, 0, kMax), Iv(60, 0, 1)}, 100, 200);
  ASSERT_FALSE(got.ok());
  EXPECT_TRUE(Is(got.error(), store::ErrInvalidPlanSpec));
}

plans::TariffAmounts Tariff(int64_t flat, int64_t unit, int64_t included = 0, bool out_of_range = false) {
  plans::TariffAmounts t;
  t.Flat = flat;
  t.UnitPrice = unit;
  t.IncludedQty = included;
  // Set here because a default TariffAmounts stands for no tariff, as the {} case below uses it.
  t.Found = true;
  t.OutOfRange = out_of_range;
  return t;
}

subscriptions::EntitlementTerms Terms(int64_t included, std::string tariff = "tariff_1") {
  subscriptions::EntitlementTerms t;
  t.IncludedQty = included;
  t.TariffID = std::move(tariff);
  return t;
}

TEST(TermsLine, IncludedQuantityAndOverage) {
  // With 7 used and 5 included the amount is 100 + 2 x 25 = 150; with the terms' 10 included only
  // the flat 100 is left. The negative price gives 100 + 7 x -10 = 30. In the last case the
  // overage is 2 x kMax, wider than int64, yet at a unit price of 0 the amount still fits.
  const plans::TariffAmounts tariff = Tariff(100, 25, 5);
  const struct {
    const char* name;
    int64_t qty, terms_included;
    plans::TariffAmounts tariff;
    int64_t want_included, want_amount;
  } cases[] = {
      {"the tariff's included when the terms say 0", 7, 0, tariff, 5, 150},
      {"the terms' own included, overage never below 0", 7, 10, tariff, 10, 100},
      {"no tariff: nothing included, nothing charged", 7, 0, {}, 0, 0},
      {"negative unit price lowers the amount", 7, 0, Tariff(100, -10), 0, 30},
      {"a wide overage fits 128 bits and int64", kMax, -kMax, Tariff(0, 0), -kMax, 0},
  };
  for (const auto& c : cases) {
    auto got = termsLine(UsagePair{"ent_1", "core.nodes", c.qty}, Terms(c.terms_included), c.tariff);
    ASSERT_TRUE(got.ok()) << c.name << ": " << got.error().message();
    EXPECT_EQ(got->IncludedQty, c.want_included) << c.name;
    EXPECT_EQ(got->AmountMinor, c.want_amount) << c.name;
    EXPECT_EQ(got->FlatMinor, c.tariff.Flat) << c.name;
    EXPECT_EQ(got->UnitPriceMinor, c.tariff.UnitPrice) << c.name;
    // The line names the terms' tariff even in the case where no tariff was found.
    EXPECT_EQ(got->TariffID, "tariff_1") << c.name;
    EXPECT_EQ(got->Qty, c.qty) << c.name;
  }
}

TEST(TermsLine, AmountsOutsideInt64AreRefused) {
  // In the first case the computed amount would be kMax, which fits, so only the OutOfRange flag
  // makes it a refusal. The last has an overage of kMax + 2 at price 1.
  const struct {
    const char* name;
    int64_t qty, included;
    plans::TariffAmounts tariff;
  } cases[] = {
      {"a tariff number held at int64's end", 1, 0, Tariff(kMax, 0, 0, true)},
      {"overage times unit price", 3, 0, Tariff(0, kMax / 2)},
      {"flat plus overage", 1, 0, Tariff(kMax, 1)},
      {"the overage itself", kMax, -2, Tariff(0, 1)},
  };
  for (const auto& c : cases) {
    auto got = termsLine(UsagePair{"ent_1", "core.nodes", c.qty}, Terms(c.included), c.tariff);
    ASSERT_FALSE(got.ok()) << c.name;
    EXPECT_TRUE(Is(got.error(), store::ErrInvalidPlanSpec)) << c.name;
  }
}

TEST(LinesTotal, ExactOrRefused) {
  auto lines = [](std::vector<int64_t> amounts) {
    std::vector<billing::InvoiceLine> out;
    for (int64_t a : amounts) {
      billing::InvoiceLine l;
      l.AmountMinor = a;
      out.push_back(l);
    }
    return out;
  };
  // The value_or default differs from the expected sum, so an error cannot pass for a result.
  EXPECT_EQ(linesTotal(lines({})).value_or(-1), 0);
  // kMax + 5 leaves int64 halfway through, but only the final sum decides: kMax - 5 is returned.
  EXPECT_EQ(linesTotal(lines({kMax, 5, -10})).value_or(-1), kMax - 5);
  EXPECT_EQ(linesTotal(lines({-300, 100})).value_or(0), -200);
  auto over = linesTotal(lines({kMax, 1}));
  ASSERT_FALSE(over.ok());
  EXPECT_TRUE(Is(over.error(), store::ErrInvalidPlanSpec));
}

TEST(LateLine, DifferenceOfQuantityAndPrice) {
  // 3 used with 1 included costs 100 + 2 x 25 = 150. The 1 seen below is covered by the included
  // quantity and costs the flat 100, so the late part is 2 units for 50.
  const billing::InvoiceLine all{.ResourceKey = "core.nodes",
                                 .EntID = "ent_1",
                                 .TariffID = "tariff_1",
                                 .Qty = 3,
                                 .FlatMinor = 100,
                                 .UnitPriceMinor = 25,
                                 .IncludedQty = 1,
                                 .AmountMinor = 150};
  billing::InvoiceLine seen = all;
  seen.Qty = 1;
  seen.AmountMinor = 100;

  auto got = lateLine(all, seen);
  ASSERT_TRUE(got.ok() && got->has_value());
  EXPECT_EQ((*got)->Qty, 2);
  EXPECT_EQ((*got)->AmountMinor, 50);
  EXPECT_EQ((*got)->FlatMinor, 0);
  EXPECT_EQ((*got)->TariffID, "tariff_1");

  // Nothing seen: the whole price, flat fee included.
  got = lateLine(all, std::nullopt);
  ASSERT_TRUE(got.ok() && got->has_value());
  EXPECT_EQ((*got)->Qty, 3);
  EXPECT_EQ((*got)->AmountMinor, 150);
  // AmountMinor is still 100 here, but a seen quantity of 0 means nothing was billed, so the full
  // 150 is due and not 50.
  seen.Qty = 0;
  got = lateLine(all, seen);
  ASSERT_TRUE(got.ok() && got->has_value());
  EXPECT_EQ((*got)->AmountMinor, 150);

  // More quantity at a lower price (a rating's own business): never below 0.
  seen.Qty = 1;
  seen.AmountMinor = 500;
  got = lateLine(all, seen);
  ASSERT_TRUE(got.ok() && got->has_value());
  // 150 - 500 is -350 and is held at 0; the line itself stays because the quantity grew by 2.
  EXPECT_EQ((*got)->AmountMinor, 0);

  // Not larger: no line.
  seen.Qty = 3;
  got = lateLine(all, seen);
  ASSERT_TRUE(got.ok());
  EXPECT_FALSE(got->has_value());
}

plans::ResourceGrant Grant(std::string config, std::vector<plans::GrantFeature> features = {}) {
  plans::ResourceGrant g;
  g.ResourceKey = "ext.db";
  g.Config.text = std::move(config);
  g.Features = std::move(features);
  return g;
}

TEST(RatingRequest, ExactBytes) {
  // The config keeps its inner space and its angle brackets, so it goes out as stored and not
  // re-encoded.
  EXPECT_EQ(ratingRequest(Grant(R"({"size": "<big>"})", {{"backup", 300}, {"ha", 0}}), 3, 100, 200, "USD"),
            R"({"config":{"size": "<big>"},"currency":"USD","features":[{"key":"backup","price_minor":300},)"
            R"({"key":"ha","price_minor":0}],"period_end":200,"period_start":100,"qty":3,"resource_key":"ext.db"})");
  EXPECT_EQ(ratingRequest(Grant(""), 0, 0, 1, "USD"),
            R"({"config":null,"currency":"USD","features":[],"period_end":1,"period_start":0,"qty":0,)"
            R"("resource_key":"ext.db"})");
}

TEST(RatingAmount, ReplyTable) {
  // A missing or null amount is a price of 0, while a reply that is not an object, or not JSON, is
  // refused. The 20-digit number lies beyond int64 and is refused too, not wrapped.
  const struct {
    const char* reply;
    int64_t want;  // -1: invalid
  } cases[] = {
      {R"({"amount_minor":0})", 0},
      {R"({"amount_minor":1250})", 1250},
      {R"({"amount_minor":5, "note":"x"})", 5},
      {"{}", 0},
      {"null", 0},
      {R"({"amount_minor":null})", 0},
      {R"({"amount_minor":1.5})", -1},
      {R"({"amount_minor":"5"})", -1},
      {R"({"amount_minor":-1})", -1},
      {R"({"amount_minor":92233720368547758070})", -1},
      {"5", -1},
      {"[]", -1},
      {"", -1},
      {"{", -1},
  };
  for (const auto& c : cases) {
    auto got = ratingAmount("ext.db", c.reply);
    if (c.want < 0) {
      ASSERT_FALSE(got.ok()) << c.reply;
      EXPECT_TRUE(Is(got.error(), ErrRatingInvalid)) << c.reply;
      EXPECT_EQ(got.error().message(), "store: extension rating for ext.db returned an invalid amount");
    } else {
      ASSERT_TRUE(got.ok()) << c.reply << ": " << got.error().message();
      EXPECT_EQ(*got, c.want) << c.reply;
    }
  }
}

TEST(RatingErrors, Texts) {
  EXPECT_EQ(ratingUnavailable("ext.db").message(),
            "store: ext.db is extension-rated but the extension is unavailable \u2014 draft again when it is back");
  const Error cause = Error::New("exthost: handle: trap");
  const Error failed = ratingFailed("ext.db", cause);
  EXPECT_EQ(failed.message(), "store: extension rating for ext.db failed: exthost: handle: trap");
  // The error matches both its cause and ErrRatingFailed, so a caller can test for either.
  EXPECT_TRUE(Is(failed, cause));
  EXPECT_TRUE(Is(failed, ErrRatingFailed));
  EXPECT_EQ(KindOf(ratingUnavailable("x")), ErrorKind::kUnavailable);
}

}  // namespace
}  // namespace quarnel::invoicing
