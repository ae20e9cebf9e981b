// What each extension owns: key-value data, secrets, module, UI script,
// navigation items and public prefixes.
#include <set>

#include "base/format.h"
#include "base/sealed.h"
#include "base/strings.h"
#include "dovrin-db-clients/errors.h"
#include "dovrin-db-clients/literal.h"
#include "marketplace/store.h"
#include "store/cells.h"
#include "store/events.h"
#include "store/store.h"

namespace quarnel::marketplace {

using dovrindb::Lit;
using store::cellText;

namespace {

// Returns an owned copy, so the ids and keys trimmed with it stay valid for the statements and
// lambdas built later in a method.
std::string Trimmed(std::string_view s) { return std::string(TrimSpace(s)); }

// The event of one secret change: it names the key, never the value.
std::string secretEvent(const store::Store& core, std::string_view type, std::string_view ext_id, std::string_view key,
                        std::string_view step, int64_t now) {
  store::EventSpec ev;
  ev.Type = std::string(type);
  ev.Aggregate = "extension";
  ev.AggregateID = std::string(ext_id);
  ev.Actor = "extension:" + std::string(ext_id);
  // The millisecond time is part of the key, so repeated changes to one secret stay distinct
  // events. Extension crm setting key api at 1700 gives extsec:crm:api:set:1700, and removing it
  // at the same moment ends in rm:1700.
  ev.DedupeKey = Format("extsec:%s:%s:%s:%d", ext_id, key, step, now);
  ev.Data = {{"key", std::string(key)}};
  // The result is a statement, not a finished write. Callers put it in the batch that changes the
  // secret, so event and change go to the database together.
  return store::evInsert(ev, core.Time());
}

// Binds a sealed secret to its row, so a value copied to another extension
// or key does not open there.
std::string secretContext(std::string_view ext_id, std::string_view key) {
  // A JSON array keeps the borders between the parts: ids a and bc encode differently from ab and
  // c, which plain joining would merge. Changing the order or content of this array changes the
  // context that stored secrets were sealed under.
  return json::Encode(std::vector<std::string>{std::string(kSecretTable), std::string(ext_id), std::string(key)});
}

}  // namespace

// Runs a lookup whose first two columns must be xid and x_rev, in that order. Writers use the
// answer to choose between UPDATE and INSERT, so a missing row is an empty optional and not an
// error.
Result<std::optional<ExtensionStore::RowRef>> ExtensionStore::rowRef(const Context& ctx, const std::string& stmt) const {
  return core_.WithConn(ctx, [&](dovrindb::Conn& c) -> Result<std::optional<RowRef>> {
    Result<dovrindb::ResultSet> rs = c.Query(ctx, stmt);
    if (!rs.ok()) return rs.error();
    if (rs->Rows.empty() || rs->Rows[0].size() < 2) return std::optional<RowRef>();
    return std::optional<RowRef>(RowRef{cellText(rs->Rows[0][0]), dovrindb::AsInt64(rs->Rows[0][1])});
  });
}

// Expects ext_id and key already trimmed, since it quotes them as given. The table name goes into
// the statement unquoted and must be one of the fixed names in this code.
Result<std::optional<ExtensionStore::RowRef>> ExtensionStore::extRowRef(const Context& ctx, std::string_view table,
                                                                        std::string_view ext_id, std::string_view key) const {
  return rowRef(ctx, Format("SELECT xid, x_rev FROM %s WHERE ext_id = %s AND k = %s", table, Lit(ext_id), Lit(key)));
}

// Keeps three outcomes apart: a failed query is an error, no matching row is an empty optional,
// and a match is its text. For secrets that text is still in its stored form, and ExtSecretGet
// opens it.
Result<std::optional<std::string>> ExtensionStore::extGet(const Context& ctx, std::string_view table,
                                                          std::string_view ext_id, std::string_view key) const {
  std::string stmt =
      Format("SELECT v FROM %s WHERE ext_id = %s AND k = %s", table, Lit(TrimSpace(ext_id)), Lit(TrimSpace(key)));
  return core_.WithConn(ctx, [&](dovrindb::Conn& c) -> Result<std::optional<std::string>> {
    Result<dovrindb::ResultSet> rs = c.Query(ctx, stmt);
    if (!rs.ok()) return rs.error();
    if (rs->Rows.empty() || rs->Rows[0].empty()) return std::optional<std::string>();
    return std::optional<std::string>(cellText(rs->Rows[0][0]));
  });
}

// Writes one value by looking up the row first, then updating or inserting. The statements in more
// join the same atomic batch, which is how a secret and its event are stored as one change.
Error ExtensionStore::extPut(const Context& ctx, std::string_view table, std::string_view ext_id_in,
                             std::string_view key_in, std::string_view value, const std::vector<std::string>& more) const {
  const std::string ext_id = Trimmed(ext_id_in), key = Trimmed(key_in);
  // Checked after trimming, so a key made of spaces is refused just like an empty one.
  if (ext_id.empty() || key.empty()) return ErrExtKeyRequired;
  const int64_t now = core_.NowMillis();
  Result<std::optional<RowRef>> ref = extRowRef(ctx, table, ext_id, key);
  if (!ref.ok()) return ref.error();
  std::vector<std::string> batch;
  if (*ref) {
    // The update applies only while the row still carries the x_rev that the lookup returned. The
    // lookup and this batch use separate WithConn calls, so another writer can come between them.
    batch.push_back(Format("UPDATE %s SET v = %s, updated_at = %d WHERE xid = %s AND x_rev = %d", table, Lit(value),
                           now, Lit((*ref)->xid), (*ref)->rev));
  } else {
    batch.push_back(Format("INSERT INTO %s (ext_id, k, v, updated_at) VALUES (%s, %s, %s, %d)", table, Lit(ext_id),
                           Lit(key), Lit(value), now));
  }
  batch.insert(batch.end(), more.begin(), more.end());
  return core_.WithConn(ctx, [&](dovrindb::Conn& c) { return c.Atomic(ctx, batch); });
}

// Removes one row and runs the statements in more with it, in one atomic batch.
Error ExtensionStore::extDelete(const Context& ctx, std::string_view table, std::string_view ext_id,
                                std::string_view key, const std::vector<std::string>& more) const {
  Result<std::optional<RowRef>> ref = extRowRef(ctx, table, TrimSpace(ext_id), TrimSpace(key));
  if (!ref.ok()) return ref.error();
  // Deleting a missing key succeeds without a write. The statements in more are dropped too, so
  // removing an absent secret leaves no event.
  if (!*ref) return Error();
  std::vector<std::string> batch{Format("DELETE FROM %s WHERE xid = %s", table, Lit((*ref)->xid))};
  batch.insert(batch.end(), more.begin(), more.end());
  return core_.WithConn(ctx, [&](dovrindb::Conn& c) { return c.Atomic(ctx, batch); });
}

// Reads the rows of one extension and filters by prefix here. The query has no ORDER BY, so
// callers must not rely on the order of the pairs.
Result<std::vector<ExtKVPair>> ExtensionStore::extList(const Context& ctx, std::string_view table,
                                                       std::string_view ext_id, std::string_view prefix) const {
  std::string stmt = Format("SELECT k, v FROM %s WHERE ext_id = %s", table, Lit(TrimSpace(ext_id)));
  return core_.WithConn(ctx, [&](dovrindb::Conn& c) -> Result<std::vector<ExtKVPair>> {
    Result<dovrindb::ResultSet> rs = c.Query(ctx, stmt);
    if (!rs.ok()) return rs.error();
    std::vector<ExtKVPair> out;
    for (const dovrindb::Row& r : rs->Rows) {
      if (r.size() < 2) continue;
      std::string k = cellText(r[0]);
      // A plain text comparison, so characters such as % and _ in the prefix have no special
      // meaning. Prefix cfg. keeps cfg.theme and skips cfg, which is shorter. An empty prefix
      // keeps every key. The prefix is not trimmed, unlike the extension id.
      if (k.compare(0, prefix.size(), prefix) != 0) continue;
      out.push_back(ExtKVPair{std::move(k), cellText(r[1])});
    }
    return out;
  });
}

// ---- data ----

Result<std::optional<std::string>> ExtensionStore::ExtDataGet(const Context& ctx, std::string_view ext_id,
                                                              std::string_view key) const {
  return extGet(ctx, kDataTable, ext_id, key);
}

Error ExtensionStore::ExtDataPut(const Context& ctx, std::string_view ext_id, std::string_view key,
                                 std::string_view value) const {
  // The empty list means a data change is written without an event, unlike a change of a secret.
  return extPut(ctx, kDataTable, ext_id, key, value, {});
}

Error ExtensionStore::ExtDataDelete(const Context& ctx, std::string_view ext_id, std::string_view key) const {
  return extDelete(ctx, kDataTable, ext_id, key, {});
}

Result<std::vector<ExtKVPair>> ExtensionStore::ExtDataList(const Context& ctx, std::string_view ext_id,
                                                           std::string_view prefix) const {
  return extList(ctx, kDataTable, ext_id, prefix);
}

// ---- secrets ----

Result<std::string> ExtensionStore::sealSecret(std::string_view ext_id, std::string_view key,
                                               std::string_view value) const {
  // With no sealing configured the write is refused, so the value is not stored in readable form.
  // ExtSecretPut and ExtSecretInitialize both pass through here before they touch the table.
  if (core_.Sealing() == nullptr) return ErrSecretsSealed;
  return core_.Sealing()->Seal(value, secretContext(ext_id, key));
}

Result<std::string> ExtensionStore::openSecret(std::string_view ext_id, std::string_view key,
                                               std::string_view stored) const {
  // A value without the sealed form is returned unchanged. This comes before the check for
  // Sealing, so such a value can be read even when sealing is not configured.
  if (!sealed::IsSealed(stored)) return std::string(stored);
  if (core_.Sealing() == nullptr) return ErrSecretsSealed;
  return core_.Sealing()->Open(stored, secretContext(ext_id, key));
}

Result<std::optional<std::string>> ExtensionStore::ExtSecretGet(const Context& ctx, std::string_view ext_id,
                                                                std::string_view key) const {
  Result<std::optional<std::string>> stored = extGet(ctx, kSecretTable, ext_id, key);
  // An error or a missing row passes through as it is, so only a value that was found reaches
  // openSecret.
  if (!stored.ok() || !*stored) return stored;
  // The names are trimmed because ExtSecretPut trims them before sealing. With a stray space left
  // in, the context would differ from the one the value was sealed under.
  Result<std::string> value = openSecret(TrimSpace(ext_id), TrimSpace(key), **stored);
  if (!value.ok()) return value.error();
  return std::optional<std::string>(std::move(*value));
}

Error ExtensionStore::ExtSecretPut(const Context& ctx, std::string_view ext_id_in, std::string_view key_in,
                                   std::string_view value) const {
  const std::string ext_id = Trimmed(ext_id_in), key = Trimmed(key_in);
  // extPut makes the same check, but here it comes before sealing, so a blank name is reported as
  // such and nothing is sealed or announced for it.
  if (ext_id.empty() || key.empty()) return ErrExtKeyRequired;
  Result<std::string> sealed_value = sealSecret(ext_id, key, value);
  if (!sealed_value.ok()) return sealed_value.error();
  const int64_t now = core_.NowMillis();
  // extPut reads the clock again for updated_at, so the row's time can differ slightly from the
  // time in the event key.
  return extPut(ctx, kSecretTable, ext_id, key, *sealed_value,
                {secretEvent(core_, "extension.secret_set", ext_id, key, "set", now)});
}

Error ExtensionStore::ExtSecretDelete(const Context& ctx, std::string_view ext_id_in, std::string_view key_in) const {
  const std::string ext_id = Trimmed(ext_id_in), key = Trimmed(key_in);
  const int64_t now = core_.NowMillis();
  // The event is built before it is known whether the secret exists. extDelete puts it in the
  // batch only when it finds the row.
  return extDelete(ctx, kSecretTable, ext_id, key,
                   {secretEvent(core_, "extension.secret_removed", ext_id, key, "rm", now)});
}

// Lists names without opening a value, so it works when sealing is not configured. The values are
// still read from the table by extList and then discarded.
Result<std::vector<std::string>> ExtensionStore::ExtSecretNames(const Context& ctx, std::string_view ext_id) const {
  Result<std::vector<ExtKVPair>> pairs = extList(ctx, kSecretTable, ext_id, "");
  if (!pairs.ok()) return pairs.error();
  std::vector<std::string> names;
  names.reserve(pairs->size());
  for (ExtKVPair& p : *pairs) names.push_back(std::move(p.Key));
  return names;
}

// Returns the stored secret if there is one, otherwise stores initial and returns it. Callers must
// use the returned value, because it can differ from the one they passed in.
Result<std::string> ExtensionStore::ExtSecretInitialize(const Context& ctx, std::string_view ext_id_in,
                                                        std::string_view key_in, std::string_view initial) const {
  const std::string ext_id = Trimmed(ext_id_in), key = Trimmed(key_in);
  // An empty initial value is refused here, while ExtSecretPut accepts an empty value.
  if (ext_id.empty() || key.empty() || initial.empty()) return ErrSecretInitArgs;
  Result<std::optional<std::string>> existing = ExtSecretGet(ctx, ext_id, key);
  if (!existing.ok()) return existing.error();
  // An existing secret wins: nothing is written, no event is recorded and initial is ignored.
  if (*existing) return std::move(**existing);
  Result<std::string> sealed_value = sealSecret(ext_id, key, initial);
  if (!sealed_value.ok()) return sealed_value.error();
  const int64_t now = core_.NowMillis();
  // A plain INSERT is used instead of extPut, which would update a row that appeared after the
  // check above and replace the other caller's secret. The event shares the batch, so a failed
  // insert does not announce a secret.
  std::vector<std::string> batch{Format("INSERT INTO %s (ext_id, k, v, updated_at) VALUES (%s, %s, %s, %d)",
                                        kSecretTable, Lit(ext_id), Lit(key), Lit(*sealed_value), now),
                                 secretEvent(core_, "extension.secret_set", ext_id, key, "init", now)};
  Error err = core_.WithConn(ctx, [&](dovrindb::Conn& c) { return c.Atomic(ctx, batch); });
  if (!err) return std::string(initial);
  // A concurrent caller may have stored its value first: that one is the secret.
  Result<std::optional<std::string>> winner = ExtSecretGet(ctx, ext_id, key);
  if (winner.ok() && *winner) return std::move(**winner);
  // With no readable winner, the failure of the insert is reported, not that of the second read,
  // since it is the reason nothing was stored.
  return err;
}

// ---- module and UI script ----

Result<std::optional<ExtensionStore::RowRef>> ExtensionStore::extWASMRef(const Context& ctx, std::string_view ext_id) const {
  return rowRef(ctx, Format("SELECT xid, x_rev FROM extension_wasm WHERE ext_id = %s", Lit(ext_id)));
}

Result<std::optional<ExtensionStore::RowRef>> ExtensionStore::extUIRef(const Context& ctx, std::string_view ext_id) const {
  return rowRef(ctx, Format("SELECT xid, x_rev FROM extension_ui WHERE ext_id = %s", Lit(ext_id)));
}

// Stores module, digest and signature in one statement, so they change together. The digest and
// signature are stored as given and are not compared with the module here.
Error ExtensionStore::PutExtensionWASM(const Context& ctx, std::string_view ext_id_in, std::string_view wasm,
                                       std::string_view digest, std::string_view signature) const {
  const std::string ext_id = Trimmed(ext_id_in);
  if (ext_id.empty() || wasm.empty()) return ErrWASMRequired;
  const int64_t now = core_.NowMillis();
  Result<std::optional<RowRef>> ref = extWASMRef(ctx, ext_id);
  if (!ref.ok()) return ref.error();
  std::string stmt;
  if (*ref) {
    // The module is binary and goes through BytesLit, which ExtensionWASMByID reverses with
    // DecodeBytes. The other texts use Lit. As in extPut, the x_rev condition ties the update to
    // the row that was looked up.
    stmt = Format(
        "UPDATE extension_wasm SET wasm = %s, digest = %s, signature = %s, updated_at = %d WHERE xid = %s "
        "AND x_rev = %d",
        dovrindb::BytesLit(wasm), Lit(digest), Lit(signature), now, Lit((*ref)->xid), (*ref)->rev);
  } else {
    stmt =
        Format("INSERT INTO extension_wasm (ext_id, wasm, digest, signature, updated_at) VALUES (%s, %s, %s, %s, %d)",
               Lit(ext_id), dovrindb::BytesLit(wasm), Lit(digest), Lit(signature), now);
  }
  Error err = core_.WithConn(ctx, [&](dovrindb::Conn& c) { return c.Exec(ctx, stmt); });
  // Another install of the same id stored its module first: the same race
  // the installed row reports, not a fault of the store.
  if (!*ref && Is(err, dovrindb::ErrUniqueViolation)) return ErrInstallRace;
  return err;
}

// Returns the full record with its signature. GetExtensionWASM builds on it for callers that
// should not receive the signature.
Result<std::optional<ExtensionModule>> ExtensionStore::ExtensionWASMByID(const Context& ctx, std::string_view ext_id) const {
  std::string stmt = "SELECT wasm, digest, signature FROM extension_wasm WHERE ext_id = " + Lit(TrimSpace(ext_id));
  return core_.WithConn(ctx, [&](dovrindb::Conn& c) -> Result<std::optional<ExtensionModule>> {
    Result<dovrindb::ResultSet> rs = c.Query(ctx, stmt);
    if (!rs.ok()) return rs.error();
    if (rs->Rows.empty() || rs->Rows[0].size() < 3) return std::optional<ExtensionModule>();
    const dovrindb::Row& row = rs->Rows[0];
    auto [bytes, ok] = dovrindb::DecodeBytes(row[0]);
    // A row whose module column cannot be decoded is an error, so it is not mistaken for an
    // extension without a module.
    if (!ok) return ErrWASMNotBytes;
    return std::optional<ExtensionModule>(
        ExtensionModule{std::string(bytes.begin(), bytes.end()), cellText(row[1]), cellText(row[2])});
  });
}

Result<std::optional<ExtensionModule>> ExtensionStore::GetExtensionWASM(const Context& ctx, std::string_view ext_id) const {
  Result<std::optional<ExtensionModule>> m = ExtensionWASMByID(ctx, ext_id);
  // Clears the signature in the returned copy; the stored row is untouched.
  if (m.ok() && *m) (*m)->Signature.clear();
  return m;
}

Error ExtensionStore::DeleteExtensionWASM(const Context& ctx, std::string_view ext_id) const {
  const std::string id = Trimmed(ext_id);
  Result<std::optional<RowRef>> ref = extWASMRef(ctx, id);
  // Both a failed lookup and a missing row end here, before a DELETE is sent.
  if (!ref.ok() || !*ref) return ref.error();
  return core_.WithConn(
      ctx, [&](dovrindb::Conn& c) { return c.Exec(ctx, "DELETE FROM extension_wasm WHERE ext_id = " + Lit(id)); });
}

// Only the id is required: an empty script is accepted and stored, unlike an empty module in
// PutExtensionWASM.
Error ExtensionStore::PutExtensionUI(const Context& ctx, std::string_view ext_id_in, std::string_view js) const {
  const std::string ext_id = Trimmed(ext_id_in);
  if (ext_id.empty()) return ErrExtIDRequired;
  const int64_t now = core_.NowMillis();
  Result<std::optional<RowRef>> ref = extUIRef(ctx, ext_id);
  if (!ref.ok()) return ref.error();
  // One statement either way: an update tied to the xid and x_rev just read, or an insert when the
  // extension has no script yet.
  std::string stmt =
      *ref ? Format("UPDATE extension_ui SET js = %s, updated_at = %d WHERE xid = %s AND x_rev = %d", Lit(js), now,
                    Lit((*ref)->xid), (*ref)->rev)
           : Format("INSERT INTO extension_ui (ext_id, js, updated_at) VALUES (%s, %s, %d)", Lit(ext_id), Lit(js), now);
  return core_.WithConn(ctx, [&](dovrindb::Conn& c) { return c.Exec(ctx, stmt); });
}

Result<std::optional<std::string>> ExtensionStore::GetExtensionUI(const Context& ctx, std::string_view ext_id) const {
  std::string stmt = "SELECT js FROM extension_ui WHERE ext_id = " + Lit(TrimSpace(ext_id));
  return core_.WithConn(ctx, [&](dovrindb::Conn& c) -> Result<std::optional<std::string>> {
    Result<dovrindb::ResultSet> rs = c.Query(ctx, stmt);
    if (!rs.ok()) return rs.error();
    if (rs->Rows.empty() || rs->Rows[0].empty()) return std::optional<std::string>();
    return std::optional<std::string>(cellText(rs->Rows[0][0]));
  });
}

Error ExtensionStore::DeleteExtensionUI(const Context& ctx, std::string_view ext_id) const {
  const std::string id = Trimmed(ext_id);
  Result<std::optional<RowRef>> ref = extUIRef(ctx, id);
  if (!ref.ok() || !*ref) return ref.error();
  return core_.WithConn(
      ctx, [&](dovrindb::Conn& c) { return c.Exec(ctx, "DELETE FROM extension_ui WHERE ext_id = " + Lit(id)); });
}

// ---- navigation items and public prefixes ----

Error ExtensionStore::deleteRows(const Context& ctx, std::string_view table, std::string_view ext_id) const {
  // Collects the row ids first, then deletes the rows one by one on the same connection. The first
  // failing delete ends the loop and its error is returned.
  std::string stmt = Format("SELECT xid FROM %s WHERE ext_id = %s", table, Lit(TrimSpace(ext_id)));
  return core_.WithConn(ctx, [&](dovrindb::Conn& c) -> Error {
    Result<dovrindb::ResultSet> rs = c.Query(ctx, stmt);
    if (!rs.ok()) return rs.error();
    for (const dovrindb::Row& r : rs->Rows) {
      if (r.empty()) continue;
      if (Error err = c.Exec(ctx, Format("DELETE FROM %s WHERE xid = %s", table, Lit(cellText(r[0]))))) return err;
    }
    return Error();
  });
}

// Replaces the whole navigation of an extension: old rows are deleted, then the new ones are
// inserted in list order. An empty list therefore just removes what was there.
Error ExtensionStore::SetExtensionNav(const Context& ctx, std::string_view ext_id_in,
                                      const std::vector<NavContribution>& items) const {
  const std::string ext_id = Trimmed(ext_id_in);
  if (ext_id.empty()) return ErrExtIDRequired;
  const int64_t now = core_.NowMillis();
  if (Error err = DeleteExtensionNav(ctx, ext_id)) return err;
  return core_.WithConn(ctx, [&](dovrindb::Conn& c) -> Error {
    for (size_t i = 0; i < items.size(); ++i) {
      const NavContribution& n = items[i];
      const std::string nav_id = Trimmed(n.NavID);
      // A skipped item still uses up its index. Three items with a blank id in the middle are
      // stored at positions 0 and 2, which leaves a gap but keeps the order.
      if (nav_id.empty()) continue;
      // The position comes from the place in the list, and the owner from the ext_id argument.
      // Values for these two inside the item are not used.
      std::string stmt = Format(
          "INSERT INTO extension_nav (ext_id, nav_id, label, icon, section, page, position, updated_at, slot, "
          "when_cond) VALUES (%s, %s, %s, %s, %s, %s, %d, %d, %s, %s)",
          Lit(ext_id), Lit(nav_id), Lit(n.Label), Lit(n.Icon), Lit(n.Section), Lit(n.Page), static_cast<int64_t>(i),
          now, Lit(n.Slot), Lit(n.When));
      if (Error err = c.Exec(ctx, stmt)) return err;
    }
    return Error();
  });
}

Error ExtensionStore::DeleteExtensionNav(const Context& ctx, std::string_view ext_id) const {
  return deleteRows(ctx, "extension_nav", ext_id);
}

// Returns the items of all extensions together. The query sets no order, so a caller that needs
// the order given at install must sort by position within each extension.
Result<std::vector<NavContribution>> ExtensionStore::ListAllNav(const Context& ctx) const {
  return core_.WithConn(ctx, [&](dovrindb::Conn& c) -> Result<std::vector<NavContribution>> {
    Result<dovrindb::ResultSet> rs =
        c.Query(ctx, "SELECT ext_id, nav_id, label, icon, section, page, position, slot, when_cond FROM extension_nav");
    if (!rs.ok()) return rs.error();
    std::vector<NavContribution> out;
    for (const dovrindb::Row& r : rs->Rows) {
      if (r.size() < 9) continue;
      // The fields do not follow the column order: position is column 6 in the query but comes
      // last here, after slot (7) and when_cond (8). A change to the SELECT list must be matched
      // in these indexes and in the size check above.
      out.push_back(NavContribution{cellText(r[0]), cellText(r[1]), cellText(r[2]), cellText(r[3]), cellText(r[4]),
                                    cellText(r[5]), cellText(r[7]), cellText(r[8]), dovrindb::AsInt64(r[6])});
    }
    return out;
  });
}

Error ExtensionStore::SetExtensionHTTP(const Context& ctx, std::string_view ext_id_in,
                                       const std::vector<std::string>& prefixes) const {
  const std::string ext_id = Trimmed(ext_id_in);
  if (ext_id.empty()) return ErrExtIDRequired;
  const int64_t now = core_.NowMillis();
  // One batch: two installs claiming a prefix at once cannot both hold it,
  // and the one that loses keeps what it had.
  return core_.WithConn(ctx, [&](dovrindb::Conn& c) -> Error {
    Result<dovrindb::ResultSet> rs =
        c.Query(ctx, Format("SELECT xid, x_rev FROM extension_http WHERE ext_id = %s", Lit(ext_id)));
    if (!rs.ok()) return rs.error();
    std::vector<std::string> batch;
    // The deletes go into the batch ahead of the inserts, so a prefix the extension keeps is
    // released before it is claimed again.
    for (const dovrindb::Row& r : rs->Rows) {
      if (r.size() < 2) continue;
      batch.push_back(Format("DELETE FROM extension_http WHERE xid = %s AND x_rev = %d", Lit(cellText(r[0])),
                             dovrindb::AsInt64(r[1])));
    }
    std::set<std::string> seen;
    for (const std::string& p : prefixes) {
      std::string prefix = Trimmed(p);
      // Duplicates are judged after trimming: the list /a, a padded /a and an empty text yields
      // one insert. A repeated insert of the same prefix could fail the whole batch.
      if (prefix.empty() || !seen.insert(prefix).second) continue;
      batch.push_back(Format("INSERT INTO extension_http (ext_id, prefix, updated_at) VALUES (%s, %s, %d)", Lit(ext_id),
                             Lit(prefix), now));
    }
    // Reached when the extension holds no prefixes and claims none, so there is nothing to send.
    if (batch.empty()) return Error();
    // The hook, when set, runs after the old rows are read and before the batch is sent. That is
    // the window in which another install can claim the same prefix, so it must stay between the
    // two.
    if (opts_.claim_race_hook) opts_.claim_race_hook();
    return c.Atomic(ctx, batch);
  });
}

Error ExtensionStore::DeleteExtensionHTTP(const Context& ctx, std::string_view ext_id) const {
  return deleteRows(ctx, "extension_http", ext_id);
}

// Lists the prefixes of all extensions, each paired with its owner, in no set order.
Result<std::vector<HTTPContribution>> ExtensionStore::ListExtensionHTTP(const Context& ctx) const {
  return core_.WithConn(ctx, [&](dovrindb::Conn& c) -> Result<std::vector<HTTPContribution>> {
    Result<dovrindb::ResultSet> rs = c.Query(ctx, "SELECT ext_id, prefix FROM extension_http");
    if (!rs.ok()) return rs.error();
    std::vector<HTTPContribution> out;
    out.reserve(rs->Rows.size());
    for (const dovrindb::Row& r : rs->Rows) {
      if (r.size() >= 2) out.push_back(HTTPContribution{cellText(r[0]), cellText(r[1])});
    }
    return out;
  });
}

}  // namespace quarnel::marketplace
