#include "store/settings.h"

#include <array>
#include <filesystem>
#include <optional>
#include <variant>

#include "base/format.h"
#include "dovrin-db-clients/literal.h"
#include "store/cells.h"
#include "store/conn_ops.h"
#include "store/events.h"
#include "store/store.h"

namespace quarnel::store {

namespace {
constexpr std::array<std::string_view, 4> kSecrets = {"session_secret", "ca_key_pem", "server_key_pem",
                                                      "bootstrap_hmac_key"};
}  // namespace

bool isSecretSetting(std::string_view key) {
  for (std::string_view s : kSecrets) {
    if (key == s) return true;
  }
  return false;
}

std::string SealingKeyPath(std::string_view config_path) { return std::string(config_path) + ".secret-key"; }

Result<sealed::Key> LoadSealingKey(std::string_view config_path) {
  return sealed::Key::LoadOrCreate(SealingKeyPath(config_path));
}

Error CheckSealingKey(const Context& ctx, dovrindb::Conn& c, std::string_view config_path) {
  const std::string path = SealingKeyPath(config_path);
  std::optional<sealed::Key> key;
  std::error_code ec;
  if (std::filesystem::exists(path, ec)) {
    Result<sealed::Key> loaded = sealed::Key::LoadOrCreate(path);
    if (!loaded.ok()) return loaded.error();
    key = std::move(*loaded);
  } else if (ec) {
    return Errorf("store: check sealing key %s: %s", path, ec.message());
  }
  for (std::string_view name : kSecrets) {
    Result<dovrindb::ResultSet> rs = c.Query(ctx, "SELECT sval FROM settings WHERE skey = " + dovrindb::Lit(name));
    if (!rs.ok()) return Errorf("store: read setting %s: %w", name, rs.error());
    if (rs->Rows.empty() || rs->Rows[0].empty()) continue;
    const std::string* text = std::get_if<std::string>(&rs->Rows[0][0]);
    if (text == nullptr || !sealed::IsSealed(*text)) continue;
    if (key && key->Open(*text, name).ok()) continue;
    return Errorf(
        "%w: copy the sealing key of the engine that installed it (the file ending in .secret-key beside its "
        "configuration) to %s, then try again",
        ErrForeignSealingKey, path);
  }
  return {};
}

Result<Setting> getSetting(const Context& ctx, dovrindb::Conn& c, std::string_view key, const sealed::Key* sealing) {
  Result<dovrindb::ResultSet> rs = c.Query(ctx, "SELECT sval FROM settings WHERE skey = " + dovrindb::Lit(key));
  if (!rs.ok()) return Errorf("store: read setting %s: %w", key, rs.error());
  if (rs->Rows.empty() || rs->Rows[0].empty()) return Setting{};
  const std::string* text = std::get_if<std::string>(&rs->Rows[0][0]);
  if (text == nullptr) return Setting{"", true};
  // A secret stored in the clear by an older build still reads.
  if (!isSecretSetting(key) || !sealed::IsSealed(*text)) return Setting{*text, true};
  if (sealing == nullptr) return Errorf("%w (setting %s)", ErrNoSealingKey, key);
  Result<std::string> plain = sealing->Open(*text, key);
  if (!plain.ok()) return Errorf("store: read setting %s: %w", key, plain.error());
  return Setting{std::move(*plain), true};
}

namespace {

// The text a setting's row holds for value: sealed for a secret key.
Result<std::string> storedForm(std::string_view key, std::string_view value, const sealed::Key* sealing) {
  // Clearing a secret writes the empty text, which holds nothing to protect.
  if (!isSecretSetting(key) || value.empty()) return std::string(value);
  if (sealing == nullptr) return Errorf("%w (setting %s)", ErrNoSealingKey, key);
  Result<std::string> sealed = sealing->Seal(value, key);
  if (!sealed.ok()) return Errorf("store: write setting %s: %w", key, sealed.error());
  return std::move(*sealed);
}

}  // namespace

Error setSetting(const Context& ctx, dovrindb::Conn& c, std::string_view key, std::string_view value,
                 const sealed::Key* sealing) {
  Result<std::string> stored = storedForm(key, value, sealing);
  if (!stored.ok()) return stored.error();
  std::string lit = dovrindb::Lit(*stored);
  return c.Exec(ctx, "INSERT INTO settings (skey, sval) VALUES (" + dovrindb::Lit(key) + ", " + lit +
                         ") ON CONFLICT (skey) DO UPDATE SET sval = " + lit);
}

Result<std::string> settingOrInsert(const Context& ctx, dovrindb::Conn& c, std::string_view key, std::string_view value,
                                    const sealed::Key* sealing) {
  Result<std::string> stored = storedForm(key, value, sealing);
  if (!stored.ok()) return stored.error();
  const std::string where = " WHERE skey = " + dovrindb::Lit(key);
  for (int i = 0; i < kRaceTries; ++i) {
    Result<dovrindb::ResultSet> rs = c.Query(ctx, "SELECT xid, x_rev, sval FROM settings" + where);
    if (!rs.ok()) return Errorf("store: read setting %s: %w", key, rs.error());
    Error err;
    if (rs->Rows.empty() || rs->Rows[0].size() < 3) {
      err = c.Atomic(ctx, {"INSERT INTO settings (skey, sval) VALUES (" + dovrindb::Lit(key) + ", " +
                           dovrindb::Lit(*stored) + ")"});
    } else if (!cellText(rs->Rows[0][2]).empty()) {
      Result<Setting> held = getSetting(ctx, c, key, sealing);
      if (!held.ok()) return held.error();
      return std::move(held->value);
    } else {
      // Guarded, so that of two first uses only one replaces the empty text.
      err = c.Atomic(ctx, {Format("UPDATE settings SET sval = %s WHERE xid = %s AND x_rev = %d", dovrindb::Lit(*stored),
                                  dovrindb::Lit(cellText(rs->Rows[0][0])), dovrindb::AsInt64(rs->Rows[0][1]))});
    }
    if (!err) return std::string(value);
    if (!lostRace(err)) return Errorf("store: write setting %s: %w", key, err);
  }
  return ErrTooManyRaces;
}

Result<std::string> SettingOrInsert(Store& st, const Context& ctx, std::string_view key, std::string_view value) {
  return st.WithConn(ctx, [&](dovrindb::Conn& c) { return settingOrInsert(ctx, c, key, value, st.Sealing()); });
}

Result<Setting> GetSetting(Store& st, const Context& ctx, std::string_view key) {
  return st.WithConn(ctx, [&](dovrindb::Conn& c) { return getSetting(ctx, c, key, st.Sealing()); });
}

Error SetSetting(Store& st, const Context& ctx, std::string_view key, std::string_view value) {
  return st.WithConn(ctx, [&](dovrindb::Conn& c) { return setSetting(ctx, c, key, value, st.Sealing()); });
}

Error CheckSealingKey(Store& st, const Context& ctx, std::string_view config_path) {
  return st.WithConn(ctx, [&](dovrindb::Conn& c) { return CheckSealingKey(ctx, c, config_path); });
}

}  // namespace quarnel::store
