/*
 * Reads JSON text into a tree of Value nodes, converts nodes to C++ numbers on request, and writes
 * JSON out again. Parser descends recursively with one shared cursor, pos_: ParseValue picks a
 * routine by the first byte, and on success that routine leaves the cursor just past what it read.
 * Writer keeps a stack of open containers, from which it works out commas and indentation, so
 * Begin and End calls must pair up. ToNlohmann and WriteNlohmann connect these two halves to the
 * nlohmann library.
 */
#include "base/json.h"

#include <charconv>
#include <cmath>

#include "base/strings.h"
#include "base/utf8.h"

namespace quarnel::json {

const Value* Value::Find(std::string_view key) const {
  // Walking backwards makes the first hit the last duplicate: {"a":1,"a":2} yields 2, while both
  // members stay in the list.
  for (auto it = members_.rbegin(); it != members_.rend(); ++it) {
    if (it->key == key) return &it->value;
  }
  return nullptr;
}

// Good for one parse, as the cursor is not reset. It holds a view of the text, and the raw_ views
// it hands out point into that same text.
class Parser {
 public:
  Parser(std::string_view text, const ParseOptions& opts) : s_(text), opts_(opts) {}

  // whole decides what happens to trailing data: with "1 2" it is an error when true, and when
  // false the result is 1.
  Result<Value> ParseValueAt(bool whole) {
    SkipSpace();
    Value v;
    if (Error err = ParseValue(v, 0)) return err;
    if (whole) {
      SkipSpace();
      if (pos_ < s_.size()) return Fail("after top-level value");
    }
    return v;
  }

 private:
  // Reports the byte under the cursor, so a caller must leave pos_ on the offending byte. At the
  // end of the input there is no such byte and where is not used.
  Error Fail(std::string_view where) {
    if (pos_ >= s_.size()) return Errorf("%w: unexpected end of input", ErrSyntax);
    unsigned char c = static_cast<unsigned char>(s_[pos_]);
    std::string shown = (c >= 0x20 && c < 0x7f) ? std::string(1, static_cast<char>(c)) : Format("\\x%s", HexByte(c));
    return Errorf("%w: invalid character %q %s at offset %d", ErrSyntax, shown, where, pos_);
  }

  static std::string HexByte(unsigned char c) {
    static const char kHex[] = "0123456789abcdef";
    return std::string{kHex[c >> 4], kHex[c & 15]};
  }

  void SkipSpace() {
    while (pos_ < s_.size()) {
      char c = s_[pos_];
      if (c != ' ' && c != '\t' && c != '\n' && c != '\r') break;
      ++pos_;
    }
  }

  bool Consume(std::string_view word) {
    // substr shortens its result near the end of the text, so a cut-off word simply compares
    // unequal. On a mismatch the cursor stays put, and the error for "trux" points at its first t.
    if (s_.substr(pos_, word.size()) != word) return false;
    pos_ += word.size();
    return true;
  }

  // depth is the number of containers already open around this value; the object and array
  // routines receive it plus one.
  Error ParseValue(Value& v, int depth) {
    if (pos_ >= s_.size()) return Fail("looking for a value");
    size_t start = pos_;
    Error err;
    switch (s_[pos_]) {
      case '{':
        err = ParseObject(v, depth + 1);
        break;
      case '[':
        err = ParseArray(v, depth + 1);
        break;
      case '"':
        v.kind_ = Kind::kString;
        err = ParseString(v.text_);
        break;
      case 't':
        if (!Consume("true")) return Fail("in literal true");
        v.kind_ = Kind::kBool;
        v.boolean_ = true;
        break;
      case 'f':
        if (!Consume("false")) return Fail("in literal false");
        // boolean_ is already false here, because callers pass a freshly built Value.
        v.kind_ = Kind::kBool;
        break;
      case 'n':
        if (!Consume("null")) return Fail("in literal null");
        v.kind_ = Kind::kNull;
        break;
      // Whatever starts no other kind ends up here too, and ParseNumber refuses it when it finds
      // no digit.
      default:
        err = ParseNumber(v);
    }
    if (err) return err;
    // The view has no white space around it: callers skip it beforehand, and the routines stop
    // right after their last byte.
    v.raw_ = s_.substr(start, pos_ - start);
    return Error();
  }

