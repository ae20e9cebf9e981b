/*
 * Tests entitlements and their terms on a database with a small resource registry and one
 * subscription. The fixture's helpers create rows through the store and read the tables back with
 * plain SQL, so the results do not rest on the readers under test. Refusals are checked by taking
 * a text of the revisions and event keys before and after. Races are produced in two ways: a hook
 * that runs a rival write from inside another store's operation, and two threads that start each
 * round together.
 */
#include <barrier>
#include <functional>
#include <thread>

#include "dovrin-db-clients/literal.h"
#include "store/cells.h"
#include "store/events.h"
#include "store/store.h"
#include "subscriptions/store.h"
#include "testing/engine_db.h"

namespace quarnel::subscriptions {
namespace {

using dovrindb::Lit;
using quarnel::testing::AtFirstBatch;

// The common start of the matrix refusals; the tests compare the whole message, which also shows
// which rule answered first.
const std::string kMatrix = "store: invalid COGS binding (validity matrix): ";

class EntitlementsTest : public quarnel::testing::StoreDbTest {
 protected:
  // Seeds a registry with both scopes and three statuses, so that each refusal has a resource that
  // causes it.
  void SetUp() override {
    StoreDbTest::SetUp();
    // A failed ASSERT in the base SetUp leaves just that function, so the failure has to be
    // checked for before the connection is used.
    if (HasFatalFailure()) return;
    Register("core.nodes", "subscription", "active");
    Register("ext.seats", "org", "active");
    Register("ext.old", "subscription", "deprecated");
    Register("ext.gone", "subscription", "retired");
    // The owner here is what the terms_changed event must later report as its org_id.
    Exec("INSERT INTO subscriptions (sub_id, owner_org, status) VALUES ('sub_1', 'org_owner', 'active')");
  }

