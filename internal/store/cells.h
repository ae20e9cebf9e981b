// Reading result cells the way every store reader does: a cell that is not
// text reads as the empty text. Stateless.
#pragma once

#include <string>
#include <string_view>
#include <variant>

#include "dovrin-db-clients/dovrindb.h"

namespace quarnel::store {

inline std::string cellText(const dovrindb::Cell& c) {
  const std::string* s = std::get_if<std::string>(&c);
  return s ? *s : std::string();
}

// The text of a cell without copying it, valid while the row lives; empty
// for a cell that is not text.
inline std::string_view cellView(const dovrindb::Cell& c) {
  const std::string* s = std::get_if<std::string>(&c);
  return s ? std::string_view(*s) : std::string_view();
}

// The index of the result column named `name`, or -1: for readers that
// find their columns by name rather than by position.
inline int columnIndex(const dovrindb::ResultSet& rs, std::string_view name) {
  for (size_t i = 0; i < rs.Cols.size(); ++i) {
    if (rs.Cols[i] == name) return static_cast<int>(i);
  }
  return -1;
}

}  // namespace quarnel::store
