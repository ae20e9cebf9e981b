// The system's one JSON layer. Requests decode into plain records (exact key
// first, then ignoring letter case; unknown keys ignored; wrong types an
// error); replies encode records in field order with <, > and & escaped.
// Numbers are kept as their text until a target type asks for them, so int64
// and big numbers never pass through double; json::Raw keeps a value as is.
//
// A record opts in with one free function beside it, found by ADL:
//   template <class F> void JsonFields(F& f, User& u) {
//     f("id", u.id);
//     f("email", u.email, json::kOmitEmpty);
//   }
// Stateless; every function is safe to call from any thread.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.h"

namespace quarnel::json {

inline const Error ErrSyntax = Error::New("json: syntax error");
inline const Error ErrType = Error::New("json: value of the wrong type");
inline const Error ErrTooDeep = Error::New("json: nesting too deep");

enum class Kind : uint8_t { kNull, kBool, kNumber, kString, kArray, kObject };

struct Member;

// One parsed value. raw() points into the parsed text, so it is valid only
// while that text lives.
class Value {
 public:
  Kind kind() const { return kind_; }
  bool is_null() const { return kind_ == Kind::kNull; }
  bool boolean() const { return boolean_; }
  // The decoded text of a string, or the literal text of a number.
  const std::string& text() const { return text_; }
  const std::vector<Value>& items() const { return items_; }
  const std::vector<Member>& members() const { return members_; }
  std::string_view raw() const { return raw_; }
  // Last member with exactly this key, or null.
  const Value* Find(std::string_view key) const;

 private:
  friend class Parser;
  Kind kind_ = Kind::kNull;
  bool boolean_ = false;
  std::string text_;
  std::vector<Value> items_;
  std::vector<Member> members_;
  std::string_view raw_;
};

struct Member {
  std::string key;
  Value value;
};

struct ParseOptions {
  int max_depth = 512;
};

// Exactly one value, with only white space around it.
Result<Value> Parse(std::string_view text, const ParseOptions& opts = {});
// The first value of text; whatever follows it is not read.
Result<Value> ParsePrefix(std::string_view text, const ParseOptions& opts = {});

// A JSON value carried through untouched, as text.
struct Raw {
  std::string text;
  bool empty() const { return text.empty(); }
  friend bool operator==(const Raw&, const Raw&) = default;
};

enum FieldOption : unsigned { kNone = 0, kOmitEmpty = 1 };

struct WriteOptions {
  bool escape_html = true;  // <, > and & as \u003c, \u003e, \u0026
  std::string indent;       // empty: compact
};

// Streaming writer; commas and colons are placed for the caller.
class Writer {
 public:
  explicit Writer(std::string& out, WriteOptions opts = {}) : out_(out), opts_(std::move(opts)) {}
  void Null();
  void Bool(bool b);
  void Int(int64_t v);
  void Uint(uint64_t v);
  void Double(double d);
  void String(std::string_view s);
  // A value already in JSON form (Raw, nested documents); empty writes null.
  void RawValue(std::string_view json);
  void BeginObject();
  void Key(std::string_view key);
  void EndObject();
  void BeginArray();
  void EndArray();

