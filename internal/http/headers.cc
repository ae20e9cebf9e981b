/*
 * Stores header fields in arrival order, finds them by ASCII case-insensitive name, and turns text
 * to and from its wire forms. EqualFold is the single comparison behind field lookup, token
 * matching and body sniffing. Unescape and Escape each serve a path form and a query form chosen
 * by a flag, and ParseQuery is built on the query form. Lookups hand out views into the stored
 * strings, so a caller must finish with them before changing the list.
 */
#include "http/headers.h"

#include <algorithm>

namespace quarnel::http {
namespace {

// Works on ASCII letters alone and ignores the locale, so bytes above 0x7F compare exactly.
char Lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// Returns 0 to 15, or -1 for a byte that is not a hex digit, which Unescape treats as a malformed
// escape.
int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Decodes in one pass and never rescans its output, so "%2541" gives "%41" and not "A". out is
// cleared first, so in must not view it, and after a failure it holds only the part decoded so
// far.
bool Unescape(std::string_view in, std::string& out, bool plus_is_space) {
  out.clear();
  out.reserve(in.size());
  for (size_t i = 0; i < in.size(); ++i) {
    char c = in[i];
    if (c == '%') {
      // Both digits must exist: in "%41" i + 2 is 2, below the size 3, while "%4" stops here
      // before reading past the end.
      if (i + 2 >= in.size()) return false;
      int hi = HexValue(in[i + 1]);
      int lo = HexValue(in[i + 2]);
      if (hi < 0 || lo < 0) return false;
      out.push_back(static_cast<char>(hi * 16 + lo));
      // Skips the two digits; the loop's own increment steps past the '%'.
      i += 2;
    } else if (c == '+' && plus_is_space) {
      out.push_back(' ');
    } else {
      out.push_back(c);
    }
  }
  return true;
}

bool Unreserved(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
         c == '.' || c == '~';
}

// Unreserved bytes pass through in both forms. The path form also keeps the punctuation listed
// below; '/' is not in that list, so "a/b" becomes "a%2Fb" and stays one segment. In the query
// form '&', '=' and '+' are escaped, since ParseQuery would read them as syntax.
std::string Escape(std::string_view in, bool query) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(in.size());
  for (char c : in) {
    if (Unreserved(c) ||
        (!query && (c == ':' || c == '@' || c == '!' || c == '$' || c == '&' || c == '\'' || c == '(' || c == ')' ||
                    c == '*' || c == '+' || c == ',' || c == ';' || c == '='))) {
      out.push_back(c);
    } else if (query && c == ' ') {
      out.push_back('+');
    } else {
      // char may be signed, so the byte is made unsigned before it indexes kHex: 0xC3 gives 12 and
      // 3, written "%C3".
      auto u = static_cast<unsigned char>(c);
      out.push_back('%');
      out.push_back(kHex[u >> 4]);
      out.push_back(kHex[u & 15]);
    }
  }
  return out;
}

}  // namespace

bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (Lower(a[i]) != Lower(b[i])) return false;
  }
  return true;
}

// Compares whole items after trimming spaces and tabs, so "close" does not match inside "closed".
// An empty value lists nothing.
bool HasToken(std::string_view value, std::string_view token) {
  while (!value.empty()) {
    size_t comma = value.find(',');
    std::string_view item = value.substr(0, comma);
    while (!item.empty() && (item.front() == ' ' || item.front() == '\t')) item.remove_prefix(1);
    while (!item.empty() && (item.back() == ' ' || item.back() == '\t')) item.remove_suffix(1);
    if (EqualFold(item, token)) return true;
    if (comma == std::string_view::npos) break;
    value.remove_prefix(comma + 1);
  }
  return false;
}

// The view points into the field and dies with it. An absent name and an empty value look the same
// here; Has tells them apart.
std::string_view Headers::Get(std::string_view name) const {
  for (const Field& f : fields_) {
    if (EqualFold(f.name, name)) return f.value;
  }
  return {};
}

bool Headers::Has(std::string_view name) const {
  return std::any_of(fields_.begin(), fields_.end(), [&](const Field& f) { return EqualFold(f.name, name); });
}

std::vector<std::string_view> Headers::Values(std::string_view name) const {
  std::vector<std::string_view> out;
  for (const Field& f : fields_) {
    if (EqualFold(f.name, name)) out.push_back(f.value);
  }
  return out;
}

// Overwrites the first match in place, keeping its position and the spelling of its name, then
// drops later duplicates.
void Headers::Set(std::string_view name, std::string_view value) {
  auto it = std::find_if(fields_.begin(), fields_.end(), [&](const Field& f) { return EqualFold(f.name, name); });
  if (it == fields_.end()) {
    MakeRoom();
    fields_.push_back(Field{std::string(name), std::string(value)});
    return;
  }
  it->value.assign(value);
  fields_.erase(std::remove_if(it + 1, fields_.end(), [&](const Field& f) { return EqualFold(f.name, name); }),
                fields_.end());
}

// Keeps existing fields of the same name, which a header that may repeat, such as Set-Cookie,
// relies on.
void Headers::Add(std::string_view name, std::string_view value) {
  MakeRoom();
  fields_.push_back(Field{std::string(name), std::string(value)});
}

// The remaining fields keep their order, and an absent name changes nothing.
void Headers::Del(std::string_view name) {
  fields_.erase(std::remove_if(fields_.begin(), fields_.end(), [&](const Field& f) { return EqualFold(f.name, name); }),
                fields_.end());
}

