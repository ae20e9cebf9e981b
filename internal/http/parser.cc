/*
 * Copies what Beast's parser reports into Request and ResponseHead, and settles how a bad request
 * head is answered. Request line and fields are stored as they arrive; FinishHead then checks them
 * and derives path, query and content length, so it must run once the head is complete. Plain and
 * chunked body bytes gather in the same string. Both a failed check and a parse error become a
 * Refusal, which RefusalResponse turns into a reply.
 */
#include "http/parser.h"

#include <boost/beast/http/error.hpp>

#include "base/strings.h"

namespace quarnel::http::detail {
namespace {

// Checks characters only, not structure: "[::1]:80" passes and so does an empty host, while a
// space, "/" or "@" fails.
bool ValidHost(std::string_view host) {
  for (char c : host) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    if (!ok && std::string_view("-._~!$&'()*+,;=:%[]").find(c) == std::string_view::npos) return false;
  }
  return true;
}

// A line break or NUL inside a value could be read as the end of the field if the value were
// written out again. Other control characters, such as tab, pass here.
bool HasControl(std::string_view value) {
  for (char c : value) {
    if (c == '\r' || c == '\n' || c == '\0') return true;
  }
  return false;
}

bool StartsWithFold(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && EqualFold(s.substr(0, prefix.size()), prefix);
}

}  // namespace

RequestParser::RequestParser(Request& req, size_t max_header) : req_(req) {
  // The limit is 32 bits wide; without the clamp a max_header of 2^32 + 1 would wrap to 1.
  header_limit(static_cast<std::uint32_t>(std::min<size_t>(max_header, UINT32_MAX)));
  body_limit(boost::none);  // readers impose their own bound
}

void RequestParser::on_request_impl(bhttp::verb, bsv method, bsv target, int version, beast_error&) {
  // The views are only good during the callback, so the text is copied. The version is major times
  // ten plus minor: 11 for HTTP/1.1.
  req_.method_.assign(method);
  req_.target_.assign(target);
  req_.version_ = version;
}

void RequestParser::on_field_impl(bhttp::field, bsv name, bsv value, beast_error& ec) {
  // Leaving before the value check keeps trailers from changing headers that FinishHead has
  // already examined.
  if (head_done_) return;
  if (HasControl(value)) {
    ec = bhttp::error::bad_value;
    return;
  }
  req_.headers_.Add(name, value);
}

void RequestParser::on_body_init_impl(const boost::optional<std::uint64_t>&, beast_error&) {}

size_t RequestParser::on_body_impl(bsv data, beast_error&) {
  body.append(data);
  // Returning the full size tells Beast that every byte was consumed.
  return data.size();
}

size_t RequestParser::on_chunk_body_impl(std::uint64_t, bsv data, beast_error&) {
  body.append(data);
  return data.size();
}

