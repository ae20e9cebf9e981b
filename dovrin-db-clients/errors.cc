#include "dovrin-db-clients/errors.h"

#include <string>

namespace quarnel::dovrindb {

namespace {

// Marks a server error whose SQLSTATE is 23505 (unique violation), so the
// code is found anywhere in a wrapping chain.
const Error kUniqueViolationState = Error::New("SQLSTATE 23505");

struct Class {
  const char* words;
  const Error* sentinel;
};

// In the order they are tested; the first that matches wins.
const Class kClasses[] = {
    {"unique constraint", &ErrUniqueViolation}, {"resync in full", &ErrCursorRefused},
    {"CAS precondition", &ErrCASPrecondition},  {"x_rev", &ErrRowsTableFeed},
    {"no such database", &ErrNoSuchDatabase},   {"already exist", &ErrAlreadyExists},
};

const Error* classOf(const Error& err) {
  if (Is(err, kUniqueViolationState)) return &ErrUniqueViolation;
  for (const Class& c : kClasses) {
    if (err.message().find(c.words) != std::string::npos) return c.sentinel;
  }
  return nullptr;
}

}  // namespace

Error classify(const Error& err) {
  if (err.ok()) return err;
  const Error* cls = classOf(err);
  return cls ? Error::Marked(err, *cls) : err;
}

Error IgnoreExists(const Error& err) {
  if (err.ok()) return err;
  return classOf(err) == &ErrAlreadyExists ? Error() : err;
}

Error serverError(std::string_view severity, std::string_view sqlstate, std::string_view message) {
  std::string text = std::string(severity.empty() ? "ERROR" : severity) + ": " + std::string(message);
  if (!sqlstate.empty()) text += " (SQLSTATE " + std::string(sqlstate) + ")";
  Error err = Error::New(std::move(text));
  return sqlstate == "23505" ? Error::Marked(err, kUniqueViolationState) : err;
}

}  // namespace quarnel::dovrindb
