// Desired-state releases on a real migrated database: lifecycles, admission
// by exclusive identity, status reports and concurrent writers.
#include "control/store.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/time_source.h"
#include "dovrin-db-clients/literal.h"
#include "store/events.h"
#include "store/store.h"
#include "testing/engine_db.h"

namespace quarnel::control {
namespace {

using dovrindb::Lit;

// Builds a declared resource from JSON text, so a test can write its spec as a literal. Malformed
// text makes `parse` throw, and the default "{}" gives an empty Spec. The fields land in a
// std::map, so they end up sorted by key whatever order the literal has.
planResource res(const std::string& rtype, const std::string& rkey, const std::string& spec = "{}") {
  planResource r{rtype, rkey, {}};
  nlohmann::json parsed = nlohmann::json::parse(spec);
  for (auto& [k, v] : parsed.items()) r.Spec[k] = v;
  return r;
}

// "rtype/rkey", with " absent" for a tombstone.
std::vector<std::string> summary(const std::vector<ReleaseResource>& doc) {
  // An empty Ensure adds nothing and any other value is printed as stored. Comparing summaries
  // therefore checks order, keys and tombstones at once, but not specs.
  std::vector<std::string> out;
  for (const ReleaseResource& e : doc) out.push_back(e.RType + "/" + e.RKey + (e.Ensure.empty() ? "" : " " + e.Ensure));
  return out;
}

// Fixture for the store tests: a store opened on the engine's test database with a clock the test
// controls. Its helpers default to node "n1" and owner "web", the release that most cases follow.
// ReleaseStore holds no state, so the tests build a temporary one for every call.
class ReleasesTest : public quarnel::testing::EngineDbTest {
 protected:
  // The base set-up has to run first, because the store is opened on what it prepares. A failed
  // ASSERT here makes GoogleTest skip the test body, so the bodies may use st_ without checking
  // it.
  void SetUp() override {
    EngineDbTest::SetUp();
    st_ = OpenStore(4, {clock_});
    ASSERT_NE(st_, nullptr);
  }

  // Reads the stored release back. A read error or a missing row yields a default Release with
  // generation 0, so a caller's comparison fails rather than dereferencing an empty optional.
  Release rel(const std::string& node = "n1", const std::string& owner = "web") {
    auto r = ReleaseStore(*st_).releaseRow(ctx_, node, owner);
    EXPECT_TRUE(r.ok()) << r.error().message();
    if (!r.ok() || !r->has_value()) return Release{};
    // Two layers to unwrap: the Result first, then the optional row inside it.
    return **r;
  }

  // Counts over the whole events table, not one node or owner, so a test that writes several
  // releases sees their events added together.
  int64_t events(const std::string& type) {
    return Count("SELECT count(*) FROM events WHERE event_type = " + Lit(type));
  }

  // The type of the newest release event, or "" when there is none.
  std::string lastReleaseEvent() {
    auto types = Column("SELECT event_type FROM events WHERE aggregate = 'release'");
    return types.empty() ? "" : types.back();
  }

  // Sends an agent report without step details. The outcome comes before the step here, while
  // UpsertReleaseStatus takes the step first. The Error is returned unchecked so that tests can
  // expect a refusal as well as success.
  Error status(int64_t gen, const std::string& outcome, int step = 0, const std::string& msg = "",
               const std::string& node = "n1", const std::string& owner = "web") {
    return ReleaseStore(*st_).UpsertReleaseStatus(ctx_, node, owner, gen, step, outcome, msg, {}, "node:" + node);
  }

