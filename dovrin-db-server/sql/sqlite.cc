/*
 * Wraps one SQLite connection and its prepared statements. Prepare hands out Stmt objects that
 * either borrow a cached handle, marked by an in_use flag and returned by the destructor, or own
 * theirs when the flag pointer is null. outstanding_ counts the borrowed ones, and the cache is
 * emptied only at zero, so no live Stmt loses its handle. A connection is opened without SQLite's
 * mutex: one thread at a time may use it, and borrowed Stmts must be destroyed before it.
 */
#include "dovrin-db-server/sql/sqlite.h"

#include "base/utf8.h"

namespace quarnel::dovrindb_server {
namespace {

constexpr size_t kMaxCachedStatements = 512;

// The case fold of CASE INSENSITIVE unique indexes; every connection that
// touches a database file must have it.
void FoldFunction(sqlite3_context* ctx, int argc, sqlite3_value** argv) {
  // NULL passes through unchanged, so a unique index still treats NULLs as distinct.
  if (sqlite3_value_type(argv[0]) != SQLITE_TEXT) {
    sqlite3_result_value(ctx, argv[0]);
    return;
  }
  // The text is fetched before its length, since fetching may convert the value and change the
  // byte count.
  const char* p = reinterpret_cast<const char*>(sqlite3_value_text(argv[0]));
  int n = sqlite3_value_bytes(argv[0]);
  std::string folded = utf8::Fold(std::string_view(p, n));
  sqlite3_result_text(ctx, folded.data(), int(folded.size()), SQLITE_TRANSIENT);
}

// SQLite's allocation statistics take one process-wide lock per malloc,
// which every connection's thread then queues on; nothing here reads them.
// Set once, before the library first initialises itself.
void ConfigureOnce() {
  // The initialiser of a function-local static runs once even if several threads open their first
  // connection together; sqlite3_config itself is not thread-safe.
  static const bool configured = [] {
    sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0);
    return true;
  }();
  (void)configured;
}

}  // namespace

const char* TypeName(ColumnType t) {
  switch (t) {
    case ColumnType::kText:
      return "TEXT";
    case ColumnType::kInt:
      return "INT";
    case ColumnType::kFloat64:
      return "FLOAT64";
    case ColumnType::kBytes:
      return "BYTES";
    case ColumnType::kBool:
      return "BOOL";
  }
  return "TEXT";
}

Stmt::~Stmt() {
  if (!in_use_) {
    sqlite3_finalize(s_);
    return;
  }
  // Reset ends the execution and the locks it holds but keeps the bindings, so these are cleared
  // separately; the next borrower starts with all parameters NULL.
  sqlite3_reset(s_);
  sqlite3_clear_bindings(s_);
  *in_use_ = false;
  --conn_->outstanding_;
}

