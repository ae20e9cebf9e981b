// Which customer organisation a signed-in console user acts for, for the
// portal's routes. Stateless; safe from any thread.
#pragma once

#include <optional>
#include <string>

#include "http/server.h"
#include "panel/route_group.h"
#include "panel/signin.h"

namespace quarnel::panel {

// The caller's organisation id, or nullopt after answering the request
// itself: a failed lookup as writeCommercialErr answers it, no organisation
// (or no organisations feature: orgs null) or one without a status row 403
// "not a customer account", an organisation whose status is not "active"
// 403 "this account is <status> — contact the vendor".
std::optional<std::string> customerOrg(http::ResponseWriter& w, http::Request& r, const Caller& caller,
                                       CustomerOrgs* orgs);

}  // namespace quarnel::panel
