// One dovrin-db database: its SQLite file, its schema, its x_rev counter and
// its revision journal. Writes run one at a time on the writer connection;
// concurrent batches share one SQLite transaction (one fsync), each in its
// own savepoint; schema changes commit alone. Reads run on pooled reader
// connections and see only committed transactions. A read of a large table
// whose filter and order no index serves makes one for later reads (kept in
// the file's own bookkeeping, made again on open when missing). Checkpoints of the WAL run
// on a thread of their own, off the commit path. Safe to use from many
// threads.
#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <shared_mutex>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "dovrin-db-server/sql/ast.h"
#include "dovrin-db-server/sql/errors.h"
#include "dovrin-db-server/sql/schema.h"
#include "dovrin-db-server/sql/sqlite.h"
#include "dovrin-db-server/sql/wakeup.h"

namespace quarnel::dovrindb_server {

class WriteTxn;

class Database {
 public:
  // durability is "strict" (every commit reaches the disk) or "relaxed".
  // Without create, a missing file is an error, never a new empty database.
  static Result<std::unique_ptr<Database>> Open(const std::string& name, const std::string& path,
                                                const std::string& durability, std::function<int64_t()> now_millis,
                                                bool create);
  ~Database();

  const std::string& name() const { return name_; }

  // A SELECT or SHOW, on a consistent snapshot. With a sink, a SELECT's
  // rows go to it as they are read, and the sink's stop() interrupts it.
  SqlStatus Read(const Element& e, StatementResult& out, ResultSink* sink = nullptr);

  // SQLite's plan of the statement a SELECT translates to, one line per step.
  SqlStatus Explain(const SelectStmt& s, std::vector<std::string>& plan);

  // Tables of fewer rows than this are scanned rather than indexed; 0 never
  // indexes on its own.
  void SetIndexMinRows(int64_t rows) { index_min_rows_ = rows; }

  // Elements that change data or schema, all in one transaction: every one
  // takes effect or none does. results gets one entry per element that ran;
  // rows_written counts rows inserted, updated or deleted.
  SqlStatus Write(std::span<const Element* const> elements, std::vector<StatementResult>& results,
                  int64_t& rows_written);

  // Pages written to the WAL since open, as SQLite counts them: what the
  // commits cost the disk.
  int64_t WalFramesWritten();

  // Runs on the checkpointer before each of its passes; tests stand a slow
  // disk in with it.
  void SetBeforeCheckpointPass(std::function<void()> hook);

  SqlStatus SetDurability(const std::string& durability);
  std::string durability() const;

  // Drops the rows of retention tables that are older than their period.
  // A table that fails is skipped (the others are still swept) and the
  // first failure returned.
  Error SweepRetention();

 private:
  Database(std::string name, std::string path, std::function<int64_t()> now_millis);
  Error Init(const std::string& durability, bool create);
  Error LoadSchema();
  Error LoadRev();
  Error RenameOwnIndexes();

  std::unique_ptr<SqliteConn> AcquireReader(Error& err);
  void ReleaseReader(std::unique_ptr<SqliteConn> conn);

  // A request leads when Wakeup gives kLead, and is answered on kDone.
  static constexpr uint32_t kLead = Wakeup::kFirstValue;
  static constexpr uint32_t kDone = Wakeup::kFirstValue + 1;
  struct WriteRequest {
    std::span<const Element* const> elements;
    std::vector<StatementResult>* results = nullptr;
    int64_t rows_written = 0;
    SqlStatus status;
    Wakeup wake;  // posted once by the leader, after it filled status and results
  };
  void CommitGroup(const std::vector<WriteRequest*>& group);
  SqlStatus WriteSchema(std::span<const Element* const> elements, std::vector<StatementResult>& results,
                        int64_t& rows_written);

  // An index a read would have used: its table and its terms (SQLite
  // expressions of the table's columns, in key order).
  struct IndexWish {
    std::string table;
    int64_t incarnation = 0;
    std::vector<std::string> terms;
  };
  // wish, when given, is filled when no index serves s on a large table;
  // explain answers SQLite's plan instead of the rows.
  SqlStatus Select(SqliteConn& conn, const SelectStmt& s, StatementResult& out, ResultSink* sink,
                   IndexWish* wish = nullptr, bool explain = false);
  bool Indexed(const std::string& table, int64_t incarnation, const std::string& key);
  void MakeIndex(const IndexWish& wish);
  Error LoadIndexes();
  SqlStatus Show(SqliteConn& conn, const ShowStmt& s, StatementResult& out);
  SqlStatus Apply(WriteTxn& txn, const Element& e, StatementResult& out);

