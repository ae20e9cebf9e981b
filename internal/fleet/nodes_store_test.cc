// Node records on a real, migrated database: online window, sorting and
// paging, guarded writes, address tags and the authority's settings.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "base/random.h"
#include "base/strings.h"
#include "base/time_source.h"
#include "base/utf8.h"
#include "dovrin-db-clients/errors.h"
#include "dovrin-db-clients/literal.h"
#include "enroll/store.h"
#include "fleet/groups_store.h"
#include "fleet/nodes_store.h"
#include "fleet/telemetry_store.h"
#include "store/errors.h"
#include "store/store.h"
#include "testing/engine_db.h"

namespace quarnel::fleet {
namespace {

using dovrindb::Lit;

// Helpers that create nodes and groups through the real stores, and exec() for states set directly
// in SQL, such as a last_seen time.
class NodesDbTest : public quarnel::testing::StoreDbTest {
 protected:
  void exec(const std::string& stmt) {
    Error err = conn_->Exec(ctx_, stmt);
    ASSERT_TRUE(err.ok()) << stmt << ": " << err.message();
  }

  // The token is the trimmed name plus "-token", so a test can work out the hash again from the
  // name. It expires 3600 seconds after creation. A failure is reported and gives an empty Node.
  Node create(const std::string& name, int64_t created = 100, const std::string& group_id = "") {
    Result<Node> n =
        fleet::NodeStore(*st_, {}).CreateNode(ctx_, name, HashToken(std::string(TrimSpace(name)) + "-token"),
                                              created + 3600, created, "http://console.example", group_id, "alice");
    EXPECT_TRUE(n.ok()) << n.error().message();
    return n.ok() ? *n : Node{};
  }

  // Reads the current row. Guarded writes need such a fresh copy after the row has changed.
  Node byID(const std::string& id) {
    Result<Node> n = fleet::NodeStore(*st_, {}).NodeByID(ctx_, id);
    EXPECT_TRUE(n.ok()) << n.error().message();
    return n.ok() ? *n : Node{};
  }

  Group group(const std::string& name) {
    Result<Group> g = fleet::GroupStore(*st_).CreateGroup(ctx_, name, "#112233", 100, "alice");
    EXPECT_TRUE(g.ok()) << g.error().message();
    return g.ok() ? *g : Group{};
  }

  int64_t events(const std::string& type) {
    return Count("SELECT count(*) FROM events WHERE event_type = " + Lit(type));
  }

