// The engine's client of the dovrin-db server: settings, connecting and the
// statement path over libpq (simple query protocol only; every value is a
// literal in the text). A Conn owns one wire connection; with Serialize or
// Reconnect it is shared by many threads, one exchange at a time, otherwise
// it belongs to one task at a time. A Context that ends while a statement
// is in flight closes the wire connection (the statement's fate is then
// unknown; with Reconnect the next statement dials again).
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/context.h"
#include "base/error.h"

typedef struct pg_conn PGconn;
typedef struct pg_result PGresult;

namespace quarnel::dovrindb {

// Raw bytes (bytea cells, BytesLit).
using Bytes = std::vector<uint8_t>;

// SQL NULL.
using Null = std::monostate;

// One cell of a result row. Rows from Query carry values decoded by column
// type (bool, bytea, int4 and int2 as int32_t, int8, float4 and float8 as
// double, everything else as its text); rows from Multi carry only text and
// Null.
using Cell = std::variant<Null, bool, int32_t, int64_t, double, std::string, Bytes>;
using Row = std::vector<Cell>;

// One statement's answer.
struct ResultSet {
  std::vector<std::string> Cols;
  std::vector<Row> Rows;
  std::string Tag;  // the command tag ("INSERT 0 1", "SELECT 3")
};

enum class TLSVersion { kTLS10, kTLS11, kTLS12, kTLS13 };

// Explicit TLS client settings; the server's certificate is always verified.
struct TLSConfig {
  std::string CAFile;                          // PEM roots that verify the server; empty: the system's roots
  std::string ServerName;                      // the name the certificate must carry; empty: the host of Addr
  std::string CertFile;                        // optional client certificate (PEM) ...
  std::string KeyFile;                         // ... and its key
  TLSVersion MinVersion = TLSVersion::kTLS12;  // raised to TLS 1.2 when lower
  bool InsecureSkipVerify = false;             // refused by Connect
};

struct Config {
  std::string Addr;  // "host:port"
  std::string User;
  std::string Pass;  // never logged or shown
  std::string DB;
  bool TLS = false;
  std::optional<dovrindb::TLSConfig> TLSConfig;  // implies TLS
  bool AssertStrict = false;                     // refuse a database whose durability is not strict
  bool Serialize = false;                        // one exchange at a time
  bool Reconnect = false;                        // redial a broken connection; replay a replay-safe statement once
  // Test seam: runs on the caller's thread before each query, statement,
  // batch and multi-statement text is sent, outside the connection's lock;
  // an error it returns is answered instead and nothing is sent. Empty in
  // the engine.
  std::function<Error(std::string_view text)> BeforeSend;
};

inline const Error ErrTLSNoVerify = Error::New("dovrindb: TLSConfig must verify server identity", ErrorKind::kInvalid);
// NUL cannot travel inside a statement (the wire cuts the text there), so
// a statement holding one is refused before anything is sent.
inline const Error ErrNULInStatement =
    Error::New("dovrindb: a text value holds a NUL byte, which no statement can carry", ErrorKind::kInvalid);

// Declared in migrate.h, show.h and feed.h; include those to call the
// operations that use them.
struct Migration;
struct SyncState;
class Feed;
class Waker;

class Conn {
 public:
  ~Conn();
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  // The server's error unclassified.
  Result<ResultSet> Query(const Context& ctx, std::string_view stmt);
  // The server's error classified (see errors.h).
  Error Exec(const Context& ctx, std::string_view stmt);
  // Several statements in one round trip, one ResultSet per element (text
  // cells); `results`, when given, receives what arrived even on failure.
  Error Multi(const Context& ctx, const std::vector<std::string>& stmts, std::vector<ResultSet>* results = nullptr);
  // The statements as one all-or-nothing batch (atomic.cc).
  Error Atomic(const Context& ctx, const std::vector<std::string>& stmts);

