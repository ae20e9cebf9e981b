/*
 * Checks the invoice structs in memory first, then the readers and insert builders against a test
 * database. The fixture writes rows with its own SQL, so the readers are tested apart from the
 * insert builders until the last test joins the two. Expected results are mostly whole JSON texts,
 * which pins field order and left-out fields along with the values. Results of several rows are
 * compared through maps or sets, because the queries give no order.
 */
#include "billing/invoices_store.h"

#include <gtest/gtest.h>

#include <map>
#include <set>

#include "base/format.h"
#include "base/json.h"
#include "dovrin-db-clients/literal.h"
#include "store/cells.h"
#include "store/data_steps.h"
#include "store/errors.h"
#include "store/store.h"
#include "testing/engine_db.h"

namespace quarnel::billing {
namespace {

using dovrindb::Lit;

// Leaves the other four fields empty. InvoiceParty's equality compares every field, so a
// comparison with this also proves that no billing details crept in.
InvoiceParty party(std::string id, std::string name) {
  InvoiceParty p;
  p.OrgID = std::move(id);
  p.Name = std::move(name);
  return p;
}

TEST(Invoice, JsonLeavesOutWhatIsEmptyAndNeverTheRowIdentity) {
  Invoice bare;
  // Set to values that would show up in the text below if the encoder wrote them.
  bare.ID = "xid_1";
  bare.Rev = 7;
  bare.InvoiceID = "inv_1";
  // Fields without kOmitEmpty appear even when empty or zero, from sub_id to total_minor; the
  // others vanish.
  EXPECT_EQ(json::Encode(bare),
            R"({"invoice_id":"inv_1","sub_id":"","currency":"","status":"","period_start":0,"period_end":0,)"
            R"("total_minor":0})");

  // Copied from bare, so the row identity is still set and must stay out of the full text as well.
  Invoice full = bare;
  full.SubID = "sub_1";
  full.Currency = "USD";
  full.Status = "issued";
  full.PeriodStart = 100;
  full.PeriodEnd = 200;
  // A negative total, as on a credit note, must keep its sign.
  full.TotalMinor = -50;
  full.DueMs = 300;
  full.IssuedMs = 150;
  full.Created = 120;
  full.PlanName = "Pro";
  full.OwnerOrg = "org_c";
  full.PayerOrg = "org_r";
  full.OwnerOrgName = "C";
  full.PayerOrgName = "R";
  full.BilledTo = party("org_r", "R");
  // One optional party field is set, to show that country appears while the empty legal_name,
  // tax_id and address don't.
  full.BilledTo->Country = "DE";
  full.ServiceFor = party("org_c", "C");
  EXPECT_EQ(json::Encode(full),
            R"({"invoice_id":"inv_1","sub_id":"sub_1","currency":"USD","status":"issued","period_start":100,)"
            R"("period_end":200,"total_minor":-50,"due_ms":300,"issued_ms":150,"created":120,"plan_name":"Pro",)"
            R"("owner_org":"org_c","payer_org":"org_r","owner_org_name":"C","payer_org_name":"R",)"
            R"("billed_to":{"org_id":"org_r","name":"R","country":"DE"},"service_for":{"org_id":"org_c","name":"C"}})");

  // 2 times 150 would be 300; the given 299 shows that the amount is carried over and not
  // computed. The tariff comes out as "plan" and the entitlement is empty.
  InvoiceLine line = extraInvoiceLine({"plan.setup", 2, 150, 299});
  EXPECT_EQ(json::Encode(line),
            R"({"resource_key":"plan.setup","ent_id":"","tariff_id":"plan","qty":2,"flat_minor":0,)"
            R"("unit_price_minor":150,"included_qty":0,"amount_minor":299})");
}

TEST(Invoice, DateIsTheIssueTimeOnceIssued) {
  Invoice inv;
  inv.Created = 120;
  // IssuedMs is still 0 here, so the date falls back to Created.
  EXPECT_EQ(inv.InvoiceDate(), 120);
  inv.IssuedMs = 150;
  EXPECT_EQ(inv.InvoiceDate(), 150);
}

TEST(Invoice, FrozenPartiesNameThePayerAndTheOwner) {
  Invoice none;
  // Stands for a value filled by a view, which must survive when there is no billed-to party.
  none.PayerOrg = "org_view";
  none.ApplyFrozenParties();
  EXPECT_EQ(none.PayerOrg, "org_view");
  EXPECT_EQ(none.OwnerOrg, "");

  // Without a service-for party the payer's id and name are used for the owner too.
  Invoice direct;
  direct.BilledTo = party("org_a", "A");
  direct.ApplyFrozenParties();
  EXPECT_EQ(direct.PayerOrg + "/" + direct.PayerOrgName + "/" + direct.OwnerOrg + "/" + direct.OwnerOrgName,
            "org_a/A/org_a/A");

  // With both parties the payer comes from billed-to and the owner from service-for; swapping them
  // would fail here.
  Invoice resold;
  resold.BilledTo = party("org_r", "R");
  resold.ServiceFor = party("org_c", "C");
  resold.ApplyFrozenParties();
  EXPECT_EQ(resold.PayerOrg + "/" + resold.PayerOrgName + "/" + resold.OwnerOrg + "/" + resold.OwnerOrgName,
            "org_r/R/org_c/C");
}

TEST(Invoice, PartyJsonIsAppliedOnlyWithABilledToId) {
  // Each case starts from the same invoice holding org_keep, so a rejected text shows as org_keep
  // surviving and an accepted one as its replacement.
  const struct {
    const char* name;
    const char* text;
    std::optional<InvoiceParty> billed, served;
  } cases[] = {
      {"empty", "", party("org_keep", ""), std::nullopt},
      {"not JSON", "{", party("org_keep", ""), std::nullopt},
      {"billed-to without id", R"({"billed_to":{"org_id":"","name":"X"}})", party("org_keep", ""), std::nullopt},
      {"not an object", "[1]", party("org_keep", ""), std::nullopt},
      {"billed-to only", R"({"billed_to":{"org_id":"org_a","name":"A"}})", party("org_a", "A"), std::nullopt},
      {"both", R"({"billed_to":{"org_id":"org_r","name":"R"},"service_for":{"org_id":"org_c","name":"C"}})",
       party("org_r", "R"), party("org_c", "C")},
  };
  for (const auto& c : cases) {
    Invoice inv;
    inv.BilledTo = party("org_keep", "");
    applyPartyJSON(inv, c.text);
    EXPECT_EQ(inv.BilledTo, c.billed) << c.name;
    EXPECT_EQ(inv.ServiceFor, c.served) << c.name;
  }
  // A text without service-for clears one set before.
  Invoice inv;
  // The loop above starts without a ServiceFor, so it can't show that an old one is removed; this
  // case can.
  inv.ServiceFor = party("org_old", "Old");
  applyPartyJSON(inv, R"({"billed_to":{"org_id":"org_a","name":"A"}})");
  EXPECT_FALSE(inv.ServiceFor.has_value());
}

// Helpers that write rows by plain SQL, with fixed values for the columns the tests don't vary.
class InvoiceStoreTest : public quarnel::testing::StoreDbTest {
 protected:
  // A failed ASSERT leaves this helper but not the test that called it; the statement is printed
  // to show which insert failed.
  void Exec(const std::string& stmt) {
    Error err = conn().Exec(ctx_, stmt);
    ASSERT_TRUE(err.ok()) << err.message() << "\n" << stmt;
  }
  void Org(const std::string& id, const std::string& name, const std::string& tax_identity = "") {
    Exec(Format("INSERT INTO organizations (org_id, name, kind, status, tax_identity) VALUES (%s,%s,'customer',"
                "'active',%s)",
                Lit(id), Lit(name), Lit(tax_identity)));
  }
  void Sub(const std::string& id, const std::string& owner, const std::string& payer) {
    Exec(Format("INSERT INTO subscriptions (sub_id, owner_org, payer_org, status) VALUES (%s,%s,%s,'active')",
                Lit(id), Lit(owner), Lit(payer)));
  }
  // Fixed values behind later expectations: period 100 to 200, total 1500, created 90, due 400. An
  // issued time of 0 means not issued.
  void AddInvoice(const std::string& id, const std::string& sub, const std::string& status,
               const std::string& party_json, int64_t issued = 0) {
    Exec(Format("INSERT INTO invoices (invoice_id, sub_id, currency, status, period_start, period_end, total_minor, "
                "issued_ms, created, updated, due_ms, party_json) VALUES (%s,%s,'USD',%s,100,200,1500,%d,90,95,400,%s)",
                Lit(id), Lit(sub), Lit(status), issued, Lit(party_json)));
  }
  // ASSERT macros need a function that returns void, while the callback of WithConn returns an
  // Error. Passing the checks in as a void callable lets them use ASSERT.
  template <typename F>
  void On(F&& check) {
    Error err = st_->WithConn(ctx_, [&](dovrindb::Conn& c) -> Error {
      check(c);
      return Error();
    });
    EXPECT_TRUE(err.ok()) << err.message();
  }
};

// One table of expected texts is held against two producers: invoiceParties, and the backfill step
// that writes party_json into stored rows. A change to the format in just one of them fails here.
TEST_F(InvoiceStoreTest, PartiesFromTheRuntimeBuilderAndTheRevisionStepAgree) {
  Org("org_plain", "Plain");
  Org("org_res", "Reseller", R"({"legal_name":"Reseller Ltd","country":"DE"})");
  Org("org_cust", "Cust's", R"({"tax_id":"DE123","address":"Main St 1"})");
  // A tax_identity of blanks must give a party with id and name and no billing fields.
  Org("org_blank", "Blank", "  ");
  Sub("sub_self", "org_plain", "org_plain");
  // An empty payer_org is expected to bill the owner, so no service-for party appears.
  Sub("sub_nopayer", "org_blank", "");
  Sub("sub_resold", "org_cust", "org_res");
  // Neither organisation row exists for org_gone: once it is the owner that pays, once the payer
  // for another owner. Both must give a party with the id and an empty name, not an error.
  Sub("sub_gone_org", "org_gone", "");
  Sub("sub_gone_payer", "org_plain", "org_gone");

  // sub_missing has no subscriptions row: the builder must fail with the exact message, while the
  // backfill must leave its text empty.
  const struct {
    const char* sub;
    const char* want;  // empty: no parties
    const char* err;
  } cases[] = {
      {"sub_self", R"({"billed_to":{"org_id":"org_plain","name":"Plain"}})", ""},
      {"sub_nopayer", R"({"billed_to":{"org_id":"org_blank","name":"Blank"}})", ""},
      {"sub_resold",
       R"({"billed_to":{"org_id":"org_res","name":"Reseller","legal_name":"Reseller Ltd","country":"DE"},)"
       R"("service_for":{"org_id":"org_cust","name":"Cust's","tax_id":"DE123","address":"Main St 1"}})",
       ""},
      {"sub_gone_org", R"({"billed_to":{"org_id":"org_gone","name":""}})", ""},
      {"sub_gone_payer",
       R"({"billed_to":{"org_id":"org_gone","name":""},"service_for":{"org_id":"org_plain","name":"Plain"}})", ""},
      {"sub_missing", "", "store: no such subscription: sub_missing"},
  };
  // Invoices start with an empty party_json, so whatever is read after the backfill was written by
  // it. The one for sub_missing points at a subscription that doesn't exist.
  for (const auto& c : cases) AddInvoice(std::string("inv_") + c.sub, c.sub, "issued", "");

  On([&](dovrindb::Conn& c) {
    for (const auto& cs : cases) {
      auto got = invoiceParties(ctx_, c, cs.sub);
      if (*cs.err != 0) {
        ASSERT_FALSE(got.ok()) << cs.sub;
        // Checks the wrapped sentinel as well as the text, since callers may branch on the former.
        EXPECT_TRUE(Is(got.error(), store::ErrNoSuchSubscription)) << cs.sub;
        EXPECT_EQ(got.error().message(), cs.err);
        continue;
      }
      ASSERT_TRUE(got.ok()) << cs.sub << ": " << got.error().message();
      EXPECT_EQ(*got, cs.want) << cs.sub;
    }
  });

  // Must succeed as a whole even though one invoice has no subscription to take parties from.
  ASSERT_TRUE(store::BackfillInvoiceParties(ctx_, conn()).ok());
  for (const auto& cs : cases) {
    auto frozen = Column("SELECT party_json FROM invoices WHERE invoice_id=" + Lit(std::string("inv_") + cs.sub));
    ASSERT_EQ(frozen.size(), 1u) << cs.sub;
    // For sub_missing the wanted text is empty, the same as it was before the backfill.
    EXPECT_EQ(frozen[0], cs.want) << cs.sub;
  }
}

// Comparing the whole party shows that the name and the billing fields are empty, not just that
// the call succeeded.
TEST_F(InvoiceStoreTest, OrgPartyOfAMissingOrganisationHoldsItsIdOnly) {
  On([&](dovrindb::Conn& c) {
    auto p = orgParty(ctx_, c, "org_none");
    ASSERT_TRUE(p.ok()) << p.error().message();
    EXPECT_EQ(*p, party("org_none", ""));
  });
}

TEST_F(InvoiceStoreTest, SubscriptionInvoicesCarryTheirFrozenParties) {
  Sub("sub_1", "org_c", "org_r");
  AddInvoice("inv_frozen", "sub_1", "paid",
          R"({"billed_to":{"org_id":"org_r","name":"R"},"service_for":{"org_id":"org_c","name":"C"}})", 150);
  AddInvoice("inv_draft", "sub_1", "draft", "");
  // Undecodable party text on an issued invoice; the row must still be returned, without parties.
  AddInvoice("inv_bad", "sub_1", "issued", "{not json", 160);
  // Belongs to another subscription, so the count below is 3 and not 4.
  AddInvoice("inv_other", "sub_2", "issued", "");

  auto got = InvoiceStore(*st_).SubscriptionInvoices(ctx_, "sub_1");
  ASSERT_TRUE(got.ok()) << got.error().message();
  ASSERT_EQ(got->size(), 3u);
  // Keyed by id because the reader promises no order.
  std::map<std::string, billing::Invoice> by_id;
  for (const auto& inv : *got) by_id[inv.InvoiceID] = inv;

  const billing::Invoice& frozen = by_id["inv_frozen"];
  // This reader doesn't select xid or x_rev, so both keep their defaults and the result can't
  // serve a guarded update.
  EXPECT_EQ(frozen.ID, "");
  EXPECT_EQ(frozen.Rev, 0);
  // owner_org and payer_org aren't stored in the invoices row; they are here because the reader
  // applied the frozen parties.
  EXPECT_EQ(json::Encode(frozen),
            R"({"invoice_id":"inv_frozen","sub_id":"sub_1","currency":"USD","status":"paid","period_start":100,)"
            R"("period_end":200,"total_minor":1500,"due_ms":400,"issued_ms":150,"created":90,"owner_org":"org_c",)"
            R"("payer_org":"org_r","owner_org_name":"C","payer_org_name":"R",)"
            R"("billed_to":{"org_id":"org_r","name":"R"},"service_for":{"org_id":"org_c","name":"C"}})");
  // An empty text and a broken one must end the same way: no parties and no organisation ids.
  for (const char* id : {"inv_draft", "inv_bad"}) {
    const billing::Invoice& inv = by_id[id];
    EXPECT_FALSE(inv.BilledTo.has_value()) << id;
    EXPECT_EQ(inv.PayerOrg, "") << id;
    EXPECT_EQ(inv.OwnerOrg, "") << id;
  }
  // The broken party text must not cost the invoice its other columns.
  EXPECT_EQ(by_id["inv_bad"].IssuedMs, 160);

  // An unknown subscription gives an empty list, not an error.
  auto none = InvoiceStore(*st_).SubscriptionInvoices(ctx_, "sub_none");
  ASSERT_TRUE(none.ok());
  EXPECT_TRUE(none->empty());
}

TEST_F(InvoiceStoreTest, InvoiceRowReadsTheRowAndItsIdentity) {
  AddInvoice("inv_1", "sub_1", "issued", R"({"billed_to":{"org_id":"org_a","name":"A"}})", 150);
  On([&](dovrindb::Conn& c) {
    // A missing row is a successful read without a value, so the result and the optional are
    // checked separately.
    auto missing = invoiceRow(ctx_, c, "inv_none");
    ASSERT_TRUE(missing.ok()) << missing.error().message();
    EXPECT_FALSE(missing->has_value());

    auto got = invoiceRow(ctx_, c, "inv_1");
    ASSERT_TRUE(got.ok()) << got.error().message();
    ASSERT_TRUE(got->has_value());
    const billing::Invoice& inv = **got;
    // Unlike the subscription reader, this one returns the row identity. The exact values are the
    // database's, so the test asks just for a filled id and a positive revision.
    EXPECT_FALSE(inv.ID.empty());
    EXPECT_GT(inv.Rev, 0);
    EXPECT_EQ(inv.IssuedMs, 150);
    EXPECT_EQ(inv.DueMs, 400);
    EXPECT_EQ(inv.BilledTo, party("org_a", "A"));
    // The view fields are the views' to fill.
    EXPECT_EQ(inv.PayerOrg, "");
  });
}

TEST_F(InvoiceStoreTest, TheDrafterInsertsADraftAndItsLines) {
  // The literals add up: 3 nodes with 1 included leave 2 at 400, plus a flat 50, which is 850; the
  // extra line's 400 brings the invoice to 1250. The builders store these amounts as given.
  RowInsert inv = invoiceInsert("sub_1", "USD", 100, 200, 1250, 90);
  RowInsert usage = invoiceLineInsert(inv.ID, {"core.nodes", "ent_1", "tariff_1", 3, 50, 400, 1, 850}, 90);
  RowInsert extra = invoiceLineInsert(inv.ID, extraInvoiceLine({"plan.recurrent", 1, 400, 400}), 90);
  // The prefix takes 4 characters and the random part 20, which makes 24; the longer line prefix
  // makes 25.
  EXPECT_TRUE(inv.ID.starts_with("inv_") && inv.ID.size() == 24) << inv.ID;
  EXPECT_TRUE(usage.ID.starts_with("line_") && usage.ID.size() == 25) << usage.ID;
  EXPECT_NE(usage.ID, extra.ID);
  // The lines carry the invoice id made above, so the three statements can go in one batch without
  // reading anything back.
  ASSERT_TRUE(conn().Atomic(ctx_, {inv.Statement, usage.Statement, extra.Statement}).ok());

  On([&](dovrindb::Conn& c) {
    auto got = invoiceRow(ctx_, c, inv.ID);
    ASSERT_TRUE(got.ok() && got->has_value());
    // No due_ms, issued_ms or billed_to in the text: a new draft has none of them, and empty
    // fields are left out.
    EXPECT_EQ(json::Encode(**got), Format(R"({"invoice_id":"%s","sub_id":"sub_1","currency":"USD","status":"draft",)"
                                          R"("period_start":100,"period_end":200,"total_minor":1250,"created":90})",
                                          inv.ID));
  });
  // The insert doesn't name party_json, and the column must then read as empty text.
  EXPECT_EQ(Column("SELECT party_json FROM invoices"), std::vector<std::string>{""});
  EXPECT_EQ(Count("SELECT updated FROM invoices"), 90);
  auto lines = conn().Query(ctx_,
                            "SELECT line_id, invoice_id, resource_key, ent_id, tariff_id, qty, flat_minor, "
                            "unit_price_minor, included_qty, amount_minor, created FROM invoice_lines");
  ASSERT_TRUE(lines.ok());
  // Lines are found by the ids the builders returned, which also proves that those ids were the
  // ones stored.
  std::map<std::string, std::string> text;
  for (const auto& r : lines->Rows) {
    std::string row;
    // Cell 0 is the map key. Cells 1 to 4 are text and the rest integers, so they are read by
    // different helpers before being joined with commas.
    for (size_t i = 1; i < r.size(); ++i) {
      row += (i > 1 ? "," : "") + (i < 5 ? store::cellText(r[i]) : std::to_string(dovrindb::AsInt64(r[i])));
    }
    text[store::cellText(r[0])] = row;
  }
  EXPECT_EQ(text[usage.ID], inv.ID + ",core.nodes,ent_1,tariff_1,3,50,400,1,850,90");
  // The two commas in a row are the empty ent_id; the zeros are the flat price and the included
  // quantity, which extraInvoiceLine leaves unset.
  EXPECT_EQ(text[extra.ID], inv.ID + ",plan.recurrent,,plan,1,0,400,0,400,90");

  On([&](dovrindb::Conn& c) {
    auto got = invoiceLines(ctx_, c, inv.ID);
    ASSERT_TRUE(got.ok()) << got.error().message();
    // Reads the same lines through invoiceLines. Swapped columns would show up, as the usage line
    // has a different number in each integer field.
    std::set<std::string> read;
    for (InvoiceLine& l : *got) read.insert(json::Encode(l));
    EXPECT_EQ(read, (std::set<std::string>{
                        R"({"resource_key":"core.nodes","ent_id":"ent_1","tariff_id":"tariff_1","qty":3,)"
                        R"("flat_minor":50,"unit_price_minor":400,"included_qty":1,"amount_minor":850})",
                        R"({"resource_key":"plan.recurrent","ent_id":"","tariff_id":"plan","qty":1,)"
                        R"("flat_minor":0,"unit_price_minor":400,"included_qty":0,"amount_minor":400})"}));
    auto none = invoiceLines(ctx_, c, "inv_unknown");
    ASSERT_TRUE(none.ok());
    EXPECT_TRUE(none->empty());
  });
}

}  // namespace
}  // namespace quarnel::billing
