/*
 * Accepts TLS connections, reads just enough of each to find the host name in its ClientHello, and
 * relays the bytes unchanged to the target that the routes table gives for that name; TLS itself
 * stays between client and target. GatewayNet accepts on its first I/O loop and hands the sockets
 * to its loops in turn, where a GatewayConn goes from hello to lookup, connect, first write and
 * two-way relay. Slot tickets limit how many connections exist at once. Listen must succeed before
 * Run, which starts the threads, reloads routes and writes the status until its context ends, then
 * drains.
 */
#include "agent/gateway.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <future>
#include <optional>
#include <thread>
#include <vector>

#include "agent/proxyproto.h"
#include "agent/sandbox_net.h"
#include "base/files.h"
#include "base/format.h"
#include "base/netaddr.h"
#include "base/strings.h"
#include "controlapi/gateway_route.h"
#include "http/server.h"

namespace quarnel::agent {
namespace {

namespace net = boost::asio;
using tcp = net::ip::tcp;
using error_code = boost::system::error_code;
using namespace std::chrono_literals;

constexpr uint8_t kHandshake = 22;
constexpr uint8_t kClientHello = 1;
constexpr size_t kMaxRecord = 16640;
// Tested before each record is taken, so the records of one hello may end up to one record past
// it.
constexpr size_t kMaxHello = 65536;
// One buffer per relay direction: 4096 relays stay near 128 MiB.
constexpr size_t kRelayBuffer = 16 * 1024;
constexpr auto kConnectDeadline = 5s;
constexpr auto kLinger = 30s;
constexpr auto kAcceptRetry = 50ms;
constexpr auto kDrain = 10s;
constexpr auto kDrainPoll = 200ms;
constexpr int kKeepAliveSeconds = 60;

// Big-endian, as TLS writes its lengths: the bytes 0x01 0x2C give 300. The casts keep a char of
// 0x80 or more from spreading its sign into the high byte. The caller must have checked that two
// bytes are there at the offset.
uint16_t U16(std::string_view b, size_t at) {
  return static_cast<uint16_t>((static_cast<uint8_t>(b[at]) << 8) | static_cast<uint8_t>(b[at + 1]));
}

int64_t NowMillis() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Threads the process may run on, so a pinned gateway does not run more I/O
// threads than it has cores.
int UsableCPUs() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0) return std::max(1, CPU_COUNT(&set));
  // hardware_concurrency may return 0 when it does not know. The result must be at least 1,
  // because the acceptor lives on the first loop.
  return static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
}

// Best effort: a failed option is ignored, since the relay works without it. no_delay passes small
// pieces on at once, and keep-alive probes find a peer that vanished without closing.
void TuneTCP(tcp::socket& s) {
  error_code ignored;
  s.set_option(tcp::no_delay(true), ignored);
  s.set_option(net::socket_base::keep_alive(true), ignored);
  int period = kKeepAliveSeconds;
  ::setsockopt(s.native_handle(), IPPROTO_TCP, TCP_KEEPIDLE, &period, sizeof period);
  ::setsockopt(s.native_handle(), IPPROTO_TCP, TCP_KEEPINTVL, &period, sizeof period);
}

// Takes a literal address and port and does no name lookup, so routing never holds up an I/O
// thread on DNS. A host name, a malformed target or port 0 gives nullopt, on which Route closes
// the connection.
std::optional<tcp::endpoint> TargetEndpoint(const std::string& target) {
  auto hp = netaddr::SplitHostPort(target);
  if (!hp.ok()) return std::nullopt;
  auto port = netaddr::ParsePort(hp->port);
  if (!port.ok() || *port == 0) return std::nullopt;
  error_code ec;
  auto ip = net::ip::make_address(hp->host, ec);
  if (ec) return std::nullopt;
  return tcp::endpoint(ip, static_cast<unsigned short>(*port));
}

}  // namespace

// ---------------------------------------------------------------------------
// Names, routes and the ClientHello.

ServerName NormalizeServerName(std::string_view name) {
  // Used on both the keys of the routes file and the name a client sends, so that lookups compare
  // like with like. An underscore or a star, for instance, makes a name invalid.
  ServerName out;
  out.name = controlapi::NormalizeHostname(name);
  auto allowed = [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '-'; };
  out.valid = !out.name.empty() && out.name.size() <= 253 && std::all_of(out.name.begin(), out.name.end(), allowed);
  return out;
}

