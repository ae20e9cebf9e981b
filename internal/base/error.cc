/*
 * Builds immutable error records and searches their chains. Is and KindOf start at the outermost
 * record and look into its mark, recursively, before they move on to its cause.
 */
#include "base/error.h"

namespace quarnel {

namespace {
// Lets message() return a reference when there is no record.
const std::string kEmpty;
}

Error Error::New(std::string message) {
  return Error(std::make_shared<const Rep>(Rep{std::move(message), nullptr, nullptr}));
}

Error Error::New(std::string message, ErrorKind kind) {
  return Error(std::make_shared<const Rep>(Rep{std::move(message), nullptr, nullptr, kind}));
}

Error Error::Formatted(std::string text, const Error& cause) {
  return Error(std::make_shared<const Rep>(Rep{std::move(text), cause.rep_, nullptr}));
}

Error Error::Marked(const Error& err, const Error& mark) {
  if (err.ok()) return err;
  // The new record has no kind of its own, so KindOf asks the mark first and err after it.
  return Error(std::make_shared<const Rep>(Rep{err.rep_->text, err.rep_, mark.rep_}));
}

const std::string& Error::message() const { return rep_ ? rep_->text : kEmpty; }

Error Error::Unwrap() const { return rep_ ? Error(rep_->cause) : Error(); }

bool Is(const Error& err, const Error& target) {
  // The loop stops before the empty error that ends a chain, so an empty target needs this case.
  if (target.ok()) return err.ok();
  for (Error e = err; e; e = e.Unwrap()) {
    if (e == target) return true;
    if (e.rep_->mark && Is(Error(e.rep_->mark), target)) return true;
  }
  return false;
}

ErrorKind KindOf(const Error& err) {
  for (Error e = err; e; e = e.Unwrap()) {
    if (e.rep_->kind != ErrorKind::kUnknown) return e.rep_->kind;
    if (e.rep_->mark) {
      if (ErrorKind k = KindOf(Error(e.rep_->mark)); k != ErrorKind::kUnknown) return k;
    }
  }
  return ErrorKind::kUnknown;
}

}  // namespace quarnel
