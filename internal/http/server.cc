#include "http/server.h"

#include <openssl/ssl.h>
#include <sys/resource.h>
#include <sys/sendfile.h>
#include <sys/socket.h>

#include <atomic>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/read.hpp>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <optional>
#include <thread>
#include <unordered_map>

#include "base/netaddr.h"
#include "base/openssl.h"
#include "http/body_read.h"
#include "http/conn_shares.h"
#include "http/exchange.h"
#include "http/parser.h"
#include "http/tls_socket.h"

namespace quarnel::http {
namespace detail {
namespace {

using namespace std::chrono_literals;
namespace bhttp = boost::beast::http;

// The most a file reply copies to its socket in one go before the other
// connections of its I/O thread get a turn.
constexpr int64_t kFileSlice = 4 << 20;
// Unread request body drained to keep a connection alive; more closes it.
constexpr uint64_t kDiscardLimit = 256 * 1024;
// How long a closing connection keeps reading so its last reply is not lost
// to a reset.
constexpr auto kLingerTime = 500ms;

bool IsParseError(const error_code& ec) {
  return ec.category() == bhttp::make_error_code(bhttp::error::bad_version).category();
}

// A fixed set of threads running queued exchanges, and the work suspended
// replies hand back, in order of arrival.
class WorkerPool {
 public:
  using Run = std::function<void(std::shared_ptr<Exchange>&)>;
  WorkerPool(int n, Run run) : run_(std::move(run)) {
    for (int i = 0; i < std::max(1, n); ++i) threads_.emplace_back([this] { Loop(); });
  }
  ~WorkerPool() { Stop(); }

  // Wakes a sleeping worker only when the queue holds more than the workers
  // already woken will take: under load the running workers keep draining it
  // and the rest stay asleep, instead of every request waking one more
  // thread to fight over the same cores.
  void Submit(std::shared_ptr<Exchange> ex) { Enqueue(Task{std::move(ex), nullptr}); }
  void Submit(std::function<void()> fn) { Enqueue(Task{nullptr, std::move(fn)}); }

  // Runs what is queued, then joins the threads.
  void Stop() {
    {
      std::lock_guard lock(mu_);
      stopping_ = true;
    }
    cv_.notify_all();
    for (auto& t : threads_) {
      if (t.joinable()) t.join();
    }
    threads_.clear();
  }

 private:
  // An exchange to handle, or else a function to run.
  struct Task {
    std::shared_ptr<Exchange> ex;
    std::function<void()> fn;
  };

  void Enqueue(Task task) {
    bool wake = false;
    {
      std::lock_guard lock(mu_);
      queue_.push_back(std::move(task));
      if (sleeping_ > woken_ && woken_ < queue_.size()) {
        woken_++;
        wake = true;
      }
    }
    if (wake) cv_.notify_one();
  }

  void Loop() {
    std::unique_lock lock(mu_);
    for (;;) {
      while (!stopping_ && queue_.empty()) {
        sleeping_++;
        cv_.wait(lock);
        sleeping_--;
        if (woken_ > 0) woken_--;
      }
      if (queue_.empty()) return;
      Task task = std::move(queue_.front());
      queue_.pop_front();
      lock.unlock();
      if (task.ex) {
        run_(task.ex);
      } else {
        task.fn();
      }
      task = Task{};
      lock.lock();
    }
  }

  Run run_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Task> queue_;
  size_t sleeping_ = 0;  // workers waiting on cv_
  size_t woken_ = 0;     // notified and not yet running
  bool stopping_ = false;
  std::vector<std::thread> threads_;
};

struct Loop {
  net::io_context io{1};
  std::optional<net::executor_work_guard<net::io_context::executor_type>> work;
  std::thread thread;
};

// The errors name the fault alone; callers say which address it was.
Result<tcp::endpoint> ResolveEndpoint(const std::string& addr) {
  auto hp = netaddr::SplitHostPort(addr);
  if (!hp.ok()) return hp.error();
  auto p = netaddr::ParsePort(hp->port);
  if (!p.ok()) return Error::New("bad port");
  const std::string& host = hp->host;
  const std::string& port = hp->port;
  if (host.empty()) return tcp::endpoint(tcp::v6(), static_cast<unsigned short>(*p));
  error_code ec;
  auto ip = net::ip::make_address(host, ec);
  if (!ec) return tcp::endpoint(ip, static_cast<unsigned short>(*p));
  net::io_context io;
  tcp::resolver resolver(io);
  auto results = resolver.resolve(host, port, ec);
  if (ec || results.empty()) return Error::New(ec ? ec.message() : "no address");
  return results.begin()->endpoint();
}

Result<tcp::endpoint> ResolveListen(const std::string& addr) {
  auto ep = ResolveEndpoint(addr);
  if (!ep.ok()) return Errorf("http: listen %s: %w", addr, ep.error());
  return ep;
}

// Opens, binds and listens; a host-less address takes both families.
error_code OpenAcceptor(tcp::acceptor& acceptor, const tcp::endpoint& ep) {
  error_code ec;
  acceptor.open(ep.protocol(), ec);
  if (!ec && ep.address().is_v6() && ep.address().is_unspecified()) acceptor.set_option(net::ip::v6_only(false), ec);
  if (!ec) acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) acceptor.bind(ep, ec);
  if (!ec) acceptor.listen(net::socket_base::max_listen_connections, ec);
  if (ec) {
    error_code ignored;
    acceptor.close(ignored);
  }
  return ec;
}

size_t DefaultMaxConnections() {
  rlimit rl{};
  if (getrlimit(RLIMIT_NOFILE, &rl) != 0 || rl.rlim_cur == RLIM_INFINITY) return 1 << 16;
  size_t soft = static_cast<size_t>(rl.rlim_cur);
  size_t kept = std::max<size_t>(64, soft / 4);
  size_t share = soft > kept ? (soft - kept) / 2 : 0;
  return std::max<size_t>(share, 8);
}

net::ip::address Unmapped(net::ip::address a) {
  if (a.is_v6() && a.to_v6().is_v4_mapped()) a = net::ip::make_address_v4(net::ip::v4_mapped, a.to_v6());
  return a;
}

std::string EndpointText(const tcp::endpoint& ep) {
  auto a = Unmapped(ep.address());
  if (a.is_v6()) return "[" + a.to_string() + "]:" + std::to_string(ep.port());
  return a.to_string() + ":" + std::to_string(ep.port());
}

// The client's address without its port: what the per-address bound counts.
std::string ClientAddress(const tcp::socket& sock) {
  error_code ec;
  auto ep = sock.remote_endpoint(ec);
  return ec ? std::string() : Unmapped(ep.address()).to_string();
}

}  // namespace

class ConnCommon;

class ServerImpl {
 public:
  explicit ServerImpl(ServerOptions o)
      : opts(std::move(o)),
        workers_(opts.workers, [this](std::shared_ptr<Exchange>& ex) { RunHandler(*ex); }),
        max_conns_(opts.max_connections > 0 ? opts.max_connections : DefaultMaxConnections()),
        books_(ConnShares::Bounds{.cap = max_conns_,
                                  .per_addr = opts.max_connections_per_addr,
                                  .per_net = opts.max_connections_per_net,
                                  .proving_per_addr = opts.max_handshaking_per_addr,
                                  .proving = opts.max_handshaking},
               &ServerImpl::CloseToMakeRoom) {
    log = opts.log ? opts.log : log::Default();
  }
  ~ServerImpl();

