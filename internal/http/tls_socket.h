// A TLS stream over a non-blocking TCP socket that drives OpenSSL directly:
// OpenSSL reads and writes the descriptor itself and the socket only waits
// for readiness. Unlike asio's ssl::stream it keeps no fixed 34 KiB of buffers
// per connection, and with SSL_MODE_RELEASE_BUFFERS an idle connection holds
// no record buffers at all. Used on one I/O thread at a time; one read and
// one write may be outstanding together.
#pragma once

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <sys/socket.h>
#include <boost/asio/error.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/error.hpp>

#include <algorithm>
#include <cerrno>
#include <utility>

namespace quarnel::http::detail {

namespace net = boost::asio;
using tcp = net::ip::tcp;
using error_code = boost::system::error_code;

// OpenSSL's socket BIO writes with write(2), which raises SIGPIPE on a
// connection the peer has reset (a close_notify after the client went away)
// and so ends any process that keeps the default disposition. This BIO is
// the socket BIO with its writes sent with MSG_NOSIGNAL.
inline int NoSigpipeWrite(BIO* b, const char* data, int len) {
  int fd = -1;
  BIO_get_fd(b, &fd);
  errno = 0;
  ssize_t n = ::send(fd, data, static_cast<size_t>(len), MSG_NOSIGNAL);
  BIO_clear_retry_flags(b);
  if (n <= 0 && BIO_sock_should_retry(static_cast<int>(n))) BIO_set_retry_write(b);
  return static_cast<int>(n);
}

inline BIO_METHOD* NoSigpipeSocketMethod() {
  static BIO_METHOD* method = [] {
    const BIO_METHOD* base = BIO_s_socket();
    BIO_METHOD* m =
        BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK | BIO_TYPE_DESCRIPTOR, "socket without SIGPIPE");
    if (m == nullptr) return m;
    BIO_meth_set_write(m, NoSigpipeWrite);
    BIO_meth_set_read(m, BIO_meth_get_read(base));
    BIO_meth_set_ctrl(m, BIO_meth_get_ctrl(base));
    BIO_meth_set_create(m, BIO_meth_get_create(base));
    BIO_meth_set_destroy(m, BIO_meth_get_destroy(base));
    return m;
  }();
  return method;
}

class TlsSocket {
 public:
  using executor_type = tcp::socket::executor_type;
  using lowest_layer_type = tcp::socket;

  // Takes the connected socket; server picks the accepting side.
  TlsSocket(tcp::socket sock, SSL_CTX* ctx, bool server) : sock_(std::move(sock)), ssl_(SSL_new(ctx)) {
    error_code ec;
    sock_.non_blocking(true, ec);
    BIO* bio = ssl_ != nullptr && NoSigpipeSocketMethod() != nullptr ? BIO_new(NoSigpipeSocketMethod()) : nullptr;
    if (bio == nullptr && ssl_ != nullptr) {
      SSL_free(ssl_);
      ssl_ = nullptr;
    }
    if (ssl_ != nullptr) {
      BIO_set_fd(bio, static_cast<int>(sock_.native_handle()), BIO_NOCLOSE);
      SSL_set_bio(ssl_, bio, bio);
      if (server) {
        SSL_set_accept_state(ssl_);
      } else {
        SSL_set_connect_state(ssl_);
      }
    }
  }
  ~TlsSocket() {
    if (ssl_ != nullptr) SSL_free(ssl_);
  }
  TlsSocket(const TlsSocket&) = delete;
  TlsSocket& operator=(const TlsSocket&) = delete;

  executor_type get_executor() { return sock_.get_executor(); }
  tcp::socket& socket() { return sock_; }
  tcp::socket& lowest_layer() { return sock_; }
  SSL* native_handle() { return ssl_; }

  template <class Handler>
  void async_handshake(Handler&& handler) {
    Start(
        [this](size_t& n) {
          n = 0;
          return SSL_do_handshake(ssl_) == 1 ? SSL_ERROR_NONE : SSL_get_error(ssl_, 0);
        },
        [h = std::forward<Handler>(handler)](error_code ec, size_t) mutable { h(ec); });
  }

  template <class MutableBuffers, class Token>
  auto async_read_some(const MutableBuffers& buffers, Token&& token) {
    return net::async_initiate<Token, void(error_code, std::size_t)>(
        [this](auto handler, net::mutable_buffer b) {
          // Calling SSL_read with nothing to read makes OpenSSL allocate its
          // 16 KiB record buffer and keep it while waiting; wait for the
          // socket first unless OpenSSL already holds unread bytes.
          bool wait_first = ssl_ != nullptr && b.size() > 0 && SSL_has_pending(ssl_) == 0;
          Start(
              [this, b](size_t& n) {
                n = 0;
                if (b.size() == 0) return SSL_ERROR_NONE;
                int r = SSL_read_ex(ssl_, b.data(), b.size(), &n);
                return r == 1 ? SSL_ERROR_NONE : SSL_get_error(ssl_, r);
              },
              std::move(handler), wait_first);
        },
        token, First(buffers));
  }

