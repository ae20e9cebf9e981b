// Test support for the HTTP layer: a server serving on a free loopback port
// for the life of the object, and a blocking raw TCP client that sends exact
// bytes and reads replies as they come off the wire. For tests only.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include "base/error.h"
#include "http/headers.h"
#include "http/server.h"

namespace quarnel::http::testing {

class RunningServer {
 public:
  // Listens on 127.0.0.1 with a free port unless options.addr is set.
  explicit RunningServer(ServerOptions options);
  ~RunningServer();

  Server& server() { return *server_; }
  // "127.0.0.1:port"
  std::string addr() const { return addr_; }
  // "http://127.0.0.1:port" + path (https with TLS).
  std::string url(std::string_view path = "") const;
  // Serve's result once it has returned (after Shutdown or Close).
  Error Wait();

 private:
  std::unique_ptr<Server> server_;
  std::string addr_;
  bool tls_ = false;
  std::thread thread_;
  Error result_;
  bool joined_ = false;
};

struct RawResponse {
  int status = 0;
  int version = 11;
  Headers headers;
  std::string body;
  bool chunked = false;
  bool keep_alive = true;
};

class RawConn {
 public:
  struct Options {
    // A receive buffer of this many bytes (0: the system's) keeps the
    // kernel from absorbing what a slow reader leaves unread.
    int rcvbuf = 0;
    // The local address to dial from ("127.0.0.2"); empty: the system's.
    std::string from;
  };
  static Result<std::unique_ptr<RawConn>> Dial(const std::string& addr, const Options& options);
  static Result<std::unique_ptr<RawConn>> Dial(const std::string& addr) { return Dial(addr, Options()); }
  ~RawConn();

  Error Send(std::string_view bytes);
  // Reads one reply; head_request skips the body a HEAD reply announces.
  Result<RawResponse> ReadResponse(bool head_request = false,
                                   std::chrono::milliseconds timeout = std::chrono::seconds(5));
  // True when the server closes the connection within timeout (bytes that
  // arrive meanwhile are kept in the read buffer).
  bool WaitClosed(std::chrono::milliseconds timeout);
  // True once the bytes read so far hold marker ("\r\n\r\n": a reply's
  // head has come); false when timeout passes or the peer closes first.
  bool ReadUntil(std::string_view marker, std::chrono::milliseconds timeout);
  // Whatever arrives within timeout, or until the peer closes.
  std::string ReadFor(std::chrono::milliseconds timeout);
  void CloseWrite();
  void Close();

 private:
  explicit RawConn(int fd) : fd_(fd) {}
  // Appends what arrives within timeout; false on timeout, eof sets closed_.
  bool Fill(std::chrono::steady_clock::time_point deadline);

  int fd_;
  bool closed_ = false;
  std::string buf_;
};

// "127.0.0.1:PORT" with a port the kernel just handed out and released: for
// a program under test that must be told its address up front, and for an
// address where nothing listens.
std::string FreeLoopbackAddr();

}  // namespace quarnel::http::testing
