/*
 * Serves a guest's host calls on the node: log lines, and byte streams to loopback addresses and
 * unix sockets. Call picks the capability and Net the operation; Connect dials and files a Stream
 * under a fresh id, which later reads, writes and closes name. mu_ guards the table but is not
 * held during socket I/O; an operation keeps its own reference to the stream instead. CloseAll,
 * run by hand, by the bound context or by the destructor, ends all streams and bars new ones.
 */
#include "agent/sandbox_net.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>

#include "base/encoding.h"
#include "base/json.h"
#include "base/netaddr.h"
#include "base/random.h"
#include "base/strings.h"
#include "base/utf8.h"

namespace quarnel::agent {
namespace {

using Steady = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr size_t kMaxStreams = 8;
// Serves as both the upper limit and the default of a wait; see WaitBudget.
constexpr int64_t kMaxWaitMs = 30000;
constexpr int64_t kDefaultRead = 65536;
constexpr int64_t kMaxRead = 1048576;
constexpr size_t kMaxLogBytes = 512;
// The guest names the operation too: one log line stays one bounded line.
constexpr size_t kMaxLogOperationBytes = 64;
constexpr auto kDialLimit = std::chrono::seconds(10);
// How often a dial in progress looks at the invocation's context.
constexpr auto kDialSlice = milliseconds(50);

struct ConnectRequest {
  std::string host;
  int64_t port = 0;
  std::string path;
};
template <class F>
void JsonFields(F& f, ConnectRequest& r) {
  f("host", r.host);
  f("port", r.port);
  f("path", r.path);
}

struct ReadRequest {
  std::string conn;
  int64_t max = 0;
  int64_t timeout_ms = 0;
};
template <class F>
void JsonFields(F& f, ReadRequest& r) {
  f("conn", r.conn);
  f("max", r.max);
  f("timeout_ms", r.timeout_ms);
}

struct WriteRequest {
  std::string conn;
  std::string b64;
  int64_t timeout_ms = 0;
};
template <class F>
void JsonFields(F& f, WriteRequest& r) {
  f("conn", r.conn);
  f("b64", r.b64);
  f("timeout_ms", r.timeout_ms);
}

struct CloseRequest {
  std::string conn;
};
template <class F>
void JsonFields(F& f, CloseRequest& r) {
  f("conn", r.conn);
}

const Error ErrBadRequest = Error::New("net@1: bad request");
// Means the table has no such id, whereas ErrStreamClosed reports a stream shut down while an
// operation was using it, or a broker already finished.
const Error ErrNoSuchStream = Error::New("net@1: no such stream");
const Error ErrStreamClosed = Error::New("net@1: stream closed");

Error OsError(int err) { return Errorf("net@1: %w", Error::New(std::strerror(err))); }

// Turns "[::1]" into "::1". LocalOnly and LoopbackAddress both go through here, so the text that
// is checked is the text that is dialled.
std::string StripBrackets(std::string_view host) {
  std::string_view s = TrimSpace(host);
  while (!s.empty() && s.front() == '[') s.remove_prefix(1);
  while (!s.empty() && s.back() == ']') s.remove_suffix(1);
  return std::string(s);
}

// A socket address for a loopback literal that LocalOnly accepted.
bool LoopbackAddress(const std::string& host, int port, sockaddr_storage& out, socklen_t& len) {
  std::string s = StripBrackets(host);
  std::memset(&out, 0, sizeof out);
  in_addr v4{};
  in6_addr v6{};
  if (inet_pton(AF_INET, s.c_str(), &v4) != 1) {
    if (inet_pton(AF_INET6, s.c_str(), &v6) != 1) return false;
    if (!IN6_IS_ADDR_V4MAPPED(&v6)) {
      auto* sa = reinterpret_cast<sockaddr_in6*>(&out);
      sa->sin6_family = AF_INET6;
      sa->sin6_addr = v6;
      sa->sin6_port = htons(static_cast<uint16_t>(port));
      len = sizeof(sockaddr_in6);
      return true;
    }
    std::memcpy(&v4, &v6.s6_addr[12], 4);
  }
  auto* sa = reinterpret_cast<sockaddr_in*>(&out);
  sa->sin_family = AF_INET;
  sa->sin_addr = v4;
  sa->sin_port = htons(static_cast<uint16_t>(port));
  len = sizeof(sockaddr_in);
  return true;
}

// Dials within the 10 s limit or until ctx ends; the socket stays
// non-blocking.
Result<int> Dial(const Context& ctx, const sockaddr* addr, socklen_t len) {
  int fd = ::socket(addr->sa_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return OsError(errno);
  if (::connect(fd, addr, len) == 0) return fd;
  if (errno != EINPROGRESS) {
    // Saved first, because close may overwrite errno.
    int err = errno;
    ::close(fd);
    return OsError(err);
  }
  auto limit = Steady::now() + kDialLimit;
  for (;;) {
    if (Error err = ctx.Err()) {
      ::close(fd);
      return Errorf("net@1: %w", err);
    }
    auto left = std::chrono::duration_cast<milliseconds>(limit - Steady::now());
    if (left <= milliseconds(0)) {
      ::close(fd);
      return Errorf("net@1: %w", Error::New("dial timeout"));
    }
    pollfd p{fd, POLLOUT, 0};
    int r = ::poll(&p, 1, static_cast<int>(std::min(left, milliseconds(kDialSlice)).count()));
    if (r < 0 && errno != EINTR) break;
    // Zero means the slice ran out and a negative value here is EINTR; both go back to look at the
    // context and the limit.
    if (r <= 0) continue;
    // A socket also turns writable when its connect failed, so the real outcome has to be read
    // from SO_ERROR.
    int err = 0;
    socklen_t elen = sizeof err;
    ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &elen);
    if (err == 0) return fd;
    ::close(fd);
    return OsError(err);
  }
  int err = errno;
  ::close(fd);
  return OsError(err);
}

// The sequence number alone keeps ids apart within one broker; the third stream's id starts with
// "c3-".
std::string StreamId(int seq) { return Format("c%d-%s", static_cast<int64_t>(seq), randHex(6)); }

}  // namespace

void StderrLog(std::string_view line) {
  // The newline is joined on first so that one fwrite carries the whole line and lines from
  // several threads do not mix.
  std::string out(line);
  out += '\n';
  std::fwrite(out.data(), 1, out.size(), stderr);
}

// An empty file counts as read and gives true with empty text, so callers that need content must
// test for it.
bool ReadWholeFile(const std::string& path, std::string& out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::stringstream ss;
  ss << in.rdbuf();
  out = ss.str();
  return !in.bad();
}

bool LocalOnly(std::string_view host) { return netaddr::IsLoopbackLiteral(StripBrackets(host)); }

// Values outside 1 to 30000 mean 30000: 500 stays 500, while 0 and 45000 both become 30000. The
// context's remaining time can only shorten that, and a deadline already past gives 0, not a
// negative wait.
milliseconds WaitBudget(const Context& ctx, int64_t timeout_ms) {
  milliseconds budget(timeout_ms >= 1 && timeout_ms <= kMaxWaitMs ? timeout_ms : kMaxWaitMs);
  if (auto deadline = ctx.Deadline()) {
    auto left = std::chrono::duration_cast<milliseconds>(*deadline - Context::Clock::now());
    budget = std::min(budget, left);
  }
  return std::max(budget, milliseconds(0));
}

// A socket shared by the table and the operations using it: CloseAll shuts
// it down (waking a waiting read or write), the descriptor is closed when
// the last user lets go, so it is never reused under a waiting operation.
struct LocalBroker::Stream {
  explicit Stream(int fd) : fd(fd) {}
  ~Stream() { ::close(fd); }
  void Shutdown() {
    // Set before the shutdown, so that an operation woken by it finds the flag and reports a
    // closed stream instead of an end of data.
    closed.store(true);
    ::shutdown(fd, SHUT_RDWR);
  }
  const int fd;
  std::atomic<bool> closed{false};
};

LocalBroker::LocalBroker(std::string ext_id, AgentLog log, std::vector<std::string> roots)
    : ext_id_(std::move(ext_id)), log_(log ? std::move(log) : AgentLog(StderrLog)), roots_(std::move(roots)) {}

LocalBroker::~LocalBroker() {
  // The watcher's callback uses this object, so it is dropped before the rest is torn down.
  watcher_.reset();
  CloseAll();
}

// Usual places of the CA bundle on different Linux distributions; Roots tries them in this order.
std::vector<std::string> LocalBroker::DefaultRoots() {
  return {"/etc/ssl/certs/ca-certificates.crt", "/etc/pki/tls/certs/ca-bundle.crt", "/etc/ssl/ca-bundle.pem"};
}

void LocalBroker::Bind(const Context& ctx) {
  watcher_ = ctx.OnDone([this] { CloseAll(); });
}

// The table is emptied under the lock and the sockets are shut down after it is released. done_
// stays set, so a dial still under way cannot add a stream afterwards. A second call finds an
// empty table and does nothing more.
void LocalBroker::CloseAll() {
  std::map<std::string, std::shared_ptr<Stream>> open;
  {
    MutexLock lock(mu_);
    open.swap(conns_);
    done_ = true;
  }
  for (auto& [id, s] : open) s->Shutdown();
}

size_t LocalBroker::OpenStreams() const {
  MutexLock lock(mu_);
  return conns_.size();
}

Result<std::string> LocalBroker::Call(const Context& ctx, std::string_view capability, std::string_view operation,
                                      std::string_view payload) {
  if (capability == "log") {
    // Caps guest text by bytes and marks the cut; a payload of 600 bytes is logged as its first
    // 512 and an ellipsis.
    auto bounded = [](std::string_view t, size_t max) {
      std::string out(t.substr(0, max));
      if (t.size() > max) out.append("…");
      return out;
    };
    log_(Format("ext %s [%s]: %s", ext_id_, bounded(operation, kMaxLogOperationBytes),
                bounded(TrimSpace(payload), kMaxLogBytes)));
    return std::string("null");
  }
  if (capability == "net@1") return Net(ctx, operation, payload);
  return Errorf("capability not available on a node: %s.%s", capability, operation);
}

Result<std::string> LocalBroker::Net(const Context& ctx, std::string_view operation, std::string_view payload) {
  if (operation == "connect") return Connect(ctx, payload);
  if (operation == "read") return Read(ctx, payload);
  if (operation == "write") return Write(ctx, payload);
  if (operation == "close") return Close(payload);
  if (operation == "roots") return Roots();
  return Errorf("net@1: unknown op %q", operation);
}

// The returned reference keeps the descriptor open even if Close or CloseAll drops the table's
// entry meanwhile.
std::shared_ptr<LocalBroker::Stream> LocalBroker::Find(const std::string& id) const {
  MutexLock lock(mu_);
  auto it = conns_.find(id);
  return it == conns_.end() ? nullptr : it->second;
}

Result<std::string> LocalBroker::Connect(const Context& ctx, std::string_view payload) {
  ConnectRequest req;
  if (json::Decode(payload, req)) return ErrBadRequest;
  if (OpenStreams() >= kMaxStreams) return Error::New("net@1: too many open streams in one call");

  Result<int> fd = Error::New("net@1: no address");
  // A path takes precedence: host and port are then ignored.
  if (!req.path.empty()) {
    if (req.path.front() != '/') return Error::New("net@1: a unix socket path must be absolute");
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    // Using >= leaves one byte for the terminating zero, which the zeroed structure already
    // supplies.
    if (req.path.size() >= sizeof sa.sun_path) return Error::New("net@1: unix socket path too long");
    std::memcpy(sa.sun_path, req.path.data(), req.path.size());
    fd = Dial(ctx, reinterpret_cast<const sockaddr*>(&sa), sizeof sa);
  } else {
    std::string host = utf8::AsciiLower(TrimSpace(req.host));
    // Replaced by the literal instead of resolved, so no name lookup can lead to another machine.
    if (host == "localhost") host = "127.0.0.1";
    if (!LocalOnly(host)) {
      return Errorf("net@1: %q is not on this box — a node sandbox reaches loopback and unix sockets only", req.host);
    }
    if (req.port < 1 || req.port > 65535) return Error::New("net@1: port out of range");
    sockaddr_storage sa{};
    socklen_t len = 0;
    if (!LoopbackAddress(host, static_cast<int>(req.port), sa, len)) return ErrBadRequest;
    fd = Dial(ctx, reinterpret_cast<const sockaddr*>(&sa), len);
  }
  if (!fd.ok()) return fd.error();
  // From here the Stream owns the descriptor, so the early return below closes it too.
  auto stream = std::make_shared<Stream>(*fd);

  std::string id;
  {
    MutexLock lock(mu_);
    if (done_) return ErrStreamClosed;  // the invocation ended while dialling
    ++seq_;
    id = StreamId(seq_);
    conns_[id] = stream;
  }
  std::string out;
  json::Writer w(out);
  w.BeginObject();
  w.Key("conn");
  w.String(id);
  w.EndObject();
  return out;
}

// Waits for the first data and returns what one recv yields, which may be less than max. Running
// out of time is a normal answer with empty b64, eof false and timeout true, so the guest can
// simply read again.
Result<std::string> LocalBroker::Read(const Context& ctx, std::string_view payload) {
  ReadRequest req;
  if (json::Decode(payload, req)) return ErrBadRequest;
  auto s = Find(req.conn);
  if (!s) return ErrNoSuchStream;
  // An out-of-range size falls back to the default and is not clamped: 0 and 2097152 both give
  // 65536.
  int64_t max = req.max < 1 || req.max > kMaxRead ? kDefaultRead : req.max;
  auto deadline = Steady::now() + WaitBudget(ctx, req.timeout_ms);

  std::string buf;
  bool eof = false, timeout = false;
  for (;;) {
    auto left = std::chrono::duration_cast<milliseconds>(deadline - Steady::now());
    pollfd p{s->fd, POLLIN, 0};
    // With no time left this still polls once with 0, so data already waiting is delivered.
    int r = ::poll(&p, 1, static_cast<int>(std::max(left, milliseconds(0)).count()));
    if (r < 0 && errno == EINTR) continue;
    // Must precede the other tests: a shut-down socket polls as readable and recv would return 0,
    // which looks like the peer's end of data.
    if (s->closed.load()) return ErrStreamClosed;
    if (r < 0) return OsError(errno);
    if (r == 0) {
      timeout = true;
      break;
    }
    buf.resize(static_cast<size_t>(max));
    ssize_t n = ::recv(s->fd, buf.data(), buf.size(), 0);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
      // Drops the zero bytes resize put there; otherwise a timeout in the next round would return
      // them as data.
      buf.clear();
      continue;
    }
    if (n < 0) return OsError(errno);
    buf.resize(static_cast<size_t>(n));
    // The buffer holds at least one byte, so 0 can only mean that the peer finished sending.
    eof = n == 0;
    break;
  }
  std::string out;
  json::Writer w(out);
  w.BeginObject();
  w.Key("b64");
  w.String(Base64Encode(buf));
  w.Key("eof");
  w.Bool(eof);
  if (timeout) {
    w.Key("timeout");
    w.Bool(true);
  }
  w.EndObject();
  return out;
}

