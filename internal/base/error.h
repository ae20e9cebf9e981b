// Errors as values. An Error is either empty (no error) or shares an immutable
// record: its text, an optional wrapped cause and its identity (the record's
// address). Sentinels are created once and compared with Is() through the
// whole wrapping chain. Copying is cheap; safe to share between threads.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "base/format.h"

namespace quarnel {

// How a caller should treat an error, whatever its words: a reply status, a
// retry, a message shown or hidden. Set once where a sentinel is defined;
// wrapping and marking keep it. kUnknown means "not classified": a reply
// shows such an error as an internal one.
enum class ErrorKind { kUnknown, kNotFound, kInvalid, kConflict, kForbidden, kUnavailable, kInternal };

class [[nodiscard]] Error {
 public:
  Error() = default;

  // A new error with its own identity; use for sentinels and plain failures.
  static Error New(std::string message);
  // The same, classified: Error::New("store: no such node", ErrorKind::kNotFound).
  static Error New(std::string message, ErrorKind kind);

  bool ok() const { return rep_ == nullptr; }
  explicit operator bool() const { return rep_ != nullptr; }

  // The full text, including the text of whatever it wraps.
  const std::string& message() const;
  // The error this one wraps, or an empty error.
  Error Unwrap() const;

  // An error with err's text that wraps err and also answers Is() for mark
  // (and what mark wraps): a classified error stays its class and itself.
  static Error Marked(const Error& err, const Error& mark);

  // Identity, not text: two errors with the same words are different errors.
  friend bool operator==(const Error& a, const Error& b) { return a.rep_ == b.rep_; }

 private:
  struct Rep {
    std::string text;
    std::shared_ptr<const Rep> cause;
    std::shared_ptr<const Rep> mark;  // a second identity for Is(); usually null
    ErrorKind kind = ErrorKind::kUnknown;
  };
  explicit Error(std::shared_ptr<const Rep> rep) : rep_(std::move(rep)) {}
  std::shared_ptr<const Rep> rep_;

  template <typename... Args>
  friend Error Errorf(std::string_view format, const Args&... args);
  static Error Formatted(std::string text, const Error& cause);
  friend bool Is(const Error& err, const Error& target);
  friend ErrorKind KindOf(const Error& err);
};

// The kind of the outermost classified error in err's chain (marks included);
// kUnknown when none is classified or err is empty.
ErrorKind KindOf(const Error& err);

// True when err or anything it wraps is target. Is(x, Error()) is x.ok().
bool Is(const Error& err, const Error& target);

// Formats per Format() (%s %d %q %v %w); the error printed by the first %w becomes the
// cause, so Is() still finds it: Errorf("config %s: %w", path, err).
template <typename... Args>
Error Errorf(std::string_view format, const Args&... args) {
  fmt::Arg list[] = {fmt::Arg(args)..., fmt::Arg()};
  int wrapped = -1;
  std::string text = fmt::FormatList(format, std::span(list, sizeof...(Args)), &wrapped);
  Error cause;
  if (wrapped >= 0) cause = *list[wrapped].error;
  return Error::Formatted(std::move(text), cause);
}

namespace fmt {
inline Arg::Arg(const Error& e) : kind(Kind::kError), error(&e) {}
}  // namespace fmt

// A value or an error. Holding an empty Error is a programming fault.
template <typename T>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}
  Result(Error error) : v_(std::in_place_index<1>, std::move(error)) {}

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  // The error, or an empty one when ok().
  Error error() const { return ok() ? Error() : std::get<1>(v_); }

  T value_or(T fallback) const& { return ok() ? value() : std::move(fallback); }

 private:
  std::variant<T, Error> v_;
};

}  // namespace quarnel
