// A thin owner of one SQLite connection with a cache of prepared statements
// keyed by their text (values are always bound, so one text per shape). Not
// safe for concurrent use: each connection belongs to one holder at a time.
#pragma once

#include <sqlite3.h>

#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "dovrin-db-server/sql/value.h"

namespace quarnel::dovrindb_server {

class SqliteConn;

// A prepared statement borrowed from the cache; reset and unbound when it
// goes out of scope.
class Stmt {
 public:
  // in_use is the cache entry's flag, or null for a statement owned here.
  Stmt(SqliteConn* conn, sqlite3_stmt* s, bool* in_use) : conn_(conn), s_(s), in_use_(in_use) {}
  Stmt(const Stmt&) = delete;
  Stmt& operator=(const Stmt&) = delete;
  ~Stmt();

  void Bind(int index, const Value& v);  // 1-based
  void BindAll(const std::vector<Value>& values);
  // SQLITE_ROW, SQLITE_DONE or an error code.
  int Step();
  int ColumnCount() const { return sqlite3_column_count(s_); }
  bool IsNull(int col) const { return sqlite3_column_type(s_, col) == SQLITE_NULL; }
  int64_t Int(int col) const { return sqlite3_column_int64(s_, col); }
  double Float(int col) const { return sqlite3_column_double(s_, col); }
  std::string Text(int col) const;
  std::string Blob(int col) const;

 private:
  SqliteConn* conn_;
  sqlite3_stmt* s_;
  bool* in_use_;
};

class SqliteConn {
 public:
  static Result<std::unique_ptr<SqliteConn>> Open(const std::string& path, bool create);
  ~SqliteConn();
  SqliteConn(const SqliteConn&) = delete;
  SqliteConn& operator=(const SqliteConn&) = delete;

  // Runs statements without values (pragmas, transaction control, DDL).
  Error Exec(const std::string& sql);
  // The cached statement of this text, or an error (in Prepare's message).
  Result<std::unique_ptr<Stmt>> Prepare(const std::string& sql);
  // Drops cached statements (after schema changes of dropped tables).
  void ClearCache();
  // While set, a statement running on this connection ends with
  // SQLITE_INTERRUPT soon after `stop` returns true; empty clears it.
  // Only for read-only work: an interrupted write rolls back the whole
  // transaction.
  void SetInterruptCheck(std::function<bool()> stop);

  std::string ErrorMessage() const { return sqlite3_errmsg(db_); }
  int ExtendedErrorCode() const { return sqlite3_extended_errcode(db_); }
  int64_t Changes() const { return sqlite3_changes64(db_); }
  // False once SQLite has ended a transaction on its own (I/O failure, disk full).
  bool InTransaction() const { return sqlite3_get_autocommit(db_) == 0; }
  sqlite3* raw() { return db_; }

 private:
  friend class Stmt;
  struct Cached {
    sqlite3_stmt* stmt = nullptr;
    bool in_use = false;
  };
  explicit SqliteConn(sqlite3* db) : db_(db) {}
  sqlite3* db_;
  std::map<std::string, Cached, std::less<>> cache_;
  int outstanding_ = 0;  // borrowed cached statements; the cache is cleared only at 0
  std::function<bool()> stop_;
};

}  // namespace quarnel::dovrindb_server