  EntitlementStore ents() const { return EntitlementStore(*st_); }
  // The ASSERT ends this helper, not the test that called it; the test goes on with the failure
  // recorded.
  void Exec(const std::string& stmt) { ASSERT_TRUE(conn().Exec(ctx_, stmt).ok()) << stmt; }
  // The sku_id is made from the key, "sku_core.nodes" for "core.nodes", so distinct keys give
  // distinct rows.
  void Register(const std::string& key, const std::string& scope, const std::string& status) {
    Exec(
        Format("INSERT INTO resource_registry (sku_id, resource_key, ext_id, source, scope, status) "
               "VALUES (%s,%s,'','core',%s,%s)",
               Lit("sku_" + key), Lit(key), Lit(scope), Lit(status)));
  }
  // On failure the test is marked as failed and goes on with an empty Entitlement, whose EntID is
  // "".
  Entitlement Ensure(const std::string& type, const std::string& id, const std::string& key, int64_t qty = 3,
                     const std::string& enforcement = "hard") {
    auto e = ents().EnsureEntitlement(ctx_, type, id, key, qty, enforcement, "staff");
    EXPECT_TRUE(e.ok()) << e.error().message();
    return e.value_or(Entitlement{});
  }
  // The defaults form a combination that the matrix accepts for a hard entitlement; tests vary the
  // three parameters to leave it. ResourceKey is "core.nodes" whichever entitlement is passed, and
  // Status stays empty so that the writer's default applies.
  EntitlementTerms Terms(const std::string& ent_id, const std::string& cost_owner = "platform",
                         const std::string& model = "metered", const std::string& party = "platform") {
    EntitlementTerms t;
    t.EntID = ent_id;
    t.SubID = "sub_1";
    t.ResourceKey = "core.nodes";
    t.CostOwner = cost_owner;
    t.CredentialOwner = "platform";
    t.InvoiceParty = party;
    t.BillingModel = model;
    t.MeterUnit = "node-hour";
    t.IncludedQty = 2;
    t.TariffID = "tariff_1";
    return t;
  }
  std::string Cell(const std::string& stmt) {
    auto col = Column(stmt);
    return col.empty() ? "<none>" : col.front();
  }
  int64_t Events(const std::string& type) { return Count("SELECT count(*) FROM events WHERE event_type=" + Lit(type)); }
  // What the writers may write, as one text: a refusal leaves it unchanged.
  std::string Written() {
    // Values end in a comma and tables in a bar, so two entitlements at revisions 7 and 8 without
    // terms or events give "7,8,|||". An update shows as well as an insert, because the revision
    // changes.
    std::string out;
    for (const char* stmt :
         {"SELECT x_rev FROM entitlements", "SELECT x_rev FROM entitlement_terms", "SELECT dedupe_key FROM events"}) {
      for (const std::string& v : Column(stmt)) out += v + ",";
      out += "|";
    }
    return out;
  }
  // The terms row of (ent_id, sub_1) as "column=value" pairs.
  std::string TermsText(const std::string& ent_id) {
    // The filter is the entitlement alone, so a second terms row for another subscription would
    // show up as "<no single row>" instead of being overlooked.
    auto rs = conn().Query(ctx_,
                           "SELECT term_id, cost_owner, credential_owner, invoice_party, billing_model, meter_unit, "
                           "included_qty, tariff_id, status, created, updated FROM entitlement_terms WHERE ent_id=" +
                               Lit(ent_id));
    if (!rs.ok() || rs->Rows.size() != 1) return "<no single row>";
    std::string out;
    for (size_t i = 0; i < rs->Cols.size(); ++i) {
      const dovrindb::Cell& c = rs->Rows[0][i];
      // Cells are typed: text is taken as it is and other cells are printed as integers, which
      // covers the quantity and the two times.
      out += rs->Cols[i] + "=" +
             (std::holds_alternative<std::string>(c) ? store::cellText(c) : std::to_string(dovrindb::AsInt64(c))) + " ";
    }
    return out;
  }
};

TEST_F(EntitlementsTest, EnsureCreatesTheTripleOnce) {
  clock_.Set(1700000000000);
  // The three key values are padded to show that they are trimmed before they are compared and
  // stored; the empty enforcement must come out as "hard".
  auto made = ents().EnsureEntitlement(ctx_, " subscription ", "\tsub_1", "core.nodes ", 5, "", "alice");
  ASSERT_TRUE(made.ok()) << made.error().message();
  // "ent_" and twenty hex digits make 24 characters.
  EXPECT_TRUE(made->EntID.starts_with("ent_") && made->EntID.size() == 24) << made->EntID;
  EXPECT_EQ(json::Encode(*made),
            R"({"ent_id":")" + made->EntID +
                R"(","subject_type":"subscription","subject_id":"sub_1","resource_key":"core.nodes","max_qty":5,)"
                R"("reserved_qty":0,"enforcement":"hard","status":"active","created":1700000000000,)"
                R"("updated":1700000000000})");

  auto stored = entitlementByID(ctx_, conn(), made->EntID);
  ASSERT_TRUE(stored.ok() && stored->has_value());
  // Equal although made carries no row id or revision, because the JSON form leaves both out; the
  // next two checks show that the stored row has them.
  EXPECT_EQ(json::Encode(**stored), json::Encode(*made));
  EXPECT_FALSE((*stored)->ID.empty());
  EXPECT_GT((*stored)->Rev, 0);

  EXPECT_EQ(Cell("SELECT dedupe_key FROM events WHERE event_type='entitlement.granted'"),
            "ent:" + made->EntID + ":granted");
  EXPECT_EQ(Cell("SELECT aggregate FROM events WHERE event_type='entitlement.granted'"), "entitlement");
  EXPECT_EQ(Cell("SELECT aggregate_id FROM events WHERE event_type='entitlement.granted'"), made->EntID);
  EXPECT_EQ(Cell("SELECT actor FROM events WHERE event_type='entitlement.granted'"), "alice");
  EXPECT_EQ(Cell("SELECT org_id FROM events WHERE event_type='entitlement.granted'"), "");
  // Parsed before comparing, so the order of the keys does not matter.
  EXPECT_EQ(
      nlohmann::json::parse(Cell("SELECT data FROM events WHERE event_type='entitlement.granted'")),
      nlohmann::json(
          {{"subject_type", "subscription"}, {"subject_id", "sub_1"}, {"resource_key", "core.nodes"}, {"max_qty", 5}}));

