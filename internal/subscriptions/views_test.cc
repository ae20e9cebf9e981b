/*
 * Tests the row scan and the comparison on plain values, then the list, summary and detail against
 * a test database. Rows are inserted directly, so each case controls statuses, times and missing
 * columns. A recording store counts the statements sent or refuses those that contain a given
 * text, which shows what a page costs and which failed reads the detail survives.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "base/format.h"
#include "base/json.h"
#include "billing/invoices_store.h"
#include "billing/ledger_store.h"
#include "dovrin-db-clients/literal.h"
#include "subscriptions/store.h"
#include "subscriptions/testing_objects.h"
#include "subscriptions/testing_views.h"

namespace quarnel::subscriptions {
namespace {

using dovrindb::Lit;
using testing::SubRow;

// Joins the ids in the order given, so one string comparison checks both which rows came back and
// their order.
std::string Ids(const std::vector<accounts::Subscription>& subs) {
  std::string out;
  for (const auto& s : subs) out += (out.empty() ? "" : ",") + s.SubID;
  return out;
}

// Each cell holds a different value within its type, except for the two small flags and revisions,
// so a swapped pair of columns shows up in the joined text or the number list.
TEST(ScanSubscription, NeedsThirteenCellsAndReadsAFourteenth) {
  dovrindb::Row row = {std::string("sub_1"), std::string("org_o"), std::string("org_p"),  std::string("plan_1"),
                       int64_t{2},           std::string("USD"),   std::string("active"), int64_t{1},
                       int64_t{10},          int64_t{20},          int64_t{30},           int64_t{40},
                       int64_t{50}};
  auto s = scanSubscription(row);
  ASSERT_TRUE(s.has_value());
  EXPECT_EQ(s->SubID + "/" + s->OwnerOrg + "/" + s->PayerOrg + "/" + s->PlanID + "/" + s->Currency + "/" + s->Status,
            "sub_1/org_o/org_p/plan_1/USD/active");
  EXPECT_EQ(std::vector<int64_t>({s->PlanRevision, s->Billed, s->TrialEndsAt, s->PeriodStart, s->PeriodEnd, s->Created,
                                  s->Updated, s->BilledThroughMs}),
            std::vector<int64_t>({2, 1, 10, 20, 30, 40, 50, 0}));
  // Thirteen cells left BilledThroughMs at 0 above; one more cell fills it.
  row.push_back(int64_t{60});
  EXPECT_EQ(scanSubscription(row)->BilledThroughMs, 60);
  // Twelve is one cell below the minimum, so this pins the exact limit.
  row.resize(12);
  EXPECT_FALSE(scanSubscription(row).has_value());
}

// Covers each kind of key directly, since the list test below sees them only through the final
// order.
TEST(CompareSubscriptions, TextKeysIgnoreCaseCreatedIsNumericOthersEqual) {
  accounts::Subscription a, b;
  // The ids differ in ASCII case and in a two-byte letter's case, so folding only A to Z would not
  // make them equal.
  a.SubID = "SUB_\xC5\x81";  // SUB_Ł
  b.SubID = "sub_\xC5\x82";  // sub_ł
  a.Status = "Active";
  b.Status = "trialing";
  // 9 and 10 would come out the other way round if they were compared as text.
  a.Created = 9;
  b.Created = 10;
  EXPECT_EQ(compareSubscriptions("sub", a, b), 0);
  EXPECT_EQ(compareSubscriptions("status", a, b), -1);
  EXPECT_EQ(compareSubscriptions("status", b, a), 1);
  EXPECT_EQ(compareSubscriptions("created", a, b), -1);
  // Neither an empty nor an unsupported key is an error; both call the rows equal.
  EXPECT_EQ(compareSubscriptions("", a, b), 0);
  EXPECT_EQ(compareSubscriptions("plan", a, b), 0);
}

// Seeds what SubRow's defaults refer to, org_a and plan_a at revision 1, so a test sets only the
// fields it is about.
class ViewsTest : public testing::ViewsDbTest {
 protected:
  void SetUp() override {
    // The base set-up comes first, as Org and Plan write through its connection.
    ViewsDbTest::SetUp();
    Org("org_a", "Acme");
    Org("org_b", "Beta");
    Plan("plan_a", "Pro");
  }
};

// Runs one table of queries over six rows, checking the page's ids and the total, which counts all
// matches and not just the page.
TEST_F(ViewsTest, ListFiltersOrdersAndPages) {
  Sub({.ID = "sub_a", .Owner = "org_a", .Status = "active", .Created = 1000});
  Sub({.ID = "sub_b", .Owner = "org_a", .Status = "trialing", .Created = 2000});
  // sub_c and sub_d share 3000 to force the tie rule: sub_d, the larger id, comes first even when
  // created is ascending.
  Sub({.ID = "sub_c", .Owner = "org_b", .Status = "active", .Created = 3000});
  Sub({.ID = "sub_d", .Owner = "org_b", .Status = "past_due", .Created = 3000});
  Sub({.ID = "sub_e", .Owner = "org_a", .Status = "signup", .Created = 4000});
  // The capital S would sort before every other id by bytes; under the "sub" key it must come
  // last.
  Sub({.ID = "Sub_F", .Owner = "org_b", .Status = "terminated", .Created = 500});

  // Offset plus limit overflows int64 with this value, so the bounds have to saturate: limit kHuge
  // from offset 4 gives the last two of six rows.
  constexpr int64_t kHuge = std::numeric_limits<int64_t>::max();
  const struct {
    const char* name;
    SubscriptionQuery q;
    const char* want;
    int64_t total;
  } cases[] = {
      {"no key: newest first, same millisecond larger id first", {}, "sub_e,sub_d,sub_c,sub_b,sub_a,Sub_F", 6},
      {"no key under asc: ties keep their order", {.Direction = "asc"}, "sub_e,sub_d,sub_c,sub_b,sub_a,Sub_F", 6},
      {"created: newest first", {.SortKey = "created"}, "sub_e,sub_d,sub_c,sub_b,sub_a,Sub_F", 6},
      {"created asc: oldest first, same millisecond still larger id first",
       {.SortKey = "created", .Direction = "asc"},
       "Sub_F,sub_a,sub_b,sub_d,sub_c,sub_e",
       6},
      {"status: ascending, equal statuses newest first",
       {.SortKey = "status"},
       "sub_c,sub_a,sub_d,sub_e,Sub_F,sub_b",
       6},
      {"status desc", {.SortKey = "status", .Direction = "desc"}, "sub_b,Sub_F,sub_e,sub_d,sub_c,sub_a", 6},
      {"sub: ignoring case", {.SortKey = "sub"}, "sub_a,sub_b,sub_c,sub_d,sub_e,Sub_F", 6},
      {"sub desc", {.SortKey = "sub", .Direction = "desc"}, "Sub_F,sub_e,sub_d,sub_c,sub_b,sub_a", 6},
      {"unknown direction: the key's own",
       {.SortKey = "sub", .Direction = "up"},
       "sub_a,sub_b,sub_c,sub_d,sub_e,Sub_F",
       6},
      {"a page", {.Limit = 2, .Offset = 1}, "sub_d,sub_c", 6},
      {"a sorted page from the middle", {.Limit = 2, .Offset = 3, .SortKey = "sub"}, "sub_d,sub_e", 6},
      {"limit 0: the rest", {.Limit = 0, .Offset = 2}, "sub_c,sub_b,sub_a,Sub_F", 6},
      {"offset past the total", {.Limit = 5, .Offset = 10}, "", 6},
      {"negative offset counts as 0", {.Limit = 2, .Offset = -3}, "sub_e,sub_d", 6},
      {"a huge limit saturates", {.Limit = kHuge, .Offset = 4}, "sub_a,Sub_F", 6},
      {"a huge offset", {.Limit = kHuge, .Offset = kHuge}, "", 6},
      {"status exactly", {.Status = "active"}, "sub_c,sub_a", 2},
      {"status in capitals matches nothing", {.Status = "Active"}, "", 0},
      {"window: from inside, to outside", {.CreatedFrom = 2000, .CreatedTo = 3000}, "sub_b", 1},
      {"window: open below", {.CreatedTo = 2000}, "sub_a,Sub_F", 2},
      {"window: open above", {.CreatedFrom = 3000}, "sub_e,sub_d,sub_c", 3},
      {"an owner's scope", {.OwnerOrg = "org_a"}, "sub_e,sub_b,sub_a", 3},
      {"an owner and a status", {.OwnerOrg = "org_b", .Status = "active"}, "sub_c", 1},
      {"an unknown owner", {.OwnerOrg = "org_none"}, "", 0},
  };
  // views() is built anew for each case over the same store, and the case name goes into every
  // message, since the loop hides which query failed.
  for (const auto& c : cases) {
    auto page = views().ListSubscriptions(ctx_, c.q);
    ASSERT_TRUE(page.ok()) << c.name << ": " << page.error().message();
    EXPECT_EQ(Ids(page->Items), c.want) << c.name;
    EXPECT_EQ(page->Total, c.total) << c.name;
  }

  // sub_a comes first by id. Its payer is stored as an empty string, so the joined names end in a
  // slash with nothing after it.
  auto page = views().ListSubscriptions(ctx_, {.Limit = 1, .SortKey = "sub"});
  ASSERT_TRUE(page.ok());
  ASSERT_EQ(page->Items.size(), 1u);
  const accounts::Subscription& s = page->Items[0];
  EXPECT_EQ(s.PlanName + "/" + s.OwnerOrgName + "/" + s.PayerOrgName, "Pro/Acme/");
  EXPECT_EQ(s.BalanceMinor, 0);
  EXPECT_EQ(s.CreditLimitMinor, 0);
}

// The page the list selects is the slice of a stable sort of every row by
// compareSubscriptions and the tie rules, for every key, direction and page.
TEST_F(ViewsTest, EveryPageIsTheSliceOfTheFullOrder) {
  // The fixed seed gives the same rows on every run, so a failure can be repeated.
  std::mt19937 rng(7);
  // "active" and "Active" tie once folded and so go to the tie rule; the last one starts with a
  // non-ASCII letter.
  const char* statuses[] = {"active", "Active", "trialing", "signup", "\xC5\x81odz"};
  std::vector<std::string> batch;
  std::vector<accounts::Subscription> all;
  // 120 rows share 20 creation times, so some times must repeat and the id has to decide.
  for (int i = 0; i < 120; ++i) {
    // The index at the end keeps ids unique when the random part repeats, as the order is total
    // only then. Row 3 with random number 42 becomes SUB_042_3.
    SubRow r{.ID = (i % 3 == 0 ? "SUB_" : "sub_") + testing::Padded(rng() % 1000, 3) + Format("_%d", i),
             .Status = statuses[rng() % 5],
             .Created = static_cast<int64_t>(rng() % 20)};
    batch.push_back(SubInsert(r));
    accounts::Subscription s;
    s.SubID = r.ID;
    s.Status = r.Status;
    s.Created = r.Created;
    all.push_back(s);
  }
  Batch(batch);
  for (const char* key : {"", "sub", "status", "created"}) {
    for (const char* dir : {"", "asc", "desc"}) {
      // Works out the direction separately from the code under test: only "created" without "asc"
      // is descending by default.
      const bool desc = std::string(dir) == "desc" || (std::string(dir) != "asc" && std::string(key) == "created");
      std::vector<accounts::Subscription> want = all;
      // The expected order sorts complete rows with compareSubscriptions, whereas the list sorts
      // text folded beforehand; the two must agree.
      std::stable_sort(want.begin(), want.end(), [&](const auto& a, const auto& b) {
        const int c = compareSubscriptions(key, a, b);
        if (c != 0) return desc ? c > 0 : c < 0;
        if (a.Created != b.Created) return a.Created > b.Created;
        return a.SubID > b.SubID;
      });
      // The start, a page from the middle, and the very last row: 119 + 25 passes the end, so the
      // slice is cut at 120.
      for (int64_t offset : {0, 37, 119}) {
        auto page = views().ListSubscriptions(ctx_, {.Limit = 25, .Offset = offset, .SortKey = key, .Direction = dir});
        ASSERT_TRUE(page.ok());
        std::vector<accounts::Subscription> slice(want.begin() + offset,
                                                  want.begin() + std::min<int64_t>(offset + 25, 120));
        EXPECT_EQ(Ids(page->Items), Ids(slice)) << key << " " << dir << " " << offset;
      }
    }
  }
}

// Lists the same page size over 50 and then 5000 rows and expects equal statement counts; a lookup
// for each row of the table would raise the second.
TEST_F(ViewsTest, NamesAreResolvedForThePageOnly) {
  for (int o = 0; o < 10; ++o) Org(Format("org_%d", o), Format("Org %d", o));
  auto insert = [&](int from, int to) {
    std::vector<std::string> batch;
    for (int i = from; i < to; ++i) {
      batch.push_back(
          SubInsert({.ID = "sub_" + testing::Padded(i, 5), .Owner = Format("org_%d", i % 10), .Created = 1000 + i}));
      // Sends at 500 rows or at the last one, so a short final batch isn't lost: rows 50 to 4999
      // go as nine batches of 500 and one of 450.
      if (batch.size() == 500 || i + 1 == to) {
        Batch(batch);
        batch.clear();
      }
    }
  };
  // Builds new objects over a new recording store each time, so the second count gains nothing
  // from what the first had loaded.
  auto statements = [&] {
    auto rec = Recording();
    auto page = subscriptions::testing::SubscriptionObjects(*rec).views.ListSubscriptions(ctx_, {.Limit = 25});
    EXPECT_TRUE(page.ok());
    EXPECT_EQ(page->Items.size(), 25u);
    // Newest first puts row 49, later row 4999, on top; both belong to org_9. This proves that
    // names were filled in, not skipped to save statements.
    EXPECT_EQ(page->Items[0].OwnerOrgName, "Org 9");
    return sent_.size();
  };
  insert(0, 50);
  const size_t of_50 = statements();
  insert(50, 5000);
  const size_t of_5000 = statements();
  EXPECT_EQ(of_5000, of_50);
  // The ceiling also catches a lookup for each of the 25 rows, which the equality above would
  // miss.
  EXPECT_LE(of_50, 4u) << "the rows, the plans with their groups, the organisations";
}

// "paused" has no counter of its own, so it shows that an unlisted status still counts in the
// total.
TEST_F(ViewsTest, SummaryCountsTheSevenStatusesAndTheWindow) {
  const char* statuses[] = {
      "signup",     "trialing", "active", "active", "past_due", "suspended", "cancellation_scheduled",
      "terminated", "paused"};
  // The nine rows lie 1000 apart from 1000 to 9000, so the active ones fall at 3000 and 4000 and a
  // window's bounds can sit exactly on a row.
  int64_t created = 1000;
  for (const char* st : statuses) {
    Sub({.ID = Format("sub_%d", created), .Status = st, .Created = created});
    created += 1000;
  }
  Sub({.ID = "sub_other_owner", .Owner = "org_b", .Status = "active", .Created = 5000});
  // Leaves created unset, which reads as 0; SubInsert can't do this, as it always writes a time.
  Exec("INSERT INTO subscriptions (sub_id, owner_org, status) VALUES ('sub_undated', 'org_b', 'active')");

  auto all = views().SubscriptionSummary(ctx_, "", 0, 0);
  ASSERT_TRUE(all.ok()) << all.error().message();
  // Nine rows of org_a and two of org_b make 11. The counters add up to 10, the missing one being
  // "paused"; the four active are two from each owner.
  EXPECT_EQ(json::Encode(*all),
            R"({"total":11,"signup":1,"trialing":1,"active":4,"past_due":1,"suspended":1,"cancelling":1,)"
            R"("terminated":1})");

  const struct {
    const char* name;
    const char* owner;
    int64_t from, to;
    int64_t total, active;
  } cases[] = {
      {"an owner", "org_a", 0, 0, 9, 2},
      {"from inside, to outside", "", 3000, 5000, 2, 2},
      {"to only: an undated row reads as 0, inside", "org_b", 0, 6000, 2, 2},
      {"from only: an undated row is outside", "org_b", 1, 0, 1, 1},
      {"an empty window", "", 10000, 10000, 0, 0},
  };
  // From 3000 to 5000 takes in 3000 and leaves out both rows at 5000, so the lower bound is
  // inclusive and the upper one exclusive.
  for (const auto& c : cases) {
    auto sum = views().SubscriptionSummary(ctx_, c.owner, c.from, c.to);
    ASSERT_TRUE(sum.ok()) << c.name;
    EXPECT_EQ(sum->Total, c.total) << c.name;
    EXPECT_EQ(sum->Active, c.active) << c.name;
  }

  // The list keeps the same undated row under the same window.
  auto list = views().ListSubscriptions(ctx_, {.OwnerOrg = "org_b", .CreatedTo = 6000});
  ASSERT_TRUE(list.ok());
  // The undated row comes last because its 0 is older than 5000.
  EXPECT_EQ(Ids(list->Items), "sub_other_owner,sub_undated");

  // The store and the objects are temporaries that last until the end of this statement, so the
  // call has to stay in it.
  auto failed = subscriptions::testing::SubscriptionObjects(*Recording("FROM subscriptions"))
                    .views.SubscriptionSummary(ctx_, "", 0, 0);
  // A refused read must surface as an error and not as a summary of zeros.
  EXPECT_FALSE(failed.ok());
}

// Not found is told apart from failure: the result is ok and the optional inside it is empty.
TEST_F(ViewsTest, DetailOfAnUnknownSubscriptionIsNotFound) {
  auto d = views().SubscriptionByID(ctx_, "sub_missing");
  ASSERT_TRUE(d.ok()) << d.error().message();
  EXPECT_FALSE(d->has_value());
}

// Compares the whole encoded detail, so a key that should be left out, such as the interval, fails
// the test if it appears.
TEST_F(ViewsTest, DetailOfANeverBilledSubscriptionWithoutIntervalLeavesBothOut) {
  // Owner and payer differ here, so swapped names would show as Beta and Acme.
  Sub({.ID = "sub_new", .Owner = "org_a", .Payer = "org_b", .Status = "signup", .Created = 1000});
  auto d = views().SubscriptionByID(ctx_, "sub_new");
  ASSERT_TRUE(d.ok()) << d.error().message();
  ASSERT_TRUE(d->has_value());
  EXPECT_EQ(json::Encode(**d),
            R"({"subscription":{"sub_id":"sub_new","owner_org":"org_a","payer_org":"org_b","plan_id":"plan_a",)"
            R"("plan_revision":1,"currency":"USD","status":"signup","billed":1,"trial_ends_at":0,"period_start":0,)"
            R"("period_end":0,"created":1000,"updated":1000,"plan_name":"Pro","balance_minor":0,)"
            R"("credit_limit_minor":0},"entitlements":[],"holds":[],"invoices":[],"balance_minor":0,)"
            R"("owner_org_name":"Acme","payer_org_name":"Beta"})");
}

// Each part has a row that must be told apart: an inactive hold, an entitlement of the owner,
// invoices without a readable party, and another subscription's charge.
TEST_F(ViewsTest, DetailShowsHoldsEntitlementsInvoicesBalanceAndInterval) {
  Sub({.ID = "sub_1", .Owner = "org_a", .Payer = "org_a", .Created = 1000});
  // SubInsert doesn't write these two columns, so they are set afterwards.
  Exec(
      "UPDATE subscriptions SET billed_through_ms=5000, "
      "interval_json='{\"unit\":\"year\",\"size\":1,\"recurrent_discount_percent\":10}' WHERE sub_id='sub_1'");
  // hold_2 is inactive but still expected in the detail; ent_org has the same resource key as
  // ent_sub but belongs to the organisation, so it must stay out.
  Batch({
      "INSERT INTO subscription_holds (hold_id, sub_id, hold_class, hold_key, actor, reason, active, created, "
      "updated) VALUES ('hold_1','sub_1','billing','sub_1:billing','billing','overdue',1,10,10)",
      "INSERT INTO subscription_holds (hold_id, sub_id, hold_class, hold_key, actor, reason, active, created, "
      "updated) VALUES ('hold_2','sub_1','abuse','sub_1:abuse','staff','cleared',0,20,30)",
      "INSERT INTO entitlements (ent_id, subject_type, subject_id, resource_key, max_qty, reserved_qty, "
      "enforcement, status, created, updated) VALUES ('ent_sub','subscription','sub_1','core.sites',5,0,'hard',"
      "'active',1,1)",
      "INSERT INTO entitlements (ent_id, subject_type, subject_id, resource_key, max_qty, reserved_qty, "
      "enforcement, status, created, updated) VALUES ('ent_org','organization','org_a','core.sites',9,0,'hard',"
      "'active',1,1)",
  });
  // An empty party, text that isn't JSON, and a valid party. The first two must leave the party
  // fields blank without failing the detail.
  const struct {
    const char* party_json;
  } invoices[] = {{""}, {"{not json"}, {R"({"billed_to":{"org_id":"org_a","name":"Acme then"}})"}};
  for (const auto& inv : invoices) {
    // The invoice is inserted first and its party overwritten by the id the insert returned, which
    // allows text the normal path may not write.
    billing::RowInsert ins = billing::invoiceInsert("sub_1", "USD", 100, 200, 1500, clock_.NowMillis());
    Exec(ins.Statement);
    Exec(Format("UPDATE invoices SET party_json=%s WHERE invoice_id=%s", Lit(inv.party_json), Lit(ins.ID)));
  }
  // The balance is the sum of this subscription's entries, 1500 - 400 = 1100; the 999 belongs to
  // sub_other, and the three invoices of 1500 don't count by themselves.
  Batch({billing::ledgerInsert({"sub_1", "charge", "inv_x", 1500, "USD", "org_a", std::nullopt}, clock_),
         billing::ledgerInsert({"sub_1", "payment", "inv_x", -400, "USD", "org_a", std::nullopt}, clock_),
         billing::ledgerInsert({"sub_other", "charge", "inv_y", 999, "USD", "org_a", std::nullopt}, clock_)});

  auto got = views().SubscriptionByID(ctx_, "sub_1");
  ASSERT_TRUE(got.ok()) << got.error().message();
  ASSERT_TRUE(got->has_value());
  const SubscriptionDetail& d = **got;
  ASSERT_EQ(d.Holds.size(), 2u);
  EXPECT_EQ(json::Encode(d.Holds),
            R"([{"class":"billing","actor":"billing","reason":"overdue","active":1,"created":10},)"
            R"({"class":"abuse","actor":"staff","reason":"cleared","active":0,"created":20}])");
  ASSERT_EQ(d.Entitlements.size(), 1u);
  EXPECT_EQ(d.Entitlements[0].EntID, "ent_sub");
  ASSERT_EQ(d.Invoices.size(), 3u);
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(d.Invoices[i].PayerOrg + d.Invoices[i].OwnerOrg + d.Invoices[i].PayerOrgName, "") << i;
    EXPECT_FALSE(d.Invoices[i].BilledTo.has_value()) << i;
  }
  // The stored party's name wins over the organisation's present one, "Acme", so an invoice keeps
  // the name it was issued under.
  EXPECT_EQ(d.Invoices[2].PayerOrgName, "Acme then");
  EXPECT_EQ(d.BalanceMinor, 1100);
  EXPECT_EQ(d.BilledThroughMs, 5000);
  // This copy comes from the subscription's own row, the one above from a separate read.
  EXPECT_EQ(d.Subscription.BilledThroughMs, 5000);
  EXPECT_EQ(d.OwnerOrgName, "Acme");
  EXPECT_EQ(d.PayerOrgName, "Acme");
  // The detail puts the organisation names beside the subscription, not inside it, unlike the
  // list.
  EXPECT_EQ(d.Subscription.OwnerOrgName, "");
  ASSERT_TRUE(d.Interval.has_value());
  EXPECT_EQ(json::Encode(*d.Interval), R"({"unit":"year","size":1,"recurrent_discount_percent":10})");
}

// Refuses one statement at a time. Losing the subscription row itself or any of the four reads
// after it fails the detail; losing names or the separate billed-through read does not.
TEST_F(ViewsTest, DetailFailsOnItsFourReadsButNeverOnNames) {
  Sub({.ID = "sub_1", .Owner = "org_a", .Payer = "org_b"});
  Exec("UPDATE subscriptions SET billed_through_ms=5000 WHERE sub_id='sub_1'");
  // Two of the statements read the same table, so the texts name their first columns to refuse one
  // without the other.
  const struct {
    const char* refused;
    bool fails;
  } cases[] = {
      {"FROM entitlements", true},     {"FROM subscription_holds", true},        {"FROM invoices", true},
      {"FROM financial_ledger", true}, {"SELECT sub_id, owner_org", true},       {"FROM plans", false},
      {"FROM organizations", false},   {"SELECT billed_through_ms FROM", false},
  };
  for (const auto& c : cases) {
    // Kept in a variable so that the store outlives the objects built over it on the next line.
    auto rec = Recording(c.refused);
    auto d = subscriptions::testing::SubscriptionObjects(*rec).views.SubscriptionByID(ctx_, "sub_1");
    if (c.fails) {
      ASSERT_FALSE(d.ok()) << c.refused;
      // The store's own message must come through unchanged, which also shows that the refusal,
      // and nothing else, caused the failure.
      EXPECT_EQ(d.error().message(), "refused by the test") << c.refused;
      continue;
    }
    ASSERT_TRUE(d.ok()) << c.refused << ": " << d.error().message();
    ASSERT_TRUE(d->has_value()) << c.refused;
    const SubscriptionDetail& got = **d;
    // True for the plans and organizations cases, where the separate billed-through read still
    // works and gives 5000; when that read is the refused one, the detail's value stays 0.
    const bool names_refused = std::string(c.refused) != "SELECT billed_through_ms FROM";
    EXPECT_EQ(got.BilledThroughMs, names_refused ? 5000 : 0) << c.refused;
    // Holds in all three surviving cases, since this value arrives with the subscription row.
    EXPECT_EQ(got.Subscription.BilledThroughMs, 5000) << c.refused;
  }
  auto no_plan =
      subscriptions::testing::SubscriptionObjects(*Recording("FROM plans")).views.SubscriptionByID(ctx_, "sub_1");
  ASSERT_TRUE(no_plan.ok() && no_plan->has_value());
  // The two lookups fail independently: without plans the organisation names are still filled in,
  // and below, without organisations, the plan name is.
  EXPECT_EQ((*no_plan)->Subscription.PlanName, "");
  EXPECT_EQ((*no_plan)->OwnerOrgName, "Acme");
  auto no_orgs = subscriptions::testing::SubscriptionObjects(*Recording("FROM organizations"))
                     .views.SubscriptionByID(ctx_, "sub_1");
  ASSERT_TRUE(no_orgs.ok() && no_orgs->has_value());
  EXPECT_EQ((*no_orgs)->Subscription.PlanName, "Pro");
  EXPECT_EQ((*no_orgs)->OwnerOrgName + (*no_orgs)->PayerOrgName, "");
}

}  // namespace
}  // namespace quarnel::subscriptions
