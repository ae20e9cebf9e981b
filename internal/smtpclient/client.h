// The SMTP client behind the extensions' mail capability: checks and
// completes the settings of a Request, connects (implicit TLS, STARTTLS, or
// plain text to private servers only), greets, authenticates and either only
// probes or submits one composed message to one recipient. Nothing is kept
// between calls; each opens and closes its own connection on the caller's
// thread. Create one at start-up and share it: it is safe to use from any
// number of threads at once.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "base/random.h"
#include "base/time_source.h"
#include "http/client.h"
#include "http/resolver.h"
#include "http/tls.h"
#include "smtpclient/request.h"

namespace quarnel::smtpclient {

namespace detail {
class Session;
}

struct ClientOptions {
  // Trust for both TLS modes, set by the engine and never by a request;
  // empty means the system's roots (which honour SSL_CERT_FILE).
  http::CertPool roots;
  // Null: SystemTime() (the Date header) and SystemRandom() (ids, boundaries).
  const TimeSource* time = nullptr;
  RandomSource* random = nullptr;
  // Null: the system's resolver. Not asked for address literals.
  http::HostResolver resolver;
  // The TCP connect (with the handshake for implicit TLS).
  std::chrono::milliseconds connect_timeout{std::chrono::seconds(15)};
  // The whole conversation when the caller's context has no deadline.
  std::chrono::milliseconds conversation_timeout{std::chrono::seconds(60)};
};

// Asked with the request's host and each address it leads to before any of
// them is dialled; an error refuses the call as it is, with nothing sent.
using DialCheck = std::function<Error(const std::string& host, const std::string& address)>;

class Client {
 public:
  explicit Client(ClientOptions options = {});
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Connects, greets and authenticates (when a user name is set), then QUIT.
  // check: null admits every address.
  Error Probe(const Context& ctx, const Request& request, const DialCheck& check = nullptr);
  // Submits one message; its Message-ID on success.
  Result<std::string> Send(const Context& ctx, const Request& request, const DialCheck& check = nullptr);

 private:
  Result<std::unique_ptr<detail::Session>> Connect(const Context& ctx, const Request& r, const DialCheck& check);

  ClientOptions opts_;
  const TimeSource& time_;
  RandomSource& random_;
  std::shared_ptr<ssl_ctx_st> tls_;  // shared by every connection; null when init_err_ is set
  Error init_err_;
  http::ResolverThreads resolvers_;
};

}  // namespace quarnel::smtpclient