void AppendHeaderLine(std::string& out, std::string_view name, std::string_view value) {
  size_t start = out.size();
  out.append(name);
  out.append(": ");
  out.append(value);
  // Starts at this line's first byte, so the CRLFs of earlier lines survive. The closing CRLF goes
  // on after the loop, or it would be blanked too.
  for (size_t i = start; i < out.size(); ++i) {
    if (out[i] == '\r' || out[i] == '\n' || out[i] == '\0') out[i] = ' ';
  }
  out.append("\r\n");
}

std::string_view DetectContentType(std::string_view data) {
  // Only the first 512 bytes count; a shorter body is used whole.
  data = data.substr(0, 512);
  // Leading whitespace is skipped for the HTML tags only. The signatures below are matched at the
  // very first byte of data.
  std::string_view text = data;
  while (!text.empty() &&
         (text.front() == ' ' || text.front() == '\t' || text.front() == '\r' || text.front() == '\n')) {
    text.remove_prefix(1);
  }
  auto starts = [&](std::string_view s, std::string_view prefix) {
    return s.size() >= prefix.size() && EqualFold(s.substr(0, prefix.size()), prefix);
  };
  for (std::string_view tag : {"<!DOCTYPE HTML", "<HTML", "<HEAD", "<BODY", "<SCRIPT", "<TITLE", "<!--"}) {
    if (starts(text, tag)) return "text/html; charset=utf-8";
  }
  if (starts(data, "%PDF-")) return "application/pdf";
  if (starts(data, "\x89PNG\r\n\x1a\n")) return "image/png";
  if (starts(data, "GIF87a") || starts(data, "GIF89a")) return "image/gif";
  if (starts(data, "\xff\xd8\xff")) return "image/jpeg";
  if (starts(data, std::string_view("\x1f\x8b\x08", 3))) return "application/x-gzip";
  // The explicit length is needed because the literal starts with NUL; without it the view would
  // be empty and match every body.
  if (starts(data, std::string_view("\0asm", 4))) return "application/wasm";
  for (char c : data) {
    auto u = static_cast<unsigned char>(c);
    // Control bytes mark binary data, except tab, LF, FF, CR and ESC, which text may contain.
    // Bytes from 0x80 up pass, so UTF-8 counts as text, as does an empty body.
    if (u <= 0x08 || u == 0x0B || (u >= 0x0E && u <= 0x1A) || (u >= 0x1C && u <= 0x1F)) {
      return "application/octet-stream";
    }
  }
  return "text/plain; charset=utf-8";
}

// The views refer to string literals and stay valid for the whole run.
std::string_view StatusText(int code) {
  switch (code) {
    case 100:
      return "Continue";
    case 101:
      return "Switching Protocols";
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 202:
      return "Accepted";
    case 203:
      return "Non-Authoritative Information";
    case 204:
      return "No Content";
    case 205:
      return "Reset Content";
    case 206:
      return "Partial Content";
    case 300:
      return "Multiple Choices";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 303:
      return "See Other";
    case 304:
      return "Not Modified";
    case 307:
      return "Temporary Redirect";
    case 308:
      return "Permanent Redirect";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 402:
      return "Payment Required";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 406:
      return "Not Acceptable";
    case 408:
      return "Request Timeout";
    case 409:
      return "Conflict";
    case 410:
      return "Gone";
    case 411:
      return "Length Required";
    case 412:
      return "Precondition Failed";
    case 413:
      return "Request Entity Too Large";
    case 414:
      return "Request URI Too Long";
    case 415:
      return "Unsupported Media Type";
    case 416:
      return "Requested Range Not Satisfiable";
    case 417:
      return "Expectation Failed";
    case 422:
      return "Unprocessable Entity";
    case 425:
      return "Too Early";
    case 426:
      return "Upgrade Required";
    case 428:
      return "Precondition Required";
    case 429:
      return "Too Many Requests";
    case 431:
      return "Request Header Fields Too Large";
    case 500:
      return "Internal Server Error";
    case 501:
      return "Not Implemented";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    case 504:
      return "Gateway Timeout";
    case 505:
      return "HTTP Version Not Supported";
    default:
      return "";
  }
}

bool PathUnescape(std::string_view in, std::string& out) { return Unescape(in, out, false); }
bool QueryUnescape(std::string_view in, std::string& out) { return Unescape(in, out, true); }

std::string PathEscape(std::string_view segment) { return Escape(segment, false); }
std::string QueryEscape(std::string_view text) { return Escape(text, true); }

// Splits on '&' first and decodes afterwards, so an escaped "%26" stays inside its value.
// "a=1&&b=%zz&c" gives (a, 1) and (c, ""): the empty piece and the malformed pair are skipped.
std::vector<std::pair<std::string, std::string>> ParseQuery(std::string_view raw) {
  std::vector<std::pair<std::string, std::string>> out;
  while (!raw.empty()) {
    size_t amp = raw.find('&');
    std::string_view pair = raw.substr(0, amp);
    // raw moves on before any continue below, so a skipped pair cannot stall the loop.
    raw = amp == std::string_view::npos ? std::string_view() : raw.substr(amp + 1);
    if (pair.empty()) continue;
    // Only the first '=' separates, so "a=b=c" gives the value "b=c".
    size_t eq = pair.find('=');
    std::string key, value;
    if (!QueryUnescape(pair.substr(0, eq), key)) continue;
    if (eq != std::string_view::npos && !QueryUnescape(pair.substr(eq + 1), value)) continue;
    out.emplace_back(std::move(key), std::move(value));
  }
  return out;
}

}  // namespace quarnel::http
