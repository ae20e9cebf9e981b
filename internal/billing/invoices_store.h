// Invoice records: the invoice with its frozen billed-to and service-for
// parties, its lines, the readers of the invoices table and the inserts the
// drafter batches. The readers take the caller's connection, so that an
// issue or a view runs them inside its own reads; InvoiceStore runs them on
// the store's connections. Nothing here updates or deletes a line.
// Stateless; safe from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "billing/lines.h"
#include "dovrin-db-clients/dovrindb.h"

namespace quarnel::store {
class Store;
}

namespace quarnel::billing {

inline constexpr std::string_view kInvoiceDraft = "draft";
inline constexpr std::string_view kInvoiceIssued = "issued";
inline constexpr std::string_view kInvoicePaid = "paid";
inline constexpr std::string_view kInvoiceVoided = "voided";
inline constexpr std::string_view kInvoiceRefunded = "refunded";

// One organisation as an invoice names it, frozen when the invoice leaves
// draft: later renames and purges leave it as it was.
struct InvoiceParty {
  std::string OrgID;
  std::string Name;  // empty when the organisation's row was missing
  std::string LegalName;
  std::string TaxID;
  std::string Address;
  std::string Country;

  friend bool operator==(const InvoiceParty&, const InvoiceParty&) = default;
};

template <class F>
void JsonFields(F& f, InvoiceParty& p) {
  f("org_id", p.OrgID);
  f("name", p.Name);
  f("legal_name", p.LegalName, json::kOmitEmpty);
  f("tax_id", p.TaxID, json::kOmitEmpty);
  f("address", p.Address, json::kOmitEmpty);
  f("country", p.Country, json::kOmitEmpty);
}

// The party_json record: the payer, and the owner when it is another
// organisation.
struct InvoiceParties {
  InvoiceParty BilledTo;
  std::optional<InvoiceParty> ServiceFor;
};

template <class F>
void JsonFields(F& f, InvoiceParties& p) {
  f("billed_to", p.BilledTo);
  f("service_for", p.ServiceFor, json::kOmitEmpty);
}

// The invoice date of an invoice with these two times, for readers that
// hold no Invoice.
inline int64_t invoiceDate(int64_t issued_ms, int64_t created) { return issued_ms > 0 ? issued_ms : created; }

struct Invoice {
  std::string ID;  // the row's xid, for guarded updates
  int64_t Rev = 0;
  std::string InvoiceID;
  std::string SubID;
  std::string Currency;
  std::string Status;
  int64_t PeriodStart = 0;  // inclusive
  int64_t PeriodEnd = 0;    // exclusive
  int64_t TotalMinor = 0;   // negative for a credit note
  int64_t DueMs = 0;
  int64_t IssuedMs = 0;
  int64_t Created = 0;
  // Filled by the views or, for the organisations, from the frozen parties.
  std::string PlanName;
  std::string OwnerOrg;
  std::string PayerOrg;
  std::string OwnerOrgName;
  std::string PayerOrgName;
  std::optional<InvoiceParty> BilledTo;
  std::optional<InvoiceParty> ServiceFor;

  // The date of lists and time windows: the issue time once issued, else
  // the drafting time.
  int64_t InvoiceDate() const { return invoiceDate(IssuedMs, Created); }
  // Payer and owner from the frozen parties (the owner is the payer without
  // a service-for party); nothing without a billed-to party.
  void ApplyFrozenParties();
};

// ID and Rev are never written.
template <class F>
void JsonFields(F& f, Invoice& i) {
  f("invoice_id", i.InvoiceID);
  f("sub_id", i.SubID);
  f("currency", i.Currency);
  f("status", i.Status);
  f("period_start", i.PeriodStart);
  f("period_end", i.PeriodEnd);
  f("total_minor", i.TotalMinor);
  f("due_ms", i.DueMs, json::kOmitEmpty);
  f("issued_ms", i.IssuedMs, json::kOmitEmpty);
  f("created", i.Created, json::kOmitEmpty);
  f("plan_name", i.PlanName, json::kOmitEmpty);
  f("owner_org", i.OwnerOrg, json::kOmitEmpty);
  f("payer_org", i.PayerOrg, json::kOmitEmpty);
  f("owner_org_name", i.OwnerOrgName, json::kOmitEmpty);
  f("payer_org_name", i.PayerOrgName, json::kOmitEmpty);
  f("billed_to", i.BilledTo, json::kOmitEmpty);
  f("service_for", i.ServiceFor, json::kOmitEmpty);
}

struct InvoiceLine {
  std::string ResourceKey;
  std::string EntID;
  std::string TariffID;  // kTariffPlan for an extra line
  int64_t Qty = 0;
  int64_t FlatMinor = 0;
  int64_t UnitPriceMinor = 0;
  int64_t IncludedQty = 0;
  int64_t AmountMinor = 0;
};

template <class F>
void JsonFields(F& f, InvoiceLine& l) {
  f("resource_key", l.ResourceKey);
  f("ent_id", l.EntID);
  f("tariff_id", l.TariffID);
  f("qty", l.Qty);
  f("flat_minor", l.FlatMinor);
  f("unit_price_minor", l.UnitPriceMinor);
  f("included_qty", l.IncludedQty);
  f("amount_minor", l.AmountMinor);
}

// The line an extra line is stored as: no entitlement, tariff kTariffPlan,
// the amount as given.
InvoiceLine extraInvoiceLine(const ExtraLine& x);

// Sets BilledTo and ServiceFor from party_json; leaves both as they were
// for empty or undecodable text and for a billed-to party without an id.
// Never fails.
void applyPartyJSON(Invoice& inv, std::string_view party_json);

// Readers on the caller's connection; database errors come back unchanged.
// The invoice of invoice_id with its frozen parties, none for a missing row;
// the view fields stay empty.
Result<std::optional<Invoice>> invoiceRow(const Context& ctx, dovrindb::Conn& c, std::string_view invoice_id);
// Every invoice of the subscription in the database's order, frozen parties
// applied; without row identity.
Result<std::vector<Invoice>> subscriptionInvoices(const Context& ctx, dovrindb::Conn& c, std::string_view sub_id);
// The invoice's lines in the database's order; none for an unknown id.
Result<std::vector<InvoiceLine>> invoiceLines(const Context& ctx, dovrindb::Conn& c, std::string_view invoice_id);
// The organisation as a party: only the id (and an empty name) for a
// missing row; a failed read is an error.
Result<InvoiceParty> orgParty(const Context& ctx, dovrindb::Conn& c, std::string_view org_id);
// The party_json text of the subscription's organisations as they are now;
// store::ErrNoSuchSubscription (": " and the id) for a missing one.
Result<std::string> invoiceParties(const Context& ctx, dovrindb::Conn& c, std::string_view sub_id);

// The inserts a drafter sends in its batch; each makes a new id, which
// comes back beside the statement.
struct RowInsert {
  std::string ID;
  std::string Statement;
};
// A "draft" invoice, not issued, without due time or parties.
RowInsert invoiceInsert(std::string_view sub_id, std::string_view currency, int64_t period_start,
                        int64_t period_end, int64_t total_minor, int64_t now);
RowInsert invoiceLineInsert(std::string_view invoice_id, const InvoiceLine& line, int64_t now);

class InvoiceStore {
 public:
  explicit InvoiceStore(store::Store& st) : st_(st) {}

  Result<std::vector<Invoice>> SubscriptionInvoices(const Context& ctx, std::string_view sub_id) const;

 private:
  store::Store& st_;
};

}  // namespace quarnel::billing