  Error Listen();
  std::string Addr() const;
  Error Serve();
  Error Shutdown(const Context& ctx);
  void StopAccepting();
  void Close();

  void Register(const std::shared_ptr<ConnCommon>& c);
  void Unregister(ConnCommon* c);
  // Whether a TLS connection that finished its handshake has authenticated
  // its client: such a connection is trusted.
  bool AuthenticatesClients() const;
  void Dispatch(std::shared_ptr<Exchange> ex) { workers_.Submit(std::move(ex)); }
  void RunOnWorker(std::function<void()> fn);
  // On a worker, or on the I/O thread for a route that runs inline; true
  // when the handler moved the request to a worker instead of replying.
  bool RunHandler(Exchange& ex);

  const ServerOptions opts;
  std::shared_ptr<const log::Logger> log;
  // Set once Listen has built a complete context; never half-built.
  ossl::Ptr<SSL_CTX> ssl_ctx;
  std::atomic<bool> shutting_down{false};

 private:
  Result<ossl::Ptr<SSL_CTX>> BuildTLS() const;
  void StartLoops();
  void Accept();
  // Closes a connection turned away: whatever it already sent is dropped
  // first, so it sees an orderly close rather than a reset.
  void RefuseConnection(tcp::socket sock);
  // The books' closer: owner is a ConnCommon.
  static void CloseToMakeRoom(std::shared_ptr<void> owner);
  // One warning per bound per 10 s: how often it turned newcomers away or
  // closed waiting connections for them.
  void NoteBound(ConnShares::Bound bound, bool refused, const std::string& addr);
  // While the listener is crowded, closes the connections that waited past
  // the shorter limits; on loops_[0].
  void ArmSweep();
  void Sweep();
  void ForEachConn(void (ConnCommon::*op)());

  WorkerPool workers_;
  std::vector<std::unique_ptr<Loop>> loops_;
  std::optional<tcp::acceptor> acceptor_;  // used on loops_[0]
  std::optional<net::steady_timer> accept_retry_;
  std::chrono::milliseconds accept_delay_{0};
  size_t next_loop_ = 0;
  const size_t max_conns_;
  ConnShares books_;
  // By bound, and whether newcomers were refused or connections closed to
  // make room for them: how often since the last warning, and when that
  // was; on loops_[0].
  uint64_t pressed_[ConnShares::kBounds][2] = {};
  std::optional<std::chrono::steady_clock::time_point> pressed_logged_[ConnShares::kBounds][2];
  std::optional<net::steady_timer> sweep_;  // on loops_[0]; set while armed

  mutable std::mutex mu_;
  std::condition_variable cv_;  // closed_ set, a connection gone
  bool listening_ = false;
  bool serving_ = false;
  bool closed_ = false;
  std::string addr_;
  std::unordered_map<ConnCommon*, std::shared_ptr<ConnCommon>> conns_;
};

// The part of a connection the server drives regardless of its transport.
class ConnCommon : public ConnBase, public std::enable_shared_from_this<ConnCommon> {
 public:
  // Before Start: the connection's entry in the listener's books; busy: it
  // came in near the cap and has the short deadline to prove itself.
  virtual void Admitted(std::unique_ptr<ConnShares::Ticket> ticket, bool busy) = 0;
  virtual void Start() = 0;
  virtual void Close() = 0;
  virtual void CloseIfIdle() = 0;
};

template <class Stream>
class Conn final : public ConnCommon {
 public:
  template <class... Args>
  Conn(ServerImpl* server, Args&&... stream_args)
      : server_(server),
        stream_(std::forward<Args>(stream_args)...),
        buffer_(std::max<size_t>(server->opts.max_header_bytes, kMinReadBuffer)),
        read_timer_(stream_.get_executor()),
        write_timer_(stream_.get_executor()),
        progress_timer_(stream_.get_executor()) {
    error_code ec;
    auto ep = Socket().remote_endpoint(ec);
    if (!ec) remote_ = EndpointText(ep);
  }

  void Post(std::function<void()> fn) override { net::post(stream_.get_executor(), std::move(fn)); }
  void Run(void (ConnBase::*op)()) override {
    net::post(stream_.get_executor(), [self = Self(), op] { (self.get()->*op)(); });
  }
  void RunOnWorker(std::function<void()> fn) override { server_->RunOnWorker(std::move(fn)); }
  void Abort() override { Close(); }

  void Admitted(std::unique_ptr<ConnShares::Ticket> ticket, bool busy) override {
    ticket_ = std::move(ticket);
    busy_start_ = busy;
  }

  void Start() override {
    if (closed_) return;
    if constexpr (std::is_same_v<Stream, TlsSocket>) {
      state_ = State::kHandshake;
      ArmRead(FirstLimit(server_->opts.tls_handshake_timeout));
      stream_.async_handshake([self = Self()](error_code ec) {
        if (self->closed_) return;
        if (ec) {
          self->server_->log->Debug("http: TLS handshake failed", {{"remote", self->remote_}, {"err", ec.message()}});
          self->Close();
          return;
        }
        if (self->server_->AuthenticatesClients()) self->Proven(true);
        self->peer_ = PeerOf(self->stream_.native_handle());
        self->ReadRequest(true);
      });
    } else {
      ReadRequest(true);
    }
  }

  void Close() override {
    if (closed_) return;
    closed_ = true;
    state_ = State::kClosed;
    // The exchange learns first: a worker sending on the descriptor holds
    // its lock, so the number is not closed (and reused) under it.
    if (ex_) {
      ex_->ConnClosed(false);
      ex_.reset();
    }
    stream_.close();
    StopRead();
    StopWrite();
    if (progress_armed_) progress_timer_.cancel();
    CancelUserTimers();
    // A read still pending may yet feed the parser; it goes with the
    // connection.
    if (!reading_ && !body_reading_) DropParser();
    ticket_.reset();
    server_->Unregister(this);
  }

