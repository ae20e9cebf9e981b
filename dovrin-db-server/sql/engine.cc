// The SQL side of the server: the catalogue decides who may do what, each
// query text is parsed whole before anything of it runs, and its statements
// run one unit at a time (a plain statement, an ATOMIC batch or a migration
// block) against the session's database.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <map>
#include <thread>

#include "base/clock.h"
#include "base/log.h"
#include "base/utf8.h"
#include "dovrin-db-server/engine.h"
#include "dovrin-db-server/sql/catalogue.h"
#include "dovrin-db-server/sql/database.h"
#include "dovrin-db-server/sql/parser.h"

namespace quarnel::dovrindb_server {
namespace {

// What a non-administrator hears of a database it does not own, whether or
// not it exists: the missing-database answer clients already classify.
SqlError NotOpenToLogin() { return NoSuchDatabase(); }

// Group uses this to decide what may stand in an ATOMIC batch, and RunSingle to send a statement
// down the write path. A new kind of data statement has to be added here to get either.
bool IsDml(const Element& e) {
  return std::holds_alternative<InsertStmt>(e) || std::holds_alternative<UpdateStmt>(e) ||
         std::holds_alternative<DeleteStmt>(e);
}

// Schema statements run alone or in a migration, but not inside ATOMIC, where Group asks for IsDml
// only.
bool IsDdl(const Element& e) {
  return std::holds_alternative<CreateTableStmt>(e) || std::holds_alternative<AddColumnStmt>(e) ||
         std::holds_alternative<AddUniqueStmt>(e) || std::holds_alternative<DropTableStmt>(e) ||
         std::holds_alternative<SetSyncStmt>(e);
}

StatementResult Tag(std::string tag) {
  StatementResult r;
  r.tag = std::move(tag);
  return r;
}

// A run of elements that executes as one: a plain statement, an ATOMIC batch
// (one result) or a migration block (one result per element).
struct Unit {
  enum class Kind { kSingle, kAtomic, kMigration };
  Kind kind = Kind::kSingle;
  // The pointers refer into the vector that ParseQuery filled, so that vector must stay alive and
  // unchanged until the last unit has run. Run keeps both side by side.
  std::vector<const Element*> elements;  // without the block's own markers
};

// Checks the shape of the whole query before any of it runs. "INSERT; ATOMIC; UPDATE; DELETE; END
// ATOMIC; SELECT" becomes three units: a single, a batch of two and another single. Blocks cannot
// nest, because an opening marker inside a block is neither a data nor a schema statement.
SqlStatus Group(const std::vector<Element>& elements, std::vector<Unit>& units) {
  for (size_t i = 0; i < elements.size(); ++i) {
    const Element& e = elements[i];
    if (std::holds_alternative<AtomicBegin>(e)) {
      Unit u{Unit::Kind::kAtomic, {}};
      size_t j = i + 1;
      for (; j < elements.size() && !std::holds_alternative<AtomicEnd>(elements[j]); ++j) {
        if (!IsDml(elements[j])) return SyntaxError("only INSERT, UPDATE and DELETE may stand inside ATOMIC");
        u.elements.push_back(&elements[j]);
      }
      // The scan stops at the closing marker or at the end of the list; reaching the end means
      // that the marker never came.
      if (j == elements.size()) return SyntaxError("ATOMIC without END ATOMIC");
      units.push_back(std::move(u));
      // Leaves i on the closing marker, and the loop's own step then moves past it. Without this
      // the block's statements would be grouped a second time as singles.
      i = j;
    } else if (std::holds_alternative<MigrationBegin>(e)) {
      Unit u{Unit::Kind::kMigration, {}};
      int records = 0;
      size_t j = i + 1;
      for (; j < elements.size() && !std::holds_alternative<MigrationCommit>(elements[j]); ++j) {
        const Element& inner = elements[j];
        if (std::holds_alternative<RecordRevisionStmt>(inner)) {
          // The record is counted and also kept among the unit's elements, so it is executed in
          // its place with the rest.
          ++records;
        } else if (!IsDml(inner) && !IsDdl(inner)) {
          return SyntaxError("only schema and data statements may stand inside a migration");
        }
        u.elements.push_back(&inner);
      }
      if (j == elements.size()) return SyntaxError("BEGIN MIGRATION without COMMIT MIGRATION");
      // Tested after the whole block was read, so the record may stand anywhere in it; none and
      // two are both refused.
      if (records != 1) return SyntaxError("a migration records exactly one revision");
      units.push_back(std::move(u));
      i = j;
    } else if (std::holds_alternative<AtomicEnd>(e) || std::holds_alternative<MigrationCommit>(e) ||
               std::holds_alternative<RecordRevisionStmt>(e)) {
      return SyntaxError("END ATOMIC, RECORD REVISION or COMMIT MIGRATION outside its block");
    } else {
      units.push_back(Unit{Unit::Kind::kSingle, {&e}});
    }
  }
  return std::nullopt;
}

// Three mutexes each guard a small piece of state: the map of open databases, the two hooks and
// the stop flag. Code that needs a database or a hook copies it under the lock and uses it after
// letting go, so slow work does not hold up other sessions. Start has to succeed before any query
// method is called, because it fills catalogue_.
class EngineImpl : public Engine {
 public:
  explicit EngineImpl(EngineOptions opts) : opts_(std::move(opts)) {
    // A caller may supply its own clock; the system's is used when none is given.
    if (!opts_.now_millis) opts_.now_millis = [] { return NowMillis(); };
  }
  // Close may already have been called by then, so it has to bear a second call.
  ~EngineImpl() override { Close(); }

