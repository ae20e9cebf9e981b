#include "http/conn_shares.h"

#include <algorithm>
#include <boost/intrusive/list.hpp>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/mutex.h"
#include "base/netaddr.h"

namespace quarnel::http {
namespace shares_internal {

namespace bi = boost::intrusive;
using Hook = bi::list_member_hook<>;

// Holders listed by a count of theirs, one list per count, so that the
// heaviest is at hand however many there are. A holder with a count of 0
// is in no list.
template <class T, Hook T::*H>
class Buckets {
 public:
  void Move(T& holder, size_t from, size_t to) {
    if (from > 0) by_count_[from].erase(by_count_[from].iterator_to(holder));
    if (to > 0) {
      if (by_count_.size() <= to) by_count_.resize(to + 1);
      by_count_[to].push_back(holder);
      max_ = std::max(max_, to);
    }
    // Counts move by one: the next lower list is not empty either.
    while (max_ > 0 && by_count_[max_].empty()) --max_;
  }
  T* Top() { return max_ > 0 ? &by_count_[max_].front() : nullptr; }

 private:
  // A vector: it grows by one list at a time and seldom, and is indexed on
  // every change of a count.
  std::vector<bi::list<T, bi::member_hook<T, Hook, H>>> by_count_;
  size_t max_ = 0;
};

enum Wait { kProving = 0, kIdle = 1 };
constexpr int kWaits = 2;

}  // namespace shares_internal

using shares_internal::Buckets;
using shares_internal::Hook;
using shares_internal::kIdle;
using shares_internal::kProving;
using shares_internal::kWaits;
using shares_internal::Wait;
namespace bi = boost::intrusive;

struct ConnShares::Member final : Ticket {
  explicit Member(Books& books) : Ticket(books) {}
  // Leaves the books here, while its hooks still exist.
  ~Member() override;
  Addr* addr = nullptr;  // null once it left the books
  int state = kProving;  // a Wait, or kBusy
  static constexpr int kBusy = kWaits;
  bool trusted = false;
  bool listed = false;  // among the waiting of its address and in the age list of its state
  Clock::time_point since;
  std::weak_ptr<void> owner;
  Hook by_addr;
  Hook by_age;
};

struct ConnShares::Addr {
  using Members = bi::list<Member, bi::member_hook<Member, Hook, &Member::by_addr>>;
  // This address's waiting members of one kind, oldest first.
  struct Waiting {
    size_t n = 0;
    Hook bucket;  // in its network's holders of this kind
    Members members;
  };
  Addr(std::string k, Net* in) : key(std::move(k)), net(in) {}
  const std::string key;
  Net* const net;
  size_t total = 0;
  Waiting waits[kWaits];
};

struct ConnShares::Net {
  struct Waiting {
    size_t n = 0;
    Hook bucket;  // in the listener's networks of this kind
    Buckets<Addr::Waiting, &Addr::Waiting::bucket> addrs;
  };
  explicit Net(std::string k) : key(std::move(k)) {}
  const std::string key;
  size_t total = 0;
  size_t entries = 0;  // its addresses in the books, each of which points here
  Waiting waits[kWaits];
};

struct ConnShares::Books {
  using AgeMembers = bi::list<Member, bi::member_hook<Member, Hook, &Member::by_age>>;

  Books(const Bounds& b, Closer c) : bounds(b), close(std::move(c)) {}

  Addr& AddrFor(const std::string& addr_key, const std::string& net_key) QUARNEL_REQUIRES(mu) {
    if (auto it = addrs.find(addr_key); it != addrs.end()) return *it->second;
    auto& net = nets[net_key];
    if (!net) net = std::make_unique<Net>(net_key);
    net->entries++;
    auto& a = addrs[addr_key];
    a = std::make_unique<Addr>(addr_key, net.get());
    return *a;
  }

  // Forgets a from its last connection on, and its network with it.
  void Drop(Addr& a) QUARNEL_REQUIRES(mu) {
    if (a.total != 0) return;
    Net* net = a.net;
    addrs.erase(std::string(a.key));
    if (--net->entries == 0) nets.erase(std::string(net->key));
  }

  void Count(Addr& a, Wait w, bool up) QUARNEL_REQUIRES(mu) {
    Addr::Waiting& aw = a.waits[w];
    Net::Waiting& nw = a.net->waits[w];
    const size_t from = aw.n;
    aw.n = up ? from + 1 : from - 1;
    nw.addrs.Move(aw, from, aw.n);
    const size_t net_from = nw.n;
    nw.n = up ? net_from + 1 : net_from - 1;
    nets_by_wait[w].Move(nw, net_from, nw.n);
    waiting[w] = up ? waiting[w] + 1 : waiting[w] - 1;
  }