  // Connections whose request no handler holds yet: between requests, or
  // still sending the body to prefetch (a trickled body could hold the drain
  // for ever). A head still arriving is let finish, so its request gets the
  // drain layer's 503: the header limit bounds how long it can take.
  void CloseIfIdle() override {
    if (state_ == State::kHandshake || state_ == State::kIdle || state_ == State::kBody) Close();
  }

  void PumpWrite() override {
    if (closed_ || writing_ || !ex_) return;
    if (!ex_->TakeOutput(write_buf_)) {
      if constexpr (std::is_same_v<Stream, tcp::socket>) {
        FileSpan file;
        if (ex_->TakeFile(file)) {
          writing_ = true;
          WatchWriteProgress();
          return SendFileSome(std::make_shared<FileSpan>(std::move(file)));
        }
      }
      if (ex_->Complete()) ExchangeDone();
      return;
    }
    writing_ = true;
    write_off_ = 0;
    WatchWriteProgress();
    WriteSome();
  }

  // Reads more of the body for a handler that asked.
  void ReadBody() override {
    // Asked for by an exchange that may have ended since: only a running
    // handler's body is read here.
    if (closed_ || !ex_ || body_reading_ || state_ != State::kActive) return;
    if (!parser_ || parser_->is_done()) {
      std::string none;
      ex_->BodyArrived(none, true, Error());
      return;
    }
    ReadBodySome();
  }

  void ArmReadTimer(std::chrono::nanoseconds d) override {
    if (closed_) return;
    // The body reads that follow are held to it rather than to read_timeout.
    body_deadline_ = d.count() > 0 ? std::chrono::steady_clock::now() + d : std::chrono::steady_clock::time_point::max();
    ArmRead(d);
  }

  void ArmWriteTimer(std::chrono::nanoseconds d) override {
    if (closed_) return;
    StopWrite();
    if (ex_ && server_->opts.reply_margin.count() > 0) ex_->ReplyLimit(d);
    if (d.count() <= 0) return;
    write_armed_ = true;
    write_timer_.expires_after(d);
    write_timer_.async_wait([self = Self(), gen = write_gen_](error_code ec) {
      if (ec || gen != self->write_gen_) return;
      self->Close();
    });
  }

  void StartTimer(std::chrono::nanoseconds d, std::function<void()> fn) override {
    if (closed_) return;
    auto t = std::make_shared<net::steady_timer>(stream_.get_executor(), d);
    user_timers_.push_back(t);
    t->async_wait([self = Self(), t, fn = std::move(fn)](error_code ec) {
      auto& v = self->user_timers_;
      v.erase(std::remove(v.begin(), v.end(), t), v.end());
      if (!ec) fn();
    });
  }

  void CancelUserTimers() override {
    if (user_timers_.empty()) return;
    auto timers = std::move(user_timers_);
    user_timers_.clear();
    for (auto& t : timers) t->cancel();
  }

 private:
  // kBody: the body is being read before the request goes to a worker.
  enum class State { kHandshake, kIdle, kReading, kBody, kActive, kClosing, kClosed };

  // Enough for the first read of a request even under a tiny header limit.
  static constexpr size_t kMinReadBuffer = 4096;

  std::shared_ptr<Conn> Self() { return std::static_pointer_cast<Conn>(shared_from_this()); }

  // A stale generation makes a timer that already fired do nothing; the
  // cancel itself is skipped when nothing is armed, as on most replies.
  void StopRead() {
    read_gen_++;
    if (read_armed_) read_timer_.cancel();
    read_armed_ = false;
  }
  void StopWrite() {
    write_gen_++;
    if (write_armed_) write_timer_.cancel();
    write_armed_ = false;
  }
  tcp::socket& Socket() {
    if constexpr (std::is_same_v<Stream, TlsSocket>) {
      return stream_.socket();
    } else {
      return stream_;
    }
  }
  void DropParser() {
    parser_.reset();
    parsed_into_.reset();
  }

  void ArmRead(std::chrono::nanoseconds d) {
    StopRead();
    if (d.count() <= 0) return;
    read_armed_ = true;
    read_timer_.expires_after(d);
    read_timer_.async_wait([self = Self(), gen = read_gen_](error_code ec) {
      if (ec || gen != self->read_gen_) return;
      self->ReadTimedOut();
    });
  }

  void ReadTimedOut() {
    if (state_ == State::kBody && body_reading_) {
      // The pending read ends aborted and answers 408 from there, once
      // nothing uses the parser any more.
      body_timed_out_ = true;
      error_code ignored;
      Socket().cancel(ignored);
      return;
    }
    Close();
  }

  // Ends the connection's handshaking, once.
  void Proven(bool trusted) {
    if (proven_) return;
    proven_ = true;
    if (ticket_) ticket_->Proven(trusted);
  }

  // The wait for the next request begins: shorter when the listener is
  // crowded.
  std::chrono::nanoseconds WaitIdle() {
    const bool crowded = ticket_ && ticket_->Idle(std::chrono::steady_clock::now());
    const auto busy = server_->opts.busy_idle_timeout;
    const auto usual = IdleLimit();
    if (!crowded || busy.count() <= 0) return usual;
    return usual.count() > 0 ? std::min(usual, busy) : busy;
  }

  // The limit on proving itself: shorter for a connection that arrived
  // near the cap.
  std::chrono::nanoseconds FirstLimit(std::chrono::nanoseconds usual) const {
    const auto busy = server_->opts.busy_handshake_timeout;
    if (!busy_start_ || busy.count() <= 0) return usual;
    return usual.count() > 0 ? std::min(usual, busy) : busy;
  }

  std::chrono::nanoseconds HeaderLimit() const {
    const auto& o = server_->opts;
    return o.read_header_timeout.count() > 0 ? o.read_header_timeout : o.read_timeout;
  }
  std::chrono::nanoseconds IdleLimit() const {
    const auto& o = server_->opts;
    return o.idle_timeout.count() > 0 ? o.idle_timeout : o.read_timeout;
  }

  // The read timer while the body is being read: the progress limit while a
  // read waits, and the whole request's limit throughout.
  void ArmBodyTimer(bool waiting) {
    const auto& o = server_->opts;
    std::chrono::nanoseconds limit = waiting ? o.read_progress_timeout : std::chrono::nanoseconds(0);
    const auto now = std::chrono::steady_clock::now();
    std::optional<std::chrono::nanoseconds> left;
    if (body_deadline_) {
      if (*body_deadline_ != std::chrono::steady_clock::time_point::max()) left = *body_deadline_ - now;
    } else if (o.read_timeout.count() > 0) {
      left = o.read_timeout - (now - request_start_);
    }
    if (left) {
      left = std::max<std::chrono::nanoseconds>(*left, 1ns);
      limit = limit.count() > 0 ? std::min(limit, *left) : *left;
    }
    ArmRead(limit);
  }