  // Found again in any status, whatever else is asked for: unchanged, and
  // nothing written.
  Exec("UPDATE entitlements SET status='ended' WHERE ent_id=" + Lit(made->EntID));
  // Taken after the status update, which changes the row's revision itself.
  const std::string before = Written();
  // Quantity, enforcement and actor all differ from the first call, and none may reach the stored
  // row.
  auto again = ents().EnsureEntitlement(ctx_, "subscription", "sub_1", "core.nodes", 99, "soft", "bob");
  ASSERT_TRUE(again.ok()) << again.error().message();
  EXPECT_EQ(again->EntID, made->EntID);
  EXPECT_EQ(again->MaxQty, 5);
  EXPECT_EQ(again->Enforcement, "hard");
  EXPECT_EQ(again->Status, "ended");
  EXPECT_EQ(Written(), before);
}

TEST_F(EntitlementsTest, EnsureRefusesWhatTheRegistryDoesNotSell) {
  struct Case {
    std::string name, type, key;
    Error want;
  };
  const std::string before = Written();
  // Each case breaks one rule. The last differs from a valid request by the capital letter alone,
  // which shows that the scope is compared without folding.
  for (const Case& c : std::vector<Case>{
           {"unregistered", "subscription", "ext.none", store::ErrResourceKeyUnknown},
           {"retired", "subscription", "ext.gone", store::ErrSKURetired},
           {"subscription subject for an org-grain resource", "subscription", "ext.seats", store::ErrEntitlementScope},
           {"org subject for a subscription-grain resource", "org", "core.nodes", store::ErrEntitlementScope},
           {"scope compared exactly", "Org", "ext.seats", store::ErrEntitlementScope},
       }) {
    auto got = ents().EnsureEntitlement(ctx_, c.type, "sub_1", c.key, 1, "hard", "staff");
    ASSERT_FALSE(got.ok()) << c.name;
    EXPECT_TRUE(Is(got.error(), c.want)) << c.name << ": " << got.error().message();
    // Besides the identity, the text must match exactly: the error reaches the caller without
    // added context.
    EXPECT_EQ(got.error().message(), c.want.message()) << c.name;
  }
  EXPECT_EQ(Written(), before);

  // A deprecated resource can still be granted; of the statuses registered here just "retired" is
  // refused.
  EXPECT_EQ(Ensure("subscription", "sub_1", "ext.old").Status, "active");
  EXPECT_EQ(Ensure("org", "org_owner", "ext.seats", 10, "soft").Enforcement, "soft");
}

TEST_F(EntitlementsTest, ReadersBySubjectAndRow) {
  auto none = entitlementsBySubject(ctx_, conn(), "subscription", "sub_1");
  ASSERT_TRUE(none.ok());
  EXPECT_TRUE(none->empty());

  const Entitlement a = Ensure("subscription", "sub_1", "core.nodes");
  const Entitlement b = Ensure("subscription", "sub_1", "ext.old");
  // Belongs to another subject and must stay out of the list read next.
  Ensure("org", "org_owner", "ext.seats");
  auto list = entitlementsBySubject(ctx_, conn(), "subscription", "sub_1");
  ASSERT_TRUE(list.ok());
  std::vector<std::string> ids;
  for (const Entitlement& e : *list) ids.push_back(e.EntID);
  // Expects the order of creation, though the reader's query names none.
  EXPECT_EQ(ids, (std::vector<std::string>{a.EntID, b.EntID}));

  auto row = entitlementRow(ctx_, conn(), "subscription", "sub_1", "ext.old");
  ASSERT_TRUE(row.ok() && row->has_value());
  EXPECT_EQ((*row)->EntID, b.EntID);
  // The readers do not trim: the trailing space makes this another subject.
  EXPECT_FALSE(entitlementRow(ctx_, conn(), "subscription", "sub_1 ", "ext.old")->has_value());
  EXPECT_FALSE(entitlementByID(ctx_, conn(), "ent_none")->has_value());

  // A select of eleven of the twelve columns scans to nothing.
  auto rs = conn().Query(ctx_,
                         "SELECT xid, x_rev, ent_id, subject_type, subject_id, resource_key, max_qty, reserved_qty, "
                         "enforcement, status, created FROM entitlements");
  // The row count is checked first, since the loop below would pass without testing anything if
  // there were no rows.
  ASSERT_TRUE(rs.ok() && rs->Rows.size() == 3);
  for (const dovrindb::Row& r : rs->Rows) EXPECT_FALSE(scanEnt(r).has_value());
}

