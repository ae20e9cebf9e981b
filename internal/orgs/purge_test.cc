/*
 * Exercises billing identity, the retention setting, the purge and the sweep against a test
 * database with a settable clock. Tests put an organisation into the closed state by writing its
 * row, run the closure store, then read back columns and events. Part-way failures come from a
 * second store that refuses a chosen statement, after which the ordinary store repeats the work.
 * The clock is moved between writes because event keys and update times are built from its
 * milliseconds.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "base/format.h"
#include "orgs/close.h"
#include "orgs/testing_closure.h"
#include "store/settings.h"

namespace quarnel::orgs {
namespace {

using Strings = std::vector<std::string>;
using testing::Lit;

constexpr int64_t kDay = 86'400'000;

// Helpers that create closed organisations, store raw retention text and run a sweep.
class PurgeTest : public testing::ClosureDbTest {
 protected:
  // An organisation closed at `closed_ms` (0: closed without a time).
  std::string Closed(int64_t closed_ms, const std::string& name = "Org") {
    const std::string org = Org(name);
    // Bypasses the normal closing path, so close times such as 0 or 1 can be set up.
    Exec(Format("UPDATE organizations SET status='closed', closed_ms=%d WHERE org_id=%s", closed_ms, Lit(org)));
    return org;
  }
  // Writes the text straight to the settings, past the range check of SetOrgPurgeDays, so that
  // malformed and oversized values can be tested.
  void Setting(const std::string& value) { ASSERT_FALSE(store::SetSetting(*st_, ctx_, kOrgPurgeDaysSetting, value)); }
  // Takes the closure store as an argument so that a test can sweep through a refusing store as
  // well as the ordinary one. An error is reported as a test failure and gives an empty summary.
  std::string Sweep(ClosureStore c) {
    auto s = c.SweepOrgPurge(ctx_);
    EXPECT_TRUE(s.ok()) << s.error().message();
    return s.ok() ? *s : "";
  }
};

TEST_F(PurgeTest, BillingIdentity) {
  const std::string org = Org();
  // The spaces and the lower-case country show that values are trimmed and upper-cased before they
  // are stored.
  ASSERT_FALSE(closure().SetOrgBilling(ctx_, org, "staff", " ACME GmbH ", " DE123 ", " Street 1 ", " de "));
  EXPECT_EQ(OrgColumn(org, "tax_identity"),
            R"({"legal_name":"ACME GmbH","tax_id":"DE123","address":"Street 1","country":"DE"})");
  EXPECT_EQ(LastData("org.billing_updated"), nlohmann::json({{"set", true}}));

  for (const char* country : {"DEU", "D"}) {
    SCOPED_TRACE(country);
    // A later time means that a mistaken update would carry a new timestamp instead of repeating
    // the stored one.
    clock_.Advance(std::chrono::milliseconds(1));
    const std::string before = Written();
    Error err = closure().SetOrgBilling(ctx_, org, "staff", "X", "", "", country);
    EXPECT_TRUE(Is(err, store::ErrInvalidPlanSpec));
    EXPECT_EQ(err.message(), "store: invalid plan spec: country must be a two-letter code");
    EXPECT_EQ(Written(), before);
  }

  clock_.Advance(std::chrono::milliseconds(1));
  // Replaces the earlier identity completely: the old tax id, address and country disappear, and
  // blank fields are left out of the JSON.
  ASSERT_FALSE(closure().SetOrgBilling(ctx_, org, "staff", "Only Name", "", "", ""));
  EXPECT_EQ(OrgColumn(org, "tax_identity"), R"({"legal_name":"Only Name"})");

  // An absolute time lets the event key below be written out in full.
  clock_.Set(1700000003000);
  // All four fields are blank after trimming, so the column is cleared rather than filled with an
  // empty JSON object, and the event says that nothing is set.
  ASSERT_FALSE(closure().SetOrgBilling(ctx_, org, "staff", " ", "", "\t", " "));
  EXPECT_EQ(OrgColumn(org, "tax_identity"), "");
  EXPECT_EQ(LastData("org.billing_updated"), nlohmann::json({{"set", false}}));
  EXPECT_EQ(DedupeKeys("org.billing_updated").back(), Format("org:%s:billing:1700000003000", org));
  auto billing = accounts().OrgBillingOf(ctx_, org);
  ASSERT_TRUE(billing.ok());
  EXPECT_FALSE(billing->has_value());

  EXPECT_EQ(closure().SetOrgBilling(ctx_, "org_none", "staff", "X", "", "", ""), store::ErrNoSuchOrganization);
}

TEST_F(PurgeTest, RetentionSetting) {
  EXPECT_EQ(closure().OrgPurgeDays(ctx_), 0);
  // Both ends of the accepted range; 0 is valid because it turns the retention off.
  for (int64_t days : {int64_t{0}, int64_t{3650}}) {
    ASSERT_FALSE(closure().SetOrgPurgeDays(ctx_, days));
    EXPECT_EQ(Column("SELECT sval FROM settings WHERE skey='org_purge_after_days'"), Strings{std::to_string(days)});
  }
  for (int64_t days : {int64_t{-1}, int64_t{3651}}) {
    Error err = closure().SetOrgPurgeDays(ctx_, days);
    EXPECT_TRUE(Is(err, store::ErrInvalidPlanSpec)) << days;
    EXPECT_EQ(err.message(), "store: invalid plan spec: retention must be 0..3650 days");
    // The refused value must leave the last accepted one, 3650, in place.
    EXPECT_EQ(closure().OrgPurgeDays(ctx_), 3650);
  }

  struct Case {
    std::string text;
    int64_t days;
  };
  // Reading is more lenient than setting: surrounding spaces are trimmed and 9999 is accepted
  // although the setter stops at 3650. Trailing text, a minus sign or a number beyond int64 gives
  // 0.
  for (const Case& c : std::vector<Case>{
           {" 30 ", 30}, {"9999", 9999}, {"x", 0}, {"-5", 0}, {"30d", 0}, {"", 0}, {"99999999999999999999", 0}}) {
    SCOPED_TRACE(c.text);
    Setting(c.text);
    EXPECT_EQ(closure().OrgPurgeDays(ctx_), c.days);
    if (c.days == 0) {
      EXPECT_EQ(Sweep(closure()), "retention off (org_purge_after_days = 0)");
    }
  }
}

TEST_F(PurgeTest, OnlyAClosedOrganisationIsPurgedAndOnlyOnce) {
  const std::string active = Org();
  Error err = closure().PurgeOrganization(ctx_, active, "staff");
  EXPECT_TRUE(Is(err, store::ErrIllegalTransition));
  EXPECT_EQ(err.message(),
            "store: illegal lifecycle transition: only a closed organization is anonymized (it is active)");

  clock_.Set(1700000007000);
  // A close time of 5 can't be confused with the clock, so the check below proves that the purge
  // leaves closed_ms as it was.
  const std::string org = Closed(5);
  // Gives the purge an identity to blank; billing can still be changed after the close.
  ASSERT_FALSE(closure().SetOrgBilling(ctx_, org, "staff", "Legal", "T1", "", "FR"));
  ASSERT_FALSE(closure().PurgeOrganization(ctx_, org, "staff"));
  // The next check takes the last 8 characters as everything from index 16, which holds only for
  // an id of 24.
  ASSERT_EQ(org.size(), 24u);
  EXPECT_EQ(OrgColumn(org, "name"), "Closed organization " + org.substr(16));
  EXPECT_EQ(OrgColumn(org, "tax_identity"), "");
  EXPECT_EQ(OrgColumn(org, "status"), "closed");
  EXPECT_EQ(OrgNumber(org, "closed_ms"), 5);
  EXPECT_EQ(OrgNumber(org, "purged_ms"), 1700000007000);
  EXPECT_EQ(DedupeKeys("org.purged"), Strings{Format("org:%s:purged:1700000007000", org)});
  EXPECT_EQ(LastData("org.purged"), nlohmann::json({{"logins", 0}, {"members", 0}}));

  // With the clock moved on, a second purge would produce a different purged_ms and event key, so
  // the comparison of what was written would show it.
  clock_.Advance(std::chrono::milliseconds(1));
  const std::string before = Written();
  Error twice = closure().PurgeOrganization(ctx_, org, "staff");
  EXPECT_TRUE(Is(twice, store::ErrIllegalTransition));
  EXPECT_EQ(twice.message(), "store: illegal lifecycle transition: already anonymized");
  // Anonymising is final: the organisation can't be reopened afterwards either.
  EXPECT_TRUE(Is(closure().ReopenOrganization(ctx_, org, "staff"), store::ErrIllegalTransition));
  EXPECT_EQ(Written(), before);

  // A short id is kept whole.
  Exec(
      "INSERT INTO organizations (org_id, name, kind, tax_identity, status, created, updated, closed_ms) "
      "VALUES ('org_short','S','customer','','closed',1,1,1)");
  // The id has 9 characters, within the limit of 12 below which nothing is cut off.
  ASSERT_FALSE(closure().PurgeOrganization(ctx_, "org_short", "staff"));
  EXPECT_EQ(OrgColumn("org_short", "name"), "Closed organization org_short");
}

// Sets up one of each kind of row beside a second organisation, whose own login and subscription
// must survive.
TEST_F(PurgeTest, LoginsMembersAndAdministratorsGoSubscriptionsAndInvoicesStay) {
  const std::string org = Closed(5);
  Login(org, "ann@example.com");
  Login(org, "bob@example.com");
  // A staff account named by a stray membership keeps its account.
  Login(org, "operator", "admin");
  const std::string other = Org("Other");
  Login(other, "carol@example.com");
  ASSERT_TRUE(accounts().AddOrgMember(ctx_, org, "m@example.com", "M", "member", "staff").ok());
  Sub("sub_owned", org, "terminated");
  // Belongs to the other organisation but names the closed one as its last argument; its
  // administrator is removed along with that of sub_owned.
  Sub("sub_paid", other, "terminated", org);
  Sub("sub_other", other, "active");
  for (const char* sub : {"sub_owned", "sub_paid", "sub_other"}) CloudAdmin(sub);
  Invoice("sub_owned", "paid", 900);
  // Revisions are noted before the purge, so that a change to a row would show as well as its
  // removal.
  const Strings invoices = Column("SELECT x_rev FROM invoices");
  const Strings subs = Column("SELECT x_rev FROM subscriptions");

  ASSERT_FALSE(closure().PurgeOrganization(ctx_, org, "staff"));
  // The operator's membership counts among the 3 logins, yet only 2 users are deleted, because its
  // role is not customer.
  EXPECT_EQ(LastData("org.purged"), nlohmann::json({{"logins", 3}, {"members", 1}}));
  EXPECT_EQ(Events("user.deleted"), 2);
  EXPECT_EQ(Events("org.member_removed"), 1);
  EXPECT_EQ(Column("SELECT username FROM users"), (Strings{"operator", "carol@example.com"}));
  EXPECT_EQ(Column("SELECT username FROM org_membership"), Strings{"carol@example.com"});
  EXPECT_EQ(Count("SELECT count(*) FROM org_members"), 0);
  EXPECT_EQ(Column("SELECT sub_id FROM cloud_admins"), Strings{"sub_other"});
  EXPECT_EQ(Column("SELECT x_rev FROM invoices"), invoices);
  EXPECT_EQ(Column("SELECT x_rev FROM subscriptions"), subs);
}

// A purge that fails part-way keeps what it did and stays unpurged; the
// next one finds only what is left.
TEST_F(PurgeTest, APurgeStoppedPartWayCompletesWhenRepeated) {
  const std::string org = Closed(5);
  Login(org, "ann@example.com");
  ASSERT_TRUE(accounts().AddOrgMember(ctx_, org, "m@example.com", "M", "member", "staff").ok());
  Strings sent;
  // Refuses the delete of the organisation's member, a step that comes after the logins and before
  // the final stamp.
  auto refusing = RecordingStore(&sent, "DELETE FROM org_members WHERE member_id");
  ASSERT_NE(refusing, nullptr);
  EXPECT_TRUE(orgs::testing::OrgObjects(*refusing).closure.PurgeOrganization(ctx_, org, "staff"));
  // The login was already removed when the member step failed, and nothing puts it back.
  EXPECT_EQ(Count("SELECT count(*) FROM users"), 0);
  EXPECT_EQ(Count("SELECT count(*) FROM org_members"), 1);
  EXPECT_EQ(OrgNumber(org, "purged_ms"), 0);

  clock_.Advance(std::chrono::milliseconds(1));
  ASSERT_FALSE(closure().PurgeOrganization(ctx_, org, "staff"));
  // The second run finds no login, since the first removed it, so its event counts 0 logins and
  // the 1 member left.
  EXPECT_EQ(LastData("org.purged"), nlohmann::json({{"logins", 0}, {"members", 1}}));
  EXPECT_EQ(Count("SELECT count(*) FROM org_members"), 0);
  EXPECT_GT(OrgNumber(org, "purged_ms"), 0);
}

// Places closes on each side of the cut-off, together with rows the sweep must pass over: one
// without a close time, one still active and one already purged.
TEST_F(PurgeTest, TheSweepPurgesWhatIsPastTheRetention) {
  const int64_t now = 1700000000000;
  clock_.Set(now);
  const int64_t cutoff = now - 30 * kDay;
  // Closed exactly at the cut-off, which counts as past the retention; the one closed a
  // millisecond later is kept.
  const std::string exactly = Closed(cutoff, "exactly");
  const std::string older = Closed(cutoff - 5 * kDay, "older");
  const std::string failing = Closed(cutoff - 1, "failing");
  const std::string later = Closed(cutoff + 1, "later");
  const std::string timeless = Closed(0, "timeless");
  const std::string active = Org("active");
  const std::string done = Closed(1, "done");
  Exec(Format("UPDATE organizations SET purged_ms=2 WHERE org_id=%s", Lit(done)));
  Setting("30");

  Strings sent;
  // The text is the start of this organisation's purge event key, so the refusal hits its final
  // batch and leaves the others alone.
  auto refusing = RecordingStore(&sent, Format("org:%s:purged:", failing));
  ASSERT_NE(refusing, nullptr);
  EXPECT_EQ(Sweep(orgs::testing::OrgObjects(*refusing).closure),
            "anonymized 2 closed organization(s) past 30 days (1 failed)");
  // Two events for three attempts: the refused purge records none, and the sweep signs the others
  // with its own actor.
  EXPECT_EQ(Column("SELECT actor FROM events WHERE event_type='org.purged'"),
            (Strings{std::string(kOrgPurgeActor), std::string(kOrgPurgeActor)}));
  for (const std::string& org : {exactly, older}) EXPECT_EQ(OrgNumber(org, "purged_ms"), now) << org;
  // The failing one stays at 0 although its update stands before the refused event in the batch,
  // so the two take effect together or not at all.
  for (const std::string& org : {failing, later, timeless, active}) EXPECT_EQ(OrgNumber(org, "purged_ms"), 0) << org;
  EXPECT_EQ(OrgNumber(done, "purged_ms"), 2);

  // The failed one goes on the next pass; the others are done.
  EXPECT_EQ(Sweep(closure()), "anonymized 1 closed organization(s) past 30 days (0 failed)");
}

// A retention whose cut-off falls before the epoch or outside int64 purges
// nothing instead of every closed organisation.
TEST_F(PurgeTest, AHugeRetentionPurgesNothing) {
  clock_.Set(1700000000000);
  const std::string org = Closed(1);
  // The first and last values overflow when turned into milliseconds. 20000 days fit, but make
  // 1728000000000 ms, more than the clock, so the cut-off would be negative.
  for (const char* days : {"1000000000000000", "20000", "9223372036854775807"}) {
    SCOPED_TRACE(days);
    Setting(days);
    EXPECT_EQ(Sweep(closure()), Format("anonymized 0 closed organization(s) past %s days (0 failed)", days));
  }
  EXPECT_EQ(OrgNumber(org, "purged_ms"), 0);
  // 19675 days are 1699920000000 ms, which leaves a cut-off of 80000000.
  Setting("19675");  // the cut-off is just after the close at 1 ms
  EXPECT_EQ(Sweep(closure()), "anonymized 1 closed organization(s) past 19675 days (0 failed)");
}

}  // namespace
}  // namespace quarnel::orgs
