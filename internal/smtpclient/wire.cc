/*
 * Turns asynchronous socket operations into blocking calls: Connect, Handshake, Write and ReadLine
 * each give Run a function that starts one operation, and Run drives io_ on the calling thread
 * until it ends. Connect comes first; Handshake may follow once and moves the socket into tls_,
 * which then carries reads, writes and closing. ReadReply builds a reply from ReadLine, which
 * keeps surplus bytes in buf_ for the next line.
 */
#include "smtpclient/wire.h"

#include <openssl/x509.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>

#include "base/openssl.h"
#include "http/tls_socket.h"

namespace quarnel::smtpclient {

namespace net = boost::asio;
using boost::system::error_code;

namespace {

// Counted without the line end; the reply limit below counts two bytes more for each line.
constexpr size_t kMaxLine = 4 * 1024;
constexpr size_t kMaxReply = 64 * 1024;

Error FromCode(const error_code& ec) {
  if (ec == net::error::eof) return Error::New("connection closed by the server");
  return Error::New(ec.message());
}

}  // namespace

std::string Reply::Text() const {
  std::string out = std::to_string(code);
  for (const std::string& l : lines) {
    // Blank lines add no space: 250 with "a", "" and "b" gives "250 a b".
    if (!l.empty()) out += " " + l;
  }
  return out;
}

// Until SetLimits is called, waits share one deadline 60 seconds after construction.
Wire::Wire(Context ctx)
    : ctx_(std::move(ctx)), deadline_(std::chrono::steady_clock::now() + std::chrono::seconds(60)), sock_(io_) {}

Wire::~Wire() { CloseSocket(); }

void Wire::SetLimits(TimePoint deadline, bool follow_context) {
  deadline_ = deadline;
  follow_context_ = follow_context;
}

void Wire::CloseSocket() {
  // After Handshake sock_ is only a moved-from shell, so the close must go to tls_.
  if (tls_) {
    tls_->close();
  } else {
    error_code ignored;
    sock_.close(ignored);
  }
}

void Wire::Close() { CloseSocket(); }

Error Wire::Run(const std::function<void(Completion)>& start, size_t* transferred) {
  if (follow_context_ && ctx_.Done()) return ctx_.Err();
  bool done = false;
  error_code result;
  size_t n = 0;
  // An io_context that ran out of work stays stopped; without the restart the next run would
  // return at once.
  io_.restart();
  // The handler writes to locals of this call, so the loop below has to collect it before
  // returning.
  start([&](error_code ec, size_t k) {
    done = true;
    result = ec;
    n = k;
  });
  Context::Registration reg;
  if (follow_context_) {
    // Only posts, so the close itself runs inside the loop below, on the thread that uses the
    // socket.
    reg = ctx_.OnDone([this] { net::post(io_, [this] { CloseSocket(); }); });
  }
  bool timed_out = false;
  while (!done) {
    if (!timed_out && std::chrono::steady_clock::now() >= deadline_) {
      // Closing ends the operation; its completion is still collected.
      timed_out = true;
      CloseSocket();
    }
    if (timed_out) {
      // Zero means no work is left, so the completion can no longer arrive.
      if (io_.run_one() == 0) break;
    } else {
      // May return after the posted close rather than the completion, hence the loop on done.
      io_.run_one_until(deadline_);
    }
  }
  reg.reset();
  if (transferred != nullptr) *transferred = n;
  // Comes before the result, which after a forced close would only say that the operation was
  // aborted.
  if (timed_out) return ErrTimeout;
  // An operation that succeeded still counts, even if the context ended meanwhile.
  if (follow_context_ && ctx_.Done() && (result || !done)) return ctx_.Err();
  if (!done) return Error::New("connection lost");
  if (result) return FromCode(result);
  return Error();
}

Error Wire::Connect(const std::vector<net::ip::tcp::endpoint>& endpoints) {
  return Run([&](Completion done) {
    net::async_connect(sock_, endpoints, [done](error_code ec, const net::ip::tcp::endpoint&) { done(ec, 0); });
  });
}

Error Wire::Handshake(SSL_CTX* ctx, const std::function<Error(SSL*)>& setup) {
  if (tls_) return Error::New("TLS already started");
  tls_ = std::make_unique<http::detail::TlsSocket>(std::move(sock_), ctx, false);
  SSL* ssl = tls_->native_handle();
  if (ssl == nullptr) return ossl::LastError("TLS session");
  // Runs before the first handshake byte, while the session can still be configured.
  if (Error err = setup(ssl)) return err;
  Error err = Run([&](Completion done) { tls_->async_handshake([done](error_code ec) { done(ec, 0); }); });
  // A timeout or an ended context is passed on unchanged; otherwise a failed certificate check
  // explains more than the general handshake error.
  if (err && !Is(err, ErrTimeout) && !Is(err, ctx_.Err())) {
    long verify = SSL_get_verify_result(ssl);
    if (verify != X509_V_OK) {
      return Errorf("TLS handshake: certificate not trusted: %s", X509_verify_cert_error_string(verify));
    }
    return Errorf("TLS handshake: %w", err);
  }
  return err;
}

Error Wire::Write(std::string_view bytes) {
  // The buffer points at the caller's bytes without a copy, which works because Run waits for the
  // write to end.
  return Run([&](Completion done) {
    auto handler = [done](error_code ec, size_t n) { done(ec, n); };
    if (tls_) {
      net::async_write(*tls_, net::buffer(bytes.data(), bytes.size()), handler);
    } else {
      net::async_write(sock_, net::buffer(bytes.data(), bytes.size()), handler);
    }
  });
}

Result<std::string> Wire::ReadLine() {
  for (;;) {
    size_t nl = buf_.find('\n');
    if (nl != std::string::npos) {
      std::string line = buf_.substr(0, nl);
      buf_.erase(0, nl + 1);
      // Accepts a bare line feed as well as CR LF.
      if (!line.empty() && line.back() == '\r') line.pop_back();
      if (line.size() > kMaxLine) return ErrReplyTooLong;
      return line;
    }
    // One byte of slack for a CR whose line feed has not been read yet.
    if (buf_.size() > kMaxLine + 1) return ErrReplyTooLong;
    char chunk[4096];
    size_t n = 0;
    Error err = Run(
        [&](Completion done) {
          auto handler = [done](error_code ec, size_t k) { done(ec, k); };
          if (tls_) {
            tls_->async_read_some(net::buffer(chunk), handler);
          } else {
            sock_.async_read_some(net::buffer(chunk), handler);
          }
        },
        &n);
    buf_.append(chunk, n);
    if (err) return err;
  }
}

Result<Reply> Wire::ReadReply() {
  Reply reply;
  size_t total = 0;
  for (;;) {
    auto line = ReadLine();
    if (!line.ok()) return line.error();
    total += line->size() + 2;
    if (total > kMaxReply) return ErrReplyTooLong;
    const std::string& l = *line;
    bool digits = l.size() >= 3 && std::isdigit(static_cast<unsigned char>(l[0])) &&
                  std::isdigit(static_cast<unsigned char>(l[1])) && std::isdigit(static_cast<unsigned char>(l[2]));
    // A bare "250" is valid; a longer line needs a space or hyphen after the code.
    if (!digits || (l.size() > 3 && l[3] != ' ' && l[3] != '-')) {
      return Errorf("malformed reply line %q", l.substr(0, 80));
    }
    int code = std::stoi(l.substr(0, 3));
    // Lines of one reply must agree: "250-a" followed by "550 b" is refused.
    if (!reply.lines.empty() && code != reply.code) return Errorf("malformed reply line %q", l.substr(0, 80));
    reply.code = code;
    reply.lines.push_back(l.size() > 4 ? l.substr(4) : std::string());
    // A hyphen announces another line: "250-SIZE" then "250 HELP" gives code 250 with the lines
    // "SIZE" and "HELP".
    if (l.size() <= 3 || l[3] == ' ') return reply;
  }
}

}  // namespace quarnel::smtpclient
