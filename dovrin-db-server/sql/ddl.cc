// CREATE ROWS TABLE, CREATE TABLE ... WITH (RETENTION), ALTER TABLE (ADD
// COLUMN, ADD UNIQUE), DROP TABLE and the sync epoch of retention tables.
// Each runs inside the write transaction on its working copy of the schema.
#include <nlohmann/json.hpp>
#include <set>

#include "dovrin-db-server/sql/database.h"
#include "dovrin-db-server/sql/txn.h"

namespace quarnel::dovrindb_server {
namespace {

// Names of the server's own columns in both kinds of table are refused for either kind, so a rows
// table cannot have a column ts even though only retention tables carry one. The rfind at position
// 0 is a prefix test: x_rate is refused, xrate is not.
bool Reserved(const std::string& name) {
  return name == "xid" || name == "entity" || name == "ts" || name.rfind("x_", 0) == 0;
}

// Gives one [name, type] pair per column, in column order. The type is stored as the enum's
// integer value, so renumbering the enum would change what existing files mean. Starting from
// array() makes an empty list "[]" instead of "null".
std::string ColumnsJson(const TableMeta& t) {
  nlohmann::json j = nlohmann::json::array();
  for (const ColumnMeta& c : t.columns) j.push_back({c.name, int(c.type)});
  return j.dump();
}

// UNIQUE (job_id) alone gives [[["job_id"],false]]. The order of the rules has to be kept, because
// a rule's position is part of its index's name.
std::string UniquesJson(const TableMeta& t) {
  nlohmann::json j = nlohmann::json::array();
  for (const UniqueMeta& u : t.uniques) j.push_back({u.columns, u.case_insensitive});
  return j.dump();
}

// Writes the whole list anew from t, so t.columns must already hold the change.
SqlStatus SaveColumns(WriteTxn& txn, const TableMeta& t) {
  std::unique_ptr<Stmt> st;
  if (auto err = Prepare(txn.conn, "UPDATE _dv_tables SET columns = ? WHERE name = ?", st)) return err;
  st->BindAll({Value::Text(ColumnsJson(t)), Value::Text(t.name)});
  return StepDone(txn.conn, *st, "_dv_tables");
}

SqlStatus SaveUniques(WriteTxn& txn, const TableMeta& t) {
  std::unique_ptr<Stmt> st;
  if (auto err = Prepare(txn.conn, "UPDATE _dv_tables SET uniques = ? WHERE name = ?", st)) return err;
  st->BindAll({Value::Text(UniquesJson(t)), Value::Text(t.name)});
  return StepDone(txn.conn, *st, "_dv_tables");
}

// The rule's columns, each named once and each a column of t.
SqlStatus CheckUniqueColumns(const TableMeta& t, const std::vector<std::string>& columns) {
  // Only declared columns are known here: xid or ts in a rule ends as no such column. UNIQUE (a,
  // a) passes the first a and is refused at the second, when insert reports it as already seen.
  std::set<std::string> seen;
  for (const std::string& c : columns) {
    bool known = false;
    for (const ColumnMeta& m : t.columns) known = known || m.name == c;
    if (!known) return NoSuchColumn(t.name, c);
    if (!seen.insert(c).second) return MakeError("42701", "column " + c + " is named twice in a unique rule");
  }
  return std::nullopt;
}

// The index that keeps rule i of t, over live rows only: tombstones free
// their values again. Rows that already break the rule refuse it.
SqlStatus MakeUniqueIndex(WriteTxn& txn, const TableMeta& t, size_t i) {
  const UniqueMeta& u = t.uniques[i];
  std::string cols;
  for (const std::string& c : u.columns) {
    if (!cols.empty()) cols += ", ";
    // The flag covers every column of the rule. UNIQUE (a, b) indexes the two columns as they are;
    // the case-insensitive form indexes dv_fold of each, so values that fold alike collide.
    cols += u.case_insensitive ? "dv_fold(" + SqliteColumn(c) + ")" : SqliteColumn(c);
  }
  // SQLite counts NULLs in a unique index as distinct, so rows with NULL in a plainly indexed
  // column do not clash.
  Error err = txn.conn.Exec("CREATE UNIQUE INDEX \"" + OwnIndexName(t.name, "uq" + std::to_string(i)) + "\" ON " +
                            SqliteTable(t.name) + " (" + cols + ") WHERE x_deleted = 0");
  if (!err) return std::nullopt;
  // The extended code tells rows that clash from any other failure. It describes the connection's
  // latest call, so it is read before anything else runs there.
  if (txn.conn.ExtendedErrorCode() == SQLITE_CONSTRAINT_UNIQUE) return UniqueViolation(t.name);
  return StorageError(err.message());
}

}  // namespace

// Checks the statement first, then makes the table, its indexes and its record, and puts t into
// the working schema last, so later elements find the table only once all of that has succeeded.
SqlStatus Database::CreateTable(WriteTxn& txn, const CreateTableStmt& s, StatementResult& out) {
  if (txn.schema.count(s.table)) return MakeError("42P07", "table " + s.table + " already exists");
  TableMeta t;
  t.name = s.table;
  t.retention = s.retention;
  t.retention_days = s.retention_days;
  std::set<std::string> names;
  for (const ColumnDef& c : s.columns) {
    if (Reserved(c.name)) return MakeError("42939", "column name " + c.name + " is reserved for the server");
    if (!names.insert(c.name).second) return MakeError("42701", "column " + c.name + " is declared twice");
    t.columns.push_back({c.name, c.type});
  }
  if (t.retention && !s.uniques.empty()) return NotSupported("unique rules on a retention table");
  for (const UniqueDef& u : s.uniques) {
    // t.columns is complete by now, so a rule may name any column of the statement.
    if (auto err = CheckUniqueColumns(t, u.columns)) return err;
    t.uniques.push_back({u.columns, u.case_insensitive});
  }

  // A name used before keeps its record, so a feed can tell the new table
  // from the old one.
  int64_t incarnation = 1, epoch = 1;
  {
    // DropTable marks the record as dropped and leaves it in place, which is why an old name is
    // still found here. A record with incarnation 1 and epoch 3 gives 2 and 4; a new name finds no
    // row and keeps 1 and 1.
    std::unique_ptr<Stmt> st;
    if (auto err = Prepare(txn.conn, "SELECT incarnation, epoch FROM _dv_tables WHERE name = ?", st)) return err;
    st->Bind(1, Value::Text(t.name));
    if (st->Step() == SQLITE_ROW) {
      incarnation = st->Int(0) + 1;
      epoch = st->Int(1) + 1;
    }
  }
  t.created_rev = txn.CurrentRev();
  t.incarnation = incarnation;

  const std::string table = SqliteTable(t.name);
  std::string sql = "CREATE TABLE " + table + " (";
  // Deleted rows of a rows table stay as tombstones with x_deleted set, hence the default of 0 for
  // live ones. The declared columns added below have no NOT NULL and accept NULL.
  sql += t.retention ? "entity TEXT NOT NULL, ts INTEGER NOT NULL, x_epoch INTEGER NOT NULL, x_seq INTEGER NOT NULL"
                     : "xid TEXT NOT NULL, x_rev INTEGER NOT NULL, x_deleted INTEGER NOT NULL DEFAULT 0";
  for (const ColumnMeta& c : t.columns) sql += ", " + SqliteColumn(c.name) + " " + SqliteType(c.type);
  sql += ")";
  if (auto err = ExecSql(txn.conn, sql)) return err;
  // Holds t and table by reference, so it must not be called once t has been moved into the
  // schema.
  auto index = [&](const std::string& role, const std::string& terms, bool unique = false) {
    return ExecSql(txn.conn, std::string(unique ? "CREATE UNIQUE INDEX \"" : "CREATE INDEX \"") +
                                 OwnIndexName(t.name, role) + "\" ON " + table + " (" + terms + ")");
  };
  if (t.retention) {
    // The index on ts alone is needed besides this one: an index that begins with entity cannot
    // serve a range of times across all entities.
    if (auto err = index("ts", "entity, ts")) return err;
    if (auto err = index("seq", "x_epoch, x_seq")) return err;
    if (auto err = index("age", "ts")) return err;
  } else {
    // Unlike the indexes of the unique rules, this one covers tombstones too, so a deleted row's
    // xid stays taken.
    if (auto err = index("xid", "xid", true)) return err;
    if (auto err = index("rev", "x_rev")) return err;
    for (size_t i = 0; i < t.uniques.size(); ++i) {
      if (auto err = MakeUniqueIndex(txn, t, i)) return err;
    }
  }

  std::unique_ptr<Stmt> st;
  // REPLACE takes the place of the dropped record of the same name. seq can start at 0 again
  // because the epoch is higher than the old table's.
  if (auto err = Prepare(txn.conn,
                         "INSERT OR REPLACE INTO _dv_tables (name, kind, retention_days, sync, epoch, seq, created_rev,"
                         " incarnation, dropped, columns, uniques) VALUES (?, ?, ?, ?, ?, 0, ?, ?, 0, ?, ?)",
                         st)) {
    return err;
  }
  // The values follow the question marks, not the column list: seq and dropped are literal zeros
  // in the SQL, so created_rev comes right after epoch and the columns right after incarnation.
  st->BindAll({Value::Text(t.name), Value::Text(t.retention ? "retention" : "rows"), Value::Int(t.retention_days),
               Value::Int(t.retention ? 1 : 0), Value::Int(epoch), Value::Int(t.created_rev), Value::Int(t.incarnation),
               Value::Text(ColumnsJson(t)), Value::Text(UniquesJson(t))});
  if (auto err = StepDone(txn.conn, *st, "_dv_tables")) return err;
  // Counters loaded for an earlier table of this name in the same transaction must not outlive the
  // record just written.
  txn.ForgetCounters(t.name);
  txn.schema[t.name] = std::move(t);
  out.tag = "CREATE TABLE";
  return std::nullopt;
}

SqlStatus Database::AddColumn(WriteTxn& txn, const AddColumnStmt& s, StatementResult& out) {
  auto it = txn.schema.find(s.table);
  if (it == txn.schema.end()) return NoSuchTable(s.table);
  TableMeta& t = it->second;
  if (Reserved(s.column.name))
    return MakeError("42939", "column name " + s.column.name + " is reserved for the server");
  for (const ColumnMeta& c : t.columns) {
    if (c.name == s.column.name) return MakeError("42701", "column " + c.name + " already exists");
  }
  // The column has no default, so rows already there read NULL in it. The working schema changes
  // only after SQLite has accepted the column.
  if (auto err = ExecSql(txn.conn, "ALTER TABLE " + SqliteTable(t.name) + " ADD COLUMN " + SqliteColumn(s.column.name) +
                                       " " + SqliteType(s.column.type))) {
    return err;
  }
  t.columns.push_back({s.column.name, s.column.type});
  if (auto err = SaveColumns(txn, t)) return err;
  out.tag = "ALTER TABLE";
  return std::nullopt;
}

SqlStatus Database::AddUnique(WriteTxn& txn, const AddUniqueStmt& s, StatementResult& out) {
  auto it = txn.schema.find(s.table);
  if (it == txn.schema.end()) return NoSuchTable(s.table);
  TableMeta& t = it->second;
  if (t.retention) return NotSupported("unique rules on a retention table");
  if (auto err = CheckUniqueColumns(t, s.unique.columns)) return err;
  for (const UniqueMeta& u : t.uniques) {
    // Column order counts: (a, b) and (b, a) are different rules, as are the two case settings of
    // the same columns.
    if (u.columns == s.unique.columns && u.case_insensitive == s.unique.case_insensitive) {
      return MakeError("42710", "table " + t.name + " already has this unique rule");
    }
  }
  // The rule goes in before its index is made, since MakeUniqueIndex reads it from t and names the
  // index by its position: a third rule is number 2.
  t.uniques.push_back({s.unique.columns, s.unique.case_insensitive});
  if (auto err = MakeUniqueIndex(txn, t, t.uniques.size() - 1)) return err;
  if (auto err = SaveUniques(txn, t)) return err;
  out.tag = "ALTER TABLE";
  return std::nullopt;
}

SqlStatus Database::DropTable(WriteTxn& txn, const DropTableStmt& s, StatementResult& out) {
  auto it = txn.schema.find(s.table);
  if (it == txn.schema.end()) return NoSuchTable(s.table);
  // SQLite drops the table's indexes along with it.
  if (auto err = ExecSql(txn.conn, "DROP TABLE " + SqliteTable(s.table))) return err;
  std::unique_ptr<Stmt> st;
  if (auto err = Prepare(txn.conn, "UPDATE _dv_tables SET dropped = 1 WHERE name = ?", st)) return err;
  st->Bind(1, Value::Text(s.table));
  if (auto err = StepDone(txn.conn, *st, "_dv_tables")) return err;
  st.reset();
  // Opening the database makes recorded indexes again when they are missing, so these records have
  // to go with their table.
  if (auto err = Prepare(txn.conn, "DELETE FROM _dv_indexes WHERE tbl = ?", st)) return err;
  st->Bind(1, Value::Text(s.table));
  if (auto err = StepDone(txn.conn, *st, "_dv_indexes")) return err;
  txn.ForgetCounters(s.table);
  txn.schema.erase(it);
  out.tag = "DROP TABLE";
  return std::nullopt;
}

// Moves every row of a retention table into a new epoch, numbered afresh in
// time order, so that a follower that resyncs from the start sees them all.
SqlStatus Database::Restamp(WriteTxn& txn, const TableMeta& t) {
  WriteTxn::TableCounters* counters = nullptr;
  if (auto err = txn.Counters(t.name, counters)) return err;
  // The rowids are collected before the first update, so no read is open on the table while its
  // rows change.
  std::vector<int64_t> rowids;
  {
    std::unique_ptr<Stmt> st;
    // Rows of equal ts keep their earlier order: (ts 20, x_seq 1), (ts 10, x_seq 2), (ts 10, x_seq
    // 3) are renumbered 3, 1, 2.
    if (auto err = Prepare(txn.conn, "SELECT rowid FROM " + SqliteTable(t.name) + " ORDER BY ts, x_seq", st))
      return err;
    int rc;
    while ((rc = st->Step()) == SQLITE_ROW) rowids.push_back(st->Int(0));
    // The loop also ends on an error; going on with a partial list would leave rows behind in the
    // old epoch.
    if (rc != SQLITE_DONE) return StorageError(txn.conn.ErrorMessage());
  }
  // With epoch 2, seq 57 and three rows left, the rows become 1 to 3 of epoch 3 and seq ends at 3.
  // An empty table still moves to the new epoch, with seq 0.
  counters->epoch += 1;
  counters->seq = 0;
  counters->dirty = true;
  const std::string sql = "UPDATE " + SqliteTable(t.name) + " SET x_epoch = ?, x_seq = ? WHERE rowid = ?";
  for (int64_t rowid : rowids) {
    std::unique_ptr<Stmt> st;
    if (auto err = Prepare(txn.conn, sql, st)) return err;
    st->BindAll({Value::Int(counters->epoch), Value::Int(++counters->seq), Value::Int(rowid)});
    if (auto err = StepDone(txn.conn, *st, t.name)) return err;
  }
  return std::nullopt;
}

SqlStatus Database::SetSync(WriteTxn& txn, const SetSyncStmt& s, StatementResult& out) {
  auto it = txn.schema.find(s.table);
  if (it == txn.schema.end()) return NoSuchTable(s.table);
  if (!it->second.retention) {
    return MakeError("42809", "table " + s.table + " is a rows table: it is followed by x_rev, not by sync");
  }
  WriteTxn::TableCounters* counters = nullptr;
  if (auto err = txn.Counters(s.table, counters)) return err;
  // Only the change from off to on renumbers; repeating ON or switching off leaves epoch and rows
  // as they are.
  if (s.on && !counters->sync) {
    // Changes made while sync was off were never offered in order: a new epoch.
    if (auto err = Restamp(txn, it->second)) return err;
  }
  counters->sync = s.on;
  counters->dirty = true;
  out.tag = "ALTER TABLE";
  return std::nullopt;
}

// Restamps whether sync is on or off and leaves that setting alone. It costs one update per row of
// the table.
SqlStatus Database::BumpEpoch(WriteTxn& txn, const BumpEpochStmt& s, StatementResult& out) {
  auto it = txn.schema.find(s.table);
  if (it == txn.schema.end()) return NoSuchTable(s.table);
  if (!it->second.retention) return MakeError("42809", "table " + s.table + " has no sync epoch");
  if (auto err = Restamp(txn, it->second)) return err;
  out.tag = "DOVRIN";
  return std::nullopt;
}

}  // namespace quarnel::dovrindb_server