  Error ParseObject(Value& v, int depth) {
    // Checked before going deeper, which bounds the recursion. The outermost container has depth
    // 1, so with a limit of 512 the 513th nested one is refused.
    if (depth > opts_.max_depth) return ErrTooDeep;
    v.kind_ = Kind::kObject;
    ++pos_;
    SkipSpace();
    // The empty object is settled before the loop, so inside it a comma has to be followed by
    // another key and {"a":1,} fails at the brace.
    if (pos_ < s_.size() && s_[pos_] == '}') {
      ++pos_;
      return Error();
    }
    for (;;) {
      SkipSpace();
      if (pos_ >= s_.size() || s_[pos_] != '"') return Fail("looking for beginning of object key string");
      Member m;
      if (Error err = ParseString(m.key)) return err;
      SkipSpace();
      if (pos_ >= s_.size() || s_[pos_] != ':') return Fail("after object key");
      ++pos_;
      SkipSpace();
      if (Error err = ParseValue(m.value, depth)) return err;
      // Duplicate keys are kept in the order read; choosing between them is left to whoever looks
      // members up.
      v.members_.push_back(std::move(m));
      SkipSpace();
      if (pos_ < s_.size() && s_[pos_] == ',') {
        ++pos_;
        continue;
      }
      if (pos_ < s_.size() && s_[pos_] == '}') {
        ++pos_;
        return Error();
      }
      return Fail("after object key:value pair");
    }
  }

  Error ParseArray(Value& v, int depth) {
    if (depth > opts_.max_depth) return ErrTooDeep;
    v.kind_ = Kind::kArray;
    ++pos_;
    SkipSpace();
    // As with objects, the loop then needs a value after each comma: [1,] fails at the bracket.
    if (pos_ < s_.size() && s_[pos_] == ']') {
      ++pos_;
      return Error();
    }
    for (;;) {
      SkipSpace();
      Value item;
      if (Error err = ParseValue(item, depth)) return err;
      v.items_.push_back(std::move(item));
      SkipSpace();
      if (pos_ < s_.size() && s_[pos_] == ',') {
        ++pos_;
        continue;
      }
      if (pos_ < s_.size() && s_[pos_] == ']') {
        ++pos_;
        return Error();
      }
      return Fail("after array element");
    }
  }

  static int HexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  }

  bool ReadHex4(uint32_t& out) {
    // The cursor moves only when four hex digits were read, so after a failure it still stands on
    // the first of them. For 00e9 out runs through 0, 0, 14 and 233.
    if (pos_ + 4 > s_.size()) return false;
    out = 0;
    for (int i = 0; i < 4; ++i) {
      int d = HexDigit(s_[pos_ + static_cast<size_t>(i)]);
      if (d < 0) return false;
      out = out * 16 + static_cast<uint32_t>(d);
    }
    pos_ += 4;
    return true;
  }

  // Expects the cursor on the opening quote. Decoded text is appended to out without clearing it,
  // so callers pass an empty string.
  Error ParseString(std::string& out) {
    ++pos_;  // opening quote
    for (;;) {
      if (pos_ >= s_.size()) return Fail("in string literal");
      unsigned char c = static_cast<unsigned char>(s_[pos_]);
      if (c == '"') {
        ++pos_;
        return Error();
      }
      // A bare control byte, line breaks included, is refused; it has to be written as an escape.
      if (c < 0x20) return Fail("in string literal");
      if (c == '\\') {
        ++pos_;
        if (pos_ >= s_.size()) return Fail("in string escape code");
        char e = s_[pos_++];
        switch (e) {
          case '"':
            out.push_back('"');
            break;
          case '\\':
            out.push_back('\\');
            break;
          case '/':
            out.push_back('/');
            break;
          case 'b':
            out.push_back('\b');
            break;
          case 'f':
            out.push_back('\f');
            break;
          case 'n':
            out.push_back('\n');
            break;
          case 'r':
            out.push_back('\r');
            break;
          case 't':
            out.push_back('\t');
            break;
          case 'u': {
            uint32_t cp;
            if (!ReadHex4(cp)) return Fail("in \\u hexadecimal character escape");
            if (cp >= 0xD800 && cp < 0xDC00) {
              // A high surrogate needs its low half; a lone one becomes U+FFFD.
              size_t save = pos_;
              uint32_t lo;
              if (pos_ + 1 < s_.size() && s_[pos_] == '\\' && s_[pos_ + 1] == 'u') {
                pos_ += 2;
                if (ReadHex4(lo) && lo >= 0xDC00 && lo < 0xE000) {
                  cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
                } else {
                  pos_ = save;
                  cp = 0xFFFD;
                }
              } else {
                cp = 0xFFFD;
              }
            } else if (cp >= 0xDC00 && cp < 0xE000) {
              // A low half reached here had no high half before it.
              cp = 0xFFFD;
            }
            utf8::AppendCodePoint(out, cp);
            break;
          }
          default:
            // The cursor is already past the escape letter; stepping back makes the error name
            // that letter.
            --pos_;
            return Fail("in string escape code");
        }
        continue;
      }
      if (c < 0x80) {
        out.push_back(static_cast<char>(c));
        ++pos_;
        continue;
      }
      size_t n = utf8::ValidSequenceLength(s_.substr(pos_));
      if (n == 0) {
        utf8::AppendCodePoint(out, 0xFFFD);  // invalid UTF-8 is replaced, not refused
        // Moving on by a single byte keeps a valid character that directly follows a stray one.
        ++pos_;
      } else {
        out.append(s_.substr(pos_, n));
        pos_ += n;
      }
    }
  }