  template <class ConstBuffers, class Token>
  auto async_write_some(const ConstBuffers& buffers, Token&& token) {
    return net::async_initiate<Token, void(error_code, std::size_t)>(
        [this](auto handler, net::const_buffer b) {
          Start(
              [this, b](size_t& n) {
                n = 0;
                // Partial writes end after one record: keep going while the
                // socket takes them, so a large reply costs one completion
                // per socket buffer rather than per 16 KiB. A failure after
                // some records were written reports those; the caller's
                // retry from there meets it again.
                while (n < b.size()) {
                  size_t w = 0;
                  int r = SSL_write_ex(ssl_, static_cast<const char*>(b.data()) + n, b.size() - n, &w);
                  if (r != 1) {
                    int e = SSL_get_error(ssl_, r);
                    if (n == 0) return e;
                    ERR_clear_error();
                    break;
                  }
                  n += w;
                }
                return SSL_ERROR_NONE;
              },
              std::move(handler));
        },
        token, First(buffers));
  }

  // Reads what has already arrived without waiting: 0 and no error when
  // nothing has (or OpenSSL must write first; the next asynchronous read
  // sees to that).
  size_t ReadNow(net::mutable_buffer b, error_code& ec) {
    ec = {};
    if (ssl_ == nullptr || b.size() == 0) return 0;
    ERR_clear_error();
    size_t n = 0;
    int r = SSL_read_ex(ssl_, b.data(), b.size(), &n);
    if (r == 1) return n;
    switch (SSL_get_error(ssl_, r)) {
      case SSL_ERROR_WANT_READ:
      case SSL_ERROR_WANT_WRITE:
        return 0;
      case SSL_ERROR_ZERO_RETURN:
        ec = net::error::eof;
        return 0;
      case SSL_ERROR_SYSCALL: {
        int e = errno;
        ERR_clear_error();
        ec = e == 0 ? error_code(net::error::eof) : error_code(e, boost::system::system_category());
        return 0;
      }
      default: {
        unsigned long code = ERR_get_error();
        ERR_clear_error();
        ec = code != 0 ? error_code(static_cast<int>(code), net::error::get_ssl_category())
                       : error_code(net::error::connection_aborted);
        return 0;
      }
    }
  }

  void close() {
    error_code ec;
    sock_.close(ec);
  }

 private:
  template <class Buffers>
  static auto First(const Buffers& buffers) {
    for (auto it = net::buffer_sequence_begin(buffers); it != net::buffer_sequence_end(buffers); ++it) {
      if (it->size() > 0) return *it;
    }
    return *net::buffer_sequence_begin(buffers);
  }

  // One attempt of an OpenSSL call, repeated whenever the socket becomes
  // ready in the direction OpenSSL asked for.
  template <class Attempt, class Handler>
  struct Op {
    TlsSocket* s;
    Attempt attempt;
    Handler handler;
    bool wait_first = false;
    bool first = true;

    void operator()(error_code ec = {}) {
      if (ec) return Complete(ec, 0);
      if (wait_first) {
        wait_first = false;
        first = false;
        s->sock_.async_wait(tcp::socket::wait_read, std::move(*this));
        return;
      }
      ERR_clear_error();
      size_t n = 0;
      int r = attempt(n);
      switch (r) {
        case SSL_ERROR_NONE:
          return Complete({}, n);
        case SSL_ERROR_WANT_READ:
          first = false;
          s->sock_.async_wait(tcp::socket::wait_read, std::move(*this));
          return;
        case SSL_ERROR_WANT_WRITE:
          first = false;
          s->sock_.async_wait(tcp::socket::wait_write, std::move(*this));
          return;
        case SSL_ERROR_ZERO_RETURN:
          return Complete(net::error::eof, 0);
        case SSL_ERROR_SYSCALL: {
          int e = errno;
          ERR_clear_error();
          return Complete(e == 0 ? error_code(net::error::eof) : error_code(e, boost::system::system_category()), 0);
        }
        default: {
          unsigned long code = ERR_get_error();
          ERR_clear_error();
          return Complete(code != 0 ? error_code(static_cast<int>(code), net::error::get_ssl_category())
                                    : error_code(net::error::connection_aborted),
                          0);
        }
      }
    }

    void Complete(error_code ec, size_t n) {
      if (first) {
        // Never complete inside the initiating call.
        net::post(s->sock_.get_executor(), [h = std::move(handler), ec, n]() mutable { h(ec, n); });
      } else {
        handler(ec, n);
      }
    }
  };

  template <class Attempt, class Handler>
  void Start(Attempt attempt, Handler handler, bool wait_first = false) {
    if (ssl_ == nullptr) {
      net::post(sock_.get_executor(), [h = std::move(handler)]() mutable { h(error_code(net::error::no_memory), 0); });
      return;
    }
    Op<Attempt, Handler>{this, std::move(attempt), std::move(handler), wait_first}();
  }

  tcp::socket sock_;
  SSL* ssl_;
};

// Reads what a plain socket has already received without waiting: 0 and no
// error when nothing has.
inline size_t ReadNow(tcp::socket& s, net::mutable_buffer b, error_code& ec) {
  size_t avail = s.available(ec);
  if (ec || avail == 0 || b.size() == 0) return 0;
  return s.read_some(net::buffer(b.data(), std::min(avail, b.size())), ec);
}
inline size_t ReadNow(TlsSocket& s, net::mutable_buffer b, error_code& ec) { return s.ReadNow(b, ec); }

}  // namespace quarnel::http::detail