namespace {
// The entries stay raw JSON here because each may have one of two forms; decoding them one by one
// keeps a bad entry from failing the whole document.
struct RoutesDoc {
  int64_t v = 0;
  std::map<std::string, json::Raw> routes;
};
template <class F>
void JsonFields(F& f, RoutesDoc& d) {
  f("v", d.v);
  f("routes", d.routes);
}
}  // namespace

Result<RouteTable> ParseRoutes(std::string_view data) {
  RoutesDoc doc;
  if (Error err = json::Decode(data, doc)) return err;
  if (doc.v != 1 && doc.v != 2) return ErrRoutesVersion;
  RouteTable table;
  for (const auto& [key, raw] : doc.routes) {
    ServerName name = NormalizeServerName(key);
    if (!name.valid) continue;
    RouteEntry entry;
    // Decode returns an error, so this branch runs when the entry is not the object form. The
    // entry is reset, as the failed attempt may have filled part of it, and the text is tried as a
    // bare string holding the target. An entry that fits neither form is skipped.
    if (json::Decode(raw.text, entry)) {
      entry = RouteEntry{};
      if (json::Decode(raw.text, entry.target)) continue;
    }
    if (entry.target.empty()) continue;
    // When two keys normalize to the same name, the one later in the map's key order wins.
    table[name.name] = std::move(entry);
  }
  return table;
}

// body is the hello without its 4-byte message header. A hello that names no host gives an empty
// string, while a malformed one gives an error; Route refuses the first, Feed fails on the second.
Result<std::string> ParseClientHelloSNI(std::string_view body) {
  static const Error kShort = Error::New("short ClientHello");
  std::string_view p = body;
  // Checks the length before it moves, so p never runs past the end of the message.
  auto skip = [&p](size_t n) {
    if (p.size() < n) return false;
    p.remove_prefix(n);
    return true;
  };
  // The two version bytes and the 32 random bytes.
  if (!skip(2 + 32)) return kShort;
  if (p.empty()) return kShort;
  size_t session = static_cast<uint8_t>(p[0]);
  if (!skip(1) || !skip(session)) return kShort;
  if (p.size() < 2) return kShort;
  size_t suites = U16(p, 0);
  if (!skip(2) || !skip(suites)) return kShort;
  if (p.empty()) return kShort;
  size_t compression = static_cast<uint8_t>(p[0]);
  skip(1);
  // A hello may end after the compression methods, without extensions; that is no error, it just
  // has no name.
  if (!skip(compression) || p.size() < 2) return std::string();

  size_t total = U16(p, 0);
  p.remove_prefix(2);
  if (total > p.size()) return Error::New("bad extensions length");
  std::string_view exts = p.substr(0, total);
  while (exts.size() >= 4) {
    uint16_t type = U16(exts, 0);
    size_t len = U16(exts, 2);
    exts.remove_prefix(4);
    if (len > exts.size()) return Error::New("bad extension length");
    std::string_view data = exts.substr(0, len);
    exts.remove_prefix(len);
    if (type != 0) continue;
    if (data.size() < 2) return Error::New("bad server_name");
    size_t list_len = U16(data, 0);
    // The list carries its own two-byte length inside the extension. For the host a.io the entry
    // takes 3 + 4 = 7 bytes, so list_len is 7 and data holds 9.
    if (list_len + 2 > data.size()) return Error::New("bad server_name list");
    std::string_view list = data.substr(2, list_len);
    while (!list.empty()) {
      if (list.size() < 3) return Error::New("bad server_name entry");
      uint8_t name_type = static_cast<uint8_t>(list[0]);
      size_t name_len = U16(list, 1);
      if (3 + name_len > list.size()) return Error::New("bad server_name entry");
      std::string_view host = list.substr(3, name_len);
      list.remove_prefix(3 + name_len);
      // Type 0 is a host name; entries of another type are stepped over, and the first host name
      // decides.
      if (name_type != 0) continue;
      ServerName n = NormalizeServerName(host);
      if (!n.valid) return Error::New("bad host name");
      return std::move(n.name);
    }
    return std::string();
  }
  return std::string();
}

ClientHelloReader::Status ClientHelloReader::Fail(Error err) {
  err_ = std::move(err);
  status_ = Status::kFailed;
  return status_;
}