  // Waits for the first byte of the next request. On a new connection the
  // header limit runs from the start; between requests the idle limit runs
  // until a byte arrives, then the header limit.
  void ReadRequest(bool first) {
    if (closed_) return;
    if (buffer_.size() > 0) return StartHead(false);
    if (server_->shutting_down.load()) return Close();
    state_ = State::kIdle;
    if (first) request_start_ = std::chrono::steady_clock::now();
    body_deadline_.reset();
    ArmRead(first ? (std::is_same_v<Stream, TlsSocket> ? HeaderLimit() : FirstLimit(HeaderLimit())) : WaitIdle());
    reading_ = true;
    ReadWhenReadable(1024, [self = Self(), first](error_code ec) {
      self->reading_ = false;
      if (self->closed_) return;
      if (ec) return self->Close();
      self->StartHead(first);
    });
  }

  // Reads into buffer_ once bytes arrive. While it waits an idle connection
  // holds no read buffer, from us or (with SSL_MODE_RELEASE_BUFFERS) from
  // OpenSSL.
  template <class Done>
  void ReadWhenReadable(size_t size, Done done) {
    if (buffer_.size() == 0) buffer_.shrink_to_fit();
    size = std::min(size, buffer_.max_size() - buffer_.size());
    if constexpr (std::is_same_v<Stream, TlsSocket>) {
      auto read = [self = Self(), size, done = std::move(done)](error_code ec) mutable {
        if (ec || self->closed_) return done(ec ? ec : error_code(net::error::operation_aborted));
        self->stream_.async_read_some(self->buffer_.prepare(size),
                                      [self, done = std::move(done)](error_code ec2, size_t n) mutable {
                                        if (!ec2) self->buffer_.commit(n);
                                        done(ec2);
                                      });
      };
      if (SSL_has_pending(stream_.native_handle()) != 0) {
        net::post(stream_.get_executor(), [read = std::move(read)]() mutable { read(error_code()); });
        return;
      }
      Socket().async_wait(tcp::socket::wait_read, std::move(read));
    } else {
      // The socket is non-blocking: once it is readable a plain read
      // returns at once.
      Socket().async_wait(tcp::socket::wait_read, [self = Self(), size, done = std::move(done)](error_code ec) mutable {
        if (ec || self->closed_) return done(ec ? ec : error_code(net::error::operation_aborted));
        size_t n = self->stream_.read_some(self->buffer_.prepare(size), ec);
        if (ec == net::error::would_block || ec == net::error::try_again) {
          return self->ReadWhenReadable(size, std::move(done));
        }
        if (!ec) self->buffer_.commit(n);
        done(ec);
      });
    }
  }

  void StartHead(bool first) {
    state_ = State::kReading;
    const auto& o = server_->opts;
    body_deadline_.reset();
    if (!first) {
      if (proven_ && ticket_) ticket_->Busy();
      request_start_ = std::chrono::steady_clock::now();
      ArmRead(HeaderLimit());
    }
    ex_ = std::make_shared<Exchange>(shared_from_this());
    parser_.emplace(ex_->req, o.max_header_bytes);
    parsed_into_ = ex_;
    // Usually the whole head is buffered already: parse it here rather
    // than through another trip round the loop.
    if (buffer_.size() > 0) {
      error_code ec;
      size_t used = parser_->put(buffer_.data(), ec);
      buffer_.consume(used);
      if (!ec && parser_->is_header_done()) return OnHead();
      if (ec && ec != bhttp::error::need_more) {
        server_->log->Debug("http: bad request", {{"remote", remote_}, {"err", ec.message()}});
        return Refuse(RefusalFor(ec));
      }
    }
    reading_ = true;
    bhttp::async_read_header(stream_, buffer_, *parser_, [self = Self()](error_code ec, size_t) {
      self->reading_ = false;
      if (self->closed_) return;
      if (ec) {
        if (IsParseError(ec) && ec != bhttp::error::end_of_stream) {
          self->server_->log->Debug("http: bad request", {{"remote", self->remote_}, {"err", ec.message()}});
          return self->Refuse(RefusalFor(ec));
        }
        return self->Close();
      }
      self->OnHead();
    });
  }

  void OnHead() {
    Proven(false);
    if (Refusal r = parser_->FinishHead()) return Refuse(r);
    const auto& o = server_->opts;
    const Request& req = ex_->req;

    bool body_done = parser_->is_done();
    StopRead();
    Exchange::Setup setup;
    setup.base = o.base;
    setup.head_method = req.Method() == "HEAD";
    setup.keep_alive = parser_->keep_alive() && !server_->shutting_down.load();
    setup.body_done = body_done;
    setup.remote_addr = remote_;
    setup.tls = std::is_same_v<Stream, TlsSocket>;
    setup.peer = peer_;
    setup.draining = &server_->shutting_down;
    setup.reply_margin = o.reply_margin;
    setup.time = o.time != nullptr ? o.time : &SystemTime();
    if constexpr (std::is_same_v<Stream, tcp::socket>) setup.direct_fd = static_cast<int>(stream_.native_handle());
    ex_->Begin(setup);
    if (!body_done) return PrefetchBody(req.Version() >= 11 && HasToken(req.Header().Get("Expect"), "100-continue"));
    if (o.write_timeout.count() > 0) ArmWriteTimer(o.write_timeout);
    state_ = State::kActive;
    StartBackgroundRead();
    if (o.runs_inline && o.runs_inline(req)) return RunInline();
    server_->Dispatch(ex_);
  }

  // Reads the body, or its first max_body_prefetch bytes, before a worker
  // is taken: a client that announces a body and sends none holds no
  // thread. A client waiting for "100 Continue" gets it first.
  void PrefetchBody(bool expect_continue) {
    state_ = State::kBody;
    prefetched_ = 0;
    if (!expect_continue) return ReadBodySome();
    static const std::string kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
    writing_ = true;
    ArmBodyTimer(true);
    net::async_write(stream_, net::buffer(kContinue), [self = Self()](error_code ec, size_t) {
      self->writing_ = false;
      if (self->closed_) return;
      if (ec) return self->Close();
      self->ReadBodySome();
    });
  }

  void Prefetched(error_code ec, std::string& chunk) {
    if (ec) {
      if (body_timed_out_) {
        server_->log->Debug("http: request body timed out", {{"remote", remote_}});
        return Refuse({408, "408 Request Timeout"});
      }
      if (IsParseError(ec) && ec != bhttp::error::end_of_stream && ec != bhttp::error::partial_message) {
        server_->log->Debug("http: bad request body", {{"remote", remote_}, {"err", ec.message()}});
        return Refuse(RefusalFor(ec));
      }
      return Close();
    }
    bool done = parser_->is_done();
    prefetched_ += chunk.size();
    if (!chunk.empty() || done) ex_->BodyArrived(chunk, done, Error());
    if (!done && prefetched_ < server_->opts.max_body_prefetch) return ReadBodySome();
    if (done) {
      StopRead();
    } else {
      ArmBodyTimer(false);
    }
    const auto& o = server_->opts;
    if (o.write_timeout.count() > 0) ArmWriteTimer(o.write_timeout);
    state_ = State::kActive;
    if (done) StartBackgroundRead();
    server_->Dispatch(ex_);
  }

