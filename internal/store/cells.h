// Reading result cells the way every store reader does: a cell that is not
// text reads as the empty text. Stateless.
#pragma once

#include <string>
#include <variant>

#include "dovrin-db-clients/dovrindb.h"

namespace quarnel::store {

inline std::string cellText(const dovrindb::Cell& c) {
  const std::string* s = std::get_if<std::string>(&c);
  return s ? *s : std::string();
}

}  // namespace quarnel::store
