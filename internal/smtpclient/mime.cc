/*
 * Builds the text of one mail from a Request. Compose appends the header lines to a single string,
 * then either one quoted-printable part or two alternatives, quoted-printable text followed by
 * base64 HTML. Names and subject pass through address and encodeHeaderText, which need the number
 * of characters already on the line to fold correctly. With only HTML given, plainFromHTML
 * supplies the text part. Addresses are copied in unchanged, so Send refuses control characters,
 * spaces and angle brackets before it calls Compose.
 */
#include "smtpclient/mime.h"

#include <algorithm>
#include <cctype>
#include <ctime>

#include "base/encoding.h"
#include "base/strings.h"
#include "base/utf8.h"

namespace quarnel::smtpclient {

namespace {

constexpr char kUpperHex[] = "0123456789ABCDEF";
constexpr size_t kMaxEncodedWord = 75;
constexpr size_t kMaxHeaderLine = 76;
constexpr size_t kMaxEncodedChar = 12;  // four bytes of UTF-8, "=XX" each
constexpr std::string_view kWordOpen = "=?utf-8?q?";
constexpr std::string_view kWordClose = "?=";

// A tab passes but CR and LF do not, so a name or subject holding a line break is encoded as
// "=0D=0A" and cannot start another header line.
bool PrintableASCII(std::string_view s) {
  for (unsigned char c : s) {
    if ((c < ' ' || c > '~') && c != '\t') return false;
  }
  return true;
}

// Characters RFC 2047 allows unencoded in a Q word wherever it stands (a
// phrase is the strictest place), so one encoder serves subject and names.
bool QSafe(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '!' || c == '*' ||
         c == '+' || c == '-' || c == '/';
}

// The underscore is not in QSafe and comes out as "=5F", which keeps it apart from the "_" that
// stands for a space. Byte 0xC3 has nibbles 12 and 3 and gives "=C3".
void AppendQ(std::string& out, unsigned char c) {
  if (c == ' ') {
    out += '_';
  } else if (QSafe(c)) {
    out += static_cast<char>(c);
  } else {
    out += '=';
    out += kUpperHex[c >> 4];
    out += kUpperHex[c & 15];
  }
}

// Bytes of the next character: a whole UTF-8 sequence, or one byte of text
// that is not UTF-8, so a word never splits a character.
size_t CharLength(std::string_view s) {
  size_t n = utf8::ValidSequenceLength(s);
  return n == 0 ? 1 : n;
}

// The runs of header text that RFC 5322 gives a meaning to inside a name.
bool NeedsQuoting(std::string_view name) { return name.find_first_of("\"(),:;<>@[\\]") != std::string_view::npos; }

std::string QuotedString(std::string_view s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  out += '"';
  return out;
}

}  // namespace

std::string encodeHeaderText(std::string_view text, size_t used) {
  if (PrintableASCII(text)) return std::string(text);
  std::string out;
  std::string word;
  constexpr size_t kFrame = kWordOpen.size() + kWordClose.size();
  // The first word shares its line with what stands before it; a line
  // without room for one encoded character overruns rather than splits it.
  size_t first = std::min(kMaxEncodedWord, kMaxHeaderLine - std::min(used, kMaxHeaderLine));
  // The frame takes 12 characters. After "Subject: " (9) the first word may have 67, leaving room
  // for 55; with `used` at 76 or more the inner min keeps the unsigned subtraction from wrapping,
  // and the max here still leaves 12.
  size_t room = std::max(first, kFrame + kMaxEncodedChar) - kFrame;
  // Later words are 75 characters at most, 76 with the folding space. Decoders drop the white
  // space between neighbouring encoded words, so the fold adds nothing to the text.
  auto flush = [&] {
    if (!out.empty()) out += "\r\n ";
    out += kWordOpen;
    out += word;
    out += kWordClose;
    word.clear();
    room = kMaxEncodedWord - kFrame;
  };
  for (size_t i = 0; i < text.size();) {
    size_t n = CharLength(text.substr(i));
    std::string encoded;
    for (size_t k = 0; k < n; k++) AppendQ(encoded, static_cast<unsigned char>(text[i + k]));
    // The break comes before a character that does not fit, never inside it.
    if (!word.empty() && word.size() + encoded.size() > room) flush();
    word += encoded;
    i += n;
  }
  if (!word.empty()) flush();
  return out;
}

std::string address(std::string_view addr, std::string_view name, size_t used) {
  std::string_view trimmed = TrimSpace(name);
  if (trimmed.empty()) return std::string(addr);
  std::string path = "<" + std::string(addr) + ">";
  if (!PrintableASCII(name)) {
    std::string shown = encodeHeaderText(name, used);
    size_t nl = shown.rfind('\n');
    // An unfolded name shares its line with the `used` characters; for a folded one only what
    // follows the last line feed counts, folding space included.
    size_t last = nl == std::string::npos ? used + shown.size() : shown.size() - nl - 1;
    return shown + (last + 1 + path.size() > kMaxHeaderLine ? "\r\n " : " ") + path;
  }
  // Outside quotes a comma would split the name into two list entries and "<" would open an
  // address, so such names are quoted.
  return (NeedsQuoting(name) ? QuotedString(name) : std::string(name)) + " " + path;
}

std::string mailDate(int64_t unix_millis) {
  static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  // Division truncates towards zero, so a time before 1970 with a remainder needs one second less:
  // -1 ms gives 0 - 1 = -1, which is 23:59:59 of the day before, not midnight.
  int64_t secs = unix_millis / 1000 - (unix_millis % 1000 < 0 ? 1 : 0);
  std::time_t t = static_cast<std::time_t>(secs);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%s, %02d %s %04d %02d:%02d:%02d +0000", kDays[tm.tm_wday], tm.tm_mday,
                kMonths[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
  return buf;
}

std::string qp(std::string_view text) {
  std::string out;
  out.reserve(text.size() + text.size() / 8);
  size_t line_len = 0;
  // Tokens arrive whole, so an escape is never cut: with 73 characters on the line, "=3D" would
  // make 76, over 75, and the soft break goes first.
  auto put = [&](std::string_view token) {
    // A soft break keeps the line, its "=" included, within 76 characters.
    if (line_len + token.size() > 75) {
      out += "=\r\n";
      line_len = 0;
    }
    out += token;
    line_len += token.size();
  };
  for (size_t i = 0; i < text.size(); i++) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    // Only the LF of a CRLF writes a break, so CRLF and LF input give the same output; a lone CR
    // falls through and becomes "=0D".
    if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
    if (c == '\n') {
      out += "\r\n";
      line_len = 0;
      continue;
    }
    // A blank before a line break or at the end of the text is escaped, because mail transports
    // may strip trailing white space.
    bool line_end = i + 1 == text.size() || text[i + 1] == '\n' ||
                    (text[i + 1] == '\r' && i + 2 < text.size() && text[i + 2] == '\n');
    bool literal = (c >= '!' && c <= '~' && c != '=') || ((c == ' ' || c == '\t') && !line_end);
    if (literal) {
      char ch = static_cast<char>(c);
      put(std::string_view(&ch, 1));
    } else {
      char enc[3] = {'=', kUpperHex[c >> 4], kUpperHex[c & 15]};
      put(std::string_view(enc, 3));
    }
  }
  return out;
}

std::string wrap76(std::string_view text) {
  std::string out;
  out.reserve(text.size() + text.size() / 76 * 2 + 2);
  for (size_t i = 0; i < text.size(); i += 76) {
    if (i > 0) out += "\r\n";
    out += text.substr(i, 76);
  }
  return out;
}

namespace {

// The three tag rewrites below match exactly what the expressions
// "(?i)</(p|div|li|h[1-6]|tr)>", "(?i)<br\s*/?>" and "<[^>]*>" match, in one
// linear scan each: std::regex recurses per character and overflows the
// stack on a long tag, and the HTML comes from an extension.

bool IsRegexSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

char Lower(char c) { return static_cast<char>(std::tolower(static_cast<unsigned char>(c))); }

// Length of "</p>", "</DIV>", "</h3>" ... at s, or 0.
size_t BlockEndAt(std::string_view s) {
  if (!s.starts_with("</")) return 0;
  static constexpr std::string_view kNames[] = {"p", "div", "li", "tr", "h1", "h2", "h3", "h4", "h5", "h6"};
  for (std::string_view name : kNames) {
    if (s.size() < 2 + name.size() + 1) continue;
    bool same = true;
    for (size_t k = 0; k < name.size() && same; k++) same = Lower(s[2 + k]) == name[k];
    // The ">" must follow at once, so "p" does not match the start of "</pre>", and "</p >" is
    // left to RemoveTags.
    if (same && s[2 + name.size()] == '>') return 2 + name.size() + 1;
  }
  return 0;
}

// Length of "<br>", "<BR />", "<br/>" ... at s, or 0.
size_t LineBreakAt(std::string_view s) {
  if (s.size() < 4 || s[0] != '<' || Lower(s[1]) != 'b' || Lower(s[2]) != 'r') return 0;
  size_t k = 3;
  while (k < s.size() && IsRegexSpace(s[k])) k++;
  // One slash at most, directly before ">": "<br / >" gives 0 and is later removed as an ordinary
  // tag, with no line break.
  if (k < s.size() && s[k] == '/') k++;
  return k < s.size() && s[k] == '>' ? k + 1 : 0;
}

std::string ReplaceEach(std::string_view s, size_t (*match_at)(std::string_view), std::string_view with) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    size_t n = s[i] == '<' ? match_at(s.substr(i)) : 0;
    if (n > 0) {
      out += with;
      i += n;
    } else {
      out += s[i++];
    }
  }
  return out;
}

