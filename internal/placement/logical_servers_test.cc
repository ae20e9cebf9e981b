// Logical servers on a real, migrated database: names, memberships, the
// detail and list views, coverage, and deletion with its references.
#include <latch>
#include <thread>

#include <nlohmann/json.hpp>

#include "base/json.h"
#include "dovrin-db-clients/errors.h"
#include "placement/testing_placement.h"
#include "store/cells.h"
#include "store/errors.h"

namespace quarnel::placement {
namespace {

using dovrindb::Lit;

// Works on the stores directly, without the console, and adds shorthands for creating servers and
// planting capabilities.
class LogicalServersTest : public testing::PlacementDbTest {
 protected:
  // Makes a fresh store object for each call, so whatever one call sees of an earlier one has come
  // through the database.
  LogicalServerStore ls() { return LogicalServerStore(*st_, *fleet_); }
  std::string create(const std::string& name) {
    Result<std::string> id = ls().CreateLogicalServer(ctx_, name, "alice");
    // The streamed message is evaluated only when the check fails, so error() is not asked of a
    // good result.
    EXPECT_TRUE(id.ok()) << id.error().message();
    return id.ok() ? *id : std::string();
  }
  // Plants the row directly, without installing an extension. The key joins node, 'e' and
  // capability, so key "b" on node N becomes "N:e:b": two nodes can hold the same capability, but
  // planting one pair twice would repeat the key.
  void capability(const std::string& node_id, const std::string& key) {
    exec(Format("INSERT INTO node_ext_caps (cap_key, node_id, ext_id, resource_key, created) VALUES (%s,%s,'e',%s,1)",
                Lit(node_id + ":e:" + key), Lit(node_id), Lit(key)));
  }
};

TEST_F(LogicalServersTest, NamesAreTrimmedAndUniqueWithoutCase) {
  const std::string id = create("  Web  ");
  EXPECT_TRUE(id.starts_with("ls_")) << id;
  // Three characters of prefix and twenty more after it.
  EXPECT_EQ(id.size(), 23u);
  EXPECT_EQ(Column("SELECT name FROM logical_servers"), std::vector<std::string>{"Web"});
  // The clock has not moved since create, so both columns must equal its present reading exactly.
  EXPECT_EQ(Count("SELECT created FROM logical_servers"), clock_.NowMillis());
  EXPECT_EQ(Count("SELECT updated FROM logical_servers"), clock_.NowMillis());
  EXPECT_EQ(Column("SELECT dedupe_key FROM events WHERE event_type='ls.created'"),
            std::vector<std::string>{"ls:" + id + ":created"});
  EXPECT_EQ(Column("SELECT data FROM events WHERE event_type='ls.created'"), std::vector<std::string>{R"({"name":"Web"})"});

  struct Case {
    std::string name;
    Error want;
  };
  // Names are trimmed before they are judged: " \t " becomes empty and fails as a missing name,
  // while " Web " becomes "Web" and meets the row already there. "web" and "WEB" meet it as well,
  // since case does not count.
  const Case cases[] = {
      {"", ErrLogicalServerName}, {" \t ", ErrLogicalServerName}, {"web", ErrLogicalServerExists},
      {"WEB", ErrLogicalServerExists}, {" Web ", ErrLogicalServerExists},
  };
  for (const Case& c : cases) {
    Result<std::string> got = ls().CreateLogicalServer(ctx_, c.name, "alice");
    EXPECT_FALSE(got.ok()) << "'" << c.name << "'";
    if (!got.ok()) {
      EXPECT_TRUE(Is(got.error(), c.want)) << "'" << c.name << "': " << got.error().message();
    }
  }
  EXPECT_EQ(Count("SELECT count(*) FROM logical_servers"), 1);
}

TEST_F(LogicalServersTest, SameNameFromTwoStoresAtOnceLeavesOneRow) {
  // A second store on the same database, so uniqueness cannot rest on anything held inside one
  // store object.
  std::unique_ptr<store::Store> other = OpenStore(2, store::Store::Options{clock_});
  ASSERT_NE(other, nullptr);
  // Holds both threads until each has arrived, so that the two creates overlap as closely as
  // possible.
  std::latch start(2);
  // Each thread writes only its own result and both are joined before either is read, so no lock
  // is needed.
  Result<std::string> a = Error(), b = Error();
  std::thread ta([&] {
    start.arrive_and_wait();
    a = LogicalServerStore(*st_, *fleet_).CreateLogicalServer(ctx_, "Web", "alice");
  });
  std::thread tb([&] {
    start.arrive_and_wait();
    b = LogicalServerStore(*other, *fleet_).CreateLogicalServer(ctx_, "web", "bob");
  });
  ta.join();
  tb.join();
  // Exactly one may succeed; two wins and two failures both make the sides equal.
  EXPECT_NE(a.ok(), b.ok());
  const Result<std::string>& loser = a.ok() ? b : a;
  // If both had succeeded, loser would refer to a good result with no error to inspect. The check
  // above has already reported that case.
  if (!loser.ok()) {
    EXPECT_TRUE(Is(loser.error(), ErrLogicalServerExists)) << loser.error().message();
  }
  EXPECT_EQ(Count("SELECT count(*) FROM logical_servers"), 1);
  // The losing create must leave no event behind either, not just no row.
  EXPECT_EQ(events("ls.created"), 1);
}

TEST_F(LogicalServersTest, Memberships) {
  const std::string id = create("Web");
  const std::string n1 = node("n1");
  // The id is padded on purpose; the mem_key checked below holds it without the spaces.
  ASSERT_TRUE(ls().AddLSMember(ctx_, id, " " + n1 + " ", "alice").ok());
  // With the clock moved on, a second event would get a dedupe key of its own. A count of one then
  // shows that the repeated add wrote no event, not that the unique key stopped it.
  clock_.Advance(std::chrono::milliseconds(5));
  ASSERT_TRUE(ls().AddLSMember(ctx_, id, n1, "alice").ok());
  EXPECT_EQ(events("ls.member_added"), 1);
  EXPECT_EQ(Column("SELECT mem_key FROM logical_server_nodes"), std::vector<std::string>{id + ":" + n1});
  // The key holds the time of the first add, five milliseconds before the present reading.
  const std::string added = Format("lsmem:%s:%s:%d", id, n1, clock_.NowMillis() - 5);
  EXPECT_EQ(Column("SELECT dedupe_key FROM events WHERE event_type='ls.member_added'"), std::vector<std::string>{added});

  struct Case {
    std::string label;
    std::function<Error()> op;
    Error want;
  };
  // Adding tells an unknown server from an unknown node, but removing gives the same error for
  // both, as either way there is no such membership.
  const Case cases[] = {
      {"add to unknown server", [&] { return ls().AddLSMember(ctx_, "ls_missing", n1, "a"); }, ErrNoSuchLogicalServer},
      {"add unknown node", [&] { return ls().AddLSMember(ctx_, id, "missing", "a"); }, fleet::ErrNoSuchNode},
      {"remove non-member", [&] { return ls().RemoveLSMember(ctx_, id, "missing", "a"); }, ErrNoSuchLSMember},
      {"remove from unknown server", [&] { return ls().RemoveLSMember(ctx_, "ls_missing", n1, "a"); },
       ErrNoSuchLSMember},
  };
  for (const Case& c : cases) {
    Error err = c.op();
    EXPECT_TRUE(Is(err, c.want)) << c.label << ": " << err.message();
  }

  ASSERT_TRUE(ls().RemoveLSMember(ctx_, id, n1, "alice").ok());
  EXPECT_TRUE(Is(ls().RemoveLSMember(ctx_, id, n1, "alice"), ErrNoSuchLSMember));
  EXPECT_EQ(events("ls.member_removed"), 1);
  EXPECT_EQ(Column("SELECT data FROM events WHERE event_type='ls.member_removed'"),
            std::vector<std::string>({nlohmann::json{{"node", n1}}.dump()}));
  EXPECT_EQ(Count("SELECT count(*) FROM logical_server_nodes"), 0);
}

TEST_F(LogicalServersTest, ListAndDetail) {
  const std::string empty = create("Empty");
  // Sets the two creation times ten milliseconds apart, so the expected list can tell the servers'
  // times from each other.
  clock_.Advance(std::chrono::milliseconds(10));
  const std::string web = create("Web");
  const std::string n1 = node("n1"), n2 = node("n2");
  ASSERT_TRUE(ls().AddLSMember(ctx_, web, n1, "a").ok());
  ASSERT_TRUE(ls().AddLSMember(ctx_, web, n2, "a").ok());
  capability(n2, "ext.db");
  capability(n2, "ext.web");
  // A membership whose node is gone.
  exec(Format("INSERT INTO logical_server_nodes (mem_key, ls_id, node_id, created) VALUES (%s,%s,'gone',7)",
              Lit(web + ":gone"), Lit(web)));

  Result<std::vector<LogicalServer>> list = ls().ListLogicalServers(ctx_);
  ASSERT_TRUE(list.ok()) << list.error().message();
  // Web counts three members because the membership of the vanished node is counted too.
  EXPECT_EQ(json::Encode(*list),
            Format(R"([{"ls_id":"%s","name":"Empty","created":%d,"members":0},)"
                   R"({"ls_id":"%s","name":"Web","created":%d,"members":3}])",
                   empty, clock_.NowMillis() - 10, web, clock_.NowMillis()));

  Result<std::optional<LogicalServerDetail>> none = ls().LogicalServerByID(ctx_, "ls_missing");
  // An unknown id is a successful read with an empty optional, which is how the console handler
  // tells its 404 from a failed read.
  ASSERT_TRUE(none.ok());
  EXPECT_FALSE(none->has_value());

  Result<std::optional<LogicalServerDetail>> bare = ls().LogicalServerByID(ctx_, empty);
  ASSERT_TRUE(bare.ok() && bare->has_value());
  EXPECT_EQ(json::Encode((*bare)->Members), "[]");
  EXPECT_EQ((*bare)->Server.Members, 0);

  Result<std::optional<LogicalServerDetail>> detail = ls().LogicalServerByID(ctx_, web);
  // The check can also fail because the optional is empty, and then there is no error to print,
  // hence the test of ok() inside the message.
  ASSERT_TRUE(detail.ok() && detail->has_value()) << (detail.ok() ? "" : detail.error().message());
  EXPECT_EQ((*detail)->Server.Created, clock_.NowMillis());
  EXPECT_EQ((*detail)->Server.Members, 3);
  // The vanished node keeps its entry, with empty name and status. It has the smallest created
  // value, 7, yet is expected last, so the members are not ordered by that time alone.
  EXPECT_EQ(json::Encode((*detail)->Members),
            Format(R"([{"node_id":"%s","node_name":"n1","status":"pending","capabilities":[],"created":%d},)"
                   R"({"node_id":"%s","node_name":"n2","status":"pending","capabilities":["ext.db","ext.web"],)"
                   R"("created":%d},{"node_id":"gone","node_name":"","status":"","capabilities":[],"created":7}])",
                   n1, clock_.NowMillis(), n2, clock_.NowMillis()));
}

// LSCoverage returns the keys that no member serves, so an empty answer means full coverage.
TEST_F(LogicalServersTest, CoverageKeepsOrderAndRepeats) {
  const std::string web = create("Web");
  struct Case {
    std::string label;
    std::vector<std::string> ask, want;
  };
  Result<std::vector<std::string>> alone = ls().LSCoverage(ctx_, web, {"a", "b"});
  ASSERT_TRUE(alone.ok());
  EXPECT_EQ(*alone, (std::vector<std::string>{"a", "b"})) << "no members serve nothing";

  const std::string n1 = node("n1");
  ASSERT_TRUE(ls().AddLSMember(ctx_, web, n1, "a").ok());
  capability(n1, "b");
  // With "b" served by n1, asking for a, b, a leaves a, a: each unserved key is reported as often
  // as it was asked for, in the order asked.
  const Case cases[] = {
      {"repeats stay", {"a", "b", "a"}, {"a", "a"}},
      {"all served", {"b"}, {}},
      {"nothing asked", {}, {}},
  };
  for (const Case& c : cases) {
    Result<std::vector<std::string>> got = ls().LSCoverage(ctx_, web, c.ask);
    ASSERT_TRUE(got.ok()) << c.label;
    EXPECT_EQ(*got, c.want) << c.label;
  }
}

TEST_F(LogicalServersTest, DeleteRefusedWhileReferenced) {
  const std::string web = create("Web");
  const std::string n1 = node("n1");
  ASSERT_TRUE(ls().AddLSMember(ctx_, web, n1, "a").ok());
  plan("p_basic", "Basic", 2, "retired");
  // Basic names the server only in revision 1, since its head, revision 2, has empty settings.
  // Advanced names it in a resource's placement instead of the settings. Both places and old
  // revisions must be searched for the count of two to come out.
  revision("p_basic", 1, Format(R"({"settings":{"logical_server":"%s"}})", web));
  revision("p_basic", 2, R"({"settings":{}})");
  plan("p_adv", "Advanced", 1);
  revision("p_adv", 1, Format(R"({"resources":[{"resource_key":"x.db","placement":{"logical_server":"%s"}}]})", web));

  Error err = ls().DeleteLogicalServer(ctx_, web, "alice");
  EXPECT_TRUE(Is(err, placement::ErrLogicalServerReferenced)) << err.message();
  // Advanced is named before Basic although it was added later, so the names do not follow the
  // order of insertion.
  EXPECT_EQ(err.message(),
            "store: logical server is referenced by plan revisions by 2 plan(s) (Advanced, Basic) \u2014 rebind "
            "them to another logical server first");
  // The membership must survive a refusal, which means the references are checked before anything
  // is removed.
  EXPECT_EQ(Count("SELECT count(*) FROM logical_server_nodes"), 1);
  EXPECT_EQ(Count("SELECT count(*) FROM logical_servers"), 1);
  EXPECT_TRUE(Is(ls().DeleteLogicalServer(ctx_, "ls_missing", "alice"), ErrNoSuchLogicalServer));
}

TEST_F(LogicalServersTest, InterruptedDeleteCompletesWhenRepeated) {
  const std::string web = create("Web");
  for (const char* name : {"n1", "n2"}) ASSERT_TRUE(ls().AddLSMember(ctx_, web, node(name), "a").ok());
  // An event row holding the delete's dedupe key makes its batch fail after
  // the memberships went.
  exec(Format("INSERT INTO events (event_type, event_version, occurred_at, producer, actor, aggregate, aggregate_id, "
              "dedupe_key, data, org_id) VALUES ('x', 1, 1, 'engine', 'x', 'x', 'x', %s, '{}', '')",
              Lit(Format("ls:%s:deleted:%d", web, clock_.NowMillis()))));
  // The clock has stood still since the planted row, so the delete builds the very same dedupe key
  // and its event cannot be inserted.
  Error err = ls().DeleteLogicalServer(ctx_, web, "alice");
  EXPECT_TRUE(Is(err, dovrindb::ErrUniqueViolation)) << err.message();
  // The memberships are removed in an earlier step that stays done, while the server row shares
  // the fate of the failed event. What remains is a server without members, which a later delete
  // can still find.
  EXPECT_EQ(Count("SELECT count(*) FROM logical_server_nodes"), 0);
  EXPECT_EQ(Count("SELECT count(*) FROM logical_servers"), 1);

  // One millisecond gives the repeated delete a new dedupe key; without it the planted event would
  // block it again.
  clock_.Advance(std::chrono::milliseconds(1));
  ASSERT_TRUE(ls().DeleteLogicalServer(ctx_, web, "alice").ok());
  EXPECT_EQ(Count("SELECT count(*) FROM logical_servers"), 0);
  // The name is still available to the second attempt because the server row outlived the first.
  EXPECT_EQ(Column("SELECT data FROM events WHERE event_type='ls.deleted'"), std::vector<std::string>{R"({"name":"Web"})"});
  EXPECT_TRUE(Is(ls().DeleteLogicalServer(ctx_, web, "alice"), ErrNoSuchLogicalServer));
}

}  // namespace
}  // namespace quarnel::placement
