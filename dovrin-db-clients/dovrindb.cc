#include "dovrin-db-clients/dovrindb.h"
#include "base/strings.h"

#include <arpa/inet.h>
#include <libpq-fe.h>
#include <netdb.h>
#include <openssl/x509.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>

#include "base/encoding.h"
#include "base/netaddr.h"
#include "dovrin-db-clients/errors.h"
#include "dovrin-db-clients/literal.h"
#include "dovrin-db-clients/notify.h"
#include "dovrin-db-clients/pq.h"
#include "dovrin-db-clients/show.h"

namespace quarnel::dovrindb {

namespace {

// Column type OIDs decoded into typed cells; every other type stays text.
constexpr Oid kBoolOid = 16, kByteaOid = 17, kInt8Oid = 20, kInt2Oid = 21, kInt4Oid = 23, kTextOid = 25,
              kFloat4Oid = 700, kFloat8Oid = 701;

const Error kClosed = unavailable(Error::New("dovrindb: connection closed"));

// libpq is given the password as its own setting and does not echo it; a
// password that still shows up in a text is cut out all the same (short
// ones are left, they would garble the words errors are classified by).
std::string redact(std::string text, const std::string& pass) {
  if (pass.size() < 4) return text;
  constexpr std::string_view kMask = "xxxxx";
  for (size_t at = text.find(pass); at != std::string::npos; at = text.find(pass, at + kMask.size())) {
    text.replace(at, pass.size(), kMask);
  }
  return text;
}

Result<netaddr::HostPort> splitAddr(std::string_view addr) {
  auto split = netaddr::SplitHostPort(addr);
  if (!split.ok()) return Errorf("dovrindb: bad address %q (want host:port)", addr);
  // libpq would try each host of a list in turn: one host only.
  if (split->host.empty() || split->port.empty() || split->host.find(',') != std::string::npos) {
    return Errorf("dovrindb: bad address %q (want one host:port)", addr);
  }
  return split;
}

bool isNumericIP(const std::string& host) {
  unsigned char buf[sizeof(in6_addr)];
  return inet_pton(AF_INET, host.c_str(), buf) == 1 || inet_pton(AF_INET6, host.c_str(), buf) == 1;
}

// The first address of host, for hostaddr when the certificate is checked
// against another name.
Result<std::string> resolveOne(const std::string& host) {
  if (isNumericIP(host)) return host;
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  if (int rc = getaddrinfo(host.c_str(), nullptr, &hints, &res); rc != 0 || !res) {
    return Errorf("dovrindb: resolve %q: %s", host, gai_strerror(rc));
  }
  char text[INET6_ADDRSTRLEN] = {};
  const void* a = res->ai_family == AF_INET6
                      ? static_cast<const void*>(&reinterpret_cast<sockaddr_in6*>(res->ai_addr)->sin6_addr)
                      : static_cast<const void*>(&reinterpret_cast<sockaddr_in*>(res->ai_addr)->sin_addr);
  inet_ntop(res->ai_family, a, text, sizeof text);
  freeaddrinfo(res);
  return std::string(text);
}

const char* tlsVersionName(TLSVersion v) {
  switch (v) {
    case TLSVersion::kTLS13:
      return "TLSv1.3";
    default:
      return "TLSv1.2";
  }
}

using Params = std::vector<std::pair<std::string, std::string>>;

// The libpq settings of a Config: one host, explicit TLS mode, nothing read
// from the environment or the user's files that could change where or how
// it connects.
Result<Params> pgConfig(const Config& cfg) {
  auto hp = splitAddr(cfg.Addr);
  if (!hp.ok()) return hp.error();
  Params p = {
      {"host", hp->host},          {"port", hp->port},
      {"user", cfg.User},          {"dbname", cfg.DB},
      {"client_encoding", "UTF8"}, {"gssencmode", "disable"},
      {"passfile", "/dev/null"},   {"application_name", "quarnel-engine"},
  };
  // An empty value means "unset" to libpq (which would fall back to the
  // environment): an empty password is sent as nothing at all.
  if (!cfg.Pass.empty()) p.push_back({"password", cfg.Pass});
  if (!cfg.TLS && !cfg.TLSConfig) {
    p.push_back({"sslmode", "disable"});
    return p;
  }
  p.push_back({"sslmode", "verify-full"});
  p.push_back({"sslsni", "1"});
  std::string roots = X509_get_default_cert_file();
  TLSVersion min = TLSVersion::kTLS12;
  if (cfg.TLSConfig) {
    const dovrindb::TLSConfig& t = *cfg.TLSConfig;
    if (t.InsecureSkipVerify) return ErrTLSNoVerify;
    if (!t.CAFile.empty()) roots = t.CAFile;
    if (!t.ServerName.empty() && t.ServerName != hp->host) {
      // libpq checks the certificate against `host`; the address to reach
      // goes to `hostaddr`.
      auto addr = resolveOne(hp->host);
      if (!addr.ok()) return addr.error();
      p[0].second = t.ServerName;
      p.push_back({"hostaddr", *addr});
    }
    if (!t.CertFile.empty()) p.push_back({"sslcert", t.CertFile});
    if (!t.KeyFile.empty()) p.push_back({"sslkey", t.KeyFile});
    min = std::max(t.MinVersion, TLSVersion::kTLS12);
  }
  p.push_back({"sslrootcert", roots});
  p.push_back({"ssl_min_protocol_version", tlsVersionName(min)});
  return p;
}

// The error libpq holds for a connection, one line of text: the server could
// not be reached or the wire connection failed.
Error connError(PGconn* pg, const Config& cfg) {
  std::string text(TrimSpace(pg ? PQerrorMessage(pg) : "out of memory"));
  std::replace(text.begin(), text.end(), '\n', ' ');
  return unavailable(Error::New(redact(std::move(text), cfg.Pass)));
}

Error resultError(const PGresult* res, PGconn* pg, const Config& cfg) {
  const char* primary = PQresultErrorField(res, PG_DIAG_MESSAGE_PRIMARY);
  if (!primary) return connError(pg, cfg);  // raised by libpq itself (a lost connection)
  const char* sev = PQresultErrorField(res, PG_DIAG_SEVERITY_NONLOCALIZED);
  const char* code = PQresultErrorField(res, PG_DIAG_SQLSTATE);
  Error err = serverError(sev ? sev : "ERROR", code ? code : "", redact(primary, cfg.Pass));
  // Connection exceptions (class 08) and a server going down (class 57)
  // are the server out of reach, whatever the words.
  std::string_view cls = code ? std::string_view(code).substr(0, 2) : "";
  return cls == "08" || cls == "57" ? unavailable(err) : err;
}

template <typename T>
bool parseNumber(std::string_view s, T& out) {
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && ptr == s.data() + s.size();
}

bool parseDouble(const std::string& s, double& out) {
  if (s == "NaN") {
    out = std::numeric_limits<double>::quiet_NaN();
  } else if (s == "Infinity") {
    out = std::numeric_limits<double>::infinity();
  } else if (s == "-Infinity") {
    out = -std::numeric_limits<double>::infinity();
  } else {
    char* end = nullptr;
    errno = 0;
    out = std::strtod(s.c_str(), &end);
    return !s.empty() && end == s.c_str() + s.size();
  }
  return true;
}

// False when the text is not a value of the type.
bool decodeCell(Oid type, std::string& text, Cell& out) {
  switch (type) {
    case kBoolOid:
      if (text != "t" && text != "f") return false;
      out = text == "t";
      return true;
    case kByteaOid: {
      if (!text.starts_with("\\x")) return false;
      auto raw = HexDecode(std::string_view(text).substr(2));
      if (!raw) return false;
      out = Bytes(raw->begin(), raw->end());
      return true;
    }
    case kInt2Oid:
    case kInt4Oid: {
      int32_t v = 0;
      if (!parseNumber(text, v)) return false;
      out = v;
      return true;
    }
    case kInt8Oid: {
      int64_t v = 0;
      if (!parseNumber(text, v)) return false;
      out = v;
      return true;
    }
    case kFloat4Oid:
    case kFloat8Oid: {
      double v = 0;
      if (!parseDouble(text, v)) return false;
      out = v;
      return true;
    }
    case kTextOid:
    default:
      out = std::move(text);
      return true;
  }
}

// Cells decoded by type (typed) or as the raw text.
Result<ResultSet> readResult(const PGresult* res, bool typed) {
  ResultSet rs;
  rs.Tag = PQcmdStatus(const_cast<PGresult*>(res));
  int ncols = PQnfields(res), nrows = PQntuples(res);
  for (int c = 0; c < ncols; c++) rs.Cols.push_back(PQfname(res, c));
  rs.Rows.reserve(nrows);
  for (int r = 0; r < nrows; r++) {
    Row row;
    row.reserve(ncols);
    for (int c = 0; c < ncols; c++) {
      if (PQgetisnull(res, r, c)) {
        row.push_back(Null{});
        continue;
      }
      std::string text(PQgetvalue(res, r, c), PQgetlength(res, r, c));
      if (!typed) {
        row.push_back(std::move(text));
        continue;
      }
      Oid type = PQftype(res, c);
      if (!decodeCell(type, text, row.emplace_back())) {
        return Errorf("dovrindb: column %q: cannot decode %q as type %d", rs.Cols[c], text, int64_t(type));
      }
    }
    rs.Rows.push_back(std::move(row));
  }
  return rs;
}

}  // namespace

// Wakes a socket wait when a Context ends or the Conn closes. Shared with
// the Context callbacks, which may still run while a Conn goes away.
class Waker {
 public:
  Waker() : fd_(eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {}
  ~Waker() {
    if (fd_ >= 0) ::close(fd_);
  }
  void Wake() const {
    uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(fd_, &one, sizeof one);
  }
  void Drain() const {
    uint64_t v;
    [[maybe_unused]] ssize_t n = ::read(fd_, &v, sizeof v);
  }
  int fd() const { return fd_; }

 private:
  int fd_;
};

namespace {

enum class WaitResult { kReady, kTimeout, kWoken, kFailed };

// Waits for `events` on fd until ready, the deadline, or a wake.
WaitResult waitSocket(const Waker& waker, int fd, short events, std::optional<Context::Clock::time_point> deadline) {
  if (fd < 0) return WaitResult::kFailed;  // libpq has given the socket up
  for (;;) {
    int timeout_ms = -1;
    if (deadline) {
      auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - Context::Clock::now()).count();
      if (left <= 0) return WaitResult::kTimeout;
      timeout_ms = int(std::min<int64_t>(left, 1 << 30));
    }
    pollfd fds[2] = {{fd, events, 0}, {waker.fd(), POLLIN, 0}};
    int n = ::poll(fds, 2, timeout_ms);
    if (n < 0) {
      if (errno == EINTR) continue;
      return WaitResult::kFailed;
    }
    if (n == 0) continue;  // the deadline check above decides
    if (fds[1].revents) return WaitResult::kWoken;
    if (fds[0].revents) return WaitResult::kReady;
  }
}

// Dials under ctx: libpq's non-blocking connect, each step waited for on the
// socket, so a cancelled or expired context ends the attempt at once.
Result<PGconn*> dial(const Context& ctx, const Config& cfg, const std::shared_ptr<Waker>& wk) {
  const Waker& waker = *wk;
  auto params = pgConfig(cfg);
  if (!params.ok()) return params.error();
  std::vector<const char*> keys, vals;
  for (const auto& [k, v] : *params) {
    keys.push_back(k.c_str());
    vals.push_back(v.c_str());
  }
  keys.push_back(nullptr);
  vals.push_back(nullptr);
  if (ctx.Done()) return ctx.Err();
  PGconnPtr pg(PQconnectStartParams(keys.data(), vals.data(), 0));
  if (!pg || PQstatus(pg.get()) == CONNECTION_BAD) return connError(pg.get(), cfg);
  waker.Drain();
  auto reg = ctx.OnDone([wk] { wk->Wake(); });
  PostgresPollingStatusType st = PGRES_POLLING_WRITING;
  for (;;) {
    if (st == PGRES_POLLING_OK) break;
    if (st == PGRES_POLLING_FAILED) return connError(pg.get(), cfg);
    WaitResult w = waitSocket(waker, PQsocket(pg.get()), st == PGRES_POLLING_READING ? POLLIN : POLLOUT, std::nullopt);
    if (w == WaitResult::kWoken) {
      if (ctx.Done()) return ctx.Err();
      waker.Drain();
      continue;
    }
    if (w == WaitResult::kFailed) return connError(pg.get(), cfg);
    st = PQconnectPoll(pg.get());
  }
  if (PQsetnonblocking(pg.get(), 1) != 0) return connError(pg.get(), cfg);
  return pg.release();
}

}  // namespace

Result<std::unique_ptr<Conn>> Connect(const Context& ctx, const Config& cfg) {
  // The Conn keeps its own copy of the settings (TLSConfig included).
  std::unique_ptr<Conn> c(new Conn(cfg));
  auto pg = dial(ctx, c->cfg_, c->waker_);
  if (!pg.ok()) return Errorf("dovrindb: connect %s/%s: %w", cfg.Addr, cfg.DB, classify(pg.error()));
  c->install(*pg);
  if (cfg.AssertStrict) {
    auto dur = c->Durability(ctx);
    if (!dur.ok()) {
      c->Close();
      return Errorf("dovrindb: SHOW DURABILITY: %w", dur.error());
    }
    if (TrimSpace(*dur) != "strict") {
      c->Close();
      return Errorf("dovrindb: database %q durability is %q, need strict (ALTER DATABASE %s SET DURABILITY STRICT)",
                    cfg.DB, *dur, cfg.DB);
    }
  }
  return c;
}

Conn::Conn(Config cfg) : cfg_(std::move(cfg)), waker_(std::make_shared<Waker>()) {}

Conn::~Conn() { Close(); }

void Conn::install(PGconn* pg) {
  if (pg_) PQfinish(pg_);
  pg_ = pg;
  // libpq prints the server's notices on standard error; this package
  // writes no log.
  PQsetNoticeProcessor(
      pg, [](void*, const char*) {}, nullptr);
  const char* ver = PQparameterStatus(pg, "dovrin_db_version");
  std::lock_guard<std::mutex> lock(ver_mu_);
  engine_ver_ = ver ? ver : "";
}

std::string Conn::EngineVersion() const {
  std::lock_guard<std::mutex> lock(ver_mu_);
  return engine_ver_;
}

void Conn::Close() {
  closing_ = true;
  waker_->Wake();
  std::lock_guard<std::mutex> lock(mu_);
  if (pg_) PQfinish(pg_);
  pg_ = nullptr;
}

bool Conn::redial(const Context& ctx) {
  if (closing_) return false;
  if (pg_ && PQstatus(pg_) != CONNECTION_BAD) return false;
  auto pg = dial(ctx, cfg_, waker_);
  if (!pg.ok()) return false;
  install(*pg);
  return true;
}

Error Conn::ensureLive(const Context& ctx) {
  if (closing_) return kClosed;
  if (pg_ && PQstatus(pg_) != CONNECTION_BAD) return Error();
  auto pg = dial(ctx, cfg_, waker_);
  if (!pg.ok()) return Errorf("dovrindb: reconnect %s/%s: %w", cfg_.Addr, cfg_.DB, classify(pg.error()));
  install(*pg);
  return Error();
}

Error Conn::exchange(const Context& ctx, std::string_view text, const std::function<Error(PGresult*)>& each) {
  if (closing_ || !pg_) return kClosed;
  if (ctx.Done()) return ctx.Err();
  waker_->Drain();
  auto reg = ctx.OnDone([w = waker_] { w->Wake(); });
  // Returned when the wait is cut short: a statement whose answer was not
  // read leaves the wire connection out of step, so it is closed; with
  // Reconnect the next statement dials again.
  auto interrupted = [&]() -> Error {
    PQfinish(pg_);
    pg_ = nullptr;
    return ctx.Done() ? ctx.Err() : kClosed;
  };
  // A statement that could not be sent whole leaves the same doubt.
  auto unsent = [&]() -> Error {
    Error err = connError(pg_, cfg_);
    PQfinish(pg_);
    pg_ = nullptr;
    return err;
  };
  std::string stmt(text);
  if (!PQsendQuery(pg_, stmt.c_str())) return unsent();
  for (;;) {
    int f = PQflush(pg_);
    if (f == 0) break;
    if (f < 0) return unsent();
    WaitResult w = waitSocket(*waker_, PQsocket(pg_), POLLOUT | POLLIN, std::nullopt);
    if (w == WaitResult::kWoken) {
      if (ctx.Done() || closing_) return interrupted();
      waker_->Drain();
      continue;
    }
    if (w == WaitResult::kFailed || (w == WaitResult::kReady && !PQconsumeInput(pg_))) return unsent();
  }
  Error first;
  for (;;) {
    while (PQisBusy(pg_)) {
      WaitResult w = waitSocket(*waker_, PQsocket(pg_), POLLIN, std::nullopt);
      if (w == WaitResult::kWoken) {
        if (ctx.Done() || closing_) return interrupted();
        waker_->Drain();
        continue;
      }
      if (w == WaitResult::kFailed || !PQconsumeInput(pg_)) {
        // A dead socket: let libpq settle its state, then report it.
        Error err = connError(pg_, cfg_);
        while (PGresult* r = PQgetResult(pg_)) PQclear(r);
        return first ? first : err;
      }
    }
    PGresultPtr res(PQgetResult(pg_));
    if (!res) break;
    if (!first) first = each(res.get());
  }
  return first;
}

Result<bool> Conn::awaitNotification(const Context& ctx, Context::Clock::time_point deadline) {
  std::lock_guard<std::mutex> lock(mu_);
  if (closing_ || !pg_) return ErrNoLiveConn;
  waker_->Drain();
  auto reg = ctx.OnDone([w = waker_] { w->Wake(); });
  // What already sits in the socket counts, even with no time to wait.
  if (!PQconsumeInput(pg_)) return connError(pg_, cfg_);
  for (;;) {
    // libpq keeps what arrived during earlier statements; the oldest first.
    if (PGnotify* n = PQnotifies(pg_)) {
      PQfreemem(n);
      return true;
    }
    if (ctx.Done()) return ctx.Err();
    WaitResult w = waitSocket(*waker_, PQsocket(pg_), POLLIN, deadline);
    switch (w) {
      case WaitResult::kTimeout:
        return false;
      case WaitResult::kWoken:
        if (ctx.Done()) return ctx.Err();
        if (closing_) return kClosed;
        waker_->Drain();
        break;
      case WaitResult::kFailed:
        return connError(pg_, cfg_);
      case WaitResult::kReady:
        if (!PQconsumeInput(pg_)) return connError(pg_, cfg_);
        break;
    }
  }
}

Result<ResultSet> Conn::queryAll(const Context& ctx, std::string_view stmt) {
  ResultSet out;
  bool have = false;
  Error err = exchange(ctx, stmt, [&](PGresult* res) -> Error {
    switch (PQresultStatus(res)) {
      case PGRES_TUPLES_OK:
      case PGRES_COMMAND_OK:
      case PGRES_EMPTY_QUERY: {
        if (have) return Error();
        auto rs = readResult(res, true);
        if (!rs.ok()) return rs.error();
        out = std::move(*rs);
        have = true;
        return Error();
      }
      default:
        return resultError(res, pg_, cfg_);
    }
  });
  if (err) return err;
  return out;
}

Error Conn::multiExec(const Context& ctx, std::string_view text, std::vector<ResultSet>* results) {
  return exchange(ctx, text, [&](PGresult* res) -> Error {
    switch (PQresultStatus(res)) {
      case PGRES_TUPLES_OK:
      case PGRES_COMMAND_OK:
      case PGRES_EMPTY_QUERY: {
        auto rs = readResult(res, false);
        if (rs.ok()) results->push_back(std::move(*rs));
        return rs.error();
      }
      default:
        return resultError(res, pg_, cfg_);
    }
  });
}

Result<ResultSet> Conn::query(const Context& ctx, std::string_view stmt) {
  if (stmt.find('\0') != std::string_view::npos) return ErrNULInStatement;
  if (cfg_.BeforeSend) {
    if (Error refused = cfg_.BeforeSend(stmt)) return refused;
  }
  std::lock_guard<std::mutex> lock(mu_);
  if (!cfg_.Reconnect) return queryAll(ctx, stmt);
  // A wire connection already known to be gone (a statement cut short
  // closed it, or libpq saw it fail) never carried this statement, so the
  // statement goes once on a new one, whatever it is.
  if (Error down = ensureLive(ctx)) return down;
  auto first = queryAll(ctx, stmt);
  if (first.ok()) return first;
  if (redial(ctx) && replaySafe(stmt)) return queryAll(ctx, stmt);
  return first;
}

Error Conn::multi(const Context& ctx, std::string_view text, std::vector<ResultSet>* results) {
  if (text.find('\0') != std::string_view::npos) return ErrNULInStatement;
  if (cfg_.BeforeSend) {
    if (Error refused = cfg_.BeforeSend(text)) return refused;
  }
  std::lock_guard<std::mutex> lock(mu_);
  if (cfg_.Reconnect) {
    if (Error down = ensureLive(ctx)) return down;
  }
  Error err = multiExec(ctx, text, results);
  if (err && cfg_.Reconnect) redial(ctx);
  return err;
}

Result<ResultSet> Conn::Query(const Context& ctx, std::string_view stmt) { return query(ctx, stmt); }

Error Conn::Exec(const Context& ctx, std::string_view stmt) { return classify(query(ctx, stmt).error()); }

Error Conn::Multi(const Context& ctx, const std::vector<std::string>& stmts, std::vector<ResultSet>* results) {
  std::vector<ResultSet> local;
  std::vector<ResultSet>* out = results ? results : &local;
  out->clear();
  if (stmts.empty()) return Error();
  std::string text;
  for (size_t i = 0; i < stmts.size(); i++) {
    if (i) text += "; ";
    text += stmts[i];
  }
  if (Error err = multi(ctx, text, out)) return err;
  if (out->size() != stmts.size()) {
    return Errorf("dovrindb: multi answered %d results for %d statements", out->size(), stmts.size());
  }
  return Error();
}

bool replaySafe(std::string_view stmt) {
  std::string_view s = TrimSpace(stmt);
  while (s.starts_with("--")) {
    size_t nl = s.find('\n');
    if (nl == std::string_view::npos) return false;
    s = TrimSpace(s.substr(nl + 1));
  }
  std::string word(s.substr(0, s.find_first_of(" \t\n(;")));
  std::transform(word.begin(), word.end(), word.begin(), [](unsigned char c) { return std::toupper(c); });
  static constexpr std::string_view kSafe[] = {"DROP",   "SHOW",   "ALTER",  "TABLE",
                                               "CREATE", "SELECT", "VALUES", "EXPLAIN"};
  return std::find(std::begin(kSafe), std::end(kSafe), word) != std::end(kSafe);
}

}  // namespace quarnel::dovrindb
