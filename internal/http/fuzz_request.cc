// Request and response head parsing under arbitrary bytes: every input
// either parses or fails cleanly, in one piece or split at any point, and a
// head that passes the checks has a well-formed path. The first byte picks
// the direction and the split.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/path.h"
#include "http/headers.h"
#include "http/parser.h"

namespace {

using quarnel::http::Request;
using quarnel::http::detail::RequestParser;
using quarnel::http::detail::ResponseHead;
using quarnel::http::detail::ResponseParser;

// Feeds data in two pieces, as two reads off a socket would deliver it.
template <class Parser>
bool Feed(Parser& p, std::string_view data, size_t split) {
  boost::beast::error_code ec;
  std::string pending;
  for (std::string_view piece : {data.substr(0, split), data.substr(split)}) {
    pending.append(piece);
    while (!pending.empty() && !p.is_done()) {
      // An eager parser may take part of the bytes and still want more.
      size_t n = p.put(boost::asio::buffer(pending.data(), pending.size()), ec);
      pending.erase(0, n);
      if (ec == boost::beast::http::error::need_more) {
        ec = {};
        break;
      }
      if (ec) return false;
      if (n == 0) break;
    }
  }
  return true;
}

void CheckRequest(std::string_view data, size_t split) {
  Request req;
  RequestParser p(req, 4096);
  p.eager(true);
  if (!Feed(p, data, split) || !p.is_header_done()) return;
  if (p.FinishHead()) return;
  std::string_view path = req.Path();
  if (path.empty() || (path.front() != '/' && path != "*")) std::abort();
  if (req.ContentLength() < -1) std::abort();
  std::string clean = quarnel::CleanRootedPath(path);
  if (clean.empty() || clean.front() != '/' || clean.find("//") != std::string::npos) std::abort();
  if (quarnel::CleanRootedPath(clean) != clean) std::abort();
  for (const auto& [k, v] : quarnel::http::ParseQuery(req.RawQuery())) {
    if (quarnel::http::QueryEscape(k).empty() && !k.empty()) std::abort();
  }
  for (const auto& f : req.Header()) {
    if (f.value.find_first_of("\r\n") != std::string::npos) std::abort();
    (void)quarnel::http::HasToken(f.value, "close");
  }
  (void)quarnel::http::DetectContentType(p.body);
}

void CheckResponse(std::string_view data, size_t split) {
  ResponseHead head;
  ResponseParser p(head, 4096);
  p.eager(true);
  if (!Feed(p, data, split) || !p.is_header_done()) return;
  if (head.status < 100 || head.status > 999) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::string_view bytes(reinterpret_cast<const char*>(data) + 1, size - 1);
  size_t split = bytes.empty() ? 0 : data[0] % (bytes.size() + 1);
  if (data[0] & 0x80) {
    CheckResponse(bytes, split);
  } else {
    CheckRequest(bytes, split);
  }
  return 0;
}
