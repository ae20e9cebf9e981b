// Body reads in large pieces, shared by the server and the client: after a
// wait, whatever has already arrived is read and parsed too, so a fast
// sender costs one hand-over per few hundred KiB rather than one per read.
// Internal to the HTTP layer.
#pragma once

#include <algorithm>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/error.hpp>
#include <cstddef>
#include <cstdint>

#include "http/tls_socket.h"

namespace quarnel::http::detail {

// Parsed body bytes gathered before they are handed over.
inline constexpr size_t kBodyHandOver = 256 * 1024;

// Feeds what buf holds to the parser until it needs more, is done or fails.
template <class Parser>
void PutBuffered(Parser& p, boost::beast::flat_buffer& buf, error_code& ec) {
  while (buf.size() > 0 && !p.is_done()) {
    size_t used = p.put(buf.data(), ec);
    buf.consume(used);
    if (ec == boost::beast::http::error::need_more) {
      ec = {};
      return;
    }
    if (ec || used == 0) return;
  }
}

// Room for the next read: what the hand-over still wants, no more than the
// declared body has left (a small body allocates little), and what buf may
// still hold (its cap bounds the unparsed bytes: chunk headers, trailers).
template <class Parser>
size_t ReadRoom(const Parser& p, const boost::beast::flat_buffer& buf, size_t want) {
  uint64_t need = want > p.body.size() ? want - p.body.size() : 1;
  if (auto left = p.content_length_remaining()) need = std::min<uint64_t>(need, *left);
  return std::min<size_t>(std::max<uint64_t>(need, 4096), buf.max_size() - buf.size());
}

// The error of a read that met the end of the stream, as the parser sees it.
template <class Parser>
error_code EndOfStream(Parser& p) {
  error_code ec;
  if (p.got_some()) {
    p.put_eof(ec);
  } else {
    ec = boost::beast::http::error::end_of_stream;
  }
  return ec;
}

// Parses what buf holds, then reads and parses what the stream has already
// received, until the parser's body holds `want` bytes, the message is done,
// nothing more has arrived or a read or parse fails.
template <class Stream, class Parser>
void TakeArrived(Stream& s, boost::beast::flat_buffer& buf, Parser& p, size_t want, error_code& ec) {
  // A declared length sizes the hand-over once, rather than by doubling as
  // it fills.
  if (auto left = p.content_length_remaining()) {
    uint64_t size = std::min<uint64_t>(want, p.body.size() + *left);
    if (size > p.body.capacity()) p.body.reserve(static_cast<size_t>(size));
  }
  for (;;) {
    PutBuffered(p, buf, ec);
    if (ec || p.is_done() || p.body.size() >= want) return;
    size_t room = ReadRoom(p, buf, want);
    if (room == 0) {
      ec = boost::beast::http::error::buffer_overflow;
      return;
    }
    size_t n = ReadNow(s, buf.prepare(room), ec);
    if (ec == net::error::eof) {
      ec = EndOfStream(p);
      return;
    }
    if (ec || n == 0) return;
    buf.commit(n);
  }
}

}  // namespace quarnel::http::detail