// Keeps two buffers: raw_ has the bytes as they came, and handshake_ joins the payloads of the
// records, since one hello may be spread over several. records_end_ marks where the last complete
// record ended, so a half-arrived one is looked at again on the next call. Once done or failed,
// the status stays and further bytes are not taken.
ClientHelloReader::Status ClientHelloReader::Feed(std::string_view bytes) {
  if (status_ != Status::kNeedMore) return status_;
  raw_.append(bytes);
  for (;;) {
    if (records_end_ >= kMaxHello) return Fail(Error::New("ClientHello too large"));
    std::string_view rest = std::string_view(raw_).substr(records_end_);
    if (rest.size() < 5) return status_;
    if (static_cast<uint8_t>(rest[0]) != kHandshake) return Fail(Error::New("not a TLS handshake"));
    size_t len = U16(rest, 3);
    // An empty record is refused, so each round of the loop moves records_end_ on by at least 6
    // bytes.
    if (len < 1 || len > kMaxRecord) return Fail(Error::New("bad TLS record length"));
    if (rest.size() < 5 + len) return status_;
    handshake_.append(rest.substr(5, len));
    records_end_ += 5 + len;
    if (handshake_.size() < 4) continue;
    if (static_cast<uint8_t>(handshake_[0]) != kClientHello) return Fail(Error::New("not a ClientHello"));
    // A 24-bit length follows the type byte and does not count the 4-byte header: 00 02 00 means
    // 512, so msg_len is 516.
    size_t msg_len =
        ((static_cast<size_t>(static_cast<uint8_t>(handshake_[1])) << 16) |
         (static_cast<size_t>(static_cast<uint8_t>(handshake_[2])) << 8) | static_cast<uint8_t>(handshake_[3])) +
        4;
    // The message goes on in the next record, which may already be in raw_.
    if (handshake_.size() < msg_len) continue;
    auto name = ParseClientHelloSNI(std::string_view(handshake_).substr(4, msg_len - 4));
    if (!name.ok()) return Fail(name.error());
    name_ = std::move(*name);
    // Just the joined copy is freed; Forward still needs the hello as it was received.
    handshake_ = std::string();
    status_ = Status::kDone;
    return status_;
  }
}

void RedirectHTTPS(http::ResponseWriter& w, http::Request& r) {
  std::string_view header = r.Host();
  std::string host(header);
  // Drops the port, since the plain port would be wrong behind https. A Host header without a port
  // does not split and is used whole.
  if (auto hp = netaddr::SplitHostPort(header); hp.ok()) host = hp->host;
  // The client chose this text and it goes into the Location header, so it has to pass as a host
  // name first.
  if (!NormalizeServerName(host).valid) {
    http::ErrorText(w, 400, "bad host");
    return;
  }
  std::string url = "https://" + host;
  url += r.EscapedPath().empty() ? std::string_view("/") : r.EscapedPath();
  if (!r.RawQuery().empty()) {
    url += '?';
    url += r.RawQuery();
  }
  w.Header().Set("Connection", "close");
  http::Redirect(w, r, url, 301);
}

// ---------------------------------------------------------------------------
// Connections.

// Whether a loop still runs: timers of the time source, which fire on a
// thread of their own, hand work to a loop only while it does.
struct LoopAlive {
  Mutex mu;
  bool alive QUARNEL_GUARDED_BY(mu) = true;
};

// One client connection on one I/O thread, from its first byte to the end of
// its relay. Every handler runs on that thread, so nothing here is locked.
// Holds a slot and counts in `active` for its whole life.
class GatewayConn : public std::enable_shared_from_this<GatewayConn> {
 public:
  // ticket: its slot, taken by the caller; crowded: the gateway was nearly
  // full when it came.
  GatewayConn(Gateway& gw, tcp::socket client, std::unique_ptr<http::ConnShares::Ticket> ticket,
              std::shared_ptr<LoopAlive> loop, bool crowded)
      : gw_(gw),
        client_(std::move(client)),
        target_(client_.get_executor()),
        timer_(client_.get_executor()),
        ticket_(std::move(ticket)),
        crowded_(crowded),
        loop_(std::move(loop)) {
    // Counted here and not in Start, so that a connection whose Start is still queued already
    // holds up the drain in Run.
    gw_.active_.fetch_add(1);
    gw_.accepted_.fetch_add(1);
  }
  ~GatewayConn() {
    // 0 means that no idle timer is armed. The last handler to let go of the connection brings it
    // here, and destroying ticket_ gives up the slot.
    if (idle_timer_ != 0) gw_.time_.Cancel(idle_timer_);
    gw_.active_.fetch_sub(1);
  }