  // Time moves only when a test calls Advance, which is why timestamps can be compared exactly. It
  // is declared before st_ and so is destroyed after the store that was opened with it.
  FakeTimeSource clock_{1700000000000};
  std::unique_ptr<store::Store> st_;
};

// The three resources have distinct keys and paths, so they can share a release or replace one
// another without clashing. "a" and "b" are files, which claim their path exclusively; "c" is a
// directory, a type that claims nothing.
const planResource kA = res("file", "a", R"({"path":"/srv/a","mode":420})");
const planResource kB = res("file", "b", R"({"path":"/srv/b"})");
const planResource kC = res("directory", "c", R"({"path":"/srv/c"})");

// Walks one release through declaring, dropping, pruning, retracting and declaring again. The
// generation goes up when the desired state changes, and stays put for a repeated request or an
// agent report.
TEST_F(ReleasesTest, LifecycleOfOneOwnersRelease) {
  struct Step {
    const char* what;
    std::function<Error()> op;
    int64_t generation;
    std::string ensure;
    std::vector<std::string> doc;
    std::string event;  // the newest release event afterwards
  };
  // The returned closure runs later, after this call's parameter is gone, so it holds its own copy
  // of the list.
  auto set = [&](std::vector<planResource> list) {
    return [this, list] { return ReleaseStore(*st_).SetRelease(ctx_, "n1", "web", "alice", list); };
  };
  auto report = [&](int64_t gen, const char* outcome) { return [this, gen, outcome] { return status(gen, outcome); }; };
  // The steps share one release and each starts from the state the previous one left, so their
  // order matters. Generations run 1, 1, 2, 2, 2, 2, 3, 3, 4, 4: pruning B's tombstone changes the
  // document but keeps generation 2, and declaring after a retraction continues at 4 instead of
  // starting over.
  const Step steps[] = {
      {"first declaration", set({kA, kB}), 1, "present", {"file/a", "file/b"}, "release.declared"},
      {"the same list", set({kA, kB}), 1, "present", {"file/a", "file/b"}, "release.declared"},
      {"B dropped", set({kA}), 2, "present", {"file/a", "file/b absent"}, "release.updated"},
      {"still without B", set({kA}), 2, "present", {"file/a", "file/b absent"}, "release.updated"},
      {"applied prunes", report(2, "applied"), 2, "present", {"file/a"}, "release.status"},
      {"[A] after pruning", set({kA}), 2, "present", {"file/a"}, "release.status"},
      {"retracted",
       [&] { return ReleaseStore(*st_).RetractRelease(ctx_, "n1", "web", "alice"); },
       3,
       "absent",
       {"file/a"},
       "release.retracted"},
      {"retracted again",
       [&] { return ReleaseStore(*st_).RetractRelease(ctx_, "n1", "web", "alice"); },
       3,
       "absent",
       {"file/a"},
       "release.retracted"},
      {"declared again", set({kA}), 4, "present", {"file/a"}, "release.recreated"},
      {"applied with nothing to prune", report(4, "applied"), 4, "present", {"file/a"}, "release.status"},
  };
  for (const Step& s : steps) {
    Error err = s.op();
    // Stops at the first failing step, since the expectations of later steps assume this one took
    // effect.
    ASSERT_TRUE(err.ok()) << s.what << ": " << err.message();
    Release r = rel();
    EXPECT_EQ(r.Generation, s.generation) << s.what;
    EXPECT_EQ(r.Ensure, s.ensure) << s.what;
    EXPECT_EQ(summary(r.Resources), s.doc) << s.what;
    EXPECT_EQ(lastReleaseEvent(), s.event) << s.what;
  }
  // Totals catch what the newest event can't show. If declaring the same list wrote a second
  // "release.declared", the newest type would be unchanged and only this count would differ.
  EXPECT_EQ(events("release.declared"), 1);
  EXPECT_EQ(events("release.updated"), 1);
  EXPECT_EQ(events("release.status"), 2);
}

TEST_F(ReleasesTest, FirstDeclarationIsStoredWithItsEvent) {
  // The blanks and the tab around the names are deliberate: the row, the event key and the
  // aggregate id below must carry the trimmed forms.
  ASSERT_TRUE(ReleaseStore(*st_).SetRelease(ctx_, " n1 ", " web\t", "alice", {kA, res("noop", "x")}).ok());
  Release r = rel();
  EXPECT_EQ(r.Node, "n1");
  EXPECT_EQ(r.Owner, "web");
  EXPECT_EQ(r.Created, 1700000000000);
  EXPECT_EQ(r.Updated, 1700000000000);
  ASSERT_EQ(r.Resources.size(), 2u);
  // The spec is stored with sorted keys, so "mode" comes before "path" although kA's literal has
  // them the other way round.
  EXPECT_EQ(r.Resources[0].Spec.text, R"({"mode":420,"path":"/srv/a"})");
  EXPECT_EQ(r.Resources[1].Spec.text, "{}");
  auto rows = conn().Query(ctx_,
                           "SELECT dedupe_key, actor, aggregate_id, data FROM events WHERE event_type = "
                           "'release.declared'");
  ASSERT_TRUE(rows.ok());
  ASSERT_EQ(rows->Rows.size(), 1u);
  // The key joins the release, the event type, the number 1 (here equal to the generation) and the
  // clock's milliseconds. The time part is what keeps keys apart when a later life of the same
  // release reaches generation 1 again.
  EXPECT_EQ(std::get<std::string>(rows->Rows[0][0]), "rel:n1/web:release.declared:1:1700000000000");
  EXPECT_EQ(std::get<std::string>(rows->Rows[0][1]), "alice");
  EXPECT_EQ(std::get<std::string>(rows->Rows[0][2]), "n1/web");
  // Parsed before comparing, so the key order of the stored text doesn't matter. "steps" is 2
  // because two resources were declared.
  EXPECT_EQ(nlohmann::json::parse(std::get<std::string>(rows->Rows[0][3])),
            nlohmann::json::parse(R"({"node":"n1","owner":"web","ensure":"present","generation":1,"steps":2})"));
}

// Rewrites the stored document behind the store's back with other key order, blanks and 420.0 for
// 420. Declaring kA again must still count as no change, or a mere difference in formatting would
// send the agent a new generation.
TEST_F(ReleasesTest, AStoredSpecWrittenDifferentlyStillEqualsTheSameList) {
  ASSERT_TRUE(ReleaseStore(*st_).SetRelease(ctx_, "n1", "web", "alice", {kA}).ok());
  std::string doc = R"([{"rtype":"file","rkey":"a","spec":{ "path" : "/srv/a", "mode" : 420.0 }}])";
  Release before = rel();
  ASSERT_TRUE(
      conn().Exec(ctx_, "UPDATE node_releases SET document = " + Lit(doc) + " WHERE xid = " + Lit(before.ID)).ok());
  ASSERT_TRUE(ReleaseStore(*st_).SetRelease(ctx_, "n1", "web", "alice", {kA}).ok());
  EXPECT_EQ(rel().Generation, 1);
  EXPECT_EQ(events("release.updated"), 0);
}

// Covers both ways of comparing. Decoded values ignore key order and blanks, but array order
// counts and a null member differs from a missing one. Text that does not decode is compared byte
// by byte, so "not json" equals itself yet differs from the same words with two blanks.
TEST_F(ReleasesTest, SpecsCompareDecoded) {
  struct Case {
    const char* a;
    const char* b;
    bool equal;
  } cases[] = {
      {R"({"a":1,"b":"x"})", R"({ "b" : "x", "a" : 1 })", true},
      {R"({"n":1})", R"({"n":1.0})", true},
      {R"({"n":1})", R"({"n":1.5})", false},
      {R"({"l":[1,2]})", R"({"l":[2,1]})", false},
      {R"({"o":{"x":true}})", R"({"o":{"x":true,"y":null}})", false},
      {"not json", "not json", true},
      {"not json", "not  json", false},
      {"{}", "not json", false},
  };
  for (const Case& c : cases) EXPECT_EQ(specEqual(c.a, c.b), c.equal) << c.a << " vs " << c.b;
}

TEST_F(ReleasesTest, DroppedResourcesBecomeTombstonesThatStayPut) {
  const planResource once = res("file", "seed", R"({"path":"/srv/seed","once":true})");
  // Here "once" is the text "yes" rather than the boolean true, so it doesn't count and this
  // resource does leave a tombstone when dropped.
  const planResource not_once = res("file", "conf", R"({"path":"/srv/conf","once":"yes"})");
  ASSERT_TRUE(ReleaseStore(*st_).SetRelease(ctx_, "n1", "web", "alice", {kA, kB, kC, once, not_once}).ok());
  ASSERT_TRUE(ReleaseStore(*st_).SetRelease(ctx_, "n1", "web", "alice", {kA}).ok());
  Release r = rel();
  EXPECT_EQ(r.Generation, 2);
  // The once resource leaves no tombstone; the others are removed last declared first.
  EXPECT_EQ(summary(r.Resources),
            (std::vector<std::string>{"file/a", "file/conf absent", "directory/c absent", "file/b absent"}));

  // Two waiting tombstones keep their order, so the same list is still a no-op.
  ASSERT_TRUE(ReleaseStore(*st_).SetRelease(ctx_, "n1", "web", "alice", {kA}).ok());
  // Reversing the tombstones again on every write would make the document differ each time and
  // raise the generation without any change in what is declared.
  EXPECT_EQ(rel().Generation, 2);

  // Declaring B again turns its tombstone back into a live entry. Live entries come first in the
  // declared order, and the two remaining tombstones follow in the order they already had.
  ASSERT_TRUE(ReleaseStore(*st_).SetRelease(ctx_, "n1", "web", "alice", {kA, kB}).ok());
  r = rel();
  EXPECT_EQ(r.Generation, 3);
  EXPECT_EQ(summary(r.Resources),
            (std::vector<std::string>{"file/a", "file/b", "file/conf absent", "directory/c absent"}));
}

// Names and keys made of blanks count as missing, because they are trimmed before the check. The
// last case has the same type and key as kA but an empty spec, which shows that duplicates are
// judged by type and key alone.
TEST_F(ReleasesTest, BadListsAreRefusedAndWriteNothing) {
  struct Case {
    const char* node;
    const char* owner;
    std::vector<planResource> list;
    std::string error;
  } cases[] = {
      {" ", "web", {kA}, "store: a release needs a node and an owner"},
      {"n1", "", {kA}, "store: a release needs a node and an owner"},
      {"n1", "web", {res(" ", "a")}, "store: a release step needs an rtype and an rkey"},
      {"n1", "web", {res("file", "\t")}, "store: a release step needs an rtype and an rkey"},
      {"n1", "web", {kA, kB, res("file", "a")}, "store: duplicate release step file/a"},
  };
  for (const Case& c : cases) {
    Error err = ReleaseStore(*st_).SetRelease(ctx_, c.node, c.owner, "alice", c.list);
    EXPECT_EQ(err.message(), c.error) << c.error;
  }
  // The other cases compare the message; this one checks that the error matches the sentinel
  // callers test for. The empty list shows that the missing node is refused even with nothing to
  // declare.
  EXPECT_TRUE(Is(ReleaseStore(*st_).SetRelease(ctx_, "", "web", "alice", {}), ErrReleaseNeedsNodeOwner));
  // A refused list must leave neither a release row nor an event.
  EXPECT_EQ(Count("SELECT count(*) FROM node_releases"), 0);
  EXPECT_EQ(Count("SELECT count(*) FROM events"), 0);
}

// P declares first in every case, so P is the holder and Q the one admitted or refused. Identities
// compare in normalised form for routes and exactly for unit names: "Shop.Example.COM." collides
// with "shop.example.com", but "App.service" does not collide with "app.service".
TEST_F(ReleasesTest, ExclusiveIdentitiesOfOtherOwnersRefuseAResource) {
  struct Case {
    const char* what;
    planResource held;      // in owner P's release
    bool retracted;         // P's release retracted but not reaped
    bool dropped;           // P dropped it again (a tombstone)
    planResource declared;  // in owner Q's release
    std::string error;      // empty: admitted
  } cases[] = {
      {"file against file", res("file", "p", R"({"path":"/srv/x"})"), false, false,
       res("file", "q", R"({"path":"/srv/x"})"),
       "store: resource identity is owned by another release on this node: file/q claims path:/srv/x held by P"},
      {"loop-volume mount path against file", res("file", "p", R"({"path":"/mnt/v"})"), false, false,
       res("loop-volume", "q", R"({"mount_path":"/mnt/v","image_path":"/img/v"})"),
       "store: resource identity is owned by another release on this node: loop-volume/q claims path:/mnt/v held "
       "by P"},
      {"loop-volume image path against file", res("file", "p", R"({"path":"/img/v"})"), false, false,
       res("loop-volume", "q", R"({"mount_path":"/mnt/v","image_path":"/img/v"})"),
       "store: resource identity is owned by another release on this node: loop-volume/q claims path:/img/v held "
       "by P"},
      {"unit names", res("systemd-unit", "p", R"({"name":"app.service"})"), false, false,
       res("systemd-unit", "q", R"({"name":"app.service"})"),
       "store: resource identity is owned by another release on this node: systemd-unit/q claims unit:app.service "
       "held by P"},
      {"other unit names", res("systemd-unit", "p", R"({"name":"app.service"})"), false, false,
       res("systemd-unit", "q", R"({"name":"App.service"})"), ""},
      {"routes differing in case and a trailing dot", res("gateway-route", "p", R"({"hostname":"Shop.Example.COM."})"),
       false, false, res("gateway-route", "q", R"({"hostname":"shop.example.com"})"),
       "store: resource identity is owned by another release on this node: gateway-route/q claims "
       "sni:shop.example.com held by P"},
      {"retracted but not reaped", res("file", "p", R"({"path":"/srv/x"})"), true, false,
       res("file", "q", R"({"path":"/srv/x"})"),
       "store: resource identity is owned by another release on this node: file/q claims path:/srv/x held by P"},
      {"a tombstone does not block", res("file", "p", R"({"path":"/srv/x"})"), false, true,
       res("file", "q", R"({"path":"/srv/x"})"), ""},
      {"shared types claim nothing", res("directory", "p", R"({"path":"/srv/x"})"), false, false,
       res("directory", "q", R"({"path":"/srv/x"})"), ""},
      {"a path that is not text claims nothing", res("file", "p", R"({"path":7})"), false, false,
       res("file", "q", R"({"path":7})"), ""},
  };
  int i = 0;
  for (const Case& c : cases) {
    // Identities are exclusive per node, so a node for each case keeps P's earlier claims from
    // affecting later cases without any clean-up.
    std::string node = "node-" + std::to_string(i++);
    // The extra noop resource stays declared when the held one is dropped, so P still has a
    // present release and the held resource becomes a tombstone inside it.
    ASSERT_TRUE(ReleaseStore(*st_).SetRelease(ctx_, node, "P", "alice", {c.held, res("noop", "keep")}).ok()) << c.what;
    if (c.dropped) {
      ASSERT_TRUE(ReleaseStore(*st_).SetRelease(ctx_, node, "P", "alice", {res("noop", "keep")}).ok()) << c.what;
    }
    if (c.retracted) {
      // Retraction keeps the entries live in the stored document, so P goes on holding the
      // identity until the release is reaped.
      ASSERT_TRUE(ReleaseStore(*st_).RetractRelease(ctx_, node, "P", "alice").ok()) << c.what;
    }
    Error err = ReleaseStore(*st_).SetRelease(ctx_, node, "Q", "alice", {c.declared});
    if (c.error.empty()) {
      EXPECT_TRUE(err.ok()) << c.what << ": " << err.message();
    } else {
      EXPECT_TRUE(Is(err, ErrIdentityOwned)) << c.what << ": " << err.message();
      EXPECT_EQ(err.message(), c.error) << c.what;
      // A refusal happens before anything is stored for Q, so Q must have no release at all rather
      // than an empty one.
      auto q = ReleaseStore(*st_).releaseRow(ctx_, node, "Q");
      ASSERT_TRUE(q.ok());
      EXPECT_FALSE(q->has_value()) << c.what;
    }
  }
}

TEST_F(ReleasesTest, AnOwnerMayDeclareItsOwnIdentitiesAgain) {
  const planResource route = res("gateway-route", "r", R"({"hostname":"a.example"})");
  ASSERT_TRUE(ReleaseStore(*st_).SetRelease(ctx_, "n1", "web", "alice", {route}).ok());
  // Admission looks at other owners' releases, so the route already held by this owner does not
  // block it. The added file makes the list differ, which forces a real write to generation 2
  // instead of a no-op.
  ASSERT_TRUE(
      ReleaseStore(*st_).SetRelease(ctx_, "n1", "web", "alice", {route, res("file", "f", R"({"path":"/x"})")}).ok());
  EXPECT_EQ(rel().Generation, 2);
}

TEST_F(ReleasesTest, ReapOnlyAfterTheAgentConfirmedRemoval) {
  struct Case {
    const char* what;
    // Runs after kA has been declared at generation 1, so a retraction inside it moves the release
    // to 2. A failed ASSERT in it leaves just the lambda, not the test.
    std::function<void()> arrange;
    bool reaped;
  } cases[] = {
      {"present", [] {}, false},
      {"retracted, not reported",
       [&] { ASSERT_TRUE(ReleaseStore(*st_).RetractRelease(ctx_, "n1", "web", "alice").ok()); }, false},
      {"retracted, failed",
       [&] {
         ASSERT_TRUE(ReleaseStore(*st_).RetractRelease(ctx_, "n1", "web", "alice").ok());
         ASSERT_TRUE(status(2, "failed", 1, "busy").ok());
       },
       false},
      {"retracted, removed at an older generation",
       [&] {
         // This report is accepted because generation 1 is still current. The retraction then
         // moves the release to 2, so the stored "removed" no longer speaks for it and must not
         // permit the reap.
         ASSERT_TRUE(status(1, "removed").ok());
         ASSERT_TRUE(ReleaseStore(*st_).RetractRelease(ctx_, "n1", "web", "alice").ok());
       },
       false},
      {"retracted, removed",
       [&] {
         ASSERT_TRUE(ReleaseStore(*st_).RetractRelease(ctx_, "n1", "web", "alice").ok());
         ASSERT_TRUE(status(2, "removed").ok());
       },
       true},
  };
  for (const Case& c : cases) {
    // Both tables are cleared because a status row outlives its release, and a leftover report
    // could decide the next case. Deleting the rows directly writes no "release.reaped" event,
    // which the final check relies on.
    ASSERT_TRUE(conn().Exec(ctx_, "DELETE FROM node_releases WHERE node = 'n1'").ok());
    ASSERT_TRUE(conn().Exec(ctx_, "DELETE FROM node_release_status WHERE node = 'n1'").ok());
    // Every case declares the same owner at generation 1 again. Without a new time the event keys
    // would repeat those of the previous case.
    clock_.Advance(std::chrono::seconds(1));
    ASSERT_TRUE(ReleaseStore(*st_).SetRelease(ctx_, "n1", "web", "alice", {kA}).ok()) << c.what;
    c.arrange();
    Error err = ReleaseStore(*st_).ReapRelease(ctx_, "n1", "web");
    if (c.reaped) {
      EXPECT_TRUE(err.ok()) << c.what << ": " << err.message();
      EXPECT_FALSE(ReleaseStore(*st_).releaseRow(ctx_, "n1", "web")->has_value()) << c.what;
      // The report is meant to survive the reap; the release row alone goes away.
      EXPECT_TRUE(ReleaseStore(*st_).releaseStatusRow(ctx_, "n1", "web")->has_value()) << c.what;
    } else {
      EXPECT_TRUE(Is(err, ErrReleaseNotRemoved)) << c.what << ": " << err.message();
      EXPECT_TRUE(ReleaseStore(*st_).releaseRow(ctx_, "n1", "web")->has_value()) << c.what;
    }
  }
  // Reaping a release that does not exist succeeds, so a caller can repeat the call after an
  // earlier one went through.
  EXPECT_TRUE(ReleaseStore(*st_).ReapRelease(ctx_, "n1", "nobody").ok());
  // ReapRelease takes no actor, so its event is attributed to "system". The single entry also
  // shows that the refused reaps and the one for an unknown owner wrote no event.
  auto actors = Column("SELECT actor FROM events WHERE event_type = 'release.reaped'");
  EXPECT_EQ(actors, (std::vector<std::string>{"system"}));
}

TEST_F(ReleasesTest, ALifeAfterAReapWritesFreshEvents) {
  ASSERT_TRUE(ReleaseStore(*st_).SetRelease(ctx_, "n1", "web", "alice", {kA}).ok());
  ASSERT_TRUE(ReleaseStore(*st_).RetractRelease(ctx_, "n1", "web", "alice").ok());
  ASSERT_TRUE(status(2, "removed").ok());
  ASSERT_TRUE(ReleaseStore(*st_).ReapRelease(ctx_, "n1", "web").ok());

  // Generations start over after a reap, so the second life declares generation 1 again. The moved
  // clock gives that event a key of its own.
  clock_.Advance(std::chrono::minutes(1));
  ASSERT_TRUE(ReleaseStore(*st_).SetRelease(ctx_, "n1", "web", "alice", {kA}).ok());
  EXPECT_EQ(rel().Generation, 1);
  ASSERT_TRUE(ReleaseStore(*st_).SetRelease(ctx_, "n1", "web", "alice", {kA, kB}).ok());
  ASSERT_TRUE(ReleaseStore(*st_).RetractRelease(ctx_, "n1", "web", "alice").ok());
  EXPECT_EQ(rel().Generation, 3);
  // Two of each kind means the second life's events were stored beside those of the first, not
  // taken for duplicates.
  EXPECT_EQ(events("release.declared"), 2);
  EXPECT_EQ(events("release.retracted"), 2);
}

TEST_F(ReleasesTest, ReleaseWithoutTellsWhetherTheKeyIsGone) {
  ASSERT_TRUE(ReleaseStore(*st_).SetRelease(ctx_, "n1", "web", "alice", {kA, kB}).ok());
  // A key that was not declared is already gone: the answer is true and the generation stays at 1,
  // so nothing was written.
  auto gone = ReleaseStore(*st_).releaseWithout(ctx_, "n1", "web", "never", "alice");
  ASSERT_TRUE(gone.ok());
  EXPECT_TRUE(*gone);
  EXPECT_EQ(rel().Generation, 1);

  gone = ReleaseStore(*st_).releaseWithout(ctx_, "n1", "web", "b", "alice");
  ASSERT_TRUE(gone.ok()) << gone.error().message();
  EXPECT_FALSE(*gone);
  EXPECT_EQ(summary(rel().Resources), (std::vector<std::string>{"file/a", "file/b absent"}));

  // Asking again while the tombstone waits neither answers true nor raises the generation, so a
  // caller can poll with the same call.
  gone = ReleaseStore(*st_).releaseWithout(ctx_, "n1", "web", "b", "alice");
  ASSERT_TRUE(gone.ok());
  EXPECT_FALSE(*gone) << "the tombstone still waits for the agent";
  EXPECT_EQ(rel().Generation, 2);

  // The "applied" report for generation 2 prunes the tombstone, and that is what turns the next
  // answer into true.
  ASSERT_TRUE(status(2, "applied").ok());
  gone = ReleaseStore(*st_).releaseWithout(ctx_, "n1", "web", "b", "alice");
  ASSERT_TRUE(gone.ok());
  EXPECT_TRUE(*gone);

  gone = ReleaseStore(*st_).releaseWithout(ctx_, "n1", "nobody", "b", "alice");
  ASSERT_TRUE(gone.ok());
  EXPECT_TRUE(*gone);
}

// Follows one release through its reports and checks that a report counts for the generation it
// names. "Not applied yet" and "failed" differ by Failure, which stays empty in the first case.
TEST_F(ReleasesTest, ReleaseAppliedReadsTheCurrentGenerationsReport) {
  auto applied = [&] {
    auto a = ReleaseStore(*st_).releaseApplied(ctx_, "n1", "web");
    EXPECT_TRUE(a.ok()) << a.error().message();
    return a.ok() ? *a : ReleaseApplied{};
  };
  EXPECT_FALSE(applied().Found);

  ASSERT_TRUE(ReleaseStore(*st_).SetRelease(ctx_, "n1", "web", "alice", {kA, kB}).ok());
  ReleaseApplied a = applied();
  EXPECT_TRUE(a.Found);
  EXPECT_FALSE(a.Applied);
  EXPECT_EQ(a.Failure, "");

  ASSERT_TRUE(status(1, "failed", 2, "apt-get exited 100").ok());
  a = applied();
  EXPECT_FALSE(a.Applied);
  EXPECT_EQ(a.Failure, "step 2 apt-get exited 100");

  // A later report for the same generation replaces the failed one, so a retry by the agent can
  // still succeed.
  ASSERT_TRUE(status(1, "applied", 2).ok());
  EXPECT_TRUE(applied().Applied);

  // Dropping B makes generation 2 while the stored report still says "applied" for generation 1.
  // Treating that as current would claim that B's removal was already done.
  ASSERT_TRUE(ReleaseStore(*st_).SetRelease(ctx_, "n1", "web", "alice", {kA}).ok());
  a = applied();
  EXPECT_FALSE(a.Applied) << "the report is for the previous generation";
  EXPECT_EQ(a.Failure, "");

  ASSERT_TRUE(ReleaseStore(*st_).RetractRelease(ctx_, "n1", "web", "alice").ok());
  // "removed" is a successful outcome for the retracted generation 3, but it does not count as
  // applied.
  ASSERT_TRUE(status(3, "removed").ok());
  a = applied();
  EXPECT_TRUE(a.Found);
  EXPECT_FALSE(a.Applied);
}

// Four different lists bring the release to generation 4, which leaves room to report both an
// older and a newer generation. Both must be refused, as must a report for an owner without any
// release or status.
TEST_F(ReleasesTest, StatusReportsForOtherGenerationsAreRefused) {
  ASSERT_TRUE(ReleaseStore(*st_).SetRelease(ctx_, "n1", "web", "alice", {kA}).ok());
  ASSERT_TRUE(ReleaseStore(*st_).SetRelease(ctx_, "n1", "web", "alice", {kA, kB}).ok());
  ASSERT_TRUE(ReleaseStore(*st_).SetRelease(ctx_, "n1", "web", "alice", {kB}).ok());
  ASSERT_TRUE(ReleaseStore(*st_).SetRelease(ctx_, "n1", "web", "alice", {kC}).ok());
  ASSERT_EQ(rel().Generation, 4);

  EXPECT_TRUE(Is(status(3, "applied"), ErrStaleReleaseStatus));
  EXPECT_TRUE(Is(status(5, "applied"), ErrStaleReleaseStatus));
  EXPECT_TRUE(Is(status(1, "applied", 0, "", "n1", "nobody"), ErrStaleReleaseStatus));
  EXPECT_EQ(Count("SELECT count(*) FROM node_release_status"), 0);
  EXPECT_EQ(events("release.status"), 0);

  // Generation 4 is the current one, so the unknown outcome is the sole reason for this refusal.
  Error bad = status(4, "done");
  EXPECT_EQ(bad.message(), "store: bad release outcome \"done\"");
  EXPECT_EQ(Count("SELECT count(*) FROM node_release_status"), 0);
}

TEST_F(ReleasesTest, TheSameReportTwiceIsStoredOnce) {
  ASSERT_TRUE(ReleaseStore(*st_).SetRelease(ctx_, "n1", "web", "alice", {kA}).ok());
  std::vector<StepStatus> steps{{"file", "a", "converged", ""}};
  for (int i = 0; i < 2; ++i) {
    // The clock moves before both reports, so the second arrives at 1700000060000. Updated staying
    // at 1700000030000 then proves that the repeat did not touch the row.
    clock_.Advance(std::chrono::seconds(30));
    Error err = ReleaseStore(*st_).UpsertReleaseStatus(ctx_, "n1", "web", 1, 1, "applied", "", steps, "node:n1");
    ASSERT_TRUE(err.ok()) << err.message();
  }
  EXPECT_EQ(events("release.status"), 1);
  auto st = ReleaseStore(*st_).releaseStatusRow(ctx_, "n1", "web");
  ASSERT_TRUE(st.ok() && st->has_value());
  EXPECT_EQ((*st)->Steps, steps);
  EXPECT_EQ((*st)->Updated, 1700000030000);

  // A changed report updates the row under a fresh event key.
  ASSERT_TRUE(
      ReleaseStore(*st_).UpsertReleaseStatus(ctx_, "n1", "web", 1, 1, "failed", "disk full", steps, "node:n1").ok());
  // A report is compared with the stored row, not with earlier ones: this equals the first report
  // but follows "failed", so it is a change. The generation and the clock are the same for these
  // last reports, yet each still gets its own event, giving 1 + 2 = 3.
  ASSERT_TRUE(ReleaseStore(*st_).UpsertReleaseStatus(ctx_, "n1", "web", 1, 1, "applied", "", steps, "node:n1").ok());
  EXPECT_EQ(events("release.status"), 3);
  EXPECT_EQ(Count("SELECT count(*) FROM node_release_status"), 1);
}

// An agent may repeat its last report after the release row is gone. The status row left by the
// reap still holds generation 2, so the repeat succeeds without a second event, while generation 1
// is refused as stale.
TEST_F(ReleasesTest, AReportAfterTheReapIsAcceptedForItsGeneration) {
  ASSERT_TRUE(ReleaseStore(*st_).SetRelease(ctx_, "n1", "web", "alice", {kA}).ok());
  ASSERT_TRUE(ReleaseStore(*st_).RetractRelease(ctx_, "n1", "web", "alice").ok());
  ASSERT_TRUE(status(2, "removed").ok());
  ASSERT_TRUE(ReleaseStore(*st_).ReapRelease(ctx_, "n1", "web").ok());
  EXPECT_TRUE(status(2, "removed").ok());
  EXPECT_TRUE(Is(status(1, "removed"), ErrStaleReleaseStatus));
  EXPECT_EQ(events("release.status"), 1);
}

TEST_F(ReleasesTest, ListAndMaxGenerationCoverEveryOwner) {
  auto none = ReleaseStore(*st_).MaxReleaseGeneration(ctx_, "n1");
  ASSERT_TRUE(none.ok());
  EXPECT_EQ(*none, 0);
  ASSERT_TRUE(ReleaseStore(*st_).SetRelease(ctx_, "n1", "web", "alice", {kA}).ok());
  ASSERT_TRUE(ReleaseStore(*st_).SetRelease(ctx_, "n1", "web", "alice", {kB}).ok());
  ASSERT_TRUE(ReleaseStore(*st_).SetRelease(ctx_, "n1", "tls", "alice", {kC}).ok());
  ASSERT_TRUE(ReleaseStore(*st_).RetractRelease(ctx_, "n1", "web", "alice").ok());
  // The second node carries the higher generation on purpose: this write is 1 and the three below,
  // alternating kB, kA, kB, bring it to 4. A maximum taken without regard to the node would give 4
  // instead of 3.
  ASSERT_TRUE(ReleaseStore(*st_).SetRelease(ctx_, "n2", "web", "alice", {kA, kB}).ok());
  for (int i = 0; i < 3; ++i)
    ASSERT_TRUE(ReleaseStore(*st_).SetRelease(ctx_, "n2", "web", "alice", {i % 2 ? kA : kB}).ok());

  auto max = ReleaseStore(*st_).MaxReleaseGeneration(ctx_, " n1 ");
  ASSERT_TRUE(max.ok());
  EXPECT_EQ(*max, 3) << "a retracted release counts";
  auto list = ReleaseStore(*st_).ListReleases(ctx_, "n1");
  ASSERT_TRUE(list.ok());
  ASSERT_EQ(list->size(), 2u);
  // The database's order: the order the releases were first written in,
  // which later writes (the retraction) do not move.
  EXPECT_EQ((*list)[0].Owner, "web");
  // A retracted release stays in the list until it is reaped, so a reader has to look at Ensure to
  // tell it from a present one.
  EXPECT_EQ((*list)[0].Ensure, "absent");
  EXPECT_EQ((*list)[1].Owner, "tls");
}

// Damages both stored lists directly in the database. Reading must still succeed with an empty
// list, and the row's other columns, such as the outcome, must stay usable.
TEST_F(ReleasesTest, UnreadableStoredListsReadAsEmpty) {
  ASSERT_TRUE(ReleaseStore(*st_).SetRelease(ctx_, "n1", "web", "alice", {kA}).ok());
  ASSERT_TRUE(status(1, "applied").ok());
  ASSERT_TRUE(conn().Exec(ctx_, "UPDATE node_releases SET document = 'not json' WHERE node = 'n1'").ok());
  ASSERT_TRUE(conn().Exec(ctx_, "UPDATE node_release_status SET steps = '[{' WHERE node = 'n1'").ok());
  EXPECT_TRUE(rel().Resources.empty());
  auto st = ReleaseStore(*st_).releaseStatusRow(ctx_, "n1", "web");
  ASSERT_TRUE(st.ok() && st->has_value());
  EXPECT_TRUE((*st)->Steps.empty());
  EXPECT_EQ((*st)->Outcome, "applied");
}

TEST_F(ReleasesTest, LiveResourcesAreTheDeclaredEntriesDecoded) {
  Release r;
  // Four entries for the four situations: a live object, a tombstone, valid JSON that is not an
  // object, and text that does not parse. The tombstone is skipped, so three remain, and the last
  // two keep their place with an empty spec.
  r.Resources = {{"file", "a", json::Raw{R"({"path":"/a"})"}, ""},
                 {"file", "b", json::Raw{R"({"path":"/b"})"}, "absent"},
                 {"noop", "c", json::Raw{"[1,2]"}, ""},
                 {"noop", "d", json::Raw{"{oops"}, ""}};
  std::vector<planResource> live = liveResources(r);
  ASSERT_EQ(live.size(), 3u);
  EXPECT_EQ(live[0].RKey, "a");
  EXPECT_EQ(live[0].Spec.at("path"), "/a");
  EXPECT_TRUE(live[1].Spec.empty());
  EXPECT_TRUE(live[2].Spec.empty());
}

TEST_F(ReleasesTest, StatementsBuiltBeforeAnotherWriteLoseTheRace) {
  // A first declaration against a concurrent first declaration (the unique
  // key), and an update against a concurrent update (the revision guard).
  auto stale = ReleaseStore(*st_).releaseStatements(ctx_, "n1", "web", clock_.NowMillis(), {kA}, "saga");
  // Changed must be true, otherwise the batch would be empty and there would be nothing to lose
  // the race with. Up to here the statements are built but not run.
  ASSERT_TRUE(stale.ok() && stale->Changed);
  ASSERT_TRUE(ReleaseStore(*st_).SetRelease(ctx_, "n1", "web", "alice", {kB}).ok());
  EXPECT_TRUE(store::lostRace(conn().Atomic(ctx_, stale->Statements)));

  // Built anew against the release as it now stands at generation 1, so this batch is an update.
  // The write of kC below makes it stale before it runs.
  stale = ReleaseStore(*st_).releaseStatements(ctx_, "n1", "web", clock_.NowMillis(), {kA}, "saga");
  ASSERT_TRUE(stale.ok() && stale->Changed);
  ASSERT_TRUE(ReleaseStore(*st_).SetRelease(ctx_, "n1", "web", "alice", {kC}).ok());
  EXPECT_TRUE(store::lostRace(conn().Atomic(ctx_, stale->Statements)));
  // The document is what the two direct writes produce, kC live and kB as a tombstone. No trace of
  // kA shows that the losing batches left nothing behind.
  EXPECT_EQ(summary(rel().Resources), (std::vector<std::string>{"directory/c", "file/b absent"}));
}

// Threads share one store and write the same release without retrying. The generation, the event
// count and the number of successes must agree, which would fail if two writers both succeeded
// from the same starting generation.
TEST_F(ReleasesTest, ConcurrentWritersOfOneReleaseEitherWinOrLoseTheRace) {
  // Every writer declares its own list; each success is one generation.
  constexpr int kWriters = 4, kRounds = 5;
  std::atomic<int> wins{0};
  // One vector per writer, so the threads can record errors without a lock.
  std::vector<std::string> unexpected[kWriters];
  std::vector<std::thread> threads;
  for (int w = 0; w < kWriters; ++w) {
    threads.emplace_back([&, w] {
      for (int i = 0; i < kRounds; ++i) {
        // The key is different for every write, for example "w1r3", so no list equals the stored
        // one. A no-op would return success without a new generation and break the count of wins.
        planResource r = res("noop", "w" + std::to_string(w) + "r" + std::to_string(i));
        Error err = ReleaseStore(*st_).SetRelease(ctx_, "n1", "web", "alice", {r});
        if (err.ok()) {
          ++wins;
        } else if (!Is(err, ErrReleaseRace)) {
          unexpected[w].push_back(err.message());
        }
      }
    });
  }
  // The vectors are not synchronised, so they may be read only after every thread has been joined.
  for (std::thread& t : threads) t.join();
  for (const auto& errs : unexpected) EXPECT_TRUE(errs.empty()) << errs.front();
  // Guards against a run in which every write lost, where the comparisons below would say nothing
  // about successful writes.
  ASSERT_GT(wins.load(), 0);
  EXPECT_EQ(rel().Generation, wins.load());
  EXPECT_EQ(Count("SELECT count(*) FROM events WHERE aggregate = 'release'"), wins.load());
  EXPECT_EQ(Count("SELECT count(*) FROM node_releases"), 1);
}

}  // namespace
}  // namespace quarnel::control
