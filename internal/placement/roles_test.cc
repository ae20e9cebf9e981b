// Node roles on a real, migrated database: assignment and capabilities,
// configuration, checks and their verdicts through the command queue,
// unassignment and the reads of placement and tenants.
#include <nlohmann/json.hpp>

#include "base/json.h"
#include "base/utf8.h"
#include "commands/store.h"
#include "marketplace/store.h"
#include "placement/testing_placement.h"
#include "store/cells.h"

namespace quarnel::placement {
namespace {

using dovrindb::Lit;

// Gives each test one node, n1_, and the installed extension ext_pg with two active resource keys
// and a deprecated one. The helpers read the tables directly, so a test can compare what was
// stored with what RoleStore reports.
class RolesTest : public testing::PlacementDbTest {
 protected:
  void SetUp() override {
    PlacementDbTest::SetUp();
    // A fatal assertion returns only from the function it stands in, so a failed base SetUp must
    // be noticed here before the database is used.
    if (HasFatalFailure()) return;
    n1_ = node("n1");
    installExtension("ext_pg", "Postgres", R"({"slug":"pg"})");
    registerResource("pg.db", "ext_pg");
    registerResource("pg.user", "ext_pg");
    // The deprecated key lets the tests show that it is left out of the default set and refused
    // when asked for.
    registerResource("pg.old", "ext_pg", "extension", "", "deprecated");
  }
  // A fresh store for each call is enough, because RoleStore holds only references to st_ and
  // fleet_ and no state of its own.
  RoleStore roles() { return RoleStore(*st_, *fleet_); }
  std::vector<std::string> caps(const std::string& ext = "ext_pg") {
    return Column(Format("SELECT resource_key FROM node_ext_caps WHERE node_id=%s AND ext_id=%s", Lit(n1_), Lit(ext)));
  }
  // The cells of one assignment as text, in the order of the SELECT: 0 mode, 1 config, 2 state, 3
  // state_msg, 4 checked, 5 facts. The result is empty when the assignment has no row, so check
  // the size before indexing if that can happen.
  std::vector<std::string> row(const std::string& ext = "ext_pg") {
    auto rs = conn_->Query(ctx_, "SELECT mode, config, state, state_msg, checked, facts FROM node_extensions WHERE "
                                 "asg_key=" + Lit(n1_ + ":" + ext));
    EXPECT_TRUE(rs.ok());
    if (!rs.ok() || rs->Rows.empty()) return {};
    std::vector<std::string> out;
    for (const dovrindb::Cell& c : rs->Rows[0]) {
      // Cells that hold no string go through AsInt64, so an unset check time reads "0".
      out.push_back(std::holds_alternative<std::string>(c) ? store::cellText(c)
                                                           : std::to_string(dovrindb::AsInt64(c)));
    }
    return out;
  }
  std::string n1_;
};

TEST_F(RolesTest, AssignSettlesCapabilities) {
  // The padded id shows that assigning trims it: the reads below look for plain "ext_pg".
  ASSERT_TRUE(roles().AssignNodeExtension(ctx_, n1_, " ext_pg ", "alice", {}).ok());
  EXPECT_EQ(caps(), (std::vector<std::string>{"pg.db", "pg.user"}));
  EXPECT_EQ(events("node.extension_assigned"), 1);
  EXPECT_EQ(events("node.extension_caps_changed"), 1);
  EXPECT_EQ(Column("SELECT dedupe_key FROM events WHERE event_type='node.extension_assigned'"),
            std::vector<std::string>({Format("nodeext:%s:ext_pg:assigned:%d", n1_, clock_.NowMillis())}));

  struct Case {
    std::string label;
    std::vector<std::string> ask, want;
    int64_t caps_events;  // "node.extension_caps_changed" in all afterwards
  };
  // The cases build on each other and their order matters. The event count is a running total: 1
  // from the first assignment, still 1 after the same list, then 2 and 3 for the two real changes.
  // The repeated "pg.db" must end as a single row.
  const Case cases[] = {
      {"the same list writes nothing", {"pg.db", "pg.user"}, {"pg.db", "pg.user"}, 1},
      {"a narrower list", {"pg.db", "pg.db"}, {"pg.db"}, 2},
      {"an empty list takes every active key", {}, {"pg.db", "pg.user"}, 3},
  };
  for (const Case& c : cases) {
    // Each case gets its own millisecond, since event keys such as the assigned one above end in
    // the time.
    clock_.Advance(std::chrono::milliseconds(1));
    ASSERT_TRUE(roles().AssignNodeExtension(ctx_, n1_, "ext_pg", "alice", c.ask).ok()) << c.label;
    // Sorted because the query in caps() has no ORDER BY.
    std::vector<std::string> got = caps();
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, c.want) << c.label;
    EXPECT_EQ(events("node.extension_caps_changed"), c.caps_events) << c.label;
  }
  // Assigning again changed only capabilities, so the first assignment's event remains the only
  // one.
  EXPECT_EQ(events("node.extension_assigned"), 1);
}

TEST_F(RolesTest, AssignRefusals) {
  installExtension("ext_off", "Off", "{}", "disabled");
  struct Case {
    std::string label, node, ext;
    std::vector<std::string> ask;
    Error want;
    std::string text;
  };
  // Is() checks the kind of error and the text checks its wording, which for a refused resource
  // names the key. In the deprecated case "pg.db" alone would pass, so one bad key refuses the
  // whole request.
  const Case cases[] = {
      {"unknown node", "missing", "ext_pg", {}, fleet::ErrNoSuchNode, "store: no such node"},
      {"not installed", n1_, "ext_none", {}, marketplace::ErrExtensionNotInstalled, "store: extension not installed"},
      {"deprecated key", n1_, "ext_pg", {"pg.db", "pg.old"}, ErrNotExtensionResource,
       "store: pg.old is not a resource of this extension"},
      {"another's key", n1_, "ext_off", {"pg.db"}, ErrNotExtensionResource,
       "store: pg.db is not a resource of this extension"},
  };
  for (const Case& c : cases) {
    Error err = roles().AssignNodeExtension(ctx_, c.node, c.ext, "alice", c.ask);
    EXPECT_TRUE(Is(err, c.want)) << c.label << ": " << err.message();
    EXPECT_EQ(err.message(), c.text) << c.label;
  }
  // Both tables are still empty, so no refused call left a partial write behind.
  EXPECT_EQ(Count("SELECT count(*) FROM node_ext_caps"), 0);
  EXPECT_EQ(Count("SELECT count(*) FROM node_extensions"), 0);

  // A disabled extension without active keys is assigned with none, and
  // capabilities it had are removed.
  exec(Format("INSERT INTO node_ext_caps (cap_key, node_id, ext_id, resource_key, created) VALUES (%s,%s,'ext_off',"
              "'off.x',1)",
              Lit(n1_ + ":ext_off:off.x"), Lit(n1_)));
  ASSERT_TRUE(roles().AssignNodeExtension(ctx_, n1_, "ext_off", "alice", {}).ok());
  EXPECT_TRUE(caps("ext_off").empty());
  // An empty capability list appears as null in the event's data, not as an empty array.
  EXPECT_EQ(Column("SELECT data FROM events WHERE event_type='node.extension_caps_changed'"),
            std::vector<std::string>{R"({"capabilities":null,"ext_id":"ext_off"})"});
  // The assignment stands on its own row and does not depend on having capabilities.
  Result<bool> has = roles().NodeHasExtension(ctx_, n1_, "ext_off");
  ASSERT_TRUE(has.ok());
  EXPECT_TRUE(*has);
}

TEST_F(RolesTest, ConfigurationAndChecks) {
  ASSERT_TRUE(roles().AssignNodeExtension(ctx_, n1_, "ext_pg", "alice", {}).ok());
  Result<std::vector<NodeExtension>> fresh = roles().NodeExtensions(ctx_, n1_);
  ASSERT_TRUE(fresh.ok() && fresh->size() == 1u);
  // Pins the whole encoding: config, state, state_msg and checked are left out while they are
  // unset.
  EXPECT_EQ(json::Encode(fresh->front()),
            Format(R"({"ext_id":"ext_pg","name":"Postgres","slug":"pg","version":"1.0.0","status":"installed",)"
                   R"("created":%d,"capabilities":["pg.db","pg.user"],"mode":"managed","instances":0})",
                   clock_.NowMillis()));

  struct Case {
    std::string label, mode, config;
    Error want;
  };
  // An empty mode is refused on writing, although the read view shows an empty stored mode as
  // "managed".
  const Case refusals[] = {
      {"unknown mode", "shared", "", ErrRoleMode},
      {"empty mode", "", "", ErrRoleMode},
      {"a list", "managed", "[1]", ErrRoleConfigNotObject},
      {"not JSON", "managed", "{", ErrRoleConfigNotObject},
  };
  for (const Case& c : refusals) {
    Error err = roles().SetNodeExtensionRole(ctx_, n1_, "ext_pg", c.mode, c.config, "alice");
    EXPECT_TRUE(Is(err, c.want)) << c.label << ": " << err.message();
  }
  // Mode and configuration are valid here, so the missing assignment is the only reason to refuse.
  EXPECT_TRUE(Is(roles().SetNodeExtensionRole(ctx_, n1_, "ext_other", "managed", "", "a"), ErrNotAssigned));

  // Keys in either order give one stored text and so one fingerprint.
  ASSERT_TRUE(roles().SetNodeExtensionRole(ctx_, n1_, "ext_pg", "existing",
                                           R"({"port": 5432, "host": {"b": 1, "a": 12345678901234567890}})", "alice")
                  .ok());
  const std::vector<std::string> first = row();
  ASSERT_EQ(first.size(), 6u);
  // 12345678901234567890 is above the int64 maximum of 9223372036854775807 and has more digits
  // than a double can keep, so it survives only if numbers are stored as written.
  EXPECT_EQ(first[1], R"({"host":{"a":12345678901234567890,"b":1},"port":5432})");
  EXPECT_EQ(first[2], "configured");
  clock_.Advance(std::chrono::milliseconds(1));
  ASSERT_TRUE(roles().SetNodeExtensionRole(ctx_, n1_, "ext_pg", "existing",
                                           R"({"host":{"a":12345678901234567890,"b":1},"port":5432})", "alice")
                  .ok());
  EXPECT_EQ(row()[1], first[1]);
  EXPECT_EQ(commands::ConfigHash(row()[1]), commands::ConfigHash(first[1]));
  // "fields" counts the top-level keys, host and port, not the nested ones. Both configure calls
  // produce the same data, so it does not matter which event comes first.
  EXPECT_EQ(Column("SELECT data FROM events WHERE event_type='node.role_configured'").front(),
            Format(R"({"ext_id":"ext_pg","fields":2,"mode":"existing","node":"%s"})", n1_));

  // A 400-byte message keeps its first 300 bytes, cut on a character.
  std::string message(299, 'x');
  // This character takes two bytes in UTF-8, bytes 300 and 301 of the message. The limit of 300
  // falls inside it, so the whole character goes and 299 bytes remain.
  message += "\u00e9";
  message += std::string(99, 'y');
  clock_.Advance(std::chrono::milliseconds(3));
  ASSERT_TRUE(roles().SetNodeExtensionState(ctx_, n1_, "ext_pg", "ok", message).ok());
  std::vector<std::string> checked = row();
  EXPECT_EQ(checked[2], "ok");
  EXPECT_EQ(checked[3], std::string(299, 'x'));
  EXPECT_TRUE(utf8::Valid(checked[3]));
  EXPECT_EQ(checked[4], std::to_string(clock_.NowMillis()));
  auto data = nlohmann::json::parse(Column("SELECT data FROM events WHERE event_type='node.role_checked'").front());
  EXPECT_EQ(data["result"], std::string(299, 'x'));

  // Configuring again resets the state and drops "checked" from the view.
  clock_.Advance(std::chrono::milliseconds(1));
  ASSERT_TRUE(roles().SetNodeExtensionRole(ctx_, n1_, "ext_pg", "existing", "", "alice").ok());
  EXPECT_EQ(row()[2], "configured");
  EXPECT_EQ(row()[4], "0");
  clock_.Advance(std::chrono::milliseconds(1));
  ASSERT_TRUE(roles().SetNodeExtensionRole(ctx_, n1_, "ext_pg", "managed", "null", "alice").ok());
  Result<std::vector<NodeExtension>> view = roles().NodeExtensions(ctx_, n1_);
  ASSERT_TRUE(view.ok() && view->size() == 1u);
  // Configuring a managed role leaves the state empty, where an existing one gets "configured".
  EXPECT_EQ(view->front().State, "");
  EXPECT_EQ(view->front().Checked, 0);
  // The text "null" counts as no configuration and is stored as "{}".
  EXPECT_EQ(view->front().Config.text, "{}");
}

TEST_F(RolesTest, VerdictsThroughTheCommandQueue) {
  ASSERT_TRUE(roles().AssignNodeExtension(ctx_, n1_, "ext_pg", "alice", {}).ok());
  ASSERT_TRUE(roles().SetNodeExtensionRole(ctx_, n1_, "ext_pg", "existing", R"({"b":1,"a":2})", "alice").ok());
  commands::CommandStore queue(*st_);
  // Queues and claims a role test of the configuration `config`, and
  // completes it with the result.
  auto complete = [&](const std::string& config, const std::string& result) {
    // The command carries the fingerprint of the configuration it tests, which decides on
    // completion whether the verdict still applies.
    const std::string spec = nlohmann::json{{"config_hash", commands::ConfigHash(config)}}.dump();
    Result<commands::NodeCommand> cmd =
        queue.CreateCommandSpec(ctx_, n1_, "n1", "ext.invoke", 0, "", "asg:" + n1_ + ":ext_pg", spec, "alice");
    // A failed ASSERT here leaves only the lambda; the test body goes on with its own checks.
    ASSERT_TRUE(cmd.ok()) << cmd.error().message();
    Result<bool> claimed = queue.ClaimCommand(ctx_, *cmd);
    ASSERT_TRUE(claimed.ok() && *claimed);
    // Read again after the claim, so that completion works on the command as it now stands.
    Result<commands::NodeCommand> delivered = queue.CommandByCommandID(ctx_, cmd->CommandID);
    ASSERT_TRUE(delivered.ok());
    // The flag is true for every result, so the error verdict below can come only from the result
    // text.
    ASSERT_TRUE(queue.CompleteCommand(ctx_, true, result, *delivered).ok());
    clock_.Advance(std::chrono::milliseconds(1));
  };
  // The fingerprint must be taken from the stored text, whose keys are sorted, and not from the
  // text passed in.
  const std::string stored = row()[1];
  ASSERT_EQ(stored, R"({"a":2,"b":1})");

  complete(stored, R"({"ok":true,"summary":"pg 16 up","facts":{"databases":3,"max_databases":10,"edition":"16"}})");
  EXPECT_EQ(row()[2], "ok");
  EXPECT_EQ(row()[3], "pg 16 up");
  Result<AssignmentFactsRow> facts = roles().assignmentFactsOf(ctx_, n1_, "ext_pg");
  ASSERT_TRUE(facts.ok());
  EXPECT_TRUE(facts->Found);
  EXPECT_EQ(facts->Facts.Databases, 3);
  EXPECT_EQ(facts->Facts.MaxDatabases, 10);
  EXPECT_EQ(facts->Facts.Edition, "16");
  EXPECT_EQ(facts->Config, stored);

  // The bad facts make the whole result invalid JSON, so its "error" field cannot be read and the
  // raw text becomes the message.
  const std::string broken = R"({"ok":false,"error":"refused","facts":{not json}})";
  complete(stored, broken);
  EXPECT_EQ(row()[2], "error");
  EXPECT_EQ(row()[3], broken);
  EXPECT_EQ(roles().assignmentFactsOf(ctx_, n1_, "ext_pg")->Facts.Databases, 3) << "bad facts leave the stored ones";

  // The fingerprint of {"a":3} differs from that of the stored {"a":2,"b":1}. The state was left
  // at "error" by the step before, so a wrongly accepted "ok" would show.
  complete(R"({"a":3})", R"({"ok":true,"summary":"stale"})");
  EXPECT_EQ(row()[2], "error") << "a changed configuration drops the verdict";

  // A missing assignment is not an error: Found is false and the configuration reads "{}".
  Result<AssignmentFactsRow> none = roles().assignmentFactsOf(ctx_, n1_, "ext_other");
  ASSERT_TRUE(none.ok());
  EXPECT_FALSE(none->Found);
  EXPECT_EQ(none->Config, "{}");
}

TEST_F(RolesTest, UnassignAndReads) {
  const std::string n2 = node("n2"), n3 = node("n3");
  Result<std::string> web = LogicalServerStore(*st_, *fleet_).CreateLogicalServer(ctx_, "Web", "a");
  ASSERT_TRUE(web.ok());
  // All three nodes are members but only n1_ and n3 get the role, so the result must skip the
  // middle one and keep the member order.
  for (const std::string& n : {n1_, n2, n3}) ASSERT_TRUE(LogicalServerStore(*st_, *fleet_).AddLSMember(ctx_, *web, n, "a").ok());
  ASSERT_TRUE(roles().AssignNodeExtension(ctx_, n1_, "ext_pg", "a", {}).ok());
  ASSERT_TRUE(roles().AssignNodeExtension(ctx_, n3, "ext_pg", "a", {}).ok());

  Result<std::vector<std::string>> with = roles().LSNodesWithExtension(ctx_, *web, "ext_pg");
  ASSERT_TRUE(with.ok());
  EXPECT_EQ(*with, (std::vector<std::string>{n1_, n3}));
  Result<std::vector<std::string>> unknown = roles().LSNodesWithExtension(ctx_, "ls_missing", "ext_pg");
  ASSERT_TRUE(unknown.ok());
  EXPECT_TRUE(unknown->empty());

  // A node without assignments gives an empty list, not an error.
  Result<std::vector<NodeExtension>> none = roles().NodeExtensions(ctx_, n2);
  ASSERT_TRUE(none.ok());
  EXPECT_TRUE(none->empty());

  // An uninstalled extension's assignment is still listed, without names.
  exec("DELETE FROM marketplace_installed WHERE ext_id='ext_pg'");
  Result<std::vector<NodeExtension>> orphan = roles().NodeExtensions(ctx_, n3);
  ASSERT_TRUE(orphan.ok() && orphan->size() == 1u);
  EXPECT_EQ(orphan->front().Name, "");
  EXPECT_EQ(orphan->front().Slug, "");
  EXPECT_EQ(orphan->front().Version, "");
  EXPECT_EQ(orphan->front().Status, "");

  clock_.Advance(std::chrono::milliseconds(1));
  // The extension is already uninstalled at this point, so this also shows that unassigning does
  // not need it installed.
  ASSERT_TRUE(roles().UnassignNodeExtension(ctx_, n1_, "ext_pg", "a").ok());
  EXPECT_TRUE(caps().empty());
  EXPECT_TRUE(row().empty());
  EXPECT_EQ(events("node.extension_unassigned"), 1);
  // Unassigning twice is an error, unlike assigning twice, while NodeHasExtension below simply
  // answers false.
  EXPECT_TRUE(Is(roles().UnassignNodeExtension(ctx_, n1_, "ext_pg", "a"), ErrNotAssigned));
  Result<bool> has = roles().NodeHasExtension(ctx_, n1_, "ext_pg");
  ASSERT_TRUE(has.ok());
  EXPECT_FALSE(*has);
}

}  // namespace
}  // namespace quarnel::placement
