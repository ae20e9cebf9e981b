// A migrated database with subscriptions and invoices written the way the
// drafter writes them (the invoice builders), for the invoicing store tests
// only. Used from the test's thread.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "base/format.h"
#include "billing/invoices_store.h"
#include "billing/lines.h"
#include "dovrin-db-clients/literal.h"
#include "invoicing/invoice_ops_store.h"
#include "testing/engine_db.h"

namespace quarnel::invoicing::testing {

// A usage line and an extra line of `key`.
inline billing::InvoiceLine usageLine() { return {"core.nodes", "ent_1", "tariff_1", 2, 0, 50, 0, 100}; }
inline billing::InvoiceLine extraLine(std::string_view key, int64_t amount = 100) {
  return billing::extraInvoiceLine({std::string(key), 1, amount, amount});
}

class InvoicesDbTest : public quarnel::testing::StoreDbTest {
 protected:
  InvoiceOpsStore ops() const { return InvoiceOpsStore(*st_); }

  void Exec(const std::string& stmt) {
    Error err = conn().Exec(ctx_, stmt);
    ASSERT_TRUE(err.ok()) << err.message() << "\n" << stmt;
  }
  // An active subscription with its billing clock as given.
  void Sub(const std::string& id, int64_t billed_through = 0, int64_t billed_from = 0, int64_t anchor = 0) {
    Exec(Format("INSERT INTO subscriptions (sub_id, owner_org, status, updated, billed_through_ms, billed_from_ms, "
                "billing_anchor_ms) VALUES (%s,'org_owner','active',0,%d,%d,%d)",
                dovrindb::Lit(id), billed_through, billed_from, anchor));
  }
  // A draft with its lines in one batch, then `status` when another; the
  // invoice's id.
  std::string Invoice(const std::string& sub, int64_t start, int64_t end,
                      const std::vector<billing::InvoiceLine>& lines, std::string_view status = billing::kInvoiceDraft) {
    billing::RowInsert inv = billing::invoiceInsert(sub, billing::kCurrency, start, end, 100, 1);
    std::vector<std::string> stmts = {inv.Statement};
    for (const billing::InvoiceLine& l : lines) stmts.push_back(billing::invoiceLineInsert(inv.ID, l, 1).Statement);
    Error err = conn().Atomic(ctx_, stmts);
    EXPECT_TRUE(err.ok()) << err.message();
    if (status != billing::kInvoiceDraft) {
      Exec(Format("UPDATE invoices SET status=%s WHERE invoice_id=%s", dovrindb::Lit(status), dovrindb::Lit(inv.ID)));
    }
    return inv.ID;
  }
  void Operation(const InvoiceOperation& op) { Exec(invoiceOperationInsert(op)); }
};

}  // namespace quarnel::invoicing::testing
