// The operator's invoice and payment routes over a real database, behind
// the real console frame and signed in as staff.
#include "commercial/invoices_api.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/format.h"
#include "dovrin-db-clients/literal.h"
#include "portal/testing_portal.h"

namespace quarnel::commercial {
namespace {

using dovrindb::Lit;
using invoicing::testing::kApril;
using invoicing::testing::kDay;
using invoicing::testing::kMay;
using nlohmann::json;

// Signs in through the portal console fixture and serves InvoicesAPI over that fixture's stores,
// so a call passes the role check and the routes before it reaches the database. Every test finds
// plan_a and sub_1 in place; the invoices are made by the tests themselves with Issued and Draft.
class InvoicesAPITest : public portal::testing::PortalConsoleTest {
 protected:
  // The base comes first because api_ is built from its changes_. A fatal assertion there only
  // leaves the base's own SetUp, so the check stops this one from going on with half-built
  // objects.
  void SetUp() override {
    PortalConsoleTest::SetUp();
    if (HasFatalFailure()) return;
    Plan("plan_a", invoicing::testing::PaidSpec(1000));
    Sub("sub_1");
    api_ = std::make_unique<InvoicesAPI>(InvoiceServices{.views = changes_->invoicing.views,
                                                         .ledger = changes_->invoicing.ledger,
                                                         .payments = changes_->invoicing.payments,
                                                         .adjustments = changes_->invoicing.adjustments});
    Serve(*api_);
  }
  // The console was given *api_ in SetUp, so it goes before the api, and the api goes before the
  // base that holds the stores it was built from.
  void TearDown() override {
    console_.reset();
    api_.reset();
    PortalConsoleTest::TearDown();
  }

  panel::testing::Reply Op(const std::string& method, const std::string& path, const std::string& body = "") {
    return Call("operator1", method, path, body);
  }
  // Keeps the page's order, so comparing the result with a list checks the sorting as well as the
  // selection.
  static std::vector<std::string> Ids(const json& page) {
    std::vector<std::string> out;
    for (const json& inv : page["invoices"]) out.push_back(inv["invoice_id"].get<std::string>());
    return out;
  }
  int64_t Payments() { return Count("SELECT count(*) FROM payments"); }

