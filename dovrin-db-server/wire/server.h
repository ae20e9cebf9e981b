// The network side of the dovrin-db server: accepts PostgreSQL protocol 3
// connections (optionally TLS), authenticates them with SCRAM-SHA-256, runs
// their simple queries on the Engine from a worker pool and delivers commit
// notifications. Connection I/O is asynchronous on I/O threads that each
// serve their own sessions; engine calls, which may block, run on the
// thread that read them or on the workers. The Engine must outlive the
// Server. Public methods are safe from any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "base/error.h"
#include "dovrin-db-server/engine.h"

namespace quarnel::dovrindb_server::wire {

inline constexpr std::string_view kServerVersion = "0.3.0";

struct ServerOptions {
  std::string listen = "127.0.0.1:5432";  // host:port; port 0 picks a free one
  std::string tls_cert_file;              // PEM; with tls_key_file enables TLS
  std::string tls_key_file;
  std::string version_report = std::string(kServerVersion);  // dovrin_db_version
  // I/O threads, each with the sessions it was given (the fewest first).
  // A plain connection alone on its thread runs its engine calls there, on
  // the thread that read the query; TLS and connections sharing a thread
  // use the workers. A write waits on its thread for the sync of its group.
  int io_threads = 64;
  int worker_threads = 64;
  // Engine calls of one database at once; 0 is three quarters of the
  // workers, so that one database's load leaves others workers to run on.
  int database_workers = 0;
  // A connection that has not finished authenticating by then is closed.
  std::chrono::milliseconds startup_timeout{10000};
  // Connections at once, authenticated or not; more are refused at once.
  int max_connections = 100;
  // A query (one Query message) still running after this fails with 57014;
  // zero: no limit.
  std::chrono::milliseconds statement_timeout{30000};
  // Derives the stand-in SCRAM salts of unknown logins; must stay the same
  // across restarts or the salts tell unknown logins from real ones. Empty:
  // a random one for this process (tests).
  std::string secret;
};

inline const Error ErrListen = Error::New("listen");

class Server {
 public:
  // Binds the listener and starts serving; registers itself with the
  // engine as its commit listener and session control.
  static Result<std::unique_ptr<Server>> Start(Engine& engine, const ServerOptions& opts);
  ~Server();

  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  uint16_t port() const;

  // Stops accepting, closes every session, waits for engine calls in flight
  // and stops the threads. Idempotent; the destructor calls it.
  void Shutdown();

  struct Impl;

 private:
  explicit Server(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace quarnel::dovrindb_server::wire
