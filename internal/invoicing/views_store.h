// The read side of billing: the console's invoice list, billing summary and
// payments list, an invoice with its lines, its money and its subscription's
// context, and the customer portal's billing page. Nothing here writes; each
// view is a sequence of separate reads, so one taken during changes may
// combine states from before and after a change. Database errors come back
// unchanged; names that cannot be read are empty. Sums are exact: one outside
// int64 is store::ErrInvalidPlanSpec. Stateless; safe from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "accounts/store.h"
#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "billing/invoices_store.h"

namespace quarnel::billing {
class CreditStore;
}
namespace quarnel::billing {
class InvoiceStore;
}
namespace quarnel::plans {
class PlanCatalogue;
}
namespace quarnel::store {
class Store;
}

namespace quarnel::invoicing {

// One money movement: a ledger entry, or a payments row (entry_id the
// payment id, note its method).
struct MoneyRow {
  std::string EntryID;
  std::string Kind;         // "payment", "refund" or "void"
  int64_t AmountMinor = 0;  // payments negative, refunds positive, voids as the ledger holds them
  std::string Currency;     // empty in an invoice's own money
  int64_t Created = 0;
  std::string Note;
  std::string OrgID;  // the payer; only in the payments list
  std::string OrgName;
  std::string SubID;
  std::string InvoiceID;
};

template <class F>
void JsonFields(F& f, MoneyRow& m) {
  f("entry_id", m.EntryID);
  f("kind", m.Kind);
  f("amount_minor", m.AmountMinor);
  f("currency", m.Currency);
  f("created", m.Created);
  f("note", m.Note, json::kOmitEmpty);
  f("org_id", m.OrgID, json::kOmitEmpty);
  f("org_name", m.OrgName, json::kOmitEmpty);
  f("sub_id", m.SubID, json::kOmitEmpty);
  f("invoice_id", m.InvoiceID, json::kOmitEmpty);
}

// Receivables, overdue amounts, wallet credit, money collected and drafts,
// in minor units of USD.
struct BillingSummary {
  int64_t OutstandingMinor = 0;
  int64_t OutstandingCount = 0;
  int64_t OverdueMinor = 0;
  int64_t OverdueCount = 0;
  int64_t CreditMinor = 0;  // positive wallet pools only, over all time
  int64_t CreditCount = 0;
  int64_t CollectedMinor = 0;  // payments not funded from the wallet, less refunds
  int64_t CollectedCount = 0;
  int64_t CollectedDays = 0;  // 30 for the default window, else 0
  int64_t DraftCount = 0;
  int64_t DraftMinor = 0;
  std::string Currency;
  int64_t OtherCurrencyCount = 0;  // invoices in the window not in USD
};

template <class F>
void JsonFields(F& f, BillingSummary& s) {
  f("outstanding_minor", s.OutstandingMinor);
  f("outstanding_count", s.OutstandingCount);
  f("overdue_minor", s.OverdueMinor);
  f("overdue_count", s.OverdueCount);
  f("credit_minor", s.CreditMinor);
  f("credit_count", s.CreditCount);
  f("collected_minor", s.CollectedMinor);
  f("collected_count", s.CollectedCount);
  f("collected_days", s.CollectedDays);
  f("draft_count", s.DraftCount);
  f("draft_minor", s.DraftMinor);
  f("currency", s.Currency);
  f("other_currency_count", s.OtherCurrencyCount, json::kOmitEmpty);
}

// An invoice as the portal lists it, with its plan_name.
using PortalInvoice = billing::Invoice;

// An organisation's billing page. The store fills the credit figures and
// the invoices; the portal handler adds the billing identity and whether
// the viewer may edit it.
struct PortalBillingView {
  int64_t BalanceMinor = 0;  // positive: owed by the organisation
  int64_t CreditLimitMinor = 0;
  std::string CreditMode;
  int64_t ReservedMinor = 0;
  std::optional<int64_t> AvailableCreditMinor;  // null in "unlimited" mode
  std::vector<PortalInvoice> Invoices;          // [] when none
  std::optional<accounts::OrgBilling> Billing;
  bool CanEditBilling = false;
};

template <class F>
void JsonFields(F& f, PortalBillingView& v) {
  f("balance_minor", v.BalanceMinor);
  f("credit_limit_minor", v.CreditLimitMinor);
  f("credit_mode", v.CreditMode);
  f("reserved_minor", v.ReservedMinor);
  f("available_credit_minor", v.AvailableCreditMinor);
  f("invoices", v.Invoices);
  f("billing", v.Billing, json::kOmitEmpty);
  f("can_edit_billing", v.CanEditBilling);
}

// What ListInvoices keeps and how it orders and pages it. Every member has
// a default, so that callers name only what they set.
struct InvoiceQuery {
  int64_t Limit = 0;        // 0 or below: everything from the offset on
  int64_t Offset = 0;       // below 0 counts as 0
  std::string Status{};     // compared exactly; empty: any
  int64_t From = 0;         // invoice date, inclusive; 0 or below: open
  int64_t To = 0;           // exclusive; 0 or below: open
  std::string SortKey{};    // "total", "period", "status", "created" or "invoice"; any other: newest first
  std::string Direction{};  // "asc" or "desc"; any other: "created" and "period" newest first, the rest ascending
};

struct InvoicePage {
  std::vector<billing::Invoice> Items;  // with their parties and names
  int64_t Total = 0;                    // matching, before paging
};

struct MoneyPage {
  std::vector<MoneyRow> Items;
  int64_t Total = 0;
};

// An invoice with its lines in the database's order.
struct InvoiceDetail {
  billing::Invoice Invoice;  // with its frozen parties, no names
  std::vector<billing::InvoiceLine> Lines;
};

// An invoice's subscription as the operator's invoice page names it; all
// empty when the subscription is unknown or cannot be read.
struct InvoiceSubject {
  std::string PlanName;
  std::string OwnerOrg;
  std::string OwnerOrgName;
};

// -1, 0 or 1 under a list's sort key: "total" and "period" (period_start)
// as numbers, "status" and "invoice" (invoice_id) as billing::cmpStr
// compares them, "created" by invoice date; any other key equal.
int compareInvoices(std::string_view key, const billing::Invoice& a, const billing::Invoice& b);

class BillingViews {
 public:
  // The default and the meaning of a limit of 0 or below in PaymentsPage.
  static constexpr int64_t kPaymentsPageLimit = 50;
  // The collection window of a summary without bounds.
  static constexpr int64_t kCollectedDays = 30;