  Error Start();

  std::optional<ScramVerifier> Verifier(std::string_view login) override {
    auto l = catalogue_->FindLogin(login);
    // A login with an empty password gets the same answer as an unknown one: there is no verifier
    // to check against.
    if (!l || l->empty_password) return std::nullopt;
    return l->verifier;
  }

  std::optional<SqlError> Authorize(std::string_view login, std::string_view database, bool& admin) override {
    // Cleared first, so that a refused login never leaves a true from an earlier call in the
    // caller's variable.
    admin = false;
    auto l = catalogue_->FindLogin(login);
    if (!l) return MakeError("28000", "no such login");
    auto db = catalogue_->FindDatabase(database);
    // Others' databases and missing ones look the same to a non-administrator.
    if (!l->admin && (!db || db->owner != l->name)) return NotOpenToLogin();
    if (!db) return NoSuchDatabase();
    admin = l->admin;
    return std::nullopt;
  }

  std::optional<SqlError> Run(SessionState& session, std::string_view sql, ResultSink& sink) override;

  void SetCommitListener(std::function<void(const std::string& database)> fn) override {
    std::lock_guard lock(hooks_mu_);
    listener_ = std::move(fn);
  }
  void SetSessionControl(SessionControl* control) override {
    std::lock_guard lock(hooks_mu_);
    control_ = control;
  }

  // The order matters. The sweeper is stopped and joined first, since it works on the databases;
  // then the engine gives up its references to them; the directory's lock goes last, so that
  // another server is not let in before that. The joinable and lock_fd_ tests make a second call
  // harmless.
  void Close() override {
    {
      std::lock_guard lock(sweep_mu_);
      // Set under the mutex that the sweeper waits with. Otherwise the change could fall between
      // its test of the flag and its sleep, and the wake-up would be lost for a whole period.
      stopping_ = true;
    }
    sweep_cv_.notify_all();
    if (sweeper_.joinable()) sweeper_.join();
    {
      std::lock_guard lock(dbs_mu_);
      dbs_.clear();
    }
    if (lock_fd_ >= 0) {
      ::close(lock_fd_);
      lock_fd_ = -1;
    }
  }

