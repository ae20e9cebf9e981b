#include "testing/engine_db.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <sstream>
#include <variant>

#include "base/openssl.h"
#include "dovrin-db-clients/literal.h"
#include "dovrin-db-clients/migrate.h"
#include "store/migrations.h"

namespace quarnel::testing {

namespace fs = std::filesystem;

namespace {

constexpr char kServerBinary[] = QUARNEL_BUILD_DIR "/dovrin-db-server/dovrin-db";
constexpr char kTemplates[] = QUARNEL_BUILD_DIR "/testing/engine-db";

struct Template {
  std::string data_dir;
  std::string admin_password;  // of the administrator login in the template's catalogue
};

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Names the template by what it is made from: the schema and the server
// binary that wrote its files, so a changed migration or server makes a new one.
std::string templateKey() {
  std::string made_of;
  for (const dovrindb::Migration& m : store::migrationList()) {
    made_of += Format("%d %s %s %v\n", m.Revision, m.Script, dovrindb::hash(m), bool(m.Data));
  }
  struct stat st {};
  if (::stat(kServerBinary, &st) == 0) {
    made_of += Format("%d %d\n", int64_t(st.st_size), int64_t(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec);
  }
  return ossl::Sha256Hex(made_of).substr(0, 16);
}

// Starts a server on a fresh directory, migrates database kDB and stops the
// server cleanly, leaving its files at `into`.
Error makeTemplate(const std::string& into) {
  auto server = DovrinDbServer::Start();
  if (!server.ok()) return server.error();
  Context ctx = Context::Background();
  dovrindb::Config cfg = AdminLogin(**server, (*server)->admin_user());
  {
    auto admin = dovrindb::Connect(ctx, cfg);
    if (!admin.ok()) return admin.error();
    if (Error err = (*admin)->Exec(ctx, Format("CREATE DATABASE %s", EngineDbTest::kDB))) return err;
    cfg.DB = EngineDbTest::kDB;
    auto c = dovrindb::Connect(ctx, cfg);
    if (!c.ok()) return c.error();
    if (Error err = store::applyMigrations(ctx, **c, nullptr)) return err;
  }
  if (Error err = (*server)->Stop()) return err;
  std::error_code ec;
  fs::create_directories(into, ec);
  fs::copy((*server)->data_dir(), into + "/data", fs::copy_options::recursive, ec);
  if (ec) return Errorf("engine db template: copy: %s", ec.message());
  std::ofstream(into + "/admin-password") << (*server)->admin_password();
  return Error();
}

// The template for this build, made by the first test process that needs it;
// the others wait on the lock and then find it.
Result<Template> templateForBuild() {
  static std::mutex mu;
  static std::optional<Template> found;
  std::lock_guard<std::mutex> lock(mu);
  if (found) return *found;

  const std::string dir = Format("%s/%s", kTemplates, templateKey());
  std::error_code ec;
  fs::create_directories(kTemplates, ec);
  if (ec) return Errorf("engine db template: %s: %s", std::string(kTemplates), ec.message());
  int lock_fd = ::open((dir + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (lock_fd < 0) return Errorf("engine db template: lock: %s", std::string(std::strerror(errno)));
  ::flock(lock_fd, LOCK_EX);
  Error err;
  if (!fs::exists(dir + "/data")) {
    // Made beside the final name and renamed, so a half-made template is
    // never taken for a whole one.
    const std::string tmp = dir + ".tmp";
    fs::remove_all(tmp, ec);
    err = makeTemplate(tmp);
    if (!err) {
      fs::rename(tmp, dir, ec);
      if (ec) err = Errorf("engine db template: rename: %s", ec.message());
    }
  }
  ::close(lock_fd);  // releases the lock
  if (err) return err;
  found = Template{dir + "/data", readFile(dir + "/admin-password")};
  return *found;
}

}  // namespace

Result<std::unique_ptr<MigratedDb>> MigratedDb::Start() {
  auto tmpl = templateForBuild();
  if (!tmpl.ok()) return tmpl.error();
  std::unique_ptr<MigratedDb> db(new MigratedDb);
  char dir[] = "/tmp/engine-db-XXXXXX";
  if (::mkdtemp(dir) == nullptr) return Errorf("engine db: mkdtemp: %s", std::string(std::strerror(errno)));
  db->copy_dir_ = dir;
  std::error_code ec;
  fs::copy(tmpl->data_dir, db->copy_dir_ + "/data", fs::copy_options::recursive, ec);
  if (ec) return Errorf("engine db: copy the template: %s", ec.message());

  // The copy's catalogue already holds the administrator, with the
  // template's password; the server's own is set on it below.
  DovrinDbOptions opts;
  opts.extra_flags = {"--data-dir", db->copy_dir_ + "/data"};
  auto server = DovrinDbServer::Start(opts);
  if (!server.ok()) return server.error();
  db->server_ = std::move(*server);
  dovrindb::Config cfg = AdminLogin(*db->server_, kDB);
  cfg.Pass = tmpl->admin_password;
  Context ctx = Context::Background();
  auto admin = dovrindb::Connect(ctx, cfg);
  if (!admin.ok()) return admin.error();
  if (Error err = (*admin)->Exec(ctx, Format("ALTER USER %s WITH PASSWORD %s", db->server_->admin_user(),
                                             dovrindb::Lit(db->server_->admin_password())))) {
    return err;
  }
  return db;
}

MigratedDb::~MigratedDb() {
  server_.reset();  // stopped before its files go
  std::error_code ec;
  if (!copy_dir_.empty()) fs::remove_all(copy_dir_, ec);
}

config::Engine MigratedDb::EngineConfig(int64_t pool) const {
  config::Engine eng;
  eng.Addr = server_->addr();
  eng.User = server_->admin_user();
  eng.Pass = server_->admin_password();
  eng.DB = kDB;
  eng.Pool = pool;
  return eng;
}

void EngineDbTest::SetUp() {
  auto db = MigratedDb::Start();
  ASSERT_TRUE(db.ok()) << db.error().message();
  db_ = std::move(*db);
  auto c = Dial(kDB, /*serialize=*/true);
  ASSERT_TRUE(c.ok()) << c.error().message();
  conn_ = std::move(*c);
}

void EngineDbTest::TearDown() {
  conn_.reset();
  db_.reset();
}

config::Engine EngineDbTest::EngineConfig(int64_t pool) const { return db_->EngineConfig(pool); }

std::unique_ptr<store::Store> EngineDbTest::OpenStore(int64_t pool) {
  return OpenStore(pool, store::Store::Options{SystemTime()});
}

std::unique_ptr<store::Store> EngineDbTest::OpenStore(int64_t pool, const store::Store::Options& opts) {
  auto st = store::Open(ctx_, EngineConfig(pool), opts);
  EXPECT_TRUE(st.ok()) << st.error().message();
  return st.ok() ? std::move(*st) : nullptr;
}

dovrindb::Config AdminLogin(const DovrinDbServer& server, const std::string& database) {
  dovrindb::Config cfg;
  cfg.Addr = server.addr();
  cfg.User = server.admin_user();
  cfg.Pass = server.admin_password();
  cfg.DB = database;
  return cfg;
}

dovrindb::Config EngineDbTest::ConfigFor(const std::string& database, bool serialize) const {
  dovrindb::Config cfg = AdminLogin(db_->server(), database);
  cfg.Serialize = serialize;
  cfg.Reconnect = serialize;
  return cfg;
}

Result<std::unique_ptr<dovrindb::Conn>> EngineDbTest::Dial(const std::string& database, bool serialize) {
  return dovrindb::Connect(ctx_, ConfigFor(database, serialize));
}

std::vector<std::string> EngineDbTest::Column(const std::string& stmt) {
  std::vector<std::string> out;
  auto rs = conn_->Query(ctx_, stmt);
  EXPECT_TRUE(rs.ok()) << stmt << ": " << rs.error().message();
  if (!rs.ok()) return out;
  for (const auto& row : rs->Rows) {
    const std::string* s = row.empty() ? nullptr : std::get_if<std::string>(&row[0]);
    out.push_back(s ? *s : std::string());
  }
  return out;
}

int64_t EngineDbTest::Count(const std::string& stmt) {
  auto rs = conn_->Query(ctx_, stmt);
  EXPECT_TRUE(rs.ok()) << stmt << ": " << rs.error().message();
  if (!rs.ok() || rs->Rows.empty() || rs->Rows[0].empty()) return -1;
  return dovrindb::AsInt64(rs->Rows[0][0]);
}

void StoreDbTest::SetUp() {
  EngineDbTest::SetUp();
  if (HasFatalFailure()) return;
  st_ = OpenStore(4, store::Store::Options{clock_});
  ASSERT_NE(st_, nullptr);
}

void StoreDbTest::ReopenStore(const sealed::Key* sealing) {
  st_.reset();
  st_ = OpenStore(4, store::Store::Options{clock_, sealing});
  ASSERT_NE(st_, nullptr);
}

std::unique_ptr<store::Store> StoreDbTest::HookedStore(std::function<void(std::string_view)>* hook) {
  store::Store::Options opts{clock_};
  opts.before_send = [hook](std::string_view text) {
    if (*hook) (*hook)(text);
    return Error();
  };
  return OpenStore(2, opts);
}

std::unique_ptr<store::Store> StoreDbTest::RecordingStore(std::vector<std::string>* sent, std::string refuse) {
  store::Store::Options opts{clock_};
  opts.before_send = [sent, refuse = std::move(refuse)](std::string_view text) {
    sent->emplace_back(text);
    if (!refuse.empty() && text.find(refuse) != std::string_view::npos) return Error::New("refused by the test");
    return Error();
  };
  auto st = OpenStore(2, opts);
  sent->clear();  // what Open itself asked
  return st;
}

std::function<void(std::string_view)> AtFirstBatch(std::function<void()> f) {
  auto done = std::make_shared<bool>(false);
  return [done, f = std::move(f)](std::string_view text) {
    if (*done || !text.starts_with("ATOMIC")) return;
    *done = true;
    f();
  };
}

void StoreDbTest::TearDown() {
  st_.reset();
  EngineDbTest::TearDown();
}

}  // namespace quarnel::testing
