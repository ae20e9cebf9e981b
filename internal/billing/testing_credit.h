// A migrated database with organisations, subscriptions and ledger rows
// written straight into it, for the ledger and credit tests. For the billing
// tests only.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "base/format.h"
#include "billing/ledger_store.h"
#include "billing/lines.h"
#include "dovrin-db-clients/literal.h"
#include "store/store.h"
#include "testing/engine_db.h"

namespace quarnel::billing::testing {

// Org and Sub write raw SQL rows, while Ledger builds its row with ledgerInsert. The connection,
// context, clock and store all come from the base fixture.
class LedgerDbTest : public quarnel::testing::StoreDbTest {
 protected:
  void Exec(const std::string& stmt) {
    Error err = conn().Exec(ctx_, stmt);
    // ASSERT_TRUE leaves only this helper, so the calling test runs on after a failed statement,
    // already marked as failed.
    ASSERT_TRUE(err.ok()) << err.message() << "\n" << stmt;
  }
  void Org(const std::string& id, const std::string& mode = "prepaid", int64_t limit = 0, bool set = false,
           const std::string& status = "active") {
    // The id doubles as the name, and both timestamps are 0.
    Exec(Format("INSERT INTO organizations (org_id, name, kind, status, created, updated, credit_mode, "
                "credit_limit_minor, credit_policy_set) VALUES (%s,%s,'customer',%s,0,0,%s,%d,%d)",
                dovrindb::Lit(id), dovrindb::Lit(id), dovrindb::Lit(status), dovrindb::Lit(mode), limit,
                set ? 1 : 0));
  }
  void Sub(const std::string& id, const std::string& owner, const std::string& payer = "") {
    // Plan, revision, status and the billed flag are fixed; a test varies only the id, the owner
    // and the payer.
    Exec(Format("INSERT INTO subscriptions (sub_id, owner_org, payer_org, plan_id, plan_revision, status, billed) "
                "VALUES (%s,%s,%s,'plan_1',1,'active',1)",
                dovrindb::Lit(id), dovrindb::Lit(owner), dovrindb::Lit(payer)));
  }
  void Ledger(const std::string& org, const std::string& sub, std::string_view kind, int64_t amount) {
    // The reference is "ref" in every row, so a test cannot tell rows apart by it.
    Exec(ledgerInsert(LedgerEntry{sub, std::string(kind), "ref", amount, std::string(kCurrency), org, std::nullopt},
                      clock_));
  }
  // Runs a batch on the fixture's store.
  Error Run(const std::vector<std::string>& stmts) {
    // Returns the error instead of asserting, so a test can expect a batch to fail.
    return st_->WithConn(ctx_, [&](dovrindb::Conn& c) { return c.Atomic(ctx_, stmts); });
  }
};

}  // namespace quarnel::billing::testing
