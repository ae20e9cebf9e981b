/*
 * Runs a server on its own thread for the life of an object, and talks to it over a plain blocking
 * IPv4 socket. The server's constructor listens before it starts the thread, so a client can dial
 * as soon as construction ends without an error. On the client side, bytes from the socket pass
 * through Fill into buf_, which the reading methods share: what one call leaves there, the next
 * one sees first. Each of those methods turns its timeout into one deadline that covers all its
 * reads.
 */
#include "http/testing_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "base/netaddr.h"
#include "http/parser.h"

namespace quarnel::http::testing {

RunningServer::RunningServer(ServerOptions options) {
  if (options.addr.empty()) options.addr = "127.0.0.1:0";
  // Read before the move below, which may leave options.tls empty.
  tls_ = options.tls != nullptr;
  server_ = std::make_unique<Server>(std::move(options));
  if (Error err = server_->Listen()) {
    result_ = err;
    // No thread was started, and joining an empty std::thread throws; marking it joined makes Wait
    // return the Listen error at once.
    joined_ = true;
    return;
  }
  addr_ = server_->Addr();
  // The thread writes result_, so it may be read only after the join in Wait.
  thread_ = std::thread([this] { result_ = server_->Serve(); });
}

RunningServer::~RunningServer() {
  // Close has to come before Wait, which blocks until Serve returns.
  server_->Close();
  (void)Wait();  // a test wanting the result calls Wait itself
}

Error RunningServer::Wait() {
  if (!joined_) {
    thread_.join();
    joined_ = true;
  }
  return result_;
}

std::string RunningServer::url(std::string_view path) const {
  return std::string(tls_ ? "https://" : "http://") + addr_ + std::string(path);
}

Result<std::unique_ptr<RawConn>> RawConn::Dial(const std::string& addr, const Options& options) {
  auto hp = netaddr::SplitHostPort(addr);
  if (!hp.ok()) return Errorf("dial %s: %w", addr, hp.error());
  auto port = netaddr::ParsePort(hp->port);
  if (!port.ok()) return Errorf("dial %s: %w", addr, port.error());
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(*port));
  // Takes numeric IPv4 only: "localhost:80" splits well but ends here as a bad address.
  if (inet_pton(AF_INET, hp->host.c_str(), &sa.sin_addr) != 1) return Errorf("dial %s: bad address", addr);
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return Errorf("dial %s: socket", addr);
  // Set before connect, because TCP settles its window scaling during the handshake.
  if (options.rcvbuf > 0) ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &options.rcvbuf, sizeof options.rcvbuf);
  if (!options.from.empty()) {
    // The port stays 0, so the kernel picks one and only the address is fixed.
    sockaddr_in local{};
    local.sin_family = AF_INET;
    if (inet_pton(AF_INET, options.from.c_str(), &local.sin_addr) != 1 ||
        ::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
      ::close(fd);
      return Errorf("dial %s from %s: cannot bind", addr, options.from);
    }
  }
  if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    // Saved first, since close may overwrite errno.
    int e = errno;
    ::close(fd);
    return Errorf("dial %s: %s", addr, std::string(strerror(e)));
  }
  // Without this, a small send could be held back until earlier data is acknowledged.
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return std::unique_ptr<RawConn>(new RawConn(fd));
}

RawConn::~RawConn() { Close(); }

void RawConn::Close() {
  if (fd_ >= 0) ::close(fd_);
  // Lets the destructor run after an explicit Close without closing a descriptor number that has
  // since been reused.
  fd_ = -1;
}

// Ends only the sending side: the peer reads end of stream, while its replies can still be read
// here.
void RawConn::CloseWrite() {
  if (fd_ >= 0) ::shutdown(fd_, SHUT_WR);
}

Error RawConn::Send(std::string_view bytes) {
  while (!bytes.empty()) {
    // May accept only part: if 4 of 10 bytes go, the loop sends the other 6. MSG_NOSIGNAL turns a
    // write to a closed peer into an error instead of a SIGPIPE that would end the test binary.
    ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Errorf("send: %s", std::string(strerror(errno)));
    }
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return Error();
}