  tcp::socket::executor_type executor() { return client_.get_executor(); }

  void Start() {
    TuneTCP(client_);
    // Armed once for the whole hello and not again for each read, so a client that sends it byte
    // by byte gains no time.
    Deadline(crowded_ ? gw_.hello_.crowded : gw_.hello_.usual);
    buf_up_.resize(kRelayBuffer);
    ReadHello();
  }

  // The slot names this connection, for Evicted.
  void OwnSlot() { ticket_->Own(weak_from_this()); }

  // Its slot went to a newcomer, or its hello took too long for a crowded
  // gateway: closed as its deadline would, and its hello's read counts the
  // refusal.
  void Evicted() { Finish(); }

 private:
  void EndHello() {
    // The flag makes sure that the ticket is told just once.
    if (!in_hello_) return;
    in_hello_ = false;
    ticket_->Proven(false);
  }

  void Touch() { last_activity_ = gw_.time_.Monotonic(); }

  void ArmIdle() {
    // A weak pointer, so that a waiting timer does not keep a closed connection and its slot
    // alive. The callback comes on the time source's thread and must hold loop->mu while it posts:
    // Stop clears alive under the same lock before the loop is destroyed, so no post can reach a
    // loop that is gone.
    std::weak_ptr<GatewayConn> weak = weak_from_this();
    idle_timer_ = gw_.time_.Schedule(last_activity_ + Gateway::kRelayIdle, [weak, loop = loop_, ex = executor()] {
      MutexLock lock(loop->mu);
      if (!loop->alive) return;
      net::post(ex, [weak] {
        if (auto self = weak.lock()) self->IdleCheck();
      });
    });
  }

  // Both sides silent for kRelayIdle: the relay ends; otherwise look again
  // when that much time has passed since the last byte.
  void IdleCheck() {
    idle_timer_ = 0;
    if (!client_.is_open()) return;
    // Touch moves just the time and leaves the timer alone, which keeps the cost per byte low. If
    // the last byte came at half the idle period, the check at its end finds half a period of
    // silence and arms the timer for one and a half.
    if (gw_.time_.Monotonic() - last_activity_ >= Gateway::kRelayIdle) return Finish();
    ArmIdle();
  }

  // Closes both sockets when it fires, ending whatever waits on them.
  void Deadline(std::chrono::nanoseconds d) {
    // Setting a new expiry cancels a wait still pending, so one deadline is in force at a time.
    // The cancelled handler gets an error and leaves the sockets alone, but it does release its
    // hold on the connection.
    timer_.expires_after(d);
    timer_.async_wait([self = shared_from_this()](error_code ec) {
      if (!ec) self->CloseBoth();
    });
  }

  void CloseBoth() {
    error_code ignored;
    // Closing makes the pending operations complete with an error, and their handlers then drop
    // the last references.
    client_.close(ignored);
    target_.close(ignored);
  }

  void ReadHello() {
    client_.async_read_some(net::buffer(buf_up_), [self = shared_from_this()](error_code ec, size_t n) {
      // Also reached when the hello deadline or an eviction closes the socket, so those are
      // counted as refusals here and nowhere else.
      if (ec) return self->Refuse();
      switch (self->hello_.Feed(std::string_view(self->buf_up_.data(), n))) {
        case ClientHelloReader::Status::kNeedMore:
          return self->ReadHello();
        case ClientHelloReader::Status::kFailed:
          return self->Refuse();
        case ClientHelloReader::Status::kDone:
          return self->Route();
      }
    });
  }

  void Refuse() {
    gw_.refused_.fetch_add(1);
    Finish();
  }

  void Finish() {
    timer_.cancel();
    CloseBoth();
  }

  void Route() {
    EndHello();
    // The shared pointer keeps this table, and the iterator into it, alive even if Reload puts a
    // new one in place meanwhile.
    std::shared_ptr<const RouteTable> table = gw_.Routes();
    auto it = table->find(hello_.server_name());
    if (hello_.server_name().empty() || it == table->end()) return Refuse();
    std::optional<tcp::endpoint> ep = TargetEndpoint(it->second.target);
    bool proxy = it->second.proxy == "v2";
    timer_.cancel();
    // A route with an unusable target closes the connection without counting it as refused.
    if (!ep) return Finish();
    // If the connect takes too long, the timer closes the target socket and the handler below sees
    // an error.
    Deadline(kConnectDeadline);
    target_.async_connect(*ep, [self = shared_from_this(), proxy](error_code ec) {
      if (ec) return self->Finish();
      self->timer_.cancel();
      self->Forward(proxy);
    });
  }

