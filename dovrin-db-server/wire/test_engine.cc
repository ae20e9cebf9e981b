/*
 * Answers engine calls from in-memory tables and a small interpreter. Verifier and Authorize look
 * up the logins and databases that were added, while Run splits its text on ';' and executes the
 * pieces in order. Each finished statement ends with one Done on the sink; an error is returned
 * instead and drops the rest of the text. mu_ guards the tables and both callbacks, and Run lets
 * go of it before it calls out or sleeps.
 */
#include "dovrin-db-server/wire/test_engine.h"

#include <sstream>
#include <thread>

#include "base/strings.h"
#include "dovrin-db-server/wire/scram.h"

namespace quarnel::dovrindb_server::wire {

void TestEngine::AddDatabase(const std::string& name) {
  std::lock_guard lock(mu_);
  databases_.insert(name);
}

void TestEngine::AddLogin(const std::string& login, const std::string& password, const std::set<std::string>& databases,
                          bool admin) {
  std::lock_guard lock(mu_);
  // Adding a login again replaces its password, databases and admin flag together.
  logins_[login] = Login{NewVerifier(password), databases, admin};
}

std::optional<ScramVerifier> TestEngine::Verifier(std::string_view login) {
  std::lock_guard lock(mu_);
  auto it = logins_.find(login);
  if (it == logins_.end()) return std::nullopt;
  return it->second.verifier;
}

std::optional<SqlError> TestEngine::Authorize(std::string_view login, std::string_view database, bool& admin) {
  std::lock_guard lock(mu_);
  // The database is checked first, so an unknown one gives 3D000 whoever asks. An unknown login
  // gets the same 42501 as one without access, and admin is set only on success.
  if (!databases_.count(std::string(database))) {
    return SqlError{"3D000", "database \"" + std::string(database) + "\": no such database"};
  }
  auto it = logins_.find(login);
  if (it == logins_.end() || !it->second.databases.count(std::string(database))) {
    return SqlError{"42501", "permission denied for database"};
  }
  admin = it->second.admin;
  return std::nullopt;
}

std::optional<SqlError> TestEngine::Run(SessionState& session, std::string_view sql, ResultSink& sink) {
  if (TrimSpace(sql).empty()) {
    StatementResult empty;
    empty.empty_query = true;
    sink.Done(std::move(empty));
    return std::nullopt;
  }
  std::stringstream all{std::string(sql)};
  std::string piece;
  while (std::getline(all, piece, ';')) {
    std::string stmt(TrimSpace(piece));
    if (stmt.empty()) continue;
    // Counted before the verb is looked at, so failed and unknown statements count too: "WRITE;
    // FAIL 23505; WRITE" adds 2, as the third piece is never reached.
    executed_++;
    std::istringstream words(stmt);
    std::string verb, arg1, arg2;
    words >> verb >> arg1 >> arg2;
    StatementResult r;
    if (verb == "SELECT" && arg1 == "ROWS") {
      int n = std::stoi(arg2);
      r.has_rows = true;
      r.columns = {{"n", TypeOid::kInt8}, {"label", TypeOid::kText}};
      for (int i = 0; i < n; i++) {
        std::optional<std::string> label;
        // Rows 2, 5, 8 and so on keep a NULL label: n = 4 gives "row 0", "row 1", NULL, "row 3".
        if (i % 3 != 2) label = "row " + std::to_string(i);
        r.rows.push_back({std::to_string(i), label});
      }
      r.tag = "SELECT " + std::to_string(n);
    } else if (verb == "BIGROWS") {
      int n = std::stoi(arg1);
      std::vector<std::optional<std::string>> row = {std::string(size_t(std::stoul(arg2)), 'x')};
      r.has_rows = true;
      r.columns = {{"blob", TypeOid::kText}};
      // Columns go out before the first row, and r.rows stays empty because the rows are streamed
      // one by one.
      sink.Columns(r.columns);
      for (int i = 0; i < n; i++) {
        if (!sink.Row(row)) return StoppedError(sink.stop());
      }
      r.tag = "SELECT " + std::to_string(n);
    } else if (verb == "WRITE") {
      std::function<void(const std::string&)> fn;
      {
        std::lock_guard lock(mu_);
        // Copied under the lock but called after it, so a listener that calls back into this
        // engine does not deadlock on mu_.
        fn = listener_;
      }
      if (fn) fn(session.database);
      r.tag = "INSERT 0 1";
    } else if (verb == "FAIL") {
      return SqlError{arg1, "failed as asked"};
    } else if (verb == "LISTEN") {
      session.listening.insert(arg1);
      r.tag = "LISTEN";
    } else if (verb == "UNLISTEN") {
      session.listening.erase(arg1);
      r.tag = "UNLISTEN";
    } else if (verb == "SLEEP") {
      auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(std::stoi(arg1));
      while (std::chrono::steady_clock::now() < until) {
        // Polled about every 2 ms, so a stop cuts a long sleep short.
        if (sink.stop() != StopReason::kNone) return StoppedError(sink.stop());
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
      }
      r.tag = "SLEEP";
    } else if (verb == "TERMINATE") {
      SessionControl* control;
      {
        std::lock_guard lock(mu_);
        control = control_;
      }
      // The tag carries the count that TerminateSessions returns, or -1 while no control is set.
      r.tag = "TERMINATE " + std::to_string(control ? control->TerminateSessions(session.id, arg1) : -1);
    } else if (verb == "WHOAMI") {
      r.has_rows = true;
      r.columns = {{"login", TypeOid::kText}, {"database", TypeOid::kText}, {"admin", TypeOid::kBool}};
      r.rows.push_back({session.login, session.database, session.admin ? "t" : "f"});
      r.tag = "SELECT 1";
    } else {
      return SqlError{"42601", "syntax error"};
    }
    sink.Done(std::move(r));
  }
  return std::nullopt;
}

void TestEngine::SetCommitListener(std::function<void(const std::string&)> fn) {
  std::lock_guard lock(mu_);
  listener_ = std::move(fn);
}

void TestEngine::SetSessionControl(SessionControl* control) {
  std::lock_guard lock(mu_);
  control_ = control;
}

}  // namespace quarnel::dovrindb_server::wire
