#include "dovrin-db-server/wire/server.h"

#include <openssl/ssl.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "base/format.h"
#include "base/log.h"
#include "base/random.h"
#include "dovrin-db-server/wire/session.h"

namespace quarnel::dovrindb_server::wire {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using boost::system::error_code;

namespace {

constexpr auto kShutdownGrace = std::chrono::seconds(5);
// How often time limits are looked at, as a share of the limit: one timer
// for the server instead of one set and cancelled per query.
constexpr int kTimeLimitChecks = 10;
constexpr auto kMinTimeLimitTick = std::chrono::milliseconds(10);
constexpr auto kMaxTimeLimitTick = std::chrono::milliseconds(100);

Result<tcp::endpoint> ResolveListen(asio::io_context& io, const std::string& listen) {
  size_t colon = listen.rfind(':');
  if (colon == std::string::npos) return Errorf("listen %s: want host:port", listen);
  std::string host = listen.substr(0, colon);
  std::string port = listen.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  if (host.empty()) host = "0.0.0.0";
  char* end = nullptr;
  long p = std::strtol(port.c_str(), &end, 10);
  if (port.empty() || *end != '\0' || p < 0 || p > 65535) return Errorf("listen %s: bad port", listen);
  error_code ec;
  auto addr = asio::ip::make_address(host, ec);
  if (!ec) return tcp::endpoint(addr, uint16_t(p));
  tcp::resolver resolver(io);
  auto found = resolver.resolve(host, port, ec);
  if (ec || found.empty()) return Errorf("listen %s: %s", listen, ec ? ec.message() : "no address");
  return found.begin()->endpoint();
}

// One I/O thread with its own io_context: its sessions' reads, writes and
// engine calls in place never hand off to another thread. io is declared
// after the counts, so sessions that its end destroys still find them.
struct Shard {
  std::atomic<int> sessions{0};
  std::atomic<bool> in_place{false};  // its thread runs an engine call or waits for a message in place
  asio::io_context io{1};
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> guard;
  std::thread thread;
};

// The shard whose thread this is, or null.
thread_local Shard* t_shard = nullptr;

}  // namespace

struct Server::Impl final : SessionHost, SessionControl {
  Impl(Engine& e, ServerOptions o)
      : engine_(e), opts(std::move(o)), workers_(size_t(std::max(1, opts.worker_threads))) {
    secret_ = opts.secret.empty() ? randHex(32) : opts.secret;
    per_database_ = opts.database_workers > 0 ? opts.database_workers : std::max(1, opts.worker_threads * 3 / 4);
    for (int i = 0; i < std::max(1, opts.io_threads); i++) shards.push_back(std::make_unique<Shard>());
  }

  // Only a session alone on its thread may hold it: another one there would
  // wait for the whole call.
  bool TryInPlace() override {
    Shard* s = t_shard;
    if (!s || s->sessions.load(std::memory_order_acquire) != 1) return false;
    s->in_place.store(true, std::memory_order_release);
    return true;
  }
  void InPlaceDone() override {
    if (t_shard) t_shard->in_place.store(false, std::memory_order_release);
  }

  // The shard with the fewest sessions, one not held by a call in place
  // first; called on the accept strand only.
  Shard& PickShard() {
    Shard* best = nullptr;
    auto load = [](const Shard& s) {
      return std::pair(s.sessions.load(std::memory_order_acquire), s.in_place.load(std::memory_order_acquire));
    };
    for (auto& s : shards) {
      if (!best || load(*s) < load(*best)) best = s.get();
    }
    return *best;
  }

  Engine& engine() override { return engine_; }
  const ServerOptions& options() const override { return opts; }
  asio::ssl::context* tls() override { return tls_ ? &*tls_ : nullptr; }
  std::string_view secret() const override { return secret_; }