  void Forward(bool proxy) {
    TuneTCP(target_);
    std::string first;
    // The header has to be the very first thing the target reads, ahead of the hello. An address
    // that cannot be read, as when the client has just gone, is passed as nullopt.
    if (proxy) {
      error_code e1, e2;
      auto remote = client_.remote_endpoint(e1);
      auto local = client_.local_endpoint(e2);
      first = ProxyV2Header(e1 ? std::nullopt : std::optional(remote), e2 ? std::nullopt : std::optional(local));
    }
    first += hello_.raw();
    // Frees the hello's buffers, which a long relay would otherwise hold to its end.
    hello_ = ClientHelloReader();
    // async_write does not copy its data, so the bytes live in a member until the handler clears
    // them.
    first_ = std::move(first);
    net::async_write(target_, net::buffer(first_), [self = shared_from_this()](error_code ec, size_t) {
      self->first_ = std::string();
      if (ec) return self->CloseBoth();
      self->buf_down_.resize(kRelayBuffer);
      // Touch must come before ArmIdle, which reckons the timer's due time from last_activity_.
      self->Touch();
      self->ArmIdle();
      self->Pump(self->client_, self->target_, self->buf_up_);
      self->Pump(self->target_, self->client_, self->buf_down_);
    });
  }

  // The next read starts after the write has finished, so buf is never overwritten while in use,
  // and a slow receiver holds back its sender through TCP. The references are to members of this
  // connection, which self keeps alive.
  void Pump(tcp::socket& from, tcp::socket& to, std::vector<char>& buf) {
    from.async_read_some(net::buffer(buf), [self = shared_from_this(), &from, &to, &buf](error_code ec, size_t n) {
      if (ec) return self->DirectionDone(to);
      self->Touch();
      net::async_write(to, net::buffer(buf.data(), n), [self, &from, &to, &buf](error_code ec2, size_t) {
        if (ec2) return self->DirectionDone(to);
        self->Pump(from, to, buf);
      });
    });
  }

  // The source of one direction ended: its destination learns by a
  // half-close, and the other direction gets kLinger to finish.
  void DirectionDone(tcp::socket& to) {
    error_code ec;
    to.shutdown(tcp::socket::shutdown_send, ec);
    // When the half-close fails, the socket is closed outright, which also ends the other
    // direction's read from it.
    if (ec) to.close(ec);
    // Each Pump ends once, so the count goes from 1, which starts the linger time, to 2, which
    // closes everything and cancels that timer.
    if (++directions_done_ == 1) return Deadline(kLinger);
    Finish();
  }

  Gateway& gw_;
  // Stays ahead of target_ and timer_: members are initialized in this order, and those two take
  // their executor from it.
  tcp::socket client_;
  tcp::socket target_;
  net::steady_timer timer_;
  ClientHelloReader hello_;
  std::string first_;           // the bytes the target gets first, while written
  std::vector<char> buf_up_;    // client to target (and the ClientHello reads)
  std::vector<char> buf_down_;  // target to client
  int directions_done_ = 0;
  const std::unique_ptr<http::ConnShares::Ticket> ticket_;
  const bool crowded_;
  bool in_hello_ = true;  // counted among those still proving themselves
  const std::shared_ptr<LoopAlive> loop_;
  MonoTime last_activity_;  // of the relay: its last byte in either direction
  TimerId idle_timer_ = 0;
};

// ---------------------------------------------------------------------------
// Listeners and threads.

class GatewayNet {
 public:
  explicit GatewayNet(Gateway& gw) : gw_(gw) {}
  ~GatewayNet() { Stop(); }