  // The reply is queued while the handler runs and sent from here; a
  // pipelined request already buffered starts from the loop instead, so
  // requests do not nest on the stack.
  void RunInline() {
    std::shared_ptr<Exchange> ex = ex_;
    ex->SetOnIOThread(true);
    bool moved = server_->RunHandler(*ex);
    ex->SetOnIOThread(false);
    if (moved) return server_->Dispatch(std::move(ex));
    if (buffer_.size() > 0) return Run(&ConnBase::PumpWrite);
    PumpWrite();
  }

  // Reads body bytes for the prefetch or for a handler that asked: one wait
  // (under the progress limit), then whatever has already arrived, handed
  // over in one piece of up to kBodyHandOver bytes (the prefetch's remainder
  // before a worker is taken). Nothing is read until the handler asks again,
  // so a slow handler holds the client back.
  void ReadBodySome() {
    if (closed_ || !ex_ || body_reading_) return;
    body_reading_ = true;
    body_timed_out_ = false;
    ArmBodyTimer(true);
    error_code ec;
    TakeArrived(stream_, buffer_, *parser_, BodyWanted(), ec);
    if (ec || !parser_->body.empty() || parser_->is_done()) return BodyRead(ec);
    WaitBody();
  }

  size_t BodyWanted() const {
    if (state_ != State::kBody) return kBodyHandOver;
    size_t left = server_->opts.max_body_prefetch > prefetched_ ? server_->opts.max_body_prefetch - prefetched_ : 1;
    return std::min(kBodyHandOver, left);
  }

  void WaitBody() {
    size_t room = ReadRoom(*parser_, buffer_, BodyWanted());
    if (room == 0) return BodyRead(bhttp::error::buffer_overflow);
    stream_.async_read_some(buffer_.prepare(room), [self = Self()](error_code ec, size_t n) {
      if (self->closed_ || !self->ex_) {
        self->body_reading_ = false;
        return;
      }
      if (ec == net::error::eof) ec = EndOfStream(*self->parser_);
      if (ec) return self->BodyRead(ec);
      self->buffer_.commit(n);
      TakeArrived(self->stream_, self->buffer_, *self->parser_, self->BodyWanted(), ec);
      if (ec || !self->parser_->body.empty() || self->parser_->is_done()) return self->BodyRead(ec);
      // Only framing arrived (a chunk header): that is progress too.
      self->ArmBodyTimer(true);
      self->WaitBody();
    });
  }

  void BodyRead(error_code ec) {
    body_reading_ = false;
    std::string chunk;
    chunk.swap(parser_->body);
    if (state_ == State::kBody) return Prefetched(ec, chunk);
    if (ec) {
      // A malformed body leaves the stream unusable, but the handler may
      // still answer; a broken transport ends everything.
      bool parse = IsParseError(ec) && ec != bhttp::error::end_of_stream && ec != bhttp::error::partial_message;
      body_broken_ = true;
      ex_->BodyArrived(chunk, false, Errorf("http: read body: %s", ec.message()));
      if (!parse) return Close();
      if (done_after_body_read_) {
        done_after_body_read_ = false;
        ExchangeDone();
      }
      return;
    }
    bool done = parser_->is_done();
    bool more = ex_->BodyArrived(chunk, done, Error());
    if (done) {
      StopRead();
      StartBackgroundRead();
    } else {
      ArmBodyTimer(false);
    }
    if (done_after_body_read_) {
      done_after_body_read_ = false;
      return ExchangeDone();
    }
    // Through the loop: a body that keeps arriving must not deepen the stack.
    if (more) Run(&ConnBase::ReadBody);
  }

  // Watches for the client going away while the handler runs. Bytes that
  // arrive meanwhile are the next pipelined request and stay in the buffer.
  void StartBackgroundRead() {
    if (closed_ || reading_ || buffer_.size() > 0 || peer_eof_) return;
    reading_ = true;
    ReadWhenReadable(512, [self = Self()](error_code ec) {
      self->reading_ = false;
      if (self->closed_) return;
      if (ec) {
        if (ec != net::error::eof) return self->Close();
        // A half-closed client may still read our reply.
        self->peer_eof_ = true;
        if (self->ex_) self->ex_->ConnClosed(true);
        if (!self->ex_) self->Close();
        return;
      }
      if (self->state_ == State::kClosing) return self->DrainUntilClose();
      if (self->next_wanted_) {
        self->next_wanted_ = false;
        self->ReadRequest(false);
      }
    });
  }

  void WriteSome() {
    stream_.async_write_some(net::buffer(write_buf_.data() + write_off_, write_buf_.size() - write_off_),
                             [self = Self()](error_code ec, size_t n) {
                               if (self->closed_) {
                                 self->writing_ = false;
                                 return;
                               }
                               if (ec) {
                                 self->writing_ = false;
                                 return self->Close();
                               }
                               self->write_off_ += n;
                               if (self->write_off_ < self->write_buf_.size()) {
                                 if (n > 0) self->last_write_progress_ = std::chrono::steady_clock::now();
                                 return self->WriteSome();
                               }
                               self->writing_ = false;
                               if (self->ex_) self->ex_->Written(self->write_buf_.size());
                               self->PumpWrite();
                             });
  }

  // Copies the file to the socket in the kernel, as much as the socket
  // takes; the rest after the socket is writable again, so other
  // connections of this thread get their turn.
  void SendFileSome(std::shared_ptr<FileSpan> file) {
    if (closed_) {
      writing_ = false;
      return;
    }
    error_code ec;
    Socket().native_non_blocking(true, ec);
    ssize_t n = -1;
    int err = 0;
    if (!ec) {
      off_t offset = static_cast<off_t>(file->offset);
      size_t want = static_cast<size_t>(std::min<int64_t>(file->length, kFileSlice));
      do {
        n = ::sendfile(Socket().native_handle(), file->fd, &offset, want);
        err = n < 0 ? errno : 0;
      } while (err == EINTR);
    }
    const bool full = err == EAGAIN || err == EWOULDBLOCK;  // the socket takes no more for now
    if (!full && n <= 0) {
      // A failed copy, or a file that ended early: the reply cannot be
      // completed, and the client sees the transfer fail.
      writing_ = false;
      std::string why = ec ? ec.message() : n == 0 ? std::string("end of file") : std::string(strerror(err));
      server_->log->Debug("http: file reply cut short", {{"remote", remote_}, {"err", why}});
      return Close();
    }
    if (n > 0) {
      file->offset += n;
      file->length -= n;
      last_write_progress_ = std::chrono::steady_clock::now();
      ex_->Written(static_cast<size_t>(n));
      if (closed_ || !ex_) {
        writing_ = false;
        return;
      }
      if (file->length == 0) {
        writing_ = false;
        return PumpWrite();
      }
    }
    Socket().async_wait(tcp::socket::wait_write, [self = Self(), file](error_code wait_ec) {
      if (wait_ec || self->closed_ || !self->ex_) {
        self->writing_ = false;
        if (!self->closed_ && wait_ec) self->Close();
        return;
      }
      self->SendFileSome(file);
    });
  }

