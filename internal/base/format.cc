/*
 * Renders values as text and fills printf-style templates. FormatList walks the template once,
 * pairs verbs with arguments in order and hands them to AppendValue, which chooses the renderer by
 * the kind of the argument, not by the verb. Mistakes in a template show up as markers in the
 * output instead of failing the call. Quote, FormatDuration and FormatDouble serve AppendValue and
 * can be called directly as well.
 */
#include "base/format.h"

#include <charconv>
#include <cmath>
#include <cstdio>

#include "base/error.h"
#include "base/strings.h"
#include "base/utf8.h"

namespace quarnel {

std::string Quote(std::string_view s) {
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(s.size() + 2);
  out.push_back('"');
  size_t i = 0;
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c >= 0x80) {
      // A valid sequence is copied whole. For a bad one a single byte is escaped and scanning
      // resumes at the next, so a stray 0xff becomes \xff.
      size_t n = utf8::ValidSequenceLength(s.substr(i));
      if (n == 0) {
        out += "\\x";
        out.push_back(kHex[c >> 4]);
        out.push_back(kHex[c & 15]);
        ++i;
        continue;
      }
      out.append(s.substr(i, n));
      i += n;
      continue;
    }
    if (std::string_view e = ShortEscape(c); !e.empty()) {
      out += e;
    } else if (c == '\a') {
      out += "\\a";
    } else if (c == '\v') {
      out += "\\v";
    } else if (c < 0x20 || c == 0x7f) {
      out += "\\x";
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    } else {
      out.push_back(static_cast<char>(c));
    }
    ++i;
  }
  out.push_back('"');
  return out;
}

namespace {

// Fixed-point seconds without trailing zeros, as Go prints durations.
void AppendFraction(std::string& out, uint64_t v, int digits) {
  // Splits v at 10 to the power of digits: 1500 with 3 digits is 1 and 500, which ends as "1.5".
  uint64_t unit = 1;
  for (int k = 0; k < digits; ++k) unit *= 10;
  out += std::to_string(v / unit);
  uint64_t frac = v % unit;
  if (frac == 0) return;
  std::string f = std::to_string(frac);
  // Puts back the leading zeros that the conversion drops: 1050 with 3 digits leaves 50, padded to
  // "050" and trimmed to "05", giving "1.05".
  f.insert(0, static_cast<size_t>(digits) - f.size(), '0');
  while (!f.empty() && f.back() == '0') f.pop_back();
  out += '.';
  out += f;
}

}  // namespace

std::string FormatDuration(std::chrono::nanoseconds d) {
  int64_t ns = d.count();
  std::string out;
  uint64_t u;
  if (ns < 0) {
    out = "-";
    // Negating the smallest int64 would overflow, so one is added before the negation and returned
    // in unsigned arithmetic.
    u = static_cast<uint64_t>(-(ns + 1)) + 1;
  } else {
    u = static_cast<uint64_t>(ns);
  }
  if (u == 0) return "0s";
  if (u < 1000) return out + std::to_string(u) + "ns";
  if (u < 1000000) {
    AppendFraction(out, u, 3);
    return out + "µs";
  }
  if (u < 1000000000) {
    AppendFraction(out, u, 6);
    return out + "ms";
  }
  uint64_t secs = u / 1000000000, sub = u % 1000000000;
  uint64_t h = secs / 3600, m = (secs / 60) % 60, s = secs % 60;
  if (h > 0) out += std::to_string(h) + "h";
  // Once hours are shown, minutes are too, even at zero: 3605 seconds is "1h0m5s".
  if (h > 0 || m > 0) out += std::to_string(m) + "m";
  // Whole seconds and the rest are joined again so that one call prints both: 1500000000 with 9
  // digits is "1.5".
  AppendFraction(out, s * 1000000000 + sub, 9);
  return out + "s";
}

