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

  // Runs a simple query (one or more statements separated by ';').
  virtual QueryOutcome Execute(SessionState& session, std::string_view sql) = 0;

  // Called after every commit that wrote rows, with the database's name, on
  // the committing thread; the network side queues a NotificationResponse on
  // channel "x_data" to each session of that database listening to it.
  virtual void SetCommitListener(std::function<void(const std::string& database)> fn) = 0;
  virtual void SetSessionControl(SessionControl* control) = 0;

  // Stops background work (retention sweep) and closes storage.
  virtual void Close() = 0;
};

}  // namespace quarnel::dovrindb_server
