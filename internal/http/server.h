// The HTTP/1.1 server: plain or TLS listeners, keep-alive, bounded bodies,
// streamed and suspended replies, graceful and forced shutdown.
//
// Connection I/O runs asynchronously on a few I/O threads; handlers run on a
// bounded worker pool, or on the I/O thread for routes that never block. A
// handler that must wait (long poll, event stream) suspends its response and
// returns: the ResponseStream it keeps costs memory, not a thread, and may be
// written, flushed and ended from any thread. A Server is created once and
// shared; all its methods are thread-safe.
//
// Threads, and what may run on them:
//  - A handler runs on a worker, once its request's head and the first
//    ServerOptions::max_body_prefetch bytes of its body (all of a smaller
//    body) have arrived; a client that never sends them costs no worker. It
//    may block (store calls, ReadBody, Write past the buffer); every blocking
//    wait ends when the request's context ends or the client stops taking
//    bytes (write_progress_timeout).
//  - An inline handler (ServerOptions::runs_inline) runs on the connection's
//    I/O thread and must not block.
//  - ResponseStream::After and OnClose callbacks, and Flush completions, run
//    on the connection's I/O thread: keep them short and never block there.
//  - ResponseStream::Post and PostAfter callbacks run on a worker, queued
//    behind the requests waiting for one: that is where a suspended reply
//    that woke up reads the store and replies. No thread waits meanwhile.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/log.h"
#include "base/time_source.h"
#include "http/headers.h"
#include "http/tls.h"

namespace quarnel::http {

// Serve's result after Shutdown or Close: the normal end of a server.
inline const Error ErrServerClosed = Error::New("http: Server closed");
// A body read went past the reader's bound; the connection closes after the
// reply.
inline const Error ErrBodyTooLarge = Error::New("http: request body too large");
// The connection ended (client gone, timeout, forced close) before the write.
inline const Error ErrConnectionClosed = Error::New("http: connection closed");
// A body was written for a status or method that carries none.
inline const Error ErrBodyNotAllowed = Error::New("http: request method or response status code does not allow body");

namespace detail {
class Exchange;
class RequestParser;
}  // namespace detail

class ResponseStream;

// One request as the handler sees it. The head is parsed before the handler
// runs; the body is read on demand. Used by one thread at a time.
class Request {
 public:
  Request() = default;
  Request(const Request&) = delete;
  Request& operator=(const Request&) = delete;

  std::string_view Method() const { return method_; }
  // The request-target as sent ("/a%20b?x=1").
  std::string_view Target() const { return target_; }
  // The decoded path ("/a b").
  std::string_view Path() const { return path_; }
  // The path as sent, still escaped.
  std::string_view EscapedPath() const { return escaped_path_; }
  std::string_view RawQuery() const { return raw_query_; }
  // The first value of a query parameter, "" when absent.
  std::string Query(std::string_view key) const;
  bool HasQuery(std::string_view key) const;
  std::vector<std::string> QueryValues(std::string_view key) const;
  // 10 for HTTP/1.0, 11 for HTTP/1.1.
  int Version() const { return version_; }
  const Headers& Header() const { return headers_; }
  std::string_view Host() const { return headers_.Get("Host"); }
  // "ip:port" of the client.
  std::string_view RemoteAddr() const { return remote_addr_; }

  bool IsTLS() const { return tls_; }
  // The client's verified certificate, or nullptr.
  const PeerCertificate* Peer() const { return peer_.get(); }

  // A path parameter the router matched ("id" of "/api/nodes/{id}"), "" when
  // there is none.
  std::string_view PathValue(std::string_view name) const;
  void SetPathValue(std::string_view name, std::string_view value);

  // Ends when the client disconnects, when the response is complete, or when
  // the server's base context ends.
  Context Ctx() const;