  Error Listen(const std::string& https_addr, const std::string& http_addr) {
    auto tls_fd = http::ListenTCP(https_addr);
    if (!tls_fd.ok()) return Errorf("gateway: listen %s: %w", https_addr, tls_fd.error());
    int plain_fd = -1;
    if (!http_addr.empty()) {
      auto fd = http::ListenTCP(http_addr);
      // The TLS descriptor has no owner until the acceptor takes it, so it is closed by hand on
      // this path.
      if (!fd.ok()) {
        ::close(*tls_fd);
        return Errorf("gateway: listen %s: %w", http_addr, fd.error());
      }
      plain_fd = *fd;
    }
    int n = UsableCPUs();
    for (int i = 0; i < n; ++i) loops_.push_back(std::make_unique<Loop>());
    acceptor_.emplace(loops_[0]->io);
    // The acceptor has to be told the address family, which is read from the bound socket and not
    // guessed from the address text.
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    ::getsockname(*tls_fd, reinterpret_cast<sockaddr*>(&ss), &len);
    error_code ec;
    acceptor_->assign(ss.ss_family == AF_INET6 ? tcp::v6() : tcp::v4(), *tls_fd, ec);
    // Taken from the socket, so that port 0 is reported as the port the system really gave.
    https_addr_ = EndpointText(acceptor_->local_endpoint(ec));
    if (plain_fd >= 0) {
      http::ServerOptions o;
      o.addr = http_addr;
      o.listen_fd = plain_fd;
      o.handler = RedirectHTTPS;
      // A redirect is built from the request alone and waits for nothing, so one I/O thread and
      // one worker are enough.
      o.runs_inline = [](const http::Request&) { return true; };
      o.read_header_timeout = 10s;
      o.io_threads = 1;
      o.workers = 1;
      plain_ = std::make_unique<http::Server>(std::move(o));
      if (Error err = plain_->Listen()) {
        plain_.reset();
        acceptor_.reset();
        return Errorf("gateway: listen %s: %w", http_addr, err);
      }
    }
    return Error();
  }

  std::string HttpsAddr() const { return https_addr_; }
  std::string HttpAddr() const { return plain_ ? plain_->Addr() : std::string(); }

  void Start() {
    for (auto& l : loops_) {
      // The loops are held by pointer, so this address stays valid until Stop has joined the
      // thread.
      Loop* raw = l.get();
      raw->thread = std::thread([raw] { raw->io.run(); });
    }
    if (plain_) plain_thread_ = std::thread([this] { (void)plain_->Serve(); });
    // The accepting state carries no lock and belongs to the first loop, so even the first Accept
    // is posted there.
    net::post(loops_[0]->io, [this] { Accept(); });
  }

  // Stops accepting; relays go on.
  void CloseListener() {
    if (!acceptor_) return;
    // The closing runs on the first loop and the caller waits for it, which is why done may be
    // captured by reference. The loops must be running and the caller must not be on the first
    // one, or the wait would never end.
    std::promise<void> done;
    net::post(loops_[0]->io, [this, &done] {
      closing_ = true;
      error_code ignored;
      acceptor_->close(ignored);
      if (retry_) retry_->cancel();
      if (sweep_) sweep_->cancel();
      done.set_value();
    });
    done.get_future().wait();
  }

  void ClosePlain() {
    if (!plain_) return;
    plain_->Close();
    if (plain_thread_.joinable()) plain_thread_.join();
  }

  void Stop() {
    ClosePlain();
    for (auto& l : loops_) {
      {
        // Under the lock, a timer callback has either posted already or will find the loop gone;
        // this has to happen before the loops are destroyed.
        MutexLock lock(l->alive->mu);
        l->alive->alive = false;
      }
      l->work.reset();
      l->io.stop();
    }
    for (auto& l : loops_) {
      if (l->thread.joinable()) l->thread.join();
    }
    // The timers and the acceptor refer to the first loop's io_context, so they go before the
    // loops, and after the threads that used them are joined.
    retry_.reset();
    sweep_.reset();
    acceptor_.reset();
    // Connections still queued go with their loops, before the gateway.
    loops_.clear();
  }

 private:
  struct Loop {
    // The work guard keeps run from returning while a loop has no connections; Stop drops it.
    Loop() : work(io.get_executor()) {}
    net::io_context io{1};
    std::optional<net::executor_work_guard<net::io_context::executor_type>> work;
    std::thread thread;
    std::shared_ptr<LoopAlive> alive = std::make_shared<LoopAlive>();
  };

  static std::string EndpointText(const tcp::endpoint& ep) {
    auto a = ep.address();
    if (a.is_v6()) return "[" + a.to_string() + "]:" + std::to_string(ep.port());
    return a.to_string() + ":" + std::to_string(ep.port());
  }

