// An Engine double for the wire tests: a fixed set of logins and databases
// and a tiny command language, so the tests exercise framing, auth and
// notification delivery without the SQL half. Thread-safe.
//
// Statements (split on ';'): "SELECT ROWS n" (n rows of an int8 and a text
// column, every third text NULL), "WRITE" (a commit that wrote rows),
// "FAIL sqlstate", "LISTEN ch", "UNLISTEN ch", "SLEEP ms" (ends early with
// 57014 when stopped), "BIGROWS n bytes" (n rows of one text cell of that
// size, streamed),
// "TERMINATE [db]" (SessionControl), "WHOAMI".
#pragma once

#include <atomic>
#include <map>
#include <mutex>
#include <set>
#include <string>

#include "dovrin-db-server/engine.h"

namespace quarnel::dovrindb_server::wire {

class TestEngine final : public Engine {
 public:
  void AddDatabase(const std::string& name);
  void AddLogin(const std::string& login, const std::string& password, const std::set<std::string>& databases,
                bool admin = false);

  std::optional<ScramVerifier> Verifier(std::string_view login) override;
  std::optional<SqlError> Authorize(std::string_view login, std::string_view database, bool& admin) override;
  std::optional<SqlError> Run(SessionState& session, std::string_view sql, ResultSink& sink) override;
  void SetCommitListener(std::function<void(const std::string&)> fn) override;
  void SetSessionControl(SessionControl* control) override;
  void Close() override {}

  int executed() const { return executed_.load(); }  // statements run

 private:
  struct Login {
    ScramVerifier verifier;
    std::set<std::string> databases;
    bool admin = false;
  };
  std::mutex mu_;
  std::set<std::string> databases_;
  std::map<std::string, Login, std::less<>> logins_;
  std::function<void(const std::string&)> listener_;
  SessionControl* control_ = nullptr;
  std::atomic<int> executed_{0};
};

}  // namespace quarnel::dovrindb_server::wire