  // True while the handler runs on the connection's I/O thread (a
  // HandleInline route), where waiting would hold up every connection of
  // that thread.
  bool OnIOThread() const;
  // For a handler on the I/O thread that finds what it needs is not in
  // memory: once it returns (at once) it runs again from the start on a
  // worker, with the reply's header fields it set dropped. False, and
  // nothing changes, off the I/O thread or once a status or byte of the
  // reply was written.
  bool MoveToWorker();

  // The declared body length, or -1 when unknown (chunked).
  int64_t ContentLength() const { return content_length_; }

  // Reads the whole body, at most limit bytes; a longer body fails with
  // ErrBodyTooLarge and the connection is closed after the reply.
  Result<std::string> ReadBody(size_t limit);
  // Streams the body: up to cap bytes into buf, 0 at its end.
  Result<size_t> ReadSome(char* buf, size_t cap);
  // From now on the connection reads the body while less than bytes of it
  // wait unread (one hand-over of up to 256 KiB may go past), so a handler
  // that will read it anyway can do other work, a store call, while it
  // arrives. Without it bytes are read only while the handler waits for them.
  void ReadAhead(size_t bytes);

 private:
  friend class detail::Exchange;
  friend class detail::RequestParser;

  std::string method_;
  std::string target_;
  std::string path_;
  std::string escaped_path_;
  std::string raw_query_;
  int version_ = 11;
  Headers headers_;
  std::string remote_addr_;
  bool tls_ = false;
  std::shared_ptr<const PeerCertificate> peer_;
  std::vector<std::pair<std::string, std::string>> path_values_;
  int64_t content_length_ = 0;
  detail::Exchange* exchange_ = nullptr;
};

// Part of an open file for a reply the kernel sends (ResponseWriter::SendFile).
// The descriptor must stay open while keep is held.
struct FileSpan {
  int fd = -1;
  int64_t offset = 0;
  int64_t length = 0;
  std::shared_ptr<const void> keep;
};

// The reply as the handler writes it while it runs. Header fields are sent
// with the first flush or with the end of the handler; until then a reply
// without a Content-Length gets one, afterwards it is sent chunked.
class ResponseWriter {
 public:
  explicit ResponseWriter(detail::Exchange* ex) : ex_(ex) {}
  ResponseWriter(const ResponseWriter&) = delete;
  ResponseWriter& operator=(const ResponseWriter&) = delete;

  // The reply's header fields; changes after the header is sent are ignored.
  Headers& Header();
  // Chooses the status (the first call counts; 200 when never called).
  void WriteHeader(int status);
  // Buffers data (implying status 200); a full buffer is flushed, which
  // blocks until the client takes it.
  Error Write(std::string_view data);
  // Sends what is buffered and waits until it is written.
  Error Flush();
  // Ends the body with the file's bytes, copied by the kernel (sendfile)
  // from the connection's I/O thread after what was written before; the
  // handler need not wait and must write nothing more. Only on a plain
  // connection, for a reply whose Content-Length header is set before any
  // byte is written and which carries a body: false otherwise, with nothing
  // written (send the bytes with Write). A file shorter than the span ends
  // the connection, the reply short of its length.
  bool SendFile(FileSpan span);
  // True once a status was chosen or a byte written.
  bool Started() const;
  int Status() const;

  // Time limits for the rest of this exchange, from now; zero lifts them
  // (a long poll lifts the listener's write limit).
  void SetWriteTimeout(std::chrono::nanoseconds d);
  void SetReadTimeout(std::chrono::nanoseconds d);

  // Keeps the response open after the handler returns. Call it last in the
  // handler; the ResponseWriter must not be used afterwards.
  std::shared_ptr<ResponseStream> Suspend();

 private:
  detail::Exchange* ex_;
};

// A response that outlives its handler. Every method is thread-safe and none
// blocks: writes are queued and sent by the connection's I/O thread. The
// response ends with End() or when the last reference is dropped.
class ResponseStream {
 public:
  explicit ResponseStream(std::shared_ptr<detail::Exchange> ex);
  ~ResponseStream();
  ResponseStream(const ResponseStream&) = delete;
  ResponseStream& operator=(const ResponseStream&) = delete;

