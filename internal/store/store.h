// The engine's database layer: one Store, opened at start-up, holds a pool of
// serialised, reconnecting connections; each operation runs on one of them
// (each statement and each atomic batch on one connection). Its clock and
// sealing key are given at Open; any thread may use it.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>

#include "base/context.h"
#include "base/error.h"
#include "base/sealed.h"
#include "base/time_source.h"
#include "config/config.h"
#include "dovrin-db-clients/dovrindb.h"
#include "dovrin-db-clients/pool.h"
#include "store/events.h"
#include "store/migrations.h"
#include "store/settings.h"

namespace quarnel::store {

// The lowest dovrin-db server version the store works with.
inline constexpr std::string_view kMinEngineVersion = "0.2.0";

class Store {
 public:
  // What every operation reads besides the database, given at Open and
  // fixed for the store's life.
  struct Options {
    // Where every "now" of the operations comes from.
    const TimeSource& time;
    // Seals the secret settings. Without it, secret settings are refused
    // rather than stored in the clear.
    const sealed::Key* sealing = nullptr;
    // Test seam: dovrindb::Config::BeforeSend of every connection Open
    // dials, so that a test can write from a second Store between a read
    // and a batch, refuse a batch or count statements. A borrowing store
    // keeps its connection's own. Empty in the engine.
    std::function<Error(std::string_view text)> before_send = nullptr;
    // The first wait of a paced retry (retryRacesPaced) after a lost race;
    // zero: it tries again at once, as retryRaces does.
    std::chrono::milliseconds race_pause = std::chrono::milliseconds(2);
  };

  // A store over a connection it borrows (a test's, or a tool's): no
  // database settings, and Close leaves the connection open.
  Store(dovrindb::Conn& borrowed, const Options& opts)
      : borrowed_(&borrowed), time_(&opts.time), sealing_(opts.sealing), race_pause_(opts.race_pause) {}
  ~Store();
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  // Closes the connections the store owns (operations then fail with
  // dovrindb::ErrPoolClosed); nothing when it owns none.
  void Close();

  // The database settings Open was given, for connections of one's own.
  const config::Engine& engine() const { return eng_; }
  // The clock and the sealing key Open was given.
  const TimeSource& Time() const { return *time_; }
  const sealed::Key* Sealing() const { return sealing_; }
  int64_t NowMillis() const { return time_->NowMillis(); }
  // The first wait of its paced retries, as Open was given.
  std::chrono::milliseconds RacePause() const { return race_pause_; }

  // Runs f (returning Error or Result<T>) on one connection: the borrowed
  // one, or one leased for the length of the call. f works on that
  // connection alone and never calls another operation of this Store, so no
  // caller holds two connections at once.
  template <typename F>
  auto WithConn(const Context& ctx, F&& f) -> std::invoke_result_t<F&, dovrindb::Conn&> {
    if (borrowed_ != nullptr) return f(*borrowed_);
    auto lease = pool_->Acquire(ctx);
    if (!lease.ok()) return lease.error();
    return f(**lease);
  }

 private:
  friend Result<std::unique_ptr<Store>> Open(const Context& ctx, const config::Engine& eng, const Options& opts,
                                             SchemaOutOfDate* schema);
  Store(std::unique_ptr<dovrindb::Pool> pool, config::Engine eng, const Options& opts)
      : pool_(std::move(pool)),
        eng_(std::move(eng)),
        time_(&opts.time),
        sealing_(opts.sealing),
        race_pause_(opts.race_pause) {}

  std::unique_ptr<dovrindb::Pool> pool_;  // null for a borrowing store
  dovrindb::Conn* borrowed_ = nullptr;    // set for a borrowing store only
  config::Engine eng_;                    // empty for a borrowing store
  const TimeSource* time_;
  const sealed::Key* sealing_;
  std::chrono::milliseconds race_pause_;
};

// Dials eng.Pool connections (at least one), each strict, serialised and
// reconnecting, then refuses a server that is too old and a schema at any
// revision but the build's; for the latter, `schema` (when given) receives
// the two revisions.
Result<std::unique_ptr<Store>> Open(const Context& ctx, const config::Engine& eng, const Store::Options& opts,
                                    SchemaOutOfDate* schema = nullptr);

// A private connection to database `db` (neither serialised nor
// reconnecting, no durability check); the caller owns and closes it.
Result<std::unique_ptr<dovrindb::Conn>> dial(const Context& ctx, const std::string& db, const config::Engine& eng);

// None when the reported version is kMinEngineVersion or newer.
Error CheckEngineVersion(std::string_view version);

// The first three dotted places of a version; what cannot be read is 0.
std::tuple<int64_t, int64_t, int64_t> engineVer(std::string_view version);

}  // namespace quarnel::store
