#include "panel/reply.h"

#include <initializer_list>

#include "http/jsonapi.h"

#include "store/errors.h"
#include "store/store.h"

namespace quarnel::panel {

namespace {

bool MatchesAny(const Error& err, std::initializer_list<const Error*> targets) {
  for (const Error* t : targets) {
    if (Is(err, *t)) return true;
  }
  return false;
}

}  // namespace

int commercialStatus(const Error& err) {
  using namespace store;
  if (ErrorKind kind = KindOf(err); kind != ErrorKind::kUnknown) return http::StatusFor(kind);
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
  return 500;
}

void writeStoreErr(http::ResponseWriter& w, const http::Request& r, const Error& err) {
  int status = commercialStatus(err);
  if (status == 500) {
    http::WriteFailure(w, r, err);
    return;
  }
  writeErr(w, status, err.message());
}

}  // namespace quarnel::panel
