/*
 * Runs the desired-state and status routes over mTLS against a real store and checks replies,
 * stored rows, events, log lines and the staging directories on disk. Releases are written
 * straight through ReleaseStore, then read or reported on as an enrolled agent would. The server
 * has to be started before an agent calls it, and options changed before that. Replies are decoded
 * into structs declared here, with their own key names, so the wire format is checked apart from
 * the server's own records.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "base/json.h"
#include "control/control_test_fixture.h"
#include "control/store.h"
#include "dovrin-db-clients/literal.h"

namespace quarnel::control {
namespace {

namespace fs = std::filesystem;

// The spec stays raw JSON text, so a test can compare it byte for byte.
struct WireResource {
  std::string rtype, rkey, ensure;
  json::Raw spec;
};

// Ties each JSON key to its field for json::Decode. A key missing from the reply leaves the field
// as it was, which is how a declared resource ends up with an empty ensure.
template <class F>
void JsonFields(F& f, WireResource& r) {
  f("rtype", r.rtype);
  f("rkey", r.rkey);
  f("spec", r.spec);
  f("ensure", r.ensure);
}

struct WireRelease {
  std::string owner, ensure;
  int64_t generation = 0;
  std::vector<WireResource> resources;
};

template <class F>
void JsonFields(F& f, WireRelease& r) {
  f("owner", r.owner);
  f("generation", r.generation);
  f("ensure", r.ensure);
  f("resources", r.resources);
}

struct Desired {
  // Starts at -1 so that a reply without the key, or a failed Fetch, differs from the 0 sent for a
  // node without releases.
  int64_t max_generation = -1;
  std::vector<WireRelease> releases;
};

template <class F>
void JsonFields(F& f, Desired& d) {
  f("max_generation", d.max_generation);
  f("releases", d.releases);
}

struct Counts {
  // As with max_generation, -1 tells a missing key from a real count of zero.
  int64_t applied = -1, skipped = -1;
  friend bool operator==(const Counts&, const Counts&) = default;
};

template <class F>
void JsonFields(F& f, Counts& c) {
  f("applied", c.applied);
  f("skipped", c.skipped);
}

class DesiredTest : public ControlTest {
 protected:
  // Uses EXPECT because gtest's ASSERT macros need a void function. The early return keeps a
  // failed call from being dereferenced; the caller then sees the -1 default.
  Desired Fetch(Agent& a) {
    Result<http::ClientResponse> resp = Call(a, "GET", "/agent/desired-state");
    EXPECT_TRUE(resp.ok());
    if (!resp.ok()) return {};
    EXPECT_EQ(resp->status, 200) << resp->body;
    EXPECT_EQ(resp->header.Get("Content-Type"), "application/json");
    Desired d;
    EXPECT_FALSE(json::Decode(resp->body, d)) << resp->body;
    return d;
  }

  // One file resource per path, all with the same content, so documents differ only in their paths
  // and each spec is {"content":"x"}.
  static std::vector<control::planResource> Doc(std::initializer_list<std::string> paths) {
    std::vector<control::planResource> doc;
    for (const std::string& p : paths) doc.push_back({"file", p, {{"content", "x"}}});
    return doc;
  }

  // Owner and outcome pass through json::Encode, which adds the quotes; that is why their %s stand
  // bare in the template. Any outcome text is let through, including one the store refuses.
  static std::string Report(const std::string& owner, int64_t gen, const std::string& outcome = "applied") {
    return Format(R"({"owner":%s,"generation":%d,"outcome":%s,"step":2,"message":"m",)"
                  R"("steps":[{"rtype":"file","rkey":"/a","outcome":"converged"}]})",
                  json::Encode(owner), gen, json::Encode(outcome));
  }

  // Joins the reports in the order given, which is the order the server works through them: two
  // reports a and b give {"releases":[a,b]}.
  Result<http::ClientResponse> PostStatus(Agent& a, const std::vector<std::string>& reports) {
    std::string body = R"({"releases":[)";
    for (size_t i = 0; i < reports.size(); ++i) body += (i ? "," : "") + reports[i];
    return Call(a, "POST", "/agent/status", body + "]}");
  }

  // Reads the store directly instead of the route under test. The owner must already have a
  // release on this node, as the row is dereferenced unchecked.
  int64_t Generation(Agent& a, const std::string& owner) {
    return Must(ReleaseStore(*st_).releaseRow(ctx_, a.node.ID, owner))->Generation;
  }
};

TEST_F(DesiredTest, ANodeWithoutReleasesGetsAnEmptyList) {
  StartServer();
  Agent& a = NewAgent("edge-1");
  Result<http::ClientResponse> resp = Call(a, "GET", "/agent/desired-state");
  ASSERT_TRUE(resp.ok());
  // Compares the raw body, because decoding could hide the difference between an empty list and a
  // missing key.
  EXPECT_EQ(resp->body, "{\"max_generation\":0,\"releases\":[]}\n");
}

TEST_F(DesiredTest, ReleasesAreServedWithTombstonesAndTheirHighestGeneration) {
  StartServer();
  Agent& a = NewAgent("edge-1");
  Agent& b = NewAgent("edge-2");
  ASSERT_FALSE(ReleaseStore(*st_).SetRelease(ctx_, a.node.ID, "site:a", "test", Doc({"/a", "/b"})));
  ASSERT_FALSE(
      ReleaseStore(*st_).SetRelease(ctx_, a.node.ID, "site:a", "test", Doc({"/a"})));  // /b becomes a tombstone
  ASSERT_FALSE(ReleaseStore(*st_).SetRelease(ctx_, a.node.ID, "site:empty", "test", {}));
  ASSERT_FALSE(ReleaseStore(*st_).SetRelease(ctx_, a.node.ID, "site:gone", "test", Doc({"/g"})));
  ASSERT_FALSE(ReleaseStore(*st_).RetractRelease(ctx_, a.node.ID, "site:gone", "test"));
  ASSERT_FALSE(ReleaseStore(*st_).SetRelease(ctx_, b.node.ID, "site:b", "test", Doc({"/other"})));

  Desired d = Fetch(a);
  // The retracted release is still listed and the one without resources as well, while the release
  // of edge-2 is not.
  ASSERT_EQ(d.releases.size(), 3u);
  std::map<std::string, WireRelease> by_owner;
  int64_t highest = 0;
  for (const WireRelease& r : d.releases) {
    by_owner[r.owner] = r;
    highest = std::max(highest, r.generation);
  }
  EXPECT_EQ(d.max_generation, highest);
  // The retraction was the last change to this node's releases, so it carries the highest
  // generation. The later release on edge-2 must not raise it.
  EXPECT_EQ(highest, Generation(a, "site:gone"));

  const WireRelease& site = by_owner["site:a"];
  EXPECT_EQ(site.ensure, "present");
  ASSERT_EQ(site.resources.size(), 2u);
  EXPECT_EQ(site.resources[0].rkey, "/a");
  EXPECT_EQ(site.resources[0].ensure, "");
  EXPECT_EQ(site.resources[0].spec.text, R"({"content":"x"})");
  EXPECT_EQ(site.resources[1].rkey, "/b");
  EXPECT_EQ(site.resources[1].ensure, "absent");
  EXPECT_TRUE(by_owner["site:empty"].resources.empty());
  EXPECT_EQ(by_owner["site:gone"].ensure, "absent");
  // Retracting keeps the resource list, so the agent can still see that /g belonged to the
  // release.
  ASSERT_EQ(by_owner["site:gone"].resources.size(), 1u);

  // A declared resource carries no ensure key at all.
  Result<http::ClientResponse> raw = Call(b, "GET", "/agent/desired-state");
  ASSERT_TRUE(raw.ok());
  // Searches the raw text, since a missing ensure and an empty one decode to the same empty
  // string.
  EXPECT_EQ(raw->body.find("\"ensure\":\"\""), std::string::npos) << raw->body;
}

TEST_F(DesiredTest, StatusCountsCurrentReportsAppliedAndStaleOnesSkipped) {
  StartServer();
  Agent& a = NewAgent("edge-1");
  ASSERT_FALSE(ReleaseStore(*st_).SetRelease(ctx_, a.node.ID, "site:a", "test", Doc({"/a"})));
  // Sets the release a second time so that the generation before the current one is a stale one to
  // report on.
  ASSERT_FALSE(ReleaseStore(*st_).SetRelease(ctx_, a.node.ID, "site:a", "test", Doc({"/a", "/b"})));
  const int64_t gen = Generation(a, "site:a");
  Result<http::ClientResponse> resp =
      PostStatus(a, {Report("site:a", gen), Report("site:a", gen - 1), Report("site:nobody", 1)});
  ASSERT_TRUE(resp.ok());
  ASSERT_EQ(resp->status, 200) << resp->body;
  Counts c;
  ASSERT_FALSE(json::Decode(resp->body, c));
  // One report matches the current generation; the older generation and the owner without a
  // release are the two skipped.
  EXPECT_EQ(c, (Counts{1, 2}));
  control::ReleaseState state = Must(ReleaseStore(*st_).releaseState(ctx_, a.node.ID, "site:a"));
  // The stale report came after the current one in the same body and must not have replaced it.
  EXPECT_TRUE(state.Current);
  EXPECT_EQ(state.status.Outcome, "applied");
  ASSERT_EQ(state.status.Steps.size(), 1u);
  EXPECT_EQ(state.status.Steps[0].Outcome, "converged");
}

TEST_F(DesiredTest, TheSameReportTwiceIsAppliedTwiceWithOneEvent) {
  StartServer();
  Agent& a = NewAgent("edge-1");
  ASSERT_FALSE(ReleaseStore(*st_).SetRelease(ctx_, a.node.ID, "site:a", "test", Doc({"/a"})));
  const int64_t gen = Generation(a, "site:a");
  for (int i = 0; i < 2; ++i) {
    Result<http::ClientResponse> resp = PostStatus(a, {Report("site:a", gen)});
    ASSERT_TRUE(resp.ok());
    Counts c;
    ASSERT_FALSE(json::Decode(resp->body, c));
    // Repeating a report is not stale: the second round counts as applied too, and only the event
    // is not written again.
    EXPECT_EQ(c, (Counts{1, 0})) << i;
  }
  EXPECT_EQ(Count("SELECT count(*) FROM events WHERE event_type = 'release.status'"), 1);
  // The actor is built from the authenticated node's ID, not from anything in the body.
  EXPECT_EQ(Column("SELECT actor FROM events WHERE event_type = 'release.status'"),
            std::vector<std::string>{"node:" + a.node.ID});
}

TEST_F(DesiredTest, AnUnknownOutcomeStopsTheRequestAfterTheReportsBefore) {
  StartServer();
  Agent& a = NewAgent("edge-1");
  ASSERT_FALSE(ReleaseStore(*st_).SetRelease(ctx_, a.node.ID, "site:a", "test", Doc({"/a"})));
  ASSERT_FALSE(ReleaseStore(*st_).SetRelease(ctx_, a.node.ID, "site:b", "test", Doc({"/b"})));
  Result<http::ClientResponse> resp =
      PostStatus(a, {Report("site:a", Generation(a, "site:a")), Report("site:b", Generation(a, "site:b"), "exploded"),
                     Report("site:b", Generation(a, "site:b"))});
  ASSERT_TRUE(resp.ok());
  // The store refuses "exploded" with an error that is neither stale nor a race, so the request
  // ends there instead of counting a skip.
  EXPECT_EQ(resp->status, 502);
  EXPECT_EQ(resp->body, "store\n");
  EXPECT_TRUE(Must(ReleaseStore(*st_).releaseState(ctx_, a.node.ID, "site:a")).Current);
  EXPECT_FALSE(
      Must(ReleaseStore(*st_).releaseState(ctx_, a.node.ID, "site:b")).Current);  // the third was not looked at
  EXPECT_EQ(logs_.With("upsert release status").size(), 1u);
}

TEST_F(DesiredTest, StatusBodyIsBoundedAt1MiB) {
  StartServer();
  Agent& a = NewAgent("edge-1");
  // Builds a valid body of exactly n bytes: the head is 22 bytes and the tail 2, so n = 1048576
  // takes 1048552 letters of padding. n must be at least 24, or the unsigned subtraction wraps.
  // The pad key is unknown to the server, which ignores it.
  auto sized = [](size_t n) {
    std::string head = R"({"releases":[],"pad":")";
    return head + std::string(n - head.size() - 2, 'p') + "\"}";
  };
  Result<http::ClientResponse> at = Call(a, "POST", "/agent/status", sized(1048576));
  ASSERT_TRUE(at.ok());
  EXPECT_EQ(at->status, 200);
  Result<http::ClientResponse> over = Call(a, "POST", "/agent/status", sized(1048577));
  ASSERT_TRUE(over.ok());
  EXPECT_EQ(over->status, 400);
  EXPECT_EQ(over->body, "bad status\n");
}

TEST_F(DesiredTest, AFinishedMigrationsStagingIsRemovedAndBadIdsAreNeverPaths) {
  // The process ID keeps test processes running at the same time out of each other's directories.
  const fs::path root = fs::temp_directory_path() / ("control-transfers-" + std::to_string(::getpid()));
  fs::remove_all(root);
  fs::create_directories(root);
  // Has to come before StartServer, which builds the Server from opts_.
  opts_.TransferDir = root.string();
  StartServer();
  Agent& a = NewAgent("edge-1");
  // The ASSERT returns from this lambda only, so after a failed insert the test still runs on. The
  // source node in detail decides whose migration it is.
  auto migration = [&](const std::string& id, const std::string& state, const std::string& source) {
    std::string detail = Format(R"({"source":{"node_id":%s},"target":{"node_id":"elsewhere"}})", json::Encode(source));
    ASSERT_FALSE(conn().Exec(
        ctx_, Format("INSERT INTO cloud_migrations (migration_id, sub_id, state, detail) VALUES "
                     "(%s, %s, %s, %s)",
                     dovrindb::Lit(id), dovrindb::Lit("sub_" + id), dovrindb::Lit(state), dovrindb::Lit(detail))));
  };
  // Puts a file two levels down, so that only a recursive removal gets rid of the directory.
  auto staging = [&](const std::string& name) {
    fs::create_directories(root / name / "chunks");
    std::ofstream(root / name / "chunks" / "0") << "data";
  };
  migration("mig_done", "committed", a.node.ID);
  migration("mig_live", "copying", a.node.ID);
  migration("mig_theirs", "committed", "another-node");
  // Would reach mig_theirs if it were used as a path.
  migration("nested/../mig_theirs", "terminated", a.node.ID);
  staging("mig_done");
  staging("mig_live");
  staging("mig_theirs");
  // The path nested/../mig_theirs resolves on disk only if nested exists; without it the bad id
  // would be harmless and the check would prove nothing.
  fs::create_directories(root / "nested");
  std::ofstream(root / "keep") << "outside";

  // Called for its side effect: reading the desired state is what triggers the removal.
  Fetch(a);
  EXPECT_FALSE(fs::exists(root / "mig_done"));
  // A migration still copying needs its chunks, so its staging stays.
  EXPECT_TRUE(fs::exists(root / "mig_live" / "chunks" / "0"));
  // Guards two rules at once: another node's finished migration is left alone, and this node's
  // crafted id does not reach it.
  EXPECT_TRUE(fs::exists(root / "mig_theirs" / "chunks" / "0"));
  EXPECT_TRUE(fs::exists(root / "keep"));
  EXPECT_TRUE(fs::exists(root));
  fs::remove_all(root);
}

TEST_F(DesiredTest, AnUnreadableMigrationSkipsTheCleanUpNotTheReply) {
  const fs::path root = fs::temp_directory_path() / ("control-transfers-bad-" + std::to_string(::getpid()));
  // This directory belongs to a finished migration of the node and would be removed if the lookup
  // succeeded.
  fs::create_directories(root / "mig_done");
  opts_.TransferDir = root.string();
  StartServer();
  Agent& a = NewAgent("edge-1");
  ASSERT_FALSE(conn().Exec(
      ctx_, Format("INSERT INTO cloud_migrations (migration_id, sub_id, state, detail) VALUES ('mig_done', 's1', "
                   "'committed', %s)",
                   dovrindb::Lit(Format(R"({"source":{"node_id":%s}})", json::Encode(a.node.ID))))));
  ASSERT_FALSE(conn().Exec(ctx_,
                           "INSERT INTO cloud_migrations (migration_id, sub_id, state, detail) VALUES ('mig_bad', "
                           "'s2', 'copying', '{not json')"));
  Desired d = Fetch(a);
  // A 0 here, not the -1 default, shows that a real reply was decoded.
  EXPECT_EQ(d.max_generation, 0);
  // One row with broken detail fails the whole lookup, so even the readable finished migration
  // keeps its staging.
  EXPECT_TRUE(fs::exists(root / "mig_done"));
  fs::remove_all(root);
}

}  // namespace
}  // namespace quarnel::control