  std::unique_ptr<InvoicesAPI> api_;
};

TEST_F(InvoicesAPITest, ListOrdersWindowsAndLimits) {
  // The totals 300, 100 and 200 run in another order than the periods, so sorting by period and by
  // total cannot give the same list by chance.
  const std::string april = Issued("sub_1", kApril, kMay, 300);
  const std::string may = Issued("sub_1", kMay, kMay + 31 * kDay, 100);
  const std::string june = Issued("sub_1", kMay + 31 * kDay, kMay + 61 * kDay, 200);
  // The window case rests on these clock settings: early is made one day after kApril and late
  // five days after, while late's billed period begins 92 days after kMay. The window from day 5
  // to day 6 finds late alone, so it goes by the time of creation and includes its lower bound.
  clock_.Set(kApril + kDay);
  const std::string early = Draft("sub_1", kMay + 61 * kDay, kMay + 92 * kDay, {{"adjustment", 1, 50, 50}});
  clock_.Set(kApril + 5 * kDay);
  const std::string late = Draft("sub_1", kMay + 92 * kDay, kMay + 122 * kDay, {{"adjustment", 1, 70, 70}});
  struct Case {
    std::string query;
    std::vector<std::string> want;  // empty: only the count is checked
    size_t rows;
  };
  // Period sorts newest first and total smallest first unless dir says otherwise. The upper-case
  // DESC is not taken as a direction and leaves the ascending default. Limits of 0 and 1000 both
  // return the five rows there are.
  const Case cases[] = {
      {"?status=issued&sort=period", {june, may, april}, 3},
      {"?status=issued&sort=total", {may, june, april}, 3},
      {"?status=issued&sort=total&dir=desc", {april, june, may}, 3},
      {"?status=issued&sort=total&dir=DESC", {may, june, april}, 3},
      {Format("?from=%d&to=%d", kApril + 5 * kDay, kApril + 6 * kDay), {late}, 1},
      {"?limit=1", {}, 1},
      {"?limit=0", {}, 5},
      {"?limit=1000", {}, 5},
      {"?offset=9", {}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query);
    auto got = Op("GET", "/api/invoices" + c.query);
    ASSERT_EQ(got.status, 200) << got.text;
    EXPECT_EQ(got.body["invoices"].size(), c.rows);
    if (!c.want.empty()) {
      EXPECT_EQ(Ids(got.body), c.want);
    }
  }
  // An offset past the end gives an empty array rather than null, and total still counts all five
  // matches, not the rows on the page.
  EXPECT_EQ(Op("GET", "/api/invoices?offset=9").body, (json{{"invoices", json::array()}, {"total", 5}}));
  EXPECT_NE(early, late);
  auto bad = Op("GET", "/api/invoices?to=-5");
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(bad.body["error"], "from/to must be epoch milliseconds");

  auto summary = Op("GET", "/api/billing/summary");
  ASSERT_EQ(summary.status, 200) << summary.text;
  // Two drafts, three issued: outstanding is 300 + 100 + 200 = 600, and the drafts' 50 and 70 stay
  // out of it.
  EXPECT_EQ(summary.body["draft_count"], 2);
  EXPECT_EQ(summary.body["outstanding_count"], 3);
  EXPECT_EQ(summary.body["outstanding_minor"], 600);
  EXPECT_EQ(summary.body["currency"], "USD");
  EXPECT_EQ(Op("GET", "/api/billing/summary?from=abc").status, 400);
}

TEST_F(InvoicesAPITest, PaymentsPartThenRestOnceEach) {
  EXPECT_EQ(Op("GET", "/api/payments").body, (json{{"payments", json::array()}, {"total", 0}}));
  EXPECT_EQ(Op("GET", "/api/payments?limit=0").status, 200);
  const std::string inv = Issued("sub_1", kApril, kMay, 1000);
  const std::string pay = "/api/invoices/" + inv + "/pay";

  auto unknown = Op("POST", "/api/invoices/inv_nope/pay", R"({"request_id":"p-0","amount_minor":0})");
  EXPECT_EQ(unknown.status, 404) << "the invoice is looked up before the amount";
  EXPECT_EQ(unknown.body["error"], "no such invoice");
  auto nothing = Op("POST", pay, R"({"request_id":"p-0","amount_minor":0})");
  EXPECT_EQ(nothing.status, 400);
  EXPECT_EQ(nothing.body["error"], "a positive amount_minor is required");
  // The amount is fine here; the dot in the request id is what gets it refused.
  EXPECT_EQ(Op("POST", pay, R"({"request_id":"p.0","amount_minor":10})").status, 400);
  EXPECT_EQ(Call("viewer1", "POST", pay, R"({"request_id":"p-v","amount_minor":10})").status, 403);

  auto part = Op("POST", pay, R"({"request_id":"p-1","amount_minor":400})");
  ASSERT_EQ(part.status, 200) << part.text;
  // The same request id again answers with the first payment's id and adds no row, which lets a
  // client retry after a lost reply.
  auto repeat = Op("POST", pay, R"({"request_id":"p-1","amount_minor":400})");
  ASSERT_EQ(repeat.status, 200) << repeat.text;
  EXPECT_EQ(repeat.body["payment_id"], part.body["payment_id"]);
  EXPECT_EQ(Payments(), 1);
  EXPECT_EQ(Column("SELECT method FROM payment_requests WHERE request_id='p-1'"), (std::vector<std::string>{"manual"}));
  auto detail = Op("GET", "/api/invoices/" + inv);
  ASSERT_EQ(detail.status, 200) << detail.text;
  EXPECT_EQ(detail.body["paid_minor"], 400);
  EXPECT_EQ(detail.body["invoice"]["status"], "issued");

  // 400 of 1000 is paid, which leaves 600: 601 is one too many and is refused, and exactly 600
  // settles the invoice and turns it paid.
  auto too_much = Op("POST", pay, R"({"request_id":"p-2","amount_minor":601,"method":"bank"})");
  EXPECT_EQ(too_much.status, 400);
  auto rest = Op("POST", pay, R"({"request_id":"p-3","amount_minor":600,"method":"bank"})");
  ASSERT_EQ(rest.status, 200) << rest.text;
  EXPECT_EQ(Status(inv), "paid");
  EXPECT_EQ(Op("GET", "/api/invoices/" + inv).body["paid_minor"], 1000);

  auto payments = Op("GET", "/api/payments?limit=1");
  ASSERT_EQ(payments.status, 200);
  EXPECT_EQ(payments.body["payments"].size(), 1u);
  EXPECT_EQ(payments.body["total"], 2);

  EXPECT_EQ(Op("POST", "/api/invoices/" + inv + "/refund", R"({"reason":" "})").status, 400);
  EXPECT_EQ(Status(inv), "paid");
  auto refund = Op("POST", "/api/invoices/" + inv + "/refund", R"({"reason":"goodwill"})");
  ASSERT_EQ(refund.status, 200) << refund.text;
  EXPECT_EQ(Status(inv), "refunded");
  // The reason is given, so it is the refunded status that stops the void, as a conflict and not a
  // bad request.
  auto void_refunded = Op("POST", "/api/invoices/" + inv + "/void", R"({"reason":"late"})");
  EXPECT_EQ(void_refunded.status, 409);
  EXPECT_EQ(void_refunded.body["error"], "store: the invoice's status does not allow this");
  EXPECT_EQ(Op("GET", "/api/payments").body["total"], 3) << "two payments and the refund";
}

TEST_F(InvoicesAPITest, DetailPartiesAndVoid) {
  // The payer differs from the owner here, so the detail must keep the two apart: org_r is billed
  // and org_1 gets the service.
  Sub("sub_r", {.payer = "org_r"});
  const std::string issued = Issued("sub_r", kApril, kMay, 500);
  const std::string draft = Draft("sub_r", kMay, kMay + 31 * kDay, {{"adjustment", 1, 20, 20}});

  auto paid_by_reseller = Op("GET", "/api/invoices/" + issued);
  ASSERT_EQ(paid_by_reseller.status, 200) << paid_by_reseller.text;
  EXPECT_EQ(paid_by_reseller.body["invoice"]["payer_org"], "org_r");
  EXPECT_EQ(paid_by_reseller.body["invoice"]["owner_org"], "org_1");
  EXPECT_EQ(paid_by_reseller.body["owner_org"], "org_1");
  EXPECT_EQ(paid_by_reseller.body["billed_to"]["org_id"], "org_r");
  EXPECT_EQ(paid_by_reseller.body["service_for"]["org_id"], "org_1");
  EXPECT_EQ(paid_by_reseller.body["plan_name"], "plan_a");

  // billed_to and service_for are null on a draft, though the owner is already known.
  auto unissued = Op("GET", "/api/invoices/" + draft);
  ASSERT_EQ(unissued.status, 200) << unissued.text;
  EXPECT_EQ(unissued.body["owner_org"], "org_1");
  EXPECT_TRUE(unissued.body["billed_to"].is_null());
  EXPECT_TRUE(unissued.body["service_for"].is_null());
  EXPECT_EQ(unissued.body["lines"].size(), 1u);
  EXPECT_EQ(unissued.body["paid_minor"], 0);

  auto no_reason = Op("POST", "/api/invoices/" + issued + "/void", R"({"reason":""})");
  EXPECT_EQ(no_reason.status, 400);
  EXPECT_EQ(no_reason.body["error"], "a reason is required \u2014 it goes on the books");
  EXPECT_EQ(Status(issued), "issued");
  auto voided = Op("POST", "/api/invoices/" + issued + "/void", R"({"reason":"mistake"})");
  ASSERT_EQ(voided.status, 200) << voided.text;
  EXPECT_EQ(voided.body, (json{{"ok", true}}));
  EXPECT_EQ(Status(issued), "voided");

  auto unknown = Op("GET", "/api/invoices/inv_nope");
  EXPECT_EQ(unknown.status, 404);
  EXPECT_EQ(unknown.body["error"], "no such invoice");
  // A valid reason is sent, so the 404 can only come from the invoice.
  EXPECT_EQ(Op("POST", "/api/invoices/inv_nope/void", R"({"reason":"x"})").status, 404);
}

}  // namespace
}  // namespace quarnel::commercial
