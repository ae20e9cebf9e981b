/*
 * Compares role text exactly and lets whatever matches no name fall through to viewer.
 */
#include "panel/role.h"

namespace quarnel::panel {

Role RoleOf(std::string_view role) {
  if (role == "admin") return Role::kAdmin;
  if (role == "operator") return Role::kOperator;
  if (role == "customer") return Role::kCustomer;
  return Role::kViewer;
}

}  // namespace quarnel::panel
