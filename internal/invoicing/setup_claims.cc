// The setup fee claim: a plan's setup fee is charged once per subscription,
// and the "plan.setup" line offered with every billed period stays only
// while none was ever charged. The drafted line is the record of the charge.
#include <algorithm>

#include "dovrin-db-clients/literal.h"
#include "invoicing/invoice_ops_store.h"
#include "store/store.h"

namespace quarnel::invoicing {

namespace {

bool isSetup(const billing::ExtraLine& l) { return l.Key == billing::kLinePlanSetup; }

Result<bool> hasSetupLine(const Context& ctx, dovrindb::Conn& c, std::string_view invoice_id) {
  auto lines = billing::invoiceLines(ctx, c, invoice_id);
  if (!lines.ok()) return lines.error();
  return std::any_of(lines->begin(), lines->end(),
                     [](const billing::InvoiceLine& l) { return l.ResourceKey == billing::kLinePlanSetup; });
}

// Voided and refunded invoices count too: a fee once charged is not
// offered again.
Result<bool> setupCharged(const Context& ctx, dovrindb::Conn& c, std::string_view sub_id) {
  auto claimed = setupAlreadyClaimed(ctx, c, sub_id);
  if (!claimed.ok() || *claimed) return claimed;
  auto invoices = billing::subscriptionInvoices(ctx, c, sub_id);
  if (!invoices.ok()) return invoices.error();
  for (const billing::Invoice& inv : *invoices) {
    auto has = hasSetupLine(ctx, c, inv.InvoiceID);
    if (!has.ok() || *has) return has;
  }
  return false;
}

}  // namespace

Result<bool> setupAlreadyClaimed(const Context& ctx, dovrindb::Conn& c, std::string_view sub_id) {
  auto rs = c.Query(ctx, "SELECT setup_claimed FROM subscriptions WHERE sub_id=" + dovrindb::Lit(sub_id));
  if (!rs.ok()) return rs.error();
  return rs->Rows.size() == 1 && !rs->Rows[0].empty() && dovrindb::AsInt64(rs->Rows[0][0]) == 1;
}

Result<std::vector<billing::ExtraLine>> claimSetupLines(const Context& ctx, dovrindb::Conn& c,
                                                        std::string_view sub_id,
                                                        const std::vector<billing::ExtraLine>& lines) {
  if (std::none_of(lines.begin(), lines.end(), isSetup)) return lines;
  auto charged = setupCharged(ctx, c, sub_id);
  if (!charged.ok()) return charged.error();
  std::vector<billing::ExtraLine> kept;
  bool drop_setup = *charged;  // at most one setup line survives
  for (const billing::ExtraLine& l : lines) {
    if (isSetup(l)) {
      if (drop_setup) continue;
      drop_setup = true;
    }
    kept.push_back(l);
  }
  return kept;
}

Result<std::vector<billing::ExtraLine>> InvoiceOpsStore::claimSetupLines(
    const Context& ctx, std::string_view sub_id, const std::vector<billing::ExtraLine>& lines) const {
  return st_.WithConn(ctx, [&](dovrindb::Conn& c) { return invoicing::claimSetupLines(ctx, c, sub_id, lines); });
}

Result<bool> InvoiceOpsStore::setupAlreadyClaimed(const Context& ctx, std::string_view sub_id) const {
  return st_.WithConn(ctx, [&](dovrindb::Conn& c) { return invoicing::setupAlreadyClaimed(ctx, c, sub_id); });
}

}  // namespace quarnel::invoicing
