// The schema's data steps on small fixtures in a fully migrated database.
// Each step must also be harmless when it runs a second time.
#include <gtest/gtest.h>

#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/format.h"
#include "dovrin-db-clients/literal.h"
#include "store/cells.h"
#include "store/data_steps.h"
#include "store/migration_list.h"
#include "store/migrations.h"
#include "store/store.h"
#include "testing/engine_db.h"

namespace quarnel::store {
namespace {

// Each test builds a small fixture with plain SQL inserts, calls one data step on `conn_`, and
// reads the tables back to compare them with a table of wanted values. The steps are then run
// again, either in a two-pass loop or as a second call that must report 0 changed rows, so a step
// that does its work twice fails here. The helpers share the connection and context of the base
// fixture and report SQL errors as test failures with the statement in the message. Fixtures mix
// rows a step must change with rows it must leave alone, so the counts check both sides.
class BackfillDbTest : public quarnel::testing::EngineDbTest {
 protected:
  // ASSERT_TRUE returns from this helper only, not from the calling test: after a failed statement
  // the test is marked failed but goes on with its next line.
  void exec(const std::string& stmt) {
    Error err = conn_->Exec(ctx_, stmt);
    ASSERT_TRUE(err.ok()) << stmt << ": " << err.message();
  }

  // key column -> value column, for every row.
  std::map<std::string, std::string> pairs(const std::string& stmt) {
    // Rows that share a key overwrite each other and the last one read stays, so the first column
    // selected should be unique in the fixture.
    std::map<std::string, std::string> out;
    auto rs = conn_->Query(ctx_, stmt);
    EXPECT_TRUE(rs.ok()) << stmt << ": " << rs.error().message();
    // The expectation above does not stop the function, so this return keeps the loop from reading
    // the rows of a failed result.
    if (!rs.ok()) return out;
    for (const auto& row : rs->Rows) {
      if (row.size() >= 2) out[cellText(row[0])] = cellText(row[1]);
    }
    return out;
  }

  // A failed query counts as a test failure and yields no rows. Callers that index into the result
  // therefore assert its size first.
  std::vector<dovrindb::Row> rows(const std::string& stmt) {
    auto rs = conn_->Query(ctx_, stmt);
    EXPECT_TRUE(rs.ok()) << stmt << ": " << rs.error().message();
    return rs.ok() ? rs->Rows : std::vector<dovrindb::Row>{};
  }

  // An empty payer stands for a subscription that its owner pays for itself; the ledger and
  // invoice party steps both fall back to the owner then.
  void sub(const std::string& id, const std::string& owner, const std::string& payer) {
    exec("INSERT INTO subscriptions (sub_id, owner_org, payer_org, status) VALUES (" + dovrindb::Lit(id) + "," +
         dovrindb::Lit(owner) + "," + dovrindb::Lit(payer) + ",'active')");
  }