  void Accept() {
    if (closing_) return;
    // Accepts go round the loops: with 4 of them 0, 1, 2, 3 and 0 again. The new socket belongs to
    // the chosen loop, while the accept handler still runs on the first.
    Loop& target = *loops_[next_loop_++ % loops_.size()];
    acceptor_->async_accept(target.io, [this, alive = target.alive](error_code ec, tcp::socket sock) {
      if (closing_ || ec == net::error::operation_aborted) return;
      if (ec) {
        // An error such as running out of descriptors would come back at once, so the next try
        // waits instead of spinning.
        retry_.emplace(loops_[0]->io, kAcceptRetry);
        retry_->async_wait([this](error_code e) {
          if (!e) Accept();
        });
        return;
      }
      error_code peer_ec;
      std::string source = sock.remote_endpoint(peer_ec).address().to_string();
      // The client left before its address could be read, so there is no source to charge a slot
      // to.
      if (peer_ec) {
        gw_.refused_.fetch_add(1);
        error_code ignored;
        sock.close(ignored);
        return Accept();
      }
      http::ConnShares::Admission in = gw_.shares_.Admit(source, std::chrono::steady_clock::now());
      // Each closer just posts to the loop of its connection, so the evicted ones may still be
      // closing when the newcomer starts.
      for (auto& close : in.evicted) close();
      if (!in.ticket) {
        gw_.refused_.fetch_add(1);
        error_code ignored;
        sock.close(ignored);
      } else {
        auto conn = std::make_shared<GatewayConn>(gw_, std::move(sock), std::move(in.ticket), alive, in.crowded);
        // Here, where admissions and sweeps run, before any can pick it.
        conn->OwnSlot();
        // The connection has no locks, so it may be started on its own loop only.
        net::post(conn->executor(), [conn] { conn->Start(); });
      }
      if (in.crowded) ArmSweep();
      Accept();
    });
  }

  // While crowded, hellos that began before it get the shorter deadline
  // too; on loops_[0].
  void ArmSweep() {
    // A sweep that is already waiting arms its successor, so there is never more than one.
    if (sweep_) return;
    std::optional<std::chrono::steady_clock::time_point> next =
        gw_.shares_.NextOverdue(gw_.hello_.crowded, std::chrono::nanoseconds(0));
    if (!next) return;
    // At least 20 ms ahead, so that a hello already overdue cannot make the timer fire without
    // pause.
    sweep_.emplace(loops_[0]->io, std::max(*next, std::chrono::steady_clock::now() + 20ms));
    sweep_->async_wait([this](error_code ec) {
      if (ec) return;
      sweep_.reset();
      if (closing_) return;
      for (auto& close :
           gw_.shares_.TakeOverdue(std::chrono::steady_clock::now(), gw_.hello_.crowded, std::chrono::nanoseconds(0))) {
        close();
      }
      // The chain ends when no hello is left to expire; the next crowded admission begins it anew.
      ArmSweep();
    });
  }

  Gateway& gw_;
  std::vector<std::unique_ptr<Loop>> loops_;
  std::optional<tcp::acceptor> acceptor_;   // on loops_[0]
  std::optional<net::steady_timer> retry_;  // on loops_[0]
  std::optional<net::steady_timer> sweep_;  // on loops_[0]; set while armed
  bool closing_ = false;                    // on loops_[0]
  size_t next_loop_ = 0;                    // on loops_[0]
  std::string https_addr_;
  std::unique_ptr<http::Server> plain_;
  std::thread plain_thread_;
};

// ---------------------------------------------------------------------------
// The gateway.

namespace {

// The slots' closer: owner is a GatewayConn.
void closeToMakeRoom(std::shared_ptr<void> owner) {
  auto c = std::static_pointer_cast<GatewayConn>(std::move(owner));
  // Called from the accepting loop, while the connection may live on another, so the closing is
  // posted to its own. The captured pointer keeps it alive until then.
  net::post(c->executor(), [c] { c->Evicted(); });
}

}  // namespace

// Starts with an empty table instead of a null one, so Routes can be used before the first Reload.
Gateway::Gateway(std::string routes_path, std::string status_path, std::string version, AgentLog log, size_t slots,
                 const TimeSource& time, GatewayHelloDeadlines hello)
    : routes_path_(std::move(routes_path)),
      status_path_(std::move(status_path)),
      version_(std::move(version)),
      log_(log ? std::move(log) : AgentLog(StderrLog)),
      routes_(std::make_shared<const RouteTable>()),
      shares_(Shares(slots), closeToMakeRoom),
      time_(time),
      hello_(hello),
      net_(std::make_unique<GatewayNet>(*this)) {}

