// The pieces the statement executors of a Database share: the write
// transaction with its lazily read counters, value checks and cell texts.
// Internal to the SQL side.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "dovrin-db-server/sql/errors.h"
#include "dovrin-db-server/sql/schema.h"
#include "dovrin-db-server/sql/sqlite.h"

namespace quarnel::dovrindb_server {

// One write transaction on the writer connection. Counters are read from the
// file when first needed and written back by Flush, inside the transaction,
// so a rollback forgets them with everything else.
class WriteTxn {
 public:
  struct TableCounters {
    int64_t epoch = 0;
    int64_t seq = 0;
    bool sync = false;
    bool dirty = false;
  };

  WriteTxn(SqliteConn& conn, Schema& schema, bool ddl, int64_t now_ms)
      : conn(conn), schema(schema), ddl(ddl), now_ms(now_ms) {}

  SqliteConn& conn;
  Schema& schema;  // a working copy when ddl, else the live schema, only read
  const bool ddl;
  const int64_t now_ms;
  int64_t rows_written = 0;

  SqlStatus CurrentRev(int64_t& out);
  SqlStatus NextRev(int64_t& out);
  SqlStatus Counters(const std::string& table, TableCounters*& out);
  void ForgetCounters(const std::string& table) { counters_.erase(table); }
  SqlStatus Flush();

  // What a savepoint must restore of the transaction's own state.
  struct Mark {
    std::optional<int64_t> rev;
    bool rev_dirty = false;
    std::map<std::string, TableCounters> counters;
    int64_t rows_written = 0;
  };
  Mark Save() const;
  void Restore(Mark m);

 private:
  std::optional<int64_t> rev_;
  bool rev_dirty_ = false;
  std::map<std::string, TableCounters> counters_;
};

// Runs a statement that returns no rows; SQLite's unique failures become the
// dialect's unique violation of table.
SqlStatus StepDone(SqliteConn& conn, Stmt& s, const std::string& table);
SqlStatus Prepare(SqliteConn& conn, const std::string& sql, std::unique_ptr<Stmt>& out);
SqlStatus ExecSql(SqliteConn& conn, const std::string& sql);
SqlStatus RunCached(SqliteConn& conn, const std::string& sql);

// An index's terms as its key and as CREATE INDEX lists them.
std::string JoinTerms(const std::vector<std::string>& terms);

// A literal as a value of the column's type, or the type error.
SqlStatus Coerce(const Value& literal, ColumnType type, const std::string& column, Value& out);

// The text form of a cell, as DataRow carries it; nullopt for NULL.
std::optional<std::string> CellText(const Stmt& s, int col, ColumnType type);

}  // namespace quarnel::dovrindb_server
