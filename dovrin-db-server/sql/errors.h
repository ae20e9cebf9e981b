// The errors the dialect answers with: SQLSTATE and a message that carries
// the words clients classify by and never a literal value or statement text.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "dovrin-db-server/engine.h"

namespace quarnel::dovrindb_server {

// nullopt is success.
using SqlStatus = std::optional<SqlError>;

inline SqlError MakeError(std::string_view sqlstate, std::string message) {
  return SqlError{std::string(sqlstate), std::move(message)};
}

inline SqlError SyntaxError(std::string detail) { return MakeError("42601", "syntax error: " + detail); }

// The words "unique constraint" are what clients look for.
inline SqlError UniqueViolation(std::string_view table) {
  return MakeError("23505", "duplicate key value violates a unique constraint of table " + std::string(table));
}

// "CAS precondition" and "x_rev" are what clients look for.
inline SqlError CasFailed(std::string_view table) {
  return MakeError("40001",
                   "x_rev CAS precondition failed: no row of " + std::string(table) + " matched the guarded statement");
}

// "resync in full" is what clients look for.
inline SqlError CursorRefused(std::string reason) {
  return MakeError("55000", "cursor refused (" + reason + "), resync in full");
}

inline SqlError NoSuchDatabase() { return MakeError("3D000", "no such database"); }

inline SqlError PermissionDenied(std::string what) { return MakeError("42501", "permission denied: " + what); }

inline SqlError NoSuchTable(std::string_view table) {
  return MakeError("42P01", "no such table: " + std::string(table));
}

inline SqlError NoSuchColumn(std::string_view table, std::string_view column) {
  return MakeError("42703", "no such column " + std::string(column) + " in table " + std::string(table));
}

inline SqlError WrongType(std::string_view column, std::string_view type) {
  return MakeError("42804",
                   "value of the wrong type for column " + std::string(column) + " (" + std::string(type) + ")");
}

inline SqlError NotSupported(std::string what) { return MakeError("0A000", "not supported: " + what); }

inline SqlError StorageError(std::string_view what) {
  return MakeError("XX000", "storage error: " + std::string(what));
}

}  // namespace quarnel::dovrindb_server
