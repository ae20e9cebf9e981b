// The six error classes that callers test with Is(), the mark of a database
// that cannot be reached, and the classification of the server's errors onto
// the classes. The sentinels are created once; the rest is stateless.
#pragma once

#include <string_view>

#include "base/error.h"

namespace quarnel::dovrindb {

inline const Error ErrUniqueViolation = Error::New("dovrindb: unique constraint violation", ErrorKind::kConflict);
inline const Error ErrCASPrecondition =
    Error::New("dovrindb: x_rev CAS precondition no longer holds", ErrorKind::kConflict);
inline const Error ErrCursorRefused = Error::New("dovrindb: cursor refused, resync in full");
inline const Error ErrRowsTableFeed = Error::New("dovrindb: rows-table feed");
// Unclassified: a database that vanished under a running engine is a store
// that cannot be reached, not a missing record.
inline const Error ErrNoSuchDatabase = Error::New("dovrindb: no such database");
inline const Error ErrAlreadyExists = Error::New("dovrindb: already exists", ErrorKind::kConflict);

// Marks every failure to reach the server or to keep talking to it (dialling,
// a broken or closed wire connection): the error keeps its own text and
// answers Is() for this value too.
inline const Error ErrUnavailable = Error::New("dovrindb: database unavailable", ErrorKind::kUnavailable);
inline Error unavailable(const Error& err) {
  return Is(err, ErrUnavailable) ? err : Error::Marked(err, ErrUnavailable);
}

// The error with its class attached (same text, the received error as its
// cause, Is() true for the class too), or unchanged when no class applies.
// Tested in order: SQLSTATE 23505 anywhere in the chain, then the texts
// "unique constraint", "resync in full", "CAS precondition", "x_rev",
// "no such database", "already exist".
Error classify(const Error& err);

// Nothing for the already-exists class, else err as it was.
Error IgnoreExists(const Error& err);

// A server error as the wire client reports it: "ERROR: <message> (SQLSTATE
// <code>)", carrying the code so that classify finds a unique violation by
// its code whatever the words.
Error serverError(std::string_view severity, std::string_view sqlstate, std::string_view message);

}  // namespace quarnel::dovrindb
