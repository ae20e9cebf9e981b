// The server's catalogue of logins and databases, kept in its own SQLite file
// in the data directory. Logins are stored as SCRAM-SHA-256 verifiers only.
// Safe to use from many threads.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "dovrin-db-server/engine.h"
#include "dovrin-db-server/sql/errors.h"
#include "dovrin-db-server/sql/sqlite.h"
#include "dovrin-db-server/verifier.h"

namespace quarnel::dovrindb_server {

class Catalogue {
 public:
  struct Login {
    std::string name;
    ScramVerifier verifier;
    bool admin = false;
    // Stored before empty passwords were refused: it may not log in until
    // ALTER USER gives it a password.
    bool empty_password = false;
  };
  struct DatabaseInfo {
    std::string name;
    std::string owner;
    std::string durability;  // "strict" or "relaxed"
  };

  static Result<std::unique_ptr<Catalogue>> Open(const std::string& path);

  bool HasLogins();
  std::optional<Login> FindLogin(std::string_view name);
  std::optional<DatabaseInfo> FindDatabase(std::string_view name);
  std::vector<DatabaseInfo> Databases();

  // Fails with 42710 when the login exists; with owns set, the login becomes
  // the owner of that database (3D000 when it does not exist), all or nothing.
  // Empty passwords are refused (22023), here and in SetPassword.
  SqlStatus CreateLogin(const std::string& name, std::string_view password, bool admin,
                        const std::optional<std::string>& owns);
  SqlStatus SetPassword(const std::string& name, std::string_view password);
  SqlStatus CreateDatabase(const std::string& name, const std::string& owner);
  SqlStatus SetDurability(const std::string& name, const std::string& durability);

 private:
  explicit Catalogue(std::unique_ptr<SqliteConn> conn) : conn_(std::move(conn)) {}
  Error FindEmptyPasswords();
  SqlStatus InsertLogin(const std::string& name, const ScramVerifier& v, bool admin,
                        const std::optional<std::string>& owns);
  std::mutex mu_;
  std::unique_ptr<SqliteConn> conn_;                    // guarded by mu_
  std::set<std::string, std::less<>> empty_passwords_;  // guarded by mu_
};

}  // namespace quarnel::dovrindb_server
