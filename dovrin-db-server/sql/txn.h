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

// One write transaction on the writer connection. It starts from the
// database's revision counter; a table's counters are read from the file
// when first needed and their changes written back by Flush, inside the
// transaction, so a rollback forgets them with everything else.
class WriteTxn {
 public:
  struct TableCounters {
    int64_t epoch = 0;
    int64_t seq = 0;
    bool sync = false;
    bool dirty = false;  // the epoch or sync changed; the sequence alone is kept by the rows
  };

  WriteTxn(SqliteConn& conn, Schema& schema, bool ddl, int64_t now_ms, int64_t rev)
      : conn(conn), schema(schema), ddl(ddl), now_ms(now_ms), rev_(rev) {}

  SqliteConn& conn;
  Schema& schema;  // a working copy when ddl, else the live schema, only read
  const bool ddl;
  const int64_t now_ms;
  int64_t rows_written = 0;

  int64_t CurrentRev() const { return rev_; }
  int64_t NextRev() { return ++rev_; }
  SqlStatus Counters(const std::string& table, TableCounters*& out);
  void ForgetCounters(const std::string& table) { counters_.erase(table); }
  SqlStatus Flush();

  // What a savepoint must restore of the transaction's own state.
  struct Mark {
    int64_t rev = 0;
    std::map<std::string, TableCounters> counters;
    int64_t rows_written = 0;
  };
  Mark Save() const;
  void Restore(Mark m);

 private:
  int64_t rev_;
  std::map<std::string, TableCounters> counters_;
};

// A retention table's sync state. Its sequence is the highest x_seq of the
// current epoch, or the one recorded before a sweep dropped rows, whichever
// is higher, so inserts need not write it. False when there is no such table.
struct SyncState {
  int64_t epoch = 0;
  int64_t seq = 0;
  bool sync = false;
};
SqlStatus ReadSync(SqliteConn& conn, const std::string& table, SyncState& out, bool& found);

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
