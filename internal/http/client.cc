/*
 * Sends HTTP/1.1 requests for callers that block, while connects, reads, writes and closes run on
 * one I/O thread; Step is the bridge, posting an operation there and waiting for its completion.
 * Do runs the redirect loop. For each hop Open takes a pooled connection or dials a new one, sends
 * the request and reads the reply's head; ReadBody then delivers the body, and Release puts the
 * connection back in the pool or closes it. The pool is shared by concurrent callers under
 * pool_mu_, and a connection in use is held outside it.
 */
#include "http/client.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/socket.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>
#include <array>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <thread>

#include "base/encoding.h"
#include "base/openssl.h"
#include "http/body_read.h"
#include "http/parser.h"
#include "http/resolver.h"
#include "http/tls_socket.h"

namespace quarnel::http {
namespace detail {
namespace {

using namespace std::chrono_literals;
namespace bhttp = boost::beast::http;
using TimePoint = std::chrono::steady_clock::time_point;

// Buffer size for a streamed request body. Send turns each filled part into one write, and into
// one chunk when the body is chunked.
constexpr size_t kStreamChunk = 64 * 1024;
// A redirect's own body is read and dropped up to this size; a longer one
// costs the connection instead.
constexpr uint64_t kRedirectBodyLimit = 64 * 1024;

// A URL split into what dialing, pooling and the request head need. ParseTarget fills everything
// but proxy, which Open sets for https targets while also extending key.
struct Target {
  std::string url;
  std::string scheme;
  std::string host;  // without brackets
  std::string port;
  std::string host_header;
  std::string path;  // request-target: path and query
  bool tls = false;
  bool ip = false;
  std::string key;    // pool key
  std::string proxy;  // the proxy's URL for a CONNECT tunnel, or ""
};

// Accepts absolute http and https URLs and fails on other schemes, on host forms it does not list
// and on an empty host. The same parser serves request URLs, redirect targets and the proxy's own
// URL.
Result<Target> ParseTarget(std::string_view text) {
  auto u = boost::urls::parse_uri(text);
  if (!u) return Errorf("http: bad URL %q: %s", text, u.error().message());
  Target t;
  t.url.assign(text);
  t.scheme = std::string(u->scheme());
  // Schemes are case-insensitive, and the comparisons below and the pool key need one spelling.
  for (char& c : t.scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (t.scheme != "http" && t.scheme != "https") return Errorf("http: unsupported URL scheme %q", t.scheme);
  t.tls = t.scheme == "https";
  switch (u->host_type()) {
    case boost::urls::host_type::ipv4:
      t.host = std::string(u->encoded_host());
      t.ip = true;
      break;
    case boost::urls::host_type::ipv6:
      // The address text comes without brackets, the form that Resolve can parse; host_header
      // keeps the brackets from the URL.
      t.host = u->host_ipv6_address().to_string();
      t.ip = true;
      break;
    case boost::urls::host_type::name:
      t.host = std::string(u->host());
      break;
    default:
      return Errorf("http: bad URL %q: unsupported host", text);
  }
  if (t.host.empty()) return Errorf("http: bad URL %q: no host", text);
  std::string default_port = t.tls ? "443" : "80";
  // A colon with no digits after it counts as no port, so the default applies.
  t.port = u->has_port() && !u->port().empty() ? std::string(u->port()) : default_port;
  t.host_header = std::string(u->encoded_host_and_port());
  // A default port that was written out is dropped from the Host header: https with a.example:443
  // sends "a.example", while a.example:8443 is sent whole.
  if (u->has_port() && u->port() == default_port) t.host_header = std::string(u->encoded_host_address());
  t.path = std::string(u->encoded_path());
  // A request-target must start with a slash, so a URL that goes straight from the host to "?q=1"
  // yields "/?q=1".
  if (t.path.empty()) t.path = "/";
  if (u->has_query()) t.path += "?" + std::string(u->encoded_query());
  // The port is filled in by now, so a URL with an explicit default port and one without it share
  // pooled connections.
  t.key = t.scheme + "://" + t.host + ":" + t.port;
  return t;
}

bool IsRedirect(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// Methods whose repetition has the same intended effect as a single request. Open consults this
// before it resends a request that the server may already have seen.
bool Idempotent(std::string_view method) {
  return method == "GET" || method == "HEAD" || method == "OPTIONS" || method == "TRACE" || method == "PUT" ||
         method == "DELETE";
}

}  // namespace

// One connection to a server; its socket operations run on the client's I/O
// thread, its idle state is touched only under the pool's lock.
class ClientConn : public std::enable_shared_from_this<ClientConn> {
 public:
  explicit ClientConn(net::io_context& io) : sock(io) {}

  tcp::socket sock;  // moved into tls once the handshake starts
  std::unique_ptr<TlsSocket> tls;
  // Bytes read from the socket but not yet parsed. It belongs to the connection because one read
  // can run past the end of a message, and the next parser must start with those bytes.
  boost::beast::flat_buffer buf;
  std::string key;
  TimePoint idle_since;
  // Set by TakeIdle. Open repeats a failed request just for such a connection, since a fresh one
  // cannot have gone stale in the pool.
  bool reused = false;

  // Runs f on whichever stream carries the data. f must be generic, because it is compiled for
  // both the TLS and the plain socket.
  template <class F>
  void With(F&& f) {
    if (tls) {
      f(*tls);
    } else {
      f(sock);
    }
  }
  void Close() {
    if (tls) {
      tls->close();
    } else {
      error_code ignored;
      sock.close(ignored);
    }
  }
  // tls is asked first because sock has been moved from once tls exists.
  int Fd() { return static_cast<int>(tls ? tls->socket().native_handle() : sock.native_handle()); }

  // An idle connection the server has closed (or written to, which it must
  // not) is not worth a request.
  bool StillOpen() {
    // Leftover bytes belong to no request, and the next reply would be parsed starting from them.
    if (buf.size() > 0) return false;
    char c;
    // The peek leaves the byte in place and does not block. A result of 0 means the server has
    // closed its side; EAGAIN means a quiet, open connection.
    ssize_t n = ::recv(Fd(), &c, 1, MSG_PEEK | MSG_DONTWAIT);
    if (n == 0) return false;
    if (n < 0) return errno == EAGAIN || errno == EWOULDBLOCK;
    // On a plain connection a readable byte can only be data that nobody asked for.
    if (!tls) return false;
    // TLS records after the handshake may be session tickets: let OpenSSL
    // look without taking application data.
    ERR_clear_error();
    // SSL_get_error also looks at this thread's error queue, so the queue must be empty before the
    // peek, and it is emptied again so that nothing left there is blamed on a later call.
    int r = SSL_peek(tls->native_handle(), &c, 1);
    int e = SSL_get_error(tls->native_handle(), r);
    ERR_clear_error();
    // WANT_READ means that whatever had arrived held no application data. Data, a TLS shutdown or
    // an error makes the connection unfit for reuse.
    return r <= 0 && e == SSL_ERROR_WANT_READ;
  }
};

class ClientImpl {
 public:
  // A constructor cannot return an Error, so a failed TLS set-up is kept in init_err_ and returned
  // by each call to Do, plain http included.
  explicit ClientImpl(ClientOptions o) : opts_(std::move(o)) {
    if (!opts_.redirect) opts_.redirect = DefaultRedirectPolicy;
    if (!opts_.resolver) opts_.resolver = SystemResolve;
    auto ctx = BuildTLS();
    if (ctx.ok()) {
      ssl_ctx_ = std::move(*ctx);
    } else {
      init_err_ = ctx.error();
    }
    // Without this guard io_.run() would return as soon as no operation is pending, and later
    // posts would not be run.
    work_.emplace(io_.get_executor());
    thread_ = std::thread([this] { io_.run(); });
  }

  // No Do may still be running here: its Step would wait for a completion that the stopped I/O
  // thread can no longer deliver. The thread must be joined before the members go, because
  // destroying a joinable std::thread ends the program.
  ~ClientImpl() {
    resolvers_.Join();
    CloseIdleConnections();
    work_.reset();
    io_.stop();
    thread_.join();
  }

  Result<ClientResponse> Do(const Context& parent, const ClientRequest& request, const BodySink& sink);
  void CloseIdleConnections();

 private:
  // A reply whose head has been read and whose body is still on the wire.
  struct Pending {
    std::shared_ptr<ClientConn> conn;
    Target target;
    // On the heap, so that its address stays the same when a Pending is moved: the parser is built
    // on this object and fills it.
    std::unique_ptr<ResponseHead> head;
    std::unique_ptr<ResponseParser> parser;
  };

  Result<ossl::Ptr<SSL_CTX>> BuildTLS() const;
  Error Step(const Context& ctx, const std::shared_ptr<ClientConn>& conn, std::optional<TimePoint> deadline,
             std::string_view what, std::function<void(std::function<void(error_code)>)> start);
  Result<std::vector<tcp::endpoint>> Resolve(const Context& ctx, std::optional<TimePoint> deadline, const Target& t,
                                             std::string_view what);
  Result<std::shared_ptr<ClientConn>> Dial(const Context& ctx, const Target& t);
  Error Handshake(const Context& ctx, const std::shared_ptr<ClientConn>& conn, const Target& t);
  Error Tunnel(const Context& ctx, const std::shared_ptr<ClientConn>& conn, const Target& t,
               std::optional<TimePoint> deadline);
  Result<Pending> Open(const Context& ctx, const ClientRequest& req);
  Error Send(const Context& ctx, const std::shared_ptr<ClientConn>& conn, const Target& t, const ClientRequest& req,
             bool& wrote_any);
  Error ReadHead(const Context& ctx, Pending& p, bool head_method);
  Error ReadBody(const Context& ctx, Pending& p, uint64_t cap, const BodySink& sink, std::string* into);
  void Release(Pending& p);
  std::shared_ptr<ClientConn> TakeIdle(const std::string& key);
  void PutIdle(std::shared_ptr<ClientConn> conn);
  void Discard(const std::shared_ptr<ClientConn>& conn);

  ClientOptions opts_;
  Error init_err_;  // set instead of ssl_ctx_ when the TLS set-up failed
  ossl::Ptr<SSL_CTX> ssl_ctx_;
  net::io_context io_{1};
  // Optional so that the destructor can drop the guard before the context itself is destroyed.
  std::optional<net::executor_work_guard<net::io_context::executor_type>> work_;
  std::thread thread_;

  ResolverThreads resolvers_;

  // Guards idle_ and the idle_since of the connections in it.
  std::mutex pool_mu_;
  std::map<std::string, std::deque<std::shared_ptr<ClientConn>>> idle_;  // newest last
};

// Makes the one context that the client's TLS connections share; Handshake creates a session from
// it for each connection.
Result<ossl::Ptr<SSL_CTX>> ClientImpl::BuildTLS() const {
  ossl::Ptr<SSL_CTX> owned(SSL_CTX_new(TLS_client_method()));
  if (!owned) return ossl::LastError("http: TLS context");
  if (Error err = ConfigureClientContext(owned.get(), opts_.tls)) return err;
  return owned;
}

// Runs one asynchronous operation to its end and turns the outcome into an Error that begins with
// what. start runs on the I/O thread and must see to it that its callback is called once. Step
// returns only after that call, or before posting anything, so start may refer to the caller's
// locals. Calling it on the I/O thread would deadlock, as that thread would wait for itself.
Error ClientImpl::Step(const Context& ctx, const std::shared_ptr<ClientConn>& conn, std::optional<TimePoint> deadline,
                       std::string_view what, std::function<void(std::function<void(error_code)>)> start) {
  struct State {
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
    error_code ec;
  };
  // Shared because the handler still uses cv after it has released the lock; by then the waiter
  // may have seen done and returned.
  auto st = std::make_shared<State>();
  if (ctx.Done()) return Errorf("%s: %w", what, ctx.Err());
  net::post(io_, [st, start = std::move(start)] {
    start([st](error_code ec) {
      {
        std::lock_guard lock(st->mu);
        st->done = true;
        st->ec = ec;
      }
      st->cv.notify_all();
    });
  });
  // Ending the context or the deadline closes the connection, which ends
  // the operation; the wait then still collects its completion.
  auto abort = [this, conn] { net::post(io_, [conn] { conn->Close(); }); };
  Context::Registration reg = ctx.OnDone(abort);
  bool timed_out = false;
  std::unique_lock lock(st->mu);
  if (deadline) {
    // The first wait ends at the deadline. The abort then makes the operation fail, and the second
    // wait picks up that completion, so no handler is left running against the caller's buffers.
    if (!st->cv.wait_until(lock, *deadline, [&] { return st->done; })) {
      timed_out = true;
      abort();
    }
  }
  st->cv.wait(lock, [&] { return st->done; });
  lock.unlock();
  // Do cancels its context on every return, so a registration left in place would close a
  // connection that has just gone back to the pool.
  reg.reset();
  // A timeout is reported first, because the error code then merely shows the close that it
  // caused. An operation that succeeded counts as a success even if the context ended meanwhile;
  // the next Step returns the context's error.
  if (timed_out) return Errorf("%s: %w", what, ErrTimeout);
  if (ctx.Done() && st->ec) return Errorf("%s: %w", what, ctx.Err());
  if (st->ec) return Errorf("%s: %s", what, st->ec.message());
  return Error();
}

// A limit of zero or less means no deadline, and Step then waits for completion or the end of the
// context.
std::optional<TimePoint> PhaseDeadline(std::chrono::nanoseconds limit) {
  if (limit.count() <= 0) return std::nullopt;
  return std::chrono::steady_clock::now() + limit;
}

// Waits for the resolver at most until the deadline or the end of ctx.
Result<std::vector<tcp::endpoint>> ClientImpl::Resolve(const Context& ctx, std::optional<TimePoint> deadline,
                                                       const Target& t, std::string_view what) {
  char* end = nullptr;
  unsigned long port = std::strtoul(t.port.c_str(), &end, 10);
  // strtoul stops at the first character that is not a digit, so "80x" is caught by *end and 70000
  // by the range check, before the cast to 16 bits could wrap it.
  if (t.port.empty() || *end != '\0' || port > 65535) return Errorf("%s: bad port", what);
  auto endpoint = [&](const std::string& text) -> Result<tcp::endpoint> {
    error_code ec;
    auto ip = net::ip::make_address(text, ec);
    if (ec) return Errorf("%s: resolver gave %q, not an address", what, text);
    return tcp::endpoint(ip, static_cast<unsigned short>(port));
  };
  // An address literal needs no lookup, so the resolver is not called for it.
  if (t.ip) {
    auto ep = endpoint(t.host);
    if (!ep.ok()) return ep.error();
    return std::vector<tcp::endpoint>{*ep};
  }

  auto answer = resolvers_.Resolve(ctx, deadline, opts_.resolver, t.host);
  // No answer means that the wait ended before the resolver did, either through the context or
  // through the deadline.
  if (!answer) return Errorf("%s: resolve: %w", what, ctx.Done() ? ctx.Err() : ErrTimeout);
  Result<std::vector<std::string>> result = std::move(*answer);
  if (!result.ok()) return Errorf("%s: resolve: %w", what, result.error());
  std::vector<tcp::endpoint> out;
  for (const std::string& text : *result) {
    auto ep = endpoint(text);
    // One malformed address fails the whole lookup instead of being skipped.
    if (!ep.ok()) return ep.error();
    out.push_back(*ep);
  }
  if (out.empty()) return Errorf("%s: resolve: no address", what);
  return out;
}

// Returns a connection ready for a request: resolve, check, connect, then the CONNECT tunnel if
// there is a proxy, then TLS. One connect_timeout covers everything up to the tunnel, so a slow
// lookup leaves less time to connect; the handshake has its own limit.
Result<std::shared_ptr<ClientConn>> ClientImpl::Dial(const Context& ctx, const Target& t) {
  auto conn = std::make_shared<ClientConn>(io_);
  conn->key = t.key;
  auto deadline = PhaseDeadline(opts_.connect_timeout);
  // hop is the machine that the TCP connection goes to. t stays the real target, which the tunnel
  // and the handshake name.
  Target hop = t;
  if (!t.proxy.empty()) {
    auto proxy = ParseTarget(t.proxy);
    if (!proxy.ok()) return Errorf("proxy: %w", proxy.error());
    if (proxy->tls) return Errorf("proxy %s: only plain HTTP proxies are supported", t.proxy);
    hop = *proxy;
  }
  std::string where = "connect " + hop.host + ":" + hop.port;
  auto endpoints = Resolve(ctx, deadline, hop, where);
  if (!endpoints.ok()) return endpoints.error();
  if (opts_.dial_check) {
    for (const tcp::endpoint& ep : *endpoints) {
      // The check sees the resolved addresses, and the connect below uses this same list with no
      // second lookup. A single refusal fails the dial, even if other addresses would pass. With a
      // proxy, the host and addresses shown are the proxy's.
      if (Error err = opts_.dial_check(hop.host, ep.address().to_string())) return Errorf("%s: %w", where, err);
    }
  }
  Error err = Step(ctx, conn, deadline, where, [conn, endpoints = std::move(*endpoints)](auto done) {
    // The endpoints are tried in order until one accepts, all within the same deadline.
    net::async_connect(conn->sock, endpoints, [done](error_code ec, const tcp::endpoint&) { done(ec); });
  });
  if (err) return err;
  error_code ignored;
  // Small writes go out at once instead of waiting for earlier ones to be acknowledged. A failure
  // costs only speed, so it is ignored.
  conn->sock.set_option(tcp::no_delay(true), ignored);
  if (!t.proxy.empty()) {
    if (Error terr = Tunnel(ctx, conn, t, deadline)) return terr;
  }
  if (t.tls) {
    if (Error herr = Handshake(ctx, conn, t)) return herr;
  }
  return conn;
}

// Asks the proxy for a tunnel to the target and reads its answer's head;
// anything but 2xx fails the connection.
Error ClientImpl::Tunnel(const Context& ctx, const std::shared_ptr<ClientConn>& conn, const Target& t,
                         std::optional<TimePoint> deadline) {
  // An IPv6 host needs its brackets back, or its colons would run into the port: "2001:db8::1" and
  // 443 become "[2001:db8::1]:443".
  std::string authority = (t.host.find(':') != std::string::npos ? "[" + t.host + "]" : t.host) + ":" + t.port;
  auto data = std::make_shared<std::string>("CONNECT " + authority + " HTTP/1.1\r\nHost: " + authority + "\r\n");
  auto proxy = boost::urls::parse_uri(t.proxy);
  if (proxy && proxy->has_userinfo()) {
    // user() and password() undo percent-encoding, so a password written as "p%40ss" is sent as
    // "p@ss" inside the Base64 text.
    std::string cred = std::string(proxy->user()) + ":" + std::string(proxy->password());
    *data += "Proxy-Authorization: Basic " + Base64Encode(cred) + "\r\n";
  }
  *data += "\r\n";
  std::string what = "proxy CONNECT " + authority;
  Error err = Step(ctx, conn, deadline, what, [conn, data](auto done) {
    net::async_write(conn->sock, net::buffer(*data), [done](error_code ec, size_t) { done(ec); });
  });
  if (err) return err;
  auto head = std::make_shared<std::string>();
  err = Step(ctx, conn, deadline, what, [conn, head](auto done) {
    // The buffer may grow to 16 KiB; an answer with no blank line by then fails the read.
    net::async_read_until(conn->sock, net::dynamic_buffer(*head, 16 * 1024), "\r\n\r\n",
                          [done](error_code ec, size_t) { done(ec); });
  });
  if (err) return err;
  // The read succeeded, so the blank line is there. The read may also have taken bytes beyond it,
  // which would sit in head where the TLS handshake cannot reach them; hence the size check at the
  // end.
  size_t end = head->find("\r\n\r\n");
  std::string_view status_line = std::string_view(*head).substr(0, head->find("\r\n"));
  // "HTTP/1.1 200 Connection established"
  size_t sp = status_line.find(' ');
  // Takes the three characters after the first space. A line with no space, or with no number
  // there, gives 0 and is refused below.
  int code = sp == std::string_view::npos ? 0 : std::atoi(std::string(status_line.substr(sp + 1, 3)).c_str());
  if (code < 200 || code > 299) return Errorf("%s: proxy answered %q", what, status_line);
  // The target speaks first only after the client's TLS hello.
  if (end + 4 != head->size()) return Errorf("%s: proxy sent data before the tunnel opened", what);
  return Error();
}

// Works in two steps: the first wraps the connected socket and sets the expected name and client
// certificate, the second runs the handshake. The order matters, because the name and certificate
// must be in place before the first handshake message.
Error ClientImpl::Handshake(const Context& ctx, const std::shared_ptr<ClientConn>& conn, const Target& t) {
  const ClientTLS& o = opts_.tls;
  std::string name = o.server_name.empty() ? t.host : o.server_name;
  // A configured server_name is treated as a DNS name; only the URL's own host can be checked as
  // an IP address.
  bool name_is_ip = o.server_name.empty() ? t.ip : false;
  Certificate client_cert;
  if (o.client_certificate) {
    // Asked for on the caller's thread at each handshake, so a slow callback does not hold up
    // other connections, and a changed certificate is used from the next connection on.
    auto c = o.client_certificate();
    if (!c.ok()) return Errorf("client certificate: %w", c.error());
    client_cert = *c;
  }
  // Set up on the I/O thread, where the socket lives.
  Error setup;
  Error err = Step(ctx, conn, std::nullopt, "TLS setup", [&, conn](auto done) {
    // From here on sock is empty, and With, Close and Fd switch to tls.
    conn->tls = std::make_unique<TlsSocket>(std::move(conn->sock), ssl_ctx_.get(), false);
    SSL* ssl = conn->tls->native_handle();
    if (ssl == nullptr) {
      // OpenSSL failures travel in setup, because the completion carries only an error_code. The
      // step itself then counts as done without error.
      setup = ossl::LastError("TLS session");
      return done(error_code());
    }
    setup = ExpectServerName(ssl, name, name_is_ip);
    if (!setup && !client_cert.empty()) setup = UseCertificate(ssl, client_cert);
    done(error_code());
  });
  if (err) return err;
  if (setup) return setup;
  return Step(ctx, conn, PhaseDeadline(opts_.tls_handshake_timeout), "TLS handshake with " + name,
              [conn](auto done) { conn->tls->async_handshake([done](error_code ec) { done(ec); }); });
}

// Writes the head and body, and sets wrote_any once the transport has taken a byte, which Open
// needs to judge whether the request may be repeated. A body_reader takes precedence over body.
// The writes have no deadline of their own; the context ends them.
Error ClientImpl::Send(const Context& ctx, const std::shared_ptr<ClientConn>& conn, const Target& t,
                       const ClientRequest& req, bool& wrote_any) {
  std::string head = req.method + " " + t.path + " HTTP/1.1\r\n";
  std::string_view host = req.header.Get("Host");
  AppendHeaderLine(head, "Host", host.empty() ? std::string_view(t.host_header) : host);
  for (const auto& f : req.header) {
    // Host is already written, and the two framing headers are worked out below from the actual
    // body, so the caller's values must not appear beside them.
    if (EqualFold(f.name, "Host") || EqualFold(f.name, "Content-Length") || EqualFold(f.name, "Transfer-Encoding")) {
      continue;
    }
    AppendHeaderLine(head, f.name, f.value);
  }
  bool streamed = static_cast<bool>(req.body_reader);
  // A negative content_length means that the length is unknown, which HTTP/1.1 can express only
  // with chunks.
  bool chunked = streamed && req.content_length < 0;
  if (chunked) {
    head += "Transfer-Encoding: chunked\r\n";
  } else if (streamed) {
    head += "Content-Length: " + std::to_string(req.content_length) + "\r\n";
  } else if (!req.body.empty() || req.method == "POST" || req.method == "PUT" || req.method == "PATCH") {
    // These methods state a length even for an empty body, so an empty POST sends "Content-Length:
    // 0"; a GET without a body sends no length at all.
    head += "Content-Length: " + std::to_string(req.body.size()) + "\r\n";
  }
  head += "\r\n";

  // tail goes out after bytes from where it lies (Step waits for the write
  // to end), so a large request body is not copied behind the head first.
  auto write = [&](std::string bytes, std::string_view tail = {}) {
    auto data = std::make_shared<std::string>(std::move(bytes));
    return Step(ctx, conn, std::nullopt, "write request", [conn, data, tail, &wrote_any](auto done) {
      conn->With([&](auto& s) {
        std::array<net::const_buffer, 2> bufs{net::buffer(*data), net::buffer(tail.data(), tail.size())};
        net::async_write(s, bufs, [done, &wrote_any](error_code ec, size_t n) {
          // Looked at even when the write failed, because part of the bytes may have gone out
          // first.
          if (n > 0) wrote_any = true;
          done(ec);
        });
      });
    });
  };
  if (!streamed) return write(std::move(head), req.body);
  if (Error err = write(std::move(head))) return err;

  std::string buf(kStreamChunk, '\0');
  int64_t sent = 0;
  for (;;) {
    // Runs on the caller's thread. A count of 0 marks the end of the body.
    Result<size_t> n = req.body_reader(buf.data(), buf.size());
    if (!n.ok()) return Errorf("read request body: %w", n.error());
    if (*n == 0) break;
    sent += static_cast<int64_t>(*n);
    // Checked before the part is written, so the server does not get bytes beyond the declared
    // length. With content_length 10 and two parts of 6, sent reaches 12 and the second part stays
    // back.
    if (!chunked && sent > req.content_length) return Error::New("request body longer than its Content-Length");
    std::string frame;
    if (chunked) {
      char size[20];
      // Chunk sizes are hexadecimal: 26 bytes give "1a", and a full buffer of 65536 gives "10000".
      std::snprintf(size, sizeof size, "%zx\r\n", *n);
      frame = size;
    }
    frame.append(buf.data(), *n);
    if (chunked) frame += "\r\n";
    if (Error err = write(std::move(frame))) return err;
  }
  // The server would go on waiting for the missing bytes, so the request fails and Open drops the
  // connection.
  if (!chunked && sent != req.content_length) return Error::New("request body shorter than its Content-Length");
  // The zero-length chunk ends the body.
  if (chunked) return write("0\r\n\r\n");
  return Error();
}

Error ClientImpl::ReadHead(const Context& ctx, Pending& p, bool head_method) {
  // Set once, outside the loop, so a run of interim replies cannot extend the wait. A 101 counts
  // as the final reply, since the connection leaves HTTP after it.
  auto deadline = PhaseDeadline(opts_.response_header_timeout);
  for (;;) {
    // A parser handles one message, so each round gets a new pair; bytes already read for the next
    // reply remain in conn->buf.
    p.head = std::make_unique<ResponseHead>();
    p.parser = std::make_unique<ResponseParser>(*p.head, opts_.max_header_bytes);
    // A reply to HEAD may state a Content-Length but has no body. Without this the parser would
    // wait for bytes that do not come.
    if (head_method) p.parser->skip(true);
    ResponseParser* parser = p.parser.get();
    auto conn = p.conn;
    Error err = Step(ctx, conn, deadline, "read response", [conn, parser](auto done) {
      conn->With([&](auto& s) {
        bhttp::async_read_header(s, conn->buf, *parser, [done](error_code ec, size_t) { done(ec); });
      });
    });
    if (err) return err;
    // Interim replies (100 Continue) precede the real one.
    if (p.head->status >= 100 && p.head->status < 200 && p.head->status != 101) continue;
    return Error();
  }
}

// Hands the body to sink on the caller's thread or, without a sink, appends it to into. A cap of 0
// means no limit. After an error the reply may be only half read, so the caller must not reuse the
// connection as if it were complete.
Error ClientImpl::ReadBody(const Context& ctx, Pending& p, uint64_t cap, const BodySink& sink, std::string* into) {
  ResponseParser* parser = p.parser.get();
  if (cap > 0) {
    auto length = parser->content_length();
    // A declared length over the cap fails before any of the body is read.
    if (length && *length > cap) return ErrResponseTooLarge;
  }
  uint64_t total = 0;
  auto conn = p.conn;
  while (!parser->is_done()) {
    // One wait, then what has already arrived: a piece per few hundred KiB
    // rather than one per read.
    Error err = Step(ctx, conn, std::nullopt, "read body", [conn, parser](auto done) {
      conn->With([&](auto& s) {
        error_code ec;
        TakeArrived(s, conn->buf, *parser, kBodyHandOver, ec);
        // Waits for the network only if nothing was at hand. This relies on parser->body being
        // empty at the start of a round, which the swap below ensures.
        if (ec || !parser->body.empty() || parser->is_done()) return done(ec);
        bhttp::async_read_some(s, conn->buf, *parser, [conn, parser, done](error_code ec2, size_t) {
          if (!ec2 && !parser->is_done()) {
            conn->With([&](auto& more) { TakeArrived(more, conn->buf, *parser, kBodyHandOver, ec2); });
          }
          done(ec2);
        });
      });
    });
    std::string chunk;
    chunk.swap(parser->body);
    if (err) {
      // A reply delimited by the end of the connection ends that way.
      if (parser->is_done()) err = Error();
      if (err) return err;
    }
    total += chunk.size();
    // Replies without a declared length are caught here. With a cap of 100 and pieces of 60 and
    // 50, the total of 110 fails and the second piece is not delivered.
    if (cap > 0 && total > cap) return ErrResponseTooLarge;
    if (chunk.empty()) continue;
    if (sink) {
      if (Error serr = sink(chunk)) return serr;
    } else if (into != nullptr) {
      into->append(chunk);
    }
  }
  return Error();
}

// Returns the most recently used connection that is still fit for use, or null. Unfit ones met on
// the way are closed, so one call can clear out a stale list.
std::shared_ptr<ClientConn> ClientImpl::TakeIdle(const std::string& key) {
  std::lock_guard lock(pool_mu_);
  auto it = idle_.find(key);
  if (it == idle_.end()) return nullptr;
  auto& list = it->second;
  auto now = std::chrono::steady_clock::now();
  while (!list.empty()) {
    std::shared_ptr<ClientConn> c = std::move(list.back());
    list.pop_back();
    // An idle_timeout of zero or less switches the age limit off.
    bool fresh = opts_.idle_timeout.count() <= 0 || now - c->idle_since < opts_.idle_timeout;
    if (fresh && c->StillOpen()) {
      c->reused = true;
      return c;
    }
    Discard(c);
  }
  return nullptr;
}

void ClientImpl::PutIdle(std::shared_ptr<ClientConn> conn) {
  if (opts_.max_idle_per_host <= 0) return Discard(conn);
  std::lock_guard lock(pool_mu_);
  auto& list = idle_[conn->key];
  conn->idle_since = std::chrono::steady_clock::now();
  list.push_back(std::move(conn));
  // The oldest go first: with a limit of 2 and two connections already waiting, a third pushes out
  // the one at the front.
  while (list.size() > static_cast<size_t>(opts_.max_idle_per_host)) {
    Discard(list.front());
    list.pop_front();
  }
}

// Posts the close, so it returns before the socket is closed and can be called under pool_mu_. The
// handler keeps the connection alive until then, and the caller's pointer stays valid.
void ClientImpl::Discard(const std::shared_ptr<ClientConn>& conn) {
  net::post(io_, [conn] { conn->Close(); });
}

// Connections in use are not in idle_, so they carry on and may enter the pool afterwards.
void ClientImpl::CloseIdleConnections() {
  std::lock_guard lock(pool_mu_);
  for (auto& [key, list] : idle_) {
    for (auto& c : list) Discard(c);
  }
  idle_.clear();
}

void ClientImpl::Release(Pending& p) {
  if (!p.conn) return;
  // The next reply can be told apart only if this one was read to its end, both sides agreed to
  // keep the connection, and the body was not delimited by its closing.
  bool reusable = p.parser && p.parser->is_done() && p.parser->keep_alive() && !p.parser->need_eof();
  if (reusable) {
    PutIdle(std::move(p.conn));
  } else {
    Discard(p.conn);
  }
  p.conn.reset();
}

// Returns with the reply's head read and its body still to come. A failed exchange closes its
// connection; at most one repeat follows, on a freshly dialed one.
Result<ClientImpl::Pending> ClientImpl::Open(const Context& ctx, const ClientRequest& req) {
  auto target = ParseTarget(req.url);
  if (!target.ok()) return target.error();
  // Only https targets use the proxy, through a tunnel; plain http connects directly.
  if (opts_.proxy_from_environment && target->tls) {
    auto env = [](const char* upper, const char* lower) {
      const char* v = std::getenv(upper);
      // An upper-case variable that is set but empty falls back to the lower-case one.
      if (v == nullptr || *v == '\0') v = std::getenv(lower);
      return std::string_view(v == nullptr ? "" : v);
    };
    target->proxy =
        ProxyFor(env("HTTPS_PROXY", "https_proxy"), env("NO_PROXY", "no_proxy"), target->host, target->port);
    // Keeps tunnelled and direct connections to the same server apart in the pool.
    if (!target->proxy.empty()) target->key += " via " + target->proxy;
  }
  for (int attempt = 0;; ++attempt) {
    Pending p;
    p.target = *target;
    // The second attempt skips the pool, where further connections may have gone stale in the same
    // way.
    if (attempt == 0) p.conn = TakeIdle(target->key);
    if (!p.conn) {
      auto c = Dial(ctx, *target);
      if (!c.ok()) return c.error();
      p.conn = std::move(*c);
    }
    bool wrote_any = false;
    Error err = Send(ctx, p.conn, *target, req, wrote_any);
    if (!err) err = ReadHead(ctx, p, req.method == "HEAD");
    if (!err) return p;
    bool got_reply = p.parser && p.parser->got_some();
    Discard(p.conn);
    // A pooled connection the server closed meanwhile: try once on a new one
    // when the request can be repeated without harm.
    bool replayable = !req.body_reader && (!wrote_any || Idempotent(req.method));
    if (attempt == 0 && p.conn->reused && replayable && !got_reply && !ctx.Done()) continue;
    return err;
  }
}

// Follows redirects until a reply is to be handed back. The request's sink and on_head see just
// that last reply, not the ones followed.
Result<ClientResponse> ClientImpl::Do(const Context& parent, const ClientRequest& request, const BodySink& sink) {
  if (init_err_) return init_err_;
  // One timeout spans the whole chain, bodies included, rather than starting again at each hop.
  auto [ctx, cancel] = opts_.timeout.count() > 0 ? WithTimeout(parent, opts_.timeout) : WithCancel(parent);
  struct Cancel {
    CancelFunc f;
    ~Cancel() { f(); }
  } cancel_at_end{cancel};

  // Points at the caller's request for the first hop and at next afterwards, which avoids copying
  // the first request.
  const ClientRequest* cur = &request;
  ClientRequest next;
  std::vector<std::string> via;
  for (;;) {
    auto fail = [&](const Error& err) { return Errorf("http: %s %s: %w", cur->method, cur->url, err); };
    auto pending = Open(ctx, *cur);
    if (!pending.ok()) return fail(pending.error());
    Pending& p = *pending;
    int status = p.head->status;
    std::string_view location = p.head->headers.Get("Location");

    // A 307 or 308 wants the same body sent again, which a reader cannot supply, so that reply is
    // returned to the caller as it stands.
    if (IsRedirect(status) && !location.empty() && !(cur->body_reader && (status == 307 || status == 308))) {
      auto base = boost::urls::parse_uri(cur->url);
      auto ref = boost::urls::parse_uri_reference(location);
      if (!base || !ref) {
        Discard(p.conn);
        return fail(Errorf("bad redirect location %q", location));
      }
      boost::urls::url resolved;
      auto rr = boost::urls::resolve(*base, *ref, resolved);
      if (!rr) {
        Discard(p.conn);
        return fail(Errorf("bad redirect location %q", location));
      }
      // A fragment is for the client alone and is not part of a request.
      resolved.remove_fragment();
      ClientRequest follow;
      follow.method = cur->method;
      follow.url = std::string(resolved.buffer());
      follow.header = cur->header;
      if (status == 307 || status == 308) {
        follow.body = cur->body;
      } else {
        // 301, 302 and 303 turn a POST or PUT into a GET without a body, which is why Content-Type
        // goes too; HEAD stays HEAD.
        if (follow.method != "HEAD") follow.method = "GET";
        follow.header.Del("Content-Type");
      }
      auto from = ParseTarget(cur->url);
      auto to = ParseTarget(follow.url);
      if (from.ok() && to.ok() && (from->host != to->host)) {
        // Credentials meant for one host are not handed to another.
        for (const char* h : {"Authorization", "Cookie", "Proxy-Authorization", "Host"}) follow.header.Del(h);
      }
      std::vector<std::string> seen = via;
      seen.push_back(cur->url);
      // The policy sees the follow-up request with its headers already adjusted. seen ends with
      // the URL just requested and so is not empty, which DefaultRedirectPolicy relies on.
      Error verdict = opts_.redirect(follow, seen);
      if (!verdict) {
        std::string dropped;
        // Reading out a short body lets the connection serve the next hop. On failure p.conn is
        // cleared, and Release then does nothing.
        if (ReadBody(ctx, p, kRedirectBodyLimit, nullptr, &dropped)) {
          Discard(p.conn);
          p.conn.reset();
        }
        Release(p);
        // follow was built from *cur, which may be next itself, so next is overwritten only now.
        via = std::move(seen);
        next = std::move(follow);
        cur = &next;
        continue;
      }
      // With ErrUseLastResponse the code falls through, and the redirect reply itself becomes the
      // result.
      if (!Is(verdict, ErrUseLastResponse)) {
        Discard(p.conn);
        return fail(verdict);
      }
    }

    ClientResponse out;
    out.status = status;
    out.header = std::move(p.head->headers);
    out.url = cur->url;
    // Called before any of the body is read, so the caller can turn a reply down by its status or
    // headers.
    if (request.on_head) {
      if (Error err = request.on_head(status, out.header)) {
        Discard(p.conn);
        return fail(err);
      }
    }
    // A body its sink ended leaves the connection mid-reply, which Release
    // then closes.
    if (Error err = ReadBody(ctx, p, opts_.max_response_bytes, sink, &out.body); err && !Is(err, ErrEndBody)) {
      Discard(p.conn);
      return fail(err);
    }
    Release(p);
    return out;
  }
}

}  // namespace detail

// Returns the proxy URL to use, or "" for a direct connection. no_proxy is a comma-separated list;
// the first entry that matches host and port decides for direct.
std::string ProxyFor(std::string_view https_proxy, std::string_view no_proxy, std::string_view host,
                     std::string_view port) {
  auto lower = [](std::string_view v) {
    std::string out(v);
    for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
  };
  auto trim = [](std::string_view v) {
    while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
    while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.remove_suffix(1);
    return v;
  };
  https_proxy = trim(https_proxy);
  if (https_proxy.empty()) return "";
  std::string h = lower(host);
  size_t start = 0;
  while (start <= no_proxy.size()) {
    size_t comma = no_proxy.find(',', start);
    std::string_view entry =
        trim(no_proxy.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start));
    // After the last entry start is set beyond size(), which ends the loop.
    start = comma == std::string_view::npos ? no_proxy.size() + 1 : comma + 1;
    if (entry.empty()) continue;
    if (entry == "*") return "";
    std::string e = lower(entry);
    // A port is split off unless the entry is a bare IPv6 address.
    size_t colon = e.rfind(':');
    // Exactly one colon means host and port, so "a.example:8443" applies to port 8443 alone, while
    // "::1" is kept whole.
    if (colon != std::string::npos && e.find(':') == colon) {
      if (e.substr(colon + 1) != port) continue;
      e.resize(colon);
    }
    // Target.host has no brackets, so "[::1]" must be compared as "::1".
    if (e.size() > 2 && e.front() == '[' && e.back() == ']') e = e.substr(1, e.size() - 2);
    // ".example.com" is treated like "example.com" and so covers the bare domain too.
    if (!e.empty() && e.front() == '.') e.erase(0, 1);
    if (e.empty()) continue;
    // A suffix counts only after a dot. For "example.com" (11 characters), "a.example.com" (13)
    // has its dot at index 1 and matches; "badexample.com" (14) has a "d" at index 2 and does not.
    if (h == e || (h.size() > e.size() && h.compare(h.size() - e.size(), e.size(), e) == 0 &&
                   h[h.size() - e.size() - 1] == '.')) {
      return "";
    }
  }
  std::string url(https_proxy);
  // A value such as "proxy:3128" is taken as a plain HTTP proxy; Dial needs a full URL to parse.
  if (url.find("://") == std::string::npos) url = "http://" + url;
  return url;
}

// getaddrinfo blocks and takes no notice of the context, so the limit on the wait has to come from
// the caller, as in ClientImpl::Resolve.
Result<std::vector<std::string>> SystemResolve(const Context&, const std::string& host) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  // Without a socket type, getaddrinfo may list the same address once for each type.
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_ADDRCONFIG;
  addrinfo* found = nullptr;
  int rc = ::getaddrinfo(host.c_str(), nullptr, &hints, &found);
  if (rc != 0) return Errorf("%s: %s", host, std::string(gai_strerror(rc)));
  std::vector<std::string> out;
  for (addrinfo* a = found; a != nullptr; a = a->ai_next) {
    char text[INET6_ADDRSTRLEN] = {};
    const void* addr = nullptr;
    if (a->ai_family == AF_INET) addr = &reinterpret_cast<sockaddr_in*>(a->ai_addr)->sin_addr;
    if (a->ai_family == AF_INET6) addr = &reinterpret_cast<sockaddr_in6*>(a->ai_addr)->sin6_addr;
    if (addr == nullptr || inet_ntop(a->ai_family, addr, text, sizeof text) == nullptr) continue;
    // Drops repeats while keeping the system's order, which is the order the connect tries.
    if (std::find(out.begin(), out.end(), text) == out.end()) out.emplace_back(text);
  }
  ::freeaddrinfo(found);
  if (out.empty()) return Errorf("%s: no address", host);
  return out;
}

// Needs a non-empty via whose last entry is the URL that redirected. A change of scheme is refused
// in both directions, from http to https as well.
Error DefaultRedirectPolicy(const ClientRequest& next, const std::vector<std::string>& via) {
  // via has one entry at the first redirect, so at most ten requests go out in a chain.
  if (via.size() >= 10) return Error::New("stopped after 10 redirects");
  auto from = boost::urls::parse_uri(via.back());
  auto to = boost::urls::parse_uri(next.url);
  if (!from || !to) return Error::New("bad redirect URL");
  auto lower = [](std::string_view s) {
    std::string out(s);
    for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
  };
  if (lower(from->scheme()) != lower(to->scheme())) {
    return Errorf("redirect from %s to %s refused: the scheme changes", via.back(), next.url);
  }
  return Error();
}

// Do then returns the redirect reply itself, body included, instead of an error.
RedirectPolicy NoRedirects() {
  return [](const ClientRequest&, const std::vector<std::string>&) { return ErrUseLastResponse; };
}

Client::Client(ClientOptions options) : impl_(std::make_unique<detail::ClientImpl>(std::move(options))) {}
// Defined here because unique_ptr needs the complete ClientImpl to delete it.
Client::~Client() = default;

Result<ClientResponse> Client::Do(const Context& ctx, const ClientRequest& request, const BodySink& sink) {
  return impl_->Do(ctx, request, sink);
}

// Leaves the method at ClientRequest's default; with no sink, the body is collected in the
// response.
Result<ClientResponse> Client::Get(const Context& ctx, std::string_view url) {
  ClientRequest r;
  r.url.assign(url);
  return impl_->Do(ctx, r, nullptr);
}

// The body is held in memory, so a 307 or 308 can send it again.
Result<ClientResponse> Client::Post(const Context& ctx, std::string_view url, std::string_view content_type,
                                    std::string body) {
  ClientRequest r;
  r.method = "POST";
  r.url.assign(url);
  r.header.Set("Content-Type", content_type);
  r.body = std::move(body);
  return impl_->Do(ctx, r, nullptr);
}

void Client::CloseIdleConnections() { impl_->CloseIdleConnections(); }

}  // namespace quarnel::http
