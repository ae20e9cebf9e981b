// SELECT, INSERT (with ON CONFLICT), UPDATE and DELETE on rows and retention
// tables, translated to SQLite with every value bound.
#include <algorithm>
#include <set>

#include "base/random.h"
#include "dovrin-db-server/sql/database.h"
#include "dovrin-db-server/sql/txn.h"

namespace quarnel::dovrindb_server {
namespace {

// The leading space and the single placeholder let a caller append this straight after a column's
// SQL: kLe on a column a gives "a <= ?". Whoever appends it must also push exactly one bound
// value.
const char* OpSql(CmpOp op) {
  switch (op) {
    case CmpOp::kEq:
      return " = ?";
    case CmpOp::kNe:
      return " <> ?";
    case CmpOp::kLt:
      return " < ?";
    case CmpOp::kLe:
      return " <= ?";
    case CmpOp::kGt:
      return " > ?";
    case CmpOp::kGe:
      return " >= ?";
  }
  // Reached only if op holds none of the listed values; without it such a call would run off the
  // end of a non-void function.
  return " = ?";
}

// Appends "AND col op ?" for each condition, checking names and value types.
SqlStatus AddConditions(const TableMeta& t, const std::vector<Condition>& where, std::string& sql,
                        std::vector<Value>& binds) {
  // Each piece starts with " AND", so the SQL passed in must already end in a complete condition.
  // The callers ensure that with "x_deleted = 0", "1" or "ts >= ?".
  for (const Condition& c : where) {
    auto col = Resolve(t, c.column);
    if (!col) return NoSuchColumn(t.name, c.column);
    Value v;
    // Coerce works against the column's declared type. On an error sql and binds may already hold
    // earlier conditions, so a caller has to give up the statement, as MatchRows and Select do.
    if (auto err = Coerce(c.value, col->type, c.column, v)) return err;
    // Text and value are added together because placeholders are matched by position. A bound NULL
    // makes any of these comparisons NULL in SQL, so such a condition matches no row.
    sql += " AND " + col->sql + OpSql(c.op);
    binds.push_back(std::move(v));
  }
  return std::nullopt;
}

// Both name and operator must be equal: "x_rev >= 5" is not found by a search for x_rev with kGt.
// If several conditions match, the first wins. The pointer refers into the caller's vector and is
// good only as long as that vector is unchanged.
const Condition* FindCondition(const std::vector<Condition>& where, std::string_view column, CmpOp op) {
  for (const Condition& c : where) {
    if (c.column == column && c.op == op) return &c;
  }
  return nullptr;
}

// The rows' ids: the counter's value (unique in the database forever) and
// random bytes, in lower-case base32, which URLs and event streams carry as is.
std::string MakeXid(int64_t rev) {
  uint8_t b[16];
  // Writes the counter with its highest byte first: rev 258 (0x0102) leaves b[0] to b[5] at zero,
  // b[6] at 1 and b[7] at 2. The random half then fills b[8] to b[15].
  for (int i = 0; i < 8; ++i) b[i] = uint8_t(uint64_t(rev) >> (56 - 8 * i));
  RandomBytes(std::span<uint8_t>(b + 8, 8));
  std::string s = Base32Encode(std::span<const uint8_t>(b, 16));
  for (char& c : s) {
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
  }
  return s;
}

// Hands out a pointer into the schema map instead of a copy, so it must not outlive the map's
// entry. Writes pass the transaction's schema, Select the database's own. When the table is
// missing, out is left as it was.
SqlStatus FindTable(const Schema& schema, const std::string& name, const TableMeta*& out) {
  auto it = schema.find(name);
  if (it == schema.end()) return NoSuchTable(name);
  out = &it->second;
  return std::nullopt;
}

// The ids of the live rows a WHERE matches, in x_rev order.
SqlStatus MatchRows(SqliteConn& conn, const TableMeta& t, const std::vector<Condition>& where,
                    std::vector<int64_t>& rowids) {
  // All ids are collected before the caller changes anything. RewriteRows gives rows new x_rev
  // values, the very column this scan is ordered by, so updating during the scan could disturb it.
  std::string sql = "SELECT rowid FROM " + SqliteTable(t.name) + " WHERE x_deleted = 0";
  std::vector<Value> binds;
  if (auto err = AddConditions(t, where, sql, binds)) return err;
  // RewriteRows draws revisions in the order of this list, so the rows keep their relative x_rev
  // order after the rewrite.
  sql += " ORDER BY x_rev";
  std::unique_ptr<Stmt> s;
  if (auto err = Prepare(conn, sql, s)) return err;
  s->BindAll(binds);
  int rc;
  while ((rc = s->Step()) == SQLITE_ROW) rowids.push_back(s->Int(0));
  // Any end other than SQLITE_DONE means the scan broke off, and the ids gathered so far may be
  // only part of the match.
  if (rc != SQLITE_DONE) return StorageError(conn.ErrorMessage());
  return std::nullopt;
}

// Checks an assignment list against the table's own columns.
SqlStatus CheckAssignments(const TableMeta& t, const std::vector<Assignment>& set, std::vector<std::string>& cols,
                           std::vector<Value>& values) {
  std::set<std::string> seen;
  for (const Assignment& a : set) {
    auto col = Resolve(t, a.column);
    if (!col) return NoSuchColumn(t.name, a.column);
    // Keeps clients from writing server columns such as x_rev or x_deleted through SET. Delete
    // sets x_deleted by calling RewriteRows directly, without passing this check.
    if (col->system) return MakeError("428C9", "column " + a.column + " is set by the server");
    if (!seen.insert(a.column).second) return MakeError("42701", "column " + a.column + " is assigned twice");
    Value v;
    if (auto err = Coerce(a.value, col->type, a.column, v)) return err;
    // cols and values stay parallel: RewriteRows binds values[i] to the placeholder of cols[i].
    // They are checked once here and then reused for every matched row.
    cols.push_back(col->sql);
    values.push_back(std::move(v));
  }
  return std::nullopt;
}

// Gives each matched row its new values and a new x_rev of its own.
SqlStatus RewriteRows(WriteTxn& txn, const TableMeta& t, const std::vector<std::string>& cols,
                      const std::vector<Value>& values, const std::vector<int64_t>& rowids) {
  // With cols a and b the text ends up as "SET a = ?, b = ?, x_rev = ? WHERE rowid = ?". The comma
  // after each column is sound because x_rev always follows, even when cols is empty.
  std::string sql = "UPDATE " + SqliteTable(t.name) + " SET ";
  for (const std::string& c : cols) sql += c + " = ?, ";
  sql += "x_rev = ? WHERE rowid = ?";
  for (int64_t rowid : rowids) {
    // One revision per row, not per statement: a feed reads "x_rev > cursor", and rows sharing a
    // revision could be split by a LIMIT and the rest skipped by the next cursor.
    int64_t rev = txn.NextRev();
    std::unique_ptr<Stmt> s;
    if (auto err = Prepare(txn.conn, sql, s)) return err;
    s->BindAll(values);
    // Positions count from 1, so with two values they take 1 and 2, the revision 3 and the rowid
    // 4.
    s->Bind(int(values.size() + 1), Value::Int(rev));
    s->Bind(int(values.size() + 2), Value::Int(rowid));
    if (auto err = StepDone(txn.conn, *s, t.name)) return err;
    // Counted after the step succeeded, so a failed update adds nothing.
    ++txn.rows_written;
  }
  return std::nullopt;
}

// The key of an index that serves a read: the columns it tests for
// equality, then the order it asks for (or else the column it bounds), then
// the table's own order (a rows table's rowid ends every index unasked).
// Empty when an index of the table's own, or the table itself, serves it.
std::vector<std::string> IndexTerms(const TableMeta& t, const std::vector<Condition>& where,
                                    const std::vector<std::string>& order) {
  // On a rows table, "a = 1 AND b > 2" without an order gives a, x_deleted, b; with ORDER BY the
  // order's terms take the place of b. Select passes order terms already written as SQL, so an
  // index built from them has the same expressions as the query.
  std::vector<std::string> terms;
  std::set<std::string> eq;
  for (const Condition& c : where) {
    if (c.op != CmpOp::kEq) continue;
    auto col = Resolve(t, c.column);
    if (!col) return {};
    // A column tested twice for equality enters the key once.
    if (eq.insert(c.column).second) terms.push_back(col->sql);
  }
  if (t.retention ? eq.count("entity") > 0 : eq.count("xid") > 0) return {};
  for (const UniqueMeta& u : t.uniques) {
    // Equality on every column of a unique rule already narrows the read to what that rule's index
    // can find. Case-insensitive rules are passed over because they compare dv_fold(column), which
    // a plain equality on the column does not use.
    bool covered = !u.case_insensitive &&
                   std::all_of(u.columns.begin(), u.columns.end(), [&](const std::string& c) { return eq.count(c); });
    if (covered) return {};
  }
  // A plain read tests x_deleted = 0, so it is one more equality and belongs before any order or
  // range column. If the filter itself tests x_deleted for equality, the loop above has already
  // added it.
  if (!t.retention && !eq.count("x_deleted")) terms.push_back("x_deleted");
  if (!order.empty()) {
    terms.insert(terms.end(), order.begin(), order.end());
  } else {
    // Only the first bounded column is taken, since an index can narrow by one range after its
    // equalities. A <> test gives no range, and a column already tested for equality needs none.
    for (const Condition& c : where) {
      if (c.op == CmpOp::kEq || c.op == CmpOp::kNe || eq.count(c.column)) continue;
      auto col = Resolve(t, c.column);
      if (col) terms.push_back(col->sql);
      break;
    }
  }
  if (t.retention) {
    // Its own indexes lead with the time or the entity and the time.
    if (terms.empty() || terms.front() == "ts" || terms.front() == "entity") return {};
    // These two match the tail that Select puts on a retention read's ORDER BY. A filter "host =
    // 'a'" thus gives host, ts, x_seq, which yields the rows in order without a sort.
    terms.push_back("ts");
    terms.push_back("x_seq");
  } else if (terms.size() == 1) {
    return {};  // x_deleted alone: the table is already in rowid order
  }
  return terms;
}

// SQLite answers EXPLAIN QUERY PLAN with one row per plan step, whose column 3 holds the readable
// detail; each becomes a one-cell result row. The query itself is not run.
SqlStatus ExplainPlan(SqliteConn& conn, const std::string& sql, const std::vector<Value>& binds, StatementResult& out) {
  std::unique_ptr<Stmt> st;
  if (auto err = Prepare(conn, "EXPLAIN QUERY PLAN " + sql, st)) return err;
  st->BindAll(binds);
  int rc;
  while ((rc = st->Step()) == SQLITE_ROW) out.rows.push_back({st->Text(3)});
  if (rc != SQLITE_DONE) return StorageError(conn.ErrorMessage());
  return std::nullopt;
}

}  // namespace

// Builds the SQL text piece by piece (items, filter, order, limit) while pushing values into binds
// in the same order, then explains the query or runs it. With a sink, rows go out as they are read
// and are not kept in out.rows. The index wish is filled in on the way and does not affect how
// this read runs.
SqlStatus Database::Select(SqliteConn& conn, const SelectStmt& s, StatementResult& out, ResultSink* sink,
                           IndexWish* wish, bool explain) {
  const TableMeta* t = nullptr;
  if (auto err = FindTable(schema_, s.table, t)) return err;

  // Set per item and judged after the loop, so the order of mixed items does not matter:
  // "count(*), a" and "a, count(*)" get the same refusal.
  bool aggregate = false, plain = false;
  std::string items;
  // One entry per item, parallel to out.columns; the row loop uses types[i] to turn cell i into
  // text.
  std::vector<ColumnType> types;
  for (const SelectItem& item : s.items) {
    if (!items.empty()) items += ", ";
    if (item.kind == SelectItem::Kind::kCount) {
      aggregate = true;
      items += "count(*)";
      types.push_back(ColumnType::kInt);
      out.columns.push_back({"count", TypeOid::kInt8});
      continue;
    }
    auto col = Resolve(*t, item.column);
    if (!col) return NoSuchColumn(t->name, item.column);
    if (item.kind == SelectItem::Kind::kMax) {
      aggregate = true;
      items += "max(" + col->sql + ")";
      out.columns.push_back({"max", Oid(col->type)});
    } else {
      plain = true;
      items += col->sql;
      out.columns.push_back({item.column, Oid(col->type)});
    }
    types.push_back(col->type);
  }
  if (aggregate && plain) return MakeError("42803", "columns cannot be mixed with count(*) or max() without grouping");
  if (aggregate && !s.order_by.empty()) return MakeError("42803", "an aggregate has nothing to order");

  // A read that neither filters on a value nor asks for an order walks the
  // table itself: an index the planner might pick for x_deleted alone would
  // give the rows out of insertion order and cost a sort.
  bool whole_table = !t->retention && !aggregate && s.order_by.empty() &&
                     std::all_of(s.where.begin(), s.where.end(),
                                 [](const Condition& c) { return c.op == CmpOp::kNe || c.column == "x_deleted"; });
  std::string sql =
      "SELECT " + items + " FROM " + SqliteTable(t->name) + (whole_table ? " NOT INDEXED" : "") + " WHERE ";
  // Must follow the order of placeholders in sql: the retention cutoff first, then the conditions,
  // then LIMIT and OFFSET. Moving one push without its text would bind values to the wrong places.
  std::vector<Value> binds;
  bool feed = false;
  if (!t->retention) {
    // A select that names x_deleted and reads after an x_rev cursor is a
    // change feed: tombstones included, in cursor order.
    const Condition* cursor = FindCondition(s.where, "x_rev", CmpOp::kGt);
    bool names_deleted = std::any_of(s.items.begin(), s.items.end(), [](const SelectItem& i) {
      return i.kind == SelectItem::Kind::kColumn && i.column == "x_deleted";
    });
    feed = cursor && names_deleted && !aggregate;
    if (feed) {
      // The cursor's number is read here, before AddConditions has coerced anything, so its kind
      // has to be checked first.
      if (cursor->value.kind != Value::Kind::kInt) return WrongType("x_rev", "INT");
      int64_t n = cursor->value.i;
      // With 40 as the last revision issued, a cursor of 40 simply finds nothing new, while 41
      // names a revision that was never handed out and is refused.
      if (n > rev_issued_.load()) return CursorRefused("the cursor is beyond the database's counter");
      // For a table created again at revision 30, cursors 1 to 30 are refused because they may
      // belong to the dropped table's rows. Cursor 0 starts from the beginning and is accepted.
      if (t->incarnation > 1 && n > 0 && n <= t->created_rev) {
        return CursorRefused("the table was dropped and created again after this cursor");
      }
      // A condition that is always true, needed only so that the " AND ..." pieces have something
      // to follow.
      sql += "1";
    } else {
      sql += "x_deleted = 0";
    }
  } else {
    const Condition* epoch = FindCondition(s.where, "x_epoch", CmpOp::kEq);
    const Condition* cursor = FindCondition(s.where, "x_seq", CmpOp::kGt);
    // Both the epoch equality and the x_seq cursor are needed; with only one of them the query is
    // an ordinary read without the sync checks.
    feed = epoch && cursor && !aggregate;
    if (feed) {
      if (epoch->value.kind != Value::Kind::kInt) return WrongType("x_epoch", "INT");
      if (cursor->value.kind != Value::Kind::kInt) return WrongType("x_seq", "INT");
      SyncState st;
      bool found = false;
      if (auto err = ReadSync(conn, t->name, st, found)) return err;
      if (!found) return NoSuchTable(t->name);
      if (!st.sync) return MakeError("55000", "table " + t->name + " has sync off");
      // Checked before the sequence, because a cursor means something only within the epoch that
      // issued it. With st.epoch 3 and st.seq 50, "x_epoch = 2 AND x_seq > 10" is refused although
      // 10 is in range.
      if (epoch->value.i != st.epoch) return CursorRefused("the sync epoch was replaced");
      if (cursor->value.i > st.seq) return CursorRefused("the cursor is beyond the table's sequence");
    }
    // The cutoff applies to feeds and aggregates too, so expired rows stay hidden even when the
    // sweep has not removed them yet. Its value is pushed before AddConditions to match its place
    // in the text.
    sql += "ts >= ?";
    binds.push_back(Value::Int(RetentionCutoff(*t)));
  }
  if (auto err = AddConditions(*t, s.where, sql, binds)) return err;

  std::vector<std::string> order;  // the user's keys, as SQLite terms
  if (!aggregate) {
    // A feed keeps to cursor order, so the statement's own ORDER BY keys are not used for it.
    // Another order would let a reader save a cursor ahead of rows it has not yet seen.
    if (!feed) {
      for (const OrderKey& k : s.order_by) {
        auto col = Resolve(*t, k.column);
        if (!col) return NoSuchColumn(t->name, k.column);
        // NULLs sort last ascending and first descending. A column the
        // filter compares holds no NULL in the result, and its bare term
        // lets an index give the order.
        bool compared = std::any_of(s.where.begin(), s.where.end(),
                                    [&](const Condition& c) { return c.column == k.column && !c.value.is_null(); });
        // SQLite sorts the IS NULL term as 0 or 1. "a DESC" becomes "(a IS NULL) DESC, a DESC",
        // which puts the 1s, the NULL rows, first; ascending, the 0s come first and NULLs end up
        // last.
        if (!compared) order.push_back("(" + col->sql + " IS NULL)" + (k.desc ? " DESC" : ""));
        std::string term = k.case_insensitive ? "dv_fold(" + col->sql + ")" : col->sql;
        order.push_back(term + (k.desc ? " DESC" : ""));
      }
    }
    std::string terms;
    for (const std::string& o : order) terms += o + ", ";
    if (t->retention) {
      // The closing key breaks ties in the user's order, so that equal keys come out the same way
      // each time and pages cut by LIMIT and OFFSET fit together.
      terms += feed ? "x_seq" : "ts, x_seq";
    } else {
      // Rows are never removed from a rows table, so SQLite's rowid (one
      // past the largest) is the order of insertion, which updates keep.
      terms += feed ? "x_rev" : "rowid";
    }
    sql += " ORDER BY " + terms;
  }
  if (s.limit || s.offset) {
    // SQLite accepts OFFSET only after a LIMIT, and reads a negative limit as none. "OFFSET 10"
    // alone therefore binds -1 and 10.
    sql += " LIMIT ? OFFSET ?";
    binds.push_back(Value::Int(s.limit ? *s.limit : -1));
    binds.push_back(Value::Int(s.offset ? *s.offset : 0));
  }
  if (wish && !feed) {
    std::vector<std::string> terms = IndexTerms(*t, s.where, order);
    // The incarnation is part of the question because a table dropped and created again has the
    // same name but not the old table's indexes.
    if (!terms.empty() && !Indexed(t->name, t->incarnation, JoinTerms(terms))) {
      int64_t min_rows = index_min_rows_.load();
      std::unique_ptr<Stmt> size;
      // The largest rowid stands in for the table's size, since SQLite finds it without counting
      // rows. With a minimum of 1000, a largest rowid of 999 makes no wish; a minimum of 0 or less
      // turns wishes off.
      if (auto err = Prepare(conn, "SELECT max(rowid) FROM " + SqliteTable(t->name), size)) return err;
      if (min_rows > 0 && size->Step() == SQLITE_ROW && size->Int(0) >= min_rows) {
        *wish = IndexWish{t->name, t->incarnation, std::move(terms)};
      }
    }
  }
  if (explain) return ExplainPlan(conn, sql, binds, out);

  std::unique_ptr<Stmt> st;
  if (auto err = Prepare(conn, sql, st)) return err;
  st->BindAll(binds);
  // Sent before the first step, so a result without rows still has its columns. Errors from
  // Prepare come earlier and reach the client without a column header.
  if (sink) sink->Columns(out.columns);
  int rc;
  size_t count = 0;
  std::vector<std::optional<std::string>> row;
  while ((rc = st->Step()) == SQLITE_ROW) {
    row.clear();
    for (size_t i = 0; i < types.size(); ++i) row.push_back(CellText(*st, int(i), types[i]));
    ++count;
    if (!sink) {
      out.rows.push_back(row);
    } else if (!sink->Row(row)) {
      // A sink that refuses a row ends the read at once; leaving the function drops the statement,
      // and the sink names the reason.
      return StoppedError(sink->stop());
    }
  }
  // Rows may already have gone to the sink when the scan fails, so an error here can follow a
  // partial result.
  if (rc != SQLITE_DONE) return StorageError(conn.ErrorMessage());
  out.has_rows = true;
  out.tag = "SELECT " + std::to_string(count);
  return std::nullopt;
}

SqlStatus Database::Insert(WriteTxn& txn, const InsertStmt& s, StatementResult& out) {
  const TableMeta* t = nullptr;
  if (auto err = FindTable(txn.schema, s.table, t)) return err;

  std::vector<ResolvedColumn> cols;
  std::set<std::string> seen;
  for (const std::string& name : s.columns) {
    auto col = Resolve(*t, name);
    if (!col) return NoSuchColumn(t->name, name);
    if (!seen.insert(name).second) return MakeError("42701", "column " + name + " is named twice");
    // entity and ts are marked as system columns, yet on a retention table the client supplies
    // them. Every other system column is refused.
    bool settable = !col->system || (t->retention && (name == "entity" || name == "ts"));
    if (!settable) return MakeError("428C9", "column " + name + " is set by the server");
    // cols[i], s.columns[i] and row[i] describe the same column from here on, which presumes that
    // each row holds one value per named column.
    cols.push_back(*col);
  }

  if (t->retention) {
    if (s.on_conflict) return NotSupported("ON CONFLICT on a retention table");
    if (!seen.count("entity") || !seen.count("ts")) {
      return MakeError("23502", "an insert into a retention table names entity and ts");
    }
    // Points at the counters the transaction keeps for this table, so several inserts in one
    // transaction go on from each other's sequence.
    WriteTxn::TableCounters* counters = nullptr;
    if (auto err = txn.Counters(t->name, counters)) return err;
    std::string sql = "INSERT INTO " + SqliteTable(t->name) + " (";
    for (const ResolvedColumn& c : cols) sql += c.sql + ", ";
    // Columns entity, ts and v give "(entity, ts, v, x_epoch, x_seq)" and five placeholders; the
    // two server values are therefore pushed last for each row.
    sql += "x_epoch, x_seq) VALUES (";
    for (size_t i = 0; i < cols.size(); ++i) sql += "?, ";
    sql += "?, ?)";
    for (const auto& row : s.rows) {
      std::vector<Value> values;
      for (size_t i = 0; i < cols.size(); ++i) {
        Value v;
        if (auto err = Coerce(row[i], cols[i].type, s.columns[i], v)) return err;
        // Only entity and ts can be system columns at this point, which is why the message can
        // name them.
        if (v.is_null() && cols[i].system) return MakeError("23502", "entity and ts must not be NULL");
        values.push_back(std::move(v));
      }
      values.push_back(Value::Int(counters->epoch));
      // Raised before use: with the counter at 7, two rows get 8 and 9, and the counter stays at
      // 9.
      values.push_back(Value::Int(++counters->seq));
      std::unique_ptr<Stmt> st;
      if (auto err = Prepare(txn.conn, sql, st)) return err;
      st->BindAll(values);
      if (auto err = StepDone(txn.conn, *st, t->name)) return err;
      ++txn.rows_written;
    }
    out.tag = "INSERT 0 " + std::to_string(s.rows.size());
    return std::nullopt;
  }

  // The unique rule an ON CONFLICT names, and its assignments.
  const UniqueMeta* target = nullptr;
  std::vector<std::string> set_cols;
  std::vector<Value> set_values;
  std::vector<size_t> target_pos;  // positions in s.columns of the target's columns
  if (s.on_conflict) {
    std::set<std::string> want(s.on_conflict->columns.begin(), s.on_conflict->columns.end());
    for (const UniqueMeta& u : t->uniques) {
      // Compared as sets, so the order of the columns is free. The size test catches repeats: ON
      // CONFLICT (a, a) shrinks to one name in the set but has two in the list, and matches no
      // rule.
      if (std::set<std::string>(u.columns.begin(), u.columns.end()) == want &&
          want.size() == s.on_conflict->columns.size()) {
        target = &u;
      }
    }
    if (!target) return MakeError("42P10", "no unique rule of table " + t->name + " matches the ON CONFLICT columns");
    for (const std::string& c : target->columns) {
      auto pos = std::find(s.columns.begin(), s.columns.end(), c);
      // The lookup needs a value for each column of the rule, and the only source is the row being
      // inserted.
      if (pos == s.columns.end()) return MakeError("42P10", "the insert does not name the ON CONFLICT column " + c);
      target_pos.push_back(size_t(pos - s.columns.begin()));
    }
    // The SET list is checked before the first row is written, even if no row turns out to
    // conflict.
    if (auto err = CheckAssignments(*t, s.on_conflict->set, set_cols, set_values)) return err;
  }

  std::string sql = "INSERT INTO " + SqliteTable(t->name) + " (xid, x_rev, x_deleted";
  for (const ResolvedColumn& c : cols) sql += ", " + c.sql;
  sql += ") VALUES (?, ?, 0";
  for (size_t i = 0; i < cols.size(); ++i) sql += ", ?";
  sql += ")";

  std::string conflict_sql;
  if (target) {
    // Tombstones are left out, so inserting the key of a deleted row makes a new row with a new
    // xid and does not revive the old one.
    conflict_sql = "SELECT rowid FROM " + SqliteTable(t->name) + " WHERE x_deleted = 0";
    for (const std::string& c : target->columns) {
      std::string col = SqliteColumn(c);
      // A case-insensitive rule folds both sides, so the lookup finds the same clashes as the rule
      // itself.
      conflict_sql += target->case_insensitive ? " AND dv_fold(" + col + ") = dv_fold(?)" : " AND " + col + " = ?";
    }
    conflict_sql += " LIMIT 1";
  }

  // Rows are handled one after another on the same connection, so a row sees those before it. Two
  // rows with the same key insert once and then take the ON CONFLICT path.
  for (const auto& row : s.rows) {
    std::vector<Value> values;
    for (size_t i = 0; i < cols.size(); ++i) {
      Value v;
      if (auto err = Coerce(row[i], cols[i].type, s.columns[i], v)) return err;
      values.push_back(std::move(v));
    }
    if (target) {
      bool has_null = false;
      std::unique_ptr<Stmt> st;
      if (auto err = Prepare(txn.conn, conflict_sql, st)) return err;
      for (size_t k = 0; k < target_pos.size(); ++k) {
        const Value& v = values[target_pos[k]];
        has_null = has_null || v.is_null();
        st->Bind(int(k + 1), v);
      }
      // In SQL a NULL equals nothing, so a key holding one cannot conflict. The lookup is skipped
      // and treated as finding no row.
      int rc = has_null ? SQLITE_DONE : st->Step();
      if (rc == SQLITE_ROW) {
        // The rowid is copied before the reset, which ends the lookup and frees its statement
        // before the same table is updated.
        std::vector<int64_t> rowid = {st->Int(0)};
        st.reset();
        // The existing row keeps its xid and takes the values of the SET list, not those of the
        // VALUES row.
        if (auto err = RewriteRows(txn, *t, set_cols, set_values, rowid)) return err;
        continue;
      }
      if (rc != SQLITE_DONE) return StorageError(txn.conn.ErrorMessage());
    }
    int64_t rev = txn.NextRev();
    std::unique_ptr<Stmt> st;
    if (auto err = Prepare(txn.conn, sql, st)) return err;
    // The xid is made from the same revision that goes into x_rev. The text has these two
    // placeholders first, so the user's values start at position 3.
    st->Bind(1, Value::Text(MakeXid(rev)));
    st->Bind(2, Value::Int(rev));
    for (size_t i = 0; i < values.size(); ++i) st->Bind(int(i + 3), values[i]);
    if (auto err = StepDone(txn.conn, *st, t->name)) return err;
    ++txn.rows_written;
  }
  // Counts the rows given, whether each was inserted or updated an existing one.
  out.tag = "INSERT 0 " + std::to_string(s.rows.size());
  return std::nullopt;
}

SqlStatus Database::Update(WriteTxn& txn, const UpdateStmt& s, StatementResult& out) {
  const TableMeta* t = nullptr;
  if (auto err = FindTable(txn.schema, s.table, t)) return err;
  if (t->retention) return NotSupported("UPDATE of a retention table");
  std::vector<std::string> cols;
  std::vector<Value> values;
  if (auto err = CheckAssignments(*t, s.set, cols, values)) return err;
  std::vector<int64_t> rowids;
  if (auto err = MatchRows(txn.conn, *t, s.where, rowids)) return err;
  // A filter with "x_rev = n" is a compare-and-set: finding no row means that the row has changed
  // since the client read it, or is gone, and that is an error. Without such a condition, no match
  // is an ordinary "UPDATE 0".
  if (rowids.empty() && FindCondition(s.where, "x_rev", CmpOp::kEq)) return CasFailed(t->name);
  if (auto err = RewriteRows(txn, *t, cols, values, rowids)) return err;
  out.tag = "UPDATE " + std::to_string(rowids.size());
  return std::nullopt;
}

// Deletes by rewriting: the row stays in the table with x_deleted set to 1 and a new x_rev, which
// moves it past every cursor already handed out so that a change feed picks it up. MatchRows sees
// live rows only, so deleting the same row again matches nothing.
SqlStatus Database::Delete(WriteTxn& txn, const DeleteStmt& s, StatementResult& out) {
  const TableMeta* t = nullptr;
  if (auto err = FindTable(txn.schema, s.table, t)) return err;
  if (t->retention) return NotSupported("DELETE from a retention table");
  std::vector<int64_t> rowids;
  if (auto err = MatchRows(txn.conn, *t, s.where, rowids)) return err;
  // The same compare-and-set rule as in Update: a stale x_rev is an error, any other empty match a
  // "DELETE 0".
  if (rowids.empty() && FindCondition(s.where, "x_rev", CmpOp::kEq)) return CasFailed(t->name);
  // A tombstone: feeds see the delete; plain reads and unique rules do not.
  if (auto err = RewriteRows(txn, *t, {"x_deleted"}, {Value::Int(1)}, rowids)) return err;
  out.tag = "DELETE " + std::to_string(rowids.size());
  return std::nullopt;
}

}  // namespace quarnel::dovrindb_server
