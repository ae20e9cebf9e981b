#include "dovrin-db-server/wire/session.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <condition_variable>
#include <exception>
#include <mutex>

#include "base/format.h"
#include "base/log.h"
#include "base/random.h"
#include "dovrin-db-server/wire/scram.h"

namespace quarnel::dovrindb_server::wire {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using boost::system::error_code;

namespace {

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
constexpr size_t kReadChunk = 16384;
// A read buffer above this is given back once its large message is consumed.
constexpr size_t kKeepBufferBytes = size_t{1} << 20;
// Before authentication nothing legitimate is larger (SCRAM messages are
// a few hundred bytes); anything bigger is refused unread.
constexpr size_t kMaxUnauthenticatedBytes = size_t{16} << 10;
// Past this, the client is not reading; notifications are dropped rather
// than queued (one already queued tells it as much).
constexpr size_t kNoteOutboxLimit = size_t{1} << 20;
// Answers larger than this are written out before the next message is read.
constexpr size_t kPipelineLimit = size_t{1} << 20;
constexpr auto kLastWriteGrace = std::chrono::seconds(5);

thread_local int32_t t_session_pid = 0;
// The session whose engine call runs in place on this thread, holding its strand.
thread_local const Session* t_in_place = nullptr;
// How long a write in place waits for room before it looks at the stop flag again.
constexpr int kWritePollMillis = 50;
// After a query run in place, its thread waits this long for the session's
// next message before handing the socket back to the reactor: a client that
// sends again at once is then served with one wake-up instead of three.
constexpr int kNextMessageWaitMillis = 2;

// Writes from off what a plain socket takes without waiting, moving off
// on; false when the socket failed.
bool SendNow(int fd, std::string_view bytes, size_t& off) {
  while (off < bytes.size()) {
    ssize_t n = ::send(fd, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      off += size_t(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
  }
  return true;
}

int32_t RandomInt32() {
  uint8_t b[4];
  RandomBytes(b);
  return int32_t((uint32_t(b[0]) << 24) | (uint32_t(b[1]) << 16) | (uint32_t(b[2]) << 8) | b[3]);
}

std::string Remote(const tcp::socket& s) {
  error_code ec;
  auto ep = s.remote_endpoint(ec);
  if (ec) return "?";
  return ep.address().to_string() + ":" + std::to_string(ep.port());
}

// Runs fn through `post` (which hands a job to a worker) and resumes the
// awaiting coroutine on its own strand; an exception from fn is rethrown
// there. Not itself a coroutine, so fn is never a coroutine parameter.
template <class Post, class F>
auto OnWorker(Post post, F fn) {
  using R = decltype(fn());
  return asio::async_initiate<const asio::use_awaitable_t<>, void(std::exception_ptr, R)>(
      [post](auto handler, F work) mutable {
        auto h = std::make_shared<decltype(handler)>(std::move(handler));
        auto w = std::make_shared<F>(std::move(work));
        post([h, w] {
          std::exception_ptr failure;
          R result{};
          try {
            result = (*w)();
          } catch (...) {
            failure = std::current_exception();
          }
          auto ex = asio::get_associated_executor(*h);
          asio::dispatch(
              ex, [h, failure, result = std::move(result)]() mutable { std::move (*h)(failure, std::move(result)); });
        });
      },
      asio::use_awaitable, std::move(fn));
}

// Marks the worker thread as running a session's engine call.
class PidScope {
 public:
  explicit PidScope(int32_t pid) { t_session_pid = pid; }
  ~PidScope() { t_session_pid = 0; }
  PidScope(const PidScope&) = delete;
  PidScope& operator=(const PidScope&) = delete;
};

// An I/O thread claimed for one engine call run in place.
class InPlaceScope {
 public:
  InPlaceScope(SessionHost& host, const Session* session) : host_(host) { t_in_place = session; }
  ~InPlaceScope() {
    t_in_place = nullptr;
    host_.InPlaceDone();
  }
  InPlaceScope(const InPlaceScope&) = delete;
  InPlaceScope& operator=(const InPlaceScope&) = delete;

 private:
  SessionHost& host_;
};

// Hands jobs to the host's workers under the bound of `database`.
auto WorkerOf(SessionHost& host, std::string database) {
  return [&host, database = std::move(database)](std::function<void()> job) {
    host.RunOnWorker(database, std::move(job));
  };
}

}  // namespace

int32_t CurrentSessionPid() { return t_session_pid; }

// One query's answer on its way from the engine call to the socket. Rows
// are encoded as they come and sent in batches: from a worker, shipped to
// the session's strand; from a call in place (which holds the strand),
// written to the socket directly. Either way the call waits while the
// client has not taken what it was sent, so an answer costs a few batches
// of memory, not its whole size.
class StreamSink final : public ResultSink {
 public:
  StreamSink(std::weak_ptr<Session> session, asio::any_io_executor strand)
      : session_(std::move(session)), strand_(std::move(strand)) {}

  // Batches go straight to fd (a plain socket no other write is using).
  void WriteDirect(int fd) { direct_fd_ = fd; }
  // The socket failed under a direct write: the session must close.
  bool broken() const { return broken_; }

  void Columns(const std::vector<ColumnDesc>& columns) override {
    w_.RowDescription(columns);
    described_ = true;
  }
  bool Row(const std::vector<std::optional<std::string>>& cells) override {
    w_.DataRow(cells);
    return Ship();
  }
  void Done(StatementResult result) override {
    answered_ = true;
    if (result.empty_query) {
      w_.EmptyQueryResponse();
    } else {
      if (result.has_rows && !described_) {
        w_.RowDescription(result.columns);
        for (const auto& row : result.rows) w_.DataRow(row);
      }
      w_.CommandComplete(result.tag);
    }
    described_ = false;
    Ship();
  }
  StopReason stop() const override { return StopReason(stop_.load(std::memory_order_acquire)); }

  // Any thread; the first reason stays.
  void Stop(StopReason why) {
    int none = int(StopReason::kNone);
    stop_.compare_exchange_strong(none, int(why), std::memory_order_acq_rel);
    std::lock_guard lock(mu_);
    cv_.notify_all();
  }
  // On the strand: how many bytes wait for the socket now.
  void Queued(size_t unwritten) {
    std::lock_guard lock(mu_);
    queued_ = unwritten;
    cv_.notify_all();
  }
  // On the strand: a batch reached the session.
  void Arrived(size_t n) {
    std::lock_guard lock(mu_);
    in_transit_ -= n;
  }

  // Once the engine call returned: what is left to send.
  std::string TakeRest() { return unsent_ + w_.Take(); }
  bool answered() const { return answered_; }

 private:
  static constexpr size_t kBatchBytes = size_t{64} << 10;
  static constexpr size_t kHighWater = size_t{512} << 10;

  // Sends a full batch and waits for room; false when the statement must stop.
  bool Ship() {
    if (direct_fd_ >= 0) {
      if (w_.buffer().size() >= kBatchBytes && !broken_ && unsent_.empty()) SendDirect(w_.Take());
      return stop() == StopReason::kNone;
    }
    if (w_.buffer().size() >= kBatchBytes) {
      std::string bytes = w_.Take();
      size_t n = bytes.size();
      {
        std::lock_guard lock(mu_);
        in_transit_ += n;
      }
      asio::post(strand_, [weak = session_, bytes = std::move(bytes)]() mutable {
        if (auto s = weak.lock()) s->TakeBatch(std::move(bytes));
      });
      std::unique_lock lock(mu_);
      cv_.wait(lock, [this] { return stop() != StopReason::kNone || in_transit_ + queued_ <= kHighWater; });
    }
    return stop() == StopReason::kNone;
  }

  // Writes bytes, waiting for room while the statement may go on; what a
  // stop leaves unwritten stays for the session's own writes, so the client
  // still gets whole messages.
  void SendDirect(std::string bytes) {
    size_t off = 0;
    for (;;) {
      if (!SendNow(direct_fd_, bytes, off)) {
        broken_ = true;
        Stop(StopReason::kCancel);
        return;
      }
      if (off == bytes.size() || stop() != StopReason::kNone) break;
      pollfd p{direct_fd_, POLLOUT, 0};
      ::poll(&p, 1, kWritePollMillis);
    }
    unsent_ = bytes.substr(off);
  }

  const std::weak_ptr<Session> session_;
  const asio::any_io_executor strand_;
  BackendWriter w_;  // the engine call only
  int direct_fd_ = -1;
  bool broken_ = false;
  std::string unsent_;  // of a direct write that a stop cut short
  bool described_ = false;
  bool answered_ = false;
  std::atomic<int> stop_{int(StopReason::kNone)};
  std::mutex mu_;
  std::condition_variable cv_;
  size_t in_transit_ = 0;  // posted, not yet queued; guarded by mu_
  size_t queued_ = 0;      // queued on the session, not yet written; guarded by mu_
};

Session::Session(SessionHost& host, tcp::socket socket, uint64_t id)
    : host_(host),
      socket_(std::move(socket)),
      deadline_(socket_.get_executor()),
      flushed_(socket_.get_executor()),
      id_(id),
      pid_(int32_t(id % 0x7fffffff)),
      cancel_key_(RandomInt32()),
      remote_(Remote(socket_)) {}

Session::~Session() { host_.SessionEnded(id_); }

// The session is owned from the start, not only once Run first resumes on
// its I/O thread.
void Session::Start() { asio::co_spawn(socket_.get_executor(), Run(shared_from_this()), asio::detached); }

void Session::PostNotification(int32_t sender_pid) {
  // The session's own commit, made in place: this thread holds its strand.
  if (t_in_place == this) {
    DeliverNotification(sender_pid);
    return;
  }
  asio::post(socket_.get_executor(),
             [self = shared_from_this(), sender_pid] { self->DeliverNotification(sender_pid); });
}

void Session::StopRunning(StopReason why) {
  std::lock_guard lock(running_mu_);
  if (running_) running_->Stop(why);
}

void Session::StopIfOverdue(std::chrono::steady_clock::time_point now) {
  std::lock_guard lock(running_mu_);
  if (running_ && now >= running_deadline_) running_->Stop(StopReason::kTimeout);
}

void Session::PostTerminate() {
  ending_.store(true, std::memory_order_release);
  // A call in place holds the strand until it returns.
  StopRunning(StopReason::kCancel);
  asio::post(socket_.get_executor(), [self = shared_from_this()] {
    if (self->closed_) return;
    self->Fatal("57P01", "terminating connection due to administrator command");
    self->close_after_flush_ = true;
    if (!self->writing_) self->Close();
  });
}

void Session::PostClose() {
  ending_.store(true, std::memory_order_release);
  StopRunning(StopReason::kCancel);
  asio::post(socket_.get_executor(), [self = shared_from_this()] { self->Close(); });
}

void Session::PostCancel(int32_t key) {
  if (key != cancel_key_) {
    log::Warn("cancel request with a wrong key", {{"pid", pid_}});
    return;
  }
  StopRunning(StopReason::kCancel);
}

asio::awaitable<void> Session::Run(std::shared_ptr<Session> self) {
  error_code ec;
  socket_.set_option(tcp::no_delay(true), ec);
  socket_.set_option(asio::socket_base::keep_alive(true), ec);
  log::Info("connection accepted", {{"remote", remote_}, {"pid", pid_}});

  std::weak_ptr<Session> weak = self;
  deadline_.expires_after(host_.options().startup_timeout);
  deadline_.async_wait([weak](const error_code& ec) {
    auto s = weak.lock();
    if (ec || !s || s->ready()) return;
    log::Warn("startup timed out", {{"remote", s->remote_}});
    s->Close();
  });

  try {
    // co_await is kept out of && and || (GCC 12 coroutine bugs around temporaries).
    bool ok = co_await Startup();
    if (ok) ok = co_await Authenticate();
    if (ok) co_await Serve();
    // A last FATAL goes out unless the client stops reading.
    deadline_.expires_after(kLastWriteGrace);
    deadline_.async_wait([weak](const error_code& ec) {
      if (auto s = weak.lock(); s && !ec) s->Close();
    });
    co_await Flush();
  } catch (const std::exception& e) {
    log::Error("connection failed", {{"remote", remote_}, {"err", e.what()}});
  }
  Close();
  log::Info("connection closed", {{"remote", remote_}, {"pid", pid_}});
}

asio::awaitable<bool> Session::ReadMore(size_t want) {
  if (closed_) co_return false;
  if (rpos_ > 0) {
    rbuf_.erase(0, rpos_);
    rpos_ = 0;
  }
  size_t have = rbuf_.size();
  // Room grows with what has arrived, never with what a header claims: a
  // declared length costs memory only once its bytes come.
  if (have < kReadChunk && rbuf_.capacity() > kKeepBufferBytes) rbuf_.shrink_to_fit();
  size_t chunk = std::max(kReadChunk, std::min(want > have ? want - have : 0, have));
  rbuf_.resize(have + chunk);
  if (!tls_ && awaiting_next_) {
    awaiting_next_ = false;
    if (std::optional<size_t> n = ReadNow(rbuf_.data() + have, chunk)) {
      rbuf_.resize(have + *n);
      co_return *n > 0;
    }
  }
  auto buf = asio::buffer(rbuf_.data() + have, chunk);
  error_code ec;
  size_t n = 0;
  if (tls_) {
    std::tie(ec, n) = co_await tls_->async_read_some(buf, kTuple);
  } else {
    std::tie(ec, n) = co_await socket_.async_read_some(buf, kTuple);
  }
  rbuf_.resize(have + n);
  co_return !ec && n > 0;
}

std::optional<size_t> Session::ReadNow(char* into, size_t room) {
  if (!host_.TryInPlace()) return std::nullopt;
  int fd = socket_.native_handle();
  pollfd p{fd, POLLIN, 0};
  ssize_t n = -1;
  if (::poll(&p, 1, kNextMessageWaitMillis) > 0) n = ::recv(fd, into, room, MSG_DONTWAIT);
  host_.InPlaceDone();
  // Nothing yet, or a failure: the reactor's read waits for it or reports it.
  if (n < 0) return std::nullopt;
  awaiting_next_ = n > 0;
  return size_t(n);
}

asio::awaitable<std::optional<StartupFrame>> Session::NextStartup() {
  rpos_ += pending_consume_;
  pending_consume_ = 0;
  for (;;) {
    StartupFrame f = DecodeStartup(std::string_view(rbuf_).substr(rpos_));
    if (f.status == FrameStatus::kReady) {
      pending_consume_ = f.size;
      co_return f;
    }
    if (f.status == FrameStatus::kInvalid) {
      Fatal("08P01", "invalid startup packet: " + f.err.message());
      co_return std::nullopt;
    }
    if (!co_await ReadMore(std::max<size_t>(f.size, 4))) co_return std::nullopt;
  }
}

asio::awaitable<std::optional<Frame>> Session::NextMessage(size_t max_bytes) {
  rpos_ += pending_consume_;
  pending_consume_ = 0;
  for (;;) {
    Frame f = DecodeMessage(std::string_view(rbuf_).substr(rpos_), max_bytes);
    if (f.status == FrameStatus::kReady) {
      pending_consume_ = f.size;
      co_return f;
    }
    if (f.status == FrameStatus::kInvalid) {
      if (Is(f.err, ErrTooLarge)) {
        Fatal("54000", Format("message too large (limit %d bytes)", max_bytes));
      } else {
        Fatal("08P01", "invalid message length");
      }
      co_return std::nullopt;
    }
    if (!co_await ReadMore(std::max<size_t>(f.size, 5))) co_return std::nullopt;
  }
}

asio::awaitable<bool> Session::Startup() {
  bool ssl_asked = false, gss_asked = false;
  for (;;) {
    auto f = co_await NextStartup();
    if (!f) co_return false;
    switch (f->code) {
      case kSslRequestCode: {
        if (ssl_asked || tls_) {
          Fatal("08P01", "unexpected SSL request");
          co_return false;
        }
        ssl_asked = true;
        // Bytes sent before the answer would be read as if they had come
        // through TLS; refuse them.
        if (Buffered() > f->size) {
          Fatal("08P01", "received unencrypted data after SSL request");
          co_return false;
        }
        if (!host_.tls()) {
          Send("N");
          continue;
        }
        Send("S");
        if (!co_await Flush()) co_return false;
        rpos_ += pending_consume_;
        pending_consume_ = 0;
        tls_ = std::make_unique<asio::ssl::stream<tcp::socket&>>(socket_, *host_.tls());
        auto [ec] = co_await tls_->async_handshake(asio::ssl::stream_base::server, kTuple);
        if (ec) {
          log::Warn("tls handshake failed", {{"remote", remote_}, {"err", ec.message()}});
          co_return false;
        }
        continue;
      }
      case kGssEncRequestCode:
        if (gss_asked || tls_) {
          Fatal("08P01", "unexpected GSSAPI encryption request");
          co_return false;
        }
        gss_asked = true;
        if (Buffered() > f->size) {
          Fatal("08P01", "received unencrypted data after GSSAPI encryption request");
          co_return false;
        }
        Send("N");
        continue;
      case kCancelRequestCode: {
        // Answered with nothing, as the protocol has it: the caller learns
        // neither whether the key was right nor whether anything ran.
        BodyReader r(f->body);
        auto pid = r.Int32();
        auto key = r.Int32();
        if (pid.ok() && key.ok() && r.AtEnd()) host_.Cancel(*pid, *key);
        co_return false;
      }
      default:
        break;
    }
    if ((f->code >> 16) != 3) {
      Fatal("0A000",
            Format("unsupported frontend protocol %d.%d: server supports 3.0", f->code >> 16, f->code & 0xffff));
      co_return false;
    }
    auto params = ParseStartupParams(f->body);
    if (!params.ok()) {
      Fatal("08P01", "invalid startup packet layout");
      co_return false;
    }
    auto user = params->find("user");
    if (user == params->end() || user->second.empty()) {
      Fatal("28000", "no user name specified in startup packet");
      co_return false;
    }
    state_.login = user->second;
    auto db = params->find("database");
    state_.database = db == params->end() || db->second.empty() ? state_.login : db->second;
    co_return true;
  }
}

asio::awaitable<bool> Session::Authenticate() {
  Engine& engine = host_.engine();
  std::string login = state_.login;
  // Work for the pool is built as a named object first: GCC 12 destroys a
  // lambda temporary inside a co_await expression twice.
  auto lookup = [&engine, login] { return engine.Verifier(login); };
  auto verifier = co_await OnWorker(WorkerOf(host_, ""), std::move(lookup));
  ScramExchange scram(std::move(verifier), login, host_.secret());

  BackendWriter w;
  w.AuthenticationSasl({std::string(kScramMechanism)});
  Send(w.Take());

  auto first = co_await NextMessage(kMaxUnauthenticatedBytes);
  if (!first) co_return false;
  if (first->type == 'X') co_return false;  // a client without a password gives up here
  if (first->type != 'p') {
    Fatal("08P01", Format("expected SASL response, got message type %d", int(first->type)));
    co_return false;
  }
  auto initial = ParseSaslInitial(first->body);
  if (!initial.ok()) {
    Fatal("08P01", "malformed SASL initial response");
    co_return false;
  }
  if (initial->mechanism != kScramMechanism) {
    Fatal("28000", "client selected an invalid SASL authentication mechanism");
    co_return false;
  }
  auto server_first = scram.ClientFirst(initial->data);
  if (!server_first.ok()) {
    Fatal("08P01", "malformed SCRAM message");
    co_return false;
  }
  w.AuthenticationSaslContinue(*server_first);
  Send(w.Take());

  auto final_msg = co_await NextMessage(kMaxUnauthenticatedBytes);
  if (!final_msg) co_return false;
  if (final_msg->type == 'X') co_return false;
  if (final_msg->type != 'p') {
    Fatal("08P01", Format("expected SASL response, got message type %d", int(final_msg->type)));
    co_return false;
  }
  auto server_final = scram.ClientFinal(final_msg->body);
  if (!server_final.ok()) {
    if (Is(server_final.error(), ErrScramAuthFailed)) {
      log::Warn("authentication failed", {{"remote", remote_}, {"user", login}});
      Fatal("28P01", Format("password authentication failed for user %q", login));
    } else {
      Fatal("08P01", "malformed SCRAM message");
    }
    co_return false;
  }
  w.AuthenticationSaslFinal(*server_final);
  w.AuthenticationOk();

  std::string database = state_.database;
  struct Access {
    std::optional<SqlError> err;
    bool admin = false;
  };
  auto authorize = [&engine, login, database] {
    Access a;
    a.err = engine.Authorize(login, database, a.admin);
    return a;
  };
  Access access = co_await OnWorker(WorkerOf(host_, ""), std::move(authorize));
  if (access.err) {
    Send(w.Take());
    Fatal(access.err->sqlstate.empty() ? "42501" : access.err->sqlstate, access.err->message);
    log::Warn("session refused", {{"remote", remote_}, {"user", login}, {"database", database}});
    co_return false;
  }
  state_.id = id_;
  state_.admin = access.admin;

  const std::string& version = host_.options().version_report;
  w.ParameterStatus("server_version", "15.0 (dovrin-db " + version + ")");
  w.ParameterStatus("dovrin_db_version", version);
  w.ParameterStatus("server_encoding", "UTF8");
  w.ParameterStatus("client_encoding", "UTF8");
  w.ParameterStatus("standard_conforming_strings", "on");
  w.ParameterStatus("DateStyle", "ISO");
  w.ParameterStatus("integer_datetimes", "on");
  w.BackendKeyData(pid_, cancel_key_);
  w.ReadyForQuery('I');
  Send(w.Take());

  database_ = database;
  ready_.store(true, std::memory_order_release);
  deadline_.cancel();
  log::Info("session started",
            {{"remote", remote_}, {"pid", pid_}, {"user", login}, {"database", database}, {"tls", tls_ != nullptr}});
  co_return true;
}

asio::awaitable<void> Session::Serve() {
  bool skip_until_sync = false;  // after an extended-protocol message, as the protocol asks
  for (;;) {
    if (outbox_.size() + inflight_.size() > kPipelineLimit) {
      if (!co_await Flush()) co_return;
    }
    auto m = co_await NextMessage(kMaxMessageBytes);
    if (!m) co_return;
    BackendWriter w;
    switch (m->type) {
      case 'Q': {
        if (skip_until_sync) continue;
        BodyReader r(m->body);
        auto sql = r.CString();
        if (!sql.ok() || !r.AtEnd()) {
          Fatal("08P01", "invalid query message");
          co_return;
        }
        co_await RunQuery(*sql);
        continue;
      }
      case 'X':
        co_return;
      case 'P':
      case 'B':
      case 'D':
      case 'E':
      case 'C':
        if (!skip_until_sync) {
          w.ErrorResponse({"ERROR", "0A000", "the extended query protocol is not supported; use simple queries"});
          Send(w.Take());
          skip_until_sync = true;
        }
        continue;
      case 'S':
        skip_until_sync = false;
        w.ReadyForQuery('I');
        Send(w.Take());
        continue;
      case 'F':
        if (skip_until_sync) continue;
        w.ErrorResponse({"ERROR", "0A000", "function calls are not supported"});
        w.ReadyForQuery('I');
        Send(w.Take());
        continue;
      case 'H':
      case 'd':
      case 'c':
      case 'f':
        continue;
      default:
        Fatal("08P01", Format("invalid frontend message type %d", int(m->type)));
        co_return;
    }
  }
}

asio::awaitable<void> Session::RunQuery(std::string_view sql) {
  busy_ = true;
  auto sink = std::make_shared<StreamSink>(weak_from_this(), socket_.get_executor());
  sink_ = sink;
  {
    auto limit = host_.options().statement_timeout;
    std::lock_guard lock(running_mu_);
    running_ = sink;
    running_deadline_ =
        limit.count() > 0 ? std::chrono::steady_clock::now() + limit : std::chrono::steady_clock::time_point::max();
  }
  Engine& engine = host_.engine();
  SessionState* state = &state_;
  int32_t pid = pid_;
  struct Answer {
    std::optional<SqlError> error;
    std::string rest;  // encoded, not yet shipped
    bool answered = false;
  };
  Answer answer;
  try {
    // The message buffer is not touched until this call returns, so the
    // view stays valid on the worker.
    auto execute = [&engine, state, sql, pid, sink] {
      Answer a;
      // Stopped while it waited for a worker: cancelled, timed out or closed.
      if (StopReason why = sink->stop(); why != StopReason::kNone) {
        a.error = StoppedError(why);
        return a;
      }
      PidScope scope(pid);
      a.error = engine.Run(*state, sql, *sink);
      a.rest = sink->TakeRest();
      a.answered = sink->answered();
      return a;
    };
    // In place when the session has its I/O thread to itself: a hand-off
    // to a worker and back costs more than a commit's work. A TLS stream
    // or a write in flight cannot be written from inside the call.
    if (!tls_ && !writing_ && outbox_.empty() && host_.TryInPlace()) {
      InPlaceScope scope(host_, this);
      sink->WriteDirect(socket_.native_handle());
      answer = execute();
      awaiting_next_ = true;
    } else {
      answer = co_await OnWorker(WorkerOf(host_, database_), std::move(execute));
    }
  } catch (const std::exception& e) {
    log::Error("query failed", {{"pid", pid_}, {"err", e.what()}});
    answer = Answer{};
    answer.error = SqlError{"XX000", "internal error"};
  }
  sink_.reset();
  {
    std::lock_guard lock(running_mu_);
    running_.reset();
  }
  listening_.store(state_.listening.count("x_data") > 0, std::memory_order_release);
  BackendWriter w;
  w.buffer() = std::move(answer.rest);
  if (answer.error) {
    w.ErrorResponse({"ERROR", answer.error->sqlstate, answer.error->message});
  } else if (!answer.answered) {
    w.EmptyQueryResponse();
  }
  w.buffer() += held_notes_;
  w.ReadyForQuery('I');
  held_notes_.clear();
  held_senders_.clear();
  busy_ = false;
  if (sink->broken()) {
    Close();
    co_return;
  }
  Send(w.Take());
}

void Session::TakeBatch(std::string bytes) {
  size_t n = bytes.size();
  Send(std::move(bytes));
  if (sink_) {
    sink_->Arrived(n);
    sink_->Queued(Unwritten());
  }
}

void Session::DeliverNotification(int32_t sender_pid) {
  if (closed_) return;
  BackendWriter w;
  w.NotificationResponse(sender_pid, "x_data", "");
  if (busy_) {
    if (held_senders_.insert(sender_pid).second) held_notes_ += w.Take();
    return;
  }
  if (outbox_.size() > kNoteOutboxLimit) return;
  Send(w.Take());
}

void Session::Send(std::string bytes) {
  if (closed_ || bytes.empty()) return;
  outbox_ += bytes;
  if (!writing_) StartWrite();
}

void Session::Fatal(std::string_view sqlstate, std::string_view message) {
  BackendWriter w;
  w.ErrorResponse({"FATAL", std::string(sqlstate), std::string(message)});
  Send(w.Take());
}

void Session::StartWrite() {
  // What a plain socket takes at once needs no completion to wait for.
  if (!tls_) {
    size_t off = 0;
    bool ok = SendNow(socket_.native_handle(), outbox_, off);
    outbox_.erase(0, off);
    if (ok && outbox_.empty()) {
      Drained();
      return;
    }
    // The asynchronous write takes the rest, and reports a failure.
  }
  writing_ = true;
  inflight_.swap(outbox_);
  outbox_.clear();
  auto done = [self = shared_from_this()](const error_code& ec, size_t) { self->OnWritten(ec); };
  if (tls_) {
    asio::async_write(*tls_, asio::buffer(inflight_), done);
  } else {
    asio::async_write(socket_, asio::buffer(inflight_), done);
  }
}

void Session::OnWritten(const error_code& ec) {
  writing_ = false;
  inflight_.clear();
  if (sink_) sink_->Queued(outbox_.size());
  if (ec) {
    Close();
    return;
  }
  if (!outbox_.empty() && !closed_) {
    StartWrite();
    return;
  }
  Drained();
}

void Session::Drained() {
  flushed_.cancel();
  if (close_after_flush_) Close();
}

asio::awaitable<bool> Session::Flush() {
  while (!closed_ && (writing_ || !outbox_.empty())) {
    flushed_.expires_at(asio::steady_timer::time_point::max());
    co_await flushed_.async_wait(kTuple);
  }
  co_return !closed_;
}

void Session::Close() {
  if (closed_) return;
  closed_ = true;
  ending_.store(true, std::memory_order_release);
  if (sink_) sink_->Stop(StopReason::kCancel);
  error_code ec;
  socket_.shutdown(tcp::socket::shutdown_both, ec);
  socket_.close(ec);
  deadline_.cancel();
  flushed_.cancel();
}

}  // namespace quarnel::dovrindb_server::wire