// net_ goes first: its threads and connections still use the counters, the slots and the time
// source of this object.
Gateway::~Gateway() { net_.reset(); }

http::ConnShares::Bounds Gateway::Shares(size_t slots) {
  // One source may have at least 8 hellos open, or all slots when there are fewer: with 4 slots
  // the result is 4. The later maxima keep the limits in order, so a source never gets less than
  // its hellos and a network never less than a source.
  const size_t hellos = std::max(std::min<size_t>(slots, 8), slots / kSlotsPerHelloSource);
  const size_t per_source = std::max(hellos, slots / kSlotsPerSource);
  return {.cap = slots,
          .per_addr = per_source,
          .per_net = std::max(per_source, slots / kSlotsPerNetwork),
          .proving_per_addr = hellos};
}

void Gateway::Reload() {
  struct stat st {};
  if (::stat(routes_path_.c_str(), &st) != 0) return;
  // Taken before the file is read: if it changes in between, the next stat gives another time and
  // the file is read again.
  int64_t mtime = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
  if (mtime == mtime_.load()) return;
  auto data = ReadFile(routes_path_);
  if (!data.ok()) return;
  auto table = ParseRoutes(*data);
  // The old routes stay in force. mtime_ is not stored, so the next call tries the file again and
  // logs again while it stays unreadable.
  if (!table.ok()) {
    log_(Format("gateway: routes file unreadable: %v", table.error()));
    return;
  }
  size_t n = table->size();
  auto loaded = std::make_shared<const RouteTable>(std::move(*table));
  {
    // Held for the swap alone; a connection in the middle of a lookup keeps the table it took.
    MutexLock lock(routes_mu_);
    routes_ = std::move(loaded);
  }
  mtime_.store(mtime);
  log_(Format("gateway: %d route(s) loaded", n));
}

void Gateway::WriteStatus() const {
  if (status_path_.empty()) return;
  GatewayStatus s;
  s.version = version_;
  s.routes = static_cast<int64_t>(Routes()->size());
  s.active = static_cast<int64_t>(active_.load());
  s.accepted = static_cast<int64_t>(accepted_.load());
  s.refused = static_cast<int64_t>(refused_.load());
  s.updated = NowMillis();
  FileWriteOptions opts;
  opts.mode = 0644;
  // The status is soon written again, so it does not need to survive a crash at the price of a
  // directory sync.
  opts.sync_dir = false;
  (void)WriteFileAtomic(status_path_, json::Encode(s), opts);
}

Error Gateway::Listen(const std::string& https_addr, const std::string& http_addr) {
  return net_->Listen(https_addr, http_addr);
}

std::string Gateway::HttpsAddr() const { return net_->HttpsAddr(); }
std::string Gateway::HttpAddr() const { return net_->HttpAddr(); }

void Gateway::Run(const Context& ctx) {
  net_->Start();
  // The count starts at 1, so the status is first written at the fifth tick and then at each fifth
  // one.
  for (int tick = 1; !ctx.WaitFor(1s); ++tick) {
    Reload();
    if (tick % 5 == 0) WriteStatus();
  }
  auto stop_by = std::chrono::steady_clock::now() + kDrain;
  // Connections are counted on the loop that runs this closing, so once it returns active_ can
  // only fall. Redirects are still served during the drain, as the plain listener closes last.
  net_->CloseListener();
  while (active_.load() > 0 && std::chrono::steady_clock::now() < stop_by) std::this_thread::sleep_for(kDrainPoll);
  WriteStatus();
  log_(Format("quarnel-gateway: stopped (%d connection(s) still open)", active_.load()));
  net_->ClosePlain();
}

Error RunGateway(const GatewayFlags& flags, std::string_view version, AgentLog log) {
  AgentLog out = log ? std::move(log) : AgentLog(StderrLog);
  Gateway gw(flags.routes, flags.status, std::string(version), out);
  // Loaded before listening, so the first clients already find their routes.
  gw.Reload();
  if (Error err = gw.Listen(flags.https, flags.http)) return err;
  auto [ctx, cancel] = WithSignals(Context::Background(), {SIGINT, SIGTERM});
  out(Format("quarnel-gateway %s: %d route(s), https on %s, http on %s", version, gw.Routes()->size(), flags.https,
             flags.http));
  gw.Run(ctx);
  cancel();
  return Error();
}

}  // namespace quarnel::agent
