/*
 * Runs the name helpers against a seeded test database and checks both the names they produce and
 * the statements they send. Seeding goes through the fixture's own connection, while the code
 * under test gets a store that appends each statement to sent_. Tests then count statements by a
 * fragment of their text, which separates a one-row read from a read of the whole table. A store
 * can also be told to refuse statements with a given fragment, which plays the failed read. Rows
 * must be added before the enrich call, and sent_ cleared before a second count in one test.
 */
#include "billing/names.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/format.h"
#include "dovrin-db-clients/literal.h"
#include "plans/testing_objects.h"
#include "store/store.h"
#include "testing/engine_db.h"

namespace quarnel::billing {
namespace {

using dovrindb::Lit;

// The pair "a" and "B" shows that lowering comes first: as raw bytes 0x61 is above 0x42 and would
// give 1, lowered it gives -1. The accented capital lowers to bytes starting with 0xC3, above 'e'
// (0x65), hence 1. The Polish literals are split before D and d because both are hex digits and
// would otherwise be read as part of the preceding \x escape.
TEST(CmpStr, IgnoresCaseInEveryScript) {
  const struct {
    const char* a;
    const char* b;
    int want;
  } cases[] = {
      {"\xC5\x81\xC3\x93"
       "D\xC5\xB9",
       "\xC5\x82\xC3\xB3"
       "d\xC5\xBA",
       0},  // ŁÓDŹ, łódź
      {"Issued", "issued", 0},
      {"a", "B", -1},
      {"b", "A", 1},
      {"", "a", -1},
      {"\xC3\x89tape", "etape", 1},  // Étape sorts after the unaccented word, byte by byte
  };
  for (const auto& c : cases) EXPECT_EQ(cmpStr(c.a, c.b), c.want) << c.a << " / " << c.b;
}

// Shared by the subscription and invoice tests: seeding helpers, the recording store and the
// statement counter.
class NamesTest : public quarnel::testing::StoreDbTest {
 protected:
  // ASSERT_TRUE returns from this helper only, so after a refused insert the test is marked failed
  // but its body still runs on.
  void Exec(const std::string& stmt) {
    Error err = conn().Exec(ctx_, stmt);
    ASSERT_TRUE(err.ok()) << err.message() << "\n" << stmt;
  }
  void Org(const std::string& id, const std::string& name) {
    Exec(Format("INSERT INTO organizations (org_id, name, kind, status) VALUES (%s,%s,'customer','active')", Lit(id),
                Lit(name)));
  }
  void Plan(const std::string& id, const std::string& name) {
    Exec(Format("INSERT INTO plans (plan_id, name, status, head_revision) VALUES (%s,%s,'active',1)", Lit(id),
                Lit(name)));
  }
  // `refuse` is a fragment of the statements that are to fail. The store writes to sent_ through
  // the pointer, so it must not be used after the fixture is gone.
  std::unique_ptr<store::Store> Recording(std::string refuse = "") { return RecordingStore(&sent_, refuse); }
  // Adds 0 or 1 per statement, so one that holds the fragment twice still counts once.
  size_t Sent(std::string_view part) const {
    size_t n = 0;
    for (const std::string& s : sent_) n += s.find(part) != std::string::npos;
    return n;
  }
  // Sets only the three ids; the name fields keep their defaults, so a name found later was put
  // there by the enrich call.
  static accounts::Subscription Sub(std::string plan, std::string owner, std::string payer) {
    accounts::Subscription s;
    s.PlanID = std::move(plan);
    s.OwnerOrg = std::move(owner);
    s.PayerOrg = std::move(payer);
    return s;
  }

