// The provider accounts' routes behind the real console frame over a real,
// migrated database, signed in as an operator and a viewer, with the
// provider extensions kept in memory: what refers to an account, and its
// removal at the extension once nothing does.
#include "providers/accounts_api.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <memory>
#include <optional>

#include <nlohmann/json.hpp>

#include "auth/password.h"
#include "base/format.h"
#include "dovrin-db-clients/literal.h"
#include "marketplace/store.h"
#include "panel/sessions.h"
#include "panel/testing_console.h"
#include "store/cells.h"
#include "testing/engine_db.h"
#include "testing/fake_providers.h"
#include "users/store.h"

namespace quarnel::providers {
namespace {

using dovrindb::Lit;
using nlohmann::json;
using panel::testing::Reply;
using quarnel::testing::FakeCompute;
using quarnel::testing::FakeProviders;
using Fault = FakeProviders::Fault;

constexpr const char* kCloud = "ext.cloud";  // a compute provider that also serves zones
constexpr const char* kDNS = "ext.dns";      // a DNS provider alone

// The routes over one store and invoker, with an operator and a viewer
// signed in.
class Console {
 public:
  // Logs both users in at once, so they must already exist in the store with this password. The
  // api is built over the caller's origins and invoker, which must outlive the console.
  Console(store::Store& st, fleet::OriginStore& origins, exthost::Invoker* ext)
      : sessions_(st, "test session key", true, SystemTime()), api_(st, origins, ext), console_(sessions_, st, api_) {
    for (const char* role : {"operator", "viewer"}) cookies_[role] = console_.client().Login(role, "password-1");
  }
  Reply as(const std::string& role, const std::string& method, const std::string& path) {
    // Only "operator" and "viewer" have a cookie; any other role would get an empty one inserted
    // here and be sent with it.
    return console_.client().Call(method, path, cookies_[role]);
  }

 private:
  // The order of these members matters: console_ is given sessions_ and api_, so both are built
  // before it and destroyed after it.
  panel::Sessions sessions_;
  AccountsAPI api_;
  panel::testing::GroupConsole console_;
  std::map<std::string, std::string> cookies_;
};

// Each test gets its own database with an operator and a viewer, two compute extensions installed
// in it, and one fake that answers for all extensions. The same fake serves as the API's invoker,
// so a test scripts a reply and then reads back what the API asked.
class AccountsAPITest : public quarnel::testing::StoreDbTest {
 protected:
  void SetUp() override {
    StoreDbTest::SetUp();
    // A fatal failure in the base's SetUp returns only from that function, so it has to be checked
    // before st_ is used.
    if (HasFatalFailure()) return;
    for (const char* role : {"operator", "viewer"}) {
      Result<std::string> hash = auth::HashPassword("password-1");
      ASSERT_TRUE(hash.ok());
      // The role doubles as the user name, which is why the audit event is later expected to name
      // "operator" as its actor.
      ASSERT_TRUE(users::UserStore(*st_).CreateUser(ctx_, role, "", "", role, *hash, "test").ok());
    }
    const marketplace::ExtensionStore extensions(*st_);
    for (const char* id : {kCloud, "ext.cloud2"}) {
      ASSERT_FALSE(
          extensions.InstallExtension(ctx_, id, id, "1.0.0", R"({"implements":"compute-provider@1"})", "{}", "test"));
      providers_.Compute(id);
    }
    providers_.AddDNSAccount(kDNS, "acct-dns");
    origins_ = std::make_unique<fleet::OriginStore>(*st_, &providers_);
    // Comes last because building the console signs in the users created above.
    console_ = std::make_unique<Console>(*st_, *origins_, &providers_);
  }
  void TearDown() override {
    // The console works on the store the base fixture set up, so it is released before the base
    // tears that down.
    console_.reset();
    StoreDbTest::TearDown();
  }

  Reply call(const std::string& method, const std::string& path) { return console_->as("operator", method, path); }
  static std::string refsPath(const std::string& ext, const std::string& account) {
    return "/api/providers/" + ext + "/accounts/" + account + "/references";
  }
  static std::string accountPath(const std::string& ext, const std::string& account) {
    return "/api/providers/" + ext + "/accounts/" + account;
  }