std::string RemoveTags(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    size_t open = s.find('<', i);
    size_t close = open == std::string_view::npos ? open : s.find('>', open);
    // Without a ">" further on, no later "<" can close either, so the rest is copied as it is and
    // the scan stays linear.
    if (close == std::string_view::npos) {
      out += s.substr(i);
      break;
    }
    out += s.substr(i, open - i);
    i = close + 1;
  }
  return out;
}

}  // namespace

std::string plainFromHTML(std::string_view html) {
  // Block ends and line breaks must become line feeds before RemoveTags, which would delete them
  // with the other tags.
  std::string s = ReplaceEach(html, BlockEndAt, "\n");
  s = ReplaceEach(s, LineBreakAt, "\n");
  s = RemoveTags(s);

  // Entities are decoded after the tags are gone, so "&lt;b&gt;" survives as a visible "<b>".
  // Replaced text is not scanned again: "&amp;lt;" becomes "&lt;", not "<".
  static constexpr std::pair<std::string_view, std::string_view> kEntities[] = {
      {"&nbsp;", " "}, {"&amp;", "&"}, {"&lt;", "<"}, {"&gt;", ">"}, {"&quot;", "\""}, {"&#39;", "'"}};
  std::string unescaped;
  unescaped.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    bool replaced = false;
    if (s[i] == '&') {
      for (const auto& [entity, with] : kEntities) {
        if (std::string_view(s).substr(i, entity.size()) == entity) {
          unescaped += with;
          i += entity.size();
          replaced = true;
          break;
        }
      }
    }
    if (!replaced) unescaped += s[i++];
  }

  std::string out;
  size_t start = 0;
  for (;;) {
    size_t nl = unescaped.find('\n', start);
    std::string_view line = std::string_view(unescaped).substr(start, nl == std::string::npos ? nl : nl - start);
    if (start > 0) out += '\n';
    out += TrimSpace(line);
    if (nl == std::string::npos) break;
    start = nl + 1;
  }
  return std::string(TrimSpace(out));
}