bool RawConn::Fill(std::chrono::steady_clock::time_point deadline) {
  if (closed_) return false;
  // Rounds down to whole milliseconds, so 0.4 ms left counts as timed out.
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  if (left.count() <= 0) return false;
  pollfd p{fd_, POLLIN, 0};
  int r = ::poll(&p, 1, static_cast<int>(left.count()));
  if (r <= 0) return false;
  char tmp[16384];
  ssize_t n = ::recv(fd_, tmp, sizeof tmp, 0);
  if (n <= 0) {
    // A failed recv, such as a connection reset, counts as closed just like end of stream.
    closed_ = true;
    return false;
  }
  buf_.append(tmp, static_cast<size_t>(n));
  return true;
}

Result<RawResponse> RawConn::ReadResponse(bool head_request, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  // One pass per reply: an interim reply starts over with a fresh head and parser but the same
  // deadline.
  for (;;) {
    detail::ResponseHead head;
    detail::ResponseParser parser(head, 1 << 20);
    parser.eager(true);
    if (head_request) parser.skip(true);
    boost::beast::error_code ec;
    // One parser per reply, fed only the bytes that arrived since it last
    // stopped: a large body is read in one pass, not parsed again per read.
    for (;;) {
      size_t used = 0;
      std::string_view rest = buf_;
      while (!rest.empty() && !parser.is_done()) {
        // An eager parser may take part of the bytes and still want more.
        size_t n = parser.put(boost::asio::buffer(rest.data(), rest.size()), ec);
        used += n;
        rest.remove_prefix(n);
        if (ec == boost::beast::http::error::need_more) {
          ec = {};
          break;
        }
        if (ec) return Errorf("parse: %s", ec.message());
        if (n == 0) break;
      }
      // Drops only what the parser consumed, so the start of a following reply stays for the next
      // call.
      buf_.erase(0, used);
      // A reply with neither a length nor chunked coding ends when the connection does, so the
      // close completes it.
      if (!parser.is_done() && closed_ && parser.is_header_done() && parser.need_eof()) {
        parser.put_eof(ec);
        if (ec) return Errorf("parse: %s", ec.message());
      }
      if (parser.is_done()) break;
      if (!Fill(deadline)) {
        // Goes round once more so that the end-of-stream step above can finish the reply.
        if (closed_ && parser.is_header_done() && parser.need_eof()) continue;
        return Error::New(closed_ ? "connection closed before a full reply" : "timed out waiting for a reply");
      }
    }
    // A 1xx reply is skipped, as clients do.
    if (head.status >= 100 && head.status < 200) continue;
    RawResponse out;
    out.status = head.status;
    out.version = head.version;
    out.headers = std::move(head.headers);
    out.body = std::move(parser.body);
    out.chunked = parser.chunked();
    out.keep_alive = parser.keep_alive();
    return out;
  }
}

bool RawConn::WaitClosed(std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!closed_) {
    if (!Fill(deadline) && !closed_) return false;
  }
  return true;
}

bool RawConn::ReadUntil(std::string_view marker, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  // Searches the whole buffer each time, which finds a marker split across two reads. Nothing is
  // removed, so ReadResponse can still parse the same bytes.
  while (buf_.find(marker) == std::string::npos) {
    if (!Fill(deadline)) return false;
  }
  return true;
}

std::string RawConn::ReadFor(std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (Fill(deadline)) {
  }
  std::string out;
  // Hands over everything buffered, including bytes left by earlier calls, and leaves the buffer
  // empty.
  out.swap(buf_);
  return out;
}

std::string FreeLoopbackAddr() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof sa;
  // Binding with port 0 makes the kernel choose a port, which getsockname then writes into sa.
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len) != 0) {
    std::abort();  // a test machine without loopback cannot run these tests
  }
  ::close(fd);
  return "127.0.0.1:" + std::to_string(ntohs(sa.sin_port));
}

}  // namespace quarnel::http::testing