  Error ParseNumber(Value& v) {
    size_t start = pos_;
    auto digit = [&] { return pos_ < s_.size() && s_[pos_] >= '0' && s_[pos_] <= '9'; };
    if (pos_ < s_.size() && s_[pos_] == '-') ++pos_;
    if (!digit()) return Fail("looking for beginning of value");
    // A leading zero ends the integer part: in 012 the cursor stops at the 1, which Parse then
    // refuses as trailing data.
    if (s_[pos_] == '0') {
      ++pos_;
    } else {
      while (digit()) ++pos_;
    }
    if (pos_ < s_.size() && s_[pos_] == '.') {
      ++pos_;
      if (!digit()) return Fail("after decimal point in numeric literal");
      while (digit()) ++pos_;
    }
    if (pos_ < s_.size() && (s_[pos_] == 'e' || s_[pos_] == 'E')) {
      ++pos_;
      if (pos_ < s_.size() && (s_[pos_] == '+' || s_[pos_] == '-')) ++pos_;
      if (!digit()) return Fail("in exponent of numeric literal");
      while (digit()) ++pos_;
    }
    v.kind_ = Kind::kNumber;
    // The digits are kept as written; range and type are checked later by the Decode functions.
    v.text_ = std::string(s_.substr(start, pos_ - start));
    return Error();
  }

  std::string_view s_;
  ParseOptions opts_;
  size_t pos_ = 0;

  friend Result<Value> ParsePrefix(std::string_view, const ParseOptions&);
};

Result<Value> Parse(std::string_view text, const ParseOptions& opts) { return Parser(text, opts).ParseValueAt(true); }

Result<Value> ParsePrefix(std::string_view text, const ParseOptions& opts) {
  return Parser(text, opts).ParseValueAt(false);
}

// ---------------------------------------------------------------------------

namespace {

std::string_view KindName(Kind k) {
  switch (k) {
    case Kind::kNull:
      return "null";
    case Kind::kBool:
      return "bool";
    case Kind::kNumber:
      return "number";
    case Kind::kString:
      return "string";
    case Kind::kArray:
      return "array";
    case Kind::kObject:
      return "object";
  }
  return "value";
}

// Judges the spelling, not the value: 1.0 and 1e3 are whole numbers but do not count as integers
// here.
bool IsIntegerText(std::string_view t) { return t.find_first_of(".eE") == std::string_view::npos; }

}  // namespace

Error TypeError(const Value& v, std::string_view want, std::string_view path) {
  if (path.empty()) return Errorf("%w: cannot decode %s into %s", ErrType, KindName(v.kind()), want);
  return Errorf("%w: cannot decode %s into %s field %q", ErrType, KindName(v.kind()), want, path);
}

Error DecodeInt(const Value& v, int64_t& out, std::string_view path) {
  if (v.kind() != Kind::kNumber || !IsIntegerText(v.text())) return TypeError(v, "integer", path);
  const std::string& t = v.text();
  // from_chars leaves out untouched when the number does not fit, as with 9223372036854775808, so
  // the caller's old value survives the error.
  auto r = std::from_chars(t.data(), t.data() + t.size(), out);
  if (r.ec != std::errc() || r.ptr != t.data() + t.size()) return TypeError(v, "64-bit integer", path);
  return Error();
}