  // The fixture's clock in whole seconds, the unit in which last_seen is stored.
  int64_t now_s() const { return clock_.NowMillis() / 1000; }
};

TEST_F(NodesDbTest, CreateReadsBackAndRecordsTheName) {
  Group web = group("Web");
  // Blanks around the name and the group id must be trimmed, which the next expectations check.
  Node n = create("  edge-1 ", 100, " " + web.ID + " ");
  EXPECT_EQ(n.Name, "edge-1");
  EXPECT_EQ(n.Status, "pending");
  EXPECT_EQ(n.GrpID, web.ID);
  EXPECT_EQ(n.Grp, "Web");
  EXPECT_EQ(n.EnrollTokenHash, HashToken("edge-1-token"));
  // Created at 100 with a lifetime of 3600 seconds.
  EXPECT_EQ(n.EnrollExpires, 3700);
  // The creation event is filed under the node's name and not its ID, unlike the later node
  // events, whose aggregate is the ID.
  EXPECT_EQ(Column("SELECT aggregate_id FROM events WHERE event_type = 'node.created'"),
            std::vector<std::string>{"edge-1"});
  EXPECT_EQ(Column("SELECT data FROM events WHERE event_type = 'node.created'"),
            std::vector<std::string>{R"({"group":"Web","name":"edge-1"})"});

  // The uniqueness of names is kept by the database, so the caller sees its violation error and
  // not one of the store's own.
  Result<Node> again = fleet::NodeStore(*st_, {}).CreateNode(ctx_, "edge-1", "", 0, 0, "", "", "alice");
  EXPECT_TRUE(Is(again.error(), dovrindb::ErrUniqueViolation)) << again.error().message();
  EXPECT_TRUE(
      Is(fleet::NodeStore(*st_, {}).CreateNode(ctx_, "  ", "", 0, 0, "", "", "a").error(), ErrNodeNameRequired));
  EXPECT_TRUE(
      Is(fleet::NodeStore(*st_, {}).CreateNode(ctx_, "edge-2", "", 0, 0, "", "nope", "a").error(), ErrNoSuchGroup));

  Result<Node> by_token = fleet::NodeStore(*st_, {}).NodeByEnrollToken(ctx_, HashToken("edge-1-token"));
  ASSERT_TRUE(by_token.ok()) << by_token.error().message();
  EXPECT_EQ(by_token->ID, n.ID);
  EXPECT_EQ(by_token->Grp, "") << "token lookups do not fill the group";
  // A blank token is refused outright and not looked up, because nodes past enrolment store an
  // empty hash and would match it.
  EXPECT_TRUE(Is(fleet::NodeStore(*st_, {}).NodeByEnrollToken(ctx_, " ").error(), ErrEmptyEnrollToken));
  EXPECT_TRUE(Is(fleet::NodeStore(*st_, {}).NodeByEnrollToken(ctx_, "00").error(), ErrNoSuchNode));
  EXPECT_TRUE(Is(fleet::NodeStore(*st_, {}).NodeByID(ctx_, "missing").error(), ErrNoSuchNode));
}

TEST_F(NodesDbTest, OnlineOnlyWhileEnrolledAndHeardWithinNinetySeconds) {
  Node n = create("edge-1");
  struct Case {
    const char* status;
    int64_t seen_ago;  // -1: never seen
    bool online;
  };
  // The window includes its edge: 90 seconds ago is online and 91 is not. A pending node heard
  // just now stays offline, so both the status and the time have to fit.
  const Case cases[] = {
      {"enrolled", 0, true},   {"enrolled", 90, true}, {"enrolled", 91, false},
      {"enrolled", -1, false}, {"pending", 0, false},
  };
  for (const Case& c : cases) {
    // A last_seen of 0 stands for a node that was never heard from.
    int64_t seen = c.seen_ago < 0 ? 0 : now_s() - c.seen_ago;
    exec(Format("UPDATE nodes SET status=%s, last_seen=%d WHERE xid=%s", Lit(c.status), seen, Lit(n.ID)));
    EXPECT_EQ(byID(n.ID).Online, c.online) << c.status << " seen " << c.seen_ago << " s ago";
  }
}

TEST_F(NodesDbTest, SortedListsAndPages) {
  Group web = group("web"), db = group("db");
  // The creation times tie charlie with delta at 200, and the names mix cases so that "Alpha"
  // checks folding in the name order.
  Node bravo = create("bravo", 100, web.ID);
  Node alpha = create("Alpha", 300);
  Node charlie = create("charlie", 200, db.ID);
  Node delta = create("delta", 200, web.ID);
  // Alpha and delta tie on last_seen 50, charlie has 40, and bravo keeps 0 from its creation.
  exec(Format("UPDATE nodes SET status='enrolled', last_seen=50 WHERE xid=%s", Lit(alpha.ID)));
  exec(Format("UPDATE nodes SET status='enrolled', last_seen=50 WHERE xid=%s", Lit(delta.ID)));
  exec(Format("UPDATE nodes SET last_seen=40 WHERE xid=%s", Lit(charlie.ID)));

  // Ties list in id order whatever the direction.
  auto inIDOrder = [](std::vector<Node> tied) {
    std::sort(tied.begin(), tied.end(), [](const Node& a, const Node& b) { return a.ID < b.ID; });
    std::vector<std::string> names;
    for (const Node& n : tied) names.push_back(n.Name);
    return names;
  };
  // Joins fixed names and tie runs into one expected list, since the order inside a run depends on
  // ids known at run time.
  auto cat = [](std::initializer_list<std::vector<std::string>> parts) {
    std::vector<std::string> out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
  };
  struct Case {
    std::string key, dir;
    std::vector<std::string> want;
  };
  // An empty direction means ascending for name, group and status but newest first for created and
  // last_seen. A direction that is neither empty nor "desc", such as "up", counts as ascending. An
  // unknown key such as "colour" leaves plain id order, even with "desc".
  const Case cases[] = {
      {"name", "", {"Alpha", "bravo", "charlie", "delta"}},
      {"name", "desc", {"delta", "charlie", "bravo", "Alpha"}},
      {"created", "", cat({{"Alpha"}, inIDOrder({charlie, delta}), {"bravo"}})},
      {"created", "asc", cat({{"bravo"}, inIDOrder({charlie, delta}), {"Alpha"}})},
      {"created", "up", cat({{"bravo"}, inIDOrder({charlie, delta}), {"Alpha"}})},
      {"last_seen", "", cat({inIDOrder({alpha, delta}), {"charlie", "bravo"}})},
      {"group", "", cat({{"Alpha", "charlie"}, inIDOrder({bravo, delta})})},
      {"group", "desc", cat({inIDOrder({bravo, delta}), {"charlie", "Alpha"}})},
      {"status", "", cat({inIDOrder({alpha, delta}), inIDOrder({bravo, charlie})})},
      {"status", "desc", cat({inIDOrder({bravo, charlie}), inIDOrder({alpha, delta})})},
      {"colour", "desc", inIDOrder({alpha, bravo, charlie, delta})},
  };
  for (const Case& c : cases) {
    // A limit of 0 sets no bound, so each case compares the whole list.
    Result<std::vector<Node>> got = fleet::NodeStore(*st_, {}).ListNodesSorted(ctx_, "", c.key, c.dir, 0, 0);
    ASSERT_TRUE(got.ok()) << got.error().message();
    std::vector<std::string> names;
    for (const Node& n : *got) names.push_back(n.Name);
    EXPECT_EQ(names, c.want) << c.key << " " << c.dir;
  }

  auto names = [&](std::string_view grp, std::string_view key, int64_t limit, int64_t offset) {
    Result<std::vector<Node>> got = fleet::NodeStore(*st_, {}).ListNodesSorted(ctx_, grp, key, "", limit, offset);
    EXPECT_TRUE(got.ok()) << got.error().message();
    std::vector<std::string> out;
    for (const Node& n : got.value_or({})) out.push_back(n.Name);
    return out;
  };
  // The name order is Alpha, bravo, charlie, delta, so skipping one and taking two gives bravo and
  // charlie.
  EXPECT_EQ(names("", "name", 2, 1), (std::vector<std::string>{"bravo", "charlie"}));
  // The offset also works without a limit: skipping two leaves the other two.
  EXPECT_EQ(names("", "name", 0, 2), (std::vector<std::string>{"charlie", "delta"}));
  EXPECT_EQ(names("", "name", 9, 3), (std::vector<std::string>{"delta"}));
  // An offset past the end gives an empty page, not an error.
  EXPECT_TRUE(names("", "name", 0, 10).empty());
  // The group id carries a leading blank, so this checks the trimming of the filter as well.
  EXPECT_EQ(names(" " + web.ID, "name", 0, 0), (std::vector<std::string>{"bravo", "delta"}));
  EXPECT_EQ(names("", "", 0, 0).size(), 4u);
  EXPECT_EQ(names("", "", 3, 0).size(), 3u);
  EXPECT_TRUE(names("", "", 0, 10).empty());

  Result<int64_t> all = fleet::NodeStore(*st_, {}).CountNodes(ctx_, "");
  Result<int64_t> in_web = fleet::NodeStore(*st_, {}).CountNodes(ctx_, " " + web.ID);
  ASSERT_TRUE(all.ok() && in_web.ok());
  EXPECT_EQ(*all, 4);
  EXPECT_EQ(*in_web, 2);

  Result<std::vector<Node>> page = fleet::NodeStore(*st_, {}).ListNodesPage(ctx_, "", 0, 0);
  ASSERT_TRUE(page.ok());
  for (const Node& n : *page) {
    // The plain page fills in group names too, and an ungrouped node gets an empty one.
    EXPECT_EQ(n.Grp, n.GrpID == web.ID ? "web" : n.GrpID == db.ID ? "db" : "") << n.Name;
  }
}

// The unsorted page lists nodes oldest first (ids settle a shared second),
// whatever was written to them since: a health report, a rename.
TEST_F(NodesDbTest, TheUnsortedPageIsOldestFirstWhateverIsWrittenLater) {
  // Created out of order, at 300, 100, 200 and 200, so neither insertion order nor name order can
  // pass for age order.
  std::vector<Node> made = {create("n-late", 300), create("n-first", 100), create("n-tie-a", 200),
                            create("n-tie-b", 200)};
  HealthReport h;
  h.NodeID = made[1].ID;
  h.Snapshot = R"({"cpu_count":1})";
  h.T = 5000;
  // The health report and the rename below rewrite rows of the first and a tied node, which would
  // move them if the list followed the latest write.
  ASSERT_TRUE(TelemetryStore(*st_).ReportHealth(ctx_, h).ok());
  ASSERT_TRUE(NodeStore(*st_, {}).RenameNode(ctx_, "n-tie-renamed", "alice", byID(made[2].ID)).ok());
  // The two nodes from second 200 are settled by id, which is not known beforehand, so the
  // expected order is worked out here.
  std::vector<std::string> ties = {made[2].ID, made[3].ID};
  std::sort(ties.begin(), ties.end());
  const std::vector<std::string> want = {made[1].ID, ties[0], ties[1], made[0].ID};
  auto ids = [&](int64_t limit, int64_t offset) {
    Result<std::vector<Node>> got = NodeStore(*st_, {}).ListNodesPage(ctx_, "", limit, offset);
    EXPECT_TRUE(got.ok()) << got.error().message();
    std::vector<std::string> out;
    for (const Node& n : got.value_or({})) out.push_back(n.ID);
    return out;
  };
  EXPECT_EQ(ids(0, 0), want);
  // This page starts inside the list and covers exactly the tied pair, so the tie order has to
  // hold across a page edge too.
  EXPECT_EQ(ids(2, 1), (std::vector<std::string>{want[1], want[2]}));
  EXPECT_EQ(ids(5, 3), (std::vector<std::string>{want[3]}));
}

// Names that fold alike tie and list in id order; letters beyond ASCII
// fold as the comparator folds them; a page read by id and a page read
// whole list the same nodes as the full order, with their groups filled.
TEST_F(NodesDbTest, SortedPagesFoldNamesAndReadOnlyThePage) {
  Group web = group("Web");
  const std::vector<std::string> names = {"zed",   "Éclair", "éCLAIR", "alpha",  "ALPHA",  "Ωmega",  "ωMEGA-2",
                                          "Beta9", "beta10", "_under", "~tilde", "Straße", "STRASSE"};
  std::vector<Node> made;
  // Nodes at odd indexes join the group, so grouped and ungrouped ones mix in each page. The
  // creation times differ, which lets page() check that a row's other fields belong to its name.
  for (size_t i = 0; i < names.size(); ++i) made.push_back(create(names[i], 100 + int64_t(i), i % 2 ? web.ID : ""));
  // Finds the id by the exact name, since folding would confuse "alpha" with "ALPHA".
  auto id = [&](const std::string& name) {
    for (const Node& n : made) {
      if (n.Name == name) return n.ID;
    }
    return std::string();
  };
  // Fold-equal names in id order.
  auto tied = [&](std::vector<std::string> group) {
    std::sort(group.begin(), group.end(), [&](const auto& a, const auto& b) { return id(a) < id(b); });
    return group;
  };
  // The order compares folded text: "_" comes before the lowercase letters and "~" after them, and
  // the accented and Greek letters follow the ASCII ones. "beta10" comes before "Beta9" because
  // "1" sorts before "9", and "STRASSE" before "Straße" because ß is not folded to "ss".
  std::vector<std::string> want;
  for (const auto& part :
       std::vector<std::vector<std::string>>{{"_under"},
                                             tied({"alpha", "ALPHA"}),
                                             {"beta10", "Beta9", "STRASSE", "Straße", "zed", "~tilde"},
                                             tied({"Éclair", "éCLAIR"}),
                                             {"Ωmega", "ωMEGA-2"}}) {
    want.insert(want.end(), part.begin(), part.end());
  }
  auto page = [&](std::string_view dir, int64_t limit, int64_t offset) {
    Result<std::vector<Node>> got = NodeStore(*st_, {}).ListNodesSorted(ctx_, "", "name", dir, limit, offset);
    EXPECT_TRUE(got.ok()) << got.error().message();
    std::vector<std::string> out;
    for (const Node& n : got.value_or({})) {
      EXPECT_EQ(n.Grp, n.GrpID == web.ID ? "Web" : "") << n.Name;
      // Reads the node alone for comparison, so a page that paired one row's name with another
      // row's data would fail.
      EXPECT_EQ(n.Created, byID(n.ID).Created) << n.Name;
      out.push_back(n.Name);
    }
    return out;
  };
  EXPECT_EQ(page("", 0, 0), want);
  EXPECT_EQ(page("", 4, 3), std::vector<std::string>(want.begin() + 3, want.begin() + 7));
  // Of the 13 names two are left after skipping 11, so a limit of 5 gives a short page.
  EXPECT_EQ(page("", 5, 11), std::vector<std::string>(want.begin() + 11, want.end()));
  // Descending reverses the keys, not the id order of ties (pairs here).
  std::vector<std::string> reversed(want.rbegin(), want.rend());
  // A plain reversal also turns each tied pair around, so the pairs are swapped back. This works
  // because no name here has more than one fold-equal partner.
  for (size_t i = 0; i + 1 < reversed.size(); ++i) {
    if (utf8::Fold(reversed[i]) == utf8::Fold(reversed[i + 1])) std::swap(reversed[i], reversed[i + 1]);
  }
  EXPECT_EQ(page("desc", 0, 0), reversed);
  EXPECT_EQ(page("desc", 2, 0), std::vector<std::string>(reversed.begin(), reversed.begin() + 2));

  // A page past the by-id size reads every row and lists the same order.
  for (int i = 0; i < 120; ++i) create("bulk-" + std::to_string(100 + i), 500);
  Result<std::vector<Node>> big = NodeStore(*st_, {}).ListNodesSorted(ctx_, "", "name", "", 0, 0);
  Result<std::vector<Node>> head = NodeStore(*st_, {}).ListNodesSorted(ctx_, "", "name", "", 100, 0);
  Result<std::vector<Node>> rest = NodeStore(*st_, {}).ListNodesSorted(ctx_, "", "name", "", 200, 100);
  ASSERT_TRUE(big.ok() && head.ok() && rest.ok());
  ASSERT_EQ(big->size(), names.size() + 120);
  ASSERT_EQ(head->size() + rest->size(), big->size());
  for (size_t i = 0; i < big->size(); ++i) {
    // The first 100 come from one page and the rest from the next, so a gap or a repeat at the
    // page edge would show as a wrong id.
    EXPECT_EQ((*big)[i].ID, i < 100 ? (*head)[i].ID : (*rest)[i - 100].ID) << i;
  }
  // Before it come _under, the two alphas, beta10 and Beta9, which makes index 5 the first bulk
  // node.
  EXPECT_EQ((*big)[5].Name, "bulk-100");
}

// A fleet of 10,000: the count, a page deep inside the name order, the
// newest first and a group's page are the right nodes.
TEST_F(NodesDbTest, TenThousandNodesPageAndCount) {
  constexpr int kNodes = 10000;
  Group web = group("web");
  // The number is padded to five digits, as in "node-00007", so the text order of the names equals
  // the order of the indexes.
  auto name = [](int i) {
    std::string digits = std::to_string(i);
    return "node-" + std::string(5 - digits.size(), '0') + digits;
  };
  // Creation times are a permutation of the indexes (7919 is prime).
  auto created = [](int i) { return int64_t{1'600'000'000} + (int64_t{i} * 7919) % kNodes; };
  // The rows go in by plain SQL in batches of 500. 10,000 divides evenly by 500, so no rest is
  // left over after the loop.
  std::vector<std::string> batch;
  for (int i = 0; i < kNodes; ++i) {
    batch.push_back(
        Format("INSERT INTO nodes (name, status, enroll_token_hash, enroll_expires, cert_fingerprint, "
               "cert_expires, device_fp, public_url, last_seen, created, grp_id) VALUES "
               "(%s,'enrolled','',0,'',0,'','',0,%d,%s)",
               Lit(name(i)), created(i), Lit(i % 4 == 0 ? web.ID : "")));
    if (batch.size() == 500) {
      ASSERT_TRUE(conn_->Atomic(ctx_, batch).ok());
      batch.clear();
    }
  }
  auto names = [&](std::string_view grp, std::string_view key, std::string_view dir, int64_t limit, int64_t offset) {
    Result<std::vector<Node>> got = NodeStore(*st_, {}).ListNodesSorted(ctx_, grp, key, dir, limit, offset);
    EXPECT_TRUE(got.ok()) << got.error().message();
    std::vector<std::string> out;
    for (const Node& n : got.value_or({})) out.push_back(n.Name);
    return out;
  };
  EXPECT_EQ(NodeStore(*st_, {}).CountNodes(ctx_, "").value_or(-1), kNodes);
  // Every fourth index from 0 on joins the group, which gives 2,500 nodes.
  EXPECT_EQ(NodeStore(*st_, {}).CountNodes(ctx_, web.ID).value_or(-1), kNodes / 4);

  std::vector<std::string> want;
  // Names sort like their indexes, so the page at offset 5000 starts with node-05000.
  for (int i = 5000; i < 5050; ++i) want.push_back(name(i));
  EXPECT_EQ(names("", "name", "", 50, 5000), want);

  // Inverts the permutation: index 1 was created at offset 7919, so slot 7919 holds 1. Reading the
  // slots from the end gives the newest nodes first.
  std::vector<int> by_created(kNodes);
  for (int i = 0; i < kNodes; ++i) by_created[static_cast<size_t>(created(i) - 1'600'000'000)] = i;
  want.clear();
  for (int k = kNodes - 1; k >= kNodes - 10; --k) want.push_back(name(by_created[static_cast<size_t>(k)]));
  EXPECT_EQ(names("", "created", "", 10, 0), want);

  want.clear();
  // The largest multiple of 4 below 10,000 is 9996, and going down in fours to 9960 gives the ten
  // names of the page.
  for (int i = kNodes - 4; i >= kNodes - 40; i -= 4) want.push_back(name(i));
  EXPECT_EQ(names(web.ID, "name", "desc", 10, 0), want);
  EXPECT_TRUE(names("", "name", "", 10, kNodes).empty());
}

// Pages cut by the database list what the full order would, cut in memory,
// with ties everywhere (names that fold alike, shared seconds and
// statuses) and page edges inside tie runs; every read runs twice, the
// second on the index the first made.
TEST_F(NodesDbTest, DatabaseCutPagesMatchTheFullOrderAtTies) {
  // 2,400 nodes make 600 name numbers with four spellings each, and 800 nodes for each of the
  // three statuses, so the status ties are much longer than the pages below.
  constexpr int kNodes = 2400;
  Group web = group("web");
  const char* cases[] = {"ab", "AB", "Ab", "aB"};
  const char* statuses[] = {"pending", "enrolled", "provision_rejected"};
  std::vector<std::string> batch;
  for (int i = 0; i < kNodes; ++i) {
    // The number is (i / 4 * 17) % 600. As 17 and 600 share no factor, each number comes up for
    // one block of four, so names like "ab-17" and "AB-17" differ but fold alike. The
    // multiplication also keeps insertion order and name order apart.
    batch.push_back(
        Format("INSERT INTO nodes (name, status, enroll_token_hash, enroll_expires, cert_fingerprint, "
               "cert_expires, device_fp, public_url, last_seen, created, grp_id) VALUES "
               "(%s,%s,'',0,'',0,'','',%d,%d,%s)",
               Lit(std::string(cases[i % 4]) + "-" + std::to_string((i / 4 * 17) % (kNodes / 4))), Lit(statuses[i % 3]),
               (i % 5) * 100, 1000 + i % 7, Lit(i % 2 ? web.ID : "")));
    // 2,400 is a multiple of 400, so the last batch is written inside the loop.
    if (batch.size() == 400) {
      ASSERT_TRUE(conn_->Atomic(ctx_, batch).ok());
      batch.clear();
    }
  }
  // The full unsorted list is the raw material for the reference, which is then sorted in memory
  // without the database's help.
  Result<std::vector<Node>> all = NodeStore(*st_, {}).ListNodesPage(ctx_, "", 0, 0);
  ASSERT_TRUE(all.ok()) << all.error().message();
  ASSERT_EQ(all->size(), size_t{kNodes});

  // The order as the comparison of two nodes defines it.
  auto reference = [&](std::string_view grp, const std::string& key, bool desc) {
    std::vector<Node> nodes;
    for (const Node& n : *all) {
      if (grp.empty() || n.GrpID == grp) nodes.push_back(n);
    }
    // An unknown key such as "hostname" compares as equal for all pairs, which leaves the id to
    // decide. That is the order the store has to give as well.
    auto cmp = [&](const Node& a, const Node& b) -> int {
      auto three = [](const auto& x, const auto& y) { return x < y ? -1 : (y < x ? 1 : 0); };
      if (key == "name") return three(utf8::Fold(a.Name), utf8::Fold(b.Name));
      if (key == "status") return three(a.Status, b.Status);
      if (key == "created") return three(a.Created, b.Created);
      if (key == "last_seen") return three(a.LastSeen, b.LastSeen);
      return 0;
    };
    std::stable_sort(nodes.begin(), nodes.end(), [&](const Node& a, const Node& b) {
      int order = cmp(a, b);
      // The direction turns the key comparison around but not the id comparison below, so ties
      // stay in ascending id order in both directions.
      if (order != 0) return desc ? order > 0 : order < 0;
      return a.ID < b.ID;
    });
    std::vector<std::string> ids;
    for (const Node& n : nodes) ids.push_back(n.ID);
    return ids;
  };
  struct Page {
    int64_t limit, offset;
  };
  // The pages probe the edges: {7, 1197} and {25, 1190} run over the end of the 1,200 nodes in the
  // group, {3, 2400} starts past the last node, and {-4, 2395} shows that a negative limit means
  // no limit, which leaves the last five.
  const Page pages[] = {{0, 0}, {10, 0}, {10, 595}, {7, 1197}, {0, 2390}, {25, 1190}, {3, kNodes}, {-4, 2395}};
  for (const std::string& grp : {std::string(), web.ID}) {
    for (const char* key : {"name", "status", "created", "last_seen", "hostname"}) {
      for (const char* dir : {"", "asc", "desc"}) {
        // Repeats the store's default: with no direction given, the two time keys run newest first
        // and the others ascending.
        const bool desc = std::string_view(dir) == "desc" ||
                          (*dir == 0 && (std::string_view(key) == "created" || std::string_view(key) == "last_seen"));
        const std::vector<std::string> want = reference(grp, key, desc);
        for (const Page& p : pages) {
          // The offset is held to the list's length, so a start past the end gives an empty cut
          // instead of an iterator out of range.
          size_t begin = std::min(static_cast<size_t>(std::max<int64_t>(p.offset, 0)), want.size());
          size_t end = p.limit > 0 ? std::min(want.size(), begin + static_cast<size_t>(p.limit)) : want.size();
          std::vector<std::string> cut(want.begin() + static_cast<std::ptrdiff_t>(begin),
                                       want.begin() + static_cast<std::ptrdiff_t>(end));
          // The same page is read twice, so that a result depending on state left by the first
          // read would differ.
          for (int pass = 0; pass < 2; ++pass) {
            Result<std::vector<Node>> got = NodeStore(*st_, {}).ListNodesSorted(ctx_, grp, key, dir, p.limit, p.offset);
            ASSERT_TRUE(got.ok()) << got.error().message();
            std::vector<std::string> ids;
            for (const Node& n : *got) {
              ids.push_back(n.ID);
              // Checks that the group name is filled in on these pages too, including for the
              // nodes outside the group.
              EXPECT_EQ(n.Grp, n.GrpID == web.ID ? "web" : "") << n.ID;
            }
            EXPECT_EQ(ids, cut) << "group=" << grp << " key=" << key << " dir=" << dir << " limit=" << p.limit
                                << " offset=" << p.offset << " pass=" << pass;
          }
        }
      }
    }
  }
}

// A rename to the same name, even with blanks around it, and a move to the current group must
// leave neither an event nor a new revision.
TEST_F(NodesDbTest, UnchangedRenameAndRegroupWriteNothing) {
  Group web = group("web");
  Node n = create("edge-1", 100, web.ID);
  ASSERT_TRUE(fleet::NodeStore(*st_, {}).RenameNode(ctx_, " edge-1 ", "alice", n).ok());
  ASSERT_TRUE(fleet::NodeStore(*st_, {}).ChangeNodeGroup(ctx_, web.ID, "alice", n).ok());
  EXPECT_EQ(events("node.renamed") + events("node.group_changed"), 0);
  // An unchanged Rev shows that the row was not written at all, so other holders of this copy can
  // still make their guarded writes.
  EXPECT_EQ(byID(n.ID).Rev, n.Rev);

  // The copy from before is still good, because the two calls above wrote nothing.
  ASSERT_TRUE(fleet::NodeStore(*st_, {}).RenameNode(ctx_, "edge-2", "alice", n).ok());
  Node renamed = byID(n.ID);
  EXPECT_EQ(renamed.Name, "edge-2");
  // Uses the copy read after the rename. The rename changed the row, so the old one would fail
  // with ErrNodeChanged.
  ASSERT_TRUE(fleet::NodeStore(*st_, {}).ChangeNodeGroup(ctx_, "", "alice", renamed).ok());
  Node ungrouped = byID(n.ID);
  EXPECT_EQ(ungrouped.GrpID, "");
  // The event gives groups by name and not by ID, and leaving a group is an empty "group" beside
  // the old one.
  EXPECT_EQ(Column("SELECT data FROM events WHERE event_type = 'node.group_changed'"),
            std::vector<std::string>{Format(R"({"group":"","name":"edge-2","node":"%s","old_group":"web"})", n.ID)});
  EXPECT_TRUE(Is(fleet::NodeStore(*st_, {}).ChangeNodeGroup(ctx_, "nope", "alice", ungrouped), ErrNoSuchGroup));
  EXPECT_TRUE(Is(fleet::NodeStore(*st_, {}).RenameNode(ctx_, " ", "alice", ungrouped), ErrNodeNameRequired));
}

// A write is tied to the revision its caller read. Once the row has changed in between, the rename
// and the regroup are both refused and the caller has to read again.
TEST_F(NodesDbTest, WritesFromAStaleReadLoseTheirRace) {
  Node n = create("edge-1");
  Node other = create("edge-2");
  // A health report updates the row without a guard.
  exec(Format("UPDATE nodes SET last_seen=5 WHERE xid=%s", Lit(n.ID)));
  Error renamed = fleet::NodeStore(*st_, {}).RenameNode(ctx_, "edge-3", "alice", n);
  EXPECT_TRUE(Is(renamed, ErrNodeChanged)) << renamed.message();
  EXPECT_EQ(renamed.message(), "store: node changed concurrently \u2014 reload and retry");
  // The group exists, so the refusal comes from the stale copy and not from a failed group lookup.
  EXPECT_TRUE(Is(fleet::NodeStore(*st_, {}).ChangeNodeGroup(ctx_, group("web").ID, "alice", n), ErrNodeChanged));
  // This node was not touched since its creation, so the guard holds and the name clash is what
  // fails. The two errors must stay distinct, since reloading does not help against a taken name.
  Error taken = fleet::NodeStore(*st_, {}).RenameNode(ctx_, "edge-1", "alice", other);
  EXPECT_TRUE(Is(taken, dovrindb::ErrUniqueViolation)) << taken.message();
  EXPECT_EQ(byID(n.ID).Name, "edge-1");
}

// Two enrolments start from the same read of a pending node. The first one wins, and the second
// must not replace its certificate or leave any of its own statements behind.
TEST_F(NodesDbTest, SecondEnrolmentFromOneReadIsRefused) {
  Node n = create("edge-1");
  // The statements passed in run in the same batch as the enrolment, so the probe rows show which
  // of the batches was kept.
  const std::vector<std::string> recovery = {"INSERT INTO settings (skey, sval) VALUES ('probe', 'first')"};
  ASSERT_TRUE(enroll::EnrollmentStore(*st_).markEnrolled(ctx_, "fp1", 900, "dev1", n, recovery).ok());
  Error second = enroll::EnrollmentStore(*st_).markEnrolled(
      ctx_, "fp2", 901, "dev2", n, {"INSERT INTO settings (skey, sval) VALUES ('probe2', 'second')"});
  EXPECT_TRUE(Is(second, enroll::ErrEnrollmentRaced)) << second.message();

  Node enrolled = byID(n.ID);
  EXPECT_EQ(enrolled.Status, "enrolled");
  EXPECT_EQ(enrolled.CertFP, "fp1");
  // The token hash is cleared by the enrolment, so the same token can't find the node a second
  // time.
  EXPECT_EQ(enrolled.EnrollTokenHash, "");
  EXPECT_EQ(enrolled.EnrollExpires, 0);
  EXPECT_EQ(enrolled.DeviceFP, "dev1");
  EXPECT_EQ(Count("SELECT count(*) FROM settings WHERE skey = 'probe2'"), 0) << "the losing batch wrote nothing";
  EXPECT_EQ(Count("SELECT count(*) FROM settings WHERE skey = 'probe'"), 1);
  // The actor is the node itself, written as "node:" and its ID, because no operator takes part in
  // an enrolment.
  EXPECT_EQ(Column("SELECT actor FROM events WHERE event_type = 'node.enrolled'"),
            std::vector<std::string>{"node:" + n.ID});

  // The copy is current, so what refuses this is the status: an enrolled node can't become
  // provision_rejected.
  EXPECT_TRUE(Is(fleet::NodeStore(*st_, {}).RejectNodeProvision(ctx_, "quota", "alice", enrolled),
                 store::ErrIllegalTransition));
  Node pending = create("edge-2");
  ASSERT_TRUE(fleet::NodeStore(*st_, {}).RejectNodeProvision(ctx_, "quota", "alice", pending).ok());
  Node rejected = byID(pending.ID);
  EXPECT_EQ(rejected.Status, "provision_rejected");
  // The rejection clears the token as well, so a rejected node can't be looked up by it any more.
  EXPECT_EQ(rejected.EnrollTokenHash, "");
}

// The cases share one address and run in order, each starting from what the one before has stored.
// Moving a case changes what the later ones expect.
TEST_F(NodesDbTest, AddressTags) {
  Node n = create("edge-1");
  // Gives "(none)" when there is no row, so a missing address can't be taken for one with an empty
  // role.
  auto role = [&](const std::string& ip) {
    std::vector<std::string> r =
        Column(Format("SELECT role FROM node_ips WHERE node_id=%s AND ip=%s", Lit(n.ID), Lit(ip)));
    return r.empty() ? std::string("(none)") : r.front();
  };
  struct Case {
    std::string label, node, ip, role;
    Error want;          // empty: accepted
    std::string stored;  // the role of 10.0.0.9 afterwards
    std::string setup;   // a statement run before the call
  };
  // Once the address is assigned to sub_1, tagging it as dedicated is accepted and other roles are
  // refused. Roles are matched exactly, so "Shared" is not "shared". The refused cases keep the
  // stored role at "dedicated".
  const Case cases[] = {
      {"new", n.ID, " 10.0.0.9 ", "shared", {}, "shared", ""},
      {"retag", n.ID, "10.0.0.9", "off", {}, "off", ""},
      {"assigned, as dedicated",
       n.ID,
       "10.0.0.9",
       "dedicated",
       {},
       "dedicated",
       "UPDATE node_ips SET assigned_sub='sub_1'"},
      {"assigned, as shared", n.ID, "10.0.0.9", "shared", ErrNodeIPAssigned, "dedicated", ""},
      {"bad role", n.ID, "10.0.0.9", "Shared", ErrNodeIPRole, "dedicated", ""},
      {"blank address", n.ID, "  ", "off", ErrNodeIPRequired, "dedicated", ""},
      {"unknown node", "missing", "10.0.0.9", "off", ErrNoSuchNode, "dedicated", ""},
  };
  for (const Case& c : cases) {
    if (!c.setup.empty()) exec(c.setup);
    // Moves the clock on so that the accepted tags don't carry the same time.
    clock_.Advance(std::chrono::milliseconds(1));
    Error err = fleet::NodeStore(*st_, {}).SetNodeIP(ctx_, c.node, c.ip, c.role, "saga");
    // An Error tests true when it holds a failure, so the empty one in the table means that the
    // call is expected to succeed.
    if (c.want) {
      EXPECT_TRUE(Is(err, c.want)) << c.label << ": " << err.message();
    } else {
      EXPECT_TRUE(err.ok()) << c.label << ": " << err.message();
    }
    EXPECT_EQ(role("10.0.0.9"), c.stored) << c.label;
  }
  // The message names the subscription that holds the address, so the caller knows what to release
  // first.
  Error refused = fleet::NodeStore(*st_, {}).SetNodeIP(ctx_, n.ID, "10.0.0.9", "off", "saga");
  EXPECT_EQ(refused.message(), "store: that IP is assigned to sub_1 \u2014 release it before retagging");
  // The three accepted cases are new, retag and assigned as dedicated. The refused ones write no
  // event.
  EXPECT_EQ(events("node.ip_tagged"), 3);
  EXPECT_EQ(Count("SELECT count(*) FROM node_ips WHERE node_id = 'missing'"), 0);

  clock_.Advance(std::chrono::milliseconds(1));
  ASSERT_TRUE(fleet::NodeStore(*st_, {}).SetNodeIP(ctx_, n.ID, "10.0.0.10", "shared", "saga").ok());
  Result<std::vector<NodeIP>> ips = fleet::NodeStore(*st_, {}).NodeIPs(ctx_, n.ID);
  ASSERT_TRUE(ips.ok());
  ASSERT_EQ(ips->size(), 2u);
  EXPECT_EQ((*ips)[0].IP, "10.0.0.10");
  EXPECT_EQ((*ips)[1].IP, "10.0.0.9");
  EXPECT_EQ((*ips)[1].AssignedSub, "sub_1");
  // A node without addresses gives an empty list and no error.
  Result<std::vector<NodeIP>> none = fleet::NodeStore(*st_, {}).NodeIPs(ctx_, create("edge-2").ID);
  ASSERT_TRUE(none.ok());
  EXPECT_TRUE(none->empty());
}

TEST(EnrollTokenTest, FortyEightHexCharactersAndTheirHash) {
  // The random source is passed in and seeded, so the test gets the same token in each run.
  FakeRandom random(7);
  Result<EnrollToken> t = GenerateEnrollToken(random);
  ASSERT_TRUE(t.ok());
  // Two hex digits stand for one byte, so 48 characters carry 24 random bytes.
  EXPECT_EQ(t->Token.size(), 48u);
  EXPECT_EQ(t->Token.find_first_not_of("0123456789abcdef"), std::string::npos);
  // The blank and the newline show that hashing trims the token first, so one pasted with a line
  // end still matches its stored hash.
  EXPECT_EQ(t->Hash, HashToken(" " + t->Token + "\n"));
  // A fixed digest pins the hash function. Changing it would leave the token hashes already stored
  // in the nodes table without a match.
  EXPECT_EQ(HashToken("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

}  // namespace
}  // namespace quarnel::fleet
