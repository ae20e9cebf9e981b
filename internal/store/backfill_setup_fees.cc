// Revision 84: subscriptions billed before setup fees were tracked count as
// having had theirs, so they are never charged one late.
#include "dovrin-db-clients/literal.h"
#include "store/cells.h"
#include "store/data_steps.h"

namespace quarnel::store {

namespace {

struct SetupHistory {
  bool billed = false;      // an issued or paid invoice above zero
  bool setup_line = false;  // any invoice with a "plan.setup" line
};

// Reads the subscription's invoices and looks up the lines of each until a setup line is found.
// The two flags are independent: an issued invoice of 500 sets billed, while a setup line counts
// whatever its invoice's status or total. No invoices leaves both false.
Result<SetupHistory> setupHistory(const Context& ctx, dovrindb::Conn& c, const std::string& sub_id) {
  auto invoices =
      c.Query(ctx, "SELECT invoice_id, status, total_minor FROM invoices WHERE sub_id=" + dovrindb::Lit(sub_id));
  if (!invoices.ok()) return invoices.error();
  SetupHistory h;
  for (const auto& inv : invoices->Rows) {
    if (inv.size() < 3) continue;
    const std::string status = cellText(inv[1]);
    if ((status == "issued" || status == "paid") && dovrindb::AsInt64(inv[2]) > 0) h.billed = true;
    // Must stay below the billed check: a later invoice can still set billed after the setup line
    // is known. It also keeps the assignment below from turning a true flag back to false.
    if (h.setup_line) continue;
    auto lines =
        c.Query(ctx, "SELECT resource_key FROM invoice_lines WHERE invoice_id=" + dovrindb::Lit(cellText(inv[0])) +
                         " AND resource_key='plan.setup'");
    if (!lines.ok()) return lines.error();
    h.setup_line = !lines->Rows.empty();
  }
  return h;
}

}  // namespace

Error grandfatherSetupFees(const Context& ctx, dovrindb::Conn& conn) {
  return onConn(conn, [&](dovrindb::Conn& c) -> Error {
    auto subs = c.Query(ctx, "SELECT xid,x_rev,sub_id FROM subscriptions");
    if (!subs.ok()) return subs.error();
    for (const auto& row : subs->Rows) {
      if (row.size() < 3) continue;
      auto h = setupHistory(ctx, c, cellText(row[2]));
      if (!h.ok()) return h.error();
      // Without a billed invoice the fee may still be due; with a setup line the invoices already
      // show it.
      if (!h->billed || h->setup_line) continue;
      // The x_rev guard matches the row only at the revision read above.
      Error err = c.Atomic(ctx, {Format("UPDATE subscriptions SET setup_claimed=1 WHERE xid=%s AND x_rev=%d",
                                        dovrindb::Lit(cellText(row[0])), dovrindb::AsInt64(row[1]))});
      if (err) return err;
    }
    return Error();
  });
}

}  // namespace quarnel::store