Error DecodeUint(const Value& v, uint64_t& out, std::string_view path) {
  // Any minus sign is refused, even in -0. Reading the first character is fine because the text of
  // a parsed number has at least one digit.
  if (v.kind() != Kind::kNumber || !IsIntegerText(v.text()) || v.text()[0] == '-')
    return TypeError(v, "unsigned integer", path);
  const std::string& t = v.text();
  auto r = std::from_chars(t.data(), t.data() + t.size(), out);
  if (r.ec != std::errc() || r.ptr != t.data() + t.size()) return TypeError(v, "64-bit unsigned integer", path);
  return Error();
}

Error DecodeDouble(const Value& v, double& out, std::string_view path) {
  if (v.kind() != Kind::kNumber) return TypeError(v, "number", path);
  const std::string& t = v.text();
  auto r = std::from_chars(t.data(), t.data() + t.size(), out);
  // A number too large for a double, such as 1e999, is an error rather than infinity.
  if (r.ec != std::errc() || !std::isfinite(out)) return TypeError(v, "finite number", path);
  return Error();
}

// Two passes let an exact name win over an earlier one that differs in case: with names "ID" and
// "id", the key "id" gives 1, not 0.
int MatchField(const std::vector<std::string_view>& names, std::string_view key) {
  for (size_t i = 0; i < names.size(); ++i) {
    if (names[i] == key) return static_cast<int>(i);
  }
  for (size_t i = 0; i < names.size(); ++i) {
    if (utf8::EqualFold(names[i], key)) return static_cast<int>(i);
  }
  return -1;
}

// ---------------------------------------------------------------------------

void AppendQuoted(std::string& out, std::string_view s, bool escape_html) {
  static const char kHex[] = "0123456789abcdef";
  out.push_back('"');
  size_t i = 0;
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      if (std::string_view e = ShortEscape(c); !e.empty()) {
        out += e;
      } else if (c < 0x20 || (escape_html && (c == '<' || c == '>' || c == '&'))) {
        out += "\\u00";
        out.push_back(kHex[c >> 4]);
        out.push_back(kHex[c & 15]);
      } else {
        out.push_back(static_cast<char>(c));
      }
      ++i;
      continue;
    }
    size_t n = utf8::ValidSequenceLength(s.substr(i));
    if (n == 0) {
      // One replacement is written per bad byte, and the scan then tries again at the next byte.
      out += "\\ufffd";
      ++i;
      continue;
    }
    uint32_t cp = utf8::Decode(s.substr(i), n);
    if (cp == 0x2028 || cp == 0x2029) {
      // Line and paragraph separators break JavaScript string literals.
      out += cp == 0x2028 ? "\\u2028" : "\\u2029";
    } else {
      out.append(s.substr(i, n));
    }
    i += n;
  }
  out.push_back('"');
}

void Writer::Newline() {
  if (opts_.indent.empty()) return;
  out_.push_back('\n');
  // The depth is taken from the stack at the time of the call, so pushing or popping before or
  // after Newline changes the indentation.
  for (size_t i = 0; i < stack_.size(); ++i) out_ += opts_.indent;
}

void Writer::BeforeValue() {
  // Key has already written the comma and the line break for this member, so its value follows
  // directly.
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (stack_.empty()) return;
  Level& top = stack_.back();
  // Counts the value about to be written; the comma is left out for the first one.
  if (top.count++ > 0) out_.push_back(',');
  Newline();
}

void Writer::Null() {
  BeforeValue();
  out_ += "null";
}

void Writer::Bool(bool b) {
  BeforeValue();
  out_ += b ? "true" : "false";
}

void Writer::Int(int64_t v) {
  BeforeValue();
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out_.append(buf, r.ptr);
}

void Writer::Uint(uint64_t v) {
  BeforeValue();
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out_.append(buf, r.ptr);
}

void Writer::Double(double d) {
  BeforeValue();
  if (!std::isfinite(d)) {
    out_ += "null";  // JSON has no NaN or infinity
    return;
  }
  out_ += FormatDouble(d);
}

void Writer::String(std::string_view s) {
  BeforeValue();
  AppendQuoted(out_, s, opts_.escape_html);
}

// The text goes in unchanged, neither checked nor indented again, so it has to be one complete
// JSON value.
void Writer::RawValue(std::string_view json) {
  BeforeValue();
  out_ += json.empty() ? std::string_view("null") : json;
}

