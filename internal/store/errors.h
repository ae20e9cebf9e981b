// The store's fixed error sentences that the console maps to HTTP statuses
// by their kind. Each is one value created once; features return these (or
// wrap them) and callers recognise them with Is(). The sentences are shown to
// users as they stand. Errors that belong to one feature only live with that
// feature.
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
inline const Error ErrNoSuchRelationship = Error::New("store: no such relationship", ErrorKind::kNotFound);
inline const Error ErrNoSuchMember = Error::New("store: no such member", ErrorKind::kNotFound);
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
inline const Error ErrResourceKeyUnknown =
    Error::New("store: resource_key is not in the registry", ErrorKind::kInvalid);
inline const Error ErrEntitlementScope =
    Error::New("store: entitlement subject_type must equal the SKU registry scope", ErrorKind::kInvalid);
inline const Error ErrInvalidCOGSBinding =
    Error::New("store: invalid COGS binding (validity matrix)", ErrorKind::kInvalid);

// Conflicts with the current state.
inline const Error ErrIllegalTransition = Error::New("store: illegal lifecycle transition", ErrorKind::kConflict);
inline const Error ErrSubscriptionTerminated = Error::New("store: subscription is terminated", ErrorKind::kConflict);
inline const Error ErrUnknownHoldClass = Error::New("store: unknown hold class", ErrorKind::kConflict);
inline const Error ErrCustomerHasProvider =
    Error::New("store: customer already belongs to a provider", ErrorKind::kConflict);
inline const Error ErrMemberExists =
    Error::New("store: a member with this email already exists in the organization", ErrorKind::kConflict);
inline const Error ErrSKURetired =
    Error::New("store: resource SKU is retired \u2014 no new sale", ErrorKind::kConflict);
inline const Error ErrEmailHasAccount = Error::New("store: that email already has an account", ErrorKind::kConflict);
inline const Error ErrPlanHasSales =
    Error::New("store: subscriptions reference this plan \u2014 a plan with sales history cannot be deleted",
               ErrorKind::kConflict);
inline const Error ErrPlanRetired = Error::New("store: this plan is retired from sale", ErrorKind::kConflict);
inline const Error ErrLogicalServerReferenced =
    Error::New("store: logical server is referenced by plan revisions", ErrorKind::kConflict);
inline const Error ErrOrgKeepLogin =
    Error::New("store: an organization must keep at least one login \u2014 suspend the organization instead",
               ErrorKind::kConflict);
inline const Error ErrOrgKeepOwner =
    Error::New("store: the organization must keep at least one owner login", ErrorKind::kConflict);
inline const Error ErrInvoiceStatus =
    Error::New("store: the invoice's status does not allow this", ErrorKind::kConflict);
inline const Error ErrCreditNoteApplied =
    Error::New("store: the credit note's credit was already applied to invoices; refund or void those first",
               ErrorKind::kConflict);
inline const Error ErrUsageOverlapsInvoice =
    Error::New("store: usage window overlaps an existing invoice; use an explicit adjustment", ErrorKind::kConflict);
inline const Error ErrPlanKindChange =
    Error::New("store: the target plan sells a different product \u2014 a plan change stays within the same kind",
               ErrorKind::kConflict);
inline const Error ErrInsufficientCredit = Error::New("store: insufficient available credit", ErrorKind::kConflict);
inline const Error ErrHostedPlanChange = Error::New(
    "store: hosted plan changes require resource delivery or verified data migration; no plan change has been "
    "committed",
    ErrorKind::kConflict);
inline const Error ErrRequestIDReused =
    Error::New("store: request id was already used for a different change", ErrorKind::kConflict);
inline const Error ErrNoHostedInstance =
    Error::New("store: this subscription has no hosted instance", ErrorKind::kConflict);
inline const Error ErrAdminFromSetupLink = Error::New(
    "store: this product's administrator is created from the setup link \u2014 send a new link instead of setting "
    "a password",
    ErrorKind::kConflict);
inline const Error ErrAdminFromPassword = Error::New(
    "store: this product's administrator is set from a password here, not from a setup link", ErrorKind::kConflict);
inline const Error ErrInstanceNotRunning = Error::New(
    "store: the instance is not running yet \u2014 the setup link is sent as soon as it is", ErrorKind::kConflict);
inline const Error ErrOrganizationClosed = Error::New("store: organization is closed", ErrorKind::kConflict);
inline const Error ErrOrganizationCannotClose =
    Error::New("store: organization cannot close yet", ErrorKind::kConflict);

// Composed: each answers Is() for the error it wraps, and has its kind.
inline const Error ErrNoSuchPlanGroup = Errorf("%w: no such plan group", ErrInvalidPlanSpec);
inline const Error ErrPlanGroupNotEmpty =
    Errorf("%w: plans still belong to this group \u2014 move or delete them first", ErrPlanHasSales);

}  // namespace quarnel::store
