// Printf-style formatting with the system's verbs: %s text, %d decimal
// integer, %q text in double quotes with backslash escapes, %v a value in its
// default form, %w the text of an error (Errorf also keeps it as the cause),
// %% a percent sign. Arguments are type-checked at run time the Go way: a
// missing one prints "%!v(MISSING)", a surplus one "%!(EXTRA ...)".
#pragma once

#include <chrono>
#include <concepts>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace quarnel {

class Error;

namespace fmt {

// One formatting argument, borrowed for the duration of the call.
struct Arg {
  enum class Kind { kNone, kText, kInt, kUint, kDouble, kBool, kError, kDuration };

  Arg() = default;
  Arg(std::string_view s) : kind(Kind::kText), text(s) {}
  Arg(const std::string& s) : kind(Kind::kText), text(s) {}
  Arg(const char* s) : kind(Kind::kText), text(s ? s : "") {}
  Arg(bool b) : kind(Kind::kBool), i(b) {}
  Arg(char c) : kind(Kind::kText), text(&ch, 1), ch(c) {}
  template <std::signed_integral I>
  Arg(I v) : kind(Kind::kInt), i(v) {}
  template <std::unsigned_integral U>
  requires(!std::same_as<U, bool>) Arg(U v) : kind(Kind::kUint), u(v) {}
  Arg(double d) : kind(Kind::kDouble), d(d) {}
  template <typename Rep, typename Period>
  Arg(std::chrono::duration<Rep, Period> v)
      : kind(Kind::kDuration), i(std::chrono::duration_cast<std::chrono::nanoseconds>(v).count()) {}
  Arg(const Error& e);  // defined in error.h

  Arg(const Arg& o) : kind(o.kind), text(o.text), i(o.i), u(o.u), d(o.d), error(o.error), ch(o.ch) {
    if (kind == Kind::kText && o.text.data() == &o.ch) text = std::string_view(&ch, 1);
  }

  Kind kind = Kind::kNone;
  std::string_view text;
  int64_t i = 0;
  uint64_t u = 0;
  double d = 0;
  const Error* error = nullptr;
  char ch = 0;
};

// wrapped, when given, receives the index of the argument that %w printed
// (or -1).
std::string FormatList(std::string_view format, std::span<const Arg> args, int* wrapped = nullptr);

}  // namespace fmt

template <typename... Args>
std::string Format(std::string_view format, const Args&... args) {
  const fmt::Arg list[] = {fmt::Arg(args)..., fmt::Arg()};
  return fmt::FormatList(format, std::span(list, sizeof...(Args)));
}

// The text in double quotes with Go-style backslash escapes (the %q verb).
std::string Quote(std::string_view text);

// A duration in its short form: "30s", "1.5s", "250ms", "2m0s", "1h2m3s".
std::string FormatDuration(std::chrono::nanoseconds d);

// Shortest text that reads back as the same double, as JSON and logs print it.
std::string FormatDouble(double d);

// An amount of minor units as whole units, a point and two digits: 1234 is
// "12.34", 5 is "0.05", -1234 is "-12.34".
std::string FormatMinor(int64_t minor);

}  // namespace quarnel
