// Incremental HTTP/1.x parsers over Beast's basic_parser that fill our own
// request and response records directly, and the checks a request head must
// pass before a handler sees it. Internal to the HTTP layer.
#pragma once

#include <boost/beast/http/basic_parser.hpp>
#include <cstdint>
#include <string>
#include <string_view>

#include "http/headers.h"
#include "http/server.h"

namespace quarnel::http::detail {

namespace bhttp = boost::beast::http;
using beast_error = boost::beast::error_code;
using bsv = boost::beast::string_view;

// Why a request head is refused: the status and the plain-text body.
struct Refusal {
  int status = 0;
  std::string_view text;
  explicit operator bool() const { return status != 0; }
};

// Body bytes are appended to `body`; the owner drains it. Trailer fields are
// read and dropped: they arrive after the head was checked. Their size is
// bounded by the reader's buffer, which holds at most max_header bytes not
// yet parsed.
class RequestParser final : public bhttp::basic_parser<true> {
 public:
  RequestParser(Request& req, size_t max_header);

  std::string body;

  // Splits the target into path and query and checks the head (version,
  // Host, framing, escapes). A refusal closes the connection after its reply.
  Refusal FinishHead();

 private:
  void on_request_impl(bhttp::verb, bsv method, bsv target, int version, beast_error& ec) override;
  void on_response_impl(int, bsv, int, beast_error&) override {}
  void on_field_impl(bhttp::field, bsv name, bsv value, beast_error& ec) override;
  void on_header_impl(beast_error&) override { head_done_ = true; }
  void on_body_init_impl(const boost::optional<std::uint64_t>& length, beast_error&) override;
  size_t on_body_impl(bsv data, beast_error&) override;
  void on_chunk_header_impl(std::uint64_t, bsv, beast_error&) override {}
  size_t on_chunk_body_impl(std::uint64_t, bsv data, beast_error&) override;
  void on_finish_impl(beast_error&) override {}

  Request& req_;
  bool head_done_ = false;  // later fields are trailers
};

// A response head and its body as a client reads them.
struct ResponseHead {
  int status = 0;
  std::string reason;
  int version = 11;
  Headers headers;
};

class ResponseParser final : public bhttp::basic_parser<false> {
 public:
  ResponseParser(ResponseHead& head, size_t max_header);

  std::string body;

 private:
  void on_request_impl(bhttp::verb, bsv, bsv, int, beast_error&) override {}
  void on_response_impl(int code, bsv reason, int version, beast_error& ec) override;
  void on_field_impl(bhttp::field, bsv name, bsv value, beast_error& ec) override;
  void on_header_impl(beast_error&) override {}
  void on_body_init_impl(const boost::optional<std::uint64_t>&, beast_error&) override {}
  size_t on_body_impl(bsv data, beast_error&) override;
  void on_chunk_header_impl(std::uint64_t, bsv, beast_error&) override {}
  size_t on_chunk_body_impl(std::uint64_t, bsv data, beast_error&) override;
  void on_finish_impl(beast_error&) override {}

  ResponseHead& head_;
};

// The refusal's reply as bytes on the wire.
std::string RefusalResponse(const Refusal& r);

// The status a parse error is answered with: 431 for an oversized head or
// trailer (the read buffer overflowing), 400 otherwise.
Refusal RefusalFor(const beast_error& ec);

}  // namespace quarnel::http::detail