  void RunOnWorker(const std::string& database, std::function<void()> job) override {
    if (database.empty()) {
      asio::post(workers_, std::move(job));
      return;
    }
    std::lock_guard lock(work_mu_);
    DatabaseWork& d = work_[database];
    if (d.running >= per_database_) {
      d.waiting.push_back(std::move(job));
      return;
    }
    d.running++;
    PostBounded(database, std::move(job));
  }

  void Cancel(int32_t pid, int32_t key) override {
    for (auto& s : Live()) {
      if (s->pid() == pid) s->PostCancel(key);
    }
  }

  void SessionEnded(uint64_t id) override {
    std::lock_guard lock(mu);
    auto it = sessions.find(id);
    if (it == sessions.end()) return;
    it->second.shard->sessions.fetch_sub(1, std::memory_order_acq_rel);
    sessions.erase(it);
    if (sessions.empty()) drained.notify_all();
  }

  int TerminateSessions(uint64_t except_session, const std::string& database) override {
    int n = 0;
    for (auto& s : Live()) {
      if (s->id() == except_session) continue;
      if (!database.empty() && s->database() != database) continue;
      s->PostTerminate();
      n++;
    }
    return n;
  }

  // Runs job, then the next waiting job of its database, if any.
  void PostBounded(const std::string& database, std::function<void()> job) {
    asio::post(workers_, [this, database, job = std::move(job)] {
      job();
      std::function<void()> next;
      {
        std::lock_guard lock(work_mu_);
        DatabaseWork& d = work_[database];
        if (d.waiting.empty()) {
          if (--d.running == 0) work_.erase(database);
          return;
        }
        next = std::move(d.waiting.front());
        d.waiting.pop_front();
      }
      PostBounded(database, std::move(next));
    });
  }

  void TickTimeLimits() {
    auto period =
        std::clamp(std::chrono::duration_cast<std::chrono::milliseconds>(opts.statement_timeout) / kTimeLimitChecks,
                   std::chrono::milliseconds(kMinTimeLimitTick), std::chrono::milliseconds(kMaxTimeLimitTick));
    time_limits.expires_after(period);
    time_limits.async_wait([this](const error_code& ec) {
      if (ec || stopped) return;
      auto now = std::chrono::steady_clock::now();
      for (auto& s : Live()) s->StopIfOverdue(now);
      TickTimeLimits();
    });
  }

  void OnCommit(const std::string& database) {
    int32_t sender = CurrentSessionPid();
    for (auto& s : Live()) {
      if (s->listening() && s->database() == database) s->PostNotification(sender);
    }
  }

  // Authenticated sessions that are not ending, unless `all`.
  std::vector<std::shared_ptr<Session>> Live(bool all = false) {
    std::vector<std::shared_ptr<Session>> out;
    std::lock_guard lock(mu);
    out.reserve(sessions.size());
    for (auto& [id, entry] : sessions) {
      auto s = entry.session.lock();
      if (s && (all || (s->ready() && !s->ending()))) out.push_back(std::move(s));
    }
    return out;
  }

  Error Listen() {
    auto ep = ResolveListen(io, opts.listen);
    if (!ep.ok()) return ep.error();
    error_code ec;
    acceptor.open(ep->protocol(), ec);
    if (!ec) acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
    if (!ec) acceptor.bind(*ep, ec);
    if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) return Errorf("listen %s: %s", opts.listen, ec.message());
    return Error();
  }

  Error LoadTls() {
    if (opts.tls_cert_file.empty() && opts.tls_key_file.empty()) return Error();
    if (opts.tls_cert_file.empty() || opts.tls_key_file.empty()) {
      return Error::New("tls: both a certificate and a key are needed");
    }
    tls_.emplace(asio::ssl::context::tls_server);
    tls_->set_options(asio::ssl::context::default_workarounds | asio::ssl::context::no_sslv2 |
                      asio::ssl::context::no_sslv3 | asio::ssl::context::single_dh_use);
    SSL_CTX_set_min_proto_version(tls_->native_handle(), TLS1_2_VERSION);
    error_code ec;
    tls_->use_certificate_chain_file(opts.tls_cert_file, ec);
    if (ec) return Errorf("tls: certificate %s: %s", opts.tls_cert_file, ec.message());
    tls_->use_private_key_file(opts.tls_key_file, asio::ssl::context::pem, ec);
    if (ec) return Errorf("tls: key %s: %s", opts.tls_key_file, ec.message());
    if (SSL_CTX_check_private_key(tls_->native_handle()) != 1) {
      return Errorf("tls: key %s does not match the certificate", opts.tls_key_file);
    }
    return Error();
  }

