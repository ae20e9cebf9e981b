// A fixed set of connections to one database, dialled with one Config, lent
// out one caller at a time: a Lease holds a connection until it goes, and a
// caller waits for a free one under its Context. Each connection keeps its
// own serialisation and reconnection, so a broken one is mended by its next
// statement. Waiters are served in arrival order. Thread-safe; a thread holds at most one lease of a pool at a
// time, so an exhausted pool cannot deadlock a holder waiting for a second.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "dovrin-db-clients/dovrindb.h"

namespace quarnel::dovrindb {

inline const Error ErrPoolClosed = Error::New("dovrindb: connection pool closed", ErrorKind::kUnavailable);
// Asking for a second connection while holding one could wait for ever once
// every connection is held by such a caller; it is refused instead.
inline const Error ErrNestedLease =
    Error::New("dovrindb: this thread already holds a connection of the pool", ErrorKind::kInternal);

class Pool {
 public:
  class Lease {
   public:
    Lease(Lease&& other) noexcept : pool_(other.pool_), conn_(other.conn_) { other.pool_ = nullptr; }
    Lease& operator=(Lease&&) = delete;
    Lease(const Lease&) = delete;
    ~Lease();
    Conn& operator*() const { return *conn_; }
    Conn* operator->() const { return conn_; }

   private:
    friend class Pool;
    Lease(Pool* pool, Conn* conn) : pool_(pool), conn_(conn) {}
    Pool* pool_;  // null once moved from
    Conn* conn_;
  };

  // Dials `size` connections (at least one) with cfg, one after another;
  // the first failure closes those already made and is returned.
  static Result<std::unique_ptr<Pool>> Open(const Context& ctx, const Config& cfg, int size);
  ~Pool();
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;

  // A free connection, waiting for one until ctx ends (its error then).
  Result<Lease> Acquire(const Context& ctx);

  // The first connection, shared with whoever leases it (connections are
  // serialised, so that is safe), for callers that predate the pool.
  Conn& first() const { return *conns_.front(); }
  // Every connection, for reading the server's version and similar.
  size_t size() const { return conns_.size(); }
  // Connections not lent out now.
  size_t idle() const;

  // Closes every connection (statements in flight fail) and wakes waiters,
  // who get ErrPoolClosed; leases still held stay valid objects.
  void Close();

 private:
  Pool() = default;
  void giveBack(Conn* c);

  // A caller waiting for a connection, on its own stack; guarded by mu_.
  struct Waiter {
    Conn* given = nullptr;  // lent to it by giveBack
    std::condition_variable wake;
  };

  std::vector<std::unique_ptr<Conn>> conns_;  // fixed after Open
  mutable std::mutex mu_;
  std::vector<Conn*> free_;      // guarded by mu_; empty while anyone waits
  std::deque<Waiter*> waiters_;  // guarded by mu_, in arrival order
  bool closed_ = false;          // guarded by mu_
};

}  // namespace quarnel::dovrindb