 private:
  void BeforeValue();
  void Newline();
  std::string& out_;
  WriteOptions opts_;
  struct Level {
    bool object;
    int count;
  };
  std::vector<Level> stack_;
  bool after_key_ = false;
};

void AppendQuoted(std::string& out, std::string_view s, bool escape_html = true);

nlohmann::json ToNlohmann(const Value& v);
void WriteNlohmann(Writer& w, const nlohmann::json& v);
void WriteNlohmann(Writer& w, const nlohmann::ordered_json& v);

// ---------------------------------------------------------------------------
// Record description plumbing.

namespace detail {
struct NameCollector {
  std::vector<std::string_view> names;
  template <typename X>
  NameCollector& operator()(std::string_view name, X&, unsigned = kNone) {
    names.push_back(name);
    return *this;
  }
};
}  // namespace detail

template <typename T>
concept Record = requires(detail::NameCollector& f, T& t) {
  JsonFields(f, t);
};

template <typename T>
struct IsOptional : std::false_type {};
template <typename T>
struct IsOptional<std::optional<T>> : std::true_type {};
template <typename T>
struct IsVector : std::false_type {};
template <typename T, typename A>
struct IsVector<std::vector<T, A>> : std::true_type {};
template <typename T>
struct IsMap : std::false_type {};
template <typename T, typename C, typename A>
struct IsMap<std::map<std::string, T, C, A>> : std::true_type {};

Error TypeError(const Value& v, std::string_view want, std::string_view path);
Error DecodeInt(const Value& v, int64_t& out, std::string_view path);
Error DecodeUint(const Value& v, uint64_t& out, std::string_view path);
Error DecodeDouble(const Value& v, double& out, std::string_view path);
// Index of the field that member `key` sets, or -1: exact name first, then
// the first field whose name matches ignoring case.
int MatchField(const std::vector<std::string_view>& names, std::string_view key);

template <typename T>
Error DecodeValue(const Value& v, T& out, std::string_view path = "");

namespace detail {

template <typename T>
struct FieldDecoder {
  const std::vector<const Value*>& assigned;  // per field, the member's value or null
  std::string_view path;
  size_t index = 0;
  Error err;
  template <typename X>
  FieldDecoder& operator()(std::string_view name, X& field, unsigned = kNone) {
    const Value* v = assigned[index++];
    if (v != nullptr && !err) err = DecodeValue(*v, field, name);
    return *this;
  }
};

template <typename X>
bool IsEmptyValue(const X& x) {
  if constexpr (std::is_same_v<X, bool>) {
    return !x;
  } else if constexpr (std::is_arithmetic_v<X>) {
    return x == 0;
  } else if constexpr (std::is_same_v<X, std::string> || IsVector<X>::value || IsMap<X>::value) {
    return x.empty();
  } else if constexpr (IsOptional<X>::value) {
    return !x.has_value();
  } else if constexpr (std::is_same_v<X, Raw>) {
    return x.text.empty() || x.text == "null";
  } else if constexpr (std::is_same_v<X, nlohmann::json> || std::is_same_v<X, nlohmann::ordered_json>) {
    return x.is_null();
  } else {
    return false;
  }
}

}  // namespace detail

template <typename T>
void EncodeValue(Writer& w, const T& v);

namespace detail {
struct FieldEncoder {
  Writer& w;
  template <typename X>
  FieldEncoder& operator()(std::string_view name, X& field, unsigned opts = kNone) {
    if ((opts & kOmitEmpty) && IsEmptyValue(field)) return *this;
    w.Key(name);
    EncodeValue(w, static_cast<const X&>(field));
    return *this;
  }
};
}  // namespace detail

template <typename T>
Error DecodeValue(const Value& v, T& out, std::string_view path) {
  if constexpr (IsOptional<T>::value) {
    if (v.is_null()) {
      out.reset();
      return Error();
    }
    typename T::value_type inner{};
    if (out) inner = *out;
    if (Error err = DecodeValue(v, inner, path)) return err;
    out = std::move(inner);
    return Error();
  } else if constexpr (std::is_same_v<T, Raw>) {
    out.text = std::string(v.raw());
    return Error();
  } else if constexpr (std::is_same_v<T, nlohmann::json>) {
    out = ToNlohmann(v);
    return Error();
  } else if constexpr (std::is_same_v<T, nlohmann::ordered_json>) {
    out = nlohmann::ordered_json::parse(v.raw(), nullptr, false);
    return Error();
  } else {
    if (v.is_null()) return Error();  // null leaves the target as it was
    if constexpr (std::is_same_v<T, bool>) {
      if (v.kind() != Kind::kBool) return TypeError(v, "bool", path);
      out = v.boolean();
      return Error();
    } else if constexpr (std::is_integral_v<T> && std::is_signed_v<T>) {
      int64_t x;
      if (Error err = DecodeInt(v, x, path)) return err;
      if (x < static_cast<int64_t>(std::numeric_limits<T>::min()) ||
          x > static_cast<int64_t>(std::numeric_limits<T>::max()))
        return TypeError(v, "a smaller integer", path);
      out = static_cast<T>(x);
      return Error();
    } else if constexpr (std::is_integral_v<T>) {
      uint64_t x;
      if (Error err = DecodeUint(v, x, path)) return err;
      if (x > static_cast<uint64_t>(std::numeric_limits<T>::max())) return TypeError(v, "a smaller integer", path);
      out = static_cast<T>(x);
      return Error();
    } else if constexpr (std::is_floating_point_v<T>) {
      double d;
      if (Error err = DecodeDouble(v, d, path)) return err;
      out = static_cast<T>(d);
      return Error();
    } else if constexpr (std::is_same_v<T, std::string>) {
      if (v.kind() != Kind::kString) return TypeError(v, "string", path);
      out = v.text();
      return Error();
    } else if constexpr (IsVector<T>::value) {
      if (v.kind() != Kind::kArray) return TypeError(v, "array", path);
      T items;
      items.reserve(v.items().size());
      for (const Value& item : v.items()) {
        typename T::value_type x{};
        if (Error err = DecodeValue(item, x, path)) return err;
        items.push_back(std::move(x));
      }
      out = std::move(items);
      return Error();
    } else if constexpr (IsMap<T>::value) {
      if (v.kind() != Kind::kObject) return TypeError(v, "object", path);
      for (const Member& m : v.members()) {
        typename T::mapped_type x{};
        if (Error err = DecodeValue(m.value, x, m.key)) return err;
        out[m.key] = std::move(x);
      }
      return Error();
    } else if constexpr (Record<T>) {
      if (v.kind() != Kind::kObject) return TypeError(v, "object", path);
      detail::NameCollector names;
      JsonFields(names, out);
      std::vector<const Value*> assigned(names.names.size(), nullptr);
      for (const Member& m : v.members()) {
        int i = MatchField(names.names, m.key);
        if (i >= 0) assigned[static_cast<size_t>(i)] = &m.value;  // a later duplicate wins
      }
      detail::FieldDecoder<T> dec{assigned, path, 0, Error()};
      JsonFields(dec, out);
      return dec.err;
    } else {
      static_assert(sizeof(T) == 0, "type has no JSON form: add JsonFields for it");
    }
  }
}

template <typename T>
void EncodeValue(Writer& w, const T& v) {
  if constexpr (IsOptional<T>::value) {
    if (v) {
      EncodeValue(w, *v);
    } else {
      w.Null();
    }
  } else if constexpr (std::is_same_v<T, bool>) {
    w.Bool(v);
  } else if constexpr (std::is_integral_v<T> && std::is_signed_v<T>) {
    w.Int(v);
  } else if constexpr (std::is_integral_v<T>) {
    w.Uint(v);
  } else if constexpr (std::is_floating_point_v<T>) {
    w.Double(v);
  } else if constexpr (std::is_convertible_v<const T&, std::string_view>) {
    w.String(v);
  } else if constexpr (std::is_same_v<T, Raw>) {
    w.RawValue(v.text);
  } else if constexpr (std::is_same_v<T, nlohmann::json> || std::is_same_v<T, nlohmann::ordered_json>) {
    WriteNlohmann(w, v);
  } else if constexpr (IsVector<T>::value) {
    w.BeginArray();
    for (const auto& x : v) EncodeValue(w, x);
    w.EndArray();
  } else if constexpr (IsMap<T>::value) {
    w.BeginObject();
    for (const auto& [k, x] : v) {
      w.Key(k);
      EncodeValue(w, x);
    }
    w.EndObject();
  } else if constexpr (Record<T>) {
    w.BeginObject();
    detail::FieldEncoder enc{w};
    JsonFields(enc, const_cast<T&>(v));  // the encoder only reads
    w.EndObject();
  } else {
    static_assert(sizeof(T) == 0, "type has no JSON form: add JsonFields for it");
  }
}

// Exactly one value (white space around it allowed).
template <typename T>
Error Decode(std::string_view text, T& out) {
  Result<Value> v = Parse(text);
  if (!v) return v.error();
  return DecodeValue(*v, out);
}

// The first value of text; what follows it is not read.
template <typename T>
Error DecodePrefix(std::string_view text, T& out) {
  Result<Value> v = ParsePrefix(text);
  if (!v) return v.error();
  return DecodeValue(*v, out);
}

template <typename T>
std::string Encode(const T& v, const WriteOptions& opts = {}) {
  std::string out;
  Writer w(out, opts);
  EncodeValue(w, v);
  return out;
}

}  // namespace quarnel::json