  // A write that the client takes no byte of for write_progress_timeout
  // closes the connection. The timer is armed at most once per period, not
  // per write, and lapses while nothing waits to be written.
  void WatchWriteProgress() {
    auto limit = server_->opts.write_progress_timeout;
    if (limit.count() <= 0) return;
    last_write_progress_ = std::chrono::steady_clock::now();
    if (!progress_armed_) ArmProgress(limit);
  }

  void ArmProgress(std::chrono::nanoseconds d) {
    progress_armed_ = true;
    progress_timer_.expires_after(d);
    progress_timer_.async_wait([self = Self()](error_code ec) {
      self->progress_armed_ = false;
      if (ec || self->closed_ || !self->writing_) return;
      auto limit = self->server_->opts.write_progress_timeout;
      auto stalled = std::chrono::steady_clock::now() - self->last_write_progress_;
      if (stalled < limit) return self->ArmProgress(limit - stalled);
      self->server_->log->Debug("http: client stopped reading the reply", {{"remote", self->remote_}});
      self->Close();
    });
  }

  void ExchangeDone() {
    // A read gathering the body ahead is still out: what it brings decides
    // whether the rest is discarded or the connection closed.
    if (body_reading_) {
      done_after_body_read_ = true;
      return;
    }
    StopWrite();
    StopRead();
    CancelUserTimers();
    bool close = ex_->CloseAfter() || server_->shutting_down.load() || peer_eof_ || body_broken_;
    bool discard = false;
    if (!close && parser_ && !parser_->is_done()) {
      auto left = parser_->content_length_remaining();
      if (!parser_->chunked() && left && *left <= kDiscardLimit) {
        discard = true;
      } else {
        close = true;
      }
    }
    ex_->ConnClosed(false);  // the exchange is over; this also unlinks it from us
    ex_.reset();
    if (close) return Linger();
    if (discard) return DiscardBody();
    DropParser();
    if (reading_) {
      // The background read becomes the wait for the next request.
      state_ = State::kIdle;
      next_wanted_ = true;
      ArmRead(WaitIdle());
      return;
    }
    ReadRequest(false);
  }

  void DiscardBody() {
    state_ = State::kReading;
    ArmRead(kLingerTime * 4);
    body_reading_ = true;
    bhttp::async_read_some(stream_, buffer_, *parser_, [self = Self()](error_code ec, size_t) {
      self->body_reading_ = false;
      if (self->closed_) return;
      self->parser_->body.clear();
      if (ec) return self->Close();
      if (!self->parser_->is_done()) return self->DiscardBody();
      self->DropParser();
      self->ReadRequest(false);
    });
  }

  // Closes after the reply: stop sending, then read and drop what the
  // client still sends for a moment, so the kernel does not answer it with a
  // reset that destroys the reply in flight.
  void Linger() {
    if (closed_) return;
    state_ = State::kClosing;
    DropParser();
    if constexpr (std::is_same_v<Stream, TlsSocket>) {
      SSL_shutdown(stream_.native_handle());
      ERR_clear_error();
    }
    error_code ignored;
    Socket().shutdown(tcp::socket::shutdown_send, ignored);
    ArmRead(kLingerTime);
    if (reading_) return;  // the pending read ends with the client's close
    DrainUntilClose();
  }

  void DrainUntilClose() {
    reading_ = true;
    buffer_.clear();
    stream_.async_read_some(buffer_.prepare(std::min<size_t>(4096, buffer_.max_size())),
                            [self = Self()](error_code ec, size_t) {
                              self->reading_ = false;
                              if (self->closed_) return;
                              if (ec) return self->Close();
                              self->DrainUntilClose();
                            });
  }

  void Refuse(const Refusal& r) {
    state_ = State::kClosing;
    DropParser();
    if (ex_) {
      ex_->ConnClosed(false);
      ex_.reset();
    }
    write_buf_ = RefusalResponse(r);
    writing_ = true;
    net::async_write(stream_, net::buffer(write_buf_), [self = Self()](error_code ec, size_t) {
      self->writing_ = false;
      if (self->closed_) return;
      if (ec) return self->Close();
      self->Linger();
    });
  }

  ServerImpl* server_;
  Stream stream_;
  // Holds what the parser has not consumed yet: a head, a chunk header, a
  // trailer. Its cap is what bounds them.
  boost::beast::flat_buffer buffer_;
  net::steady_timer read_timer_;
  net::steady_timer write_timer_;
  net::steady_timer progress_timer_;
  uint64_t read_gen_ = 0;  // a fired timer whose generation is stale does nothing
  uint64_t write_gen_ = 0;
  bool read_armed_ = false;
  bool write_armed_ = false;
  bool progress_armed_ = false;
  std::chrono::steady_clock::time_point last_write_progress_;
  std::vector<std::shared_ptr<net::steady_timer>> user_timers_;
  std::string remote_;
  std::shared_ptr<const PeerCertificate> peer_;
  std::optional<RequestParser> parser_;
  std::shared_ptr<Exchange> parsed_into_;  // owns the Request that parser_ fills
  std::shared_ptr<Exchange> ex_;
  std::string write_buf_;
  size_t write_off_ = 0;  // bytes of write_buf_ already written
  std::chrono::steady_clock::time_point request_start_;
  // The handler's own limit for the rest of its request (SetReadTimeout);
  // max() when it lifted the limit, empty when read_timeout holds.
  std::optional<std::chrono::steady_clock::time_point> body_deadline_;
  size_t prefetched_ = 0;  // body bytes read in kBody
  State state_ = State::kIdle;
  bool closed_ = false;
  bool reading_ = false;       // a read of the stream (head, idle, background, drain) is pending
  bool body_reading_ = false;  // a body read is pending
  bool writing_ = false;
  bool next_wanted_ = false;  // the exchange ended while a background read was pending
  bool peer_eof_ = false;
  bool body_broken_ = false;
  bool done_after_body_read_ = false;  // the exchange completed while a body read was out
  bool body_timed_out_ = false;  // the prefetch read was cancelled by its timer
  std::unique_ptr<ConnShares::Ticket> ticket_;  // until closed
  bool proven_ = false;
  bool busy_start_ = false;  // arrived near the cap: the short limit to prove itself
};

ServerImpl::~ServerImpl() {
  Close();
  {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, 5s, [&] { return conns_.empty(); });
  }
  workers_.Stop();
  for (auto& l : loops_) {
    l->work.reset();
    l->io.stop();
  }
  for (auto& l : loops_) {
    if (l->thread.joinable()) l->thread.join();
  }
  {
    std::lock_guard lock(mu_);
    conns_.clear();
  }
  acceptor_.reset();
  accept_retry_.reset();
  sweep_.reset();
  loops_.clear();
}

