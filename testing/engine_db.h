// A real dovrin-db server per test whose database "quarnel" already holds
// the build's whole schema. The migrations run once into a template data
// directory kept in the build tree (one per schema and server binary, shared
// by every test process, made under a file lock); each test copies it and
// starts its own server on the copy. One fixture per test, used from the
// test's thread.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/sealed.h"
#include "base/time_source.h"
#include "config/config.h"
#include "dovrin-db-clients/dovrindb.h"
#include "store/store.h"
#include "testing/dovrindb_server.h"

namespace quarnel::testing {

// Client settings for `database` with the server's administrator login.
dovrindb::Config AdminLogin(const DovrinDbServer& server, const std::string& database);

// A server of its own on a fresh copy of the build's migrated template, with
// the server's own administrator password; the copy goes with the object.
// The fixtures below stand on it; benchmarks use it directly.
class MigratedDb {
 public:
  static constexpr const char* kDB = "quarnel";

  static Result<std::unique_ptr<MigratedDb>> Start();
  ~MigratedDb();
  MigratedDb(const MigratedDb&) = delete;
  MigratedDb& operator=(const MigratedDb&) = delete;

  DovrinDbServer& server() { return *server_; }
  // How the engine reaches kDB: the administrator's login, `pool` connections.
  config::Engine EngineConfig(int64_t pool) const;

 private:
  MigratedDb() = default;

  std::string copy_dir_;
  std::unique_ptr<DovrinDbServer> server_;
};

class EngineDbTest : public ::testing::Test {
 public:
  static constexpr const char* kDB = MigratedDb::kDB;

 protected:
  void SetUp() override;
  void TearDown() override;

  DovrinDbServer& db() { return db_->server(); }

  // How the engine reaches kDB: the administrator's login, `pool` connections.
  config::Engine EngineConfig(int64_t pool = 4) const;
  // A Store opened on kDB the way the engine opens it: on the system's clock
  // without a sealing key, or with `opts`.
  std::unique_ptr<store::Store> OpenStore(int64_t pool = 4);
  std::unique_ptr<store::Store> OpenStore(int64_t pool, const store::Store::Options& opts);

  // Client settings for `database` with the administrator's login;
  // `serialize` sets Serialize and Reconnect.
  dovrindb::Config ConfigFor(const std::string& database, bool serialize = false) const;
  Result<std::unique_ptr<dovrindb::Conn>> Dial(const std::string& database, bool serialize = false);

  // A serialised, reconnecting connection to kDB, open for the whole test.
  dovrindb::Conn& conn() { return *conn_; }

  // The first column of every row, as text (non-text cells read as "").
  std::vector<std::string> Column(const std::string& stmt);
  // The first cell of the first row as a number; -1 (and a failure) when the
  // statement fails.
  int64_t Count(const std::string& stmt);

  Context ctx_ = Context::Background();
  std::unique_ptr<dovrindb::Conn> conn_;

 private:
  std::unique_ptr<MigratedDb> db_;
};

// A migrated database with a Store on it whose "now" is the fixture's
// fake clock, for tests of the store's operations.
class StoreDbTest : public EngineDbTest {
 protected:
  void SetUp() override;
  void TearDown() override;

  // Replaces st_ by a store on the fixture's clock that seals with
  // `sealing`; for a fixture's SetUp, before anything holds st_.
  void ReopenStore(const sealed::Key* sealing);

  // A second store on the same database and the fixture's clock whose
  // connections run *hook, when set, before each text they send: a race
  // test writes through st_ from there, between a read and a batch.
  std::unique_ptr<store::Store> HookedStore(std::function<void(std::string_view)>* hook);

  // A second store on the same database and the fixture's clock that
  // appends each text it sends, once open, to *sent, and refuses with an
  // error those that contain `refuse` (when not empty): for counting a
  // view's statements and failing one of its reads.
  std::unique_ptr<store::Store> RecordingStore(std::vector<std::string>* sent, std::string refuse = "");

  FakeTimeSource clock_;
  std::unique_ptr<store::Store> st_;
};

// A before-send hook that runs `f` once, before the first atomic batch.
std::function<void(std::string_view)> AtFirstBatch(std::function<void()> f);

}  // namespace quarnel::testing