  void Enter(Member& m, Wait w, Clock::time_point now) QUARNEL_REQUIRES(mu) {
    m.state = w;
    m.since = now;
    if (m.trusted) return;
    m.addr->waits[w].members.push_back(m);
    by_age[w].push_back(m);
    m.listed = true;
    Count(*m.addr, w, true);
  }

  void Unlist(Member& m) QUARNEL_REQUIRES(mu) {
    if (!m.listed) return;
    const Wait w = static_cast<Wait>(m.state);
    Addr::Members& mine = m.addr->waits[w].members;
    mine.erase(mine.iterator_to(m));
    by_age[w].erase(by_age[w].iterator_to(m));
    m.listed = false;
    Count(*m.addr, w, false);
  }

  void Leave(Member& m) QUARNEL_REQUIRES(mu) {
    Unlist(m);
    m.addr->total--;
    m.addr->net->total--;
    total--;
    m.addr = nullptr;
  }

  // m makes room; its close goes to out. keep: the address being admitted,
  // which stays in the books however few it holds.
  void Evict(Member& m, std::vector<std::function<void()>>& out, const Addr* keep) QUARNEL_REQUIRES(mu) {
    Addr* a = m.addr;
    Leave(m);
    if (std::shared_ptr<void> owner = m.owner.lock()) {
      out.push_back([close = close, owner = std::move(owner)] { close(owner); });
    }
    if (a != keep) Drop(*a);
  }

  Member* VictimIn(Addr& a, bool proving_only) QUARNEL_REQUIRES(mu) {
    if (!proving_only && a.waits[kIdle].n > 0) return &a.waits[kIdle].members.front();
    if (a.waits[kProving].n > 0) return &a.waits[kProving].members.front();
    return nullptr;
  }

  Member* VictimIn(Net& n) QUARNEL_REQUIRES(mu) {
    for (Wait w : {kIdle, kProving}) {
      if (Addr::Waiting* top = n.waits[w].addrs.Top()) return &top->members.front();
    }
    return nullptr;
  }

  Member* VictimAnywhere(bool proving_only) QUARNEL_REQUIRES(mu) {
    for (Wait w : {kIdle, kProving}) {
      if (proving_only && w == kIdle) continue;
      if (Net::Waiting* net = nets_by_wait[w].Top()) return &net->addrs.Top()->members.front();
    }
    return nullptr;
  }

  // A bound of zero is left out.
  static bool AtBound(size_t bound, size_t n) { return bound > 0 && n >= bound; }

  bool Reached(Bound bound, const Addr& a) const QUARNEL_REQUIRES(mu) {
    switch (bound) {
      case Bound::kAddress:
        return AtBound(bounds.per_addr, a.total);
      case Bound::kProvingAddress:
        return AtBound(bounds.proving_per_addr, a.waits[kProving].n);
      case Bound::kNetwork:
        return AtBound(bounds.per_net, a.net->total);
      case Bound::kProving:
        return AtBound(bounds.proving, waiting[kProving]);
      case Bound::kCap:
        return total >= bounds.cap;
    }
    return false;
  }
  // Who goes for a newcomer from a that reached bound.
  Member* VictimFor(Bound bound, Addr& a) QUARNEL_REQUIRES(mu) {
    switch (bound) {
      case Bound::kAddress:
        return VictimIn(a, false);
      case Bound::kProvingAddress:
        return VictimIn(a, true);
      case Bound::kNetwork:
        return VictimIn(*a.net);
      case Bound::kProving:
        return VictimAnywhere(true);
      case Bound::kCap:
        return VictimAnywhere(false);
    }
    return nullptr;
  }

  bool Crowded() const QUARNEL_REQUIRES(mu) { return bounds.cap > 0 && total >= bounds.cap - bounds.cap / 4; }