// The first failed check decides the reply, and a Refusal with status 0 means the head is
// accepted. After a refusal the request may be partly filled: a bad escape is found when
// escaped_path_ and raw_query_ are already set.
Refusal RequestParser::FinishHead() {
  Request& r = req_;
  if (r.version_ != 10 && r.version_ != 11) return {505, "505 HTTP Version Not Supported"};

  bool has_te = r.headers_.Has("Transfer-Encoding");
  if (has_te) {
    // Both framings at once is how requests are smuggled past proxies.
    if (r.headers_.Has("Content-Length")) return {400, "400 Bad Request: both Content-Length and Transfer-Encoding"};
    // Any other coding would reach the handler still coded.
    auto codings = r.headers_.Values("Transfer-Encoding");
    // "gzip, chunked" or two Transfer-Encoding fields get 501, and so does chunked in HTTP/1.0.
    bool lone_chunked = codings.size() == 1 && EqualFold(TrimSpace(codings[0]), "chunked");
    if (!lone_chunked || !chunked() || r.version_ == 10) {
      return {501, "501 Not Implemented: unsupported transfer encoding"};
    }
  }

  auto length = content_length();
  // A larger value would turn negative in the int64_t cast below, where -1 stands for a chunked
  // body of unknown length.
  if (length && *length > static_cast<std::uint64_t>(INT64_MAX)) return {400, "400 Bad Request: bad Content-Length"};

  auto hosts = r.headers_.Values("Host");
  if (hosts.size() > 1) return {400, "400 Bad Request: too many Host headers"};
  if (hosts.empty() && r.version_ == 11) return {400, "400 Bad Request: missing required Host header"};
  if (!hosts.empty() && !ValidHost(hosts[0])) return {400, "400 Bad Request: malformed Host header"};

  std::string_view target = r.target_;
  if (target.empty()) return {400, "400 Bad Request: malformed request target"};
  if (target.front() != '/') {
    if (target == "*" && r.method_ == "OPTIONS") {
      r.path_ = "*";
      r.escaped_path_ = "*";
      r.content_length_ = has_te ? -1 : static_cast<int64_t>(length.value_or(0));
      return {};
    }
    // Absolute form: the path starts after the authority.
    size_t skip = StartsWithFold(target, "http://") ? 7 : StartsWithFold(target, "https://") ? 8 : 0;
    if (skip == 0) return {400, "400 Bad Request: malformed request target"};
    size_t slash = target.find_first_of("/?", skip);
    target = slash == std::string_view::npos ? std::string_view("/") : target.substr(slash);
  }
  size_t q = target.find('?');
  std::string_view path = target.substr(0, q);
  if (path.empty()) path = "/";
  r.escaped_path_.assign(path);
  r.raw_query_.assign(q == std::string_view::npos ? std::string_view() : target.substr(q + 1));
  // Decoding comes after the split, so "%3F" ends up as a "?" in the path and does not start a
  // query. escaped_path_ still tells "%2F" from a real slash.
  if (!PathUnescape(path, r.path_)) return {400, "400 Bad Request: invalid URL escape"};
  r.content_length_ = has_te ? -1 : static_cast<int64_t>(length.value_or(0));
  return {};
}

ResponseParser::ResponseParser(ResponseHead& head, size_t max_header) : head_(head) {
  header_limit(static_cast<std::uint32_t>(std::min<size_t>(max_header, UINT32_MAX)));
  // Lifts Beast's default body limit, which would fail large responses.
  body_limit(boost::none);
}

void ResponseParser::on_response_impl(int code, bsv reason, int version, beast_error& ec) {
  if (code < 100) {
    ec = bhttp::error::bad_status;
    return;
  }
  head_.status = code;
  head_.reason.assign(reason);
  head_.version = version;
}

void ResponseParser::on_field_impl(bhttp::field, bsv name, bsv value, beast_error& ec) {
  if (HasControl(value)) {
    ec = bhttp::error::bad_value;
    return;
  }
  head_.headers.Add(name, value);
}

size_t ResponseParser::on_body_impl(bsv data, beast_error&) {
  body.append(data);
  return data.size();
}

size_t ResponseParser::on_chunk_body_impl(std::uint64_t, bsv data, beast_error&) {
  body.append(data);
  return data.size();
}

// Closes the connection after the reply, as the rest of the refused input is not parsed further.
std::string RefusalResponse(const Refusal& r) {
  std::string out = "HTTP/1.1 ";
  out += std::to_string(r.status);
  out += ' ';
  out += StatusText(r.status);
  out += "\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\nContent-Length: ";
  out += std::to_string(r.text.size());
  out += "\r\n\r\n";
  out += r.text;
  return out;
}

// A full read buffer counts as an oversized head. Other errors, including the bad_value set by
// on_field_impl, give 400.
Refusal RefusalFor(const beast_error& ec) {
  if (ec == bhttp::error::header_limit || ec == bhttp::error::buffer_overflow) {
    return {431, "431 Request Header Fields Too Large"};
  }
  if (ec == bhttp::error::bad_version) return {505, "505 HTTP Version Not Supported"};
  return {400, "400 Bad Request"};
}

}  // namespace quarnel::http::detail