  // party_json is not set here, so an invoice made this way still counts as unfilled for the
  // invoice party step.
  void invoice(const std::string& id, const std::string& sub_id, const std::string& status, int64_t total) {
    exec(Format("INSERT INTO invoices (invoice_id, sub_id, status, total_minor) VALUES (%s,%s,%s,%d)",
                dovrindb::Lit(id), dovrindb::Lit(sub_id), dovrindb::Lit(status), total));
  }
};

// An organisation event takes its own aggregate id, a subscription event the subscription's owner,
// and an invoice event goes through the invoice to its subscription's owner. The payer is set to a
// different organisation so that a step picking org_payer by mistake would fail.
TEST_F(BackfillDbTest, EventOrganisationsComeFromTheirAggregate) {
  sub("sub_a", "org_owner", "org_payer");
  invoice("inv_1", "sub_a", "issued", 100);
  struct Event {
    const char* key;
    const char* aggregate;
    const char* id;
    const char* org;  // nullptr: the column stays NULL
    const char* want;
  };
  const Event events[] = {
      {"e_org", "organization", "org_x", nullptr, "org_x"},
      {"e_org_empty", "organization", "org_y", "", "org_y"},
      {"e_sub", "subscription", "sub_a", nullptr, "org_owner"},
      {"e_inv", "invoice", "inv_1", nullptr, "org_owner"},
      {"e_inv_again", "invoice", "inv_1", "", "org_owner"},
      {"e_inv_missing", "invoice", "inv_none", nullptr, ""},
      {"e_sub_missing", "subscription", "sub_none", nullptr, ""},
      {"e_node", "node", "node-1", nullptr, ""},
      {"e_kept", "subscription", "sub_a", "org_already", "org_already"},
  };
  for (const auto& e : events) {
    std::string cols = "dedupe_key, aggregate, aggregate_id",
                vals = Format("%s,%s,%s", dovrindb::Lit(e.key), dovrindb::Lit(e.aggregate), dovrindb::Lit(e.id));
    // Leaving the column out and writing an empty string are separate starting states, and the
    // step must fill both: e_inv covers the first, e_inv_again the second.
    if (e.org != nullptr) {
      cols += ", org_id";
      vals += "," + dovrindb::Lit(e.org);
    }
    exec("INSERT INTO events (" + cols + ") VALUES (" + vals + ")");
  }
  auto n = BackfillEventOrgs(ctx_, *conn_);
  ASSERT_TRUE(n.ok()) << n.error().message();
  // The five are e_org, e_org_empty, e_sub, e_inv and e_inv_again. The two events with missing
  // aggregates and the node event find no organisation, and e_kept already has one.
  EXPECT_EQ(*n, 5);
  auto got = pairs("SELECT dedupe_key, org_id FROM events");
  for (const auto& e : events) EXPECT_EQ(got[e.key], e.want) << e.key;

  // Three events still have no organisation at this point, yet the count must be 0: it tells rows
  // filled, not rows looked at.
  auto again = BackfillEventOrgs(ctx_, *conn_);
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(*again, 0);
}

TEST_F(BackfillDbTest, NodeAddressesAreCopiedOncePerNodeAndAddress) {
  exec(
      "INSERT INTO ls_member_ips (ls_id, node_id, ip, role, assigned_sub, created, updated) VALUES "
      "('ls_1','n1','10.0.0.1','shared','sub_a',5,6)");
  exec(
      "INSERT INTO ls_member_ips (ls_id, node_id, ip, role, assigned_sub, created, updated) VALUES "
      "('ls_2','n1','10.0.0.1','dedicated','sub_b',7,8)");
  exec(
      "INSERT INTO ls_member_ips (ls_id, node_id, ip, role, assigned_sub, created, updated) VALUES "
      "('ls_2','n2','10.0.0.1','off','',1,2)");
  // The second pass finds both pairs already in node_ips and must neither fail on them nor add
  // more; the size check below would catch a duplicate.
  for (int run = 0; run < 2; ++run) {
    Error err = schema::nodeIPsBackfill(ctx_, *conn_);
    ASSERT_TRUE(err.ok()) << "run " << run << ": " << err.message();
  }
  auto got = rows("SELECT node_id, ip, role, assigned_sub, created, updated FROM node_ips");
  ASSERT_EQ(got.size(), 2u);
  // The node id alone is enough as the key, since each node in the fixture has a single address.
  std::map<std::string, std::vector<std::string>> by_node;
  for (const auto& r : got) {
    by_node[cellText(r[0])] = {cellText(r[1]), cellText(r[2]), cellText(r[3]), std::to_string(dovrindb::AsInt64(r[4])),
                               std::to_string(dovrindb::AsInt64(r[5]))};
  }
  // For the shared pair the ls_1 row wins as a whole: role, assigned_sub and both times come from
  // it (created 5 against 7), with nothing mixed in from ls_2.
  EXPECT_EQ(by_node["n1"], (std::vector<std::string>{"10.0.0.1", "shared", "sub_a", "5", "6"}));
  EXPECT_EQ(by_node["n2"], (std::vector<std::string>{"10.0.0.1", "off", "", "1", "2"}));
  // The step copies, it does not move: the source rows must all still be there.
  EXPECT_EQ(rows("SELECT ls_id FROM ls_member_ips").size(), 3u);
}

// led_1 takes the payer, and led_2 the owner because its payer is empty. led_3 names a
// subscription that does not exist and led_4 names none, so both stay empty without failing the
// step; led_5 keeps the organisation it had.
TEST_F(BackfillDbTest, LedgerEntriesGetTheirPayingOrganisation) {
  sub("sub_paid_by_reseller", "org_customer", "org_reseller");
  sub("sub_own", "org_self", "");
  const std::vector<std::vector<std::string>> entries = {
      {"led_1", "sub_paid_by_reseller", "", "org_reseller"},
      {"led_2", "sub_own", "", "org_self"},
      {"led_3", "sub_gone", "", ""},
      {"led_4", "", "", ""},
      {"led_5", "sub_own", "org_earlier", "org_earlier"},
  };
  for (const auto& e : entries) {
    exec("INSERT INTO financial_ledger (entry_id, sub_id, org_id, kind) VALUES (" + dovrindb::Lit(e[0]) + "," +
         dovrindb::Lit(e[1]) + "," + dovrindb::Lit(e[2]) + ",'charge')");
  }
  auto n = BackfillLedgerOrgs(ctx_, *conn_);
  ASSERT_TRUE(n.ok()) << n.error().message();
  // Only led_1 and led_2 are written; skipped entries do not count.
  EXPECT_EQ(*n, 2);
  auto got = pairs("SELECT entry_id, org_id FROM financial_ledger");
  for (const auto& e : entries) EXPECT_EQ(got[e[0]], e[3]) << e[0];
  // value_or(-1) turns a failed run into -1, so an error cannot pass for the expected 0.
  EXPECT_EQ(BackfillLedgerOrgs(ctx_, *conn_).value_or(-1), 0);
}

// A limit of at least 1 gives "limited", so 500 does and 0 does not; an organisation inserted
// without a limit becomes "unlimited" as well. org_set already has a mode and must keep "prepaid"
// even though its limit is 900.
TEST_F(BackfillDbTest, CreditPoliciesFollowTheOldLimit) {
  exec("INSERT INTO organizations (org_id, credit_limit_minor) VALUES ('org_limit', 500)");
  exec("INSERT INTO organizations (org_id, credit_limit_minor) VALUES ('org_zero', 0)");
  exec("INSERT INTO organizations (org_id) VALUES ('org_null')");
  exec(
      "INSERT INTO organizations (org_id, credit_limit_minor, credit_mode, credit_policy_set) VALUES "
      "('org_set', 900, 'prepaid', 0)");
  for (int run = 0; run < 2; ++run) ASSERT_TRUE(backfillCreditPolicies(ctx_, *conn_).ok());
  EXPECT_EQ(
      pairs("SELECT org_id, credit_mode FROM organizations"),
      (std::map<std::string, std::string>{
          {"org_limit", "limited"}, {"org_zero", "unlimited"}, {"org_null", "unlimited"}, {"org_set", "prepaid"}}));
  auto set = rows("SELECT org_id, credit_policy_set FROM organizations");
  for (const auto& r : set) {
    // credit_policy_set shows which rows the step wrote: it sets 1 together with the mode, so the
    // 0 given to org_set must survive.
    EXPECT_EQ(dovrindb::AsInt64(r[1]), cellText(r[0]) == "org_set" ? 0 : 1) << cellText(r[0]);
  }
}

// A subscription is marked as claimed when it has an issued or paid invoice with a total above
// zero and no setup line yet. The cases vary one condition at a time.
TEST_F(BackfillDbTest, SetupFeesAreGrandfatheredForBilledSubscriptions) {
  struct Case {
    const char* sub;
    std::vector<std::pair<std::string, int64_t>> invoices;  // status, total
    // In sub_has_line this puts the setup line on the voided invoice, and the issued one of 500
    // comes second. The wanted 0 means that a setup line counts whatever the status of its
    // invoice.
    bool setup_line;                                        // on the first invoice
    int64_t want;
  };
  const Case cases[] = {
      {"sub_issued", {{"issued", 500}}, false, 1},
      {"sub_paid", {{"draft", 10}, {"paid", 20}}, false, 1},
      {"sub_drafts", {{"draft", 500}, {"voided", 500}, {"refunded", 500}}, false, 0},
      {"sub_zero", {{"issued", 0}}, false, 0},
      {"sub_has_line", {{"voided", 100}, {"issued", 500}}, true, 0},
      {"sub_none", {}, false, 0},
  };
  for (const auto& c : cases) {
    sub(c.sub, "org", "");
    for (size_t i = 0; i < c.invoices.size(); ++i) {
      // The index keeps ids unique within a subscription: sub_drafts gets sub_drafts_inv0 to
      // sub_drafts_inv2.
      std::string id = std::string(c.sub) + "_inv" + std::to_string(i);
      invoice(id, c.sub, c.invoices[i].first, c.invoices[i].second);
      // The line id is a constant, which works while a single case sets setup_line; a second one
      // would need an id of its own.
      if (i == 0 && c.setup_line) {
        exec("INSERT INTO invoice_lines (line_id, invoice_id, resource_key) VALUES ('l1'," + dovrindb::Lit(id) +
             ",'plan.setup')");
      }
    }
  }
  for (int run = 0; run < 2; ++run) ASSERT_TRUE(grandfatherSetupFees(ctx_, *conn_).ok());
  auto got = rows("SELECT sub_id, setup_claimed FROM subscriptions");
  ASSERT_EQ(got.size(), std::size(cases));
  std::map<std::string, int64_t> claimed;
  for (const auto& r : got) claimed[cellText(r[0])] = dovrindb::AsInt64(r[1]);
  for (const auto& c : cases) EXPECT_EQ(claimed[c.sub], c.want) << c.sub;
}

// inv_resold has a payer other than its owner and gets both parties; inv_direct falls back to the
// owner and gets one. The draft, the invoice without a subscription and the one that already has
// parties must come out as they went in.
TEST_F(BackfillDbTest, IssuedInvoicesGetTheirParties) {
  exec(
      "INSERT INTO organizations (org_id, name, tax_identity) VALUES ('org_res', 'Reseller', "
      "'{\"legal_name\":\"Reseller Ltd\",\"country\":\"DE\"}')");
  // The tax identity is deliberately not JSON: the step must drop it and still use the name. The
  // quote in the name also has to survive the trip through the step's own SQL literal.
  exec("INSERT INTO organizations (org_id, name, tax_identity) VALUES ('org_cust', 'Cust''s', 'not json')");
  sub("sub_resold", "org_cust", "org_res");
  sub("sub_direct", "org_cust", "");
  invoice("inv_resold", "sub_resold", "issued", 10);
  invoice("inv_direct", "sub_direct", "paid", 10);
  invoice("inv_draft", "sub_direct", "draft", 10);
  invoice("inv_orphan", "sub_gone", "issued", 10);
  exec(
      "INSERT INTO invoices (invoice_id, sub_id, status, party_json) VALUES ('inv_frozen', 'sub_direct', 'issued', "
      "'{\"billed_to\":{\"org_id\":\"org_old\",\"name\":\"Old\"}}')");
  auto n = BackfillInvoiceParties(ctx_, *conn_);
  ASSERT_TRUE(n.ok()) << n.error().message();
  EXPECT_EQ(*n, 2);
  auto got = pairs("SELECT invoice_id, party_json FROM invoices");
  // The text is compared exactly, so the order of the fields and the absence of empty ones such as
  // tax_id are part of what is checked.
  EXPECT_EQ(got["inv_resold"],
            "{\"billed_to\":{\"org_id\":\"org_res\",\"name\":\"Reseller\",\"legal_name\":\"Reseller Ltd\","
            "\"country\":\"DE\"},\"service_for\":{\"org_id\":\"org_cust\",\"name\":\"Cust's\"}}");
  EXPECT_EQ(got["inv_direct"], "{\"billed_to\":{\"org_id\":\"org_cust\",\"name\":\"Cust's\"}}");
  EXPECT_EQ(got["inv_draft"], "");
  EXPECT_EQ(got["inv_orphan"], "");
  EXPECT_EQ(got["inv_frozen"], "{\"billed_to\":{\"org_id\":\"org_old\",\"name\":\"Old\"}}");
  // inv_draft and inv_orphan are still empty and are looked at again, but neither counts as
  // filled.
  EXPECT_EQ(BackfillInvoiceParties(ctx_, *conn_).value_or(-1), 0);
}

// plan_a and plan_b differ in head_revision, 1 and 0, and both must move, so the revision does not
// decide. plan_c already has a group and stays in it.
TEST_F(BackfillDbTest, PlansWithoutGroupJoinOther) {
  exec("INSERT INTO plans (plan_id, name, head_revision) VALUES ('plan_a', 'A', 1)");
  exec("INSERT INTO plans (plan_id, name, head_revision) VALUES ('plan_b', 'B', 0)");
  exec("INSERT INTO plans (plan_id, name, head_revision, group_id) VALUES ('plan_c', 'C', 2, 'pg_keep')");
  exec("INSERT INTO plan_groups (group_id, name, sort) VALUES ('pg_keep', 'Hosting', 4)");
  auto n = BackfillPlanGroups(ctx_, *conn_, SystemTime());
  ASSERT_TRUE(n.ok()) << n.error().message();
  EXPECT_EQ(*n, 2);

  auto groups = rows("SELECT group_id, name, sort FROM plan_groups WHERE name='Other'");
  ASSERT_EQ(groups.size(), 1u);
  const std::string other = cellText(groups[0][0]);
  // The generated id is "pg_" followed by 20 characters, 23 in all. Its value differs from run to
  // run, so the later checks compare with the id read here.
  EXPECT_TRUE(other.starts_with("pg_") && other.size() == 23) << other;
  // The new group sorts directly after the existing one: pg_keep has 4, so it gets 5.
  EXPECT_EQ(dovrindb::AsInt64(groups[0][2]), 5);
  EXPECT_EQ(pairs("SELECT plan_id, group_id FROM plans"),
            (std::map<std::string, std::string>{{"plan_a", other}, {"plan_b", other}, {"plan_c", "pg_keep"}}));
  auto ev = rows("SELECT event_type, aggregate_id, actor, dedupe_key, data FROM events");
  // Two plans moved but one group was made, and the event belongs to the group.
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(cellText(ev[0][0]), "plan_group.created");
  EXPECT_EQ(cellText(ev[0][1]), other);
  EXPECT_EQ(cellText(ev[0][2]), "migration");
  EXPECT_EQ(cellText(ev[0][3]), "plan_group:" + other + ":created");
  EXPECT_EQ(nlohmann::json::parse(cellText(ev[0][4])), nlohmann::json({{"name", "Other"}}));

  // A later plan without a group joins the existing group, whatever its case.
  exec("UPDATE plan_groups SET name='OTHER' WHERE group_id=" + dovrindb::Lit(other));
  exec("INSERT INTO plans (plan_id, name) VALUES ('plan_d', 'D')");
  // Only plan_d is without a group now, so the count is 1; plan_a and plan_b are not moved a
  // second time.
  EXPECT_EQ(BackfillPlanGroups(ctx_, *conn_, SystemTime()).value_or(-1), 1);
  EXPECT_EQ(pairs("SELECT plan_id, group_id FROM plans")["plan_d"], other);
  // Still pg_keep and the renamed group: matching "OTHER" by exact case would have made a third.
  EXPECT_EQ(rows("SELECT group_id FROM plan_groups").size(), 2u);
}

// The group is made only when a plan needs it. With no plans, and then with just a grouped one,
// the step must return 0 and leave neither a new group nor an event behind.
TEST_F(BackfillDbTest, PlanGroupsBackfillMovesOnlyPlansWithoutGroup) {
  EXPECT_EQ(BackfillPlanGroups(ctx_, *conn_, SystemTime()).value_or(-1), 0);
  exec("INSERT INTO plans (plan_id, name, group_id) VALUES ('plan_c', 'C', 'pg_keep')");
  exec("INSERT INTO plan_groups (group_id, name, sort) VALUES ('pg_keep', 'Hosting', 0)");
  EXPECT_EQ(BackfillPlanGroups(ctx_, *conn_, SystemTime()).value_or(-1), 0);
  EXPECT_EQ(rows("SELECT group_id FROM plan_groups").size(), 1u);
  EXPECT_EQ(rows("SELECT event_type FROM events").size(), 0u);

  exec("INSERT INTO plans (plan_id, name) VALUES ('plan_a', 'A')");
  ASSERT_EQ(BackfillPlanGroups(ctx_, *conn_, SystemTime()).value_or(-1), 1);
  // x_rev is part of the snapshot, so the comparison after the second run covers the revision of
  // each row and not just its group.
  const auto before = rows("SELECT plan_id, group_id, x_rev FROM plans");
  EXPECT_EQ(BackfillPlanGroups(ctx_, *conn_, SystemTime()).value_or(-1), 0);
  EXPECT_EQ(rows("SELECT plan_id, group_id, x_rev FROM plans"), before);
  EXPECT_EQ(rows("SELECT group_id FROM plan_groups").size(), 2u);
  EXPECT_EQ(rows("SELECT event_type FROM events").size(), 1u);
}

// "Shop " with type "cname" normalises to z1|shop|CNAME, the same key as rec_late. rec_old was
// created at 100 against 300, so it gets the key although it was inserted later. Type and zone are
// part of the key, so rec_other_type and rec_other_zone do not compete with them.
TEST_F(BackfillDbTest, DNSRecordsGetTheirKeysTheOldestOfANameKeepingIt) {
  struct Row {
    const char *id, *zone, *name, *rtype;
    int64_t created;
  };
  // Written out of age order: the table's order is not the ledger's.
  const Row rows_in[] = {
      {"rec_late", "z1", "shop", "CNAME", 300},  {"rec_old", "z1", "Shop ", "cname", 100},
      {"rec_tie_a", "z1", "www", "A", 200},      {"rec_tie_b", "z1", "www", "A", 200},
      {"rec_other_type", "z1", "shop", "A", 400}, {"rec_other_zone", "z2", "shop", "CNAME", 500},
      {"rec_keyed", "z1", "api", "TXT", 50},
  };
  for (const Row& r : rows_in) {
    exec(Format("INSERT INTO dns_records (record_id, zone_id, name, rtype, created) VALUES (%s,%s,%s,%s,%d)",
                dovrindb::Lit(r.id), dovrindb::Lit(r.zone), dovrindb::Lit(r.name), dovrindb::Lit(r.rtype),
                r.created));
  }
  // This record has its key before the step runs; the step must pass over it and not count it.
  exec("INSERT INTO dns_record_keys (rec_key, record_id) VALUES ('z1|api|TXT', 'rec_keyed')");

  auto added = BackfillDNSRecordKeys(ctx_, *conn_);
  ASSERT_TRUE(added.ok()) << added.error().message();
  // Of seven records one is keyed already and two lose to another record, rec_late by age and
  // rec_tie_b by table order at the same time of 200. That leaves four.
  EXPECT_EQ(*added, 4);
  const std::map<std::string, std::string> want = {
      {"z1|api|TXT", "rec_keyed"},       {"z1|shop|CNAME", "rec_old"},
      {"z1|www|A", "rec_tie_a"},         {"z1|shop|A", "rec_other_type"},
      {"z2|shop|CNAME", "rec_other_zone"},
  };
  EXPECT_EQ(pairs("SELECT rec_key, record_id FROM dns_record_keys"), want);

  // rec_late and rec_tie_b still have no key and are tried again, but the keys they would get are
  // taken.
  auto again = BackfillDNSRecordKeys(ctx_, *conn_);
  ASSERT_TRUE(again.ok()) << again.error().message();
  EXPECT_EQ(*again, 0);
  EXPECT_EQ(pairs("SELECT rec_key, record_id FROM dns_record_keys"), want);
}

// In resources of type "file" the step replaces content_b64 with the marker content_from_desired,
// under source_resources and target_resources alike. Other resource types keep their content, as
// do other parts of the detail.
TEST_F(BackfillDbTest, MigrationDetailsLoseFileContents) {
  // The ordered variant keeps keys in the order written here, which makes the stored text
  // predictable.
  nlohmann::ordered_json secret = {
      {"source", {{"inst_id", "ins_1"}}},
      {"source_resources",
       {{{"rtype", "file"}, {"rkey", "tls"}, {"spec", {{"path", "/etc/k.pem"}, {"content_b64", "c2VjcmV0"}}}},
        {{"rtype", "systemd-unit"}, {"rkey", "svc"}, {"spec", {{"content_b64", "bm90IGEgZmlsZQ=="}}}}}},
      {"target_resources", {{{"rtype", "file"}, {"rkey", "cfg"}, {"spec", {{"content_b64", "eA=="}}}}}},
  };
  const std::string clean =
      R"({"source_resources":[{"rtype":"file","rkey":"a","spec":{"content_from_desired":true}}]})";
  exec("INSERT INTO cloud_migrations (migration_id, sub_id, detail) VALUES ('mig_1','sub_1'," +
       dovrindb::Lit(secret.dump()) + ")");
  exec("INSERT INTO cloud_migrations (migration_id, sub_id, detail) VALUES ('mig_2','sub_2'," + dovrindb::Lit(clean) +
       ")");
  // A detail that does not parse must neither fail the step nor be changed, since the loop below
  // asserts success with this row present.
  exec("INSERT INTO cloud_migrations (migration_id, sub_id, detail) VALUES ('mig_3','sub_3','{not json')");
  for (int run = 0; run < 2; ++run) ASSERT_TRUE(stripMigrationSecrets(ctx_, *conn_).ok());
  auto got = pairs("SELECT migration_id, detail FROM cloud_migrations");
  auto stripped = nlohmann::ordered_json::parse(got["mig_1"]);
  // path stays in the spec; only the content gives way to the marker.
  EXPECT_EQ(stripped["source_resources"][0]["spec"],
            nlohmann::ordered_json({{"path", "/etc/k.pem"}, {"content_from_desired", true}}));
  EXPECT_EQ(stripped["source_resources"][1], secret["source_resources"][1]);  // not a file
  EXPECT_EQ(stripped["target_resources"][0]["spec"], nlohmann::ordered_json({{"content_from_desired", true}}));
  EXPECT_EQ(stripped["source"], secret["source"]);
  // A detail with nothing to strip comes back as the same text.
  EXPECT_EQ(got["mig_2"], clean);
  EXPECT_EQ(got["mig_3"], "{not json");
}

}  // namespace
}  // namespace quarnel::store
