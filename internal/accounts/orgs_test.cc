/*
 * Checks organisation operations against a test database by calling OrgStore and then reading the
 * tables back with SQL, so stored rows, revisions and events are judged as well as return values.
 * OrgsTest supplies helpers that create organisations, links and members and read single cells.
 * OrgRacesTest adds a second store whose batches wait for a hook: a test sets the hook, calls an
 * operation on the hooked store, and the hook commits a rival change through the plain store in
 * between. The two tests without a fixture pin down the billing parser and the exact JSON text of
 * the records.
 */
#include <functional>

#include "accounts/store.h"
#include "dovrin-db-clients/errors.h"
#include "dovrin-db-clients/literal.h"
#include "store/cells.h"
#include "store/store.h"
#include "testing/engine_db.h"

namespace quarnel::accounts {
namespace {

using dovrindb::Lit;

class OrgsTest : public quarnel::testing::StoreDbTest {
 protected:
  // Built anew on each call; an OrgStore holds only a reference to the store, so nothing carries
  // over between calls.
  OrgStore orgs() { return OrgStore(*st_); }

  // A failure is recorded without stopping the test, and the caller then goes on with an empty id.
  std::string Org(const std::string& name, const std::string& kind) {
    auto id = orgs().CreateOrganization(ctx_, name, kind, "staff");
    EXPECT_TRUE(id.ok()) << id.error().message();
    // Creation times come from this clock, so organisations made one after another get different
    // ones.
    clock_.Advance(std::chrono::milliseconds(1));
    return id.ok() ? *id : "";
  }
  std::string Attach(const std::string& provider, const std::string& customer) {
    auto rel = orgs().AttachCustomer(ctx_, provider, customer, "staff");
    EXPECT_TRUE(rel.ok()) << rel.error().message();
    return rel.ok() ? *rel : "";
  }
  // Name and role are fixed here; tests that care about them call AddOrgMember themselves.
  std::string Member(const std::string& org, const std::string& email) {
    auto m = orgs().AddOrgMember(ctx_, org, email, "Ann", "admin", "staff");
    EXPECT_TRUE(m.ok()) << m.error().message();
    return m.ok() ? *m : "";
  }
  std::string Cell(const std::string& stmt) {
    auto col = Column(stmt);
    return col.empty() ? "<none>" : col.front();
  }
  std::string KindOf(const std::string& org) { return Cell("SELECT kind FROM organizations WHERE org_id=" + Lit(org)); }
  int64_t Events(const std::string& type) { return Count("SELECT count(*) FROM events WHERE event_type=" + Lit(type)); }
  // Everything an organisation operation may write, as one text: a refused
  // operation leaves it unchanged.
  std::string Written() {
    std::string out;
    // The revision shows a changed organisation row, while ids and dedupe keys show inserts and
    // deletions in the other tables. Each table ends with a bar even when it has no rows: one
    // organisation at revision 3 with its creation event, and no link or member, reads
    // "3,|||org:<id>:created,|".
    for (const char* stmt : {"SELECT x_rev FROM organizations", "SELECT rel_id FROM org_relationship",
                             "SELECT member_id FROM org_members", "SELECT dedupe_key FROM events"}) {
      for (const std::string& v : Column(stmt)) out += v + ",";
      out += "|";
    }
    return out;
  }
};

using quarnel::testing::AtFirstBatch;

// Creation checks neither argument: an empty name and the kind "gizmo", which is none of the known
// kinds, are both stored. The other columns show the defaults a new organisation starts with.
TEST_F(OrgsTest, CreateStoresWhatItIsGiven) {
  // A fixed time lets created and updated be compared exactly.
  clock_.Set(1700000000000);
  auto id = orgs().CreateOrganization(ctx_, "", "gizmo", "staff");
  ASSERT_TRUE(id.ok()) << id.error().message();
  // Four characters of prefix and twenty more make 24.
  EXPECT_TRUE(id->starts_with("org_") && id->size() == 24) << *id;
  auto rs = conn().Query(ctx_,
                         "SELECT name, kind, status, tax_identity, created, updated, credit_mode, credit_policy_set "
                         "FROM organizations WHERE org_id=" +
                             Lit(*id));
  // Must stop the test on failure, because the next line indexes the first row.
  ASSERT_TRUE(rs.ok() && rs->Rows.size() == 1);
  const dovrindb::Row& r = rs->Rows[0];
  EXPECT_EQ(store::cellText(r[0]), "");
  EXPECT_EQ(store::cellText(r[1]), "gizmo");
  EXPECT_EQ(store::cellText(r[2]), "active");
  EXPECT_EQ(store::cellText(r[3]), "");
  EXPECT_EQ(dovrindb::AsInt64(r[4]), 1700000000000);
  EXPECT_EQ(dovrindb::AsInt64(r[5]), 1700000000000);
  EXPECT_EQ(store::cellText(r[6]), "prepaid");
  EXPECT_EQ(dovrindb::AsInt64(r[7]), 0);
  // The key is built from the organisation's id alone, so it can be predicted once the id is
  // known.
  EXPECT_EQ(Cell("SELECT dedupe_key FROM events WHERE event_type='org.created'"), "org:" + *id + ":created");
  EXPECT_EQ(Cell("SELECT org_id FROM events WHERE event_type='org.created'"), *id);
  EXPECT_EQ(nlohmann::json::parse(Cell("SELECT data FROM events WHERE event_type='org.created'")),
            nlohmann::json({{"name", ""}, {"kind", "gizmo"}}));
}

// The cases share one set of parties: cust belongs to res, lone belongs to res2, closed has no
// link, and plat is the only platform organisation. Sharing works because a refused operation
// changes nothing for the case after it.
TEST_F(OrgsTest, RefusalsWriteNothing) {
  const std::string plat = Org("Platform", "platform");
  const std::string res = Org("Reseller", "reseller");
  const std::string res2 = Org("Other reseller", "reseller");
  const std::string cust = Org("Customer", "customer");
  const std::string lone = Org("Lone", "customer");
  const std::string closed = Org("Closed", "customer");
  // Set by SQL because SetOrgStatus accepts only "active" and "suspended", as the "status closed"
  // case below shows.
  ASSERT_TRUE(conn().Exec(ctx_, "UPDATE organizations SET status='closed' WHERE org_id=" + Lit(closed)).ok());
  const std::string rel = Attach(res, cust);
  const std::string mem = Member(cust, "Ann@Example.com");
  const std::string res2_rel = Attach(res2, lone);

  struct Case {
    std::string name;
    // Brings operations with different return types to one shape: those that return a Result hand
    // over its error().
    std::function<Error()> act;
    Error want;
    std::string message;  // empty: the sentinel's own
  };
  // Several distinct refusals wrap the same sentinel, so only the text after this prefix tells
  // them apart.
  const std::string invalid = "store: invalid plan spec: ";
  // The lambdas capture the ids above by reference and run in the loop below, while those ids are
  // still in scope.
  const std::vector<Case> cases = {
      {"rename to blanks", [&] { return orgs().UpdateOrgName(ctx_, cust, " \t ", "staff"); }, store::ErrInvalidPlanSpec,
       invalid + "name is required"},
      {"rename a missing org", [&] { return orgs().UpdateOrgName(ctx_, "org_gone", "X", "staff"); },
       store::ErrNoSuchOrganization, ""},
      {"status closed", [&] { return orgs().SetOrgStatus(ctx_, cust, "closed", "staff"); }, store::ErrInvalidPlanSpec,
       invalid + "org status must be active or suspended"},
      {"status of a closed org", [&] { return orgs().SetOrgStatus(ctx_, closed, "active", "staff"); },
       store::ErrOrganizationClosed, "store: organization is closed: reopen it first"},
      {"status of a missing org", [&] { return orgs().SetOrgStatus(ctx_, "org_gone", "active", "staff"); },
       store::ErrNoSuchOrganization, ""},
      {"kind platform", [&] { return orgs().SetOrgKind(ctx_, cust, "platform", "staff"); }, store::ErrInvalidPlanSpec,
       invalid + "kind must be customer or reseller"},
      {"kind of the platform", [&] { return orgs().SetOrgKind(ctx_, plat, "customer", "staff"); },
       store::ErrInvalidPlanSpec, invalid + "the platform organization's kind is fixed"},
      {"customer under a reseller to reseller", [&] { return orgs().SetOrgKind(ctx_, cust, "reseller", "staff"); },
       store::ErrInvalidPlanSpec,
       invalid + "this organization belongs to a reseller \u2014 detach it first (no reseller under reseller)"},
      {"reseller with customers to customer", [&] { return orgs().SetOrgKind(ctx_, res, "customer", "staff"); },
       store::ErrInvalidPlanSpec, invalid + "this reseller still has customers attached \u2014 detach them first"},
      {"kind of a missing org", [&] { return orgs().SetOrgKind(ctx_, "org_gone", "reseller", "staff"); },
       store::ErrNoSuchOrganization, ""},
      {"attach twice to the same reseller", [&] { return orgs().AttachCustomer(ctx_, res, cust, "staff").error(); },
       accounts::ErrCustomerHasProvider, ""},
      {"attach to another reseller", [&] { return orgs().AttachCustomer(ctx_, res2, cust, "staff").error(); },
       accounts::ErrCustomerHasProvider, ""},
      {"attach to a missing provider", [&] { return orgs().AttachCustomer(ctx_, "org_gone", cust, "staff").error(); },
       store::ErrNoSuchOrganization, ""},
      {"attach a missing customer", [&] { return orgs().AttachCustomer(ctx_, res, "org_gone", "staff").error(); },
       store::ErrNoSuchOrganization, ""},
      {"attach to a customer-kind provider", [&] { return orgs().AttachCustomer(ctx_, lone, closed, "staff").error(); },
       store::ErrRelationshipKinds, ""},
      {"attach a reseller", [&] { return orgs().AttachCustomer(ctx_, res, res2, "staff").error(); },
       store::ErrRelationshipKinds, ""},
      {"detach under another org", [&] { return orgs().DetachCustomer(ctx_, res2, rel, "staff"); },
       accounts::ErrNoSuchRelationship, ""},
      {"detach a missing link", [&] { return orgs().DetachCustomer(ctx_, res, "rel_gone", "staff"); },
       accounts::ErrNoSuchRelationship, ""},
      {"member with a blank e-mail", [&] { return orgs().AddOrgMember(ctx_, cust, "  ", "", "owner", "s").error(); },
       store::ErrMemberInvalid, ""},
      {"member role Owner", [&] { return orgs().AddOrgMember(ctx_, cust, "b@x.org", "", "Owner", "s").error(); },
       store::ErrMemberInvalid, ""},
      {"member of a missing org",
       [&] { return orgs().AddOrgMember(ctx_, "org_gone", "b@x.org", "", "owner", "s").error(); },
       store::ErrNoSuchOrganization, ""},
      {"member colliding by case and blanks",
       [&] { return orgs().AddOrgMember(ctx_, cust, " ann@EXAMPLE.com ", "", "member", "s").error(); },
       accounts::ErrMemberExists, ""},
      {"remove a member under another org", [&] { return orgs().RemoveOrgMember(ctx_, res, mem, "staff"); },
       accounts::ErrNoSuchMember, ""},
      {"remove a missing member", [&] { return orgs().RemoveOrgMember(ctx_, cust, "mem_gone", "staff"); },
       accounts::ErrNoSuchMember, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Taken anew for each case, so a stray write is reported under the case that made it and not
    // under the ones that follow.
    const std::string before = Written();
    Error err = c.act();
    // Is accepts a wrapped sentinel; the exact message is compared next, so a refusal for the
    // wrong reason with the same sentinel still fails.
    EXPECT_TRUE(Is(err, c.want)) << err.message();
    EXPECT_EQ(err.message(), c.message.empty() ? c.want.message() : c.message);
    EXPECT_EQ(Written(), before);
  }
  // Written() holds revisions but not kinds, so the two kinds that cases tried to change are read
  // directly.
  EXPECT_EQ(KindOf(cust), "customer");
  EXPECT_EQ(KindOf(res), "reseller");
  EXPECT_EQ(Count("SELECT count(*) FROM org_relationship WHERE rel_id=" + Lit(res2_rel)), 1);
}

// Follows one organisation through a rename, two suspensions and several kind changes, checking
// which of them leave an event.
TEST_F(OrgsTest, RenameStatusAndKind) {
  const std::string org = Org("Acme", "customer");
  // The surrounding blanks and the line break are trimmed, and both the row and the event carry
  // the trimmed name.
  ASSERT_TRUE(orgs().UpdateOrgName(ctx_, org, "  Acme Ltd \n", "staff").ok());
  EXPECT_EQ(Cell("SELECT name FROM organizations WHERE org_id=" + Lit(org)), "Acme Ltd");
  EXPECT_EQ(nlohmann::json::parse(Cell("SELECT data FROM events WHERE event_type='org.renamed'")),
            nlohmann::json({{"name", "Acme Ltd"}}));

  // The current status is not compared: a second suspension is a second event.
  ASSERT_TRUE(orgs().SetOrgStatus(ctx_, org, "suspended", "staff").ok());
  // The second suspension happens at a later clock time than the first, so the two events counted
  // below belong to different moments.
  clock_.Advance(std::chrono::milliseconds(5));
  ASSERT_TRUE(orgs().SetOrgStatus(ctx_, org, "suspended", "staff").ok());
  EXPECT_EQ(Events("org.status.suspended"), 2);
  auto status = orgs().OrgStatus(ctx_, org);
  ASSERT_TRUE(status.ok());
  EXPECT_EQ(status->Text, "suspended");
  EXPECT_TRUE(status->Found);
  // A missing organisation is a successful read with Found false, so a caller that checks only for
  // an error would take the empty text for a status.
  auto missing = orgs().OrgStatus(ctx_, "org_gone");
  ASSERT_TRUE(missing.ok());
  EXPECT_FALSE(missing->Found);

  // Unlike a repeated status, setting the kind an organisation already has succeeds without
  // writing an event.
  ASSERT_TRUE(orgs().SetOrgKind(ctx_, org, "customer", "staff").ok());
  EXPECT_EQ(Events("org.kind_changed"), 0);
  ASSERT_TRUE(orgs().SetOrgKind(ctx_, org, "reseller", "staff").ok());
  EXPECT_EQ(KindOf(org), "reseller");
  // Reading the first matching event is enough, since the count above was zero and just one change
  // has been made since.
  EXPECT_EQ(nlohmann::json::parse(Cell("SELECT data FROM events WHERE event_type='org.kind_changed'")),
            nlohmann::json({{"kind", "reseller"}, {"was", "customer"}}));
  // A closed organisation can still change its kind.
  ASSERT_TRUE(conn().Exec(ctx_, "UPDATE organizations SET status='closed' WHERE org_id=" + Lit(org)).ok());
  EXPECT_TRUE(orgs().SetOrgKind(ctx_, org, "customer", "staff").ok());
}

TEST_F(OrgsTest, AttachAndDetach) {
  const std::string res = Org("Reseller", "reseller");
  const std::string cust = Org("Customer", "customer");
  // A suspended customer can still be attached to a reseller.
  ASSERT_TRUE(conn().Exec(ctx_, "UPDATE organizations SET status='suspended' WHERE org_id=" + Lit(cust)).ok());
  const std::string rel = Attach(res, cust);
  EXPECT_TRUE(rel.starts_with("rel_") && rel.size() == 24) << rel;
  // The query has no filter, so the single row also proves that attaching wrote one link and no
  // more.
  auto rs = conn().Query(ctx_, "SELECT provider_org, customer_org, rel_type, grants, status FROM org_relationship");
  ASSERT_TRUE(rs.ok() && rs->Rows.size() == 1);
  EXPECT_EQ(store::cellText(rs->Rows[0][0]), res);
  EXPECT_EQ(store::cellText(rs->Rows[0][1]), cust);
  EXPECT_EQ(store::cellText(rs->Rows[0][2]), "reseller");
  EXPECT_EQ(store::cellText(rs->Rows[0][3]), "");
  EXPECT_EQ(store::cellText(rs->Rows[0][4]), "active");
  EXPECT_EQ(Cell("SELECT aggregate_id FROM events WHERE event_type='org.customer_attached'"), res);

  // Either side of the link may end it; the event names the provider.
  ASSERT_TRUE(orgs().DetachCustomer(ctx_, cust, rel, "staff").ok());
  // Detaching deletes the row instead of marking it, which leaves the customer free to be attached
  // again.
  EXPECT_EQ(Count("SELECT count(*) FROM org_relationship"), 0);
  EXPECT_EQ(Cell("SELECT aggregate_id FROM events WHERE event_type='org.customer_detached'"), res);
  EXPECT_EQ(Cell("SELECT dedupe_key FROM events WHERE event_type='org.customer_detached'"), "rel:" + rel + ":detached");
  EXPECT_EQ(nlohmann::json::parse(Cell("SELECT data FROM events WHERE event_type='org.customer_detached'")),
            nlohmann::json({{"customer_org", cust}, {"rel_id", rel}}));
  // The same change is refused in RefusalsWriteNothing while a customer is attached; with the link
  // gone the reseller may become a customer.
  EXPECT_TRUE(orgs().SetOrgKind(ctx_, res, "customer", "staff").ok());
}

// Takes one member from adding through listing to removal, with the same address in a second
// organisation to show that uniqueness is per organisation.
TEST_F(OrgsTest, Members) {
  const std::string a = Org("A", "customer");
  const std::string b = Org("B", "customer");
  auto empty = orgs().ListOrgMembers(ctx_, a);
  ASSERT_TRUE(empty.ok());
  EXPECT_TRUE(empty->empty());

  // The e-mail is trimmed but keeps its letter case, whereas the name keeps even its blanks, as
  // the list below shows.
  auto m = orgs().AddOrgMember(ctx_, a, "  Ann@Example.com ", " Ann ", "owner", "staff");
  ASSERT_TRUE(m.ok()) << m.error().message();
  EXPECT_TRUE(m->starts_with("mem_") && m->size() == 24) << *m;
  EXPECT_EQ(Cell("SELECT mem_key FROM org_members WHERE member_id=" + Lit(*m)), a + ":ann@example.com");
  // The same address in another organisation is its own member.
  EXPECT_TRUE(orgs().AddOrgMember(ctx_, b, "ann@example.com", "", "member", "staff").ok());

  auto list = orgs().ListOrgMembers(ctx_, a);
  ASSERT_TRUE(list.ok());
  // Also shows that the member just added to the other organisation is not listed here.
  ASSERT_EQ(list->size(), 1u);
  EXPECT_EQ((*list)[0].Email, "Ann@Example.com");
  EXPECT_EQ((*list)[0].Name, " Ann ");
  EXPECT_EQ((*list)[0].Role, "owner");
  EXPECT_EQ((*list)[0].Status, "active");
  // Compares the whole text, so field order and names count; the role, for one, goes out as
  // "member_role". The creation time is taken from the record itself because the test does not fix
  // the clock.
  EXPECT_EQ(json::Encode((*list)[0]),
            "{\"member_id\":\"" + *m + "\",\"org_id\":\"" + a +
                "\",\"email\":\"Ann@Example.com\",\"name\":\" Ann \",\"member_role\":\"owner\",\"status\":\"active\","
                "\"created\":" +
                std::to_string((*list)[0].Created) + "}");

  ASSERT_TRUE(orgs().RemoveOrgMember(ctx_, a, *m, "staff").ok());
  EXPECT_EQ(Count("SELECT count(*) FROM org_members WHERE org_id=" + Lit(a)), 0);
  // The event repeats the address as stored, since the row that held it is gone by now.
  EXPECT_EQ(nlohmann::json::parse(Cell("SELECT data FROM events WHERE event_type='org.member_removed'")),
            nlohmann::json({{"member_id", *m}, {"email", "Ann@Example.com"}}));
  EXPECT_EQ(Cell("SELECT aggregate_id FROM events WHERE event_type='org.member_removed'"), a);
}

// Sets the columns by SQL and reads them back, then tries the same readers on a missing
// organisation and on a new one, where the answers differ.
TEST_F(OrgsTest, SmallReaders) {
  const std::string org = Org("A", "customer");
  ASSERT_TRUE(conn()
                  .Exec(ctx_, "UPDATE organizations SET credit_limit_minor=2500, purged_ms=77, tax_identity=" +
                                  Lit(R"({"legal_name":"A GmbH","country":"DE"})") + " WHERE org_id=" + Lit(org))
                  .ok());
  // The fallback of -1 keeps a failed read from looking like a real value, which matters most
  // where 0 is expected.
  EXPECT_EQ(orgs().OrgCreditLimit(ctx_, org).value_or(-1), 2500);
  EXPECT_TRUE(Is(orgs().OrgCreditLimit(ctx_, "org_gone").error(), store::ErrNoSuchOrganization));
  EXPECT_EQ(orgs().OrgPurgedMs(ctx_, org).value_or(-1), 77);
  // A missing organisation counts as never purged here, whereas the credit limit and billing
  // readers report it as an error.
  EXPECT_EQ(orgs().OrgPurgedMs(ctx_, "org_gone").value_or(-1), 0);
  auto billing = orgs().OrgBillingOf(ctx_, org);
  // Two levels are checked: the read succeeded, and an identity was stored.
  ASSERT_TRUE(billing.ok() && billing->has_value());
  EXPECT_EQ((*billing)->LegalName, "A GmbH");
  EXPECT_EQ((*billing)->Country, "DE");
  EXPECT_TRUE(Is(orgs().OrgBillingOf(ctx_, "org_gone").error(), store::ErrNoSuchOrganization));
  const std::string fresh = Org("B", "customer");
  EXPECT_EQ(orgs().OrgCreditLimit(ctx_, fresh).value_or(-1), 0);
  // An organisation without an identity is a success holding nothing, which callers must tell
  // apart from the error for a missing organisation.
  auto none = orgs().OrgBillingOf(ctx_, fresh);
  ASSERT_TRUE(none.ok());
  EXPECT_FALSE(none->has_value());
}

TEST(ParseOrgBillingTest, AbsentUnlessSomethingIsSet) {
  struct Case {
    std::string text;
    std::optional<std::string> want;  // the record encoded again
  };
  // Broken JSON and JSON that is not an object count as absent, not as errors, and so does an
  // object whose four fields are all empty. The last case shows that values are kept as they
  // stand, "fr" and " A " included, and that encoding follows the field order of JsonFields:
  // legal_name comes first although the input had country first.
  const std::vector<Case> cases = {
      {"", std::nullopt},
      {" \n\t", std::nullopt},
      {"{", std::nullopt},
      {"[1]", std::nullopt},
      {R"({"legal_name":"","tax_id":"","address":"","country":""})", std::nullopt},
      {"{}", std::nullopt},
      {R"({"tax_id":"DE1"})", R"({"tax_id":"DE1"})"},
      {R"({"country":"fr","legal_name":" A "})", R"({"legal_name":" A ","country":"fr"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    std::optional<OrgBilling> got = parseOrgBilling(c.text);
    // Stops on a mismatch, so that reading the expected text below never touches an empty
    // optional.
    ASSERT_EQ(got.has_value(), c.want.has_value());
    if (got) {
      EXPECT_EQ(json::Encode(*got), *c.want);
    }
  }
}

// Fixes the wire format of organisations and links. A renamed, reordered or newly omitted field
// changes the text and fails here.
TEST(OrganizationJsonTest, Golden) {
  // With everything optional left unset, the closing, purge and billing fields disappear, while
  // zero amounts are still written and the available credit appears as null.
  Organization bare;
  bare.OrgID = "org_1";
  bare.Name = "A";
  bare.Kind = "customer";
  bare.Status = "active";
  bare.Created = 5;
  EXPECT_EQ(json::Encode(bare),
            R"({"org_id":"org_1","name":"A","kind":"customer","status":"active","created":5,"balance_minor":0,)"
            R"("credit_limit_minor":0,"credit_mode":"","reserved_minor":0,"available_credit_minor":null})");
  // Fills the fields that were omitted above. The billing object drops its empty tax_id and
  // address. The amounts agree with each other, -3 + 100 - 4 = 93, but the encoder only writes the
  // 93 set here and computes nothing.
  Organization full = bare;
  full.Status = "closed";
  full.ClosedMs = 9;
  full.CloseReason = "gone";
  full.PurgedMs = 10;
  full.Billing = OrgBilling{"A Ltd", "", "", "GB"};
  full.BalanceMinor = -3;
  full.CreditLimitMinor = 100;
  full.CreditMode = "limited";
  full.ReservedMinor = 4;
  full.AvailableCreditMinor = 93;
  EXPECT_EQ(json::Encode(full),
            R"({"org_id":"org_1","name":"A","kind":"customer","status":"closed","created":5,"closed_ms":9,)"
            R"("close_reason":"gone","purged_ms":10,"billing":{"legal_name":"A Ltd","country":"GB"},)"
            R"("balance_minor":-3,"credit_limit_minor":100,"credit_mode":"limited","reserved_minor":4,)"
            R"("available_credit_minor":93})");
  // Values go in by position; the two empty ones are the provider and customer names, which the
  // encoding leaves out.
  OrgRelationship rel{"rel_1", "org_p", "org_c", "", "", "reseller", "active", 2};
  EXPECT_EQ(json::Encode(rel),
            R"({"rel_id":"rel_1","provider_org":"org_p","customer_org":"org_c","rel_type":"reseller",)"
            R"("status":"active","created":2})");
}

// Races: a second store writes between this store's reads and its batch.
class OrgRacesTest : public OrgsTest {
 protected:
  void SetUp() override {
    OrgsTest::SetUp();
    // A fatal failure in the base set-up only returns from that function, so it has to be checked
    // before its store is used.
    if (HasFatalFailure()) return;
    // The store gets the address of hook_, not its present value, so a test can assign a new hook
    // at any time without opening another store.
    other_ = HookedStore(&hook_);
    ASSERT_NE(other_, nullptr);
  }
  void TearDown() override {
    // Let go before the base fixture that made it is torn down, and while hook_ still exists.
    other_.reset();
    OrgsTest::TearDown();
  }
  // The operations on the hooked store, whose batches wait for `hook_`.
  OrgStore hooked() { return OrgStore(*other_); }

  // Declared before other_, so it is destroyed after the store that points to it.
  std::function<void(std::string_view)> hook_;
  std::unique_ptr<store::Store> other_;
};

// Both operations have finished their reads and found nothing in the way when the rival row is
// committed. The caller must still get the ordinary conflict error, the same one it would get had
// the row been there from the start.
TEST_F(OrgRacesTest, InsertsDecidedByUniqueKeys) {
  const std::string res = Org("R1", "reseller");
  const std::string res2 = Org("R2", "reseller");
  const std::string cust = Org("C", "customer");
  // Runs on the plain store, after the hooked attach has read that cust has no provider and before
  // it writes.
  hook_ = AtFirstBatch([&] { Attach(res2, cust); });
  auto lost = hooked().AttachCustomer(ctx_, res, cust, "staff");
  EXPECT_TRUE(Is(lost.error(), accounts::ErrCustomerHasProvider)) << lost.error().message();
  EXPECT_EQ(Column("SELECT provider_org FROM org_relationship"), std::vector<std::string>{res2});
  // One event, the winner's: the losing batch is atomic, so its event went with its refused link.
  EXPECT_EQ(Events("org.customer_attached"), 1);

  hook_ = AtFirstBatch([&] { Member(cust, "a@x.org"); });
  auto dup = hooked().AddOrgMember(ctx_, cust, "A@x.org", "", "owner", "staff");
  EXPECT_TRUE(Is(dup.error(), accounts::ErrMemberExists)) << dup.error().message();
  EXPECT_EQ(Count("SELECT count(*) FROM org_members"), 1);
}

// Both sides read the row before either deletes it. The loser must answer as if the row had never
// been there and must not add a second event for a deletion it did not make.
TEST_F(OrgRacesTest, DeletionsWriteOneEvent) {
  const std::string res = Org("R", "reseller");
  const std::string cust = Org("C", "customer");
  const std::string rel = Attach(res, cust);
  // The rival removes the very link that the hooked call has already found.
  hook_ = AtFirstBatch([&] { EXPECT_TRUE(orgs().DetachCustomer(ctx_, res, rel, "staff").ok()); });
  EXPECT_TRUE(Is(hooked().DetachCustomer(ctx_, res, rel, "staff"), accounts::ErrNoSuchRelationship));
  EXPECT_EQ(Events("org.customer_detached"), 1);

  const std::string mem = Member(cust, "a@x.org");
  hook_ = AtFirstBatch([&] { EXPECT_TRUE(orgs().RemoveOrgMember(ctx_, cust, mem, "staff").ok()); });
  EXPECT_TRUE(Is(hooked().RemoveOrgMember(ctx_, cust, mem, "staff"), accounts::ErrNoSuchMember));
  EXPECT_EQ(Events("org.member_removed"), 1);
}

// Whichever of a kind change and an attachment writes first, no
// customer-kind organisation provides and no reseller sits under one.
TEST_F(OrgRacesTest, KindChangeAgainstAttach) {
  struct Case {
    std::string name;
    bool kind_on_provider;  // else on the customer
    bool kind_first;        // the kind change commits between the attach's reads and batch
  };
  // Both directions of the kind change, each with both orders of commit. Either change alone would
  // be allowed; together they would break the hierarchy.
  const std::vector<Case> cases = {
      {"reseller to customer, attach first", true, false},
      {"reseller to customer, kind first", true, true},
      {"customer to reseller, attach first", false, false},
      {"customer to reseller, kind first", false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new pair for each case, since the cases where the attachment wins leave their link in the
    // table.
    const std::string res = Org("R", "reseller");
    const std::string cust = Org("C", "customer");
    // The organisation whose kind changes: the provider turning customer, or the customer turning
    // reseller.
    const std::string target = c.kind_on_provider ? res : cust;
    const std::string new_kind = c.kind_on_provider ? "customer" : "reseller";
    // The attachment loses: it read kinds that were valid, but one has changed by the time it
    // writes. It reports the same error as for kinds that were wrong from the start, and no link
    // is stored.
    if (c.kind_first) {
      hook_ = AtFirstBatch([&] { EXPECT_TRUE(orgs().SetOrgKind(ctx_, target, new_kind, "staff").ok()); });
      auto rel = hooked().AttachCustomer(ctx_, res, cust, "staff");
      EXPECT_TRUE(Is(rel.error(), store::ErrRelationshipKinds)) << rel.error().message();
      EXPECT_EQ(KindOf(target), new_kind);
    } else {
      // The kind change loses: it saw no link when it read. Here the database's failed
      // precondition comes back as it is, not the "detach first" message that a link found by the
      // read would give.
      hook_ = AtFirstBatch([&] { Attach(res, cust); });
      Error err = hooked().SetOrgKind(ctx_, target, new_kind, "staff");
      EXPECT_TRUE(Is(err, dovrindb::ErrCASPrecondition)) << err.message();
      EXPECT_EQ(KindOf(res), "reseller");
      EXPECT_EQ(KindOf(cust), "customer");
    }
    // Filtered by this case's customer because links from earlier cases remain: after the third
    // case the table holds two links, but only one of them is for this customer.
    EXPECT_EQ(Count("SELECT count(*) FROM org_relationship WHERE customer_org=" + Lit(cust)), c.kind_first ? 0 : 1);
    // The hook's lambda refers to variables of this pass of the loop, so it must be gone before
    // they are.
    hook_ = nullptr;
  }
}

}  // namespace
}  // namespace quarnel::accounts
