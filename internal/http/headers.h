// HTTP header fields as an ordered list with case-insensitive names, and the
// small text helpers every part of the HTTP layer shares (status texts,
// percent-decoding, query strings). A Headers value is a plain value: not
// safe for concurrent mutation.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quarnel::http {

class Headers {
 public:
  struct Field {
    std::string name;
    std::string value;
  };

  // The first value of name, or "" when absent.
  std::string_view Get(std::string_view name) const;
  bool Has(std::string_view name) const;
  std::vector<std::string_view> Values(std::string_view name) const;

  // Replaces every value of name with one.
  void Set(std::string_view name, std::string_view value);
  void Add(std::string_view name, std::string_view value);
  void Del(std::string_view name);
  void Clear() { fields_.clear(); }

  bool empty() const { return fields_.empty(); }
  size_t size() const { return fields_.size(); }
  auto begin() const { return fields_.begin(); }
  auto end() const { return fields_.end(); }

 private:
  // Room for a typical reply's headers at the first one, so a reply grows
  // once, and a connection that waits before replying holds none.
  void MakeRoom() {
    if (fields_.capacity() == 0) fields_.reserve(6);
  }

  std::vector<Field> fields_;
};

// Appends "name: value" and CRLF to a message head. A line break (or NUL) in
// either would let outside input split the head, so each becomes a space.
void AppendHeaderLine(std::string& out, std::string_view name, std::string_view value);

// ASCII case-insensitive equality, as header names and tokens compare.
bool EqualFold(std::string_view a, std::string_view b);

// True when the comma-separated header value lists token (any case), as in
// "Connection: keep-alive, Upgrade".
bool HasToken(std::string_view value, std::string_view token);

// The media type of a body from its first bytes: HTML, a few image and
// document signatures, "application/octet-stream" for binary data, else
// "text/plain; charset=utf-8".
std::string_view DetectContentType(std::string_view data);

// "OK" for 200; "" for codes without a registered text.
std::string_view StatusText(int code);

// Percent-decoding. PathUnescape keeps '+' as it is; QueryUnescape turns it
// into a space. Both fail (false) on a malformed escape.
bool PathUnescape(std::string_view in, std::string& out);
bool QueryUnescape(std::string_view in, std::string& out);

// Escapes what may not appear literally in a path segment.
std::string PathEscape(std::string_view segment);
// Escapes a query key or value ("a b" -> "a+b").
std::string QueryEscape(std::string_view text);

// The pairs of a query string in order; malformed escapes leave that pair out.
std::vector<std::pair<std::string, std::string>> ParseQuery(std::string_view raw);

}  // namespace quarnel::http