  // Revision journal (migrate.cc). `done`, when given, receives the
  // migrations applied or adopted by this call, also on failure.
  Error Migrate(const Context& ctx, const std::vector<Migration>& migrations, std::vector<Migration>* done = nullptr);
  Result<int64_t> SchemaRevision(const Context& ctx);

  // Inspection statements (show.cc).
  Result<SyncState> Sync(const Context& ctx, std::string_view table);
  Result<std::string> Durability(const Context& ctx);
  Result<std::vector<std::string>> Tables(const Context& ctx);
  Result<std::vector<std::string>> Columns(const Context& ctx, std::string_view table);

  // Change feeds (feed.cc): rows after `cursor`; `columns` absent means all
  // of the table's own columns. The Feed borrows this Conn.
  Result<Feed> OpenFeed(const Context& ctx, std::string_view table, int64_t epoch, int64_t cursor,
                        std::optional<std::vector<std::string>> columns = std::nullopt);

  // Notifications (notify.cc). WaitNotification returns at once when one
  // arrived during an earlier statement; false with no error on timeout.
  Error Listen(const Context& ctx, std::string_view channel);
  Result<bool> WaitNotification(const Context& ctx, std::chrono::nanoseconds timeout);

  // The server parameter "dovrin_db_version" of the current wire connection.
  std::string EngineVersion() const;
  // Wakes a statement in flight (it fails), then closes the wire connection.
  void Close();

 private:
  friend class Feed;
  friend Result<std::unique_ptr<Conn>> Connect(const Context& ctx, const Config& cfg);
  explicit Conn(Config cfg);

  // The statement path: queryAll, under the wrapper when serialised.
  Result<ResultSet> query(const Context& ctx, std::string_view stmt);
  Error multi(const Context& ctx, std::string_view text, std::vector<ResultSet>* results);
  // Sends text and hands each result to `each` (the first error it gives
  // is kept); reads the answer to its end. A context that ends or a Close
  // cuts the wait short and closes the wire connection. Callers hold mu_.
  Error exchange(const Context& ctx, std::string_view text, const std::function<Error(PGresult*)>& each);
  // One exchange on the current wire connection; callers hold mu_.
  Result<ResultSet> queryAll(const Context& ctx, std::string_view stmt);
  Error multiExec(const Context& ctx, std::string_view text, std::vector<ResultSet>* results);
  // True when a new wire connection replaced a broken one; callers hold mu_.
  bool redial(const Context& ctx);
  // Nothing when the wire connection is live, else dials a new one (the
  // dial's error when that fails); callers hold mu_.
  Error ensureLive(const Context& ctx);
  void install(PGconn* pg);
  // Waits for one notification until the deadline: true when one arrived
  // (or was kept), false with no error at the deadline. Takes mu_.
  Result<bool> awaitNotification(const Context& ctx, Context::Clock::time_point deadline);

  Result<std::vector<int64_t>> appliedRevisions(const Context& ctx);
  Error adoptRevision(const Context& ctx, const Migration& m);
  Error runMigration(const Context& ctx, const Migration& m);

  const Config cfg_;
  // Held by every use of the wire connection, since libpq connections are
  // not thread-safe (also by WaitNotification and Close); the serialising
  // wrapper holds it across a redial and the replay.
  std::mutex mu_;
  PGconn* pg_ = nullptr;  // guarded by mu_; null once closed or cut short
  // Wakes a socket wait (a context ending, Close); shared with the context
  // callbacks that fire it.
  std::shared_ptr<Waker> waker_;
  std::atomic<bool> closing_{false};
  mutable std::mutex ver_mu_;
  std::string engine_ver_;  // guarded by ver_mu_
};

Result<std::unique_ptr<Conn>> Connect(const Context& ctx, const Config& cfg);

// Whether a statement may be sent again after a broken connection: it reads
// or changes schema only (DROP, SHOW, ALTER, TABLE, CREATE, SELECT, VALUES,
// EXPLAIN), after any leading "--" comment lines.
bool replaySafe(std::string_view stmt);

}  // namespace quarnel::dovrindb