  std::string zone(const std::string& name, const std::string& ext, const std::string& account) {
    // Gives each zone a moment of its own; the first test expects zones back in the order they
    // were made.
    clock_.Advance(std::chrono::milliseconds(1));
    Result<std::string> id = dns::DNSStore(*st_, nullptr).CreateDNSZone(ctx_, {name, ext, account, "", false}, "test");
    EXPECT_TRUE(id.ok()) << id.error().message();
    return id.ok() ? *id : "";
  }
  // A node bound to a server of the extension, bought with the account.
  std::string node(const std::string& name, const std::string& ext, const std::string& account) {
    // Takes two steps, since the account is not part of the node: the node is created first, then
    // an origin naming extension and account is bound to its id. A node "web-1" gets the provider
    // reference "srv-web-1".
    Result<fleet::Node> n = fleet::NodeStore(*st_, {}).CreateNode(ctx_, name, "", 0, 1, "", "", "test");
    EXPECT_TRUE(n.ok()) << n.error().message();
    if (!n.ok()) return "";
    fleet::NodeOrigin o;
    o.ExtID = ext;
    o.Account = account;
    o.ProviderRef = "srv-" + name;
    clock_.Advance(std::chrono::milliseconds(1));
    Result<fleet::NodeOrigin> bound = origins_->SetNodeOrigin(ctx_, n->ID, "test", o);
    EXPECT_TRUE(bound.ok()) << bound.error().message();
    // The id is returned even when the binding failed; the expectation above has marked the test
    // as failed by then.
    return n->ID;
  }
  // A fatal assertion needs a function returning void and leaves only this helper, so the calling
  // test runs on after a failed statement.
  void exec(const std::string& stmt) { ASSERT_FALSE(conn().Exec(ctx_, stmt)) << stmt; }
  int64_t removals() { return Count("SELECT count(*) FROM events WHERE event_type = 'provider.account_removed'"); }

