// Serving a body of known size with byte ranges and conditional requests, as
// downloads of large files need (resumed and partial fetches).
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "http/server.h"

namespace quarnel::http {

// Reads up to n bytes at offset into buf; fewer only at the end.
using ReadAt = std::function<Result<size_t>(int64_t offset, char* buf, size_t n)>;

// Answers r with size bytes from read_at: 200 with the whole body, 206 with
// the one range a "Range: bytes=..." header asks for, 416 for a range past
// the end. A request with several ranges gets the whole body. With an etag
// (a quoted entity tag) "If-None-Match" may answer 304, "If-Match" 412 and
// "If-Range" decides whether the range applies; without one, a conditional
// request is served in full. HEAD gets the head only. The body is streamed.
void ServeContent(ResponseWriter& w, const Request& r, std::string_view content_type, int64_t size,
                  const ReadAt& read_at, std::string_view etag = "");

// ServeContent over a file; 404 with not_found as its text when it cannot
// be opened.
void ServeFile(ResponseWriter& w, const Request& r, const std::string& path, std::string_view content_type,
               std::string_view not_found = "404 page not found");

// ServeFile for large downloads to slow clients: the handler returns once the
// head is decided and the body is fed from the connection, each slice read
// when the one before it is written, so a download holds no worker. The
// listener's whole-reply limit is lifted for it; its progress limit stays.
void StreamFile(ResponseWriter& w, const Request& r, const std::string& path, std::string_view content_type,
                std::string_view not_found = "404 page not found");

}  // namespace quarnel::http