 private:
  // A database named "shop" in the directory /data is kept in /data/databases/shop.db.
  std::string DatabasePath(const std::string& name) const {
    return (std::filesystem::path(opts_.data_dir) / "databases" / (name + ".db")).string();
  }
  Result<std::shared_ptr<Database>> OpenDatabase(const Catalogue::DatabaseInfo& info, bool create);
  SqlStatus GetDatabase(const std::string& name, std::shared_ptr<Database>& out);
  // Asks the catalogue at each call and does not rely on what Authorize found when the session
  // began. A login that no longer exists counts as no administrator.
  bool IsAdmin(const SessionState& s) {
    auto l = catalogue_->FindLogin(s.login);
    return l && l->admin;
  }
  void Notify(const std::string& database, int64_t rows_written) {
    // Statements that matched no rows do not wake the listener.
    if (rows_written == 0) return;
    std::function<void(const std::string&)> fn;
    {
      std::lock_guard lock(hooks_mu_);
      // Copied so that the call happens without the lock: a listener may take its time, or even
      // set a new listener, without a deadlock.
      fn = listener_;
    }
    if (fn) fn(database);
  }

  SqlStatus RunSingle(SessionState& session, Database& db, const Element& e, StatementResult& out, ResultSink& sink);
  SqlStatus RunUnit(SessionState& session, Database& db, const Unit& u, ResultSink& sink);
  SqlStatus RunWrite(Database& db, std::vector<const Element*> elements, std::vector<StatementResult>& results);
  SqlStatus CreateDatabase(SessionState& session, const CreateDatabaseStmt& s);
  SqlStatus SetDurability(SessionState& session, const SetDurabilityStmt& s);
  void SweepLoop();

  EngineOptions opts_;
  std::unique_ptr<Catalogue> catalogue_;

  std::mutex dbs_mu_;
  // Shared ownership lets a running query or sweep keep its database open after Close has cleared
  // the map.
  std::map<std::string, std::shared_ptr<Database>> dbs_;  // guarded by dbs_mu_

  std::mutex hooks_mu_;
  std::function<void(const std::string&)> listener_;  // guarded by hooks_mu_
  // Not owned: whoever sets it has to keep the object alive, or pass null, for as long as sessions
  // may be terminated through it.
  SessionControl* control_ = nullptr;                 // guarded by hooks_mu_