  // The socket, moved to the shard that serves it from now on.
  Result<tcp::socket> MoveToShard(tcp::socket socket, Shard& shard) {
    error_code ec;
    auto protocol = socket.local_endpoint(ec).protocol();
    if (ec) return Errorf("%s", ec.message());
    tcp::socket moved(shard.io);  // before the release: a throw leaves the socket owned
    int fd = socket.release(ec);
    if (ec) return Errorf("%s", ec.message());
    moved.assign(protocol, fd, ec);
    if (ec) {
      ::close(fd);
      return Errorf("%s", ec.message());
    }
    return moved;
  }

  // Each shard's poller, made now rather than by its first session: made
  // then, it needs descriptors just when they may have run out.
  Error PrepareShards() {
    try {
      for (auto& s : shards) tcp::socket probe(s->io);
    } catch (const std::exception& e) {
      return Errorf("I/O threads: %s", std::string(e.what()));
    }
    return Error();
  }

  // Out of descriptors and the like: back off instead of spinning, longer
  // while it lasts.
  void AcceptLater(const std::string& why) {
    accept_delay_ = std::min(std::max(accept_delay_ * 2, std::chrono::milliseconds(10)), std::chrono::milliseconds(1000));
    log::Warn("accept failed", {{"err", why}, {"retry_ms", int64_t(accept_delay_.count())}});
    retry.expires_after(accept_delay_);
    retry.async_wait([this](const error_code& e) {
      if (!e) Accept();
    });
  }

  void Accept() {
    acceptor.async_accept([this](const error_code& ec, tcp::socket socket) {
      if (ec == asio::error::operation_aborted || !acceptor.is_open()) return;
      if (ec) return AcceptLater(ec.message());
      try {
        Admit(std::move(socket));
      } catch (const std::exception& e) {
        // Setting up this one session failed (a descriptor or memory ran
        // out): it alone is refused, and the socket closes with it.
        return AcceptLater(e.what());
      }
      accept_delay_ = std::chrono::milliseconds(0);
      Accept();
    });
  }

  void Admit(tcp::socket socket) {
    {
      bool full;
      {
        std::lock_guard lock(mu);
        full = sessions.size() >= size_t(std::max(1, opts.max_connections));
      }
      if (full) return Refuse(std::move(socket));
    }
    Shard& shard = PickShard();
    auto moved = MoveToShard(std::move(socket), shard);
    if (!moved.ok()) {
      log::Warn("accept failed", {{"err", moved.error().message()}});
      return;
    }
    auto s = std::make_shared<Session>(*this, std::move(*moved), next_id++);
    {
      std::lock_guard lock(mu);
      shard.sessions.fetch_add(1, std::memory_order_acq_rel);
      sessions[s->id()] = {s, &shard};
    }
    s->Start();
  }

  // Tells a connection over the cap why it ends, without reading from it.
  void Refuse(tcp::socket socket) {
    log::Warn("connection refused: too many connections", {{"max", opts.max_connections}});
    BackendWriter w;
    w.ErrorResponse({"FATAL", "53300", "sorry, too many clients already"});
    auto conn = std::make_shared<std::pair<tcp::socket, std::string>>(std::move(socket), w.Take());
    asio::async_write(conn->first, asio::buffer(conn->second), [conn](const error_code&, size_t) {
      error_code ec;
      conn->first.shutdown(tcp::socket::shutdown_both, ec);
      conn->first.close(ec);
    });
  }

