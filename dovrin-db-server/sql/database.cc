#include "dovrin-db-server/sql/database.h"

#include <nlohmann/json.hpp>

#include <chrono>

#include "base/format.h"
#include "base/random.h"
#include "dovrin-db-server/sql/txn.h"

namespace quarnel::dovrindb_server {
namespace {

// As many as the server runs engine calls of one database at once: a reader
// closed on release is opened again (file, shared memory, schema) by the
// next read.
constexpr size_t kMaxIdleReaders = 48;
// WAL frames written since the last checkpoint that wake the checkpointer,
// and the length past which it makes the WAL start over. Under steady
// writes a checkpoint beside them never catches up with the last frame, and
// SQLite starts a WAL over only then; so once the WAL is this long the
// checkpointer holds writers off while it copies the few frames written
// since its last pass and waits for readers to leave the WAL.
constexpr int kCheckpointFrames = 1000;
constexpr int kWalLimitFrames = 4000;
// Past this length a commit waits for the checkpoint pass under way (or
// due) to end: on a busy disk one pass can take a second, while relaxed
// commits add frames at tens of thousands a second.
constexpr int kWalHoldFrames = 3 * kWalLimitFrames;
// The checkpointer's wait for readers to leave the WAL, writers held off:
// short naps, given up after about 10 ms (a slow client's read may keep its
// snapshot for long; the next pass tries again).
constexpr int kReaderWaitMicros = 100;
constexpr int kReaderWaitTries = 100;
constexpr int64_t kDayMillis = 86400000;

const char* kInternalSchema =
    "CREATE TABLE IF NOT EXISTS _dv_meta (key TEXT PRIMARY KEY, value INTEGER NOT NULL);"
    "INSERT OR IGNORE INTO _dv_meta (key, value) VALUES ('rev', 0);"
    "CREATE TABLE IF NOT EXISTS _dv_tables (name TEXT PRIMARY KEY, kind TEXT NOT NULL,"
    " retention_days INTEGER NOT NULL, sync INTEGER NOT NULL, epoch INTEGER NOT NULL, seq INTEGER NOT NULL,"
    " created_rev INTEGER NOT NULL, incarnation INTEGER NOT NULL, dropped INTEGER NOT NULL,"
    " columns TEXT NOT NULL, uniques TEXT NOT NULL);"
    "CREATE TABLE IF NOT EXISTS _dv_journal (seq INTEGER PRIMARY KEY AUTOINCREMENT, revision INTEGER NOT NULL,"
    " script TEXT NOT NULL, hash TEXT NOT NULL, state TEXT NOT NULL, applied_ms INTEGER NOT NULL);"
    "CREATE TABLE IF NOT EXISTS _dv_indexes (name TEXT PRIMARY KEY, tbl TEXT NOT NULL, incarnation INTEGER NOT NULL,"
    " terms TEXT NOT NULL);";

// At most this many indexes of its own per table: each costs every write.
constexpr size_t kMaxIndexesPerTable = 8;

std::string IndexKey(const std::string& table, int64_t incarnation) {
  return table + "#" + std::to_string(incarnation);
}

std::string SynchronousPragma(const std::string& durability) {
  return durability == "strict" ? "PRAGMA synchronous=FULL" : "PRAGMA synchronous=NORMAL";
}

void AddColumnDesc(StatementResult& out, const std::string& name, TypeOid oid) {
  out.columns.push_back(ColumnDesc{name, oid});
}

}  // namespace

// ---- shared executor pieces ----

std::string JoinTerms(const std::vector<std::string>& terms) {
  std::string out;
  for (const std::string& t : terms) out += (out.empty() ? "" : ", ") + t;
  return out;
}

SqlStatus Prepare(SqliteConn& conn, const std::string& sql, std::unique_ptr<Stmt>& out) {
  auto s = conn.Prepare(sql);
  if (!s.ok()) return StorageError(s.error().message());
  out = std::move(s.value());
  return std::nullopt;
}

SqlStatus StepDone(SqliteConn& conn, Stmt& s, const std::string& table) {
  int rc = s.Step();
  if (rc == SQLITE_DONE || rc == SQLITE_ROW) return std::nullopt;
  int ext = conn.ExtendedErrorCode();
  if (ext == SQLITE_CONSTRAINT_UNIQUE || ext == SQLITE_CONSTRAINT_PRIMARYKEY) return UniqueViolation(table);
  return StorageError(conn.ErrorMessage());
}

SqlStatus ExecSql(SqliteConn& conn, const std::string& sql) {
  if (Error err = conn.Exec(sql)) return StorageError(err.message());
  return std::nullopt;
}

// Transaction control on every commit path: prepared once per connection.
SqlStatus RunCached(SqliteConn& conn, const std::string& sql) {
  std::unique_ptr<Stmt> s;
  if (auto err = Prepare(conn, sql, s)) return err;
  if (s->Step() != SQLITE_DONE) return StorageError(conn.ErrorMessage());
  return std::nullopt;
}

SqlStatus Coerce(const Value& v, ColumnType type, const std::string& column, Value& out) {
  if (v.is_null()) {
    out = v;
    return std::nullopt;
  }
  switch (type) {
    case ColumnType::kText:
      if (v.kind == Value::Kind::kText) {
        out = v;
        return std::nullopt;
      }
      break;
    case ColumnType::kInt:
      if (v.kind == Value::Kind::kInt) {
        out = v;
        return std::nullopt;
      }
      break;
    case ColumnType::kFloat64:
      if (v.kind == Value::Kind::kFloat) {
        out = v;
        return std::nullopt;
      }
      if (v.kind == Value::Kind::kInt) {
        out = Value::Float(double(v.i));
        return std::nullopt;
      }
      break;
    case ColumnType::kBool:
      if (v.kind == Value::Kind::kBool || (v.kind == Value::Kind::kInt && (v.i == 0 || v.i == 1))) {
        out = Value::Bool(v.i != 0);
        return std::nullopt;
      }
      break;
    case ColumnType::kBytes:
      if (v.kind == Value::Kind::kText) {
        const std::string& t = v.s;
        if (t.size() >= 2 && t[0] == '\\' && t[1] == 'x') {
          auto hex = [](char c) -> int {
            if (c >= '0' && c <= '9') return c - '0';
            if (c >= 'a' && c <= 'f') return c - 'a' + 10;
            if (c >= 'A' && c <= 'F') return c - 'A' + 10;
            return -1;
          };
          if ((t.size() - 2) % 2 != 0) return MakeError("22P02", "invalid byte string for column " + column);
          std::string bytes;
          bytes.reserve((t.size() - 2) / 2);
          for (size_t i = 2; i < t.size(); i += 2) {
            int hi = hex(t[i]), lo = hex(t[i + 1]);
            if (hi < 0 || lo < 0) return MakeError("22P02", "invalid byte string for column " + column);
            bytes.push_back(char(hi << 4 | lo));
          }
          out = Value::Bytes(std::move(bytes));
        } else {
          out = Value::Bytes(t);
        }
        return std::nullopt;
      }
      break;
  }
  return WrongType(column, TypeName(type));
}

std::optional<std::string> CellText(const Stmt& s, int col, ColumnType type) {
  if (s.IsNull(col)) return std::nullopt;
  switch (type) {
    case ColumnType::kText:
      return s.Text(col);
    case ColumnType::kInt:
      return std::to_string(s.Int(col));
    case ColumnType::kFloat64:
      return FormatDouble(s.Float(col));
    case ColumnType::kBool:
      return s.Int(col) != 0 ? "t" : "f";
    case ColumnType::kBytes:
      return "\\x" + HexEncode(s.Blob(col));
  }
  return s.Text(col);
}

SqlStatus ReadSync(SqliteConn& conn, const std::string& table, SyncState& out, bool& found) {
  std::unique_ptr<Stmt> s;
  if (auto err = Prepare(conn,
                         "SELECT t.epoch, max(t.seq, coalesce((SELECT max(x_seq) FROM " + SqliteTable(table) +
                             " WHERE x_epoch = t.epoch), 0)), t.sync FROM _dv_tables t WHERE t.name = ?",
                         s)) {
    return err;
  }
  s->Bind(1, Value::Text(table));
  int rc = s->Step();
  found = rc == SQLITE_ROW;
  if (rc != SQLITE_ROW && rc != SQLITE_DONE) return StorageError(conn.ErrorMessage());
  if (found) out = SyncState{s->Int(0), s->Int(1), s->Int(2) != 0};
  return std::nullopt;
}

namespace {

SqlStatus KeepSequence(SqliteConn& conn, const std::string& table) {
  SyncState st;
  bool found = false;
  if (auto err = ReadSync(conn, table, st, found)) return err;
  if (!found) return NoSuchTable(table);
  std::unique_ptr<Stmt> s;
  if (auto err = Prepare(conn, "UPDATE _dv_tables SET seq = ? WHERE name = ? AND seq < ?", s)) return err;
  s->BindAll({Value::Int(st.seq), Value::Text(table), Value::Int(st.seq)});
  return StepDone(conn, *s, "_dv_tables");
}

}  // namespace

SqlStatus WriteTxn::Counters(const std::string& table, TableCounters*& out) {
  auto it = counters_.find(table);
  if (it == counters_.end()) {
    SyncState st;
    bool found = false;
    if (auto err = ReadSync(conn, table, st, found)) return err;
    if (!found) return NoSuchTable(table);
    it = counters_.emplace(table, TableCounters{st.epoch, st.seq, st.sync, false}).first;
  }
  out = &it->second;
  return std::nullopt;
}

WriteTxn::Mark WriteTxn::Save() const { return Mark{rev_, counters_, rows_written}; }

void WriteTxn::Restore(Mark m) {
  rev_ = m.rev;
  counters_ = std::move(m.counters);
  rows_written = m.rows_written;
}

SqlStatus WriteTxn::Flush() {
  // Rows keep the counter (it is their highest x_rev); a schema change, which
  // may drop the rows that hold it, records it.
  if (ddl) {
    std::unique_ptr<Stmt> s;
    if (auto err = Prepare(conn, "UPDATE _dv_meta SET value = ? WHERE key = 'rev'", s)) return err;
    s->Bind(1, Value::Int(rev_));
    if (auto err = StepDone(conn, *s, "_dv_meta")) return err;
  }
  for (auto& [table, c] : counters_) {
    if (!c.dirty) continue;
    std::unique_ptr<Stmt> s;
    if (auto err = Prepare(conn, "UPDATE _dv_tables SET epoch = ?, seq = ?, sync = ? WHERE name = ?", s)) return err;
    s->BindAll({Value::Int(c.epoch), Value::Int(c.seq), Value::Int(c.sync ? 1 : 0), Value::Text(table)});
    if (auto err = StepDone(conn, *s, "_dv_tables")) return err;
  }
  return std::nullopt;
}

// ---- the database ----

Database::Database(std::string name, std::string path, std::function<int64_t()> now_millis)
    : name_(std::move(name)), path_(std::move(path)), now_millis_(std::move(now_millis)) {}

Database::~Database() {
  {
    std::lock_guard lock(ckpt_mu_);
    ckpt_stop_ = true;
  }
  ckpt_cv_.notify_all();
  pass_cv_.notify_all();
  if (checkpointer_.joinable()) checkpointer_.join();
}

Result<std::unique_ptr<Database>> Database::Open(const std::string& name, const std::string& path,
                                                 const std::string& durability, std::function<int64_t()> now_millis,
                                                 bool create) {
  std::unique_ptr<Database> db(new Database(name, path, std::move(now_millis)));
  if (Error err = db->Init(durability, create)) return Errorf("database %s: %w", name, err);
  return db;
}

Error Database::Init(const std::string& durability, bool create) {
  auto conn = SqliteConn::Open(path_, create);
  if (!conn.ok()) return conn.error();
  writer_ = std::move(conn.value());
  if (Error err = writer_->Exec("PRAGMA journal_mode=WAL")) return err;
  if (Error err = writer_->Exec(SynchronousPragma(durability))) return err;
  if (Error err = writer_->Exec(kInternalSchema)) return err;
  durability_ = durability;
  if (Error err = LoadSchema()) return err;
  if (Error err = LoadRev()) return err;
  if (Error err = RenameOwnIndexes()) return err;
  if (Error err = LoadIndexes()) return err;
  // Replaces SQLite's own checkpoint after commit, which would run its syncs
  // of the WAL and the file inside a commit that others wait for.
  sqlite3_wal_hook(writer_->raw(), &Database::OnWalCommit, this);
  checkpointer_ = std::thread([this] { CheckpointLoop(); });
  return Error();
}

void Database::IssueRev(int64_t rev) {
  int64_t seen = rev_issued_.load();
  while (seen < rev && !rev_issued_.compare_exchange_weak(seen, rev)) {
  }
}

int Database::OnWalCommit(void* self, sqlite3*, const char*, int frames) {
  auto* db = static_cast<Database*>(self);
  {
    std::lock_guard lock(db->ckpt_mu_);
    // A shorter WAL started over: all its frames are this commit's and later.
    db->frames_written_ += frames >= db->wal_frames_ ? frames - db->wal_frames_ : frames;
    db->wal_frames_ = frames;
    // Woken only when there is a pass to run: a wake-up per commit while
    // the WAL is long would cost a futex call and a switch each time.
    if (!db->CheckpointDue()) return SQLITE_OK;
  }
  db->ckpt_cv_.notify_one();
  return SQLITE_OK;
}

bool Database::CheckpointDue() {
  if (wal_frames_ < backfilled_) backfilled_ = 0;  // the WAL started over
  return ckpt_stop_ || wal_frames_ - backfilled_ >= kCheckpointFrames;
}

void Database::WaitForWalRoom() {
  std::unique_lock lock(ckpt_mu_);
  if (wal_frames_ < kWalHoldFrames || !(ckpt_running_ || CheckpointDue())) return;
  // One pass: a WAL that readers keep from starting over must not stop
  // writes for good.
  const int64_t pass = passes_;
  pass_cv_.wait(lock, [&] { return ckpt_stop_ || passes_ > pass; });
}

void Database::SetBeforeCheckpointPass(std::function<void()> hook) {
  std::lock_guard lock(ckpt_mu_);
  before_pass_ = std::move(hook);
}

int64_t Database::WalFramesWritten() {
  std::lock_guard lock(ckpt_mu_);
  return frames_written_;
}

void Database::CheckpointLoop() {
  std::unique_ptr<SqliteConn> conn;
  std::unique_lock lock(ckpt_mu_);
  while (true) {
    ckpt_cv_.wait(lock, [&] { return CheckpointDue(); });
    if (ckpt_stop_) return;
    ckpt_running_ = true;
    auto before = before_pass_;
    lock.unlock();
    if (before) before();
    if (!conn) {
      auto c = SqliteConn::Open(path_, false);
      // Checkpoints sync the WAL before copying it and the file after.
      if (c.ok() && !(*c)->Exec("PRAGMA synchronous=FULL")) {
        // SQLite's own busy wait naps a millisecond and more, far longer
        // than a reader stays; writers are held off while it waits.
        sqlite3_busy_handler((*c)->raw(),
                             [](void*, int tries) {
                               std::this_thread::sleep_for(std::chrono::microseconds(kReaderWaitMicros));
                               return tries < kReaderWaitTries ? 1 : 0;
                             },
                             nullptr);
        conn = std::move(c.value());
      }
    }
    int log = 0, done = 0;
    if (conn) {
      if (sqlite3_wal_checkpoint_v2(conn->raw(), "main", SQLITE_CHECKPOINT_PASSIVE, &log, &done) != SQLITE_OK) {
        log = done = 0;
      }
      if (log >= kWalLimitFrames) {
        std::lock_guard writers(write_mu_);
        if (sqlite3_wal_checkpoint_v2(conn->raw(), "main", SQLITE_CHECKPOINT_RESTART, &log, &done) != SQLITE_OK) {
          done = 0;
        }
      }
    }
    lock.lock();
    // A failed or partial one (readers on older frames) waits for more
    // frames rather than spinning.
    backfilled_ = log > 0 ? log : wal_frames_;
    ckpt_running_ = false;
    passes_++;
    pass_cv_.notify_all();
  }
}

Error Database::LoadSchema() {
  auto s = writer_->Prepare(
      "SELECT name, kind, retention_days, created_rev, incarnation, columns, uniques FROM _dv_tables WHERE dropped = "
      "0");
  if (!s.ok()) return s.error();
  Schema schema;
  int rc;
  while ((rc = (*s)->Step()) == SQLITE_ROW) {
    Stmt& st = **s;
    TableMeta t;
    t.name = st.Text(0);
    t.retention = st.Text(1) == "retention";
    t.retention_days = st.Int(2);
    t.created_rev = st.Int(3);
    t.incarnation = st.Int(4);
    auto cols = nlohmann::json::parse(st.Text(5), nullptr, false);
    auto uqs = nlohmann::json::parse(st.Text(6), nullptr, false);
    if (cols.is_discarded() || uqs.is_discarded()) return Errorf("table %s: damaged catalogue entry", t.name);
    for (auto& c : cols) t.columns.push_back({c.at(0).get<std::string>(), ColumnType(c.at(1).get<int>())});
    for (auto& u : uqs) t.uniques.push_back({u.at(0).get<std::vector<std::string>>(), u.at(1).get<bool>()});
    schema[t.name] = std::move(t);
  }
  if (rc != SQLITE_DONE) return Error::New(writer_->ErrorMessage());
  std::unique_lock lock(schema_mu_);
  schema_ = std::move(schema);
  return Error();
}

// The counter is the highest x_rev of any row, or the one recorded when a
// schema change last committed (its rows may have been dropped since).
Error Database::LoadRev() {
  int64_t rev = 0;
  {
    auto s = writer_->Prepare("SELECT value FROM _dv_meta WHERE key = 'rev'");
    if (!s.ok()) return s.error();
    if ((*s)->Step() != SQLITE_ROW) return Errorf("revision counter: %s", writer_->ErrorMessage());
    rev = (*s)->Int(0);
  }
  for (const auto& [name, t] : schema_) {
    if (t.retention) continue;
    auto top = writer_->Prepare("SELECT max(x_rev) FROM " + SqliteTable(name));
    if (!top.ok()) return top.error();
    if ((*top)->Step() != SQLITE_ROW) return Errorf("table %s: %s", name, writer_->ErrorMessage());
    rev = std::max(rev, (*top)->Int(0));
  }
  rev_ = rev;
  rev_issued_.store(rev);
  return Error();
}

std::unique_ptr<SqliteConn> Database::AcquireReader(Error& err) {
  {
    std::lock_guard lock(pool_mu_);
    if (!idle_readers_.empty()) {
      auto c = std::move(idle_readers_.back());
      idle_readers_.pop_back();
      return c;
    }
  }
  auto c = SqliteConn::Open(path_, false);
  if (!c.ok()) {
    err = c.error();
    return nullptr;
  }
  // A reader that could write would bypass the writer's serialisation.
  if (Error e = (*c)->Exec("PRAGMA query_only=1")) {
    err = Errorf("reader: %w", e);
    return nullptr;
  }
  return std::move(c.value());
}

void Database::ReleaseReader(std::unique_ptr<SqliteConn> conn) {
  std::lock_guard lock(pool_mu_);
  if (idle_readers_.size() < kMaxIdleReaders) idle_readers_.push_back(std::move(conn));
}

SqlStatus Database::Read(const Element& e, StatementResult& out, ResultSink* sink) {
  Error err;
  auto conn = AcquireReader(err);
  if (!conn) return StorageError(err.message());
  if (sink) conn->SetInterruptCheck([sink] { return sink->stop() != StopReason::kNone; });
  SqlStatus status, ended;
  IndexWish wish;
  {
    std::shared_lock lock(schema_mu_);
    // One snapshot for the counters and the rows a statement reads.
    if (auto e2 = RunCached(*conn, "BEGIN")) return e2;
    if (auto* sel = std::get_if<SelectStmt>(&e)) {
      status = Select(*conn, *sel, out, sink, &wish);
    } else if (auto* show = std::get_if<ShowStmt>(&e)) {
      status = Show(*conn, *show, out);
    } else {
      status = NotSupported("this statement is not a read");
    }
    conn->SetInterruptCheck(nullptr);
    ended = RunCached(*conn, "COMMIT");
  }
  // A reader still inside its transaction would fail every later read.
  if (ended && conn->InTransaction()) return status ? status : ended;
  ReleaseReader(std::move(conn));
  // After the schema lock: making the index takes the writer, and a schema
  // change holds the writer while it waits for that lock.
  if (!wish.terms.empty()) MakeIndex(wish);
  return status;
}

SqlStatus Database::Explain(const SelectStmt& s, std::vector<std::string>& plan) {
  Error err;
  auto conn = AcquireReader(err);
  if (!conn) return StorageError(err.message());
  StatementResult out;
  SqlStatus status;
  {
    std::shared_lock lock(schema_mu_);
    // A plan is made from the schema the connection last read, and EXPLAIN
    // reads none and is never made again: a read first brings the schema up
    // to date, and no plan of an earlier schema is kept.
    if (auto e2 = RunCached(*conn, "BEGIN")) return e2;
    std::unique_ptr<Stmt> touch;
    status = Prepare(*conn, "SELECT count(*) FROM sqlite_master", touch);
    if (!status && touch->Step() != SQLITE_ROW) status = StorageError(conn->ErrorMessage());
    touch.reset();
    conn->ClearCache();
    if (!status) status = Select(*conn, s, out, nullptr, nullptr, true);
    RunCached(*conn, "COMMIT");
  }
  ReleaseReader(std::move(conn));
  for (auto& row : out.rows) plan.push_back(row.front().value_or(""));
  return status;
}

bool Database::Indexed(const std::string& table, int64_t incarnation, const std::string& key) {
  std::lock_guard lock(index_mu_);
  auto it = indexes_.find(IndexKey(table, incarnation));
  if (it == indexes_.end()) return false;
  return it->second.count(key) > 0 || it->second.size() >= kMaxIndexesPerTable;
}

void Database::MakeIndex(const IndexWish& wish) {
  std::lock_guard wlock(write_mu_);
  std::shared_lock slock(schema_mu_);
  auto t = schema_.find(wish.table);
  if (t == schema_.end() || t->second.incarnation != wish.incarnation) return;
  const std::string key = JoinTerms(wish.terms);
  size_t n;
  {
    std::lock_guard lock(index_mu_);
    auto& made = indexes_[IndexKey(wish.table, wish.incarnation)];
    if (made.count(key) || made.size() >= kMaxIndexesPerTable) return;
    // Recorded before it is made: one that fails is not tried again.
    made.insert(key);
    n = made.size();
  }
  SqlStatus status = RunCached(*writer_, "BEGIN IMMEDIATE");
  std::string name;
  for (; !status; ++n) {
    name = "ix_" + wish.table + "_" + std::to_string(n);
    std::unique_ptr<Stmt> st;
    status = Prepare(*writer_, "SELECT 1 FROM sqlite_master WHERE name = ?", st);
    if (status) break;
    st->Bind(1, Value::Text(name));
    if (st->Step() == SQLITE_DONE) break;
  }
  if (!status) {
    status = ExecSql(*writer_, "CREATE INDEX \"" + name + "\" ON " + SqliteTable(wish.table) + " (" + key + ")");
  }
  if (!status) {
    std::unique_ptr<Stmt> st;
    status = Prepare(*writer_, "INSERT INTO _dv_indexes (name, tbl, incarnation, terms) VALUES (?, ?, ?, ?)", st);
    if (!status) {
      st->BindAll({Value::Text(name), Value::Text(wish.table), Value::Int(wish.incarnation), Value::Text(key)});
      status = StepDone(*writer_, *st, "_dv_indexes");
    }
  }
  if (!status) status = RunCached(*writer_, "COMMIT");
  if (status && writer_->InTransaction()) RunCached(*writer_, "ROLLBACK");
}

// Files written before the own indexes had names of their own call them
// "u_<table>_<role>", which is also the SQLite name of the user table
// "<table>_<role>": such a table could never be created. They are made again
// under their present names, once.
Error Database::RenameOwnIndexes() {
  struct Old {
    std::string name, table, sql;
  };
  std::vector<Old> old;
  {
    auto s = writer_->Prepare("SELECT name, tbl_name, sql FROM sqlite_master WHERE type = 'index' AND sql IS NOT NULL");
    if (!s.ok()) return s.error();
    int rc;
    while ((rc = (*s)->Step()) == SQLITE_ROW) {
      std::string name = (*s)->Text(0), tbl = (*s)->Text(1);
      if (tbl.rfind("u_", 0) != 0 || name.rfind(tbl + "_", 0) != 0) continue;
      std::string table = tbl.substr(2), role = name.substr(tbl.size() + 1);
      bool own =
          role == "xid" || role == "rev" || role == "ts" || role == "seq" || role == "age" ||
          (role.size() > 2 && role.rfind("uq", 0) == 0 && role.find_first_not_of("0123456789", 2) == std::string::npos);
      if (own && schema_.count(table)) old.push_back({name, table, (*s)->Text(2)});
    }
    if (rc != SQLITE_DONE) return Error::New(writer_->ErrorMessage());
  }
  if (old.empty()) return Error();
  if (Error err = writer_->Exec("BEGIN IMMEDIATE")) return err;
  Error failed;
  for (const Old& o : old) {
    std::string sql = o.sql;
    const std::string quoted = "\"" + o.name + "\"";
    size_t at = sql.find(quoted);
    if (at == std::string::npos) continue;
    std::string role = o.name.substr(o.table.size() + 3);
    sql.replace(at, quoted.size(), "\"" + OwnIndexName(o.table, role) + "\"");
    failed = writer_->Exec("DROP INDEX \"" + o.name + "\"");
    if (!failed) failed = writer_->Exec(sql);
    if (failed) break;
  }
  if (!failed) failed = writer_->Exec("COMMIT");
  if (failed) {
    if (writer_->InTransaction()) (void)writer_->Exec("ROLLBACK");
    return Errorf("renaming the server's indexes: %w", failed);
  }
  return Error();
}

// Makes again the indexes the file records and a copy of it may lack, and
// forgets those of tables dropped since. Indexes of rows tables that end in
// x_rev were made when plain reads were in x_rev order; they cannot give
// insertion order, so they go, and the reads that want them make them anew.
Error Database::LoadIndexes() {
  struct Entry {
    std::string name, table, terms;
    int64_t incarnation;
  };
  std::vector<Entry> entries;
  {
    auto s = writer_->Prepare("SELECT name, tbl, incarnation, terms FROM _dv_indexes ORDER BY name");
    if (!s.ok()) return s.error();
    int rc;
    while ((rc = (*s)->Step()) == SQLITE_ROW) {
      entries.push_back({(*s)->Text(0), (*s)->Text(1), (*s)->Text(3), (*s)->Int(2)});
    }
    if (rc != SQLITE_DONE) return Error::New(writer_->ErrorMessage());
  }
  if (entries.empty()) return Error();
  if (Error err = writer_->Exec("BEGIN IMMEDIATE")) return err;
  for (const Entry& e : entries) {
    auto t = schema_.find(e.table);
    bool live = t != schema_.end() && t->second.incarnation == e.incarnation;
    bool by_rev = live && !t->second.retention && (e.terms == "x_rev" || e.terms.ends_with(", x_rev"));
    if (by_rev && !writer_->Exec("DROP INDEX IF EXISTS \"" + e.name + "\"")) live = false;
    // Reads are served without an index too: one that cannot be made is
    // forgotten rather than keeping the database closed.
    if (!live || writer_->Exec("CREATE INDEX IF NOT EXISTS \"" + e.name + "\" ON " + SqliteTable(e.table) + " (" +
                               e.terms + ")")) {
      auto del = writer_->Prepare("DELETE FROM _dv_indexes WHERE name = ?");
      if (!del.ok()) continue;
      (*del)->Bind(1, Value::Text(e.name));
      (*del)->Step();
      continue;
    }
    indexes_[IndexKey(e.table, e.incarnation)].insert(e.terms);
  }
  if (Error err = writer_->Exec("COMMIT")) {
    (void)writer_->Exec("ROLLBACK");  // the COMMIT's failure is the one to report
    indexes_.clear();
    return err;
  }
  return Error();
}

SqlStatus Database::Write(std::span<const Element* const> elements, std::vector<StatementResult>& results,
                          int64_t& rows_written) {
  rows_written = 0;
  bool ddl = false;
  for (const Element* e : elements) {
    ddl = ddl || std::holds_alternative<CreateTableStmt>(*e) || std::holds_alternative<AddColumnStmt>(*e) ||
          std::holds_alternative<AddUniqueStmt>(*e) || std::holds_alternative<DropTableStmt>(*e) ||
          std::holds_alternative<SetSyncStmt>(*e) || std::holds_alternative<BumpEpochStmt>(*e);
  }
  if (ddl) return WriteSchema(elements, results, rows_written);

  // Group commit: whoever finds no leader commits every request queued so
  // far in one SQLite transaction (one fsync), each in its own savepoint.
  // Then it gives the lead to the first request queued meanwhile, so that
  // the next sync starts at once, and wakes each request it committed once;
  // a woken request needs no lock to leave.
  WriteRequest req;
  req.elements = elements;
  req.results = &results;
  bool lead;
  {
    std::lock_guard lock(queue_mu_);
    queue_.push_back(&req);
    lead = !leader_;
    leader_ = true;
  }
  if (lead || req.wake.Wait() == kLead) {
    std::vector<WriteRequest*> group;
    {
      std::lock_guard lock(queue_mu_);
      group.swap(queue_);
    }
    CommitGroup(group);
    WriteRequest* next = nullptr;
    {
      std::lock_guard lock(queue_mu_);
      if (queue_.empty()) {
        leader_ = false;
      } else {
        next = queue_.front();
      }
    }
    if (next) next->wake.Post(kLead);
    // A request may be gone as soon as it is posted.
    for (WriteRequest* r : group) {
      if (r != &req) r->wake.Post(kDone);
    }
  }
  rows_written = req.rows_written;
  return req.status;
}

void Database::CommitGroup(const std::vector<WriteRequest*>& group) {
  WaitForWalRoom();
  std::lock_guard wlock(write_mu_);
  std::shared_lock slock(schema_mu_);
  WriteTxn txn(*writer_, schema_, false, now_millis_(), rev_);
  if (auto err = RunCached(*writer_, "BEGIN IMMEDIATE")) {
    for (WriteRequest* r : group) r->status = err;
    return;
  }
  bool any = false;
  SqlStatus lost;  // the transaction itself ended: nothing of the group may commit
  for (WriteRequest* r : group) {
    if (lost) {
      r->status = lost;
      continue;
    }
    SqlStatus status = RunCached(*writer_, "SAVEPOINT batch");
    WriteTxn::Mark mark = txn.Save();
    for (const Element* e : r->elements) {
      if (status) break;
      StatementResult out;
      status = Apply(txn, *e, out);
      if (!status) r->results->push_back(std::move(out));
    }
    if (!writer_->InTransaction()) {
      lost = status ? status : StorageError("the transaction ended early");
      r->status = lost;
      r->results->clear();
      continue;
    }
    if (status) {
      // A failed batch whose changes could not be undone must not commit
      // with the others.
      if (auto undo = RunCached(*writer_, "ROLLBACK TO batch")) lost = undo;
      txn.Restore(std::move(mark));
      r->results->clear();
      r->status = status;
    } else {
      r->rows_written = txn.rows_written - mark.rows_written;
      any = true;
    }
    if (auto released = RunCached(*writer_, "RELEASE batch"); released && !lost) lost = released;
  }
  SqlStatus status = lost;
  if (!status && any) status = txn.Flush();
  if (!status && any) {
    IssueRev(txn.CurrentRev());
    status = RunCached(*writer_, "COMMIT");
  }
  if (writer_->InTransaction()) RunCached(*writer_, "ROLLBACK");
  if (!status) {
    if (any) rev_ = txn.CurrentRev();
    return;
  }
  for (WriteRequest* r : group) {
    if (r->status) continue;
    r->status = status;
    r->results->clear();
    r->rows_written = 0;
  }
}

SqlStatus Database::WriteSchema(std::span<const Element* const> elements, std::vector<StatementResult>& results,
                                int64_t& rows_written) {
  std::lock_guard wlock(write_mu_);
  std::unique_lock exclusive(schema_mu_);
  Schema working = schema_;
  WriteTxn txn(*writer_, working, true, now_millis_(), rev_);
  if (auto err = RunCached(*writer_, "BEGIN IMMEDIATE")) return err;
  SqlStatus status;
  for (const Element* e : elements) {
    StatementResult r;
    status = Apply(txn, *e, r);
    if (status) break;
    results.push_back(std::move(r));
  }
  if (!status) status = txn.Flush();
  if (!status) {
    IssueRev(txn.CurrentRev());
    status = RunCached(*writer_, "COMMIT");
  }
  if (status) {
    if (writer_->InTransaction()) RunCached(*writer_, "ROLLBACK");
    writer_->ClearCache();
    return status;
  }
  rev_ = txn.CurrentRev();
  schema_ = std::move(working);
  rows_written = txn.rows_written;
  {
    std::lock_guard lock(index_mu_);
    std::erase_if(indexes_, [this](const auto& entry) {
      for (const auto& [name, t] : schema_) {
        if (entry.first == IndexKey(name, t.incarnation)) return false;
      }
      return true;
    });
  }
  return std::nullopt;
}

SqlStatus Database::Apply(WriteTxn& txn, const Element& e, StatementResult& out) {
  if (auto* s = std::get_if<InsertStmt>(&e)) return Insert(txn, *s, out);
  if (auto* s = std::get_if<UpdateStmt>(&e)) return Update(txn, *s, out);
  if (auto* s = std::get_if<DeleteStmt>(&e)) return Delete(txn, *s, out);
  if (auto* s = std::get_if<CreateTableStmt>(&e)) return CreateTable(txn, *s, out);
  if (auto* s = std::get_if<AddColumnStmt>(&e)) return AddColumn(txn, *s, out);
  if (auto* s = std::get_if<AddUniqueStmt>(&e)) return AddUnique(txn, *s, out);
  if (auto* s = std::get_if<DropTableStmt>(&e)) return DropTable(txn, *s, out);
  if (auto* s = std::get_if<SetSyncStmt>(&e)) return SetSync(txn, *s, out);
  if (auto* s = std::get_if<BumpEpochStmt>(&e)) return BumpEpoch(txn, *s, out);
  if (auto* s = std::get_if<RecordRevisionStmt>(&e)) return RecordRevision(txn, *s, out);
  if (auto* s = std::get_if<MarkRevisionDownStmt>(&e)) return MarkRevisionDown(txn, *s, out);
  return NotSupported("this statement cannot run inside a write");
}

SqlStatus Database::SetDurability(const std::string& durability) {
  std::lock_guard wlock(write_mu_);
  if (auto err = ExecSql(*writer_, SynchronousPragma(durability))) return err;
  std::lock_guard lock(durability_mu_);
  durability_ = durability;
  return std::nullopt;
}

std::string Database::durability() const {
  std::lock_guard lock(durability_mu_);
  return durability_;
}

int64_t Database::RetentionCutoff(const TableMeta& t) const { return now_millis_() - t.retention_days * kDayMillis; }

Error Database::SweepRetention() {
  std::lock_guard wlock(write_mu_);
  std::shared_lock lock(schema_mu_);
  bool any = false;
  for (auto& [name, t] : schema_) any = any || t.retention;
  if (!any) return Error();
  if (Error err = writer_->Exec("BEGIN IMMEDIATE")) return err;
  Error first;
  for (auto& [name, t] : schema_) {
    if (!t.retention) continue;
    // The rows going may hold the sequence: it is recorded first.
    if (auto err = KeepSequence(*writer_, name)) {
      if (!first) first = Errorf("table %s: %s", name, err->message);
      continue;
    }
    auto s = writer_->Prepare("DELETE FROM " + SqliteTable(name) + " WHERE ts < ?");
    if (!s.ok()) {
      if (!first) first = Errorf("table %s: %w", name, s.error());
      continue;
    }
    (*s)->Bind(1, Value::Int(RetentionCutoff(t)));
    if ((*s)->Step() != SQLITE_DONE && !first) first = Errorf("table %s: %s", name, writer_->ErrorMessage());
  }
  if (Error err = writer_->Exec("COMMIT")) {
    if (writer_->InTransaction()) (void)writer_->Exec("ROLLBACK");
    return err;
  }
  return first;
}

// ---- SHOW and the journal ----

SqlStatus Database::Show(SqliteConn& conn, const ShowStmt& s, StatementResult& out) {
  out.has_rows = true;
  out.tag = "SHOW";
  switch (s.what) {
    case ShowStmt::What::kTables:
      AddColumnDesc(out, "name", TypeOid::kText);
      AddColumnDesc(out, "kind", TypeOid::kText);
      for (auto& [name, t] : schema_) out.rows.push_back({name, std::string(t.retention ? "retention" : "rows")});
      return std::nullopt;
    case ShowStmt::What::kColumns: {
      auto it = schema_.find(s.table);
      if (it == schema_.end()) return NoSuchTable(s.table);
      AddColumnDesc(out, "name", TypeOid::kText);
      AddColumnDesc(out, "type", TypeOid::kText);
      for (const ColumnMeta& c : SystemColumns(it->second.retention)) {
        out.rows.push_back({c.name, std::string(TypeName(c.type))});
      }
      for (const ColumnMeta& c : it->second.columns) out.rows.push_back({c.name, std::string(TypeName(c.type))});
      return std::nullopt;
    }
    case ShowStmt::What::kSync: {
      auto it = schema_.find(s.table);
      if (it == schema_.end()) return NoSuchTable(s.table);
      if (!it->second.retention) {
        return MakeError("42809", "table " + s.table + " is a rows table: follow it by x_rev, it has no sync epoch");
      }
      SyncState st;
      bool found = false;
      if (auto err = ReadSync(conn, s.table, st, found)) return err;
      if (!found) return NoSuchTable(s.table);
      AddColumnDesc(out, "sync", TypeOid::kBool);
      AddColumnDesc(out, "epoch", TypeOid::kInt8);
      AddColumnDesc(out, "seq", TypeOid::kInt8);
      AddColumnDesc(out, "retention_days", TypeOid::kInt8);
      out.rows.push_back({std::string(st.sync ? "t" : "f"), std::to_string(st.epoch), std::to_string(st.seq),
                          std::to_string(it->second.retention_days)});
      return std::nullopt;
    }
    case ShowStmt::What::kDurability:
      AddColumnDesc(out, "durability", TypeOid::kText);
      out.rows.push_back({durability()});
      return std::nullopt;
    case ShowStmt::What::kRevisions: {
      std::unique_ptr<Stmt> st;
      if (auto err =
              Prepare(conn, "SELECT revision, script, hash, state, applied_ms FROM _dv_journal ORDER BY seq", st)) {
        return err;
      }
      AddColumnDesc(out, "revision", TypeOid::kInt8);
      AddColumnDesc(out, "script", TypeOid::kText);
      AddColumnDesc(out, "hash", TypeOid::kText);
      AddColumnDesc(out, "state", TypeOid::kText);
      AddColumnDesc(out, "applied_at", TypeOid::kInt8);
      int rc;
      while ((rc = st->Step()) == SQLITE_ROW) {
        out.rows.push_back(
            {std::to_string(st->Int(0)), st->Text(1), st->Text(2), st->Text(3), std::to_string(st->Int(4))});
      }
      if (rc != SQLITE_DONE) return StorageError(conn.ErrorMessage());
      if (out.rows.empty()) return MakeError("42704", "no revision journal in this database");
      out.tag = "SHOW";
      return std::nullopt;
    }
  }
  return NotSupported("SHOW");
}

SqlStatus Database::RecordRevision(WriteTxn& txn, const RecordRevisionStmt& s, StatementResult& out) {
  std::unique_ptr<Stmt> st;
  if (auto err = Prepare(
          txn.conn, "INSERT INTO _dv_journal (revision, script, hash, state, applied_ms) VALUES (?, ?, ?, 'up', ?)",
          st)) {
    return err;
  }
  st->BindAll({Value::Int(s.revision), Value::Text(s.script), Value::Text(s.hash), Value::Int(txn.now_ms)});
  if (auto err = StepDone(txn.conn, *st, "_dv_journal")) return err;
  out.tag = "RECORD REVISION";
  return std::nullopt;
}

SqlStatus Database::MarkRevisionDown(WriteTxn& txn, const MarkRevisionDownStmt& s, StatementResult& out) {
  std::unique_ptr<Stmt> st;
  if (auto err = Prepare(txn.conn,
                         "INSERT INTO _dv_journal (revision, script, hash, state, applied_ms)"
                         " SELECT revision, script, hash, 'down', ? FROM _dv_journal WHERE revision = ?"
                         " ORDER BY seq DESC LIMIT 1",
                         st)) {
    return err;
  }
  st->BindAll({Value::Int(txn.now_ms), Value::Int(s.revision)});
  if (auto err = StepDone(txn.conn, *st, "_dv_journal")) return err;
  if (txn.conn.Changes() == 0) return MakeError("42704", "no such revision in the journal");
  out.tag = "DOVRIN";
  return std::nullopt;
}

}  // namespace quarnel::dovrindb_server
