// The HTTP/1.1 client: HTTP and HTTPS with verification against the system's
// roots or given ones, client certificates, per-phase and overall time
// limits, cancellation by Context, a redirect policy, a cap on the response
// size and streamed bodies in both directions.
//
// Threading: a Client owns one I/O thread, a thread per name resolution in
// progress (joined when the Client goes) and a pool of idle kept-alive
// connections. A call is driven from the calling thread one socket operation
// at a time (the I/O thread only performs them), so body callbacks run on the
// caller's thread and may block without holding up other calls; a shared loop
// is what lets connections be pooled across calls. Create a Client once and
// share it: every method is thread-safe.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "http/headers.h"
#include "http/tls.h"

namespace quarnel::http {

// The response body exceeded ClientOptions::max_response_bytes.
inline const Error ErrResponseTooLarge = Error::New("http: response body too large");
// A phase ran past its time limit (connect, TLS handshake, response headers).
inline const Error ErrTimeout = Error::New("http: timeout");
// Returned by a redirect policy: stop and hand back the redirect reply itself.
inline const Error ErrUseLastResponse = Error::New("http: use last response");
// Returned by a body sink: the rest of the body is left unread and the call
// answers the reply as it is (its connection is not reused).
inline const Error ErrEndBody = Error::New("http: body ended by its reader");

struct ClientRequest {
  std::string method = "GET";
  std::string url;
  Headers header;
  std::string body;
  // A streamed body instead of `body`: fills buf with up to cap bytes and
  // returns how many, 0 at its end. Such a request is not repeated or
  // redirected with its body.
  std::function<Result<size_t>(char* buf, size_t cap)> body_reader;
  // The streamed body's length; -1 sends it chunked.
  int64_t content_length = -1;
  // Sees the final reply's status and headers before its body is read; an
  // error ends the call with it, the body unread.
  std::function<Error(int status, const Headers& header)> on_head;
};

struct ClientResponse {
  int status = 0;
  Headers header;
  // Empty when a body sink took the body.
  std::string body;
  // The URL that answered, after redirects.
  std::string url;
};

// Receives the response body piece by piece; an error stops the transfer and
// fails the call with it, except ErrEndBody.
using BodySink = std::function<Error(std::string_view chunk)>;

// Decides about a redirect: next is the request about to be sent, via the
// URLs requested so far (oldest first). No error follows it;
// ErrUseLastResponse returns the redirect reply; any other error fails the
// call.
using RedirectPolicy = std::function<Error(const ClientRequest& next, const std::vector<std::string>& via)>;

// Turns a host name into the addresses to connect to, tried in order
// ("192.0.2.7", "2001:db8::1"). It runs on a thread of its own and may
// block; ctx ends when the call stops waiting for it (the connect limit, the
// call's context), and an answer that comes later is dropped.
using HostResolver = std::function<Result<std::vector<std::string>>(const Context& ctx, const std::string& host)>;
// The system's resolver (getaddrinfo); it cannot be interrupted, only left.
Result<std::vector<std::string>> SystemResolve(const Context& ctx, const std::string& host);

// Follows at most 10 redirects, and none that changes the scheme.
Error DefaultRedirectPolicy(const ClientRequest& next, const std::vector<std::string>& via);
// Returns every redirect reply as it is.
RedirectPolicy NoRedirects();

struct ClientOptions {
  ClientTLS tls;
  // Zero means no limit.
  std::chrono::nanoseconds timeout{0};  // the whole call: redirects and body included
  // Name resolution and the TCP connect together.
  std::chrono::nanoseconds connect_timeout{std::chrono::seconds(30)};
  std::chrono::nanoseconds tls_handshake_timeout{std::chrono::seconds(10)};
  std::chrono::nanoseconds response_header_timeout{0};  // from the request sent to the reply's head
  // How long an unused kept-alive connection stays in the pool.
  std::chrono::nanoseconds idle_timeout{std::chrono::seconds(90)};
  int max_idle_per_host = 4;
  // 0: no cap.
  uint64_t max_response_bytes = 0;
  size_t max_header_bytes = 1 << 20;
  // Null: DefaultRedirectPolicy.
  RedirectPolicy redirect;
  // Null: SystemResolve. Not asked for addresses written as such.
  HostResolver resolver;
  // Asked about every address about to be connected to, resolved or written
  // in the URL (host as the URL or the proxy names it, address as text:
  // "10.0.0.1", "::ffff:10.0.0.1"); an error fails the connection with it
  // before it is made. Null: every address may be dialled.
  std::function<Error(const std::string& host, const std::string& address)> dial_check;
  // HTTPS requests go through the proxy that HTTPS_PROXY (or https_proxy)
  // names, by CONNECT, unless NO_PROXY (or no_proxy) exempts the host. Read
  // at each new connection. The proxy speaks plain HTTP; user information in
  // its URL is sent as Basic Proxy-Authorization.
  bool proxy_from_environment = false;
};

// The proxy URL for an HTTPS request to host:port under the given
// HTTPS_PROXY and NO_PROXY values, or "" for a direct connection. NO_PROXY:
// comma-separated names ("example.com" and ".example.com" both cover the
// name and its subdomains), optionally with ":port", or "*" for every host.
std::string ProxyFor(std::string_view https_proxy, std::string_view no_proxy, std::string_view host,
                     std::string_view port);

namespace detail {
class ClientImpl;
}

class Client {
 public:
  explicit Client(ClientOptions options = {});
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Sends the request and reads the reply. Any status is a reply, not an
  // error; errors are failures to get one.
  Result<ClientResponse> Do(const Context& ctx, const ClientRequest& request, const BodySink& sink = nullptr);
  Result<ClientResponse> Get(const Context& ctx, std::string_view url);
  Result<ClientResponse> Post(const Context& ctx, std::string_view url, std::string_view content_type,
                              std::string body);
  // Drops the pooled connections, so the next call handshakes again (after a
  // certificate renewal, say).
  void CloseIdleConnections();

 private:
  std::unique_ptr<detail::ClientImpl> impl_;
};

}  // namespace quarnel::http
