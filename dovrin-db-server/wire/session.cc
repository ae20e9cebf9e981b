#include "dovrin-db-server/wire/session.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <exception>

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
// Past this, the client is not reading; notifications are dropped rather
// than queued (one already queued tells it as much).
constexpr size_t kNoteOutboxLimit = size_t{1} << 20;
// Answers larger than this are written out before the next message is read.
constexpr size_t kPipelineLimit = size_t{1} << 20;
constexpr auto kLastWriteGrace = std::chrono::seconds(5);

thread_local int32_t t_session_pid = 0;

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

// Runs fn on the worker pool and resumes the awaiting coroutine on its own
// strand; an exception from fn is rethrown there. Not itself a coroutine, so
// fn is never a coroutine parameter.
template <class F>
auto OnWorker(asio::thread_pool& pool, F fn) {
  using R = decltype(fn());
  return asio::async_initiate<const asio::use_awaitable_t<>, void(std::exception_ptr, R)>(
      [&pool](auto handler, F work) {
        asio::post(pool, [handler = std::move(handler), work = std::move(work)]() mutable {
          std::exception_ptr failure;
          R result{};
          try {
            result = work();
          } catch (...) {
            failure = std::current_exception();
          }
          auto ex = asio::get_associated_executor(handler);
          asio::dispatch(ex, [handler = std::move(handler), failure, result = std::move(result)]() mutable {
            std::move(handler)(failure, std::move(result));
          });
        });
      },
      asio::use_awaitable, std::move(fn));
}

}  // namespace

int32_t CurrentSessionPid() { return t_session_pid; }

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

void Session::Start() { asio::co_spawn(socket_.get_executor(), Run(), asio::detached); }

void Session::PostNotification(int32_t sender_pid) {
  asio::post(socket_.get_executor(),
             [self = shared_from_this(), sender_pid] { self->DeliverNotification(sender_pid); });
}

void Session::PostTerminate() {
  asio::post(socket_.get_executor(), [self = shared_from_this()] {
    if (self->closed_) return;
    self->Fatal("57P01", "terminating connection due to administrator command");
    self->close_after_flush_ = true;
    if (!self->writing_) self->Close();
  });
}

void Session::PostClose() {
  asio::post(socket_.get_executor(), [self = shared_from_this()] { self->Close(); });
}

asio::awaitable<void> Session::Run() {
  auto self = shared_from_this();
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
  size_t chunk = std::max(want > have ? want - have : 0, kReadChunk);
  rbuf_.resize(have + chunk);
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

asio::awaitable<std::optional<Frame>> Session::NextMessage() {
  rpos_ += pending_consume_;
  pending_consume_ = 0;
  for (;;) {
    Frame f = DecodeMessage(std::string_view(rbuf_).substr(rpos_));
    if (f.status == FrameStatus::kReady) {
      pending_consume_ = f.size;
      co_return f;
    }
    if (f.status == FrameStatus::kInvalid) {
      if (Is(f.err, ErrTooLarge)) {
        Fatal("54000", Format("message too large (limit %d bytes)", kMaxMessageBytes));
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
      case kCancelRequestCode:
        co_return false;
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
  auto verifier = co_await OnWorker(host_.workers(), std::move(lookup));
  ScramExchange scram(std::move(verifier), login, host_.secret());

  BackendWriter w;
  w.AuthenticationSasl({std::string(kScramMechanism)});
  Send(w.Take());

  auto first = co_await NextMessage();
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

  auto final_msg = co_await NextMessage();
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
  Access access = co_await OnWorker(host_.workers(), std::move(authorize));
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
    auto m = co_await NextMessage();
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
  Engine& engine = host_.engine();
  SessionState* state = &state_;
  int32_t pid = pid_;
  QueryOutcome outcome;
  try {
    // The message buffer is not touched until this call returns, so the
    // view stays valid on the worker.
    auto execute = [&engine, state, sql, pid] {
      t_session_pid = pid;
      QueryOutcome out = engine.Execute(*state, sql);
      t_session_pid = 0;
      return out;
    };
    outcome = co_await OnWorker(host_.workers(), std::move(execute));
  } catch (const std::exception& e) {
    t_session_pid = 0;
    log::Error("query failed", {{"pid", pid_}, {"err", e.what()}});
    outcome = QueryOutcome{};
    outcome.error = SqlError{"XX000", "internal error"};
  }
  listening_.store(state_.listening.count("x_data") > 0, std::memory_order_release);
  BackendWriter w;
  w.Outcome(outcome);
  w.buffer() += held_notes_;
  w.ReadyForQuery('I');
  held_notes_.clear();
  held_senders_.clear();
  busy_ = false;
  Send(w.Take());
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
  if (ec) {
    Close();
    return;
  }
  if (!outbox_.empty() && !closed_) {
    StartWrite();
    return;
  }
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
  error_code ec;
  socket_.shutdown(tcp::socket::shutdown_both, ec);
  socket_.close(ec);
  deadline_.cancel();
  flushed_.cancel();
}

}  // namespace quarnel::dovrindb_server::wire