TEST_F(EntitlementsTest, ALoserOfTheRaceReturnsTheWinnersRow) {
  // Declared before the store that holds its address, so it outlives that store. It is empty while
  // the store is opened and gets its function afterwards.
  std::function<void(std::string_view)> hook;
  auto other = HookedStore(&hook);
  ASSERT_NE(other, nullptr);
  std::string winner;
  // The rival writes through the fixture's own store, whose batches do not pass through this hook.
  hook = AtFirstBatch([&] { winner = Ensure("subscription", "sub_1", "core.nodes", 1).EntID; });
  auto got = EntitlementStore(*other).EnsureEntitlement(ctx_, "subscription", "sub_1", "core.nodes", 2, "soft", "bob");
  ASSERT_TRUE(got.ok()) << got.error().message();
  // The loser asked for quantity 2 and "soft" but gets the winner's row unchanged. Its own insert
  // failed together with its event, so one row and one event remain.
  EXPECT_EQ(got->EntID, winner);
  EXPECT_EQ(got->MaxQty, 1);
  EXPECT_EQ(Count("SELECT count(*) FROM entitlements"), 1);
  EXPECT_EQ(Events("entitlement.granted"), 1);
}

TEST_F(EntitlementsTest, TwoStoresEnsuringAtOnceMakeOneRowEach) {
  constexpr int kRounds = 50;
  // A second store on the same database, sharing the fixture's clock, so that the threads race in
  // the database and not on one store object.
  auto second = OpenStore(2, store::Store::Options{clock_});
  ASSERT_NE(second, nullptr);
  std::barrier together(2);
  // Sized before the threads start, and each thread writes just its own side of a round, so no
  // lock is needed.
  std::vector<std::array<std::string, 2>> got(kRounds);
  auto run = [&](store::Store& st, int side) {
    EntitlementStore writer(st);
    for (int i = 0; i < kRounds; ++i) {
      // Holds each thread until the other has reached the same round, so that both ask for the
      // same new subject at about the same time.
      together.arrive_and_wait();
      // The subjects run from "sub_0" to "sub_49". EnsureEntitlement does not look a subject up,
      // so they need no subscription rows.
      auto e = writer.EnsureEntitlement(ctx_, "subscription", "sub_" + std::to_string(i), "core.nodes", 1, "", "t");
      // An error is kept as text and fails the "ent_" check after the join, where the message
      // shows what went wrong.
      got[i][side] = e.ok() ? e->EntID : "error: " + e.error().message();
    }
  };
  std::thread a([&] { run(*st_, 0); });
  std::thread b([&] { run(*second, 1); });
  a.join();
  b.join();
  for (int i = 0; i < kRounds; ++i) {
    EXPECT_TRUE(got[i][0].starts_with("ent_")) << got[i][0];
    // Whichever side won a round, both must have returned the same id.
    EXPECT_EQ(got[i][0], got[i][1]) << "round " << i;
  }
  EXPECT_EQ(Count("SELECT count(*) FROM entitlements"), kRounds);
  EXPECT_EQ(Events("entitlement.granted"), kRounds);
}

