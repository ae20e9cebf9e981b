/*
 * Serves the console's subscription and signup endpoints. Each handler reads its input from the
 * path, query or body, makes its calls on the services held in s_, and turns the result into JSON
 * or an error status; the rules of billing and plan changes stay in those services. Changes pass
 * the caller's user name along as the actor, while reads ignore the caller. The structs at the top
 * are the request and reply bodies, and their JsonFields templates fix the member names on the
 * wire.
 */
#include "commercial/subscriptions_api.h"

#include <optional>
#include <string>
#include <vector>

#include "base/json.h"
#include "billing/lines.h"
#include "commercial/reason.h"
#include "invoicing/cancellation.h"
#include "invoicing/cycle_store.h"
#include "panel/query.h"
#include "panel/reply.h"
#include "planchange/operations.h"
#include "signup/store.h"
#include "store/errors.h"
#include "store/lookup.h"
#include "subscriptions/store.h"

namespace quarnel::commercial {

namespace {

using panel::Caller;

struct ListReply {
  std::vector<accounts::Subscription> subscriptions;
  int64_t total = 0;
};
template <class F>
void JsonFields(F& f, ListReply& r) {
  f("subscriptions", r.subscriptions);
  f("total", r.total);
}

// owner_org, plan_id and request_id are checked in create. The remaining fields may be left out
// and then go on as their defaults, except billed, which create fills in.
struct CreateRequest {
  std::string owner_org;
  std::string payer_org;
  std::string plan_id;
  int64_t plan_revision = 0;
  // Optional so that an absent value can be told from an explicit false.
  std::optional<bool> billed;
  std::string request_id;
};
template <class F>
void JsonFields(F& f, CreateRequest& r) {
  f("owner_org", r.owner_org);
  f("payer_org", r.payer_org);
  f("plan_id", r.plan_id);
  f("plan_revision", r.plan_revision);
  f("billed", r.billed);
  f("request_id", r.request_id);
}

struct CreateReply {
  std::string sub_id;
};
template <class F>
void JsonFields(F& f, CreateReply& r) {
  f("sub_id", r.sub_id);
}

struct BilledReply {
  std::string invoice_id;
  int64_t total_minor = 0;
};
template <class F>
void JsonFields(F& f, BilledReply& r) {
  f("invoice_id", r.invoice_id);
  f("total_minor", r.total_minor);
}

struct ChangePlanRequest {
  std::string plan_id;
  std::string request_id;
};
template <class F>
void JsonFields(F& f, ChangePlanRequest& r) {
  f("plan_id", r.plan_id);
  f("request_id", r.request_id);
}

// Written only after a change went through, so ok is true whenever a client sees it. Failures go
// out through writePlanChangeError.
struct ChangePlanReply {
  bool ok = true;
  std::string invoice_id;
};
template <class F>
void JsonFields(F& f, ChangePlanReply& r) {
  f("ok", r.ok);
  f("invoice_id", r.invoice_id);
}

struct OptionsReply {
  std::vector<signup::OpenSignupPlan> options;
  plans::PlanGroup group;
};
template <class F>
void JsonFields(F& f, OptionsReply& r) {
  f("options", r.options);
  f("group", r.group);
}

struct PendingReply {
  std::vector<signup::PendingSignup> pending;
};
template <class F>
void JsonFields(F& f, PendingReply& r) {
  f("pending", r.pending);
}

// Carries a fixed code next to the message, so a client can recognise the case without matching on
// wording.
struct CodedError {
  std::string code;
  std::string error;
};
template <class F>
void JsonFields(F& f, CodedError& e) {
  f("code", e.code);
  f("error", e.error);
}

// Lets three sort names through and turns everything else into an empty key. The match is exact:
// "created" passes, "Created" becomes "".
std::string sortKey(const std::string& key) {
  return key == "created" || key == "status" || key == "sub" ? key : std::string();
}

}  // namespace

// A delivery still in progress gets a 503 with its own code, which sets it apart from a refused
// change. Every other error takes the common path.
void writePlanChangeError(http::ResponseWriter& w, const http::Request& r, const Error& err) {
  if (!Is(err, store::ErrDeliveryInProgress)) return panel::writeCommercialErr(w, r, err);
  // The order counts: the header is set before the status goes out, and the body follows both.
  w.Header().Set("Content-Type", "application/json");
  w.WriteHeader(503);
  panel::writeJSON(w, CodedError{"plan_change_pending", err.message()});
}

// The handlers capture this, so the API object has to outlive the routes it returns. The path for
// summary also fits the {id} pattern, so the router must prefer the literal one or "summary" would
// be looked up as an id.
std::vector<panel::Route> SubscriptionsAPI::Routes() {
  return {
      {"GET /api/subscriptions", [this](auto& w, auto& r, const Caller&) { list(w, r); }},
      {"GET /api/subscriptions/summary", [this](auto& w, auto& r, const Caller&) { summary(w, r); }},
      {"GET /api/subscriptions/{id}", [this](auto& w, auto& r, const Caller&) { detail(w, r); }},
      {"POST /api/subscriptions", [this](auto& w, auto& r, const Caller& c) { create(w, r, c); }},
      {"POST /api/subscriptions/{id}/activate", [this](auto& w, auto& r, const Caller& c) { activate(w, r, c); }},
      {"POST /api/subscriptions/{id}/suspend", [this](auto& w, auto& r, const Caller& c) { suspend(w, r, c); }},
      {"POST /api/subscriptions/{id}/resume", [this](auto& w, auto& r, const Caller& c) { resume(w, r, c); }},
      {"POST /api/subscriptions/{id}/terminate", [this](auto& w, auto& r, const Caller& c) { terminate(w, r, c); }},
      {"POST /api/subscriptions/{id}/invoice", [this](auto& w, auto& r, const Caller& c) { billNow(w, r, c); }},
      {"POST /api/subscriptions/{id}/change-plan",
       [this](auto& w, auto& r, const Caller& c) { changePlan(w, r, c); }},
      {"POST /api/subscriptions/{id}/cancel-now", [this](auto& w, auto& r, const Caller& c) { cancelNow(w, r, c); }},
      {"GET /api/subscriptions/{id}/plan-options", [this](auto& w, auto& r, const Caller&) { planOptions(w, r); }},
      {"GET /api/signups/pending", [this](auto& w, auto& r, const Caller&) { pendingSignups(w, r); }},
      {"POST /api/signups/{id}/decline", [this](auto& w, auto& r, const Caller& c) { declineSignup(w, r, c); }},
  };
}

void SubscriptionsAPI::list(http::ResponseWriter& w, http::Request& r) const {
  // A malformed time is refused with 400, while an offset that does not parse falls back to 0.
  const panel::MsWindow window = panel::windowParams(r.Query("from"), r.Query("to"));
  if (!window.valid) return panel::writeErr(w, 400, "from/to must be epoch milliseconds");
  subscriptions::SubscriptionQuery q;
  q.Limit = panel::listLimit(r.Query("limit"));
  q.Offset = panel::atoiDefault(r.Query("offset"), 0);
  q.OwnerOrg = r.Query("owner");
  q.Status = r.Query("status");
  q.CreatedFrom = window.from;
  q.CreatedTo = window.to;
  q.SortKey = sortKey(r.Query("sort"));
  q.Direction = panel::sortDirection(r.Query("dir"));
  auto page = s_.views.ListSubscriptions(r.Ctx(), q);
  if (!page.ok()) return panel::writeBadGateway(w, r, page.error());
  panel::writeJSON(w, ListReply{std::move(page->Items), page->Total});
}

// Takes the same owner and time window as list, but does not read a status filter.
void SubscriptionsAPI::summary(http::ResponseWriter& w, http::Request& r) const {
  const panel::MsWindow window = panel::windowParams(r.Query("from"), r.Query("to"));
  if (!window.valid) return panel::writeErr(w, 400, "from/to must be epoch milliseconds");
  auto counts = s_.views.SubscriptionSummary(r.Ctx(), r.Query("owner"), window.from, window.to);
  if (!counts.ok()) return panel::writeBadGateway(w, r, counts.error());
  panel::writeJSON(w, *counts);
}

void SubscriptionsAPI::detail(http::ResponseWriter& w, http::Request& r) const {
  auto d = s_.views.SubscriptionByID(r.Ctx(), r.PathValue("id"));
  if (!d.ok()) return panel::writeBadGateway(w, r, d.error());
  // Two layers are unpacked here: the Result says whether the lookup worked, the optional inside
  // it whether the subscription exists. Only the second is a 404.
  if (!*d) return panel::writeErr(w, 404, "no such subscription");
  panel::writeJSON(w, **d);
}

void SubscriptionsAPI::create(http::ResponseWriter& w, http::Request& r, const Caller& caller) const {
  constexpr std::string_view kRequired = "owner_org and plan_id are required";
  // Bounded as every other body is; a longer one does not decode.
  Result<std::string> body = r.ReadBody(panel::kBodyLimit);
  CreateRequest req;
  // The order of the tests matters: body is dereferenced only once it is known to be ok, and the
  // fields are looked at only after decoding filled them. All these failures share one message, so
  // an oversized body is also answered with the required fields.
  if (!body.ok() || json::DecodePrefix(*body, req) || req.owner_org.empty() || req.plan_id.empty()) {
    return panel::writeErr(w, 400, kRequired);
  }
  // Without one a retry after a lost answer would sell twice.
  if (!store::validRequestID(req.request_id)) {
    return panel::writeErr(w, 400, "a request_id of 1 to 128 letters, digits, underscores or hyphens is required");
  }
  const std::string& actor = caller.user.Username;
  // The currency is fixed here and cannot be sent. A body without billed is billed, and only an
  // explicit false turns that off.
  auto sub_id = s_.lifecycle.CreateSubscription(r.Ctx(), req.owner_org, req.payer_org, req.plan_id, req.plan_revision,
                                                billing::kCurrency, req.billed.value_or(true), actor, {}, req.request_id);
  if (!sub_id.ok()) return panel::writeCommercialErr(w, r, sub_id.error());
  // The second of two steps. The client gets the id only when both succeed; an error here is
  // answered even though the first step already returned one.
  if (Error err = s_.lifecycle.MaterializeSubscription(r.Ctx(), *sub_id, actor)) {
    return panel::writeCommercialErr(w, r, err);
  }
  panel::writeJSON(w, CreateReply{*sub_id});
}

void SubscriptionsAPI::activate(http::ResponseWriter& w, http::Request& r, const Caller& caller) const {
  // writeCommercialDone receives the Error that the call returns and answers for both outcomes, so
  // no separate error branch is needed.
  panel::writeCommercialDone(w, r, s_.lifecycle.Activate(r.Ctx(), r.PathValue("id"), caller.user.Username));
}

void SubscriptionsAPI::suspend(http::ResponseWriter& w, http::Request& r, const Caller& caller) const {
  ReasonRequest req;
  // No body, or one that does not decode, suspends without a reason.
  (void)panel::readJSONOptional(r, req);
  // The two "billing" arguments identify the hold, and resume passes the same pair to clear it.
  // Change one without the other and resume would no longer name the hold that suspend placed.
  panel::writeCommercialDone(w, r,
            s_.lifecycle.placeHold(r.Ctx(), r.PathValue("id"), "billing", "billing", req.reason, caller.user.Username));
}

void SubscriptionsAPI::resume(http::ResponseWriter& w, http::Request& r, const Caller& caller) const {
  panel::writeCommercialDone(w, r, s_.lifecycle.ClearHold(r.Ctx(), r.PathValue("id"), "billing", "billing", caller.user.Username));
}

// Asks for no reason, unlike cancelNow, and goes through the lifecycle service instead of the
// cancellations.
void SubscriptionsAPI::terminate(http::ResponseWriter& w, http::Request& r, const Caller& caller) const {
  panel::writeCommercialDone(w, r, s_.lifecycle.terminate(r.Ctx(), r.PathValue("id"), caller.user.Username));
}

void SubscriptionsAPI::billNow(http::ResponseWriter& w, http::Request& r, const Caller& caller) const {
  auto billed = s_.cycle.BillSubscription(r.Ctx(), r.PathValue("id"), caller.user.Username);
  if (!billed.ok()) return panel::writeCommercialErr(w, r, billed.error());
  panel::writeJSON(w, BilledReply{billed->InvoiceID, billed->TotalMinor});
}

void SubscriptionsAPI::changePlan(http::ResponseWriter& w, http::Request& r, const Caller& caller) const {
  ChangePlanRequest req;
  // readJSON has already answered when it fails, so writing anything more here would be a second
  // reply.
  if (panel::readJSON(w, r, req)) return;
  planchange::ChangeOutcome out = s_.plan_changes.ChangeSubscriptionPlan(r.Ctx(), r.PathValue("id"), req.plan_id,
                                                                          caller.user.Username, req.request_id, false);
  // The outcome holds the error as a field, so it has to be tested before InvoiceID is used.
  if (out.Err) return writePlanChangeError(w, r, out.Err);
  panel::writeJSON(w, ChangePlanReply{true, out.InvoiceID});
}

void SubscriptionsAPI::cancelNow(http::ResponseWriter& w, http::Request& r, const Caller& caller) const {
  std::optional<std::string> reason = readReason(w, r);
  // The 400 for a blank or unreadable reason has been sent by readReason; nothing is cancelled in
  // that case.
  if (!reason) return;
  panel::writeCommercialDone(w, r, s_.cancellations.CancelSubscriptionNow(r.Ctx(), r.PathValue("id"), *reason, caller.user.Username));
}

void SubscriptionsAPI::planOptions(http::ResponseWriter& w, http::Request& r) const {
  // An error here goes through writeCommercialErr, as in the handlers that change something, and
  // not through writeBadGateway as in the other reads.
  auto options = s_.plan_changes.PlanChangeOptions(r.Ctx(), r.PathValue("id"), false);
  if (!options.ok()) return panel::writeCommercialErr(w, r, options.error());
  panel::writeJSON(w, OptionsReply{std::move(options->Plans), std::move(options->Group)});
}

void SubscriptionsAPI::pendingSignups(http::ResponseWriter& w, http::Request& r) const {
  auto pending = s_.signup.PendingSignups(r.Ctx());
  if (!pending.ok()) return panel::writeBadGateway(w, r, pending.error());
  panel::writeJSON(w, PendingReply{std::move(*pending)});
}

void SubscriptionsAPI::declineSignup(http::ResponseWriter& w, http::Request& r, const Caller& caller) const {
  std::optional<std::string> reason = readReason(w, r);
  if (!reason) return;
  // Filled in by the call below and sent as the reply only if that call returns no error.
  signup::SignupDecline out;
  if (Error err = s_.signup.DeclineSignup(r.Ctx(), r.PathValue("id"), *reason, caller.user.Username, out)) {
    return panel::writeCommercialErr(w, r, err);
  }
  panel::writeJSON(w, out);
}

}  // namespace quarnel::commercial
