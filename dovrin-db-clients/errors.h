// The six error classes that callers test with Is(), and the classification
// of the server's errors onto them. The sentinels are created once; the
// rest is stateless.
#pragma once

#include <string_view>

#include "base/error.h"

namespace quarnel::dovrindb {

inline const Error ErrUniqueViolation = Error::New("dovrindb: unique constraint violation");
inline const Error ErrCASPrecondition = Error::New("dovrindb: x_rev CAS precondition no longer holds");
inline const Error ErrCursorRefused = Error::New("dovrindb: cursor refused, resync in full");
inline const Error ErrRowsTableFeed = Error::New("dovrindb: rows-table feed");
inline const Error ErrNoSuchDatabase = Error::New("dovrindb: no such database");
inline const Error ErrAlreadyExists = Error::New("dovrindb: already exists");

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