void Writer::BeginObject() {
  // This has to run before the push, so that the object counts as an element of its parent and not
  // of itself.
  BeforeValue();
  out_.push_back('{');
  stack_.push_back({true, 0});
}

// Needs an open object, since back() on an empty stack is undefined, and one value must follow.
// The key takes the comma and the count for the whole pair.
void Writer::Key(std::string_view key) {
  Level& top = stack_.back();
  if (top.count++ > 0) out_.push_back(',');
  Newline();
  AppendQuoted(out_, key, opts_.escape_html);
  out_.push_back(':');
  if (!opts_.indent.empty()) out_.push_back(' ');
  after_key_ = true;
}

void Writer::EndObject() {
  // The count is read before the pop discards it. The line break comes after the pop, so the brace
  // lines up with the outer level, and an empty object stays "{}".
  bool any = stack_.back().count > 0;
  stack_.pop_back();
  if (any) Newline();
  out_.push_back('}');
}

void Writer::BeginArray() {
  BeforeValue();
  out_.push_back('[');
  stack_.push_back({false, 0});
}

void Writer::EndArray() {
  // Same order as in EndObject: count, pop, then line break.
  bool any = stack_.back().count > 0;
  stack_.pop_back();
  if (any) Newline();
  out_.push_back(']');
}

// ---------------------------------------------------------------------------

nlohmann::json ToNlohmann(const Value& v) {
  switch (v.kind()) {
    case Kind::kNull:
      return nullptr;
    case Kind::kBool:
      return v.boolean();
    case Kind::kString:
      return v.text();
    case Kind::kNumber: {
      int64_t i;
      uint64_t u;
      double d;
      // An Error tests true when it holds a failure, so the negation means success. 42 ends as
      // signed, 18446744073709551615 fits just the unsigned try, 1.5 becomes a double, and 1e999
      // fails all three and turns into null.
      if (!DecodeInt(v, i, "")) return i;
      if (!DecodeUint(v, u, "")) return u;
      if (!DecodeDouble(v, d, "")) return d;
      return nullptr;
    }
    case Kind::kArray: {
      nlohmann::json a = nlohmann::json::array();
      for (const Value& item : v.items()) a.push_back(ToNlohmann(item));
      return a;
    }
    case Kind::kObject: {
      nlohmann::json o = nlohmann::json::object();
      // Assigning through the key makes a later duplicate replace the earlier one.
      for (const Member& m : v.members()) o[m.key] = ToNlohmann(m.value);
      return o;
    }
  }
  return nullptr;
}

namespace {

// A template because json and ordered_json are separate types with the same interface. Keys come
// out in the container's own order: sorted for json, as inserted for ordered_json.
template <typename J>
void WriteAny(Writer& w, const J& v) {
  switch (v.type()) {
    case nlohmann::json::value_t::null:
    case nlohmann::json::value_t::discarded:
      w.Null();
      return;
    case nlohmann::json::value_t::boolean:
      w.Bool(v.template get<bool>());
      return;
    case nlohmann::json::value_t::number_integer:
      w.Int(v.template get<int64_t>());
      return;
    case nlohmann::json::value_t::number_unsigned:
      w.Uint(v.template get<uint64_t>());
      return;
    case nlohmann::json::value_t::number_float:
      w.Double(v.template get<double>());
      return;
    case nlohmann::json::value_t::string:
      w.String(v.template get_ref<const std::string&>());
      return;
    case nlohmann::json::value_t::binary:
      // Binary data has no JSON text form, so null takes its place and the surrounding document
      // stays well formed.
      w.Null();
      return;
    case nlohmann::json::value_t::array:
      w.BeginArray();
      for (const auto& item : v) WriteAny(w, item);
      w.EndArray();
      return;
    case nlohmann::json::value_t::object:
      w.BeginObject();
      for (auto it = v.begin(); it != v.end(); ++it) {
        w.Key(it.key());
        // Recurses once per nesting level, with no depth limit of its own.
        WriteAny(w, it.value());
      }
      w.EndObject();
      return;
  }
}

}  // namespace

void WriteNlohmann(Writer& w, const nlohmann::json& v) { WriteAny(w, v); }
void WriteNlohmann(Writer& w, const nlohmann::ordered_json& v) { WriteAny(w, v); }

}  // namespace quarnel::json
