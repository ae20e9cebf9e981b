/*
 * Runs the credit store against rows written by the fixture's helpers and checks both the returned
 * figures and the rows left behind. The earlier tests take one writer at a time through policies,
 * admission, capture, release and quotes. The later ones force races by letting a second writer
 * commit through st_ at a chosen point in the work of a hooked store, which makes the interleaving
 * repeatable without threads. They rely on that split: the hook is set before the hooked store is
 * used, and its own writes go through st_.
 */
#include "billing/credit_store.h"

#include <gtest/gtest.h>

#include <limits>

#include "billing/ledger_store.h"
#include "billing/testing_billing.h"
#include "billing/testing_credit.h"
#include "dovrin-db-clients/errors.h"
#include "store/events.h"

namespace quarnel::billing {
namespace {

using dovrindb::Lit;
using quarnel::testing::AtFirstBatch;

// Gives the tests a sale as callers run it, plus short readers for snapshots, reservation states
// and event counts. Reservation inserts its row directly, bypassing admission and the fence, so a
// test can start from a state such as captured.
class CreditStoreTest : public testing::LedgerDbTest {
 protected:
  CreditStore credit() { return CreditStore(*st_); }

  // A sale as its writer runs it: admission, then the batch, again from the
  // admission while the batch loses a race.
  Error Sell(store::Store& st, const std::string& org, const std::string& sub, const std::string& key,
             int64_t amount, const std::optional<plans::PlanSettings>& settings = std::nullopt,
             int* attempts = nullptr) {
    CreditStore cs(st);
    return store::retryRaces([&]() -> Error {
      // Counts tries, so a race test can tell a sale refused at once (1) from one that lost a
      // batch and was then decided on new figures (2).
      if (attempts) ++*attempts;
      // Admission must be inside the retried part: statements built on the old revision would lose
      // again each time.
      auto stmts = cs.creditAdmission(ctx_, org, sub, key, amount, settings);
      if (!stmts.ok()) return stmts.error();
      return st.WithConn(ctx_, [&](dovrindb::Conn& c) { return c.Atomic(ctx_, *stmts); });
    });
  }
  CreditPolicy Snapshot(const std::string& org) {
    auto p = credit().creditSnapshot(ctx_, org);
    EXPECT_TRUE(p.ok()) << p.error().message();
    return p.ok() ? *p : CreditPolicy{};
  }
  std::string State(const std::string& key) {
    auto v = Column(Format("SELECT state FROM credit_reservations WHERE reservation_key=%s", Lit(key)));
    // An empty state means there is no such row, which is how the tests show that a refused sale
    // wrote nothing.
    return v.empty() ? "" : v[0];
  }
  void Reservation(const std::string& org, const std::string& sub, const std::string& key, int64_t amount,
                   const std::string& state = "held") {
    Exec(Format("INSERT INTO credit_reservations (reservation_key, org_id, sub_id, amount_minor, quote_minor, state, "
                "created) VALUES (%s,%s,%s,%d,%d,%s,0)",
                Lit(key), Lit(org), Lit(sub), amount, amount, Lit(state)));
  }
  int64_t Events(const std::string& type) {
    return Count(Format("SELECT count(*) FROM events WHERE event_type=%s", Lit(type)));
  }
};

plans::PlanSettings billedWithLimit(int64_t limit) {
  plans::PlanSettings s = testing::monthly(10'000);
  s.CreditLimitMinor = limit;
  return s;
}

TEST_F(CreditStoreTest, PolicyRowRefusals) {
  Org("org_odd", "gold");
  // This insert leaves credit_mode out, so the row exists without one of the three modes and is
  // refused just as gold is.
  Exec("INSERT INTO organizations (org_id, name, kind, status) VALUES ('org_unset','u','customer','active')");
  EXPECT_EQ(credit().creditPolicyRow(ctx_, "org_none").error(), store::ErrNoSuchOrganization);
  EXPECT_EQ(credit().creditPolicyRow(ctx_, "org_odd").error(), store::ErrInvalidPlanSpec);
  EXPECT_EQ(credit().creditPolicyRow(ctx_, "org_unset").error(), store::ErrInvalidPlanSpec);
  // The consistent read passes an error straight on instead of retrying it.
  EXPECT_EQ(credit().OrgCreditPolicy(ctx_, "org_none").error(), store::ErrNoSuchOrganization);
}

// The admission cases: what an organisation adopts at its first sale and
// whether the sale fits.
TEST_F(CreditStoreTest, AdmissionTable) {
  plans::PlanSettings without = billedWithLimit(50'000);
  without.BillingType = "without_billing";
  const struct {
    const char* name;
    std::string mode;
    int64_t limit;
    // Whether the policy counts as set beforehand; only an unset one may adopt the plan's limit.
    bool set;
    std::string status;
    int64_t wallet;  // a ledger credit of this much, when above 0
    int64_t balance;  // a charge owed, when above 0
    std::optional<plans::PlanSettings> settings;
    int64_t amount;
    Error err;
    // Compared after accepted sales only; a refused case needs just its error and the absence of a
    // reservation.
    std::string want_mode;
    int64_t want_limit;
    std::optional<int64_t> want_available;  // afterwards
  } cases[] = {
      {"unset adopts the plan's limit", "prepaid", 0, false, "active", 0, 0, billedWithLimit(50'000), 10'000, Error(),
       "limited", 50'000, 40'000},
      {"limit 0 adopts prepaid and is refused", "prepaid", 0, false, "active", 0, 0, billedWithLimit(0), 10'000,
       store::ErrInsufficientCredit, "prepaid", 0, 0},
      {"prepaid covered by the wallet", "prepaid", 0, false, "active", 10'000, 0, billedWithLimit(0), 10'000, Error(),
       "prepaid", 0, 0},
      {"prepaid trial reserves 0", "prepaid", 0, false, "active", 0, 0, billedWithLimit(0), 0, Error(), "prepaid", 0,
       0},
      {"without billing adopts nothing", "prepaid", 0, false, "active", 0, 0, without, 0, Error(), "prepaid", 0, 0},
      {"no settings adopt nothing", "prepaid", 0, false, "active", 0, 0, std::nullopt, 1, store::ErrInsufficientCredit,
       "prepaid", 0, 0},
      {"a set policy is kept", "limited", 1'000, true, "active", 0, 0, billedWithLimit(50'000), 1'000, Error(),
       "limited", 1'000, 0},
      {"limited counts the balance", "limited", 1'000, true, "active", 0, 500, std::nullopt, 501,
       store::ErrInsufficientCredit, "limited", 1'000, 500},
      {"unlimited is never refused", "unlimited", 0, true, "active", 0, 1'000'000, billedWithLimit(5), 99'999'999,
       Error(), "unlimited", 0, std::nullopt},
      {"closed is refused", "unlimited", 0, true, "closed", 0, 0, std::nullopt, 0, store::ErrOrganizationClosed,
       "unlimited", 0, std::nullopt},
      {"negative amount", "unlimited", 0, true, "active", 0, 0, std::nullopt, -1, store::ErrInvalidPlanSpec,
       "unlimited", 0, std::nullopt},
  };
  int n = 0;
  for (const auto& c : cases) {
    const std::string org = Format("org_%d", n), sub = Format("sub_%d", n), key = "signup:" + sub;
    ++n;
    Org(org, c.mode, c.limit, c.set, c.status);
    Sub(sub, org);
    // Credits are negative in the ledger, because a positive balance is owed. A wallet of 10,000
    // gives a balance of -10,000, thus 10,000 available in prepaid mode.
    if (c.wallet > 0) Ledger(org, "", kLedgerCredit, -c.wallet);
    if (c.balance > 0) Ledger(org, sub, kLedgerCharge, c.balance);
    Error err = Sell(*st_, org, sub, key, c.amount, c.settings);
    if (c.err) {
      EXPECT_EQ(err, c.err) << c.name << ": " << err.message();
      EXPECT_EQ(State(key), "") << c.name;
    } else {
      ASSERT_TRUE(err.ok()) << c.name << ": " << err.message();
      EXPECT_EQ(State(key), "held") << c.name;
      // A trial's amount of 0 must be stored as a held row too, hence the check of both state and
      // amount.
      EXPECT_EQ(Count(Format("SELECT amount_minor FROM credit_reservations WHERE reservation_key=%s", Lit(key))),
                c.amount)
          << c.name;
    }
    CreditPolicy p = Snapshot(org);
    // A refused sale writes nothing, so a refused adoption is not kept.
    if (!c.err) {
      EXPECT_EQ(p.Mode, c.want_mode) << c.name;
      EXPECT_EQ(p.Limit, c.want_limit) << c.name;
      // Set beforehand, or set by adoption, which needs settings with billing.
      EXPECT_EQ(p.PolicySet, c.set || (c.settings && c.settings->BillingType != "without_billing")) << c.name;
      // Read after the sale, so the new hold is already taken off: an adopted 50,000 less 10,000
      // held is 40,000.
      EXPECT_EQ(p.Available, c.want_available) << c.name;
    }
  }
  // Adoption writes no event of its own.
  EXPECT_EQ(Events("org.credit_policy_set"), 0);
}

TEST_F(CreditStoreTest, AdmissionStatementsAndDefaultQuote) {
  Org("org_a", "unlimited", 0, true);
  // An amount of 700 with a quote of -300 shows the two are stored apart: the hold counts 700, the
  // frozen charge reports -300.
  auto stmts = credit().creditAdmission(ctx_, "org_a", "sub_1", "plan:sub_1:r1", 700, std::nullopt, -300);
  ASSERT_TRUE(stmts.ok());
  ASSERT_EQ(stmts->size(), 2u);
  EXPECT_TRUE((*stmts)[0].starts_with("UPDATE organizations SET updated=")) << (*stmts)[0];
  ASSERT_TRUE(Run(*stmts).ok());
  auto frozen = credit().frozenPlanCharge(ctx_, "plan:sub_1:r1");
  ASSERT_TRUE(frozen.ok());
  EXPECT_EQ(frozen->QuoteMinor, -300);
  EXPECT_TRUE(frozen->Held);
  // No quote is given, so the amount of 450 is stored as the quote.
  ASSERT_TRUE(Sell(*st_, "org_a", "sub_1", "signup:sub_1", 450).ok());
  EXPECT_EQ(credit().frozenPlanCharge(ctx_, "signup:sub_1")->QuoteMinor, 450);
  auto none = credit().frozenPlanCharge(ctx_, "plan:none");
  ASSERT_TRUE(none.ok());
  EXPECT_EQ(none->QuoteMinor, 0);
  EXPECT_FALSE(none->Held);
  // 700 + 450: held amounts are summed, not quotes.
  EXPECT_EQ(Snapshot("org_a").Reserved, 1150);
}

TEST_F(CreditStoreTest, SetOrgCreditPolicy) {
  Org("org_a");
  const struct {
    std::string mode;
    int64_t limit;
    bool ok;
  } cases[] = {
      {"prepaid", 100, false}, {"limited", -1, false}, {"gold", 0, false}, {"unlimited", 5, false},
      {"unlimited", 0, true},  {"unlimited", 0, true}, {"limited", 20'000, true}, {"prepaid", 0, true},
  };
  int64_t events = 0;
  // The accepted rows run on the same organisation in turn, each replacing the last policy, and
  // refused rows must leave the event count alone.
  for (const auto& c : cases) {
    Error err = credit().SetOrgCreditPolicy(ctx_, "org_a", c.mode, c.limit, "admin");
    if (!c.ok) {
      EXPECT_EQ(err, store::ErrInvalidPlanSpec) << c.mode << " " << c.limit;
      continue;
    }
    ASSERT_TRUE(err.ok()) << err.message();
    ++events;
    CreditPolicy p = Snapshot("org_a");
    EXPECT_EQ(p.Mode, c.mode);
    EXPECT_EQ(p.Limit, c.limit);
    EXPECT_TRUE(p.PolicySet);
  }
  EXPECT_EQ(Events("org.credit_policy_set"), events);
  auto keys = Column("SELECT dedupe_key FROM events WHERE event_type='org.credit_policy_set'");
  // Four accepted settings, two of them identical: the random dedupe key gives the repeat an event
  // of its own.
  ASSERT_EQ(keys.size(), 4u);
  EXPECT_TRUE(keys[0].starts_with("credit_policy_")) << keys[0];
  EXPECT_EQ(keys[0].size(), std::string("credit_policy_").size() + 20);
  auto data = Column("SELECT data FROM events WHERE event_type='org.credit_policy_set'");
  EXPECT_EQ(data[2], R"({"credit_limit_minor":20000,"credit_mode":"limited"})");
  EXPECT_EQ(credit().SetOrgCreditPolicy(ctx_, "org_none", "prepaid", 0, "admin"), store::ErrNoSuchOrganization);
}

TEST_F(CreditStoreTest, Capture) {
  Org("org_a", "limited", 10'000, true);
  Sub("sub_1", "org_a");
  // Limit 10,000 with 8,000 held in all leaves 2,000 until the signup hold is captured below.
  Reservation("org_a", "sub_1", "plan:sub_1:r1", 5'000);
  Reservation("org_a", "sub_1", "signup:sub_1", 3'000);
  Reservation("org_a", "sub_1", "plan:sub_1:zero", 0);

  // Larger than the reserved quote, enforced: refused, nothing written.
  auto over = credit().creditChargeWrites(ctx_, "org_a", "plan:sub_1:r1", 5'001, true);
  ASSERT_FALSE(over.ok());
  // The quote error wraps the insufficient-credit one, so a caller that knows only the latter
  // still recognises it.
  EXPECT_TRUE(Is(over.error(), store::ErrInsufficientCredit));
  EXPECT_EQ(over.error().message(), "store: insufficient available credit: charge exceeds reserved quote");

  // A cycle invoice captures the sale's reservation whatever its total.
  auto cycle = credit().creditChargeWrites(ctx_, "org_a", "signup:sub_1", 1'000'000, false);
  ASSERT_TRUE(cycle.ok()) << cycle.error().message();
  // Fence plus capture; the total of 1,000,000 against 3,000 held passes since enforce is off.
  ASSERT_EQ(cycle->size(), 2u);
  ASSERT_TRUE(Run(*cycle).ok());
  EXPECT_EQ(State("signup:sub_1"), "captured");

  // No second capture: the key is no longer held.
  auto again = credit().creditChargeWrites(ctx_, "org_a", "signup:sub_1", 1'000, false);
  ASSERT_TRUE(again.ok());
  // Only the fence is left, so the batch can still run but captures nothing.
  EXPECT_EQ(again->size(), 1u);

  // Enforced without a held reservation, or with one of 0: the available
  // credit decides (10,000 - 5,000 held).
  for (const char* key : {"", "plan:sub_1:none", "plan:sub_1:zero"}) {
    // One more than the 5,000 left is refused, exactly 5,000 passes. The zero hold would be
    // captured, but it covers nothing.
    EXPECT_EQ(credit().creditChargeWrites(ctx_, "org_a", key, 5'001, true).error(), store::ErrInsufficientCredit)
        << key;
    EXPECT_TRUE(credit().creditChargeWrites(ctx_, "org_a", key, 5'000, true).ok()) << key;
  }
  // Here the hold of 5,000 equals the invoice, and that comparison alone decides.
  auto fits = credit().creditChargeWrites(ctx_, "org_a", "plan:sub_1:r1", 5'000, true);
  ASSERT_TRUE(fits.ok());
  ASSERT_TRUE(Run(*fits).ok());
  EXPECT_EQ(State("plan:sub_1:r1"), "captured");

  // Two captures built on one read: the second batch loses.
  Reservation("org_a", "sub_1", "plan:sub_1:r2", 100);
  auto first = credit().creditChargeWrites(ctx_, "org_a", "plan:sub_1:r2", 100, true);
  auto second = credit().creditChargeWrites(ctx_, "org_a", "plan:sub_1:r2", 100, true);
  ASSERT_TRUE(first.ok() && second.ok());
  ASSERT_TRUE(Run(*first).ok());
  // The first batch moved the organisation row's revision, so the second, built on the old one,
  // can't commit.
  EXPECT_TRUE(store::lostRace(Run(*second)));
}

TEST_F(CreditStoreTest, ReleaseAllOrOne) {
  Org("org_a", "limited", 10'000, true);
  Sub("sub_1", "org_a");
  Sub("sub_2", "org_a");
  Reservation("org_a", "sub_1", "signup:sub_1", 100);
  Reservation("org_a", "sub_1", "plan:sub_1:a", 200);
  Reservation("org_a", "sub_1", "plan:sub_1:b", 300);
  // Already captured, so neither release may touch it, and it doesn't count in the reserved sums.
  Reservation("org_a", "sub_1", "plan:sub_1:c", 400, "captured");
  Reservation("org_a", "sub_2", "signup:sub_2", 500);

  ASSERT_TRUE(credit().releaseCredit(ctx_, "sub_1", "plan:sub_1:a").ok());
  EXPECT_EQ(State("plan:sub_1:a"), "released");
  EXPECT_EQ(State("plan:sub_1:b"), "held");
  // 1,100 held at the start less the 200 released.
  EXPECT_EQ(Snapshot("org_a").Reserved, 900);

  ASSERT_TRUE(credit().releaseCredit(ctx_, "sub_1").ok());
  EXPECT_EQ(State("signup:sub_1"), "released");
  EXPECT_EQ(State("plan:sub_1:b"), "released");
  EXPECT_EQ(State("plan:sub_1:c"), "captured");
  EXPECT_EQ(State("signup:sub_2"), "held");
  EXPECT_EQ(Snapshot("org_a").Reserved, 500);

  EXPECT_TRUE(credit().releaseCredit(ctx_, "sub_1").ok());  // nothing held
  // Unlike a release with nothing held, an unknown subscription is an error, since its paying
  // organisation has to be found first.
  EXPECT_EQ(credit().releaseCredit(ctx_, "sub_none"), store::ErrNoSuchSubscription);
}

TEST_F(CreditStoreTest, ReconcileKeepsPlanChangesInFlight) {
  Org("org_a", "unlimited", 0, true);
  const struct {
    const char* name;
    const char* change_state;     // of cloud_plan_changes, or null
    const char* migration_state;  // of cloud_migrations, or null
    bool released;
  } cases[] = {
      {"nothing in flight", nullptr, nullptr, true},
      {"a change applying", "applying", nullptr, false},
      {"a change committed", "committed", nullptr, true},
      {"a migration exporting", nullptr, "exporting", false},
      {"a migration rolled back", nullptr, "rolled_back", true},
      {"a migration committed", nullptr, "committed", true},
      {"a migration terminated", "committed", "terminated", true},
  };
  int n = 0;
  for (const auto& c : cases) {
    // Each case uses its own subscription with three holds, of which only the one under its own
    // plan prefix may be released.
    const std::string sub = Format("sub_%d", n++);
    Sub(sub, "org_a");
    Reservation("org_a", sub, "signup:" + sub, 10);
    Reservation("org_a", sub, "plan:" + sub + ":r1", 20);
    // Stored under the same subscription, so the query returns it and just the key prefix keeps it
    // held.
    Reservation("org_a", sub, "plan:" + sub + "x:r1", 30);  // another subscription's prefix
    if (c.change_state) {
      Exec(Format("INSERT INTO cloud_plan_changes (operation_key, sub_id, state) VALUES (%s,%s,%s)",
                  Lit("plan:" + sub + ":r1"), Lit(sub), Lit(c.change_state)));
    }
    if (c.migration_state) {
      Exec(Format("INSERT INTO cloud_migrations (migration_id, sub_id, state) VALUES (%s,%s,%s)", Lit("mig_" + sub),
                  Lit(sub), Lit(c.migration_state)));
    }
    ASSERT_TRUE(credit().reconcileStaleReservations(ctx_, sub).ok()) << c.name;
    EXPECT_EQ(State("plan:" + sub + ":r1"), c.released ? "released" : "held") << c.name;
    EXPECT_EQ(State("signup:" + sub), "held") << c.name;
    EXPECT_EQ(State("plan:" + sub + "x:r1"), "held") << c.name;
  }
}

TEST_F(CreditStoreTest, SignupQuote) {
  plans::PlanSettings s = testing::monthly(1'000, 500);
  s.Intervals = {{"year", 1, 10, 0}};
  plans::PlanSettings without = s;
  without.BillingType = "without_billing";
  plans::PlanSettings trial = s;
  // Paired with the year interval in the table, to show that a trial wins over the chosen
  // interval.
  trial.TrialDays = 14;
  plans::PlanSettings negative = testing::monthly(-2'000, 500);
  plans::PlanSettings huge = testing::monthly(std::numeric_limits<int64_t>::max(), 1);
  // Fits int64 as a monthly fee; taken twelve times for the year it no longer does, which tests
  // the interval step and not the final sum.
  plans::PlanSettings huge_year = testing::monthly(std::numeric_limits<int64_t>::max() / 2);
  const std::string year = R"({"unit":"year","size":1,"recurrent_discount_percent":10})";
  const struct {
    const char* name;
    std::string interval;
    bool billed;
    // A reference, so the plans above must outlive the table.
    const plans::PlanSettings& settings;
    int64_t want;
    Error err;
  } cases[] = {
      {"the base period", "", true, s, 1'500, Error()},
      {"not billed", "", false, s, 0, Error()},
      {"without billing", "", true, without, 0, Error()},
      {"a trial", year, true, trial, 0, Error()},
      // 12 months of 1,000 less 10 %, and the setup fee.
      {"yearly at 10 %", year, true, s, 10'800 + 500, Error()},
      {"negative", "", true, negative, 0, store::ErrInvalidPlanSpec},
      {"overflowing sum", "", true, huge, 0, store::ErrInvalidPlanSpec},
      {"overflowing interval", year, true, huge_year, 0, store::ErrInvalidPlanSpec},
  };
  for (const auto& c : cases) {
    auto got = signupCreditQuote(c.interval, c.billed, c.settings);
    if (c.err) {
      EXPECT_EQ(got.error(), c.err) << c.name;
      continue;
    }
    ASSERT_TRUE(got.ok()) << c.name << ": " << got.error().message();
    EXPECT_EQ(*got, c.want) << c.name;
  }
  EXPECT_FALSE(signupCreditQuote("{not json", true, s).ok());
}

TEST_F(CreditStoreTest, SnapshotSumsOutsideInt64AreRefused) {
  Org("org_a", "limited", std::numeric_limits<int64_t>::max(), true);
  // A credit of 1 makes available the largest int64 plus 1, which can't be returned.
  Ledger("org_a", "", kLedgerCredit, -1);
  EXPECT_EQ(credit().creditSnapshot(ctx_, "org_a").error(), store::ErrInvalidPlanSpec);
  Org("org_b", "unlimited", 0, true);
  Ledger("org_b", "", kLedgerCredit, -1);
  EXPECT_TRUE(credit().creditSnapshot(ctx_, "org_b").ok());  // no available figure to compute
}

// ---------------------------------------------------------------------------
// Races: the second writer runs through st_ between the hooked store's read
// and its batch.

TEST_F(CreditStoreTest, TwoSalesThatFitAloneButNotTogether) {
  std::function<void(std::string_view)> hook;
  auto other = HookedStore(&hook);
  ASSERT_NE(other, nullptr);
  for (int round = 0; round < 50; ++round) {
    const std::string org = Format("org_%d", round);
    Org(org, "limited", 10'000, true);
    Sub(org + "_a", org);
    Sub(org + "_b", org);
    // Runs after the hooked sale's credit check and before its batch takes effect. Both sales see
    // 10,000 available, so each fits alone.
    hook = AtFirstBatch([&] { ASSERT_TRUE(Sell(*st_, org, org + "_a", "signup:" + org + "_a", 6'000).ok()); });
    int attempts = 0;
    EXPECT_EQ(Sell(*other, org, org + "_b", "signup:" + org + "_b", 6'000, std::nullopt, &attempts),
              store::ErrInsufficientCredit);
    // The first try loses its batch; the second finds 10,000 - 6,000 = 4,000, too little for
    // 6,000, and is refused.
    EXPECT_EQ(attempts, 2);
    EXPECT_EQ(Snapshot(org).Reserved, 6'000);
  }
}

TEST_F(CreditStoreTest, AdmissionRetriesOnTheNewPolicy) {
  std::function<void(std::string_view)> hook;
  auto other = HookedStore(&hook);
  ASSERT_NE(other, nullptr);
  for (int round = 0; round < 50; ++round) {
    const std::string org = Format("org_%d", round), sub = org + "_s";
    // Even rounds lower the limit under the sale, odd ones raise it.
    const bool lower = round % 2 == 0;
    // The sale of 5,000 fits the starting 10,000, then fails under 1,000 or fits again under
    // 20,000, so the outcome shows which policy was used.
    const int64_t limit = lower ? 1'000 : 20'000;
    Org(org, "limited", 10'000, true);
    Sub(sub, org);
    hook = AtFirstBatch([&] { ASSERT_TRUE(CreditStore(*st_).SetOrgCreditPolicy(ctx_, org, "limited", limit, "a").ok()); });
    int attempts = 0;
    Error err = Sell(*other, org, sub, "signup:" + sub, 5'000, std::nullopt, &attempts);
    // Two tries in both cases: even a raised limit, under which the sale would still fit, moves
    // the row and makes the batch lose.
    EXPECT_EQ(attempts, 2) << round;
    CreditPolicy p = Snapshot(org);
    EXPECT_EQ(p.Limit, limit);
    if (lower) {
      EXPECT_EQ(err, store::ErrInsufficientCredit) << round;
      EXPECT_EQ(State("signup:" + sub), "") << round;
      EXPECT_EQ(p.Available, 1'000);
    } else {
      EXPECT_TRUE(err.ok()) << round << ": " << err.message();
      EXPECT_EQ(p.Available, 15'000);
    }
  }
}

TEST_F(CreditStoreTest, ConsistentSnapshotWhileMoneyIsWritten) {
  std::function<void(std::string_view)> hook;
  auto other = HookedStore(&hook);
  ASSERT_NE(other, nullptr);
  Org("org_a", "limited", 1'000'000, true);
  Sub("sub_1", "org_a");
  // Each fenced batch adds a charge of 100 and a reservation of 50, so
  // every consistent view has balance = 2 × reserved.
  int written = 0;
  // Writes through st_, so it doesn't set off the hook on the other store again. Both rows go in
  // one batch under the fence, and moneyAtomic checks no credit.
  auto write = [&] {
    const std::string key = Format("plan:sub_1:%d", written++);
    Error err = CreditStore(*st_).moneyAtomic(
        ctx_, "org_a",
        {ledgerInsert(LedgerEntry{"sub_1", "charge", "inv", 100, "USD", "org_a", std::nullopt}, clock_),
         Format("INSERT INTO credit_reservations (reservation_key, org_id, sub_id, amount_minor, quote_minor, state, "
                "created) VALUES (%s,'org_a','sub_1',50,50,'held',0)",
                Lit(key))});
    ASSERT_TRUE(err.ok()) << err.message();
  };
  for (int round = 0; round < 50; ++round) {
    // Between the ledger sum and the reservation sum, on the first `tears`
    // tries of the round.
    int tears = round % 4;
    // Rounds take 0, 1, 2 and 3 torn tries in turn. A torn try has the old ledger sum with the new
    // reservation sum, which breaks the factor of 2, and must be thrown away for its moved
    // revision.
    hook = [&](std::string_view text) {
      if (tears > 0 && text.find("FROM credit_reservations") != std::string_view::npos) {
        --tears;
        write();
      }
    };
    auto p = CreditStore(*other).OrgCreditPolicy(ctx_, "org_a");
    ASSERT_TRUE(p.ok()) << p.error().message();
    EXPECT_EQ(p->Balance, 2 * p->Reserved) << round;
    // After one write: 100 owed and 50 held, thus 1,000,000 - 150 available.
    EXPECT_EQ(p->Available, 1'000'000 - p->Balance - p->Reserved) << round;
    // Also shows that the figures are the latest: the batches written so far all count, including
    // those written during this read.
    EXPECT_EQ(p->Reserved, 50 * written) << round;
  }
  // A writer under every try wins: the reader gives up.
  hook = [&](std::string_view text) {
    if (text.find("FROM credit_reservations") != std::string_view::npos) write();
  };
  EXPECT_EQ(CreditStore(*other).OrgCreditPolicy(ctx_, "org_a").error(), store::ErrTooManyRaces);
}

TEST_F(CreditStoreTest, OneReservationKeyFromBothWriters) {
  std::function<void(std::string_view)> hook;
  auto other = HookedStore(&hook);
  ASSERT_NE(other, nullptr);
  // The caller's loop: a key already reserved is the answer, never a second
  // reservation.
  auto admitOnce = [&](store::Store& st, const std::string& org, const std::string& sub,
                       const std::string& key) -> Error {
    CreditStore cs(st);
    for (int i = 0; i < store::kRaceTries; ++i) {
      // Asked first on each try, which ends the loop for the writer whose batch lost to the same
      // key.
      if (cs.frozenPlanCharge(ctx_, key)->Held) return Error();
      auto stmts = cs.creditAdmission(ctx_, org, sub, key, 700, std::nullopt);
      if (!stmts.ok()) return stmts.error();
      Error err = st.WithConn(ctx_, [&](dovrindb::Conn& c) { return c.Atomic(ctx_, *stmts); });
      // Lost races, a duplicate key among them, go round again; success and other errors return.
      if (!store::lostRace(err)) return err;
    }
    return store::ErrTooManyRaces;
  };
  for (int round = 0; round < 50; ++round) {
    const std::string org = Format("org_%d", round), sub = org + "_s", key = "plan:" + sub + ":req";
    Org(org, "limited", 10'000, true);
    Sub(sub, org);
    // The other writer reserves the same key after this one found it free. The loser's next try
    // sees the hold and reports success, with 700 held once and not 1,400.
    hook = AtFirstBatch([&] { ASSERT_TRUE(admitOnce(*st_, org, sub, key).ok()); });
    ASSERT_TRUE(admitOnce(*other, org, sub, key).ok());
    EXPECT_EQ(Count(Format("SELECT count(*) FROM credit_reservations WHERE reservation_key=%s", Lit(key))), 1);
    EXPECT_EQ(Snapshot(org).Reserved, 700);
  }
  // Without the fence in the way the unique key alone decides.
  Org("org_u", "unlimited", 0, true);
  auto a = CreditStore(*st_).creditAdmission(ctx_, "org_u", "sub_u", "signup:sub_u", 1, std::nullopt);
  ASSERT_TRUE(a.ok());
  ASSERT_TRUE(Run(*a).ok());
  // Built after the first batch ran, so its revision is current and the fence holds; only the key
  // collides.
  auto b = CreditStore(*st_).creditAdmission(ctx_, "org_u", "sub_u", "signup:sub_u", 1, std::nullopt);
  ASSERT_TRUE(b.ok());
  Error dup = Run(*b);
  EXPECT_TRUE(Is(dup, dovrindb::ErrUniqueViolation)) << dup.message();
  // Counting the duplicate as a lost race is what lets the callers' loops read again instead of
  // failing.
  EXPECT_TRUE(store::lostRace(dup));
}

}  // namespace
}  // namespace quarnel::billing
