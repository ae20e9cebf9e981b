// The operator's money routes: the invoice list, the receivables summary,
// one invoice with its lines, parties and what was paid on it, recording a
// payment, voiding and refunding, and the list of payments and refunds.
// Stateless over services built once at start-up; any request thread may
// use it.
#pragma once

#include "panel/route_group.h"

namespace quarnel::billing {
class LedgerStore;
}
namespace quarnel::invoicing {
class AdjustmentStore;
class BillingViews;
class PaymentStore;
}  // namespace quarnel::invoicing

namespace quarnel::commercial {

struct InvoiceServices {
  const invoicing::BillingViews& views;
  const billing::LedgerStore& ledger;
  const invoicing::PaymentStore& payments;
  const invoicing::AdjustmentStore& adjustments;
};

class InvoicesAPI : public panel::RouteGroup {
 public:
  // All borrowed.
  explicit InvoicesAPI(InvoiceServices s) : s_(s) {}
  std::string_view Name() const override { return "invoicing.invoices"; }
  std::vector<panel::Route> Routes() override;

 private:
  void list(http::ResponseWriter& w, http::Request& r) const;
  void summary(http::ResponseWriter& w, http::Request& r) const;
  void detail(http::ResponseWriter& w, http::Request& r) const;
  void pay(http::ResponseWriter& w, http::Request& r, const panel::Caller& caller) const;
  void voidInvoice(http::ResponseWriter& w, http::Request& r, const panel::Caller& caller) const;
  void refund(http::ResponseWriter& w, http::Request& r, const panel::Caller& caller) const;
  void payments(http::ResponseWriter& w, http::Request& r) const;

  InvoiceServices s_;
};

}  // namespace quarnel::commercial