  // credit, invoices, catalogue: borrowed.
  BillingViews(store::Store& st, const billing::CreditStore& credit, const billing::InvoiceStore& invoices,
               const plans::PlanCatalogue& catalogue)
      : st_(st), credit_(credit), invoices_(invoices), catalogue_(catalogue) {}

  // The filtered, sorted page with the total before paging: under the
  // key's order, then the later invoice date, then the greater id. Every
  // invoice of the scope is ordered from a few of its columns; only the
  // page's invoices are read whole and given names.
  Result<InvoicePage> ListInvoices(const Context& ctx, const InvoiceQuery& q) const;
  // Over the invoices dated in [from, to), a bound of 0 or below open;
  // money collected in the same window or, when both bounds are 0, in the
  // last kCollectedDays. Wallet credit ignores both windows.
  Result<invoicing::BillingSummary> BillingSummary(const Context& ctx, int64_t from, int64_t to) const;
  // Every organisation's payments and refunds, newest first; an offset past
  // the end gives an empty page, a limit of 0 or below kPaymentsPageLimit.
  // A payment's invoice id is that of its payment.
  Result<MoneyPage> PaymentsPage(const Context& ctx, int64_t limit, int64_t offset) const;
  // The invoice's payments (negated), refunds and voids, oldest first.
  Result<std::vector<MoneyRow>> InvoiceMoney(const Context& ctx, std::string_view invoice_id) const;
  // None, without an error, for an unknown invoice.
  Result<std::optional<InvoiceDetail>> InvoiceByID(const Context& ctx, std::string_view invoice_id) const;
  // Never fails: unknown or unreadable gives the empty subject.
  InvoiceSubject InvoiceContext(const Context& ctx, std::string_view sub_id) const;
  // The organisation's credit figures and the invoices of the subscriptions
  // it pays (its own whose payer is unset among them), the latest period
  // first, each with its plan name.
  Result<PortalBillingView> PortalBilling(const Context& ctx, std::string_view org_id) const;

 private:
  store::Store& st_;
  const billing::CreditStore& credit_;
  const billing::InvoiceStore& invoices_;
  const plans::PlanCatalogue& catalogue_;
};

}  // namespace quarnel::invoicing