  // Header fields may be changed until the first write or flush.
  void SetHeader(std::string_view name, std::string_view value);
  void WriteHeader(int status);
  // Queues data; ErrConnectionClosed once the connection has ended.
  Error Write(std::string_view data);
  // Starts sending what is queued. Unless it returns an error, done (if
  // given) runs once on the I/O thread: with no error when those bytes are
  // written, with ErrConnectionClosed when the connection ends first.
  Error Flush(std::function<void(Error)> done = nullptr);
  // Bytes queued and not yet written, for callers that pace themselves.
  size_t Buffered() const;
  // Completes the response; later calls do nothing.
  void End();
  // Runs fn once, on the I/O thread, when the connection ends before End (the
  // client went away, a timeout, a forced close); at once when it already has.
  void OnClose(std::function<void()> fn);
  // Runs fn on the I/O thread after d unless the response ended first. Keep fn
  // short: it shares the thread with other connections.
  void After(std::chrono::nanoseconds d, std::function<void()> fn);
  // Runs fn on one of the server's workers, where it may block, unless the
  // response ends first (or has ended). Callable from any thread.
  void Post(std::function<void()> fn);
  // As Post, after d: a wait that holds no thread, then work on a worker.
  void PostAfter(std::chrono::nanoseconds d, std::function<void()> fn);
  bool Closed() const;
  // The request's context.
  Context Ctx() const;
  void SetWriteTimeout(std::chrono::nanoseconds d);

 private:
  std::shared_ptr<detail::Exchange> ex_;
};

using Handler = std::function<void(ResponseWriter&, Request&)>;

// A plain-text error reply: the message and a line feed, as
// "text/plain; charset=utf-8" with "X-Content-Type-Options: nosniff".
void ErrorText(ResponseWriter& w, int status, std::string_view message);
// A redirect to url with the given 3xx status.
void Redirect(ResponseWriter& w, const Request& r, std::string_view url, int status);

struct ServerOptions {
  // "host:port"; port 0 picks a free port (see Server::Addr).
  std::string addr;
  // A listening TCP socket (ListenTCP) to serve instead of binding addr;
  // the server takes it over.
  int listen_fd = -1;
  Handler handler;
  // Asked on the I/O thread once a request's head is parsed, for requests
  // with no body left to read: true runs handler right there, saving the
  // hand-off to a worker. Only for requests served without blocking (see
  // Mux::HandleInline): there Write never waits, Flush starts the send
  // without waiting, and the reply goes out once the handler returns. A
  // handler whose data is not in memory hands the request on to a worker
  // (Request::MoveToWorker).
  std::function<bool(const Request&)> runs_inline;
  // TLS 1.2 or newer when set.
  std::shared_ptr<const ServerTLS> tls;
  // Every request's context derives from it.
  Context base = Context::Background();

  // Time limits; zero means none. A long poll or event stream lifts the
  // write limit for its own reply (ResponseWriter::SetWriteTimeout).
  //
  // From a new connection, or the first byte of a later request, to the last
  // header line.
  std::chrono::nanoseconds read_header_timeout{std::chrono::seconds(10)};
  // The whole request, body included.
  std::chrono::nanoseconds read_timeout{0};
  // From handing the request to its handler to the end of the reply.
  std::chrono::nanoseconds write_timeout{std::chrono::seconds(60)};
  // Between requests on a kept-alive connection (zero: read_timeout).
  std::chrono::nanoseconds idle_timeout{std::chrono::seconds(60)};
  // A body read that sees no byte for this long ends the request: 408 before
  // its handler runs, a closed connection afterwards.
  std::chrono::nanoseconds read_progress_timeout{std::chrono::seconds(30)};
  // Reply bytes that the client takes none of for this long close the
  // connection, ending a handler blocked in Write or Flush. It holds for
  // long polls and streams too: lifting the write limit leaves it.
  std::chrono::nanoseconds write_progress_timeout{std::chrono::seconds(30)};
  // A connection that has not finished its TLS handshake by then is dropped.
  std::chrono::nanoseconds tls_handshake_timeout{std::chrono::seconds(10)};
  // A request's context ends (context deadline exceeded) this long before
  // its write limit would close the connection, so that whatever its
  // handler waits on gives up in time for the handler to answer. Lifting the
  // limit lifts this end too. Zero: the context ends with the connection.
  std::chrono::nanoseconds reply_margin{0};
  // The clock of that end; null: SystemTime().
  const TimeSource* time = nullptr;

