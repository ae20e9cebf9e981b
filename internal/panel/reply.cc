#include "panel/reply.h"

#include <initializer_list>

#include "store/errors.h"
#include "store/store.h"

namespace quarnel::panel {

namespace {

struct ErrorBody {
  std::string error;
};
template <class F>
void JsonFields(F& f, ErrorBody& b) {
  f("error", b.error);
}

bool MatchesAny(const Error& err, std::initializer_list<const Error*> targets) {
  for (const Error* t : targets) {
    if (Is(err, *t)) return true;
  }
  return false;
}

}  // namespace

void writeErr(http::ResponseWriter& w, int status, std::string_view message) {
  w.Header().Set("Content-Type", "application/json");
  w.WriteHeader(status);
  std::string body = json::Encode(ErrorBody{std::string(message)});
  body.push_back('\n');
  (void)w.Write(body);
}

int commercialStatus(const Error& err) {
  using namespace store;
  if (MatchesAny(err, {&ErrDeliveryInProgress, &ErrPlanChangePending})) return 503;
  if (MatchesAny(err, {&ErrNoSuchSubscription, &ErrNoSuchInvoice, &ErrNoSuchOrganization, &ErrNoSuchRelationship,
                       &ErrNoSuchMember, &ErrNoSuchPlan}))
    return 404;
  if (MatchesAny(err, {&ErrHoldPrecedence})) return 403;
  if (MatchesAny(err, {&ErrRelationshipKinds, &ErrMemberInvalid, &ErrInvalidPlanSpec, &ErrResourceKeyUnknown,
                       &ErrEntitlementScope, &ErrInvalidCOGSBinding}))
    return 400;
  if (MatchesAny(err, {&ErrIllegalTransition,
                       &ErrSubscriptionTerminated,
                       &ErrUnknownHoldClass,
                       &ErrCustomerHasProvider,
                       &ErrMemberExists,
                       &ErrSKURetired,
                       &ErrEmailHasAccount,
                       &ErrPlanHasSales,
                       &ErrPlanRetired,
                       &ErrDNSZoneReferenced,
                       &ErrLogicalServerReferenced,
                       &ErrOrgKeepLogin,
                       &ErrOrgKeepOwner,
                       &ErrInvoiceStatus,
                       &ErrCreditNoteApplied,
                       &ErrUsageOverlapsInvoice,
                       &ErrPlanKindChange,
                       &ErrInsufficientCredit,
                       &ErrAgentTooOld,
                       &ErrHostedPlanChange,
                       &ErrRequestIDReused,
                       &ErrNoHostedInstance,
                       &ErrInvalidNodeQuota,
                       &ErrAdminFromSetupLink,
                       &ErrAdminFromPassword,
                       &ErrInstanceNotRunning,
                       &ErrOrganizationClosed,
                       &ErrOrganizationCannotClose}))
    return 409;
  return 502;
}

}  // namespace quarnel::panel
