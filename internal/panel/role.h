// Console roles and their ranks: what a route demands and what a login
// holds. Pure; safe from any thread.
#pragma once

#include <string_view>

namespace quarnel::panel {

// Ordered: a login reaches every route whose minimum role is at or below its
// own. Customers rank lowest; any role text the console does not know ranks
// as a viewer.
enum class Role { kCustomer = 0, kViewer = 1, kOperator = 2, kAdmin = 3 };

// Exact and case-sensitive: "admin", "operator", "customer"; anything else,
// "viewer" and "" included, is kViewer.
Role RoleOf(std::string_view role);

// The rank as a number, for the web console's copy of the table.
inline int Rank(Role r) { return static_cast<int>(r); }

// The same as a number for a role text.
inline int roleRank(std::string_view role) { return Rank(RoleOf(role)); }

}  // namespace quarnel::panel