void Stmt::Bind(int index, const Value& v) {
  switch (v.kind) {
    case Value::Kind::kNull:
      sqlite3_bind_null(s_, index);
      break;
    case Value::Kind::kInt:
    case Value::Kind::kBool:
      sqlite3_bind_int64(s_, index, v.i);
      break;
    case Value::Kind::kFloat:
      sqlite3_bind_double(s_, index, v.f);
      break;
    case Value::Kind::kText:
      // SQLITE_TRANSIENT makes SQLite copy the bytes, so v need not outlive the call.
      sqlite3_bind_text64(s_, index, v.s.data(), v.s.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
      break;
    case Value::Kind::kBytes:
      sqlite3_bind_blob64(s_, index, v.s.data(), v.s.size(), SQLITE_TRANSIENT);
      break;
  }
}

void Stmt::BindAll(const std::vector<Value>& values) {
  // SQLite numbers parameters from 1, so values[0] goes to parameter 1.
  for (size_t i = 0; i < values.size(); ++i) Bind(int(i + 1), values[i]);
}

int Stmt::Step() { return sqlite3_step(s_); }

// NULL and an empty string both come back as an empty string.
std::string Stmt::Text(int col) const {
  const unsigned char* p = sqlite3_column_text(s_, col);
  int n = sqlite3_column_bytes(s_, col);
  return p ? std::string(reinterpret_cast<const char*>(p), n) : std::string();
}

std::string Stmt::Blob(int col) const {
  const void* p = sqlite3_column_blob(s_, col);
  int n = sqlite3_column_bytes(s_, col);
  return p ? std::string(static_cast<const char*>(p), n) : std::string();
}

Result<std::unique_ptr<SqliteConn>> SqliteConn::Open(const std::string& path, bool create) {
  ConfigureOnce();
  sqlite3* db = nullptr;
  int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX | (create ? SQLITE_OPEN_CREATE : 0);
  int rc = sqlite3_open_v2(path.c_str(), &db, flags, nullptr);
  if (rc != SQLITE_OK) {
    std::string msg = db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
    // A failed open can still leave a handle to close; the message is copied first because it
    // belongs to that handle.
    sqlite3_close_v2(db);
    return Errorf("open %s: %s", path, msg);
  }
  // Step then reports codes such as SQLITE_CONSTRAINT_UNIQUE, not the bare SQLITE_CONSTRAINT.
  sqlite3_extended_result_codes(db, 1);
  sqlite3_busy_timeout(db, 10000);
  // An index expression may only call functions declared deterministic.
  sqlite3_create_function_v2(db, "dv_fold", 1, SQLITE_UTF8 | SQLITE_DETERMINISTIC | SQLITE_INNOCUOUS, nullptr,
                             FoldFunction, nullptr, nullptr, nullptr);
  return std::unique_ptr<SqliteConn>(new SqliteConn(db));
}

SqliteConn::~SqliteConn() {
  ClearCache();
  sqlite3_close_v2(db_);
}

Error SqliteConn::Exec(const std::string& sql) {
  char* msg = nullptr;
  // If sql holds several statements, those before the failing one have already run.
  int rc = sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &msg);
  if (rc == SQLITE_OK) return Error();
  std::string text = msg ? msg : sqlite3_errstr(rc);
  sqlite3_free(msg);
  return Error::New(text);
}

Result<std::unique_ptr<Stmt>> SqliteConn::Prepare(const std::string& sql) {
  auto it = cache_.find(sql);
  if (it != cache_.end() && !it->second.in_use) {
    it->second.in_use = true;
    ++outstanding_;
    // The Stmt keeps a pointer into the cache entry, so the container must not move its elements
    // when others are added.
    return std::make_unique<Stmt>(this, it->second.stmt, &it->second.in_use);
  }
  sqlite3_stmt* s = nullptr;
  int rc = sqlite3_prepare_v3(db_, sql.c_str(), int(sql.size()), SQLITE_PREPARE_PERSISTENT, &s, nullptr);
  if (rc != SQLITE_OK) {
    sqlite3_finalize(s);
    return Error::New(sqlite3_errmsg(db_));
  }
  if (it != cache_.end()) return std::make_unique<Stmt>(this, s, nullptr);  // same text nested
  if (cache_.size() >= kMaxCachedStatements) ClearCache();
  // ClearCache does nothing while a Stmt is borrowed, so the cache may still hold 512 entries;
  // this statement then stays uncached and is finalised by its Stmt.
  if (cache_.size() >= kMaxCachedStatements) return std::make_unique<Stmt>(this, s, nullptr);
  auto added = cache_.emplace(sql, Cached{s, true}).first;
  ++outstanding_;
  return std::make_unique<Stmt>(this, s, &added->second.in_use);
}

// An empty function removes the check. Otherwise stop runs on the thread executing the statement,
// and returning true makes that statement fail with SQLITE_INTERRUPT.
void SqliteConn::SetInterruptCheck(std::function<bool()> stop) {
  stop_ = std::move(stop);
  if (!stop_) {
    sqlite3_progress_handler(db_, 0, nullptr, nullptr);
    return;
  }
  // Often enough to stop a scan within milliseconds, rare enough to cost nothing.
  sqlite3_progress_handler(
      db_, 1000, [](void* self) { return static_cast<SqliteConn*>(self)->stop_() ? 1 : 0; }, this);
}

void SqliteConn::ClearCache() {
  if (outstanding_ > 0) return;
  for (auto& [text, c] : cache_) sqlite3_finalize(c.stmt);
  cache_.clear();
}

}  // namespace quarnel::dovrindb_server
