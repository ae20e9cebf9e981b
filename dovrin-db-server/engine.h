// The boundary between the two halves of the dovrin-db server: the network
// side (wire protocol, TLS, SCRAM, sessions, notification delivery) and the
// SQL side (catalogue of databases and logins, dialect, storage, journal,
// feeds). The network side owns connections and calls the Engine; the Engine
// never touches a socket. Engine is safe to call from many threads at once.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace quarnel::dovrindb_server {

// Column type OIDs as the PostgreSQL protocol numbers them.
enum class TypeOid : uint32_t { kBool = 16, kBytea = 17, kInt8 = 20, kText = 25, kFloat8 = 701 };

struct ColumnDesc {
  std::string name;
  TypeOid type = TypeOid::kText;
};

// One statement's answer, in the text form DataRow carries.
struct StatementResult {
  bool empty_query = false;  // EmptyQueryResponse, nothing else
  bool has_rows = false;     // RowDescription then DataRows (SELECT, SHOW)
  std::vector<ColumnDesc> columns;
  std::vector<std::vector<std::optional<std::string>>> rows;  // nullopt is NULL
  std::string tag;  // CommandComplete: "SELECT 3", "INSERT 0 1", "UPDATE 0", "CREATE TABLE", ...
};

// An ErrorResponse: severity ERROR, SQLSTATE and message. Messages never echo
// literal values or statement text (statements carry passwords).
struct SqlError {
  std::string sqlstate;  // "23505" unique violation, "42601" syntax, "40001" CAS precondition, ...
  std::string message;
};

// A simple query's answer: one result per statement that ran, stopping at the
// first error (which is then set and is the last thing sent).
struct QueryOutcome {
  std::vector<StatementResult> results;
  std::optional<SqlError> error;
};

// Why a statement in flight was asked to stop.
enum class StopReason { kNone, kCancel, kTimeout };

// The error a stopped statement ends with (SQLSTATE 57014).
inline SqlError StoppedError(StopReason why) {
  return SqlError{"57014", why == StopReason::kTimeout ? "canceling statement due to statement timeout"
                                                       : "canceling statement due to user request"};
}

// Receives a simple query's answer while it is produced, so that rows reach
// the client as they are read instead of piling up. Called on the engine
// call's thread, in answer order; stop() may be read at any time.
class ResultSink {
 public:
  virtual ~ResultSink() = default;
  // A row-returning statement's columns, once, before its first Row.
  virtual void Columns(const std::vector<ColumnDesc>& columns) = 0;
  // One row of the statement last described; false when it must stop.
  virtual bool Row(const std::vector<std::optional<std::string>>& cells) = 0;
  // A statement ended; `result` holds its rows unless they went through Row.
  virtual void Done(StatementResult result) = 0;
  // Polled by the engine between statements and while one runs.
  virtual StopReason stop() const { return StopReason::kNone; }
};

// What the SQL side reads and changes of one connection.
struct SessionState {
  uint64_t id = 0;  // unique within the server's life
  std::string login;
  std::string database;
  bool admin = false;               // the login may create databases and logins
  std::set<std::string> listening;  // channels named by LISTEN, cleared by UNLISTEN
};

// SCRAM-SHA-256 material of a login (RFC 5802/7677); the server stores only this.
struct ScramVerifier {
  std::string salt;  // raw bytes
  int iterations = 4096;
  std::string stored_key;  // raw 32 bytes
  std::string server_key;  // raw 32 bytes
};

// Implemented by the network side; lets operational statements reach sessions.
class SessionControl {
 public:
  virtual ~SessionControl() = default;
  // Closes every session of `database` (all databases when empty) except
  // `except_session`; returns how many were closed.
  virtual int TerminateSessions(uint64_t except_session, const std::string& database) = 0;
};

struct EngineOptions {
  std::string data_dir;
  // The first administrator login, created on first start only.
  std::string admin_login = "dovrin";
  std::string admin_password;  // required when the catalogue is new
  // Test hooks: the clock of retention expiry and the sweep period.
  std::function<int64_t()> now_millis;  // Unix ms; wall clock when empty
  int64_t retention_sweep_millis = 60000;
};

class Engine {
 public:
  virtual ~Engine() = default;

  // Opens (or creates) the data directory: catalogue, databases, journal.
  static Result<std::unique_ptr<Engine>> Open(const EngineOptions& opts);

  // The login's verifier, or nullopt when there is no such login.
  virtual std::optional<ScramVerifier> Verifier(std::string_view login) = 0;

  // Whether `login` may open a session on `database`; the error's message
  // contains "no such database" for a missing one. Fills admin.
  virtual std::optional<SqlError> Authorize(std::string_view login, std::string_view database, bool& admin) = 0;

  // Runs a simple query (one or more statements separated by ';'), giving
  // its answer to `sink` as it is produced; returns the error that ended it.
  virtual std::optional<SqlError> Run(SessionState& session, std::string_view sql, ResultSink& sink) = 0;

  // Runs a simple query and keeps its whole answer in memory.
  QueryOutcome Execute(SessionState& session, std::string_view sql);

  // Called after every commit that wrote rows, with the database's name, on
  // the committing thread; the network side queues a NotificationResponse on
  // channel "x_data" to each session of that database listening to it.
  virtual void SetCommitListener(std::function<void(const std::string& database)> fn) = 0;
  virtual void SetSessionControl(SessionControl* control) = 0;

  // Stops background work (retention sweep) and closes storage.
  virtual void Close() = 0;
};

// Keeps a whole answer: for small answers and tests.
class CollectingSink final : public ResultSink {
 public:
  explicit CollectingSink(QueryOutcome& out) : out_(out) {}
  void Columns(const std::vector<ColumnDesc>&) override { rows_.clear(); }
  bool Row(const std::vector<std::optional<std::string>>& cells) override {
    rows_.push_back(cells);
    return true;
  }
  void Done(StatementResult result) override {
    if (result.rows.empty()) result.rows = std::move(rows_);
    rows_.clear();
    out_.results.push_back(std::move(result));
  }

 private:
  QueryOutcome& out_;
  std::vector<std::vector<std::optional<std::string>>> rows_;  // given through Row since the last Columns
};

inline QueryOutcome Engine::Execute(SessionState& session, std::string_view sql) {
  QueryOutcome out;
  CollectingSink sink(out);
  out.error = Run(session, sql, sink);
  return out;
}

}  // namespace quarnel::dovrindb_server