  // The statements of every recording store of the test, refused ones included; a new store does
  // not empty it.
  std::vector<std::string> sent_;
};

// A missing row, an empty id and a refused read must all look the same to the caller. The callback
// returns success although one read in it fails, because the name readers report no error.
TEST_F(NamesTest, SingleNamesAreEmptyRatherThanFailing) {
  Org("org_a", "Acme");
  Plan("plan_a", "Pro");
  auto rec = Recording("FROM plans");
  std::string org, none, missing, plan, empty;
  ASSERT_TRUE(rec->WithConn(ctx_,
                            [&](dovrindb::Conn& c) {
                              org = orgNameOf(ctx_, c, "org_a");
                              missing = orgNameOf(ctx_, c, "org_missing");
                              none = orgNameOf(ctx_, c, "");
                              empty = planNameOf(ctx_, c, "");
                              plan = planNameOf(ctx_, c, "plan_a");  // refused by the hook
                              return Error();
                            })
                  .ok());
  EXPECT_EQ(org, "Acme");
  EXPECT_EQ(missing, "");
  EXPECT_EQ(none, "");
  EXPECT_EQ(empty, "");
  EXPECT_EQ(plan, "");
  // The three are org_a, org_missing and the refused plan_a.
  EXPECT_EQ(sent_.size(), 3u) << "an empty id reads nothing";
}

// Pins the threshold kPrimeAt = 5 from both sides, counting distinct organisations and not
// subscriptions.
TEST_F(NamesTest, ManyOrganisationsAreReadInOneStatement) {
  for (int i = 0; i < 6; ++i) Org(Format("org_%d", i), Format("Org %d", i));
  Plan("plan_a", "Pro");
  Plan("plan_b", "Basic");

  // In the first case org_0 and org_3 occur twice, so six ids come down to 4 and each is read
  // once. In the second, org_0 to org_4 make 5 and one table read replaces them all.
  const struct {
    const char* name;
    std::vector<accounts::Subscription> subs;
    size_t single_reads, table_reads;
  } cases[] = {
      {"4 distinct, read one by one",
       {Sub("plan_a", "org_0", "org_1"), Sub("plan_b", "org_2", "org_3"), Sub("plan_a", "org_0", "org_3")},
       4,
       0},
      {"5 distinct, one read of the table",
       {Sub("plan_a", "org_0", "org_1"), Sub("plan_b", "org_2", "org_3"), Sub("plan_a", "org_4", "")},
       0,
       1},
  };
  for (const auto& c : cases) {
    // Without this the second case would also count the statements of the first.
    sent_.clear();
    auto rec = Recording();
    // The enrich call writes into the list, and the cases are const.
    std::vector<accounts::Subscription> subs = c.subs;
    // The temporary catalogue objects live until the end of this full expression, so the borrowed
    // catalogue stays valid for the whole call.
    enrichSubscriptionNames(ctx_, *rec, plans::testing::CatalogueObjects(*rec).catalogue, subs);
    EXPECT_EQ(Sent("FROM organizations WHERE"), c.single_reads) << c.name;
    EXPECT_EQ(Sent("SELECT org_id, name FROM organizations"), c.table_reads) << c.name;
    EXPECT_EQ(Sent("FROM plans WHERE"), 0u) << c.name << ": every plan comes from the one list";
    EXPECT_EQ(subs[0].PlanName + "/" + subs[0].OwnerOrgName + "/" + subs[0].PayerOrgName, "Pro/Org 0/Org 1") << c.name;
    EXPECT_EQ(subs[1].PlanName + "/" + subs[1].OwnerOrgName + "/" + subs[1].PayerOrgName, "Basic/Org 2/Org 3")
        << c.name;
  }
}

// Two equal subscriptions show that an empty result is cached like a name. If it were not,
// plan_gone would be read twice and the organisations would take 3 reads instead of 2. The plan
// list is read first and lacks plan_gone, which leads to the single read by id.
TEST_F(NamesTest, MissingNamesAreReadOnceAndStayEmpty) {
  Org("org_a", "Acme");
  auto rec = Recording();
  std::vector<accounts::Subscription> subs = {Sub("plan_gone", "org_a", "org_gone"),
                                              Sub("plan_gone", "org_a", "org_gone")};
  enrichSubscriptionNames(ctx_, *rec, plans::testing::CatalogueObjects(*rec).catalogue, subs);
  EXPECT_EQ(Sent("FROM plans WHERE"), 1u);
  EXPECT_EQ(Sent("FROM organizations WHERE"), 2u);
  for (const auto& s : subs) {
    EXPECT_EQ(s.PlanName, "");
    EXPECT_EQ(s.OwnerOrgName, "Acme");
    EXPECT_EQ(s.PayerOrgName, "");
  }

  sent_.clear();
  std::vector<accounts::Subscription> none;
  enrichSubscriptionNames(ctx_, *rec, plans::testing::CatalogueObjects(*rec).catalogue, none);
  EXPECT_TRUE(sent_.empty());
}

// A refused organisation read costs only the organisation's name; the plan's name is still filled.
// With one organisation the list is below the threshold, so the refused statement is the one-row
// read.
TEST_F(NamesTest, UnreadableTablesLeaveNamesEmpty) {
  Org("org_a", "Acme");
  Plan("plan_a", "Pro");
  auto rec = Recording("FROM organizations");
  std::vector<accounts::Subscription> subs = {Sub("plan_a", "org_a", "")};
  enrichSubscriptionNames(ctx_, *rec, plans::testing::CatalogueObjects(*rec).catalogue, subs);
  EXPECT_EQ(subs[0].PlanName, "Pro");
  EXPECT_EQ(subs[0].OwnerOrgName, "");
}

class InvoiceNamesTest : public NamesTest {
 protected:
  // The organisations need no rows of their own: a later test stores org_own without adding it.
  void SubRow(const std::string& id, const std::string& owner, const std::string& payer, const std::string& plan) {
    Exec(
        Format("INSERT INTO subscriptions (sub_id, owner_org, payer_org, plan_id, status) VALUES (%s,%s,%s,%s,"
               "'active')",
               Lit(id), Lit(owner), Lit(payer), Lit(plan)));
  }
  // The frozen parties are applied before enrichment, as on an invoice that already carries them.
  // The default empty text stands for an invoice without parties.
  static Invoice Inv(std::string sub, std::string party_json = "") {
    Invoice inv;
    inv.SubID = std::move(sub);
    applyPartyJSON(inv, party_json);
    return inv;
  }
  // Joins plan, owner and payer as plan|id:name|id:name, so one comparison covers ids and names;
  // an invoice with nothing filled gives "|:|:".
  static std::string Names(const Invoice& i) {
    return i.PlanName + "|" + i.OwnerOrg + ":" + i.OwnerOrgName + "|" + i.PayerOrg + ":" + i.PayerOrgName;
  }
};

// Neither org_old nor org_cust has a row, so their names can only come from the frozen JSON.
TEST_F(InvoiceNamesTest, FrozenPartiesWinOverTheSubscriptionsOrganisations) {
  Org("org_own", "Owner Now");
  Org("org_pay", "Payer Now");
  Plan("plan_a", "Pro");
  SubRow("sub_live", "org_own", "org_pay", "plan_a");
  SubRow("sub_self", "org_own", "", "plan_a");
  // With billed_to alone the frozen payer is expected as the owner too; service_for, where
  // present, takes the owner's place.
  const std::string billed = R"({"billed_to":{"org_id":"org_old","name":"Old Payer"}})";
  const std::string both =
      R"({"billed_to":{"org_id":"org_old","name":"Old Payer"},"service_for":{"org_id":"org_cust","name":"Cust"}})";

  // In order: current organisations only, a subscription without a row, both frozen parties, a
  // subscription without a payer, and no subscription id. The plan's name has no frozen form, so
  // it is empty where the subscription is not found.
  std::vector<Invoice> list = {Inv("sub_live"), Inv("sub_gone", billed), Inv("sub_live", both), Inv("sub_self"),
                               Inv("")};
  enrichInvoiceNames(ctx_, *st_, plans::testing::CatalogueObjects(*st_).catalogue, list);
  EXPECT_EQ(Names(list[0]), "Pro|org_own:Owner Now|org_pay:Payer Now") << "no parties: the current organisations";
  EXPECT_EQ(Names(list[1]), "|org_old:Old Payer|org_old:Old Payer") << "subscription gone: the frozen payer";
  EXPECT_EQ(Names(list[2]), "Pro|org_cust:Cust|org_old:Old Payer") << "frozen parties over the current ones";
  EXPECT_EQ(Names(list[3]), "Pro|org_own:Owner Now|:") << "an unset payer stays unset";
  EXPECT_EQ(Names(list[4]), "|:|:");
}

// The same threshold for subscription heads, again on distinct ids.
TEST_F(InvoiceNamesTest, ManySubscriptionsAreReadInOneStatement) {
  Org("org_a", "Acme");
  Plan("plan_a", "Pro");
  for (int i = 0; i < 5; ++i) SubRow(Format("sub_%d", i), "org_a", "", "plan_a");

  const struct {
    const char* name;
    int subs;
    size_t single_reads, table_reads;
  } cases[] = {
      {"4 distinct, read one by one", 4, 4, 0},
      {"5 distinct, one read of the table", 5, 0, 1},
  };
  for (const auto& c : cases) {
    sent_.clear();
    auto rec = Recording();
    std::vector<Invoice> list;
    for (int i = 0; i < c.subs; ++i) {
      // Each subscription gets two invoices, so the first case has 8 invoices but 4 ids. Counting
      // invoices would wrongly pass the threshold of 5 and read the table.
      list.push_back(Inv(Format("sub_%d", i)));
      list.push_back(Inv(Format("sub_%d", i)));
    }
    enrichInvoiceNames(ctx_, *rec, plans::testing::CatalogueObjects(*rec).catalogue, list);
    EXPECT_EQ(Sent("FROM subscriptions WHERE"), c.single_reads) << c.name;
    EXPECT_EQ(Sent("SELECT sub_id, owner_org, payer_org, plan_id FROM subscriptions"), c.table_reads) << c.name;
    EXPECT_EQ(Sent("FROM organizations WHERE"), 1u) << c.name << ": one organisation, read once";
    for (const Invoice& inv : list) EXPECT_EQ(Names(inv), "Pro|org_a:Acme|:") << c.name;
  }

  sent_.clear();
  auto rec = Recording();
  std::vector<Invoice> none;
  enrichInvoiceNames(ctx_, *rec, plans::testing::CatalogueObjects(*rec).catalogue, none);
  EXPECT_TRUE(sent_.empty());
}

// Without the subscription's head the first invoice keeps even its ids empty, while the second
// still shows its frozen payer on both sides.
TEST_F(InvoiceNamesTest, UnreadableSubscriptionsLeaveTheFrozenParties) {
  Plan("plan_a", "Pro");
  SubRow("sub_live", "org_own", "", "plan_a");
  auto rec = Recording("FROM subscriptions");
  std::vector<Invoice> list = {Inv("sub_live"), Inv("sub_live", R"({"billed_to":{"org_id":"org_p","name":"P"}})")};
  enrichInvoiceNames(ctx_, *rec, plans::testing::CatalogueObjects(*rec).catalogue, list);
  EXPECT_EQ(Names(list[0]), "|:|:");
  EXPECT_EQ(Names(list[1]), "|org_p:P|org_p:P");
}

}  // namespace
}  // namespace quarnel::billing
