/*
 * Turns HTTP requests about invoices and payments into calls on the billing and invoicing
 * services, and their results into JSON. Routes() binds each path to a private method, and only
 * the methods that change money are given the caller, whose user name goes with the change. Each
 * method checks its input first and returns as soon as an error reply is written, so a request is
 * answered once. Failures of the read routes go out through writeBadGateway, those of pay, void
 * and refund through writeCommercialErr. Nothing is kept between requests.
 */
#include "commercial/invoices_api.h"

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "billing/invoices_store.h"
#include "billing/ledger_store.h"
#include "commercial/reason.h"
#include "invoicing/adjustments_store.h"
#include "invoicing/payments_store.h"
#include "invoicing/views_store.h"
#include "panel/query.h"
#include "panel/reply.h"

namespace quarnel::commercial {

namespace {

using panel::Caller;

struct ListReply {
  std::vector<billing::Invoice> invoices;
  int64_t total = 0;
};
// Pairs each member with its JSON key, here and in the overloads below. The strings are what
// clients see, so changing one changes the API while renaming a member does not.
template <class F>
void JsonFields(F& f, ListReply& r) {
  f("invoices", r.invoices);
  f("total", r.total);
}

// The reply of detail(). The owner fields come from the parties frozen on the invoice if it has
// them, otherwise from its subscription's current context. A paid_minor of 0 can also mean that
// the payments could not be read.
struct InvoiceView {
  billing::Invoice invoice;
  std::vector<billing::InvoiceLine> lines;
  std::string plan_name;
  std::string owner_org;
  std::string owner_org_name;
  int64_t paid_minor = 0;
  std::optional<billing::InvoiceParty> billed_to;
  std::optional<billing::InvoiceParty> service_for;
};
template <class F>
void JsonFields(F& f, InvoiceView& v) {
  f("invoice", v.invoice);
  f("lines", v.lines);
  f("plan_name", v.plan_name);
  f("owner_org", v.owner_org);
  f("owner_org_name", v.owner_org_name);
  f("paid_minor", v.paid_minor);
  f("billed_to", v.billed_to);
  f("service_for", v.service_for);
}

// Body of a payment. The defaults matter: an amount left at 0 is refused by pay(), and an empty
// method becomes "manual".
struct PayRequest {
  std::string request_id;
  int64_t amount_minor = 0;
  std::string method;
};
template <class F>
void JsonFields(F& f, PayRequest& r) {
  f("request_id", r.request_id);
  f("amount_minor", r.amount_minor);
  f("method", r.method);
}

struct PayReply {
  std::string payment_id;
};
template <class F>
void JsonFields(F& f, PayReply& r) {
  f("payment_id", r.payment_id);
}

struct PaymentsReply {
  std::vector<invoicing::MoneyRow> payments;
  int64_t total = 0;
};
template <class F>
void JsonFields(F& f, PaymentsReply& r) {
  f("payments", r.payments);
  f("total", r.total);
}

// Lets through only the listed column keys. Any other, say "owner", comes back empty, so list()
// does not reject a request for its sort key.
std::string sortKey(const std::string& key) {
  return key == "created" || key == "total" || key == "status" || key == "period" || key == "invoice" ? key
                                                                                                         : std::string();
}

}  // namespace

// The handlers capture this, so the InvoicesAPI must outlive the routes it returns.
std::vector<panel::Route> InvoicesAPI::Routes() {
  return {
      {"GET /api/invoices", [this](auto& w, auto& r, const Caller&) { list(w, r); }},
      {"GET /api/billing/summary", [this](auto& w, auto& r, const Caller&) { summary(w, r); }},
      {"GET /api/invoices/{id}", [this](auto& w, auto& r, const Caller&) { detail(w, r); }},
      {"POST /api/invoices/{id}/pay", [this](auto& w, auto& r, const Caller& c) { pay(w, r, c); }},
      {"POST /api/invoices/{id}/void", [this](auto& w, auto& r, const Caller& c) { voidInvoice(w, r, c); }},
      {"POST /api/invoices/{id}/refund", [this](auto& w, auto& r, const Caller& c) { refund(w, r, c); }},
      {"GET /api/payments", [this](auto& w, auto& r, const Caller&) { payments(w, r); }},
  };
}

void InvoicesAPI::list(http::ResponseWriter& w, http::Request& r) const {
  const panel::MsWindow window = panel::windowParams(r.Query("from"), r.Query("to"));
  // Checked before the query is built, so a malformed window never reaches the store.
  if (!window.valid) return panel::writeErr(w, 400, "from/to must be epoch milliseconds");
  invoicing::InvoiceQuery q;
  q.Limit = panel::listLimit(r.Query("limit"));
  q.Offset = panel::atoiDefault(r.Query("offset"), 0);
  q.Status = r.Query("status");
  q.From = window.from;
  q.To = window.to;
  q.SortKey = sortKey(r.Query("sort"));
  q.Direction = panel::sortDirection(r.Query("dir"));
  auto page = s_.views.ListInvoices(r.Ctx(), q);
  if (!page.ok()) return panel::writeBadGateway(w, r, page.error());
  panel::writeJSON(w, ListReply{std::move(page->Items), page->Total});
}

void InvoicesAPI::summary(http::ResponseWriter& w, http::Request& r) const {
  const panel::MsWindow window = panel::windowParams(r.Query("from"), r.Query("to"));
  if (!window.valid) return panel::writeErr(w, 400, "from/to must be epoch milliseconds");
  auto sum = s_.views.BillingSummary(r.Ctx(), window.from, window.to);
  if (!sum.ok()) return panel::writeBadGateway(w, r, sum.error());
  panel::writeJSON(w, *sum);
}

void InvoicesAPI::detail(http::ResponseWriter& w, http::Request& r) const {
  const std::string id(r.PathValue("id"));
  auto found = s_.views.InvoiceByID(r.Ctx(), id);
  // Two different misses: a failed read is a gateway error, while a successful read with nothing
  // in it is a 404.
  if (!found.ok()) return panel::writeBadGateway(w, r, found.error());
  if (!*found) return panel::writeErr(w, 404, "no such invoice");
  InvoiceView v;
  // Moves the invoice and lines out of the result, so everything below has to use v.invoice and
  // not *found.
  v.invoice = std::move((*found)->Invoice);
  v.lines = std::move((*found)->Lines);
  // Looked up for issued invoices too, because the plan name has no other source here. It returns
  // no error to check.
  const invoicing::InvoiceSubject subject = s_.views.InvoiceContext(r.Ctx(), v.invoice.SubID);
  v.plan_name = subject.PlanName;
  // What was paid is shown as nothing when it cannot be read: the invoice
  // itself was.
  auto paid = s_.ledger.invoicePaidSoFar(r.Ctx(), id);
  v.paid_minor = paid.ok() ? *paid : 0;
  if (v.invoice.BilledTo) {
    // Issued: the parties frozen then name payer and owner.
    v.invoice.ApplyFrozenParties();
    v.owner_org = v.invoice.OwnerOrg;
    v.owner_org_name = v.invoice.OwnerOrgName;
  } else {
    v.owner_org = subject.OwnerOrg;
    v.owner_org_name = subject.OwnerOrgName;
  }
  v.billed_to = v.invoice.BilledTo;
  v.service_for = v.invoice.ServiceFor;
  panel::writeJSON(w, v);
}

void InvoicesAPI::pay(http::ResponseWriter& w, http::Request& r, const Caller& caller) const {
  PayRequest req;
  // A true return means that the request is finished, so nothing more may be written.
  if (panel::readJSON(w, r, req)) return;
  const std::string id(r.PathValue("id"));
  auto found = s_.views.InvoiceByID(r.Ctx(), id);
  if (!found.ok()) return panel::writeCommercialErr(w, r, found.error());
  // An unknown invoice answers before the amount is looked at.
  if (!*found) return panel::writeErr(w, 404, "no such invoice");
  if (req.amount_minor <= 0) return panel::writeErr(w, 400, "a positive amount_minor is required");
  const std::string method = req.method.empty() ? "manual" : req.method;
  // The subscription comes from the stored invoice, not from the body, so a client cannot book a
  // payment to another one. The request_id is passed on unchanged.
  auto payment = s_.payments.RecordPayment(r.Ctx(), (*found)->Invoice.SubID, id, req.amount_minor, method,
                                           caller.user.Username, req.request_id);
  if (!payment.ok()) return panel::writeCommercialErr(w, r, payment.error());
  panel::writeJSON(w, PayReply{*payment});
}

void InvoicesAPI::voidInvoice(http::ResponseWriter& w, http::Request& r, const Caller& caller) const {
  std::optional<std::string> reason = readReason(w, r);
  // No reason means that readReason, which was given the writer, has already dealt with the reply.
  if (!reason) return;
  // An Error tests true when it holds a failure, so the body runs only if voiding was refused or
  // failed.
  if (Error err = s_.adjustments.VoidInvoice(r.Ctx(), r.PathValue("id"), *reason, caller.user.Username)) {
    return panel::writeCommercialErr(w, r, err);
  }
  panel::writeJSON(w, panel::OkReply{});
}

// Takes a reason but no amount; what is refunded is left to the adjustment store.
void InvoicesAPI::refund(http::ResponseWriter& w, http::Request& r, const Caller& caller) const {
  std::optional<std::string> reason = readReason(w, r);
  if (!reason) return;
  if (Error err = s_.adjustments.RefundInvoice(r.Ctx(), r.PathValue("id"), *reason, caller.user.Username)) {
    return panel::writeCommercialErr(w, r, err);
  }
  panel::writeJSON(w, panel::OkReply{});
}

void InvoicesAPI::payments(http::ResponseWriter& w, http::Request& r) const {
  constexpr int64_t kMax = 200;
  // 0 goes on to the store, which reads it as its default.
  const int64_t limit = std::min(panel::atoiDefault(r.Query("limit"), invoicing::BillingViews::kPaymentsPageLimit), kMax);
  auto page = s_.views.PaymentsPage(r.Ctx(), limit, panel::atoiDefault(r.Query("offset"), 0));
  if (!page.ok()) return panel::writeBadGateway(w, r, page.error());
  panel::writeJSON(w, PaymentsReply{std::move(page->Items), page->Total});
}

}  // namespace quarnel::commercial
