// One SMTP connection driven from the calling thread: a TCP socket, later
// perhaps wrapped in TLS, with its own I/O context that runs only while the
// caller waits, so no thread is ever left behind. Every wait ends at the
// wire's deadline, and, when the wire follows its context, when the context
// ends. One wire per conversation, used by one thread.
#pragma once

#include <openssl/ssl.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace quarnel::http::detail {
class TlsSocket;
}

namespace quarnel::smtpclient {

// A wait ran past the wire's deadline.
inline const Error ErrTimeout = Error::New("i/o timeout", ErrorKind::kUnavailable);
// A reply line or a whole reply larger than a server may send.
inline const Error ErrReplyTooLong = Error::New("reply too long", ErrorKind::kUnavailable);

// A server reply: its code and the text of each line after the code.
struct Reply {
  int code = 0;
  std::vector<std::string> lines;
  // "250 first line second line": the code and the lines, for error texts.
  std::string Text() const;
};

class Wire {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;

  explicit Wire(Context ctx);
  ~Wire();
  Wire(const Wire&) = delete;
  Wire& operator=(const Wire&) = delete;

  // Waits end at `deadline`; with follow_context also when the context ends.
  void SetLimits(TimePoint deadline, bool follow_context);

  // Connects to the first endpoint that answers.
  Error Connect(const std::vector<boost::asio::ip::tcp::endpoint>& endpoints);
  // The TLS handshake as a client on the connected socket; setup names the
  // server the certificate must belong to.
  Error Handshake(SSL_CTX* ctx, const std::function<Error(SSL*)>& setup);
  bool encrypted() const { return tls_ != nullptr; }

  Error Write(std::string_view bytes);
  Result<Reply> ReadReply();
  void Close();

 private:
  using Completion = std::function<void(boost::system::error_code, size_t)>;
  // Starts one operation and runs the I/O context until it completes; on the
  // deadline or the end of the context the socket is closed, which ends it.
  Error Run(const std::function<void(Completion)>& start, size_t* transferred = nullptr);
  Result<std::string> ReadLine();
  void CloseSocket();

  Context ctx_;
  TimePoint deadline_;
  bool follow_context_ = true;
  boost::asio::io_context io_{1};
  boost::asio::ip::tcp::socket sock_;             // moved into tls_ by Handshake
  std::unique_ptr<http::detail::TlsSocket> tls_;  // null while in plain text
  std::string buf_;                               // read but not yet parsed
};

}  // namespace quarnel::smtpclient