// Sends everything or returns an error; a short send just advances done. Empty data answers n 0
// without touching the socket.
Result<std::string> LocalBroker::Write(const Context& ctx, std::string_view payload) {
  WriteRequest req;
  if (json::Decode(payload, req)) return ErrBadRequest;
  auto s = Find(req.conn);
  if (!s) return ErrNoSuchStream;
  auto data = Base64Decode(req.b64);
  if (!data) return Error::New("net@1: bad base64");
  auto deadline = Steady::now() + WaitBudget(ctx, req.timeout_ms);

  size_t done = 0;
  while (done < data->size()) {
    if (s->closed.load()) return ErrStreamClosed;
    // Without MSG_NOSIGNAL a peer that has gone would raise SIGPIPE, which by default ends the
    // whole process.
    ssize_t n = ::send(s->fd, data->data() + done, data->size() - done, MSG_NOSIGNAL);
    if (n > 0) {
      done += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
      // Our own shutdown makes send fail too; the flag tells that case from a fault of the
      // connection.
      if (s->closed.load()) return ErrStreamClosed;
      return OsError(errno);
    }
    // Reached only when send could take nothing, so even a budget of 0 gets one attempt.
    auto left = std::chrono::duration_cast<milliseconds>(deadline - Steady::now());
    if (left <= milliseconds(0)) return Errorf("net@1: %w", Error::New("i/o timeout"));
    // The result of poll is not needed, as the next round tries send again and checks the flag and
    // deadline itself.
    pollfd p{s->fd, POLLOUT, 0};
    ::poll(&p, 1, static_cast<int>(left.count()));
  }
  std::string out;
  json::Writer w(out);
  w.BeginObject();
  w.Key("n");
  w.Uint(done);
  w.EndObject();
  return out;
}

// Answers ok for an unknown or already closed id as well, so closing twice is harmless.
Result<std::string> LocalBroker::Close(std::string_view payload) {
  CloseRequest req;
  (void)json::Decode(payload, req);  // a request that does not decode names no stream
  std::shared_ptr<Stream> s;
  {
    MutexLock lock(mu_);
    auto it = conns_.find(req.conn);
    if (it != conns_.end()) {
      s = std::move(it->second);
      conns_.erase(it);
    }
  }
  // Done outside the lock; a read or write waiting on this stream wakes up and reports it closed.
  if (s) s->Shutdown();
  return std::string(R"({"ok":true})");
}

Result<std::string> LocalBroker::Roots() const {
  for (const auto& path : roots_) {
    std::string pem;
    // An unreadable or empty file does not end the search; the first one with content is returned.
    if (!ReadWholeFile(path, pem) || pem.empty()) continue;
    std::string out;
    json::Writer w(out);
    w.BeginObject();
    w.Key("path");
    w.String(path);
    w.Key("pem_b64");
    w.String(Base64Encode(pem));
    w.EndObject();
    return out;
  }
  return Error::New("net@1: no CA bundle on this node");
}

}  // namespace quarnel::agent