  FakeProviders providers_;
  std::unique_ptr<fleet::OriginStore> origins_;
  std::unique_ptr<Console> console_;
};

// The JSON form of one accountRef, as its JsonFields writes it.
json ref(const std::string& id, const std::string& name) { return {{"id", id}, {"name", name}}; }

// Spreads zones, nodes and offers over several accounts and checks that each account gets just its
// own, in the listing and in the refusal to remove it.
TEST_F(AccountsAPITest, ReferencesNameTheZonesNodesAndOffersOfTheAccount) {
  const std::string shop = zone("shop.example.com", kCloud, "acct-1");
  const std::string mail = zone("mail.example.com", kCloud, "acct-1");
  const std::string web = node("web-1", kCloud, "acct-1");
  const std::string lone = zone("lone.example.com", kCloud, "acct-2");
  // The same account id elsewhere, and other accounts of the extension.
  zone("other.example.com", kDNS, "acct-1");
  node("db-1", "ext.cloud2", "acct-1");
  const std::string db = node("db-2", kCloud, "acct-2");
  FakeCompute& cloud = providers_.Compute(kCloud);
  // The three offers cover a label, a missing label that falls back to the key, and an account
  // (acct-4) whose offer must not turn up under acct-3.
  cloud.AddOffer({{"key", "cx11"}, {"label", "Small"}, {"account", "acct-3"}});
  cloud.AddOffer({{"key", "cx21"}, {"account", "acct-3"}});
  cloud.AddOffer({{"key", "cx31"}, {"label", "Big"}, {"account", "acct-4"}});
  // A node that cannot be read, and one without a name, go by their ids.
  const std::string gone = node("gone-1", kCloud, "acct-5");
  const std::string blank = node("blank-1", kCloud, "acct-5");
  // Only the nodes row goes; the origin still names the node. The account therefore still counts
  // as referenced, with the id standing in for the lost name.
  exec("DELETE FROM nodes WHERE xid=" + Lit(gone));
  exec("UPDATE nodes SET name='' WHERE xid=" + Lit(blank));

  struct Case {
    std::string account;
    json refs;
    std::string describe;
  };
  // The descriptions are written out by hand, so singular, plural and the dropping of empty kinds
  // are checked against fixed text: acct-1 has two zones and one node, acct-2 one of each.
  const Case cases[] = {
      {"acct-1",
       {{"zones", {ref(shop, "shop.example.com"), ref(mail, "mail.example.com")}},
        {"nodes", {ref(web, "web-1")}},
        {"offers", json::array()}},
       "2 DNS zones, 1 node"},
      {"acct-2",
       {{"zones", {ref(lone, "lone.example.com")}}, {"nodes", {ref(db, "db-2")}}, {"offers", json::array()}},
       "1 DNS zone, 1 node"},
      {"acct-3",
       {{"zones", json::array()}, {"nodes", json::array()}, {"offers", {ref("cx11", "Small"), ref("cx21", "cx21")}}},
       "2 offers"},
      {"acct-5",
       {{"zones", json::array()}, {"nodes", {ref(gone, gone), ref(blank, blank)}}, {"offers", json::array()}},
       "2 nodes"},
  };
  for (const Case& c : cases) {
    // Read as a viewer, while the removal below is tried as an operator: listing needs no more
    // than the viewer role.
    Reply listed = console_->as("viewer", "GET", refsPath(kCloud, c.account));
    EXPECT_EQ(listed.status, 200) << c.account;
    EXPECT_EQ(listed.body, c.refs) << c.account;

    Reply refused = call("DELETE", accountPath(kCloud, c.account));
    EXPECT_EQ(refused.status, 409) << c.account;
    // The refusal must carry the same lists as the listing, so the console can show what to rebind
    // without a second request.
    EXPECT_EQ(refused.body, json({{"error", "this account is still referenced by " + c.describe +
                                                " \u2014 rebind them to another account first"},
                                  {"references", c.refs}}))
        << c.account;
  }
  // Nothing refers to an account nobody knows, at an extension nobody knows.
  for (const std::string ext : {kCloud, "ext.nobody"}) {
    // Compares the raw text, not the parsed body, which also fixes the order of the members and
    // shows each empty kind as [] and not as null or left out.
    EXPECT_EQ(console_->as("viewer", "GET", refsPath(ext, "acct-unused")).text, R"({"zones":[],"nodes":[],"offers":[]})"
                                                                                "\n");
  }
  // The refused removals above must have stopped before the extension was asked, and have left no
  // audit event.
  EXPECT_TRUE(providers_.Compute(kCloud).Requests("remove_account").empty());
  EXPECT_EQ(removals(), 0);
}

// Whatever goes wrong with the verb "offers", the reply keeps its zones and nodes and stays a 200.
TEST_F(AccountsAPITest, OffersThatCannotBeListedAreNone) {
  const std::string shop = zone("shop.example.com", kCloud, "acct-1");
  const std::string web = node("web-1", kCloud, "acct-1");
  const json listed = {
      {"zones", {ref(shop, "shop.example.com")}}, {"nodes", {ref(web, "web-1")}}, {"offers", json::array()}};
  FakeCompute& cloud = providers_.Compute(kCloud);
  // This offer does belong to acct-1, so it would appear if a listing got through; its absence
  // shows that the failure was taken as no offers.
  cloud.AddOffer({{"key", "cx11"}, {"account", "acct-1"}});
  struct Case {
    std::string label;
    std::function<void()> script;
  };
  // The first two fail the call itself, the last two answer with something that does not decode:
  // one is no JSON, the other has an object where the list belongs.
  const Case cases[] = {
      {"the host fails", [&] { cloud.FailHost("offers", "extension trapped"); }},
      {"the extension refuses", [&] { cloud.FailVerb("offers", "offers are not configured"); }},
      {"no JSON", [&] { cloud.ReplyWith("offers", "<html>busy</html>"); }},
      {"offers of another form", [&] { cloud.ReplyWith("offers", R"({"offers":{"key":"cx11"}})"); }},
  };
  for (const Case& c : cases) {
    c.script();
    Reply r = call("GET", refsPath(kCloud, "acct-1"));
    EXPECT_EQ(r.status, 200) << c.label;
    EXPECT_EQ(r.body, listed) << c.label;
  }
  // A DNS provider has no offers to list at all.
  zone("dns.example.com", kDNS, "acct-dns");
  EXPECT_EQ(call("GET", refsPath(kDNS, "acct-dns")).body["offers"], json::array());

  // Without an extension host the engine's own records still answer, and a
  // removal is refused before anything is read.
  std::vector<std::string> sent;
  std::unique_ptr<store::Store> recording = RecordingStore(&sent);
  ASSERT_NE(recording, nullptr);
  fleet::OriginStore origins(*recording, nullptr);
  Console hostless(*recording, origins, nullptr);
  Reply without = hostless.as("viewer", "GET", refsPath(kCloud, "acct-1"));
  EXPECT_EQ(without.status, 200);
  EXPECT_EQ(without.body, listed);
  // Signing in and the listing above have already filled the record; clearing it leaves only the
  // statements of the removal.
  sent.clear();
  Reply refused = hostless.as("operator", "DELETE", accountPath(kCloud, "acct-unused"));
  EXPECT_EQ(refused.status, 503);
  EXPECT_EQ(refused.body, json({{"error", "extension host not available"}}));
  // Serving a signed-in request may itself read the database, so only the two tables of the
  // reference search are ruled out, not every statement.
  for (const std::string& stmt : sent) {
    EXPECT_EQ(stmt.find("dns_zones"), std::string::npos) << stmt;
    EXPECT_EQ(stmt.find("node_origins"), std::string::npos) << stmt;
  }
}

// Sets the two kinds of failure against each other: without zones or origins it is unknown whether
// an account is in use, so the request fails, while without the fleet only the names are lost.
TEST_F(AccountsAPITest, AFailedListingFailsAndAnUnreadableFleetDoesNot) {
  zone("shop.example.com", kCloud, "acct-1");
  // The store refuses statements containing the given text. Zones are read first, so the second
  // round gets past them and fails at the origins.
  for (const char* table : {"FROM dns_zones", "FROM node_origins"}) {
    std::vector<std::string> sent;
    std::unique_ptr<store::Store> refusing = RecordingStore(&sent, table);
    ASSERT_NE(refusing, nullptr);
    fleet::OriginStore origins(*refusing, nullptr);
    Console failing(*refusing, origins, &providers_);
    for (const char* method : {"GET", "DELETE"}) {
      // Nothing refers to acct-9, so a listing error mistaken for an empty result would show up as
      // a 200 here instead of a 500.
      const std::string path =
          method == std::string("GET") ? refsPath(kCloud, "acct-9") : accountPath(kCloud, "acct-9");
      Reply r = failing.as("operator", method, path);
      EXPECT_EQ(r.status, 500) << table << " " << method;
      // The reply holds a general text only; the store's own message does not reach the console.
      EXPECT_EQ(r.body, json({{"error", "internal error"}})) << table << " " << method;
    }
  }
  // A removal whose reference search failed must not reach the extension.
  EXPECT_TRUE(providers_.Requests(kCloud, "remove_account").empty());

  // A fleet that cannot be read leaves the nodes named by their ids.
  const std::string web = node("web-1", kCloud, "acct-1");
  std::vector<std::string> sent;
  // Matches the fleet listing alone, so signing in and reading the origins still work on this
  // store.
  std::unique_ptr<store::Store> refusing = RecordingStore(&sent, "FROM nodes ORDER BY");
  ASSERT_NE(refusing, nullptr);
  fleet::OriginStore origins(*refusing, nullptr);
  Console unnamed(*refusing, origins, &providers_);
  Reply r = unnamed.as("viewer", "GET", refsPath(kCloud, "acct-1"));
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body["nodes"], json::array({ref(web, web)}));
  // The listing was tried once, so the id in the reply comes from its failure and not from a read
  // that was never made.
  EXPECT_EQ(std::count_if(sent.begin(), sent.end(),
                          [](const std::string& stmt) { return stmt.find("FROM nodes ORDER BY") != std::string::npos; }),
            1);
}

// Runs a removal through each answer an extension can give, then checks what was asked of it and
// what was recorded.
TEST_F(AccountsAPITest, AnUnusedAccountIsRemovedByItsExtension) {
  // Keeps one account of the extension in use throughout; the other accounts must be removable all
  // the same.
  zone("shop.example.com", kDNS, "acct-dns");
  const std::string text = "the account still owns zones here";
  struct Case {
    std::string account;
    std::optional<Fault> fault;
    int status;
    json body;
  };
  // A refusal in the reply passes its text on unchanged as a 409. A failed call and an unreadable
  // reply are both 502 with the verb in front, and the unreadable one does not show the scripted
  // text.
  const Case cases[] = {
      {"acct-refuses", Fault::kReplyError, 409, {{"error", text}}},
      {"acct-fails", Fault::kCallFails, 502, {{"error", "remove_account: " + text}}},
      {"acct-unreadable", Fault::kUnreadable, 502, {{"error", "remove_account: unreadable reply"}}},
      {"acct-spare", std::nullopt, 200, {{"ok", true}}},
  };
  for (const Case& c : cases) {
    // The fault is scripted for this account alone, so the cases do not disturb each other;
    // acct-spare has none and gets the fake's ordinary answer.
    if (c.fault) providers_.Script(kDNS, "remove_account", *c.fault, text, c.account);
    Reply r = call("DELETE", accountPath(kDNS, c.account));
    EXPECT_EQ(r.status, c.status) << c.account;
    EXPECT_EQ(r.body, c.body) << c.account;
    // The latest request belongs to this case. It is checked for the failing cases too, since they
    // also have to reach the extension with the right account.
    const std::vector<std::string> asked = providers_.Requests(kDNS, "remove_account");
    ASSERT_FALSE(asked.empty());
    EXPECT_EQ(json::parse(asked.back()), json({{"account", c.account}})) << c.account;
  }
  // One request for each case: a failed removal is not tried again.
  EXPECT_EQ(providers_.Requests(kDNS, "remove_account").size(), std::size(cases));

  // Only the removal the extension confirmed is recorded.
  auto rows = conn().Query(ctx_,
                           "SELECT aggregate, aggregate_id, actor, org_id, data FROM events WHERE event_type = "
                           "'provider.account_removed'");
  ASSERT_TRUE(rows.ok()) << rows.error().message();
  // Four removals were asked for, but only acct-spare's was confirmed, so there is a single event.
  ASSERT_EQ(rows->Rows.size(), 1u);
  const dovrindb::Row& ev = rows->Rows.front();
  EXPECT_EQ(store::cellText(ev[0]), "extension");
  EXPECT_EQ(store::cellText(ev[1]), kDNS);
  EXPECT_EQ(store::cellText(ev[2]), "operator");
  // The handler names no organisation, so the event carries none.
  EXPECT_EQ(store::cellText(ev[3]), "");
  EXPECT_EQ(json::parse(store::cellText(ev[4])), json({{"account", "acct-spare"}}));

  // A compute provider is asked the same way.
  EXPECT_EQ(call("DELETE", accountPath(kCloud, "acct-old")).status, 200);
  EXPECT_EQ(providers_.Compute(kCloud).Requests("remove_account"), std::vector<json>{json({{"account", "acct-old"}})});
  // One event from acct-spare and one from acct-old.
  EXPECT_EQ(removals(), 2);

  // An extension nothing knows: the host's refusal, and nothing written;
  // a viewer may not remove at all.
  Reply unknown = call("DELETE", accountPath("ext.nobody", "acct-x"));
  // There is no separate check that the extension exists: nothing refers to acct-x, so the request
  // goes on to the invoker, whose error comes back as a 502.
  EXPECT_EQ(unknown.status, 502);
  EXPECT_EQ(unknown.body.value("error", ""),
            "remove_account: fake providers: no answer scripted for ext.nobody remove_account");
  // The refusal is for the role: the same viewer could read the references of the accounts above.
  // The count that follows stays at 2, so neither this request nor the one before left an event.
  EXPECT_EQ(console_->as("viewer", "DELETE", accountPath(kDNS, "acct-other")).status, 403);
  EXPECT_EQ(removals(), 2);
}

}  // namespace
}  // namespace quarnel::providers