TEST_F(EntitlementsTest, TermsAreWrittenThenRewrittenWhateverChanged) {
  clock_.Set(1700000000000);
  const Entitlement ent = Ensure("subscription", "sub_1", "core.nodes");
  auto first = ents().EnsureTerms(ctx_, "alice", Terms(ent.EntID));
  ASSERT_TRUE(first.ok()) << first.error().message();
  // "term_" and twenty hex digits make 25 characters.
  EXPECT_TRUE(first->TermID.starts_with("term_") && first->TermID.size() == 25) << first->TermID;
  // The result echoes the caller's empty status, while the row below is stored as "active".
  EXPECT_EQ(first->Status, "");
  EXPECT_EQ(TermsText(ent.EntID), "term_id=" + first->TermID +
                                      " cost_owner=platform credential_owner=platform invoice_party=platform "
                                      "billing_model=metered meter_unit=node-hour included_qty=2 tariff_id=tariff_1 "
                                      "status=active created=1700000000000 updated=1700000000000 ");
  EXPECT_EQ(Cell("SELECT resource_key FROM entitlement_terms"), "core.nodes");
  EXPECT_EQ(Cell("SELECT dedupe_key FROM events WHERE event_type='entitlement.terms'"),
            "terms:" + ent.EntID + ":sub_1");
  // The first-write event carries no organisation, unlike the change event checked further down.
  EXPECT_EQ(Cell("SELECT org_id FROM events WHERE event_type='entitlement.terms'"), "");
  EXPECT_EQ(nlohmann::json::parse(Cell("SELECT data FROM events WHERE event_type='entitlement.terms'")),
            nlohmann::json({{"sub_id", "sub_1"}, {"cost_owner", "platform"}, {"billing_model", "metered"}}));

  // Moves the time on so that the rewrite can be told from the first write: its key and its
  // updated time must end in 5.
  clock_.Advance(std::chrono::milliseconds(5));
  // The terms are identical to the first ones, and still the row is rewritten and an event
  // recorded: the writer does not compare old and new.
  auto second = ents().EnsureTerms(ctx_, "bob", Terms(ent.EntID));
  ASSERT_TRUE(second.ok()) << second.error().message();
  EXPECT_EQ(Events("entitlement.terms"), 1);
  EXPECT_EQ(Events("entitlement.terms_changed"), 1);
  // Looked up from the subscription's row that SetUp inserted.
  EXPECT_EQ(Cell("SELECT org_id FROM events WHERE event_type='entitlement.terms_changed'"), "org_owner");
  EXPECT_EQ(Cell("SELECT actor FROM events WHERE event_type='entitlement.terms_changed'"), "bob");
  EXPECT_EQ(Cell("SELECT dedupe_key FROM events WHERE event_type='entitlement.terms_changed'"),
            "terms:" + ent.EntID + ":sub_1:changed:1700000000005");
  EXPECT_EQ(nlohmann::json::parse(Cell("SELECT data FROM events WHERE event_type='entitlement.terms_changed'")),
            nlohmann::json({{"sub_id", "sub_1"},
                            {"cost_owner", "platform"},
                            {"billing_model", "metered"},
                            {"invoice_party", "platform"},
                            {"tariff_id", "tariff_1"},
                            {"included_qty", 2},
                            {"status", "active"}}));
  EXPECT_EQ(TermsText(ent.EntID), "term_id=" + first->TermID +
                                      " cost_owner=platform credential_owner=platform invoice_party=platform "
                                      "billing_model=metered meter_unit=node-hour included_qty=2 tariff_id=tariff_1 "
                                      "status=active created=1700000000000 updated=1700000000005 ");

  // Every commercial field and the status are replaced.
  clock_.Advance(std::chrono::milliseconds(1));
  // The matrix accepts this combination, so the test is about replacing the values. Empty texts
  // and a zero quantity are included to show that they are stored and not taken as "keep the old
  // value".
  EntitlementTerms changed = Terms(ent.EntID, "reseller", "passthrough", "reseller");
  changed.CredentialOwner = "reseller";
  changed.MeterUnit = "";
  changed.IncludedQty = 0;
  changed.TariffID = "";
  changed.Status = "paused";
  // Given but not expected to be stored: the resource key is fixed by the first write, as the last
  // check of this test confirms.
  changed.ResourceKey = "ext.other";
  ASSERT_TRUE(ents().EnsureTerms(ctx_, "bob", changed).ok());
  EXPECT_EQ(TermsText(ent.EntID), "term_id=" + first->TermID +
                                      " cost_owner=reseller credential_owner=reseller invoice_party=reseller "
                                      "billing_model=passthrough meter_unit= included_qty=0 tariff_id= "
                                      "status=paused created=1700000000000 updated=1700000000006 ");
  EXPECT_EQ(Cell("SELECT resource_key FROM entitlement_terms"), "core.nodes");
}