std::string FormatDouble(double d) {
  if (std::isnan(d)) return "NaN";
  if (std::isinf(d)) return d > 0 ? "+Inf" : "-Inf";
  char buf[64];
  double a = std::fabs(d);
  std::to_chars_result r;
  // Zero is kept out of the scientific branch and prints as "0". Between these bounds fixed
  // notation has at most 21 digits before the point and fits buf easily.
  if (a != 0 && (a < 1e-6 || a >= 1e21)) {
    r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
    std::string s(buf, r.ptr);
    // Go writes e-07 as e-07 too; keep the exponent at least two digits.
    size_t e = s.find('e');
    if (e != std::string::npos && s.size() - e == 3) s.insert(e + 2, "0");
    return s;
  }
  r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::fixed);
  return std::string(buf, r.ptr);
}

std::string FormatMinor(int64_t minor) {
  // In unsigned arithmetic the magnitude of INT64_MIN fits.
  const uint64_t magnitude = minor < 0 ? 0 - static_cast<uint64_t>(minor) : static_cast<uint64_t>(minor);
  const uint64_t cents = magnitude % 100;
  // The sign comes from minor because the whole part can be zero: -5 gives "-0.05".
  return (minor < 0 ? "-" : "") + std::to_string(magnitude / 100) + (cents < 10 ? ".0" : ".") + std::to_string(cents);
}

namespace fmt {

namespace {

// The verb changes the result for 'q' alone, and there just for text and errors; an integer under
// %q prints bare digits.
void AppendValue(std::string& out, const Arg& a, char verb) {
  switch (a.kind) {
    case Arg::Kind::kText:
      out += verb == 'q' ? Quote(a.text) : std::string(a.text);
      return;
    case Arg::Kind::kInt:
      out += std::to_string(a.i);
      return;
    case Arg::Kind::kUint:
      out += std::to_string(a.u);
      return;
    case Arg::Kind::kDouble:
      out += FormatDouble(a.d);
      return;
    case Arg::Kind::kBool:
      out += a.i ? "true" : "false";
      return;
    case Arg::Kind::kDuration:
      out += FormatDuration(std::chrono::nanoseconds(a.i));
      return;
    case Arg::Kind::kError: {
      // One branch is a temporary, so the conditional yields a temporary, and binding it to the
      // reference keeps it alive to the end of this block.
      const std::string& m = a.error->ok() ? std::string("<nil>") : a.error->message();
      out += verb == 'q' ? Quote(m) : m;
      return;
    }
    case Arg::Kind::kNone:
      out += "<nil>";
      return;
  }
}

}  // namespace

std::string FormatList(std::string_view format, std::span<const Arg> args, int* wrapped) {
  if (wrapped) *wrapped = -1;
  std::string out;
  out.reserve(format.size() + 16 * args.size());
  size_t next = 0;
  for (size_t i = 0; i < format.size(); ++i) {
    char c = format[i];
    if (c != '%') {
      out.push_back(c);
      continue;
    }
    if (i + 1 >= format.size()) {
      out += "%!(NOVERB)";
      break;
    }
    char verb = format[++i];
    if (verb == '%') {
      out.push_back('%');
      continue;
    }
    if (next >= args.size()) {
      out += "%!";
      out.push_back(verb);
      out += "(MISSING)";
      continue;
    }
    // The argument is used up even when the verb turns out to be unknown, so it is not reported
    // again as a surplus one.
    const Arg& a = args[next++];
    // The first %w that meets an error wins. next has already moved on, hence the minus one.
    if (verb == 'w' && wrapped && *wrapped < 0 && a.kind == Arg::Kind::kError) *wrapped = static_cast<int>(next - 1);
    switch (verb) {
      case 's':
      case 'd':
      case 'v':
      case 'q':
      case 'w':
        AppendValue(out, a, verb);
        break;
      default:
        // An unknown verb still shows its argument: %x with 5 prints "%!x(5)".
        out += "%!";
        out.push_back(verb);
        out.push_back('(');
        AppendValue(out, a, 'v');
        out.push_back(')');
    }
  }
  // "%d" with 1, 2 and 3 prints "1%!(EXTRA 2, 3)".
  if (next < args.size()) {
    out += "%!(EXTRA ";
    for (size_t k = next; k < args.size(); ++k) {
      if (k > next) out += ", ";
      AppendValue(out, args[k], 'v');
    }
    out += ")";
  }
  return out;
}

}  // namespace fmt
}  // namespace quarnel
