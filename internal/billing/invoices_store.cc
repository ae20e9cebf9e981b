/*
 * Turns rows of invoices, invoice_lines and organizations into structs and builds the insert text
 * for new invoices and lines. The two invoice readers share one column list and one row scanner,
 * so a column's place in the list fixes its cell offset. Parties travel as JSON text:
 * invoiceParties writes it from the current organisations, the scanner decodes it into BilledTo
 * and ServiceFor, and ApplyFrozenParties then copies names and ids to the view fields. Query
 * errors go straight back to the caller, while rows with too few cells are skipped.
 */
#include "billing/invoices_store.h"

#include "accounts/store.h"
#include "base/format.h"
#include "base/random.h"
#include "dovrin-db-clients/literal.h"
#include "store/cells.h"
#include "store/errors.h"
#include "store/store.h"

namespace quarnel::billing {

namespace {

using dovrindb::AsInt64;
using dovrindb::Lit;
using store::cellText;

// The invoice columns a reader needs, then the two it takes when carried.
constexpr std::string_view kInvoiceColumns =
    "invoice_id, sub_id, currency, status, period_start, period_end, total_minor, due_ms, created, issued_ms, "
    "party_json";
// Counts invoice_id through created, offsets 0 to 8. Offsets 9 and 10, issued_ms and party_json,
// are tested one by one in scanInvoice. Reordering kInvoiceColumns means changing those offsets
// too.
constexpr size_t kInvoiceCellsNeeded = 9;

// The invoice of kInvoiceColumns starting at cell `at`; none for a row
// without the needed cells.
std::optional<Invoice> scanInvoice(const dovrindb::Row& r, size_t at) {
  // Counted from `at`: with at = 2, as invoiceRow passes, a row needs 11 cells; with at = 0 it
  // needs 9.
  if (r.size() < at + kInvoiceCellsNeeded) return std::nullopt;
  Invoice inv;
  inv.InvoiceID = cellText(r[at]);
  inv.SubID = cellText(r[at + 1]);
  inv.Currency = cellText(r[at + 2]);
  inv.Status = cellText(r[at + 3]);
  inv.PeriodStart = AsInt64(r[at + 4]);
  inv.PeriodEnd = AsInt64(r[at + 5]);
  inv.TotalMinor = AsInt64(r[at + 6]);
  inv.DueMs = AsInt64(r[at + 7]);
  inv.Created = AsInt64(r[at + 8]);
  if (r.size() > at + 9) inv.IssuedMs = AsInt64(r[at + 9]);
  // Fills the party structs but not PayerOrg or OwnerOrg; a caller that wants those runs
  // ApplyFrozenParties afterwards.
  if (r.size() > at + 10) applyPartyJSON(inv, cellText(r[at + 10]));
  return inv;
}

}  // namespace

void Invoice::ApplyFrozenParties() {
  // Leaving before the first assignment keeps organisation fields that a view has already filled.
  if (!BilledTo) return;
  PayerOrg = BilledTo->OrgID;
  PayerOrgName = BilledTo->Name;
  const InvoiceParty& owner = ServiceFor ? *ServiceFor : *BilledTo;
  OwnerOrg = owner.OrgID;
  OwnerOrgName = owner.Name;
}

InvoiceLine extraInvoiceLine(const ExtraLine& x) {
  InvoiceLine l;
  l.ResourceKey = x.Key;
  l.TariffID = std::string(kTariffPlan);
  l.Qty = x.Qty;
  l.UnitPriceMinor = x.UnitMinor;
  // Not recomputed from quantity and price: 2 at 150 with an amount of 299 stays 299.
  l.AmountMinor = x.Amount;
  return l;
}

void applyPartyJSON(Invoice& inv, std::string_view party_json) {
  if (party_json.empty()) return;
  // Decoding into a local keeps a half-read text from reaching the invoice.
  InvoiceParties p;
  if (json::Decode(party_json, p) || p.BilledTo.OrgID.empty()) return;
  // Both are replaced together, so a text without service_for clears a ServiceFor set earlier.
  inv.BilledTo = std::move(p.BilledTo);
  inv.ServiceFor = std::move(p.ServiceFor);
}

Result<std::optional<Invoice>> invoiceRow(const Context& ctx, dovrindb::Conn& c, std::string_view invoice_id) {
  // xid and x_rev come first, which is why the invoice columns are scanned from cell 2.
  auto rs = c.Query(ctx, Format("SELECT xid, x_rev, %s FROM invoices WHERE invoice_id=%s", kInvoiceColumns,
                                Lit(invoice_id)));
  if (!rs.ok()) return rs.error();
  for (const dovrindb::Row& r : rs->Rows) {
    std::optional<Invoice> inv = scanInvoice(r, 2);
    if (!inv) continue;
    inv->ID = cellText(r[0]);
    inv->Rev = AsInt64(r[1]);
    return inv;
  }
  // Reached for no rows and for rows that were all too short; the caller can't tell the two apart.
  return std::optional<Invoice>();
}

Result<std::vector<Invoice>> subscriptionInvoices(const Context& ctx, dovrindb::Conn& c, std::string_view sub_id) {
  auto rs = c.Query(ctx, Format("SELECT %s FROM invoices WHERE sub_id=%s", kInvoiceColumns, Lit(sub_id)));
  if (!rs.ok()) return rs.error();
  std::vector<Invoice> out;
  for (const dovrindb::Row& r : rs->Rows) {
    std::optional<Invoice> inv = scanInvoice(r, 0);
    if (!inv) continue;
    inv->ApplyFrozenParties();
    out.push_back(std::move(*inv));
  }
  return out;
}

Result<std::vector<InvoiceLine>> invoiceLines(const Context& ctx, dovrindb::Conn& c, std::string_view invoice_id) {
  auto rs = c.Query(ctx, "SELECT resource_key, ent_id, tariff_id, qty, flat_minor, unit_price_minor, included_qty, "
                         "amount_minor FROM invoice_lines WHERE invoice_id=" + Lit(invoice_id));
  if (!rs.ok()) return rs.error();
  std::vector<InvoiceLine> out;
  for (const dovrindb::Row& r : rs->Rows) {
    if (r.size() < 8) continue;
    out.push_back({cellText(r[0]), cellText(r[1]), cellText(r[2]), AsInt64(r[3]), AsInt64(r[4]), AsInt64(r[5]),
                   AsInt64(r[6]), AsInt64(r[7])});
  }
  return out;
}

Result<InvoiceParty> orgParty(const Context& ctx, dovrindb::Conn& c, std::string_view org_id) {
  InvoiceParty p;
  p.OrgID = std::string(org_id);
  auto rs = c.Query(ctx, "SELECT name, tax_identity FROM organizations WHERE org_id=" + Lit(org_id));
  if (!rs.ok()) return rs.error();
  // A missing organisation still yields a usable party, so an invoice can name it by id.
  if (rs->Rows.empty() || rs->Rows[0].size() < 2) return p;
  p.Name = cellText(rs->Rows[0][0]);
  // When nothing is parsed from tax_identity, the id and name stand and the four billing fields
  // stay empty.
  if (auto b = accounts::parseOrgBilling(cellText(rs->Rows[0][1]))) {
    p.LegalName = std::move(b->LegalName);
    p.TaxID = std::move(b->TaxID);
    p.Address = std::move(b->Address);
    p.Country = std::move(b->Country);
  }
  return p;
}

Result<std::string> invoiceParties(const Context& ctx, dovrindb::Conn& c, std::string_view sub_id) {
  // The two lookups report a missing subscription differently, one by error and one by Found; both
  // end in this one message. %w keeps the sentinel visible to Is.
  auto missing = [&] { return Errorf("%w: %s", store::ErrNoSuchSubscription, sub_id); };
  auto payer = accounts::payerOrgOf(ctx, c, sub_id);
  if (!payer.ok()) return Is(payer.error(), store::ErrNoSuchSubscription) ? missing() : payer.error();
  auto info = accounts::subInfo(ctx, c, sub_id);
  if (!info.ok()) return info.error();
  if (!info->Found) return missing();
  InvoiceParties parties;
  auto billed = orgParty(ctx, c, *payer);
  if (!billed.ok()) return billed.error();
  parties.BilledTo = std::move(*billed);
  // An owner that pays for itself is left out, and readers take a missing service-for party to
  // mean the payer.
  if (info->OwnerOrg != *payer) {
    auto served = orgParty(ctx, c, info->OwnerOrg);
    if (!served.ok()) return served.error();
    parties.ServiceFor = std::move(*served);
  }
  return json::Encode(parties);
}

RowInsert invoiceInsert(std::string_view sub_id, std::string_view currency, int64_t period_start,
                        int64_t period_end, int64_t total_minor, int64_t now) {
  // Made before the insert runs, so line inserts of the same batch can refer to it.
  std::string id = "inv_" + randHex(10);
  // issued_ms is a literal 0, which InvoiceDate treats as not issued, so the draft is dated by
  // created. created and updated both start at now.
  std::string stmt = Format(
      "INSERT INTO invoices (invoice_id, sub_id, currency, status, period_start, period_end, total_minor, "
      "issued_ms, created, updated) VALUES (%s,%s,%s,%s,%d,%d,%d,0,%d,%d)",
      Lit(id), Lit(sub_id), Lit(currency), Lit(kInvoiceDraft), period_start, period_end, total_minor, now, now);
  return {std::move(id), std::move(stmt)};
}

RowInsert invoiceLineInsert(std::string_view invoice_id, const InvoiceLine& line, int64_t now) {
  std::string id = "line_" + randHex(10);
  // The arguments follow the column list by position: five text values through Lit, then six
  // integers. Two swapped integers would still make a valid statement.
  std::string stmt = Format(
      "INSERT INTO invoice_lines (line_id, invoice_id, resource_key, ent_id, tariff_id, qty, flat_minor, "
      "unit_price_minor, included_qty, amount_minor, created) VALUES (%s,%s,%s,%s,%s,%d,%d,%d,%d,%d,%d)",
      Lit(id), Lit(invoice_id), Lit(line.ResourceKey), Lit(line.EntID), Lit(line.TariffID), line.Qty,
      line.FlatMinor, line.UnitPriceMinor, line.IncludedQty, line.AmountMinor, now);
  return {std::move(id), std::move(stmt)};
}

Result<std::vector<Invoice>> InvoiceStore::SubscriptionInvoices(const Context& ctx, std::string_view sub_id) const {
  return st_.WithConn(ctx, [&](dovrindb::Conn& c) { return subscriptionInvoices(ctx, c, sub_id); });
}

}  // namespace quarnel::billing