std::string newMessageID(std::string_view from, RandomSource& random) {
  // The last "@" counts, and an empty part on either side of it falls back to the fixed domain.
  size_t at = from.rfind('@');
  std::string domain = "quarnel.local";
  if (at != std::string_view::npos && at != 0 && at + 1 != from.size()) domain = std::string(from.substr(at + 1));
  return "<" + randHex(random, 12) + "@" + domain + ">";
}

std::string Compose(std::string_view message_id, int64_t unix_millis, const Request& r, RandomSource& random) {
  std::string m;
  auto header = [&m](std::string_view name, std::string_view value) {
    m += name;
    m += ": ";
    m += value;
    m += "\r\n";
  };
  // Encoded words are folded so that no line, "Name: " included, passes 76.
  auto used = [](std::string_view name) { return name.size() + 2; };
  header("From", address(r.from, r.from_name, used("From")));
  header("To", address(r.to, r.to_name, used("To")));
  header("Subject", encodeHeaderText(r.subject, used("Subject")));
  header("Date", mailDate(unix_millis));
  header("Message-ID", message_id);
  header("MIME-Version", "1.0");
  header("X-Mailer", "Quarnel");
  std::string text = r.text.empty() ? plainFromHTML(r.html) : r.text;
  m.reserve(m.size() + text.size() + text.size() / 4 + r.html.size() / 3 * 4 + r.html.size() / 38 + 512);
  if (r.html.empty()) {
    header("Content-Type", "text/plain; charset=utf-8");
    header("Content-Transfer-Encoding", "quoted-printable");
    m += "\r\n";
    m += qp(text);
    return m;
  }
  // Base64 has no "-", so the HTML part cannot contain a delimiter line; for the text part the
  // random digits make a clash improbable.
  std::string boundary = "qn-" + randHex(random, 12);
  header("Content-Type", "multipart/alternative; boundary=\"" + boundary + "\"");
  m += "\r\n";
  m += "--" + boundary + "\r\n";
  // Alternatives go from plainest to richest, as mail readers show the last one they can handle.
  m += "Content-Type: text/plain; charset=utf-8\r\n";
  m += "Content-Transfer-Encoding: quoted-printable\r\n\r\n";
  m += qp(text);
  // This CRLF belongs to the delimiter, not to the part, so the text gains no line break.
  m += "\r\n--" + boundary + "\r\n";
  m += "Content-Type: text/html; charset=utf-8\r\n";
  m += "Content-Transfer-Encoding: base64\r\n\r\n";
  m += wrap76(Base64Encode(r.html));
  m += "\r\n--" + boundary + "--\r\n";
  return m;
}

}  // namespace quarnel::smtpclient