  void Shutdown() {
    if (stopped.exchange(true)) return;
    asio::post(accept_strand, [this] {
      error_code ec;
      acceptor.close(ec);
      retry.cancel();
    });
    asio::post(time_limits.get_executor(), [this] { time_limits.cancel(); });
    for (auto& s : Live(true)) s->PostClose();
    {
      std::unique_lock lock(mu);
      drained.wait_for(lock, kShutdownGrace, [this] { return sessions.empty(); });
    }
    workers_.join();
    engine_.SetCommitListener(nullptr);
    engine_.SetSessionControl(nullptr);
    guard.reset();
    io.stop();
    if (control_thread.joinable()) control_thread.join();
    for (auto& s : shards) {
      s->guard.reset();
      s->io.stop();
      if (s->thread.joinable()) s->thread.join();
    }
  }

  Engine& engine_;
  ServerOptions opts;
  std::string secret_;

  std::mutex mu;  // guards sessions
  std::condition_variable drained;
  struct Entry {
    std::weak_ptr<Session> session;
    Shard* shard = nullptr;
  };
  std::map<uint64_t, Entry> sessions;  // every live session, authenticated or not
  std::atomic<uint64_t> next_id{1};
  std::atomic<bool> stopped{false};

  struct DatabaseWork {
    int running = 0;                            // jobs on the pool
    std::deque<std::function<void()>> waiting;  // in arrival order
  };
  int per_database_ = 1;
  std::mutex work_mu_;
  std::map<std::string, DatabaseWork> work_;  // guarded by work_mu_; databases with jobs only

  std::optional<asio::ssl::context> tls_;
  // Sessions live on the shards; the acceptor and the time limits on a
  // thread of their own, which engine calls never hold.
  std::vector<std::unique_ptr<Shard>> shards;
  asio::io_context io{1};
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> guard;
  std::thread control_thread;
  // The acceptor, its retry timer and the shutdown's close share a strand.
  asio::strand<asio::io_context::executor_type> accept_strand{asio::make_strand(io)};
  tcp::acceptor acceptor{accept_strand};
  asio::steady_timer retry{accept_strand};
  std::chrono::milliseconds accept_delay_{0};  // on accept_strand
  asio::steady_timer time_limits{asio::make_strand(io)};  // used on its own strand
  asio::thread_pool workers_;
};

Server::Server(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Server::~Server() { Shutdown(); }

Result<std::unique_ptr<Server>> Server::Start(Engine& engine, const ServerOptions& opts) {
  auto impl = std::make_unique<Impl>(engine, opts);
  if (Error err = impl->LoadTls()) return err;
  if (Error err = impl->PrepareShards()) return err;
  if (Error err = impl->Listen()) return err;
  Impl* p = impl.get();
  engine.SetCommitListener([p](const std::string& database) { p->OnCommit(database); });
  engine.SetSessionControl(p);
  p->guard.emplace(p->io.get_executor());
  p->control_thread = std::thread([p] { p->io.run(); });
  for (auto& s : p->shards) {
    Shard* shard = s.get();
    shard->guard.emplace(shard->io.get_executor());
    shard->thread = std::thread([shard] {
      t_shard = shard;
      shard->io.run();
    });
  }
  asio::post(p->accept_strand, [p] { p->Accept(); });
  if (opts.statement_timeout.count() > 0) asio::post(p->time_limits.get_executor(), [p] { p->TickTimeLimits(); });
  return std::unique_ptr<Server>(new Server(std::move(impl)));
}

uint16_t Server::port() const {
  error_code ec;
  auto ep = impl_->acceptor.local_endpoint(ec);
  return ec ? 0 : ep.port();
}

void Server::Shutdown() {
  if (impl_) impl_->Shutdown();
}

}  // namespace quarnel::dovrindb_server::wire
