// The "system-user" executor: gives an instance a system account of its own
// (no login, no password, no home, a private group of the same name and no
// other groups), created through systemd-sysusers. An existing account is
// accepted only when it carries exactly that managed identity, and only
// such an account is ever deleted. Stateless; called from the reconcile
// loop's task.
#pragma once

#include <string>
#include <string_view>

#include "agent/executors.h"
#include "base/error.h"

namespace quarnel::agent {

inline constexpr std::string_view kManagedComment = "quarnel managed system identity";

Outcome applySystemUser(std::string_view spec, bool absent);

// Nil when the account (its user database line, as getent prints it) is
// exactly a managed account: the line, its private group, its group list and
// its disabled password, checked in that order.
Error verifySystemUser(const std::string& name, std::string_view passwd_line);

}  // namespace quarnel::agent
