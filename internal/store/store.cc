/*
 * Opens the pooled store and vets the server before a Store exists. Open dials the pool, then uses
 * its first connection to check the engine version and after that the schema revision; a failure
 * at either step returns before the Store is built. Pooled connections and those of dial share
 * connConfig for address and credentials, while the strict, serialised and reconnecting flags are
 * set in Open alone.
 */
#include "store/store.h"

#include <algorithm>
#include <array>
#include <charconv>

#include "store/migrations.h"

namespace quarnel::store {

Store::~Store() { Close(); }

void Store::Close() {
  if (pool_) pool_->Close();
}

namespace {

dovrindb::Config connConfig(const config::Engine& eng, const std::string& db) {
  dovrindb::Config cfg;
  cfg.Addr = eng.Addr;
  cfg.User = eng.User;
  cfg.Pass = eng.Pass;
  cfg.DB = db;
  cfg.TLS = eng.TLS;
  return cfg;
}

}  // namespace

Result<std::unique_ptr<Store>> Open(const Context& ctx, const config::Engine& eng, const Store::Options& opts,
                                    SchemaOutOfDate* schema) {
  dovrindb::Config cfg = connConfig(eng, eng.DB);
  cfg.AssertStrict = true;
  cfg.Serialize = true;
  cfg.Reconnect = true;
  cfg.BeforeSend = opts.before_send;
  // A configured 0 or negative count becomes 1, so first() below has a connection to give.
  auto pool = dovrindb::Pool::Open(ctx, cfg, int(std::max<int64_t>(eng.Pool, 1)));
  if (!pool.ok()) return Errorf("store: connect: %w", pool.error());
  // A failed Open closes every connection as the pool goes.
  dovrindb::Conn& c = (*pool)->first();
  // This comes before the schema is read, so an engine that is too old is reported as such
  // whatever its schema revision.
  if (Error err = CheckEngineVersion(c.EngineVersion())) return err;
  auto current = c.SchemaRevision(ctx);
  if (!current.ok()) return current.error();
  auto required = RequiredVersion();
  if (!required.ok()) return required.error();
  if (*current != *required) {
    SchemaOutOfDate revisions{.Current = *current, .Required = *required};
    if (schema != nullptr) *schema = revisions;
    return schemaOutOfDate(revisions);
  }
  return std::unique_ptr<Store>(new Store(std::move(*pool), eng, opts));
}

Result<std::unique_ptr<dovrindb::Conn>> dial(const Context& ctx, const std::string& db, const config::Engine& eng) {
  return dovrindb::Connect(ctx, connConfig(eng, db));
}

std::tuple<int64_t, int64_t, int64_t> engineVer(std::string_view version) {
  std::array<int64_t, 3> places{0, 0, 0};
  for (size_t i = 0; i < places.size(); ++i) {
    size_t dot = version.find('.');
    std::string_view piece = version.substr(0, dot);
    // Only the leading digits of a piece count: "12x" reads as 12, and "v1" has none and stays 0.
    size_t digits = 0;
    while (digits < piece.size() && piece[digits] >= '0' && piece[digits] <= '9') ++digits;
    int64_t v = 0;
    auto [end, ec] = std::from_chars(piece.data(), piece.data() + digits, v);
    // A number too large for int64_t fails in from_chars, and its place stays 0.
    if (digits > 0 && ec == std::errc()) places[i] = v;
    // Without this stop, dot + 1 would wrap to 0 and the same piece would be read again, turning
    // "1" into 1.1.1.
    if (dot == std::string_view::npos) break;
    version.remove_prefix(dot + 1);
  }
  return {places[0], places[1], places[2]};
}

Error CheckEngineVersion(std::string_view version) {
  if (version.empty()) {
    return Error::New(Format(
        "this dovrin-db engine is too old: it reports no version — Quarnel needs %s or newer (with the rows-engine "
        "OLTP extensions)",
        kMinEngineVersion));
  }
  // Tuples compare place by place as numbers, so 0.10.0 is newer than 0.2.0, which a text
  // comparison would get wrong.
  if (engineVer(version) < engineVer(kMinEngineVersion)) {
    return Error::New(Format(
        "this dovrin-db engine is %s; Quarnel needs %s or newer (the rows-engine OLTP extensions) — upgrade dovrin-db",
        version, kMinEngineVersion));
  }
  return Error();
}

}  // namespace quarnel::store
