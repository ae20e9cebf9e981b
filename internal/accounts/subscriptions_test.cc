/*
 * Runs the subscription and hold reads against a test database seeded by two insert helpers, and
 * checks the hold precedence rule and the JSON encoding without one. The database tests seed rows
 * through conn(), then read them inside On, which borrows a connection from the store. Most of
 * them also ask for a subscription that was never inserted, because absence is reported
 * differently from one function to the next.
 */
#include "accounts/store.h"

#include <algorithm>

#include "dovrin-db-clients/literal.h"
#include "store/cells.h"
#include "store/store.h"
#include "testing/engine_db.h"

namespace quarnel::accounts {
namespace {

using dovrindb::Lit;

// Callbacks given to On return an Error, so they must use EXPECT macros: a failing ASSERT is a
// plain return, which does not compile there.
class SubscriptionsTest : public quarnel::testing::StoreDbTest {
 protected:
  // Plan "plan_1", revision 3, currency USD and trial end 99 are fixed here, and the tests below
  // expect those values back.
  void Sub(const std::string& id, const std::string& owner, const std::string& payer, int64_t billed = 1) {
    Error err = conn().Exec(
        ctx_, Format("INSERT INTO subscriptions (sub_id, owner_org, payer_org, plan_id, plan_revision, currency, "
                     "status, billed, trial_ends_at) VALUES (%s,%s,%s,'plan_1',3,'USD','active',%d,99)",
                     Lit(id), Lit(owner), Lit(payer), billed));
    ASSERT_TRUE(err.ok()) << err.message();
  }
  // hold_key has to be joined as holdByKey joins it, or the lookup would miss the row. No
  // subscription row is needed for a hold.
  void Hold(const std::string& sub, const std::string& cls, int64_t active) {
    Error err =
        conn().Exec(ctx_, Format("INSERT INTO subscription_holds (hold_id, sub_id, hold_class, hold_key, actor, "
                                 "reason, active) VALUES (%s,%s,%s,%s,'billing','late',%d)",
                                 Lit("hold_" + sub + cls), Lit(sub), Lit(cls), Lit(sub + ":" + cls), active));
    ASSERT_TRUE(err.ok()) << err.message();
  }
  // Runs f, which checks what it reads, on one of the store's connections.
  template <typename F>
  void On(F&& f) {
    Error err = st_->WithConn(ctx_, std::forward<F>(f));
    EXPECT_TRUE(err.ok()) << err.message();
  }
};

TEST_F(SubscriptionsTest, OrganisationsOfASubscription) {
  // An empty payer leaves org_own paying, while sub_resold has a payer apart from its owner.
  Sub("sub_direct", "org_own", "");
  Sub("sub_resold", "org_cust", "org_res");
  On([&](dovrindb::Conn& c) -> Error {
    // value_or("?") turns a failed read into text no organisation has, so the comparison fails
    // instead of dereferencing an error.
    EXPECT_EQ(payerOrgOf(ctx_, c, "sub_direct").value_or("?"), "org_own");
    EXPECT_EQ(payerOrgOf(ctx_, c, "sub_resold").value_or("?"), "org_res");
    EXPECT_TRUE(Is(payerOrgOf(ctx_, c, "sub_gone").error(), store::ErrNoSuchSubscription));
    EXPECT_TRUE(Is(subCurrency(ctx_, c, "sub_gone").error(), store::ErrNoSuchSubscription));
    EXPECT_EQ(subCurrency(ctx_, c, "sub_direct").value_or("?"), "USD");

    // subInfo treats a missing subscription as a success with Found false, where payerOrgOf above
    // returns an error.
    auto missing = subInfo(ctx_, c, "sub_gone");
    EXPECT_TRUE(missing.ok());
    EXPECT_FALSE(missing->Found);
    auto info = subInfo(ctx_, c, "sub_resold");
    EXPECT_TRUE(info.ok() && info->Found);
    EXPECT_EQ(info->OwnerOrg, "org_cust");
    EXPECT_EQ(info->PlanID, "plan_1");
    EXPECT_EQ(info->PlanRevision, 3);
    EXPECT_EQ(info->TrialEndsAt, 99);
    EXPECT_TRUE(info->Billed);

    EXPECT_EQ(ownerOrgOf(ctx_, c, "sub_resold"), "org_cust");
    EXPECT_EQ(ownerOrgOf(ctx_, c, "sub_gone"), "");
    EXPECT_EQ(ownerOrgOf(ctx_, c, ""), "");
    return Error();
  });
}

// The subscriptions an organisation pays: payerOrgOf's rule read the other
// way, an empty or absent payer leaving the owner paying.
TEST_F(SubscriptionsTest, SubscriptionsPaidBy) {
  // Four ways to relate owner and payer: nobody stored, the owner itself, org_own paying for
  // another's subscription, and another paying for org_own's. Only the last must be left out of
  // org_own's list.
  Sub("sub_direct", "org_own", "");
  Sub("sub_self", "org_own", "org_own");
  Sub("sub_resold", "org_cust", "org_own");
  Sub("sub_away", "org_own", "org_res");
  // Leaves payer_org out of the insert, to cover an absent payer beside the empty one in
  // sub_direct.
  Error err = conn().Exec(ctx_, "INSERT INTO subscriptions (sub_id, owner_org) VALUES ('sub_null','org_own')");
  ASSERT_TRUE(err.ok()) << err.message();
  On([&](dovrindb::Conn& c) -> Error {
    auto own = subscriptionsPaidBy(ctx_, c, "org_own");
    EXPECT_TRUE(own.ok());
    std::vector<std::string> got = own.value_or({});
    // The reads have no ORDER BY, so the order is not part of the result.
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, (std::vector<std::string>{"sub_direct", "sub_null", "sub_resold", "sub_self"}));
    // Cross-check: each subscription listed must name org_own when asked for its payer.
    for (const std::string& sub : got) EXPECT_EQ(payerOrgOf(ctx_, c, sub).value_or("?"), "org_own") << sub;
    EXPECT_EQ(subscriptionsPaidBy(ctx_, c, "org_res").value_or({}), (std::vector<std::string>{"sub_away"}));
    // org_cust owns sub_resold but does not pay for it. The "?" fallback makes a failed read show
    // up as a non-empty list.
    EXPECT_TRUE(subscriptionsPaidBy(ctx_, c, "org_cust").value_or({"?"}).empty());
    return Error();
  });
}

TEST_F(SubscriptionsTest, BilledOnlyForOne) {
  // Any value other than 1, here 2, must read as not billed.
  Sub("sub_two", "org_a", "", 2);
  auto info = st_->WithConn(ctx_, [&](dovrindb::Conn& c) { return subInfo(ctx_, c, "sub_two"); });
  ASSERT_TRUE(info.ok() && info->Found);
  EXPECT_FALSE(info->Billed);
}

TEST_F(SubscriptionsTest, RowStatusAndHolds) {
  Sub("sub_1", "org_a", "");
  Hold("sub_1", "billing", 1);
  Hold("sub_1", "abuse", 0);
  // Belongs to another subscription, so a count that ignored sub_id would give 2 instead of 1.
  Hold("sub_other", "billing", 1);
  On([&](dovrindb::Conn& c) -> Error {
    auto row = subscriptionRow(ctx_, c, "sub_1");
    EXPECT_TRUE(row.ok() && row->Found);
    EXPECT_FALSE(row->Xid.empty());
    EXPECT_GT(row->Rev, 0);
    EXPECT_EQ(row->Status, "active");
    EXPECT_FALSE(subscriptionRow(ctx_, c, "sub_gone")->Found);
    EXPECT_EQ(subscriptionStatus(ctx_, c, "sub_1")->Text, "active");
    EXPECT_FALSE(subscriptionStatus(ctx_, c, "sub_gone")->Found);

    // A cleared hold keeps its row and is not counted.
    EXPECT_EQ(activeHoldCount(ctx_, c, "sub_1").value_or(-1), 1);
    // Falling back to -1 keeps a failed query apart from a true count of 0.
    EXPECT_EQ(activeHoldCount(ctx_, c, "sub_gone").value_or(-1), 0);
    auto billing = holdByKey(ctx_, c, "sub_1", "billing");
    EXPECT_TRUE(billing.ok() && billing->Found && billing->Active);
    EXPECT_EQ(billing->Reason, "late");
    // An inactive hold is found all the same; only a class that never had a row, such as
    // "security" below, is not.
    auto abuse = holdByKey(ctx_, c, "sub_1", "abuse");
    EXPECT_TRUE(abuse.ok() && abuse->Found);
    EXPECT_FALSE(abuse->Active);
    EXPECT_FALSE(holdByKey(ctx_, c, "sub_1", "security")->Found);
    return Error();
  });
}

TEST_F(SubscriptionsTest, SubEventCarriesTheOwner) {
  // Owner and payer differ, so the check on org_id shows that the event carries the owner.
  Sub("sub_1", "org_a", "org_p");
  // The inserts take their time from this clock, which is why occurred_at must be 1234.
  clock_.Set(1234);
  On([&](dovrindb::Conn& c) -> Error {
    // Both statements are built first, each with its own owner lookup, and then run together. The
    // event for the unknown subscription is still written.
    EXPECT_TRUE(
        c.Atomic(ctx_, {subEvent(ctx_, c, clock_, "subscription.activated", "sub_1", "staff", {{"from", "signup"}}),
                        subEvent(ctx_, c, clock_, "subscription.activated", "sub_gone", "staff")})
            .ok());
    return Error();
  });
  auto rs = conn().Query(ctx_,
                         "SELECT aggregate, aggregate_id, actor, org_id, data, occurred_at FROM events WHERE "
                         "event_type='subscription.activated'");
  ASSERT_TRUE(rs.ok());
  // Must stop the test on a mismatch, as the maps below are filled from exactly these rows.
  ASSERT_EQ(rs->Rows.size(), 2u);
  // Keyed by aggregate id, so the order of the rows does not matter.
  std::map<std::string, std::string> org_of, data_of;
  for (const dovrindb::Row& r : rs->Rows) {
    EXPECT_EQ(store::cellText(r[0]), "subscription");
    EXPECT_EQ(store::cellText(r[2]), "staff");
    EXPECT_EQ(dovrindb::AsInt64(r[5]), 1234);
    org_of[store::cellText(r[1])] = store::cellText(r[3]);
    data_of[store::cellText(r[1])] = store::cellText(r[4]);
  }
  EXPECT_EQ(org_of["sub_1"], "org_a");
  // A key missing from the map would also give ""; the data check for sub_gone, which expects
  // "{}", tells the two apart.
  EXPECT_EQ(org_of["sub_gone"], "");
  EXPECT_EQ(data_of["sub_1"], R"({"from":"signup"})");
  EXPECT_EQ(data_of["sub_gone"], "{}");
}

TEST(HoldRuleTest, ClassesByAuthorities) {
  // Rows are hold classes, columns authorities, both in this order: '.'
  // allowed, 'P' authority too low, 'U' unknown class.
  const std::vector<std::string> names = {"security", "abuse", "billing", "reseller", "voluntary", "Billing", ""};
  const std::vector<std::string> want = {
      ".PPPPPP",  // security
      "..PPPPP",  // abuse
      "...PPPP",  // billing
      "....PPP",  // reseller
      ".....PP",  // voluntary
      "UUUUUUU",  // Billing: classes are exact
      "UUUUUUU",  // empty
  };
  for (size_t i = 0; i < names.size(); ++i) {
    for (size_t j = 0; j < names.size(); ++j) {
      SCOPED_TRACE(names[i] + " by " + names[j]);
      // Row is the class, column the authority: want[2][1] is '.', as abuse may act on a billing
      // hold, and want[1][2] is 'P', as billing may not act on an abuse hold.
      Error err = checkHoldAuthority(names[i], names[j]);
      switch (want[i][j]) {
        case '.':
          EXPECT_TRUE(err.ok()) << err.message();
          break;
        case 'P':
          EXPECT_TRUE(Is(err, store::ErrHoldPrecedence)) << err.message();
          break;
        default:
          EXPECT_TRUE(Is(err, accounts::ErrUnknownHoldClass)) << err.message();
      }
    }
  }
}

TEST(SubscriptionJsonTest, Golden) {
  Subscription s;
  s.SubID = "sub_1";
  s.OwnerOrg = "org_o";
  s.PlanID = "plan_1";
  s.PlanRevision = 2;
  s.Currency = "USD";
  s.Status = "active";
  s.Billed = 1;
  s.PeriodStart = 10;
  s.Created = 10;
  s.Updated = 11;
  // Shows which unset fields still appear: payer_org, trial_ends_at, period_end and both amounts
  // are written as empty or 0, while billed_through_ms and the three names are left out.
  EXPECT_EQ(json::Encode(s),
            R"({"sub_id":"sub_1","owner_org":"org_o","payer_org":"","plan_id":"plan_1","plan_revision":2,)"
            R"("currency":"USD","status":"active","billed":1,"trial_ends_at":0,"period_start":10,"period_end":0,)"
            R"("created":10,"updated":11,"balance_minor":0,"credit_limit_minor":0})");
  // With the optional fields set, they appear between "updated" and "balance_minor"; the text
  // comparison fixes their order too.
  s.BilledThroughMs = 20;
  s.PlanName = "Small";
  s.OwnerOrgName = "Owner";
  s.PayerOrgName = "Payer";
  s.BalanceMinor = 5;
  s.CreditLimitMinor = 6;
  EXPECT_EQ(json::Encode(s),
            R"({"sub_id":"sub_1","owner_org":"org_o","payer_org":"","plan_id":"plan_1","plan_revision":2,)"
            R"("currency":"USD","status":"active","billed":1,"trial_ends_at":0,"period_start":10,"period_end":0,)"
            R"("created":10,"updated":11,"billed_through_ms":20,"plan_name":"Small","owner_org_name":"Owner",)"
            R"("payer_org_name":"Payer","balance_minor":5,"credit_limit_minor":6})");
  SubscriptionHold h{.Class = "billing", .Actor = "billing", .Reason = "late", .Active = 1, .Created = 3};
  EXPECT_EQ(json::Encode(h), R"({"class":"billing","actor":"billing","reason":"late","active":1,"created":3})");
}

}  // namespace
}  // namespace quarnel::accounts