TEST_F(EntitlementsTest, TermsFullReadsTheWholeRow) {
  clock_.Set(1700000000000);
  const Entitlement ent = Ensure("subscription", "sub_1", "core.nodes");
  auto written = ents().EnsureTerms(ctx_, "alice", Terms(ent.EntID));
  ASSERT_TRUE(written.ok()) << written.error().message();

  auto got = termsFull(ctx_, conn(), ent.EntID, "sub_1");
  ASSERT_TRUE(got.ok()) << got.error().message();
  ASSERT_TRUE(got->has_value());
  const EntitlementTerms& t = **got;
  EXPECT_FALSE(t.Xid.empty());
  EXPECT_GT(t.Rev, 0);
  EXPECT_EQ(t.TermID, written->TermID);
  // Joined into one text so that a value read into the wrong field shows up at once, with all the
  // others beside it.
  EXPECT_EQ(t.EntID + " " + t.SubID + " " + t.CostOwner + " " + t.CredentialOwner + " " + t.InvoiceParty + " " +
                t.BillingModel + " " + t.MeterUnit + " " + std::to_string(t.IncludedQty) + " " + t.TariffID + " " +
                t.Status + " " + std::to_string(t.Created) + " " + std::to_string(t.Updated),
            ent.EntID +
                " sub_1 platform platform platform metered node-hour 2 tariff_1 active 1700000000000 "
                "1700000000000");
  // The query behind termsFull does not select the resource key, so the field stays empty although
  // the row has one.
  EXPECT_EQ(t.ResourceKey, "");

  // Each pair gets one half right: both the entitlement and the subscription have to match.
  for (const auto& [e, s] :
       {std::pair{ent.EntID, std::string("sub_2")}, std::pair{std::string("ent_x"), std::string("sub_1")}}) {
    auto none = termsFull(ctx_, conn(), e, s);
    ASSERT_TRUE(none.ok());
    EXPECT_FALSE(none->has_value()) << e << " " << s;
  }
}

