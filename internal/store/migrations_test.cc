// The shape of the build's migration list, checked without a server: every
// revision once and in the list's order, the reserved and data entries, the
// five statement forms, and a replay of the statements that proves every
// table exists before it is altered or dropped.
#include "store/migrations.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <regex>
#include <set>
#include <string>
#include <vector>

namespace quarnel::store {
namespace {

using dovrindb::Migration;

// Entries that hold a number and a script name but carry neither statements nor a data step. They
// still count as revisions of the list.
const std::set<int64_t> kReserved = {30, 32, 33, 34, 35, 36, 41, 44, 65, 66};
// Entries that run a function instead of statements. A revision in neither set is taken for a
// schema step and must have statements, so a new data step has to be added here.
const std::set<int64_t> kDataSteps = {42, 43, 52, 57, 80, 82, 84, 90, 95, 100};

// Sets number and script name and leaves the rest at its defaults, which is enough for
// RequiredVersion.
Migration entry(int64_t revision, std::string script) {
  Migration m;
  m.Revision = revision;
  m.Script = std::move(script);
  return m;
}

// Does not sort, since the order of the list is part of what is tested.
std::vector<int64_t> revisionsOf(const std::vector<Migration>& list) {
  std::vector<int64_t> out;
  for (const auto& m : list) out.push_back(m.Revision);
  return out;
}

TEST(MigrationList, HoldsEveryRevisionOnceInTheListsOwnOrder) {
  std::vector<int64_t> want;
  for (int64_t r = 1; r <= 89; ++r) want.push_back(r);
  // These four stand backwards in the list. Code that needs ascending order has to sort first, as
  // replayAll does.
  for (int64_t r : {93, 92, 91, 90}) want.push_back(r);
  // Numbers may be left out altogether: 97, 98, 101 to 108 and 110 have no entry, unlike the
  // reserved ones, which have an empty entry. In all the list holds 89 + 4 + 7 = 100 revisions.
  for (int64_t r : {94, 95, 96, 99, 100, 109, 111}) want.push_back(r);
  EXPECT_EQ(revisionsOf(migrationList()), want);
}

TEST(MigrationList, RequiredVersionIsTheHighestRevision) {
  auto v = RequiredVersion();
  ASSERT_TRUE(v.ok()) << v.error().message();
  EXPECT_EQ(*v, 111);

  // The highest, not the last: the list ends with 90.
  std::vector<Migration> shuffled = {entry(7, "a"), entry(12, "b"), entry(3, "c")};
  // 12 stands in the middle, so taking either the first or the last entry would give a wrong
  // answer.
  EXPECT_EQ(RequiredVersion(shuffled).value_or(-1), 12);
}

TEST(MigrationList, RequiredVersionOfAnEmptyListFails) {
  // A list whose highest revision is 0 counts as empty too: 0 is what a database without any
  // revision reports, so it cannot be required.
  for (const auto& list : {std::vector<Migration>{}, std::vector<Migration>{entry(0, "zero")}}) {
    auto v = RequiredVersion(list);
    ASSERT_FALSE(v.ok());
    EXPECT_TRUE(Is(v.error(), ErrNoMigrations));
    EXPECT_EQ(v.error().message(), "store: no migrations");
  }
}

TEST(MigrationList, EntriesAreSchemaStepsDataStepsOrReserved) {
  std::set<std::string> scripts;
  for (const auto& m : migrationList()) {
    // Adds the revision to every failure reported inside the loop body.
    SCOPED_TRACE(m.Revision);
    // find_first_not_of returns npos for an empty name as well as for one made of spaces and tabs.
    EXPECT_NE(m.Script.find_first_not_of(" \t"), std::string::npos) << "blank script name";
    // insert reports false in second when the name is already there, so one pass finds duplicates.
    EXPECT_TRUE(scripts.insert(m.Script).second) << "script name used twice: " << m.Script;
    // The baseline is the entry that is recorded without being run on a database that has tables
    // but no journal, so the mark must sit on revision 1 and nowhere else.
    EXPECT_EQ(m.Baseline, m.Revision == 1);
    // Checked for every entry, before the sets are consulted, so it also covers revisions that
    // neither set names.
    EXPECT_FALSE(m.Data && !m.Stmts.empty()) << "both statements and a data step";
    if (kReserved.count(m.Revision)) {
      EXPECT_TRUE(m.Stmts.empty());
      EXPECT_FALSE(m.Data);
    } else if (kDataSteps.count(m.Revision)) {
      EXPECT_TRUE(m.Data);
    } else {
      EXPECT_FALSE(m.Stmts.empty()) << "a schema revision without statements";
      EXPECT_FALSE(m.Data);
    }
  }
}

TEST(MigrationList, ScriptNamesOfTheList) {
  // A selection, not the whole list: a revision without an entry here passes unchecked. Script
  // names appear in the log records and in the error texts of a failed migration.
  const std::map<int64_t, std::string> want = {
      {1, "baseline"},
      {2, "nodes"},
      {8, "eventlog_commands"},
      {18, "commercial_core"},
      {28, "roles_on_nodes"},
      {39, "event_org_index"},
      {42, "ledger_org_backfill"},
      {43, "event_org_backfill"},
      {52, "node_ips_backfill"},
      {57, "invoice_parties_backfill"},
      {62, "node_certificate_renewal_recovery"},
      {80, "credit_policy_backfill"},
      {82, "strip_migration_secrets"},
      {84, "grandfather_setup_fees"},
      {87, "node_releases"},
      {89, "plan_groups"},
      {90, "plan_groups_backfill"},
      {91, "tenants"},
      {92, "cloud_instance_endpoints"},
      {93, "cloud_setup_claims"},
      {94, "credit_requests"},
      {95, "org_login_conflicts"},
      {96, "org_login_unique_name"},
      {99, "dns_record_keys"},
      {100, "dns_record_keys_backfill"},
      {109, "sale_requests"},
      {111, "market_bundles_public"},
  };
  for (const auto& m : migrationList()) {
    auto it = want.find(m.Revision);
    if (it != want.end()) {
      EXPECT_EQ(m.Script, it->second) << m.Revision;
    }
  }
}

// A table as the replay sees it: its kind and its declared columns in order.
struct Table {
  // True for a table created without ROWS, which then needs a RETENTION clause. Unique keys are
  // not kept, as the replay only checks that their columns exist.
  bool retention = false;
  std::vector<std::string> columns;
};

// Splits at the commas outside parentheses, so a constraint over several columns stays whole: "a
// TEXT, b INT, UNIQUE (a, b)" gives "a TEXT", "b INT" and "UNIQUE (a, b)".
std::vector<std::string> splitTopLevel(const std::string& body) {
  std::vector<std::string> parts;
  int depth = 0;
  std::string cur;
  for (char ch : body) {
    if (ch == '(') ++depth;
    if (ch == ')') --depth;
    if (ch == ',' && depth == 0) {
      parts.push_back(cur);
      cur.clear();
      continue;
    }
    cur += ch;
  }
  // No comma follows the last part, so it is added here. An empty body therefore gives one empty
  // part, which replay refuses as neither column nor constraint.
  parts.push_back(cur);
  for (auto& p : parts) {
    // A part of nothing but spaces is handled as well: the first erase empties it, and in the
    // second npos + 1 wraps to 0, which is valid on an empty string.
    p.erase(0, p.find_first_not_of(' '));
    p.erase(p.find_last_not_of(' ') + 1);
  }
  return parts;
}

// Applies one statement to the replayed schema; an empty result is success.
std::string replay(std::map<std::string, Table>& schema, const std::string& stmt) {
  // Groups: ROWS, name, body, retention clause. The body is matched lazily, so a valid retention
  // clause lands in its own group, but the match must reach the end of the statement, so the body
  // runs past the inner parenthesis of UNIQUE (a) to the table's closing one. The patterns are
  // static and so compiled once for all calls.
  static const std::regex create(
      R"(^CREATE (ROWS )?TABLE ([a-z_][a-z0-9_]*) \((.*?)\)( WITH \(RETENTION [1-9][0-9]* d\))?$)");
  // One column for each statement, of one of the four types, with no default and no constraint.
  static const std::regex alter(
      R"(^ALTER TABLE ([a-z_][a-z0-9_]*) ADD COLUMN ([a-z_][a-z0-9_]*) (TEXT|INT|FLOAT64|BYTES)$)");
  static const std::regex add_unique(
      R"(^ALTER TABLE ([a-z_][a-z0-9_]*) ADD UNIQUE \(([a-z0-9_, ]+)\)( CASE INSENSITIVE)?$)");
  static const std::regex drop(R"(^DROP TABLE ([a-z_][a-z0-9_]*)$)");
  static const std::regex column(R"(^([a-z_][a-z0-9_]*) (TEXT|INT|FLOAT64|BYTES)$)");
  static const std::regex unique(R"(^UNIQUE \(([a-z0-9_, ]+)\)( CASE INSENSITIVE)?$)");
  std::smatch m;
  if (std::regex_match(stmt, m, create)) {
    const bool rows = m[1].matched, retention = m[4].matched;
    // Equal means both or neither: ROWS with a retention clause is refused, and so is a plain
    // table without one.
    if (rows == retention) return "a rows table has no retention clause and a retention table needs one";
    const std::string name = m[2];
    // Looks at the tables that exist at this point; a name freed by an earlier DROP TABLE may be
    // created again.
    if (schema.count(name)) return "creates " + name + " twice";
    Table t;
    t.retention = retention;
    // Set at the first UNIQUE. Columns have to come before it, so every column is known by the
    // time a constraint names one.
    bool constraints = false;
    for (const auto& part : splitTopLevel(m[3])) {
      std::smatch pm;
      if (std::regex_match(part, pm, column)) {
        if (constraints) return "column after a constraint: " + part;
        if (std::find(t.columns.begin(), t.columns.end(), pm[1].str()) != t.columns.end()) return "column twice";
        // xid and names starting with x_ are treated as the server's own, so a table may not
        // declare them.
        if (pm[1].str() == "xid" || pm[1].str().starts_with("x_")) return "declares a system column";
        t.columns.push_back(pm[1]);
      } else if (std::regex_match(part, pm, unique)) {
        if (retention) return "a retention table with a unique constraint";
        constraints = true;
        for (const auto& col : splitTopLevel(pm[1])) {
          if (std::find(t.columns.begin(), t.columns.end(), col) == t.columns.end()) return "unique on unknown " + col;
        }
      } else {
        return "not a column or constraint: " + part;
      }
    }
    // Stored once every part has passed, so a refused statement leaves the schema as it was.
    schema[name] = t;
    return "";
  }
  if (std::regex_match(stmt, m, alter)) {
    auto it = schema.find(m[1]);
    if (it == schema.end()) return "alters missing table " + m[1].str();
    auto& cols = it->second.columns;
    if (std::find(cols.begin(), cols.end(), m[2].str()) != cols.end()) return "adds existing column " + m[2].str();
    // An added column goes to the end, which is why the expected lists further down depend on the
    // order in which revisions run.
    cols.push_back(m[2]);
    return "";
  }
  if (std::regex_match(stmt, m, add_unique)) {
    auto it = schema.find(m[1]);
    if (it == schema.end()) return "alters missing table " + m[1].str();
    // ADD UNIQUE follows the same rule as a constraint inside CREATE: retention tables take none.
    if (it->second.retention) return "a retention table with a unique constraint";
    const auto& cols = it->second.columns;
    for (const auto& col : splitTopLevel(m[2])) {
      if (std::find(cols.begin(), cols.end(), col) == cols.end()) return "unique on unknown " + col;
    }
    // Success leaves the replayed table unchanged, because Table has no place for keys.
    return "";
  }
  if (std::regex_match(stmt, m, drop)) {
    // erase returns how many entries it removed, so 0 means that the table was not there.
    if (!schema.erase(m[1])) return "drops missing table " + m[1].str();
    return "";
  }
  // Four patterns cover the five forms, since create matches both kinds of table. Anything that
  // touches rows, such as an INSERT, ends up here and belongs in a data step.
  return "not one of the five statement forms";
}

// Replays from an empty schema in the order a database sees the revisions. Reserved entries and
// data steps have no statements and so add nothing.
std::map<std::string, Table> replayAll() {
  std::vector<Migration> ascending = migrationList();
  // Needed because the list holds 93 before 92, 91 and 90. Revisions are unique, so the unstable
  // sort still gives one fixed order.
  std::sort(ascending.begin(), ascending.end(),
            [](const Migration& a, const Migration& b) { return a.Revision < b.Revision; });
  std::map<std::string, Table> schema;
  for (const auto& m : ascending) {
    for (const auto& stmt : m.Stmts) {
      std::string problem = replay(schema, stmt);
      // Not an ASSERT, which cannot be used in a function that returns a value. The replay goes on
      // after a problem, so one bad statement may cause further reports about later ones.
      EXPECT_EQ(problem, "") << "revision " << m.Revision << ": " << stmt;
    }
  }
  return schema;
}

TEST(MigrationList, StatementsReplayInAscendingOrder) {
  auto schema = replayAll();
  for (const char* gone : {"node_desired_state", "node_resource_status", "logical_server_members"}) {
    EXPECT_EQ(schema.count(gone), 0u) << gone;
  }
  std::set<std::string> retention;
  for (const auto& [name, t] : schema) {
    if (t.retention) retention.insert(name);
  }
  // The full set is compared, so a new retention table has to be added here.
  EXPECT_EQ(retention, (std::set<std::string>{"node_logs", "node_metrics", "node_processes"}));
}

TEST(MigrationList, ReplayRefusesMalformedStatements) {
  struct Case {
    const char* stmt;
    // Compared as a prefix, because many of the messages go on to quote a name or the offending
    // part.
    const char* problem_start;
  };
  const Case cases[] = {
      {"ALTER TABLE nope ADD COLUMN a TEXT", "alters missing table"},
      {"DROP TABLE nope", "drops missing table"},
      {"CREATE ROWS TABLE t (a TEXT, UNIQUE (b))", "unique on unknown"},
      {"CREATE ROWS TABLE t (a VARCHAR)", "not a column"},
      {"CREATE TABLE t (a INT)", "a rows table has no retention"},
      {"CREATE ROWS TABLE t (a INT) WITH (RETENTION 3 d)", "a rows table has no retention"},
      {"CREATE ROWS TABLE t (xid TEXT)", "declares a system column"},
      {"ALTER TABLE nope ADD UNIQUE (a)", "alters missing table"},
      {"INSERT INTO t (a) VALUES (1)", "not one of the five"},
  };
  for (const auto& c : cases) {
    // A fresh schema for each case, so no case depends on another. The repeated call in the
    // failure text gives the same answer, as a refused statement changes nothing.
    std::map<std::string, Table> schema;
    EXPECT_TRUE(replay(schema, c.stmt).starts_with(c.problem_start)) << c.stmt << " -> " << replay(schema, c.stmt);
  }
  // From here the statements share one schema and build on each other: the first creates t with
  // column a, which the rest rely on.
  std::map<std::string, Table> schema;
  EXPECT_EQ(replay(schema, "CREATE ROWS TABLE t (a TEXT, UNIQUE (a) CASE INSENSITIVE)"), "");
  EXPECT_TRUE(replay(schema, "CREATE ROWS TABLE t (b TEXT)").starts_with("creates t twice"));
  // The refused second CREATE did not replace t, so a is still its column; otherwise this
  // statement would succeed.
  EXPECT_TRUE(replay(schema, "ALTER TABLE t ADD COLUMN a INT").starts_with("adds existing column"));
  // a is known, so the check passes over it and names b, the first unknown column.
  EXPECT_TRUE(replay(schema, "ALTER TABLE t ADD UNIQUE (a, b)").starts_with("unique on unknown b"));
  EXPECT_EQ(replay(schema, "ALTER TABLE t ADD UNIQUE (a) CASE INSENSITIVE"), "");
}

// The final columns that the features' readers select, in the order their
// tables declare them.
TEST(MigrationList, FinalColumnsMatchWhatTheReadersSelect) {
  auto schema = replayAll();
  // Vectors are compared in order, so a column in the wrong place fails as a missing one does.
  // Tables not named here are covered by the total count alone.
  const std::map<std::string, std::vector<std::string>> want = {
      {"nodes",
       {"name", "status", "enroll_token_hash", "enroll_expires", "cert_fingerprint", "cert_expires", "device_fp",
        "public_url", "last_seen", "created", "grp", "agent_version", "os", "hostname", "grp_id", "quota_cpu",
        "quota_mem_mb", "quota_disk_gb"}},
      {"events",
       {"event_type", "event_version", "occurred_at", "producer", "actor", "aggregate", "aggregate_id", "dedupe_key",
        "data", "org_id"}},
      {"node_commands",
       {"command_id", "node", "action", "pid", "sig", "status", "requested_by", "requested_at", "delivered_at",
        "completed_at", "result", "pname", "spec"}},
      {"jobs",
       {"jkey", "enabled", "interval_sec", "params", "last_run", "last_status", "last_summary", "last_error",
        "last_duration_ms", "run_count", "active_operation_id", "next_due_ms", "operation_sequence",
        "execution_runtime", "definition_version", "temporal_target"}},
      {"job_operations",
       {"sequence",
        "operation_id",
        "request_key",
        "job_key",
        "actor",
        "origin",
        "status",
        "worker",
        "created",
        "started",
        "heartbeat",
        "finished",
        "summary",
        "cancel_actor",
        "cancel_reason",
        "cancel_revision",
        "execution_runtime",
        "definition_version",
        "input_params",
        "effect_started",
        "resolution_actor",
        "resolution_reason",
        "resolution_revision"}},
      {"node_extensions",
       {"asg_key", "node_id", "ext_id", "created", "mode", "config", "state", "state_msg", "checked", "facts"}},
      {"organizations",
       {"org_id", "name", "kind", "tax_identity", "status", "created", "updated", "credit_limit_minor", "closed_ms",
        "close_reason", "purged_ms", "credit_mode", "credit_policy_set"}},
      {"subscriptions",
       {"sub_id",
        "owner_org",
        "payer_org",
        "plan_id",
        "plan_revision",
        "currency",
        "status",
        "billed",
        "trial_ends_at",
        "period_start",
        "period_end",
        "created",
        "updated",
        "billed_through_ms",
        "interval_json",
        "billed_from_ms",
        "billing_anchor_ms",
        "plan_window_end_ms",
        "plan_window_days",
        "plan_window_fee_minor",
        "setup_claimed"}},
      {"invoices",
       {"invoice_id", "sub_id", "currency", "status", "period_start", "period_end", "total_minor", "issued_ms",
        "created", "updated", "due_ms", "party_json"}},
      {"financial_ledger",
       {"entry_id", "sub_id", "kind", "ref_id", "amount_minor", "currency", "created", "org_id", "note"}},
      {"extension_wasm", {"ext_id", "wasm", "digest", "updated_at", "signature"}},
      {"extension_nav",
       {"ext_id", "nav_id", "label", "icon", "section", "page", "position", "updated_at", "slot", "when_cond"}},
      {"resource_registry",
       {"sku_id", "resource_key", "ext_id", "source", "label", "unit", "scope", "enforcement_default", "status",
        "created", "updated", "fulfillment"}},
      {"plans",
       {"plan_id", "owner_org", "base_plan_id", "name", "is_base", "status", "head_revision", "created", "updated",
        "group_id"}},
      {"cloud_admins", {"sub_id", "admin_user", "scram", "updated", "delivered"}},
      {"cloud_instance_endpoints", {"inst_id", "endpoints", "updated", "setup"}},
      {"dns_zones",
       {"zone_id", "zone", "provider_ext", "provider_zone_ref", "status", "offer_subdomains", "product", "created",
        "updated", "provider_account"}},
      {"node_origins",
       {"node_id", "ext_id", "account", "provider_ref", "region", "attrs", "source", "created", "updated"}},
      {"node_processes", {"procs"}},
      {"credit_requests", {"request_id", "org_id", "amount_minor", "reason", "actor", "credit_id"}},
      {"dns_record_keys", {"rec_key", "record_id"}},
      {"sale_requests", {"request_id", "owner_org", "payer_org", "plan_id", "actor", "sub_id"}},
  };
  for (const auto& [table, cols] : want) {
    // Has to come before schema[table]: on a missing name operator[] would insert an empty table
    // and so upset the count below.
    ASSERT_EQ(schema.count(table), 1u) << table;
    EXPECT_EQ(schema[table].columns, cols) << table;
  }
  // The same total that the test against a real server expects after a full migration.
  EXPECT_EQ(schema.size(), 76u);
}

// Covers an empty database, one revision behind and one ahead. The required revision is a fixed 94
// and not the build's own, so the test does not change as the list grows.
TEST(SchemaOutOfDate, TextsAndRevisions) {
  struct Case {
    int64_t current, required;
    const char* text;
  };
  const Case cases[] = {
      {0, 94,
       "store: database schema is revision 0, this binary needs 94 — run 'quarnel-engine -config <file> migrate'"},
      {93, 94,
       "store: database schema is revision 93, this binary needs 94 — run 'quarnel-engine -config <file> migrate'"},
      {95, 94,
       "store: database schema is revision 95 but this binary understands 94 — it was migrated by a newer build; "
       "deploy that one"},
  };
  for (const auto& c : cases) {
    Error err = schemaOutOfDate({.Current = c.current, .Required = c.required});
    EXPECT_EQ(err.message(), c.text);
    // Callers wrap the error on its way up, so its identity has to survive %w and not just hold on
    // the bare error.
    EXPECT_TRUE(Is(Errorf("start-up: %w", err), ErrSchemaOutOfDate));
    EXPECT_EQ(KindOf(err), ErrorKind::kUnavailable);
  }
  // Same words without the identity do not count.
  EXPECT_FALSE(Is(Error::New(cases[0].text), ErrSchemaOutOfDate));
}

}  // namespace
}  // namespace quarnel::store