  const Bounds bounds;
  const Closer close;
  mutable Mutex mu;
  std::unordered_map<std::string, std::unique_ptr<Addr>> addrs QUARNEL_GUARDED_BY(mu);
  std::unordered_map<std::string, std::unique_ptr<Net>> nets QUARNEL_GUARDED_BY(mu);
  size_t total QUARNEL_GUARDED_BY(mu) = 0;
  size_t waiting[kWaits] QUARNEL_GUARDED_BY(mu) = {};
  // Networks by how many of each kind wait in them.
  Buckets<Net::Waiting, &Net::Waiting::bucket> nets_by_wait[kWaits] QUARNEL_GUARDED_BY(mu);
  // The waiting of each kind in the order they began to wait.
  AgeMembers by_age[kWaits] QUARNEL_GUARDED_BY(mu);
};

namespace {

// The books' keys of an address and of its network: the family and the
// address's bytes, or the first 3 (IPv4) or 8 (IPv6) of them.
std::pair<std::string, std::string> KeysOf(std::string_view ip) {
  std::optional<netaddr::IP> parsed = netaddr::ParseIP(ip);
  if (!parsed) {
    std::string own = "?" + std::string(ip);
    return {own, own};
  }
  const auto& b = parsed->Bytes();
  const char* bytes = reinterpret_cast<const char*>(b.data());
  if (parsed->Is4()) return {"4" + std::string(bytes, 4), "4" + std::string(bytes, 3)};
  return {"6" + std::string(bytes, 16), "6" + std::string(bytes, 8)};
}

}  // namespace

ConnShares::ConnShares(Bounds bounds, Closer close)
    : bounds_(bounds), books_(std::make_unique<Books>(bounds, std::move(close))) {}
ConnShares::~ConnShares() = default;

ConnShares::Admission ConnShares::Admit(std::string_view ip, Clock::time_point now) {
  auto [addr_key, net_key] = KeysOf(ip);
  Admission out;
  Books& b = *books_;
  MutexLock lock(b.mu);
  Addr& a = b.AddrFor(addr_key, net_key);
  std::optional<Bound> refused;
  // Each bound in turn: while it is reached, the victim its reach offers
  // goes, or the newcomer does.
  for (Bound bound : {Bound::kAddress, Bound::kProvingAddress, Bound::kNetwork, Bound::kProving, Bound::kCap}) {
    while (!refused && b.Reached(bound, a)) {
      if (!out.pressed) out.pressed = bound;
      Member* m = b.VictimFor(bound, a);
      if (m == nullptr) {
        refused = bound;
      } else {
        b.Evict(*m, out.evicted, &a);
      }
    }
    if (refused) break;
  }
  if (refused) {
    b.Drop(a);
    out.crowded = b.Crowded();
    return out;
  }
  auto m = std::make_unique<Member>(b);
  m->addr = &a;
  a.total++;
  a.net->total++;
  b.total++;
  b.Enter(*m, kProving, now);
  out.crowded = b.Crowded();
  out.ticket = std::move(m);
  return out;
}

bool ConnShares::Crowded() const {
  MutexLock lock(books_->mu);
  return books_->Crowded();
}

size_t ConnShares::Size() const {
  MutexLock lock(books_->mu);
  return books_->total;
}

std::vector<std::function<void()>> ConnShares::TakeOverdue(Clock::time_point now,
                                                           std::chrono::nanoseconds proving_limit,
                                                           std::chrono::nanoseconds idle_limit) {
  std::vector<std::function<void()>> out;
  Books& b = *books_;
  MutexLock lock(b.mu);
  const std::chrono::nanoseconds limits[kWaits] = {proving_limit, idle_limit};
  for (Wait w : {kProving, kIdle}) {
    if (limits[w].count() <= 0) continue;
    while (b.Crowded() && !b.by_age[w].empty() && now - b.by_age[w].front().since >= limits[w]) {
      b.Evict(b.by_age[w].front(), out, nullptr);
    }
  }
  return out;
}

std::optional<ConnShares::Clock::time_point> ConnShares::NextOverdue(std::chrono::nanoseconds proving_limit,
                                                                     std::chrono::nanoseconds idle_limit) const {
  const Books& b = *books_;
  MutexLock lock(b.mu);
  if (!b.Crowded()) return std::nullopt;
  std::optional<Clock::time_point> next;
  const std::chrono::nanoseconds limits[kWaits] = {proving_limit, idle_limit};
  for (Wait w : {kProving, kIdle}) {
    if (limits[w].count() <= 0 || b.by_age[w].empty()) continue;
    const Clock::time_point at = b.by_age[w].front().since + limits[w];
    if (!next || at < *next) next = at;
  }
  return next;
}

ConnShares::Member& ConnShares::Ticket::m() { return static_cast<Member&>(*this); }

ConnShares::Ticket::~Ticket() = default;

ConnShares::Member::~Member() {
  MutexLock lock(books_.mu);
  if (addr == nullptr) return;
  Addr* a = addr;
  books_.Leave(*this);
  books_.Drop(*a);
}

void ConnShares::Ticket::Own(std::weak_ptr<void> owner) {
  MutexLock lock(books_.mu);
  m().owner = std::move(owner);
}

void ConnShares::Ticket::Proven(bool trusted) {
  MutexLock lock(books_.mu);
  Member& me = m();
  if (me.addr == nullptr) return;
  books_.Unlist(me);
  me.trusted = trusted;
  me.state = Member::kBusy;
}

bool ConnShares::Ticket::Idle(Clock::time_point now) {
  MutexLock lock(books_.mu);
  Member& me = m();
  if (me.addr != nullptr) {
    books_.Unlist(me);
    books_.Enter(me, kIdle, now);
  }
  return books_.Crowded();
}

void ConnShares::Ticket::Busy() {
  MutexLock lock(books_.mu);
  Member& me = m();
  if (me.addr == nullptr) return;
  books_.Unlist(me);
  me.state = Member::kBusy;
}

}  // namespace quarnel::http