  SqlStatus Insert(WriteTxn& txn, const InsertStmt& s, StatementResult& out);
  SqlStatus Update(WriteTxn& txn, const UpdateStmt& s, StatementResult& out);
  SqlStatus Delete(WriteTxn& txn, const DeleteStmt& s, StatementResult& out);
  SqlStatus CreateTable(WriteTxn& txn, const CreateTableStmt& s, StatementResult& out);
  SqlStatus AddColumn(WriteTxn& txn, const AddColumnStmt& s, StatementResult& out);
  SqlStatus AddUnique(WriteTxn& txn, const AddUniqueStmt& s, StatementResult& out);
  SqlStatus DropTable(WriteTxn& txn, const DropTableStmt& s, StatementResult& out);
  SqlStatus SetSync(WriteTxn& txn, const SetSyncStmt& s, StatementResult& out);
  SqlStatus BumpEpoch(WriteTxn& txn, const BumpEpochStmt& s, StatementResult& out);
  SqlStatus RecordRevision(WriteTxn& txn, const RecordRevisionStmt& s, StatementResult& out);
  SqlStatus MarkRevisionDown(WriteTxn& txn, const MarkRevisionDownStmt& s, StatementResult& out);
  SqlStatus Restamp(WriteTxn& txn, const TableMeta& t);

  int64_t RetentionCutoff(const TableMeta& t) const;

  const std::string name_;
  const std::string path_;
  const std::function<int64_t()> now_millis_;

  std::mutex write_mu_;  // one writer at a time; guards writer_ and rev_
  std::unique_ptr<SqliteConn> writer_;
  int64_t rev_ = 0;  // the revision counter as last committed
  // The highest revision a commit has carried, committed or not: no cursor a
  // client holds lies beyond it.
  std::atomic<int64_t> rev_issued_{0};
  // Raises rev_issued_ to rev before a commit that may carry it.
  void IssueRev(int64_t rev);
  mutable std::mutex durability_mu_;
  std::string durability_;  // guarded by durability_mu_

  // Readers hold it shared while they use schema_; a transaction that
  // changes the schema holds it exclusively until it has committed.
  mutable std::shared_mutex schema_mu_;
  Schema schema_;

  std::mutex queue_mu_;
  std::vector<WriteRequest*> queue_;  // guarded by queue_mu_
  // A request leads or is about to (it was given kLead); guarded by queue_mu_
  bool leader_ = false;

  std::mutex pool_mu_;
  std::vector<std::unique_ptr<SqliteConn>> idle_readers_;  // guarded by pool_mu_

  // Called by SQLite on the writer after each commit with the WAL's length.
  static int OnWalCommit(void* self, sqlite3* db, const char* schema, int frames);
  void CheckpointLoop();
  // A checkpoint pass is due, or the checkpointer must stop; ckpt_mu_ held.
  bool CheckpointDue();
  // Holds a commit back while the WAL is past its length limit and a pass
  // is under way or due, until that pass ends.
  void WaitForWalRoom();

  std::atomic<int64_t> index_min_rows_{2000};
  std::mutex index_mu_;
  // "table#incarnation" -> keys (terms joined) of its own indexes, made or
  // refused; guarded by index_mu_
  std::map<std::string, std::set<std::string>> indexes_;

  std::mutex ckpt_mu_;
  std::condition_variable ckpt_cv_;
  int wal_frames_ = 0;          // after the last commit; guarded by ckpt_mu_
  int backfilled_ = 0;          // frames of the current WAL already in the file; guarded by ckpt_mu_
  int64_t frames_written_ = 0;  // guarded by ckpt_mu_
  bool ckpt_stop_ = false;      // guarded by ckpt_mu_
  bool ckpt_running_ = false;   // guarded by ckpt_mu_
  int64_t passes_ = 0;          // passes ended; guarded by ckpt_mu_
  std::condition_variable pass_cv_;
  std::function<void()> before_pass_;  // guarded by ckpt_mu_
  std::thread checkpointer_;
};

}  // namespace quarnel::dovrindb_server