  // Also bounds chunked trailers and chunk headers: at most this many bytes
  // are buffered unparsed.
  size_t max_header_bytes = 1 << 20;
  // Body bytes read before a worker takes the request.
  size_t max_body_prefetch = 64 * 1024;
  // Open connections. A newcomer past this or a bound below does not simply
  // lose: the oldest waiting connection (idle between requests, or not yet
  // proved) of the heaviest holder within the bound's reach is closed in
  // its place, and only when none waits is the newcomer closed (one warning
  // per bound per 10 s). Zero picks half of the descriptors that
  // RLIMIT_NOFILE leaves once a quarter of them (at least 64) is kept for
  // the store, files and subprocesses, so an engine's two listeners
  // together stay inside it.
  size_t max_connections = 0;
  // All connections of one client address, and of one network (a /24 of
  // IPv4, a /64 of IPv6), whatever their state. Zero: no such bound.
  size_t max_connections_per_addr = 0;
  size_t max_connections_per_net = 0;
  // A connection is handshaking until it proves itself: a TLS connection
  // with client certificates required until the client is authenticated
  // (from then on it is trusted: never closed to make room), any other
  // until its first request head has arrived. Handshaking connections from
  // one client address at once. Zero: no such bound.
  size_t max_handshaking_per_addr = 0;
  // Handshaking connections at once from all addresses; below
  // max_connections, it keeps the rest of the cap for proven connections.
  // Zero: only max_connections bounds them.
  size_t max_handshaking = 0;
  // With the listener at three quarters of max_connections or more,
  // handshaking connections get this long to prove themselves
  // (tls_handshake_timeout, plain: read_header_timeout) and idle ones this
  // long between requests, those already waiting too. Zero: no change.
  std::chrono::nanoseconds busy_handshake_timeout{0};
  std::chrono::nanoseconds busy_idle_timeout{0};
  int io_threads = 2;
  int workers = 16;
  // Connection-level failures (bad requests, handshakes) at debug level.
  std::shared_ptr<const log::Logger> log;
};

namespace detail {
class ServerImpl;
}

// A listening TCP socket on "host:port" (no host: every address of both
// families), for ServerOptions::listen_fd or a listener of one's own; the
// error names the fault (the system's text), not the address.
Result<int> ListenTCP(const std::string& addr);

class Server {
 public:
  explicit Server(ServerOptions options);
  // Closes the server and waits for its threads; handlers still running must
  // end with their request's context.
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Binds the listening socket; Serve calls it when it was not called.
  Error Listen();
  // The bound address ("127.0.0.1:43512") once listening.
  std::string Addr() const;
  // Accepts and serves until Shutdown or Close, then returns ErrServerClosed;
  // any other error is a failure to listen.
  Error Serve();
  // Stops accepting, closes idle connections and waits for the exchanges in
  // flight to finish; the context's error when it ends first (the remaining
  // connections stay open until Close).
  Error Shutdown(const Context& ctx);
  // Drops every connection at once; their requests' contexts end.
  void Close();

 private:
  std::unique_ptr<detail::ServerImpl> impl_;
};

}  // namespace quarnel::http
