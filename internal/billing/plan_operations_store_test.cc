/*
 * Checks the plan change rows against a database: what the insert writes must read back as the
 * same record, and open rows are listed, released and completed. Row gives the decoded record and
 * StoredKeys the raw resource_keys text of the same row, so a list that merely reads empty can be
 * told from one stored empty. The statements that the tested functions return are run through the
 * fixture.
 */
#include "billing/plan_operations_store.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "base/format.h"
#include "billing/testing_credit.h"
#include "dovrin-db-clients/literal.h"
#include "store/cells.h"

namespace quarnel::billing {
namespace {

using dovrindb::Lit;

class PlanOperationsTest : public testing::LedgerDbTest {
 protected:
  // A read error is recorded as a test failure and then comes back as an empty optional, like a
  // missing row.
  std::optional<PlanOperation> Row(const std::string& key) {
    auto row = planOperationRow(ctx_, conn(), key);
    EXPECT_TRUE(row.ok()) << row.error().message();
    return row.ok() ? *row : std::nullopt;
  }
  // A row of subscription sub_1 drafted on invoice_id.
  static PlanOperation Open(const std::string& key, const std::string& invoice_id, bool done) {
    PlanOperation op;
    op.Key = key;
    op.SubID = "sub_1";
    op.InvoiceID = invoice_id;
    op.Done = done;
    return op;
  }
  std::string StoredKeys(const std::string& key) {
    auto rs = conn().Query(ctx_, "SELECT resource_keys FROM plan_change_operations WHERE operation_key=" + Lit(key));
    if (!rs.ok() || rs->Rows.empty() || rs->Rows[0].empty()) return "<none>";
    return store::cellText(rs->Rows[0][0]);
  }
};

// The change writes the row and the completion and recovery read it back:
// both halves must see one record.
TEST_F(PlanOperationsTest, RowReadsBackAsTheChangeWroteIt) {
  struct Case {
    const char* name;
    std::string invoice;
    bool done;
    std::vector<std::string> keys;
    const char* overwrite;  // a stored resource_keys text put in place after the insert; null: none
    std::vector<std::string> want_keys;
    const char* want_stored;
  } cases[] = {
      {"no resource keys", "inv_1", false, {}, nullptr, {}, "[]"},
      {"done without an invoice", "", true, {}, nullptr, {}, "[]"},
      {"resource keys", "inv_2", false, {"disk", "ip"}, nullptr, {"disk", "ip"}, "[\"disk\",\"ip\"]"},
      {"an object", "inv_3", false, {}, "{\"disk\":1}", {}, "{\"disk\":1}"},
      {"a list of numbers", "inv_4", false, {}, "[1,2]", {}, "[1,2]"},
      {"not JSON", "inv_5", false, {}, "disk", {}, "disk"},
  };
  // The rows of earlier cases stay in the table, so the counter gives each case a key of its own;
  // a repeated key would fail the insert.
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PlanOperation op;
    op.Key = Format("plan:sub_1:req_%d", n++);
    op.SubID = "sub_1";
    op.TargetPlan = "plan_b";
    op.InvoiceID = c.invoice;
    // The quote in the name shows that text is escaped on its way into the statement.
    op.Actor = "o'brien";
    op.ResourceKeys = c.keys;
    op.Done = c.done;
    op.Created = 7;
    Exec(planChangeOperationInsert(op));
    // The insert can only write a list of texts, so any other shape has to be put in afterwards.
    if (c.overwrite != nullptr) {
      Exec(Format("UPDATE plan_change_operations SET resource_keys=%s WHERE operation_key=%s", Lit(c.overwrite),
                  Lit(op.Key)));
    }
    EXPECT_EQ(StoredKeys(op.Key), c.want_stored);

    std::optional<PlanOperation> got = Row(op.Key);
    ASSERT_TRUE(got.has_value());
    EXPECT_FALSE(got->Xid.empty());
    EXPECT_GT(got->Rev, 0);
    // The insert names neither Xid nor Rev, so both are copied from the row read; every other
    // field must equal what was inserted or, for the keys, what the case expects.
    PlanOperation want = op;
    want.Xid = got->Xid;
    want.Rev = got->Rev;
    want.ResourceKeys = c.want_keys;
    EXPECT_EQ(*got, want);
  }
}

TEST_F(PlanOperationsTest, OpenRowsAndTheirRelease) {
  Exec(planChangeOperationInsert(Open("plan:sub_1:a", "inv_1", false)));
  Exec(planChangeOperationInsert(Open("plan:sub_1:b", "inv_1", true)));
  Exec(planChangeOperationInsert(Open("plan:sub_1:c", "inv_2", false)));
  EXPECT_FALSE(Row("plan:sub_1:none").has_value());

  auto open = openOperationKeys(ctx_, conn());
  ASSERT_TRUE(open.ok()) << open.error().message();
  // Row b is already done and is left out.
  EXPECT_EQ(*open, (std::vector<std::string>{"plan:sub_1:a", "plan:sub_1:c"}));

  auto releases = planChangeReleases(ctx_, conn(), "inv_1");
  ASSERT_TRUE(releases.ok()) << releases.error().message();
  // Only row a is both open and on inv_1: b shares the invoice but is done, and c waits on inv_2.
  ASSERT_EQ(releases->size(), 1u);
  ASSERT_TRUE(Run(*releases).ok());
  EXPECT_TRUE(Row("plan:sub_1:a")->Done);

  std::optional<PlanOperation> c = Row("plan:sub_1:c");
  ASSERT_TRUE(c.has_value());
  ASSERT_TRUE(Run({operationDoneUpdate(*c)}).ok());
  EXPECT_TRUE(Row("plan:sub_1:c")->Done);
  // The guard is the revision read: a second update from the same read loses.
  EXPECT_FALSE(Run({operationDoneUpdate(*c)}).ok());
}

}  // namespace
}  // namespace quarnel::billing
