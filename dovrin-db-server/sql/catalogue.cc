/*
 * Keeps logins and databases as rows of one SQLite file, reached through a single connection. Each
 * public method takes mu_ for its whole use of that connection, while the private InsertLogin
 * relies on its caller holding it. Open creates the tables and then fills empty_passwords_, the
 * one piece of state held only in memory; FindLogin reads it and SetPassword removes names from
 * it. Writes report an SqlStatus with a SQLSTATE code, where nullopt means success.
 */
#include "dovrin-db-server/sql/catalogue.h"

#include "dovrin-db-server/sql/txn.h"

namespace quarnel::dovrindb_server {
namespace {

SqlStatus Step(SqliteConn& conn, Stmt& s) { return StepDone(conn, s, "catalogue"); }

// Called by both methods that store a password, before they derive a verifier or take the lock.
SqlStatus CheckPassword(std::string_view password) {
  if (password.empty()) return MakeError("22023", "a login's password must not be empty");
  return std::nullopt;
}

}  // namespace

Result<std::unique_ptr<Catalogue>> Catalogue::Open(const std::string& path) {
  auto conn = SqliteConn::Open(path, true);
  if (!conn.ok()) return conn.error();
  SqliteConn& c = **conn;
  // These run on every open, and IF NOT EXISTS leaves existing tables alone. With synchronous=FULL
  // each commit is synced, so an acknowledged login or database survives a power cut.
  for (const char* sql : {"PRAGMA journal_mode=WAL", "PRAGMA synchronous=FULL",
                          "CREATE TABLE IF NOT EXISTS logins (name TEXT PRIMARY KEY, salt BLOB NOT NULL,"
                          " iterations INTEGER NOT NULL, stored_key BLOB NOT NULL, server_key BLOB NOT NULL,"
                          " admin INTEGER NOT NULL)",
                          "CREATE TABLE IF NOT EXISTS databases (name TEXT PRIMARY KEY, owner TEXT NOT NULL,"
                          " durability TEXT NOT NULL)"}) {
    if (Error err = c.Exec(sql)) return Errorf("catalogue %s: %w", path, err);
  }
  // The constructor is private, which rules out make_unique.
  std::unique_ptr<Catalogue> cat(new Catalogue(std::move(conn.value())));
  if (Error err = cat->FindEmptyPasswords()) return Errorf("catalogue %s: %w", path, err);
  return cat;
}

// A verifier does not reveal its password, but a guess can be tested: the empty password is
// derived with each login's own salt and iteration count and compared with the stored key. That
// costs one derivation per login at every open.
Error Catalogue::FindEmptyPasswords() {
  std::lock_guard lock(mu_);
  auto s = conn_->Prepare("SELECT name, salt, iterations, stored_key FROM logins");
  if (!s.ok()) return s.error();
  int rc;
  while ((rc = (*s)->Step()) == SQLITE_ROW) {
    Stmt& st = **s;
    if (MakeVerifier("", st.Blob(1), int(st.Int(2))).stored_key == st.Blob(3)) {
      empty_passwords_.insert(st.Text(0));
    }
  }
  // The loop also ends on an error, so rc tells a complete scan from a broken one, which must not
  // pass as a full set.
  if (rc != SQLITE_DONE) return Error::New(conn_->ErrorMessage());
  return Error();
}

bool Catalogue::HasLogins() {
  std::lock_guard lock(mu_);
  auto s = conn_->Prepare("SELECT 1 FROM logins LIMIT 1");
  return s.ok() && (*s)->Step() == SQLITE_ROW;
}

// nullopt stands for an unknown name and for a failed query alike.
std::optional<Catalogue::Login> Catalogue::FindLogin(std::string_view name) {
  std::lock_guard lock(mu_);
  auto s = conn_->Prepare("SELECT salt, iterations, stored_key, server_key, admin FROM logins WHERE name = ?");
  if (!s.ok()) return std::nullopt;
  Stmt& st = **s;
  st.Bind(1, Value::Text(std::string(name)));
  if (st.Step() != SQLITE_ROW) return std::nullopt;
  Login l;
  l.name = std::string(name);
  l.verifier.salt = st.Blob(0);
  l.verifier.iterations = int(st.Int(1));
  l.verifier.stored_key = st.Blob(2);
  l.verifier.server_key = st.Blob(3);
  l.admin = st.Int(4) != 0;
  // The set compares with std::less<>, so the string_view is looked up without building a string.
  l.empty_password = empty_passwords_.count(name) > 0;
  return l;
}

std::optional<Catalogue::DatabaseInfo> Catalogue::FindDatabase(std::string_view name) {
  std::lock_guard lock(mu_);
  auto s = conn_->Prepare("SELECT owner, durability FROM databases WHERE name = ?");
  if (!s.ok()) return std::nullopt;
  (*s)->Bind(1, Value::Text(std::string(name)));
  if ((*s)->Step() != SQLITE_ROW) return std::nullopt;
  return DatabaseInfo{std::string(name), (*s)->Text(0), (*s)->Text(1)};
}

std::vector<Catalogue::DatabaseInfo> Catalogue::Databases() {
  std::lock_guard lock(mu_);
  std::vector<DatabaseInfo> out;
  auto s = conn_->Prepare("SELECT name, owner, durability FROM databases ORDER BY name");
  if (!s.ok()) return out;
  while ((*s)->Step() == SQLITE_ROW) out.push_back({(*s)->Text(0), (*s)->Text(1), (*s)->Text(2)});
  return out;
}

// The verifier is derived before the lock is taken, because the iterated hashing is slow and would
// hold up every other catalogue call. The transaction joins the ownership change and the new
// login, so a failure in either undoes both.
SqlStatus Catalogue::CreateLogin(const std::string& name, std::string_view password, bool admin,
                                 const std::optional<std::string>& owns) {
  if (auto err = CheckPassword(password)) return err;
  ScramVerifier v = NewVerifier(password);
  std::lock_guard lock(mu_);
  // IMMEDIATE takes SQLite's write lock at the start rather than at the first write.
  if (auto err = ExecSql(*conn_, "BEGIN IMMEDIATE")) return err;
  SqlStatus status = InsertLogin(name, v, admin, owns);
  if (!status) status = ExecSql(*conn_, "COMMIT");
  // A failed COMMIT may have ended the transaction already.
  if (status && conn_->InTransaction()) (void)conn_->Exec("ROLLBACK");
  return status;
}

// Expects mu_ held and a transaction open. It returns at the first error without undoing anything;
// CreateLogin rolls back.
SqlStatus Catalogue::InsertLogin(const std::string& name, const ScramVerifier& v, bool admin,
                                 const std::optional<std::string>& owns) {
  {
    // Looked up first so that a duplicate is reported as 42710; the insert alone would give the
    // general unique violation.
    std::unique_ptr<Stmt> s;
    if (auto err = Prepare(*conn_, "SELECT 1 FROM logins WHERE name = ?", s)) return err;
    s->Bind(1, Value::Text(name));
    if (s->Step() == SQLITE_ROW) return MakeError("42710", "login " + name + " already exists");
  }
  if (owns) {
    std::unique_ptr<Stmt> s;
    if (auto err = Prepare(*conn_, "UPDATE databases SET owner = ? WHERE name = ?", s)) return err;
    s->BindAll({Value::Text(name), Value::Text(*owns)});
    if (auto err = Step(*conn_, *s)) return err;
    // No changed row means that no database has this name. The login is not inserted yet at this
    // point.
    if (conn_->Changes() == 0) return NoSuchDatabase();
  }
  std::unique_ptr<Stmt> s;
  if (auto err = Prepare(*conn_,
                         "INSERT INTO logins (name, salt, iterations, stored_key, server_key, admin)"
                         " VALUES (?, ?, ?, ?, ?, ?)",
                         s)) {
    return err;
  }
  s->BindAll({Value::Text(name), Value::Bytes(v.salt), Value::Int(v.iterations), Value::Bytes(v.stored_key),
              Value::Bytes(v.server_key), Value::Int(admin ? 1 : 0)});
  return Step(*conn_, *s);
}

// A single UPDATE is atomic by itself, so no explicit transaction is needed. All four verifier
// fields change together, since the keys are valid only with their own salt and iteration count.
SqlStatus Catalogue::SetPassword(const std::string& name, std::string_view password) {
  if (auto err = CheckPassword(password)) return err;
  ScramVerifier v = NewVerifier(password);
  std::lock_guard lock(mu_);
  std::unique_ptr<Stmt> s;
  if (auto err = Prepare(
          *conn_, "UPDATE logins SET salt = ?, iterations = ?, stored_key = ?, server_key = ? WHERE name = ?", s)) {
    return err;
  }
  s->BindAll({Value::Bytes(v.salt), Value::Int(v.iterations), Value::Bytes(v.stored_key), Value::Bytes(v.server_key),
              Value::Text(name)});
  if (auto err = Step(*conn_, *s)) return err;
  if (conn_->Changes() == 0) return MakeError("42704", "no such login");
  // Done only once the new verifier is stored. Without it FindLogin would go on flagging the login
  // until the catalogue is opened again.
  empty_passwords_.erase(name);
  return std::nullopt;
}

// The primary key detects a duplicate, so no lookup is needed beforehand. The owner is stored as
// given, without a check that such a login exists.
SqlStatus Catalogue::CreateDatabase(const std::string& name, const std::string& owner) {
  std::lock_guard lock(mu_);
  std::unique_ptr<Stmt> s;
  if (auto err = Prepare(*conn_, "INSERT INTO databases (name, owner, durability) VALUES (?, ?, 'strict')", s))
    return err;
  s->BindAll({Value::Text(name), Value::Text(owner)});
  if (auto err = Step(*conn_, *s)) {
    // Rewrites the general unique violation into the code for a duplicate database.
    if (err->sqlstate == "23505") return MakeError("42P04", "database " + name + " already exists");
    return err;
  }
  return std::nullopt;
}

// Only records the setting. An open Database changes its own connection through its method of the
// same name.
SqlStatus Catalogue::SetDurability(const std::string& name, const std::string& durability) {
  std::lock_guard lock(mu_);
  std::unique_ptr<Stmt> s;
  if (auto err = Prepare(*conn_, "UPDATE databases SET durability = ? WHERE name = ?", s)) return err;
  s->BindAll({Value::Text(durability), Value::Text(name)});
  if (auto err = Step(*conn_, *s)) return err;
  if (conn_->Changes() == 0) return NoSuchDatabase();
  return std::nullopt;
}

}  // namespace quarnel::dovrindb_server