TEST_F(EntitlementsTest, TermsFollowTheMatrixWithTheStoredEnforcement) {
  // Two entitlements that differ in their enforcement, the second relying on the default for an
  // empty one, which is "hard".
  const Entitlement soft = Ensure("subscription", "sub_1", "core.nodes", 1, "soft");
  const Entitlement hard = Ensure("subscription", "sub_1", "ext.old", 1, "");
  struct Case {
    std::string name;
    EntitlementTerms terms;
    std::string want;
  };
  const std::string before = Written();
  // Two of the cases break more than one rule and so fix the order of the checks. Passthrough at
  // platform cost on the soft entitlement, for example, must be refused for the passthrough and
  // not for the missing hard enforcement.
  for (const Case& c : std::vector<Case>{
           {"passthrough before soft", Terms(soft.EntID, "platform", "passthrough"),
            kMatrix + "platform cost cannot be passthrough"},
           {"soft entitlement", Terms(soft.EntID, "platform", "metered"),
            kMatrix + "platform cost requires hard enforcement"},
           {"metered before the invoicing party", Terms(hard.EntID, "end_customer", "metered", "platform"),
            kMatrix + "BYO (end_customer) cost cannot be platform-metered"},
           {"no cost owner", Terms(hard.EntID, "", "included"), kMatrix + "unknown cost_owner \"\""},
           {"unknown entitlement", Terms("ent_none"), "store: no entitlement for this subject/resource"},
       }) {
    auto got = ents().EnsureTerms(ctx_, "staff", c.terms);
    ASSERT_FALSE(got.ok()) << c.name;
    EXPECT_EQ(got.error().message(), c.want) << c.name;
    // All five count as invalid input, the unknown entitlement included.
    EXPECT_EQ(KindOf(got.error()), ErrorKind::kInvalid) << c.name;
  }
  EXPECT_TRUE(Is(ents().EnsureTerms(ctx_, "staff", Terms("ent_none")).error(), ErrNoEntitlement));
  EXPECT_EQ(Written(), before);
  // The same owner, model and party were refused above for the soft entitlement, so the stored
  // enforcement alone makes the difference.
  EXPECT_TRUE(ents().EnsureTerms(ctx_, "staff", Terms(hard.EntID, "platform", "metered")).ok());
}

TEST_F(EntitlementsTest, ALostTermsRaceIsNotRetried) {
  const Entitlement ent = Ensure("subscription", "sub_1", "core.nodes");
  ASSERT_TRUE(ents().EnsureTerms(ctx_, "staff", Terms(ent.EntID)).ok());
  // Moves the rewrites to a later time than the first write; from here to the second rewrite the
  // clock stands still, which is what makes their keys equal.
  clock_.Advance(std::chrono::milliseconds(1));

  // Two rewrites in one millisecond share the changed event's key.
  ASSERT_TRUE(ents().EnsureTerms(ctx_, "staff", Terms(ent.EntID, "reseller", "included", "reseller")).ok());
  const std::string after_first = TermsText(ent.EntID);
  // A valid combination, so the refusal can come just from the shared event key and not from the
  // matrix.
  auto second = ents().EnsureTerms(ctx_, "staff", Terms(ent.EntID, "platform", "software_fee"));
  ASSERT_FALSE(second.ok());
  EXPECT_TRUE(Is(second.error(), store::ErrTooManyRaces)) << second.error().message();
  // The update was in the same batch as the refused event, so the row still holds the first
  // rewrite's values.
  EXPECT_EQ(TermsText(ent.EntID), after_first);
  EXPECT_EQ(Events("entitlement.terms_changed"), 1);

  // A concurrent first write of the same terms: the unique pair stops the
  // second insert.
  const Entitlement other = Ensure("subscription", "sub_1", "ext.old");
  std::function<void(std::string_view)> hook;
  auto hooked = HookedStore(&hook);
  ASSERT_NE(hooked, nullptr);
  // Alice's complete first write runs inside Bob's operation, after his store has read that there
  // are no terms and before his batch is applied.
  hook = AtFirstBatch([&] { ASSERT_TRUE(ents().EnsureTerms(ctx_, "alice", Terms(other.EntID)).ok()); });
  // Bob's terms differ from Alice's in the cost owner, which lets the last check tell whose row
  // was kept.
  auto lost = EntitlementStore(*hooked).EnsureTerms(ctx_, "bob", Terms(other.EntID, "reseller", "included"));
  ASSERT_FALSE(lost.ok());
  EXPECT_TRUE(Is(lost.error(), store::ErrTooManyRaces)) << lost.error().message();
  EXPECT_EQ(Count("SELECT count(*) FROM entitlement_terms WHERE ent_id=" + Lit(other.EntID)), 1);
  // "platform" is Alice's value: the loser neither added a second row nor overwrote hers.
  EXPECT_EQ(Cell("SELECT cost_owner FROM entitlement_terms WHERE ent_id=" + Lit(other.EntID)), "platform");
}

}  // namespace
}  // namespace quarnel::subscriptions
