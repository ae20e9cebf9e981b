// One client connection: startup and TLS negotiation, SCRAM authentication,
// then the simple query loop. Everything a session does runs on its strand;
// the Post* methods are the only entry points from other threads. Sessions
// are shared_ptr-owned by their own pending operations.
#pragma once

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>

#include "dovrin-db-server/engine.h"
#include "dovrin-db-server/wire/protocol.h"
#include "dovrin-db-server/wire/server.h"

namespace quarnel::dovrindb_server::wire {

class Session;
class StreamSink;

// The backend pid of the session whose engine call runs on this thread, or 0
// (the engine's own background work).
int32_t CurrentSessionPid();

// What a session needs of its server, which outlives every session.
class SessionHost {
 public:
  virtual ~SessionHost() = default;
  virtual Engine& engine() = 0;
  virtual const ServerOptions& options() const = 0;
  virtual boost::asio::ssl::context* tls() = 0;  // null without TLS
  // Runs job on a worker; jobs of one database (non-empty) run at most
  // options().database_workers at a time, the rest wait their turn.
  virtual void RunOnWorker(const std::string& database, std::function<void()> job) = 0;
  // Claims the calling I/O thread for one engine call (or a short wait for
  // the next message) run in place; false when other sessions there would
  // wait for it. Each claim ends with InPlaceDone.
  virtual bool TryInPlace() = 0;
  virtual void InPlaceDone() = 0;
  virtual std::string_view secret() const = 0;  // derives stand-in salts, never sent
  // A CancelRequest: stops the statement in flight of the session with that
  // backend pid, when the key is that session's.
  virtual void Cancel(int32_t pid, int32_t key) = 0;
  virtual void SessionEnded(uint64_t id) = 0;
};

class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(SessionHost& host, boost::asio::ip::tcp::socket socket, uint64_t id);
  ~Session();

  void Start();

  // Safe from any thread.
  void PostNotification(int32_t sender_pid);
  void PostTerminate();
  void PostClose();
  void PostCancel(int32_t key);
  // Stops the query in flight when it has run past the time limit.
  void StopIfOverdue(std::chrono::steady_clock::time_point now);

  uint64_t id() const { return id_; }
  int32_t pid() const { return pid_; }
  // Valid once ready() is true; never changes after.
  const std::string& database() const { return database_; }
  bool ready() const { return ready_.load(std::memory_order_acquire); }
  bool listening() const { return listening_.load(std::memory_order_acquire); }
  // Closed, or asked to close: no longer one of the server's live sessions.
  bool ending() const { return ending_.load(std::memory_order_acquire); }

 private:
  using Awaitable = boost::asio::awaitable<bool>;

  boost::asio::awaitable<void> Run(std::shared_ptr<Session> self);
  Awaitable Startup();
  Awaitable Authenticate();
  boost::asio::awaitable<void> Serve();
  boost::asio::awaitable<void> RunQuery(std::string_view sql);

  // The next packet or message, valid until the next call; nullopt when the
  // connection ended or broke the framing (a FATAL was then queued).
  boost::asio::awaitable<std::optional<StartupFrame>> NextStartup();
  boost::asio::awaitable<std::optional<Frame>> NextMessage(size_t max_bytes);
  // Reads at least once more; false on end of stream or error.
  Awaitable ReadMore(size_t want);
  size_t Buffered() const { return rbuf_.size() - rpos_; }
  // Waits briefly in place for bytes of a plain socket; the count read (0 at
  // the end of the stream), or nullopt to leave the read to the reactor.
  std::optional<size_t> ReadNow(char* into, size_t room);

  void Send(std::string bytes);
  size_t Unwritten() const { return outbox_.size() + inflight_.size(); }
  friend class StreamSink;
  void TakeBatch(std::string bytes);
  void Fatal(std::string_view sqlstate, std::string_view message);
  void StartWrite();
  void OnWritten(const boost::system::error_code& ec);
  // Everything queued is written.
  void Drained();
  // Waits until everything queued is written; false when the session closed.
  Awaitable Flush();
  void DeliverNotification(int32_t sender_pid);
  // Any thread: stops the statement in flight, if any.
  void StopRunning(StopReason why);
  void Close();

  SessionHost& host_;
  boost::asio::ip::tcp::socket socket_;
  std::unique_ptr<boost::asio::ssl::stream<boost::asio::ip::tcp::socket&>> tls_;
  boost::asio::steady_timer deadline_;  // closes the session: end of startup, then the last write
  boost::asio::steady_timer flushed_;   // cancelled whenever the outbox drains
  const uint64_t id_;
  const int32_t pid_;
  const int32_t cancel_key_;
  std::string remote_;

  std::string rbuf_;  // read buffer; bytes before rpos_ are consumed
  size_t rpos_ = 0;
  size_t pending_consume_ = 0;  // size of the message last handed out

  std::string outbox_;    // queued, not yet handed to the socket
  std::string inflight_;  // being written
  bool writing_ = false;
  bool closed_ = false;
  bool close_after_flush_ = false;
  bool busy_ = false;                 // a query is being answered
  bool awaiting_next_ = false;        // the last message came in place: wait for the next one so
  std::string held_notes_;            // notifications held until the answer is sent
  std::set<int32_t> held_senders_;    // one held note per sender is enough
  std::shared_ptr<StreamSink> sink_;  // the answer being streamed, while busy_
  std::mutex running_mu_;
  std::shared_ptr<StreamSink> running_;  // the same, for stops from other threads; guarded by running_mu_
  std::chrono::steady_clock::time_point running_deadline_;  // its time limit; guarded by running_mu_

  SessionState state_;  // touched only by the engine call in flight, or on the strand between calls
  std::string database_;
  std::atomic<bool> ready_{false};
  std::atomic<bool> listening_{false};
  std::atomic<bool> ending_{false};
};

}  // namespace quarnel::dovrindb_server::wire
