// The registry of installed extensions and the bundle shelf.
#include <algorithm>
#include <chrono>
#include <variant>

#include "base/format.h"
#include "base/sealed.h"
#include "base/strings.h"
#include "dovrin-db-clients/literal.h"
#include "marketplace/store.h"
#include "store/cells.h"
#include "store/events.h"
#include "store/store.h"

namespace quarnel::marketplace {

using dovrindb::Lit;
using store::cellText;

namespace {

// Ends at the table name so that installedWhere can append a condition. scanInstalled reads the
// columns by position, so adding or moving one here means changing its indexes and the row size
// checked in installedWhere.
constexpr std::string_view kSelectInstalled =
    "SELECT xid, x_rev, ext_id, name, version, manifest, status, params, installed_at, updated_at FROM "
    "marketplace_installed";

// One row of kSelectInstalled, columns in its order.
InstalledExtension scanInstalled(const dovrindb::Row& r) {
  using dovrindb::AsInt64;
  return InstalledExtension{cellText(r[0]), AsInt64(r[1]), cellText(r[2]), cellText(r[3]), cellText(r[4]),
                            cellText(r[5]), cellText(r[6]), cellText(r[7]), AsInt64(r[8]),  AsInt64(r[9])};
}

// `where` is appended as raw SQL: it brings its own leading space, its values must already be
// quoted with Lit, and an empty one selects the whole table. Rows with fewer than ten cells are
// skipped because scanInstalled reads up to r[9].
Result<std::vector<InstalledExtension>> installedWhere(const Context& ctx, dovrindb::Conn& c,
                                                       const std::string& where) {
  Result<dovrindb::ResultSet> rs = c.Query(ctx, std::string(kSelectInstalled) + where);
  if (!rs.ok()) return rs.error();
  std::vector<InstalledExtension> out;
  for (const dovrindb::Row& r : rs->Rows) {
    if (r.size() >= 10) out.push_back(scanInstalled(r));
  }
  return out;
}

// A manifest that does not decode yields no keys, just like one that declares no secret
// parameters.
std::vector<std::string> secretKeysOf(std::string_view manifest) {
  Manifest m;
  if (json::Decode(manifest, m)) return {};
  return SecretParamKeys(m);
}

// A sealed parameter is bound to its extension and key, so it opens nowhere
// else.
std::string paramContext(std::string_view ext_id, std::string_view key) {
  // Encoding the parts as a JSON array keeps their borders: "a" with "bc" and "ab" with "c" give
  // different contexts. sealParams and openParams must build the same text, so changing it would
  // make values already stored impossible to open.
  return json::Encode(std::vector<std::string>{"marketplace_installed", std::string(ext_id), std::string(key)});
}

// Unix time in nanoseconds as far as the clock tells: its milliseconds, and
// below them the monotonic clock's, so that two changes within one
// millisecond get two keys.
int64_t nowNanos(const TimeSource& clock) {
  // With 1700 ms on the clock and a monotonic reading ending in 345678 ns, the result is
  // 1700345678. The two clocks do not tick over together, so within one millisecond a later call
  // can give the smaller number; use it to tell changes apart, not to order them.
  const int64_t mono =
      std::chrono::duration_cast<std::chrono::nanoseconds>(clock.Monotonic().time_since_epoch()).count();
  return clock.NowMillis() * 1000000 + mono % 1000000;
}

// Null and the empty string count as "no value given"; false, 0 and empty objects are values.
// sealParams uses this to choose between keeping a stored secret and sealing a new one.
bool carriesValue(const json::Value& v) {
  return !v.is_null() && !(v.kind() == json::Kind::kString && v.text().empty());
}

bool contains(const std::vector<std::string>& keys, std::string_view key) {
  return std::find(keys.begin(), keys.end(), key) != keys.end();
}

// Rewrites the members of a parameters object named in keys through
// `change` (which sees the member's raw JSON and answers the new raw JSON);
// any other text is returned as it is.
template <typename Change>
Result<std::string> rewriteMembers(std::string_view params, const std::vector<std::string>& keys, Change&& change) {
  // Members keep their order, and those not in `keys` keep their exact raw text, so 1.0 does not
  // turn into 1. The first error from `change` drops the whole result, so a caller never gets a
  // half-rewritten object.
  Result<json::Value> v = json::Parse(params);
  if (keys.empty() || !v.ok() || v->kind() != json::Kind::kObject) return std::string(params);
  std::string out;
  json::WriteOptions plain;
  plain.escape_html = false;  // raw member texts are copied unchanged
  json::Writer w(out, plain);
  w.BeginObject();
  for (const json::Member& m : v->members()) {
    w.Key(m.key);
    if (!contains(keys, m.key)) {
      w.RawValue(m.value.raw());
      continue;
    }
    Result<std::string> raw = change(m.key, m.value);
    if (!raw.ok()) return raw.error();
    w.RawValue(*raw);
  }
  w.EndObject();
  return out;
}

// What the public shelf serves of a stored bundle: the text as uploaded
// when it holds no secret parameter value, else the bundle without them;
// empty for a text that is no bundle, since nothing says what of it is safe
// to show.
std::string publicBundle(std::string_view bundle) {
  Bundle b;
  if (json::Decode(bundle, b)) return "";
  // Copied before the call because StripSecrets changes the bundle in place; the comparison below
  // needs the earlier text.
  const std::string params = b.params.text;
  StripSecrets(b);
  return b.params.text == params ? std::string(bundle) : json::Encode(b);
}

}  // namespace

// Secret members are removed rather than opened, so this needs no sealing key and works on rows as
// stored as well as on opened ones.
InstalledExtension redactSecretParams(InstalledExtension ext) {
  ext.Params = WithoutMembers(ext.Params, secretKeysOf(ext.Manifest));
  return ext;
}

// The reverse of sealParams. What was sealed is raw JSON, so the opened text goes back in without
// quoting: a sealed 42 returns as the number 42. One value that fails to open fails the whole row.
Result<InstalledExtension> ExtensionStore::openParams(InstalledExtension ext) const {
  Result<std::string> params = rewriteMembers(ext.Params, secretKeysOf(ext.Manifest),
                                              [&](const std::string& key, const json::Value& v) -> Result<std::string> {
                                                // Nulls, empty strings and values that are not
                                                // sealed pass through as they are. The key is asked
                                                // for after this check, so an extension without
                                                // sealed values can be read on a store that has
                                                // none.
                                                if (v.kind() != json::Kind::kString || !sealed::IsSealed(v.text()))
                                                  return std::string(v.raw());
                                                if (core_.Sealing() == nullptr) return ErrSecretsSealed;
                                                return core_.Sealing()->Open(v.text(), paramContext(ext.ExtID, key));
                                              });
  if (!params.ok()) return params.error();
  ext.Params = std::move(*params);
  return ext;
}

// Merges new parameters with the stored secrets. A secret with a value is sealed, one that is null
// or empty takes the stored value, and one left out is added back at the end. With the secret keys
// token and pin, stored {"token":"S1","pin":"S2"} and new {"token":"","size":3}, the result is
// {"token":"S1","size":3,"pin":"S2"}. `stored` must be the row as it lies in the table, still
// sealed, because kept values are copied without being sealed again.
Result<std::string> ExtensionStore::sealParams(std::string_view ext_id, std::string_view manifest,
                                               std::string_view params,
                                               const std::optional<InstalledExtension>& stored) const {
  const std::vector<std::string> keys = secretKeysOf(manifest);
  // storedValue hands out pointers into `old`, so it has to live until the end of the function.
  // Without a stored row it holds an error, and nothing is found to keep.
  Result<json::Value> old = stored ? json::Parse(stored->Params) : Result<json::Value>(json::ErrSyntax);
  auto storedValue = [&](const std::string& key) -> const json::Value* {
    if (!stored || !old.ok() || old->kind() != json::Kind::kObject) return nullptr;
    const json::Value* v = old->Find(key);
    return v != nullptr && carriesValue(*v) ? v : nullptr;
  };
  Result<std::string> sealed_params =
      rewriteMembers(params, keys, [&](const std::string& key, const json::Value& v) -> Result<std::string> {
        if (!carriesValue(v)) {
          // Keeping a value needs no sealing key, since its sealed text is copied. With nothing
          // stored, the null or empty string stays as given.
          const json::Value* kept = storedValue(key);
          return std::string(kept ? kept->raw() : v.raw());
        }
        if (core_.Sealing() == nullptr) return ErrSecretsSealed;
        // The raw JSON is sealed, so a value of any type opens as it was.
        Result<std::string> s = core_.Sealing()->Seal(v.raw(), paramContext(ext_id, key));
        if (!s.ok()) return s.error();
        return json::Encode(*s);
      });
  if (!sealed_params.ok()) return sealed_params.error();
  // Secret values the new text does not name at all stay as they were.
  Result<json::Value> now = json::Parse(*sealed_params);
  // Text that is not an object has no members to add to and is returned as it is.
  if (!now.ok() || now->kind() != json::Kind::kObject) return sealed_params;
  std::string out = *sealed_params;
  for (const std::string& key : keys) {
    const json::Value* kept = storedValue(key);
    if (kept == nullptr || now->Find(key) != nullptr) continue;
    // The text was rewritten by rewriteMembers, since there is at least one key and it parsed as
    // an object, so it ends in the brace with no space after it. From "{}" only "{" is left, and
    // the check below then leaves out the comma.
    out.pop_back();  // the closing brace
    if (out.back() != '{') out += ",";
    json::AppendQuoted(out, key, false);
    out += ":";
    out.append(kept->raw());
    out += "}";
  }
  return out;
}

// Passes a decoding failure on to the caller, whereas implementsContract below turns it into a
// plain no.
Result<ManifestContracts> manifestContracts(const InstalledExtension& ext) {
  ManifestContracts m;
  if (Error err = json::Decode(ext.Manifest, m)) return err;
  return m;
}

bool implementsContract(const InstalledExtension& ext, std::string_view contract) {
  Result<ManifestContracts> m = manifestContracts(ext);
  if (!m.ok()) return false;
  return m->implements == contract || contains(m->also_implements, contract);
}

// Works on a connection the caller already holds. The id is trimmed, no row is success with an
// empty optional, and the parameters come back as stored, with secrets still sealed.
Result<std::optional<InstalledExtension>> installedRowOn(const Context& ctx, dovrindb::Conn& c,
                                                         std::string_view ext_id) {
  Result<std::vector<InstalledExtension>> rows = installedWhere(ctx, c, " WHERE ext_id = " + Lit(TrimSpace(ext_id)));
  if (!rows.ok()) return rows.error();
  if (rows->empty()) return std::optional<InstalledExtension>();
  return std::optional<InstalledExtension>(std::move(rows->front()));
}

// Like installedRowOn, this leaves secret parameters sealed; ListInstalled opens them.
Result<std::vector<InstalledExtension>> listInstalledOn(const Context& ctx, dovrindb::Conn& c) {
  return installedWhere(ctx, c, "");
}

// The sealed form of the row, used by the methods that change it: they need its xid, its x_rev and
// the stored parameter text, not the secrets in clear.
Result<std::optional<InstalledExtension>> ExtensionStore::installedRow(const Context& ctx, std::string_view ext_id) const {
  return core_.WithConn(ctx, [&](dovrindb::Conn& c) { return installedRowOn(ctx, c, ext_id); });
}

Result<std::optional<InstalledExtension>> ExtensionStore::InstalledByID(const Context& ctx, std::string_view ext_id) const {
  Result<std::optional<InstalledExtension>> row = installedRow(ctx, ext_id);
  if (!row.ok() || !*row) return row;
  Result<InstalledExtension> opened = openParams(std::move(**row));
  if (!opened.ok()) return opened.error();
  return std::optional<InstalledExtension>(std::move(*opened));
}

Result<std::vector<InstalledExtension>> ExtensionStore::ListInstalled(const Context& ctx) const {
  Result<std::vector<InstalledExtension>> rows =
      core_.WithConn(ctx, [&](dovrindb::Conn& c) { return listInstalledOn(ctx, c); });
  if (!rows.ok()) return rows;
  // A single row whose parameters do not open fails the whole list. The rows are opened after
  // WithConn has returned, so the connection is not held meanwhile.
  for (InstalledExtension& row : *rows) {
    Result<InstalledExtension> opened = openParams(std::move(row));
    if (!opened.ok()) return opened.error();
    row = std::move(*opened);
  }
  return rows;
}

// Runs the change and the insert of its event in one Atomic call, so that neither is stored
// without the other. An error that lostRace recognises becomes ErrInstallRace, which tells the
// caller that the row it read is out of date.
Error ExtensionStore::atomicExt(const Context& ctx, const std::string& stmt, std::string_view type,
                                std::string_view ext_id, std::string_view name, std::string_view version,
                                std::string_view actor) const {
  store::EventSpec ev;
  ev.Type = std::string(type);
  ev.Aggregate = "extension";
  ev.AggregateID = std::string(ext_id);
  ev.Actor = std::string(actor);
  ev.DedupeKey = Format("ext:%s:%s:%d", ext_id, type, nowNanos(core_.Time()));
  ev.Data = {{"ext_id", std::string(ext_id)}, {"name", std::string(name)}, {"version", std::string(version)}};
  Error err = core_.WithConn(ctx, [&](dovrindb::Conn& c) {
    return c.Atomic(ctx, {stmt, store::evInsert(ev, core_.Time())});
  });
  if (store::lostRace(err)) return ErrInstallRace;
  return err;
}

Error ExtensionStore::InstallExtension(const Context& ctx, std::string_view ext_id_in, std::string_view name,
                                       std::string_view version, std::string_view manifest, std::string_view params,
                                       std::string_view actor) const {
  const std::string ext_id(TrimSpace(ext_id_in));
  if (ext_id.empty()) return ErrExtIDRequired;
  // Read before anything else, because this row decides between update and insert, supplies the
  // secrets to carry over and fixes the revision the update insists on.
  Result<std::optional<InstalledExtension>> existing = installedRow(ctx, ext_id);
  if (!existing.ok()) return existing.error();
  // Done before the registry is written, so a failure here leaves the installed row as it was.
  if (Error err = syncExtensionResources(ctx, ext_id, manifest, actor)) return err;
  Result<std::string> stored_params = sealParams(ext_id, manifest, params, *existing);
  if (!stored_params.ok()) return stored_params.error();
  // Runs between the read of the row and its write, the window in which another install of the
  // same extension can get in.
  if (opts_.install_race_hook) opts_.install_race_hook();
  const int64_t now = core_.NowMillis();
  // The update leaves installed_at alone but sets the status back to 'installed', so installing
  // over a disabled extension enables it again. The x_rev condition keeps it from overwriting a
  // row changed since it was read.
  if (*existing) {
    const InstalledExtension& row = **existing;
    return atomicExt(ctx,
                     Format("UPDATE marketplace_installed SET name = %s, version = %s, manifest = %s, status = "
                            "'installed', params = %s, updated_at = %d WHERE xid = %s AND x_rev = %d",
                            Lit(name), Lit(version), Lit(manifest), Lit(*stored_params), now, Lit(row.ID), row.Rev),
                     "extension.updated", ext_id, name, version, actor);
  }
  return atomicExt(ctx,
                   Format("INSERT INTO marketplace_installed (ext_id, name, version, manifest, status, params, "
                          "installed_at, updated_at) VALUES (%s, %s, %s, %s, 'installed', %s, %d, %d)",
                          Lit(ext_id), Lit(name), Lit(version), Lit(manifest), Lit(*stored_params), now, now),
                   "extension.installed", ext_id, name, version, actor);
}

// Accepts the two known statuses only. Setting the status a row already has is not skipped: it
// still updates the row and writes an event.
Error ExtensionStore::SetExtensionStatus(const Context& ctx, std::string_view ext_id, std::string_view status,
                                         std::string_view actor) const {
  if (status != kStatusInstalled && status != kStatusDisabled) {
    return Error::New(Format("store: bad extension status %q", status), ErrorKind::kInvalid);
  }
  Result<std::optional<InstalledExtension>> row = installedRow(ctx, ext_id);
  if (!row.ok()) return row.error();
  if (!*row) return ErrExtensionNotInstalled;
  // The event takes the id from the row, since the argument may carry spaces that the lookup
  // trimmed.
  const InstalledExtension& r = **row;
  return atomicExt(ctx,
                   Format("UPDATE marketplace_installed SET status = %s, updated_at = %d WHERE xid = %s AND x_rev = %d",
                          Lit(status), core_.NowMillis(), Lit(r.ID), r.Rev),
                   "extension.status_changed", r.ExtID, r.Name, r.Version, actor);
}

Error ExtensionStore::UninstallExtension(const Context& ctx, std::string_view ext_id, std::string_view actor) const {
  Result<std::optional<InstalledExtension>> row = installedRow(ctx, ext_id);
  if (!row.ok()) return row.error();
  // Removing what is not installed counts as done and writes no event, while SetExtensionStatus
  // reports an error for it.
  if (!*row) return Error();
  const InstalledExtension& r = **row;
  // Comes before the delete, so if it fails the row is still there and the uninstall can be
  // repeated.
  if (Error err = deprecateExtensionResources(ctx, r.ExtID, actor)) return err;
  return atomicExt(ctx, Format("DELETE FROM marketplace_installed WHERE xid = %s AND x_rev = %d", Lit(r.ID), r.Rev),
                   "extension.uninstalled", r.ExtID, r.Name, r.Version, actor);
}

// ---- the shelf ----

Error ExtensionStore::PutMarketBundle(const Context& ctx, std::string_view ext_id, std::string_view version,
                                      std::string_view digest, std::string_view bundle, std::string_view actor) const {
  const int64_t now = core_.NowMillis();
  // Id and version are matched exactly as given, without the trimming the registry does. The row
  // found decides between update and insert, and its revision guards the update.
  Result<std::optional<RowRef>> ref = rowRef(
      ctx,
      Format("SELECT xid, x_rev FROM market_bundles WHERE ext_id = %s AND version = %s", Lit(ext_id), Lit(version)));
  if (!ref.ok()) return ref.error();
  store::EventSpec ev;
  ev.Type = "market.bundle_stored";
  ev.Aggregate = "extension";
  ev.AggregateID = std::string(ext_id);
  ev.Actor = std::string(actor);
  ev.DedupeKey = Format("mbundle:%s@%s:%d", ext_id, version, now);
  ev.Data = {{"version", std::string(version)},
             {"digest", std::string(digest)},
             {"bytes", static_cast<int64_t>(bundle.size())}};
  // Worked out once at upload, so that public reads need not decode the bundle. A text that is no
  // bundle is stored all the same, with an empty public text.
  const std::string shown = publicBundle(bundle);
  std::string stmt =
      *ref ? Format(
                 "UPDATE market_bundles SET digest = %s, bundle = %s, public_bundle = %s, created = %d WHERE xid = "
                 "%s AND x_rev = %d",
                 Lit(digest), Lit(bundle), Lit(shown), now, Lit((*ref)->xid), (*ref)->rev)
           : Format(
                 "INSERT INTO market_bundles (ext_id, version, digest, bundle, public_bundle, created) VALUES (%s, "
                 "%s, %s, %s, %s, %d)",
                 Lit(ext_id), Lit(version), Lit(digest), Lit(bundle), Lit(shown), now);
  return core_.WithConn(ctx, [&](dovrindb::Conn& c) {
    return c.Atomic(ctx, {stmt, store::evInsert(ev, core_.Time())});
  });
}

// Returns the bundle as uploaded, including secret parameter values it may hold; readers of the
// public shelf go through PublicMarketBundle.
Result<std::optional<std::string>> ExtensionStore::GetMarketBundle(const Context& ctx, std::string_view ext_id,
                                                                   std::string_view version) const {
  std::string stmt =
      Format("SELECT bundle FROM market_bundles WHERE ext_id = %s AND version = %s", Lit(ext_id), Lit(version));
  return core_.WithConn(ctx, [&](dovrindb::Conn& c) -> Result<std::optional<std::string>> {
    Result<dovrindb::ResultSet> rs = c.Query(ctx, stmt);
    if (!rs.ok()) return rs.error();
    if (rs->Rows.empty() || rs->Rows[0].empty()) return std::optional<std::string>();
    return std::optional<std::string>(cellText(rs->Rows[0][0]));
  });
}

Result<std::optional<std::string>> ExtensionStore::PublicMarketBundle(const Context& ctx, std::string_view ext_id,
                                                                      std::string_view version) const {
  struct Shown {
    bool found = false;
    bool kept = false;  // false: a row stored before the public text was kept beside it
    std::string text;
  };
  std::string stmt =
      Format("SELECT public_bundle FROM market_bundles WHERE ext_id = %s AND version = %s", Lit(ext_id), Lit(version));
  Result<Shown> shown = core_.WithConn(ctx, [&](dovrindb::Conn& c) -> Result<Shown> {
    Result<dovrindb::ResultSet> rs = c.Query(ctx, stmt);
    if (!rs.ok()) return rs.error();
    if (rs->Rows.empty() || rs->Rows[0].empty()) return Shown{};
    // A cell that holds no string, such as a null, means that no public text was kept, which is
    // different from a kept but empty one.
    std::string* text = std::get_if<std::string>(&rs->Rows[0][0]);
    return text == nullptr ? Shown{true, false, ""} : Shown{true, true, std::move(*text)};
  });
  if (!shown.ok()) return shown.error();
  if (!shown->found) return std::optional<std::string>();
  if (!shown->kept) {
    // Runs after the first connection has been given back, as GetMarketBundle takes its own. The
    // row may vanish in between, which then reads as not found. The text worked out here is not
    // written back, so such a row costs a decode on each public read.
    Result<std::optional<std::string>> stored = GetMarketBundle(ctx, ext_id, version);
    if (!stored.ok() || !*stored) return stored;
    shown->text = publicBundle(**stored);
  }
  // An upload that is no bundle looks to the reader just like one that does not exist.
  if (shown->text.empty()) return std::optional<std::string>();
  return std::optional<std::string>(std::move(shown->text));
}

Result<std::set<std::string>> ExtensionStore::MarketBundleVersions(const Context& ctx) const {
  return core_.WithConn(ctx, [&](dovrindb::Conn& c) -> Result<std::set<std::string>> {
    Result<dovrindb::ResultSet> rs = c.Query(ctx, "SELECT ext_id, version FROM market_bundles");
    if (!rs.ok()) return rs.error();
    std::set<std::string> out;
    for (const dovrindb::Row& r : rs->Rows) {
      if (r.size() >= 2) out.insert(cellText(r[0]) + "@" + cellText(r[1]));
    }
    return out;
  });
}

}  // namespace quarnel::marketplace
