// The fixed error sentences that several features return, which the console
// maps to HTTP statuses by their kind. Each is one value created once;
// features return these (or wrap them) and callers recognise them with Is().
// The sentences are shown to users as they stand. A sentence that one
// feature alone returns lives with that feature.
#pragma once

#include "base/error.h"

namespace quarnel::store {

// A change under way that completes later.
inline const Error ErrDeliveryInProgress = Error::New(
    "store: resource delivery is in progress; the plan and price change will complete after the agent confirms it",
    ErrorKind::kConflict);
inline const Error ErrPlanChangePending =
    Error::New("store: the plan change is saved; completing its invoice is pending", ErrorKind::kConflict);

// Missing records.
inline const Error ErrNoSuchSubscription = Error::New("store: no such subscription", ErrorKind::kNotFound);
inline const Error ErrNoSuchInvoice = Error::New("store: no such invoice", ErrorKind::kNotFound);
inline const Error ErrNoSuchOrganization = Error::New("store: no such organization", ErrorKind::kNotFound);
inline const Error ErrNoSuchPlan = Error::New("store: no such plan", ErrorKind::kNotFound);
inline const Error ErrNoSuchPlanRevision = Error::New("store: no such plan revision", ErrorKind::kNotFound);

// Authority.
inline const Error ErrHoldPrecedence =
    Error::New("store: actor authority is below the hold's precedence", ErrorKind::kForbidden);

// Invalid input.
inline const Error ErrRelationshipKinds =
    Error::New("store: relationship requires a reseller provider and a customer org", ErrorKind::kInvalid);
inline const Error ErrMemberInvalid =
    Error::New("store: member requires an email and a role of owner|admin|member", ErrorKind::kInvalid);
inline const Error ErrInvalidPlanSpec = Error::New("store: invalid plan spec", ErrorKind::kInvalid);
inline const Error ErrAdminNotHosted =
    Errorf("%w: this plan has no hosted instance to set an admin password for", ErrInvalidPlanSpec);
inline const Error ErrResourceKeyUnknown =
    Error::New("store: resource_key is not in the registry", ErrorKind::kInvalid);
inline const Error ErrEntitlementScope =
    Error::New("store: entitlement subject_type must equal the SKU registry scope", ErrorKind::kInvalid);

// Conflicts with the current state.
inline const Error ErrIllegalTransition = Error::New("store: illegal lifecycle transition", ErrorKind::kConflict);
inline const Error ErrSKURetired =
    Error::New("store: resource SKU is retired \u2014 no new sale", ErrorKind::kConflict);
inline const Error ErrEmailHasAccount = Error::New("store: that email already has an account", ErrorKind::kConflict);
inline const Error ErrPlanRetired = Error::New("store: this plan is retired from sale", ErrorKind::kConflict);
inline const Error ErrInvoiceStatus =
    Error::New("store: the invoice's status does not allow this", ErrorKind::kConflict);
inline const Error ErrInsufficientCredit = Error::New("store: insufficient available credit", ErrorKind::kConflict);
inline const Error ErrRequestIDReused =
    Error::New("store: request id was already used for a different change", ErrorKind::kConflict);
inline const Error ErrNoHostedInstance =
    Error::New("store: this subscription has no hosted instance", ErrorKind::kConflict);
inline const Error ErrOrganizationClosed = Error::New("store: organization is closed", ErrorKind::kConflict);

}  // namespace quarnel::store
