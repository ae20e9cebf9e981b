/*
 * Turns the console's organisation and retention requests into calls on the borrowed services, and
 * their results into JSON replies. Routes() ties each method and path to a private handler. A
 * handler that takes a body decodes it into a struct, fills in defaults where it has any, then
 * makes the service call, for an organisation's writes with the caller's user name as the actor.
 * Decoding has to succeed first: the readers write the 400 themselves and the handler just
 * returns. Further rules on the data lie in the services, whose errors are turned into replies
 * here; nothing is kept between requests.
 */
#include "commercial/orgs_api.h"

#include <optional>
#include <string>
#include <vector>

#include "accounts/store.h"
#include "auth/password.h"
#include "base/strings.h"
#include "billing/credit_store.h"
#include "invoicing/payments_store.h"
#include "orgs/close.h"
#include "orgs/store.h"
#include "panel/reply.h"
#include "store/events.h"

namespace quarnel::commercial {

namespace {

using panel::Caller;

constexpr size_t kSmallBodyLimit = 4096;
constexpr size_t kCreditLimitBodyLimit = 1024;
// Counted in bytes by std::string::size(), so four two-byte characters are enough.
constexpr size_t kMinPassword = 8;

// Shared by creation and update, where an empty kind means different things: creation makes it a
// customer, an update leaves the kind as it is.
struct OrgRequest {
  std::string name;
  std::string kind;
};
// Pairs each JSON key with its field and leaves to F what is done with the pair, so one list can
// serve reading and writing. The literals are the API's names: a field may be renamed freely, a
// literal may not. The overloads below work the same way.
template <class F>
void JsonFields(F& f, OrgRequest& r) {
  f("name", r.name);
  f("kind", r.kind);
}

struct CustomerRequest {
  std::string customer_org;
};
template <class F>
void JsonFields(F& f, CustomerRequest& r) {
  f("customer_org", r.customer_org);
}

struct MemberRequest {
  std::string email;
  std::string name;
  std::string role;
};
template <class F>
void JsonFields(F& f, MemberRequest& r) {
  f("email", r.email);
  f("name", r.name);
  f("role", r.role);
}

// An empty password means none was sent and no hash is made. Name and role are passed on as they
// are, so leaving one out sends an empty string to the store.
struct LoginRequest {
  std::string name;
  std::string role;
  std::string password;
};
template <class F>
void JsonFields(F& f, LoginRequest& r) {
  f("name", r.name);
  f("role", r.role);
  f("password", r.password);
}

// The request id makes a grant repeatable: a retried request books nothing
// twice.
struct CreditRequest {
  // In minor units, so 150 is 1.50. The default of 0 makes a body without an amount fail the check
  // for a positive one.
  int64_t amount_minor = 0;
  std::string reason;
  std::string request_id;
};
template <class F>
void JsonFields(F& f, CreditRequest& r) {
  f("amount_minor", r.amount_minor);
  f("reason", r.reason);
  f("request_id", r.request_id);
}

struct CreditLimitRequest {
  int64_t credit_limit_minor = 0;
  std::string credit_mode;
};
template <class F>
void JsonFields(F& f, CreditLimitRequest& r) {
  f("credit_limit_minor", r.credit_limit_minor);
  f("credit_mode", r.credit_mode);
}

struct CloseRequest {
  std::string reason;
  bool forfeit_credit = false;
};
template <class F>
void JsonFields(F& f, CloseRequest& r) {
  f("reason", r.reason);
  f("forfeit_credit", r.forfeit_credit);
}

// Serves as request and reply alike. A body without the key counts as 0 days, since that is the
// default.
struct RetentionBody {
  int64_t org_purge_after_days = 0;
};
template <class F>
void JsonFields(F& f, RetentionBody& r) {
  f("org_purge_after_days", r.org_purge_after_days);
}

struct OrganizationsReply {
  std::vector<accounts::Organization> organizations;
};
template <class F>
void JsonFields(F& f, OrganizationsReply& r) {
  f("organizations", r.organizations);
}

struct OrgIDReply {
  std::string org_id;
};
template <class F>
void JsonFields(F& f, OrgIDReply& r) {
  f("org_id", r.org_id);
}

struct RelIDReply {
  std::string rel_id;
};
template <class F>
void JsonFields(F& f, RelIDReply& r) {
  f("rel_id", r.rel_id);
}

struct MemberIDReply {
  std::string member_id;
};
template <class F>
void JsonFields(F& f, MemberIDReply& r) {
  f("member_id", r.member_id);
}

struct CreditReply {
  bool ok = true;
  std::string credit_id;
};
template <class F>
void JsonFields(F& f, CreditReply& r) {
  f("ok", r.ok);
  f("credit_id", r.credit_id);
}

// The body's first JSON value within limit into out; otherwise 400 with
// `message` and false.
template <typename T>
bool readBody(http::ResponseWriter& w, http::Request& r, T& out, size_t limit, std::string_view message) {
  // The read result is tested before it is dereferenced. DecodePrefix gives something true on
  // failure, hence the negation; an unreadable and a malformed body both end in the caller's one
  // message.
  Result<std::string> body = r.ReadBody(limit);
  if (body.ok() && !json::DecodePrefix(*body, out)) return true;
  panel::writeErr(w, 400, message);
  return false;
}

}  // namespace

// The lambdas hold this, so the object has to outlive the table it returns. The reading routes
// drop the caller; the others pass it on to be recorded as the actor. Suspend and resume share
// setStatus with a fixed status.
std::vector<panel::Route> OrganizationsAPI::Routes() {
  return {
      {"GET /api/organizations", [this](auto& w, auto& r, const Caller&) { listOrganizations(w, r); }},
      {"POST /api/organizations", [this](auto& w, auto& r, const Caller& c) { createOrganization(w, r, c); }},
      {"GET /api/organizations/{id}", [this](auto& w, auto& r, const Caller&) { organizationDetail(w, r); }},
      {"PATCH /api/organizations/{id}", [this](auto& w, auto& r, const Caller& c) { updateOrganization(w, r, c); }},
      {"POST /api/organizations/{id}/suspend",
       [this](auto& w, auto& r, const Caller& c) { setStatus(w, r, c, "suspended"); }},
      {"POST /api/organizations/{id}/resume",
       [this](auto& w, auto& r, const Caller& c) { setStatus(w, r, c, "active"); }},
      {"POST /api/organizations/{id}/customers",
       [this](auto& w, auto& r, const Caller& c) { attachCustomer(w, r, c); }},
      {"DELETE /api/organizations/{id}/customers/{rel}",
       [this](auto& w, auto& r, const Caller& c) { detachCustomer(w, r, c); }},
      {"POST /api/organizations/{id}/members", [this](auto& w, auto& r, const Caller& c) { addOrgMember(w, r, c); }},
      {"DELETE /api/organizations/{id}/members/{member}",
       [this](auto& w, auto& r, const Caller& c) { removeOrgMember(w, r, c); }},
      {"PATCH /api/organizations/{id}/logins/{username}",
       [this](auto& w, auto& r, const Caller& c) { updateOrgLogin(w, r, c); }},
      {"DELETE /api/organizations/{id}/logins/{username}",
       [this](auto& w, auto& r, const Caller& c) { removeOrgLogin(w, r, c); }},
      {"POST /api/organizations/{id}/credit", [this](auto& w, auto& r, const Caller& c) { orgApplyCredit(w, r, c); }},
      {"POST /api/organizations/{id}/credit-limit",
       [this](auto& w, auto& r, const Caller& c) { setOrgCreditLimit(w, r, c); }},
      {"PUT /api/organizations/{id}/billing", [this](auto& w, auto& r, const Caller& c) { setOrgBilling(w, r, c); }},
      {"GET /api/organizations/{id}/close-preflight",
       [this](auto& w, auto& r, const Caller&) { orgClosePreflight(w, r); }},
      {"POST /api/organizations/{id}/close",
       [this](auto& w, auto& r, const Caller& c) { closeOrganization(w, r, c); }},
      {"POST /api/organizations/{id}/reopen",
       [this](auto& w, auto& r, const Caller& c) { reopenOrganization(w, r, c); }},
      {"POST /api/organizations/{id}/purge",
       [this](auto& w, auto& r, const Caller& c) { purgeOrganization(w, r, c); }},
      {"GET /api/settings/retention", [this](auto& w, auto& r, const Caller&) { getRetention(w, r); }},
      {"PUT /api/settings/retention", [this](auto& w, auto& r, const Caller& c) { setRetention(w, r, c); }},
  };
}

void OrganizationsAPI::listOrganizations(http::ResponseWriter& w, http::Request& r) {
  Result<std::vector<accounts::Organization>> list = d_.views.ListOrganizations(r.Ctx());
  if (!list.ok()) return panel::writeBadGateway(w, r, list.error());
  panel::writeJSON(w, OrganizationsReply{std::move(*list)});
}

void OrganizationsAPI::createOrganization(http::ResponseWriter& w, http::Request& r, const Caller& caller) {
  OrgRequest req;
  if (panel::readJSON(w, r, req)) return;
  // The default has to come before the check, which would refuse an empty kind.
  if (req.kind.empty()) req.kind = accounts::kOrgCustomer;
  // Any other kind could never be changed again (the kind change refuses
  // the platform's and knows no other).
  if (req.kind != accounts::kOrgCustomer && req.kind != accounts::kOrgReseller) {
    return panel::writeCommercialErr(w, r, accounts::ErrOrgKindValue);
  }
  Result<std::string> id = d_.organizations.CreateOrganization(r.Ctx(), req.name, req.kind, caller.user.Username);
  if (!id.ok()) return panel::writeBadGateway(w, r, id.error());
  panel::writeJSON(w, OrgIDReply{*id});
}

void OrganizationsAPI::organizationDetail(http::ResponseWriter& w, http::Request& r) {
  // Two layers are unwrapped: a failed query is a bad gateway, a query that found nothing a 404,
  // and only then is **view valid.
  Result<std::optional<orgs::OrgDetailView>> view = d_.views.OrganizationByID(r.Ctx(), r.PathValue("id"));
  if (!view.ok()) return panel::writeBadGateway(w, r, view.error());
  if (!view->has_value()) return panel::writeErr(w, 404, "no such organization");
  panel::writeJSON(w, **view);
}

void OrganizationsAPI::updateOrganization(http::ResponseWriter& w, http::Request& r, const Caller& caller) {
  OrgRequest req;
  // A body of {} passes and changes nothing, yet is answered with ok, as both writes below are
  // skipped.
  if (http::ReadJSON(w, r, req, http::Newline::kYes, kSmallBodyLimit)) return;
  const std::string_view id = r.PathValue("id");
  // Two writes: a refused rename keeps the kind already changed.
  if (!req.kind.empty()) {
    if (Error err = d_.organizations.SetOrgKind(r.Ctx(), id, req.kind, caller.user.Username)) {
      return panel::writeCommercialErr(w, r, err);
    }
  }
  // A name of blanks counts as not sent, so a rename cannot empty the name. The text goes on
  // untrimmed: trimming here only decides whether to write.
  if (!TrimSpace(req.name).empty()) {
    if (Error err = d_.organizations.UpdateOrgName(r.Ctx(), id, req.name, caller.user.Username)) {
      return panel::writeCommercialErr(w, r, err);
    }
  }
  panel::writeJSON(w, panel::OkReply{});
}

// The status comes from the route table, not from the request, so a client can bring about only
// the two values named there.
void OrganizationsAPI::setStatus(http::ResponseWriter& w, http::Request& r, const Caller& caller,
                                 std::string_view status) {
  panel::writeCommercialDone(w, r, d_.organizations.SetOrgStatus(r.Ctx(), r.PathValue("id"), status, caller.user.Username));
}

// The organisation in the path is the reseller and the one in the body its customer; the service
// refuses them the other way round.
void OrganizationsAPI::attachCustomer(http::ResponseWriter& w, http::Request& r, const Caller& caller) {
  CustomerRequest req;
  if (panel::readJSON(w, r, req)) return;
  Result<std::string> id =
      d_.organizations.AttachCustomer(r.Ctx(), r.PathValue("id"), req.customer_org, caller.user.Username);
  if (!id.ok()) return panel::writeCommercialErr(w, r, id.error());
  panel::writeJSON(w, RelIDReply{*id});
}

void OrganizationsAPI::detachCustomer(http::ResponseWriter& w, http::Request& r, const Caller& caller) {
  // Only a link of the organisation the path names.
  panel::writeCommercialDone(w, r,
            d_.organizations.DetachCustomer(r.Ctx(), r.PathValue("id"), r.PathValue("rel"), caller.user.Username));
}

void OrganizationsAPI::addOrgMember(http::ResponseWriter& w, http::Request& r, const Caller& caller) {
  MemberRequest req;
  if (panel::readJSON(w, r, req)) return;
  // Without a role the contact becomes a plain member. Other checks, on the email for one, are
  // left to the service.
  if (req.role.empty()) req.role = orgs::kLoginMember;
  Result<std::string> id = d_.organizations.AddOrgMember(r.Ctx(), r.PathValue("id"), req.email, req.name, req.role,
                                                         caller.user.Username);
  if (!id.ok()) return panel::writeCommercialErr(w, r, id.error());
  panel::writeJSON(w, MemberIDReply{*id});
}

void OrganizationsAPI::removeOrgMember(http::ResponseWriter& w, http::Request& r, const Caller& caller) {
  // Only a member of the organisation the path names.
  panel::writeCommercialDone(w, r,
            d_.organizations.RemoveOrgMember(r.Ctx(), r.PathValue("id"), r.PathValue("member"), caller.user.Username));
}

void OrganizationsAPI::updateOrgLogin(http::ResponseWriter& w, http::Request& r, const Caller& caller) {
  LoginRequest req;
  if (http::ReadJSON(w, r, req, http::Newline::kYes, kSmallBodyLimit)) return;
  std::string hash;
  if (!req.password.empty()) {
    // The length is tested before the hashing, which has limits of its own: a 73-byte password
    // passes here and is turned down there.
    if (req.password.size() < kMinPassword) return panel::writeErr(w, 400, "password must be at least 8 characters");
    Result<std::string> hashed = auth::HashPassword(req.password);
    if (!hashed.ok()) return panel::writeErr(w, 400, "password rejected");
    hash = std::move(*hashed);
  }
  panel::writeCommercialDone(w, r,
            d_.logins.UpdateOrgLogin(r.Ctx(), r.PathValue("id"), r.PathValue("username"), req.name, req.role, hash,
                                     caller.user.Username));
}

void OrganizationsAPI::removeOrgLogin(http::ResponseWriter& w, http::Request& r, const Caller& caller) {
  panel::writeCommercialDone(w, r, d_.logins.RemoveOrgLogin(r.Ctx(), r.PathValue("id"), r.PathValue("username"), caller.user.Username));
}

void OrganizationsAPI::orgApplyCredit(http::ResponseWriter& w, http::Request& r, const Caller& caller) {
  CreditRequest req;
  Result<std::string> body = r.ReadBody(kSmallBodyLimit);
  // The order matters, as the later tests need the body and the decoded amount. All three failures
  // share one message, so a body that is not JSON is also told about the amount.
  if (!body.ok() || json::DecodePrefix(*body, req) || req.amount_minor <= 0) {
    return panel::writeErr(w, 400, "a positive amount is required");
  }
  // The request id goes on unchecked; the service judges its form and uses it to find a grant
  // already booked.
  Result<std::string> id = d_.payments.ApplyCredit(r.Ctx(), r.PathValue("id"), req.amount_minor,
                                                   TrimSpace(req.reason), caller.user.Username, req.request_id);
  if (!id.ok()) return panel::writeCommercialErr(w, r, id.error());
  panel::writeJSON(w, CreditReply{true, *id});
}

void OrganizationsAPI::setOrgCreditLimit(http::ResponseWriter& w, http::Request& r, const Caller& caller) {
  CreditLimitRequest req;
  if (http::ReadJSON(w, r, req, http::Newline::kYes, kCreditLimitBodyLimit)) return;
  // Derives the mode from the limit when none was sent: 5000 gives limited, 0 gives prepaid. A
  // mode that was sent is kept even if it does not fit the limit, and the service then decides.
  if (req.credit_mode.empty()) {
    req.credit_mode = req.credit_limit_minor != 0 ? billing::kCreditLimited : billing::kCreditPrepaid;
  }
  panel::writeCommercialDone(w, r,
            d_.credit.SetOrgCreditPolicy(r.Ctx(), r.PathValue("id"), req.credit_mode, req.credit_limit_minor,
                                         caller.user.Username));
}

void OrganizationsAPI::setOrgBilling(http::ResponseWriter& w, http::Request& r, const Caller& caller) {
  // Decoded straight into the domain type. All four fields are handed over whether sent or not, so
  // a key left out goes on with its default value instead of being skipped.
  accounts::OrgBilling req;
  if (!readBody(w, r, req, panel::kBodyLimit, "invalid JSON")) return;
  panel::writeCommercialDone(w, r,
            d_.closure.SetOrgBilling(r.Ctx(), r.PathValue("id"), caller.user.Username, req.LegalName, req.TaxID,
                                     req.Address, req.Country));
}

// A close that is blocked by credit is still a 200 here: the verdict describes the obstacle, and
// an error means the question itself could not be answered.
void OrganizationsAPI::orgClosePreflight(http::ResponseWriter& w, http::Request& r) {
  Result<orgs::OrgCloseVerdict> verdict = d_.closure.OrgClosePreflight(r.Ctx(), r.PathValue("id"));
  if (!verdict.ok()) return panel::writeCommercialErr(w, r, verdict.error());
  panel::writeJSON(w, *verdict);
}

// The body is required even though it may be just {}: an empty one fails to decode. A missing
// reason is then refused by the service, not here.
void OrganizationsAPI::closeOrganization(http::ResponseWriter& w, http::Request& r, const Caller& caller) {
  CloseRequest req;
  if (!readBody(w, r, req, panel::kBodyLimit, "invalid JSON")) return;
  panel::writeCommercialDone(w, r,
            d_.closure.CloseOrganization(r.Ctx(), r.PathValue("id"), req.reason, req.forfeit_credit,
                                         caller.user.Username));
}

void OrganizationsAPI::reopenOrganization(http::ResponseWriter& w, http::Request& r, const Caller& caller) {
  panel::writeCommercialDone(w, r, d_.closure.ReopenOrganization(r.Ctx(), r.PathValue("id"), caller.user.Username));
}

// There is no way back from this: a purged organisation can be neither reopened nor purged again.
void OrganizationsAPI::purgeOrganization(http::ResponseWriter& w, http::Request& r, const Caller& caller) {
  panel::writeCommercialDone(w, r, d_.closure.PurgeOrganization(r.Ctx(), r.PathValue("id"), caller.user.Username));
}

void OrganizationsAPI::getRetention(http::ResponseWriter& w, http::Request& r) {
  panel::writeJSON(w, RetentionBody{d_.closure.OrgPurgeDays(r.Ctx())});
}

void OrganizationsAPI::setRetention(http::ResponseWriter& w, http::Request& r, const Caller& caller) {
  RetentionBody req;
  if (!readBody(w, r, req, panel::kBodyLimit, "invalid JSON")) return;
  // Saved first and audited after, so a refused value leaves no event behind. SetOrgPurgeDays is
  // not told who calls; the event below is where this handler puts the name.
  if (Error err = d_.closure.SetOrgPurgeDays(r.Ctx(), req.org_purge_after_days)) {
    return panel::writeCommercialErr(w, r, err);
  }
  panel::audit(r, d_.store,
               store::EventSpec{.Type = "settings.retention_updated",
                                .Aggregate = "settings",
                                .AggregateID = "retention",
                                .Actor = caller.user.Username,
                                .OrgID = "",
                                .DedupeKey = "",
                                .Data = {{"org_purge_after_days", req.org_purge_after_days}}});
  panel::writeJSON(w, req);
}

}  // namespace quarnel::commercial
