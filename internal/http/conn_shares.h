// The books of one listener's connections, for a fair share of its cap: how
// many each client address and each network (a /24 of IPv4, a /64 of IPv6)
// holds, which of them wait (still proving themselves, or idle between
// requests) and since when. A newcomer that would pass a bound does not
// simply lose: the oldest waiting connection of the heaviest holder within
// that bound's reach goes instead, and only when none waits is the newcomer
// refused. A trusted connection (a client authenticated by its certificate)
// counts but never waits, so it is never the one closed. Shared by the
// listener's threads: one lock, held for a few list operations per change.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

namespace quarnel::http {

class ConnShares {
 public:
  using Clock = std::chrono::steady_clock;

  // Zero leaves a bound out, but for the cap.
  struct Bounds {
    size_t cap = 0;               // every connection
    size_t per_addr = 0;          // those of one address
    size_t per_net = 0;           // those of one network
    size_t proving_per_addr = 0;  // one address's still proving themselves
    size_t proving = 0;           // all still proving themselves
  };
  // The bounds, narrowest first: the order a newcomer is checked in.
  enum class Bound { kAddress, kProvingAddress, kNetwork, kProving, kCap };
  static constexpr size_t kBounds = 5;

  // A connection's entry in the books, from its admission to its end (the
  // ticket's destruction, or its eviction). Used from the connection's own
  // thread.
  class Ticket;
  // Closes a connection to make room, given its owner (see Ticket::Own): it
  // runs on an admitting or sweeping thread, with no lock of the books
  // held, and must not block.
  using Closer = std::function<void(std::shared_ptr<void> owner)>;

  struct Admission {
    std::unique_ptr<Ticket> ticket;  // null: refused
    // The first bound the newcomer met, whether room was made or not.
    std::optional<Bound> pressed;
    // Closes the connections that made room; run them once the caller holds
    // no lock of its own.
    std::vector<std::function<void()>> evicted;
    // The listener holds three quarters of its cap or more.
    bool crowded = false;
  };

  ConnShares(Bounds bounds, Closer close);
  ~ConnShares();
  ConnShares(const ConnShares&) = delete;
  ConnShares& operator=(const ConnShares&) = delete;

  const Bounds& bounds() const { return bounds_; }

  // A newcomer from ip (as text; what does not parse is an address of its
  // own), proving itself from now.
  Admission Admit(std::string_view ip, Clock::time_point now);

  bool Crowded() const;
  size_t Size() const;

  // While crowded, the waiting connections that have waited longer than the
  // shorter limits leave the books; closes for them. Nothing when not
  // crowded: each connection's own limit holds then. A zero limit is left
  // out.
  std::vector<std::function<void()>> TakeOverdue(Clock::time_point now, std::chrono::nanoseconds proving_limit,
                                                 std::chrono::nanoseconds idle_limit);
  // When the next waiting connection will pass those limits; nothing when
  // not crowded or none waits.
  std::optional<Clock::time_point> NextOverdue(std::chrono::nanoseconds proving_limit,
                                               std::chrono::nanoseconds idle_limit) const;

 private:
  struct Member;
  struct Addr;
  struct Net;
  struct Books;
  const Bounds bounds_;
  const std::unique_ptr<Books> books_;
};

class ConnShares::Ticket {
 public:
  virtual ~Ticket();
  Ticket(const Ticket&) = delete;
  Ticket& operator=(const Ticket&) = delete;

  // The connection it stands for, closed through the Closer should it have
  // to make room; until then (or once it is gone) nothing is closed.
  void Own(std::weak_ptr<void> owner);
  // The connection proved itself and is serving; a trusted one never waits
  // from now on.
  void Proven(bool trusted);
  // It waits between requests from now; true when the listener is crowded.
  bool Idle(Clock::time_point now);
  // A request arrived on it.
  void Busy();

 private:
  // The books' entry is this very object (one allocation per connection).
  friend struct ConnShares::Member;
  explicit Ticket(Books& books) : books_(books) {}
  Member& m();
  Books& books_;
};

}  // namespace quarnel::http