  std::mutex sweep_mu_;
  std::condition_variable sweep_cv_;
  bool stopping_ = false;  // guarded by sweep_mu_
  std::thread sweeper_;
  int lock_fd_ = -1;  // holds the data directory's lock while open
};

// Takes the directory's lock before it opens the catalogue or any database, and starts the sweeper
// last. An early return leaves the members half filled, which Close can deal with.
Error EngineImpl::Start() {
  if (opts_.data_dir.empty()) return Error::New("dovrin-db: no data directory given");
  std::error_code ec;
  std::filesystem::create_directories(std::filesystem::path(opts_.data_dir) / "databases", ec);
  if (ec) return Errorf("dovrin-db: data directory %s: %s", opts_.data_dir, ec.message());
  ::chmod(opts_.data_dir.c_str(), 0700);
  // A second server on the same directory would work from a stale schema.
  std::string lock_path = (std::filesystem::path(opts_.data_dir) / "LOCK").string();
  // The lock belongs to this open descriptor and ends when it is closed, also when the process
  // dies, so a LOCK file left behind does not block the next start. LOCK_NB makes the attempt fail
  // at once instead of waiting.
  lock_fd_ = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (lock_fd_ < 0 || ::flock(lock_fd_, LOCK_EX | LOCK_NB) != 0) {
    return Errorf("dovrin-db: data directory %s is in use by another server", opts_.data_dir);
  }
  auto cat = Catalogue::Open((std::filesystem::path(opts_.data_dir) / "catalogue.db").string());
  if (!cat.ok()) return Errorf("dovrin-db: %w", cat.error());
  catalogue_ = std::move(cat.value());

  // Only a directory without logins gets its administrator here. On later starts the configured
  // password is not looked at, so changing the option does not change the login.
  if (!catalogue_->HasLogins()) {
    if (opts_.admin_password.empty()) {
      return Error::New("dovrin-db: a new data directory needs the administrator's password");
    }
    if (!ValidName(opts_.admin_login)) return Error::New("dovrin-db: invalid administrator login name");
    if (auto err = catalogue_->CreateLogin(opts_.admin_login, opts_.admin_password, true, std::nullopt)) {
      return Errorf("dovrin-db: create administrator: %s", err->message);
    }
  }
  // Every database in the catalogue is opened up front, and one that fails stops the start.
  // GetDatabase can therefore treat a name absent from the map as missing.
  for (const auto& info : catalogue_->Databases()) {
    auto db = OpenDatabase(info, false);
    if (!db.ok()) return Errorf("dovrin-db: %w", db.error());
    // Written without dbs_mu_, which works because the sweeper is not running yet and Engine::Open
    // has not yet handed out the engine.
    dbs_[info.name] = std::move(db.value());
  }
  // Runs at each start, so the database is also made if an earlier start ended between creating
  // the login and this step. CreateDatabase takes the owner from the session, hence the one built
  // here with only a login.
  if (!catalogue_->FindDatabase(opts_.admin_login) && catalogue_->FindLogin(opts_.admin_login)) {
    SessionState admin;
    admin.login = opts_.admin_login;
    if (auto err = CreateDatabase(admin, CreateDatabaseStmt{opts_.admin_login})) {
      return Errorf("dovrin-db: create the administrator's database: %s", err->message);
    }
  }
  sweeper_ = std::thread([this] { SweepLoop(); });
  return Error();
}

Result<std::shared_ptr<Database>> EngineImpl::OpenDatabase(const Catalogue::DatabaseInfo& info, bool create) {
  auto db = Database::Open(info.name, DatabasePath(info.name), info.durability, opts_.now_millis, create);
  if (!db.ok()) return db.error();
  return std::shared_ptr<Database>(std::move(db.value()));
}

// Hands out a shared reference, so the caller can go on using the database after the lock is
// released. It looks only at open databases and never opens one.
SqlStatus EngineImpl::GetDatabase(const std::string& name, std::shared_ptr<Database>& out) {
  std::lock_guard lock(dbs_mu_);
  auto it = dbs_.find(name);
  if (it == dbs_.end()) return NoSuchDatabase();
  out = it->second;
  return std::nullopt;
}

void EngineImpl::SweepLoop() {
  // At least one millisecond, so that a setting of zero or less does not turn the loop into a busy
  // one.
  const auto period = std::chrono::milliseconds(std::max<int64_t>(opts_.retention_sweep_millis, 1));
  std::unique_lock lock(sweep_mu_);
  // wait_for returns the predicate's value: false when the period ran out, which starts a sweep,
  // and true once Close has set the flag, which ends the thread.
  while (!sweep_cv_.wait_for(lock, period, [this] { return stopping_; })) {
    // Released during the sweep so that Close can set the flag meanwhile. Close still waits in
    // join until the sweep under way is done.
    lock.unlock();
    std::vector<std::shared_ptr<Database>> dbs;
    {
      std::lock_guard dl(dbs_mu_);
      // The list is copied so that dbs_mu_ is not held while sweeping, which would block every
      // query's GetDatabase.
      for (auto& [name, db] : dbs_) dbs.push_back(db);
    }
    for (auto& db : dbs) {
      // A failure is logged and the other databases still get their turn; the failed one is tried
      // again next period.
      if (Error err = db->SweepRetention()) {
        log::Warn("retention sweep failed", {{"database", db->name()}, {"err", err.message()}});
      }
    }
    // wait_for needs the lock held when it is called again.
    lock.lock();
  }
}

SqlStatus EngineImpl::CreateDatabase(SessionState& session, const CreateDatabaseStmt& s) {
  // Held from the check to the insertion into the map, so that two sessions creating the same name
  // cannot both pass the check. Start calls this without holding the lock.
  std::lock_guard lock(dbs_mu_);
  if (catalogue_->FindDatabase(s.name)) return MakeError("42P04", "database " + s.name + " already exists");
  Catalogue::DatabaseInfo info{s.name, session.login, "strict"};
  // The file comes before the catalogue entry. If opening fails, no entry is left behind, which
  // matters because Start refuses to run when a listed database cannot be opened.
  auto db = OpenDatabase(info, true);
  if (!db.ok()) return StorageError(db.error().message());
  if (auto err = catalogue_->CreateDatabase(s.name, session.login)) return err;
  dbs_[s.name] = std::move(db.value());
  return std::nullopt;
}

SqlStatus EngineImpl::SetDurability(SessionState& session, const SetDurabilityStmt& s) {
  auto info = catalogue_->FindDatabase(s.database);
  bool admin = IsAdmin(session);
  // Asked before the missing-database case, so that someone who is neither administrator nor owner
  // gets one answer for both.
  if (!admin && (!info || info->owner != session.login)) return NotOpenToLogin();
  if (!info) return NoSuchDatabase();
  std::shared_ptr<Database> db;
  if (auto err = GetDatabase(s.database, db)) return err;
  // The catalogue's value is what OpenDatabase uses at the next start, and the call after it
  // changes the open database. If the catalogue refuses, the running database keeps its setting.
  if (auto err = catalogue_->SetDurability(s.database, s.durability)) return err;
  return db->SetDurability(s.durability);
}

SqlStatus EngineImpl::RunWrite(Database& db, std::vector<const Element*> elements,
                               std::vector<StatementResult>& results) {
  int64_t rows = 0;
  SqlStatus status = db.Write(elements, results, rows);
  // A status without a value means success, so the listener is called only after a write that went
  // through.
  if (!status) Notify(db.name(), rows);
  return status;
}

// The order of the branches is the permission rule: reads, writes, LISTEN, UNLISTEN and the
// durability setting come before the administrator check, and what follows is closed to everyone
// else. A new statement placed above the check has to do its own, as SetDurability does.
SqlStatus EngineImpl::RunSingle(SessionState& session, Database& db, const Element& e, StatementResult& out,
                                ResultSink& sink) {
  if (std::holds_alternative<SelectStmt>(e) || std::holds_alternative<ShowStmt>(e)) {
    SqlStatus err = db.Read(e, out, &sink);
    // An interrupted read fails with whatever SQLite said; the reason is the stop.
    if (StopReason why = sink.stop(); err && why != StopReason::kNone) return StoppedError(why);
    return err;
  }
  if (IsDml(e) || IsDdl(e)) {
    std::vector<StatementResult> results;
    if (auto err = RunWrite(db, {&e}, results)) return err;
    // Relies on Write leaving one result for the one element passed in.
    out = std::move(results.front());
    return std::nullopt;
  }
  if (auto* s = std::get_if<ListenStmt>(&e)) {
    // Only the session's own set changes; the database is not touched.
    session.listening.insert(s->channel);
    out = Tag("LISTEN");
    return std::nullopt;
  }
  if (auto* s = std::get_if<UnlistenStmt>(&e)) {
    // An UNLISTEN without a channel drops them all.
    if (s->channel.empty()) {
      session.listening.clear();
    } else {
      session.listening.erase(s->channel);
    }
    out = Tag("UNLISTEN");
    return std::nullopt;
  }
  if (auto* s = std::get_if<SetDurabilityStmt>(&e)) {
    if (auto err = SetDurability(session, *s)) return err;
    out = Tag("ALTER DATABASE");
    return std::nullopt;
  }

  // Everything below changes the catalogue or is operational: administrators only.
  if (!IsAdmin(session)) return PermissionDenied("only an administrator may run this statement");
  if (auto* s = std::get_if<CreateDatabaseStmt>(&e)) {
    if (auto err = CreateDatabase(session, *s)) return err;
    out = Tag("CREATE DATABASE");
    return std::nullopt;
  }
  if (auto* s = std::get_if<CreateUserStmt>(&e)) {
    // The false makes the new login an ordinary one, so administrators are not created through
    // this statement.
    if (auto err = catalogue_->CreateLogin(s->name, s->password, false, s->owns)) return err;
    out = Tag("CREATE ROLE");
    return std::nullopt;
  }
  if (auto* s = std::get_if<AlterUserStmt>(&e)) {
    if (auto err = catalogue_->SetPassword(s->name, s->password)) return err;
    out = Tag("ALTER ROLE");
    return std::nullopt;
  }
  if (std::holds_alternative<BumpEpochStmt>(e) || std::holds_alternative<MarkRevisionDownStmt>(e)) {
    std::vector<StatementResult> results;
    int64_t rows = 0;
    // Calls Write directly and not RunWrite, so the commit listener is not told of these two
    // statements.
    if (auto err = db.Write(std::vector<const Element*>{&e}, results, rows)) return err;
    out = std::move(results.front());
    return std::nullopt;
  }
  if (auto* s = std::get_if<TerminateSessionsStmt>(&e)) {
    SessionControl* control;
    {
      std::lock_guard lock(hooks_mu_);
      // Copied under the lock and called outside it, as with the listener. With no control set,
      // the statement succeeds and reports 0 sessions.
      control = control_;
    }
    int n = control ? control->TerminateSessions(session.id, s->all_databases ? "" : session.database) : 0;
    out = Tag("DOVRIN");
    out.has_rows = true;
    out.columns.push_back({"terminated", TypeOid::kInt8});
    out.rows.push_back({std::to_string(n)});
    return std::nullopt;
  }
  return NotSupported("statement");
}

// Each kind reports differently: a single sends its own result, a batch one "ATOMIC" in place of
// its statements' results, a migration one result per element between its two markers.
SqlStatus EngineImpl::RunUnit(SessionState& session, Database& db, const Unit& u, ResultSink& sink) {
  if (u.kind == Unit::Kind::kSingle) {
    StatementResult r;
    if (auto err = RunSingle(session, db, *u.elements.front(), r, sink)) return err;
    sink.Done(std::move(r));
    return std::nullopt;
  }
  std::vector<StatementResult> results;
  if (u.kind == Unit::Kind::kAtomic) {
    if (auto err = RunWrite(db, u.elements, results)) return err;
    sink.Done(Tag("ATOMIC"));
    return std::nullopt;
  }
  // Sent before the write, so the client has this result even if the migration fails.
  sink.Done(Tag("BEGIN MIGRATION"));
  SqlStatus err = RunWrite(db, u.elements, results);
  // Results that Write left are passed on before the error is looked at. With a failure the client
  // gets those first, then the error, and no "COMMIT MIGRATION".
  for (auto& r : results) sink.Done(std::move(r));
  if (err) return err;
  sink.Done(Tag("COMMIT MIGRATION"));
  return std::nullopt;
}

std::optional<SqlError> EngineImpl::Run(SessionState& session, std::string_view sql, ResultSink& sink) {
  // The session announced UTF8; text that is not would be stored as is.
  if (!utf8::Valid(sql)) return MakeError("22021", "invalid byte sequence for encoding \"UTF8\"");
  std::vector<Element> elements;
  std::vector<Unit> units;
  // The whole text is parsed and grouped before the first unit runs, so a syntax error in the
  // third statement keeps the first two from running as well.
  if (auto err = ParseQuery(sql, elements)) return err;
  // Text without any statement still gets a result, marked as an empty query, and does not need
  // the database to exist.
  if (elements.empty()) {
    StatementResult r;
    r.empty_query = true;
    sink.Done(std::move(r));
    return std::nullopt;
  }
  if (auto err = Group(elements, units)) return err;
  std::shared_ptr<Database> db;
  // Fetched once, so all units of the query use the same open database, and the reference keeps it
  // alive until the last one ends.
  if (auto err = GetDatabase(session.database, db)) return err;
  for (const Unit& u : units) {
    // A unit is stopped before it starts or while it reads, never inside a
    // write: an interrupted write would roll back every batch of its group.
    if (StopReason why = sink.stop(); why != StopReason::kNone) return StoppedError(why);
    // The first failing unit ends the query. Units before it have already run and sent their
    // results, and nothing here takes them back; statements that must stand or fall together
    // belong in one block.
    if (auto err = RunUnit(session, *db, u, sink)) return err;
  }
  return std::nullopt;
}

}  // namespace

Result<std::unique_ptr<Engine>> Engine::Open(const EngineOptions& opts) {
  auto engine = std::make_unique<EngineImpl>(opts);
  // If Start fails, the engine is destroyed on return, and its destructor calls Close, which
  // releases the directory's lock and any databases opened so far.
  if (Error err = engine->Start()) return err;
  return std::unique_ptr<Engine>(std::move(engine));
}

}  // namespace quarnel::dovrindb_server
