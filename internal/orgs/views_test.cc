/*
 * Checks the organisation list, the detail page and a reseller's customer list against a real
 * database. Organisations, links and logins are mostly made through their stores; subscriptions,
 * plan revisions and rows in states that a test needs are inserted directly. Several expectations
 * compare whole JSON texts, so they also fix field order, omitted fields and the difference
 * between an empty list and null. The clock is set by hand where a creation time is part of the
 * result.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "base/format.h"
#include "billing/ledger_store.h"
#include "dovrin-db-clients/literal.h"
#include "orgs/store.h"
#include "orgs/testing_objects.h"
#include "store/store.h"
#include "testing/engine_db.h"

namespace quarnel::orgs {
namespace {

using dovrindb::Lit;

class ViewsTest : public quarnel::testing::StoreDbTest {
 protected:
  // Made on the first call and kept for the whole test, because the views and logins handed out
  // below refer to the stores inside it.
  orgs::testing::OrgObjects& objects() {
    if (!objects_) objects_ = std::make_unique<orgs::testing::OrgObjects>(*st_);
    return *objects_;
  }
  std::unique_ptr<orgs::testing::OrgObjects> objects_;

  // A copy, which is enough: OrgViews holds nothing but references, and what they refer to lives
  // in objects_ as long as the fixture.
  OrgViews views() { return objects().views; }
  LoginStore logins() { return objects().logins; }
  accounts::OrgStore accounts() { return accounts::OrgStore(*st_); }

  // A failure ends this helper but not the calling test, which goes on without the row.
  void Exec(const std::string& stmt) {
    Error err = conn().Exec(ctx_, stmt);
    ASSERT_TRUE(err.ok()) << err.message() << "\n" << stmt;
  }
  // The statements are handed over as one atomic batch, which keeps the inserts of over a thousand
  // rows to a few calls.
  void Batch(const std::vector<std::string>& stmts) {
    Error err = conn().Atomic(ctx_, stmts);
    ASSERT_TRUE(err.ok()) << err.message();
  }
  std::string Org(const std::string& name, const std::string& kind = "customer") {
    auto id = accounts().CreateOrganization(ctx_, name, kind, "staff");
    EXPECT_TRUE(id.ok()) << id.error().message();
    return id.ok() ? *id : "";
  }
  // Revision `rev` of plan `plan` whose settings grant `limit` of credit.
  void Revision(const std::string& plan, int64_t rev, int64_t limit) {
    // The key joins plan and revision, as in "plan_a:1". The inner Format builds the JSON first,
    // and Lit then quotes it as one value; the credit limit is the one setting it carries.
    Exec(
        Format("INSERT INTO plan_revisions (rev_key, plan_id, revision, effective_from, spec, created) "
               "VALUES (%s,%s,%d,1,%s,1)",
               Lit(Format("%s:%d", plan, rev)), Lit(plan), rev,
               Lit(Format(R"({"settings":{"credit_limit_minor":%d},"resources":[]})", limit))));
  }
  // Returns the text without running it, so that Sub can send one and Subs can collect many. The
  // creation time is also used as the update time.
  static std::string SubInsert(const std::string& id, const std::string& owner, const std::string& plan, int64_t rev,
                               int64_t created) {
    return Format(
        "INSERT INTO subscriptions (sub_id, owner_org, payer_org, plan_id, plan_revision, currency, status, "
        "billed, trial_ends_at, period_start, period_end, created, updated) "
        "VALUES (%s,%s,'',%s,%d,'USD','active',1,0,0,0,%d,%d)",
        Lit(id), Lit(owner), Lit(plan), rev, created, created);
  }
  void Sub(const std::string& id, const std::string& owner, const std::string& plan = "plan_a", int64_t rev = 1,
           int64_t created = 1000) {
    Exec(SubInsert(id, owner, plan, rev, created));
  }
  // n subscriptions of `owner`, created one millisecond apart.
  void Subs(const std::string& owner, int n, const std::string& prefix) {
    std::vector<std::string> batch;
    for (int i = 0; i < n; ++i) {
      // Adding 10000 and dropping the first digit pads with zeros: 59 becomes 10059, then "0059".
      // This holds up to 9999; at 10000 the digits would start again from "0000".
      const std::string digits = std::to_string(10000 + i).substr(1);  // four, so ids sort as numbers
      batch.push_back(SubInsert(prefix + "_" + digits, owner, "plan_a", 1, 1000 + i));
      // Sends every 500 and whatever is left at the end: 1100 rows go as 500, 500 and 100.
      if (batch.size() == 500 || i + 1 == n) {
        Batch(batch);
        batch.clear();
      }
    }
  }
  OrgDetailView Detail(const std::string& org) {
    auto v = views().OrganizationByID(ctx_, org);
    EXPECT_TRUE(v.ok()) << v.error().message();
    EXPECT_TRUE(v.ok() && v->has_value());
    // The outer star opens the optional and the inner one the Result. On failure an empty view is
    // returned so that the test can finish.
    return v.ok() && *v ? **v : OrgDetailView{};
  }
};

TEST_F(ViewsTest, AnOrganisationWithNothingHasEmptyLists) {
  // Set before the organisation is made, because its creation time appears in the expected text.
  clock_.Set(1700000000000);
  const std::string org = Org("Empty Ltd");
  // An organisation without a credit policy of its own is shown as prepaid with 0 available, not
  // null. The empty lists must come out as [], which a null would not.
  EXPECT_EQ(json::Encode(Detail(org)),
            Format(R"({"organization":{"org_id":"%s","name":"Empty Ltd","kind":"customer","status":"active",)"
                   R"("created":1700000000000,"balance_minor":0,"credit_limit_minor":0,"credit_mode":"prepaid",)"
                   R"("reserved_minor":0,"available_credit_minor":0},"users":[],"members":[],"subscriptions":[],)"
                   R"("customers":[],"providers":[]})",
                   org));
  auto none = views().OrganizationByID(ctx_, "org_none");
  ASSERT_TRUE(none.ok());
  EXPECT_FALSE(none->has_value());
}

// Without a relationship the organisation list is not read; with one it is
// read once, and a relationship to an organisation without a row has no name.
TEST_F(ViewsTest, NamesOfRelationships) {
  const std::string reseller = Org("Res", "reseller");
  const std::string customer = Org("Cust");
  const std::string lone = Org("Lone");
  ASSERT_TRUE(accounts().AttachCustomer(ctx_, reseller, customer, "staff").ok());
  // Inserted directly so that the link can name an organisation that has no row.
  Exec(
      "INSERT INTO org_relationship (rel_id, provider_org, customer_org, rel_type, grants, status, created, updated) "
      "VALUES ('rel_gone'," +
      Lit(reseller) + ",'org_gone','reseller','','active',5,5)");

  std::vector<std::string> sent;
  store::Store::Options opts{clock_};
  // The hook notes each statement before it is sent; the empty Error lets it go ahead. The vector
  // is declared before the store that refers to it, so it also outlives it.
  opts.before_send = [&sent](std::string_view text) {
    sent.emplace_back(text);
    return Error();
  };
  std::unique_ptr<store::Store> recording = OpenStore(1, opts);
  ASSERT_NE(recording, nullptr);
  // Must equal the text that ListOrganizations sends, character for character. The read of a
  // single organisation has a WHERE clause and so is not counted.
  const std::string list_read = Format("SELECT %s FROM organizations", kOrganizationColumns);
  auto lists = [&] { return std::count(sent.begin(), sent.end(), list_read); };

  ASSERT_TRUE(orgs::testing::OrgObjects(*recording).views.OrganizationByID(ctx_, lone).ok());
  EXPECT_EQ(lists(), 0);

  sent.clear();
  auto res = orgs::testing::OrgObjects(*recording).views.OrganizationByID(ctx_, reseller);
  ASSERT_TRUE(res.ok() && *res);
  // Two customers to name, yet one read of the list serves both.
  EXPECT_EQ(lists(), 1);
  ASSERT_EQ((*res)->Customers.size(), 2u);
  for (const accounts::OrgRelationship& r : (*res)->Customers) {
    EXPECT_EQ(r.ProviderName, "");
    if (r.RelID == "rel_gone") {
      // The missing name is left out of the JSON altogether, not written as an empty string.
      EXPECT_EQ(json::Encode(r), Format(R"({"rel_id":"rel_gone","provider_org":"%s","customer_org":"org_gone",)"
                                        R"("rel_type":"reseller","status":"active","created":5})",
                                        reseller));
    } else {
      EXPECT_EQ(r.CustomerName, "Cust");
    }
  }
  EXPECT_TRUE((*res)->Providers.empty());

  // The same link seen from the other end: now the provider is named and the customer's own name
  // is left empty.
  const OrgDetailView cust = Detail(customer);
  ASSERT_EQ(cust.Providers.size(), 1u);
  EXPECT_EQ(cust.Providers[0].ProviderName, "Res");
  EXPECT_EQ(cust.Providers[0].CustomerName, "");
  EXPECT_TRUE(cust.Customers.empty());
}

TEST_F(ViewsTest, TheDetailShowsAThousandSubscriptions) {
  const std::string org = Org("Big");
  // A hundred more than the page shows. With the newest first, sub_big_1099 leads and the cut
  // falls on the oldest, sub_big_0000 to sub_big_0099.
  Subs(org, 1100, "sub_big");
  const OrgDetailView v = Detail(org);
  ASSERT_EQ(v.Subscriptions.size(), 1000u);
  EXPECT_EQ(v.Subscriptions.front().SubID, "sub_big_1099") << "newest first";
}

// The list leaves the credit fields empty; the detail shows the snapshot,
// and each subscription's balance and its revision's credit limit.
TEST_F(ViewsTest, CreditInTheListAndTheDetail) {
  const std::string org = Org("Credit");
  Exec("UPDATE organizations SET credit_mode='limited', credit_limit_minor=5000, credit_policy_set=1 WHERE org_id=" +
       Lit(org));
  Revision("plan_a", 1, 7000);
  // The later creation time of sub_2 puts it first in the detail, which the indexes below rely on.
  Sub("sub_1", org, "plan_a", 1, 1000);
  Sub("sub_2", org, "plan_a", 9, 2000);  // its revision is missing
  Exec(billing::ledgerInsert(billing::LedgerEntry{"sub_1", "charge", "inv_1", 1200, "USD", org, std::nullopt}, clock_));
  // A held reservation counts against the organisation's credit but not in the balance of sub_2,
  // which is expected to stay 0.
  Exec(
      "INSERT INTO credit_reservations (reservation_key, org_id, sub_id, amount_minor, quote_minor, state, created) "
      "VALUES ('signup:sub_2'," +
      Lit(org) + ",'sub_2',300,300,'held',1)");

  auto list = views().ListOrganizations(ctx_);
  ASSERT_TRUE(list.ok());
  auto listed = std::find_if(list->begin(), list->end(), [&](const auto& o) { return o.OrgID == org; });
  ASSERT_NE(listed, list->end());
  const std::string listed_json = json::Encode(*listed);
  // The blank mode and the null credit show that the list carries no snapshot; the detail of the
  // same organisation gives "limited" and a number.
  EXPECT_NE(listed_json.find(R"("balance_minor":0,"credit_limit_minor":0,"credit_mode":"","reserved_minor":0,)"
                             R"("available_credit_minor":null})"),
            std::string::npos)
      << listed_json;

  const OrgDetailView v = Detail(org);
  EXPECT_EQ(v.Organization.BalanceMinor, 1200);
  EXPECT_EQ(v.Organization.CreditLimitMinor, 5000);
  EXPECT_EQ(v.Organization.CreditMode, "limited");
  EXPECT_EQ(v.Organization.ReservedMinor, 300);
  // The limit less the balance and the reservation: 5000 - 1200 - 300 = 3500.
  EXPECT_EQ(v.Organization.AvailableCreditMinor, std::optional<int64_t>(3500));
  ASSERT_EQ(v.Subscriptions.size(), 2u);
  EXPECT_EQ(v.Subscriptions[0].SubID, "sub_2");
  EXPECT_EQ(v.Subscriptions[0].BalanceMinor, 0);
  // The missing revision 9 gives 0, not the 7000 of revision 1 of the same plan.
  EXPECT_EQ(v.Subscriptions[0].CreditLimitMinor, 0);
  EXPECT_EQ(v.Subscriptions[1].BalanceMinor, 1200);
  EXPECT_EQ(v.Subscriptions[1].CreditLimitMinor, 7000);

  // Without a limit there is no figure for what is left, so it becomes null, while the 300 held is
  // still reported.
  Exec("UPDATE organizations SET credit_mode='unlimited', credit_limit_minor=0 WHERE org_id=" + Lit(org));
  const std::string unlimited = json::Encode(Detail(org).Organization);
  EXPECT_NE(unlimited.find(R"("credit_mode":"unlimited","reserved_minor":300,"available_credit_minor":null)"),
            std::string::npos)
      << unlimited;
}

TEST_F(ViewsTest, TheDetailListsLoginsAndMembers) {
  const std::string org = Org("People");
  ASSERT_TRUE(logins().AddOrgLogin(ctx_, org, "ann@x.org", "Ann", "owner", "h", "staff").ok());
  // Links a name that has no user row, so this login must be listed with an empty name.
  ASSERT_TRUE(logins().linkOrgLogin(ctx_, org, "gone@x.org", "member").ok());
  ASSERT_TRUE(accounts().AddOrgMember(ctx_, org, "bill@x.org", "Bill", "admin", "staff").ok());
  const OrgDetailView v = Detail(org);
  ASSERT_EQ(v.Users.size(), 2u);
  ASSERT_EQ(v.Members.size(), 1u);
  EXPECT_EQ(v.Members[0].Email, "bill@x.org");
  std::vector<std::string> names;
  for (const OrgLogin& l : v.Users) names.push_back(l.Username + "=" + l.Name);
  // Sorted here so that the check does not depend on the order of the logins.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"ann@x.org=Ann", "gone@x.org="}));
}

TEST_F(ViewsTest, AResellersCustomers) {
  const std::string reseller = Org("Res", "reseller");
  auto none = logins().ResellerCustomers(ctx_, reseller);
  ASSERT_TRUE(none.ok());
  // No customers give an empty list, whereas a customer without subscriptions has null in its subs
  // field, as checked further down.
  EXPECT_EQ(json::Encode(*none), "[]");

  const std::string quiet = Org("Quiet");
  const std::string busy = Org("Busy");
  // The clock runs backwards on purpose: Busy is attached first but at 2000, Quiet second at 1000.
  // Quiet must still come first, which shows that the order follows the link's time and not the
  // order of insertion.
  clock_.Set(2000);
  ASSERT_TRUE(accounts().AttachCustomer(ctx_, reseller, busy, "staff").ok());
  clock_.Set(1000);
  ASSERT_TRUE(accounts().AttachCustomer(ctx_, reseller, quiet, "staff").ok());
  // Ten more than kResellerSubs, so the list must stop at 50 and start from the newest, number 59.
  Subs(busy, 60, "sub_busy");
  const std::string other = Org("Other", "reseller");
  // A customer of another reseller, which must not turn up in the two entries expected below.
  ASSERT_TRUE(accounts().AttachCustomer(ctx_, other, Org("Theirs"), "staff").ok());

  auto listed = logins().ResellerCustomers(ctx_, reseller);
  ASSERT_TRUE(listed.ok()) << listed.error().message();
  ASSERT_EQ(listed->size(), 2u);
  EXPECT_EQ(json::Encode((*listed)[0]),
            Format(R"({"org_id":"%s","name":"Quiet","status":"active","created":1000,"subs":null})", quiet));
  const ResellerCustomerView& b = (*listed)[1];
  EXPECT_EQ(b.OrgID, busy);
  EXPECT_EQ(b.Created, 2000);
  ASSERT_TRUE(b.Subs.has_value());
  ASSERT_EQ(b.Subs->size(), 50u);
  EXPECT_EQ(b.Subs->front().SubID, "sub_busy_0059");
  EXPECT_EQ(b.Subs->front().Status, "active");
}

}  // namespace
}  // namespace quarnel::orgs