Result<ossl::Ptr<SSL_CTX>> ServerImpl::BuildTLS() const {
  const ServerTLS& t = *opts.tls;
  ossl::Ptr<SSL_CTX> owned(SSL_CTX_new(TLS_server_method()));
  if (!owned) return ossl::LastError("http: TLS context");
  SSL_CTX* ctx = owned.get();
  SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
  SSL_CTX_set_options(ctx, SSL_OP_NO_RENEGOTIATION | SSL_OP_IGNORE_UNEXPECTED_EOF | SSL_OP_CIPHER_SERVER_PREFERENCE);
  SSL_CTX_set_mode(ctx, SSL_MODE_RELEASE_BUFFERS | SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  static const unsigned char kSessionContext[] = "quarnel-http";
  SSL_CTX_set_session_id_context(ctx, kSessionContext, sizeof kSessionContext - 1);
  if (Error err = UseCertificate(ctx, t.certificate)) return Errorf("http: server certificate: %w", err);
  if (t.client_auth == ClientAuth::kRequireAndVerify) {
    if (t.client_cas.empty()) return Error::New("http: client certificates required but no authority given");
    if (Error err = TrustPool(ctx, t.client_cas, true)) return err;
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
  }
  return owned;
}

void ServerImpl::StartLoops() {
  int n = std::max(1, opts.io_threads);
  for (int i = 0; i < n; ++i) {
    auto l = std::make_unique<Loop>();
    l->work.emplace(l->io.get_executor());
    Loop* raw = l.get();
    l->thread = std::thread([raw] { raw->io.run(); });
    loops_.push_back(std::move(l));
  }
}

Error ServerImpl::Listen() {
  std::lock_guard lock(mu_);
  if (closed_) return ErrServerClosed;
  if (listening_) return Error();
  if (opts.tls && !ssl_ctx) {
    auto ctx = BuildTLS();
    if (!ctx.ok()) return ctx.error();
    ssl_ctx = std::move(*ctx);
  }
  if (opts.listen_fd >= 0) {
    if (loops_.empty()) StartLoops();
    acceptor_.emplace(loops_[0]->io);
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    error_code ec;
    if (::getsockname(opts.listen_fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) {
      ec = error_code(errno, boost::system::system_category());
    } else {
      acceptor_->assign(ss.ss_family == AF_INET6 ? tcp::v6() : tcp::v4(), opts.listen_fd, ec);
    }
    if (ec) {
      acceptor_.reset();
      return Errorf("http: listen tcp %s: %s", opts.addr, ec.message());
    }
  } else {
    auto ep = ResolveListen(opts.addr);
    if (!ep.ok()) return ep.error();
    if (loops_.empty()) StartLoops();
    acceptor_.emplace(loops_[0]->io);
    if (error_code ec = OpenAcceptor(*acceptor_, *ep)) {
      acceptor_.reset();
      return Errorf("http: listen tcp %s: %s", opts.addr, ec.message());
    }
  }
  error_code ec;
  addr_ = EndpointText(acceptor_->local_endpoint(ec));
  listening_ = true;
  return Error();
}

std::string ServerImpl::Addr() const {
  std::lock_guard lock(mu_);
  return addr_;
}

Error ServerImpl::Serve() {
  if (Error err = Listen()) return err;
  std::unique_lock lock(mu_);
  if (serving_) return Error::New("http: Serve called twice");
  serving_ = true;
  net::post(loops_[0]->io, [this] { Accept(); });
  cv_.wait(lock, [&] { return closed_; });
  return ErrServerClosed;
}

void ServerImpl::Accept() {
  {
    std::lock_guard lock(mu_);
    if (closed_ || !acceptor_) return;
  }
  Loop& target = *loops_[next_loop_++ % loops_.size()];
  acceptor_->async_accept(target.io, [this](error_code ec, tcp::socket sock) {
    if (ec == net::error::operation_aborted) return;
    if (ec) {
      // Out of descriptors and the like: back off instead of spinning.
      accept_delay_ = std::min<std::chrono::milliseconds>(std::max(accept_delay_ * 2, 5ms), 1s);
      log->Warn("http: accept", {{"err", ec.message()}, {"retry", accept_delay_}});
      accept_retry_.emplace(loops_[0]->io, accept_delay_);
      accept_retry_->async_wait([this](error_code e) {
        if (!e) Accept();
      });
      return;
    }
    accept_delay_ = 0ms;
    const std::string addr = ClientAddress(sock);
    ConnShares::Admission in = books_.Admit(addr, std::chrono::steady_clock::now());
    for (auto& close : in.evicted) close();
    if (in.pressed) NoteBound(*in.pressed, in.ticket == nullptr, addr);
    if (!in.ticket) {
      RefuseConnection(std::move(sock));
      Accept();
      return;
    }
    error_code ignored;
    sock.set_option(tcp::no_delay(true), ignored);
    sock.non_blocking(true, ignored);
    std::shared_ptr<ConnCommon> conn;
    if (opts.tls) {
      conn = std::make_shared<Conn<TlsSocket>>(this, std::move(sock), ssl_ctx.get(), true);
    } else {
      conn = std::make_shared<Conn<tcp::socket>>(this, std::move(sock));
    }
    // As the ConnCommon it is: the books' closer casts back to that.
    in.ticket->Own(std::weak_ptr<ConnCommon>(conn));
    conn->Admitted(std::move(in.ticket), in.crowded);
    Register(conn);
    conn->Post([conn] { conn->Start(); });
    if (in.crowded) ArmSweep();
    Accept();
  });
}

void ServerImpl::CloseToMakeRoom(std::shared_ptr<void> owner) {
  auto c = std::static_pointer_cast<ConnCommon>(std::move(owner));
  c->Post([c] { c->Close(); });
}

bool ServerImpl::AuthenticatesClients() const {
  return opts.tls && opts.tls->client_auth == ClientAuth::kRequireAndVerify;
}

void ServerImpl::RefuseConnection(tcp::socket sock) {
  error_code ec;
  sock.non_blocking(true, ec);
  char sink[4096];
  for (int i = 0; i < 16 && !ec; ++i) {
    if (sock.read_some(net::buffer(sink), ec) == 0) break;
  }
  sock.shutdown(tcp::socket::shutdown_both, ec);
  sock.close(ec);
}

void ServerImpl::NoteBound(ConnShares::Bound bound, bool refused, const std::string& addr) {
  const size_t kind = static_cast<size_t>(bound);
  uint64_t& count = pressed_[kind][refused];
  count++;
  auto now = std::chrono::steady_clock::now();
  auto& logged = pressed_logged_[kind][refused];
  if (logged && now - *logged < 10s) return;
  logged = now;
  // By bound, in the order of ConnShares::Bound.
  const struct {
    const char* what;
    size_t limit;
    bool names_client;
  } said[ConnShares::kBounds] = {
      {"http: too many connections from one address", opts.max_connections_per_addr, true},
      {"http: too many handshaking connections from one address", opts.max_handshaking_per_addr, true},
      {"http: too many connections from one network", opts.max_connections_per_net, true},
      {"http: handshaking connections at their bound", opts.max_handshaking, false},
      {"http: connection limit reached", max_conns_, false},
  };
  std::string what = said[kind].what;
  const size_t limit = said[kind].limit;
  const bool names_client = said[kind].names_client;
  what += refused ? ", refusing connections" : ", closing the oldest waiting connections of the heaviest clients";
  const char* counted = refused ? "refused" : "closed";
  if (names_client) {
    log->Warn(what, {{"addr", Addr()}, {"client", addr}, {"limit", limit}, {counted, count}});
  } else {
    log->Warn(what, {{"addr", Addr()}, {"limit", limit}, {counted, count}});
  }
  count = 0;
}

void ServerImpl::ArmSweep() {
  if (sweep_ || (opts.busy_handshake_timeout.count() <= 0 && opts.busy_idle_timeout.count() <= 0)) return;
  std::optional<std::chrono::steady_clock::time_point> next =
      books_.NextOverdue(opts.busy_handshake_timeout, opts.busy_idle_timeout);
  if (!next) return;
  // Sweeps are batched a little: a crowd of connections that began to wait
  // at once goes in one pass.
  sweep_.emplace(loops_[0]->io, std::max(*next, std::chrono::steady_clock::now() + 20ms));
  sweep_->async_wait([this](error_code ec) {
    if (ec) return;
    Sweep();
  });
}

void ServerImpl::Sweep() {
  sweep_.reset();
  {
    std::lock_guard lock(mu_);
    if (closed_) return;
  }
  for (auto& close :
       books_.TakeOverdue(std::chrono::steady_clock::now(), opts.busy_handshake_timeout, opts.busy_idle_timeout)) {
    close();
  }
  ArmSweep();
}

void ServerImpl::RunOnWorker(std::function<void()> fn) {
  workers_.Submit([this, fn = std::move(fn)] {
    try {
      fn();
    } catch (const std::exception& e) {
      log->Error("http: posted work failed", {{"err", e.what()}});
    } catch (...) {
      log->Error("http: posted work failed");
    }
  });
}

void ServerImpl::Register(const std::shared_ptr<ConnCommon>& c) {
  bool late;
  {
    std::lock_guard lock(mu_);
    conns_.emplace(c.get(), c);
    late = closed_;
  }
  // Accepted while the server was closing: dropped before it starts.
  if (late) c->Post([c] { c->Close(); });
}

void ServerImpl::Unregister(ConnCommon* c) {
  std::shared_ptr<ConnCommon> last;  // released outside the lock
  {
    std::lock_guard lock(mu_);
    auto it = conns_.find(c);
    if (it == conns_.end()) return;
    last = std::move(it->second);
    conns_.erase(it);
  }
  cv_.notify_all();
}

bool ServerImpl::RunHandler(Exchange& ex) {
  try {
    opts.handler(ex.writer, ex.req);
  } catch (const std::exception& e) {
    log->Error("http: handler failed", {{"method", ex.req.Method()}, {"path", ex.req.Path()}, {"err", e.what()}});
    ex.HandlerThrew();
  } catch (...) {
    log->Error("http: handler failed", {{"method", ex.req.Method()}, {"path", ex.req.Path()}});
    ex.HandlerThrew();
  }
  if (ex.TakeMoveToWorker()) return true;
  if (!ex.Suspended()) ex.Finish();
  return false;
}

void ServerImpl::ForEachConn(void (ConnCommon::*op)()) {
  std::vector<std::shared_ptr<ConnCommon>> all;
  {
    std::lock_guard lock(mu_);
    for (auto& [p, c] : conns_) all.push_back(c);
  }
  for (auto& c : all) c->Post([c, op] { (c.get()->*op)(); });
}

// Refuses new connections from now on; those already open are left to the caller.
void ServerImpl::StopAccepting() {
  {
    std::lock_guard lock(mu_);
    closed_ = true;
    shutting_down = true;
    if (acceptor_) {
      net::post(loops_[0]->io, [this] {
        error_code ignored;
        if (acceptor_) acceptor_->close(ignored);
        if (accept_retry_) accept_retry_->cancel();
        if (sweep_) sweep_->cancel();
      });
    }
  }
  cv_.notify_all();
}

void ServerImpl::Close() {
  StopAccepting();
  ForEachConn(&ConnCommon::Close);
}

Error ServerImpl::Shutdown(const Context& ctx) {
  StopAccepting();
  ForEachConn(&ConnCommon::CloseIfIdle);
  std::unique_lock lock(mu_);
  while (!conns_.empty()) {
    if (ctx.Done()) return ctx.Err();
    cv_.wait_for(lock, 10ms);
  }
  return Error();
}

}  // namespace detail

Server::Server(ServerOptions options) : impl_(std::make_unique<detail::ServerImpl>(std::move(options))) {}
Server::~Server() = default;
Error Server::Listen() { return impl_->Listen(); }
std::string Server::Addr() const { return impl_->Addr(); }
Error Server::Serve() { return impl_->Serve(); }
Error Server::Shutdown(const Context& ctx) { return impl_->Shutdown(ctx); }
void Server::Close() { impl_->Close(); }

Result<int> ListenTCP(const std::string& addr) {
  auto ep = detail::ResolveEndpoint(addr);
  if (!ep.ok()) return ep.error();
  detail::net::io_context io;
  detail::tcp::acceptor acceptor(io);
  if (detail::error_code ec = detail::OpenAcceptor(acceptor, *ep)) return Error::New(ec.message());
  return acceptor.release();
}

}  // namespace quarnel::http
