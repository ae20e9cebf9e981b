// Instance-wide settings and the engine's generated secrets: one text value
// per key in the table `settings`. The secret-bearing keys are sealed under a
// key file kept beside the configuration file, so the database alone never
// holds them in the clear. Stateless; safe from any thread.
#pragma once

#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/sealed.h"
#include "dovrin-db-clients/dovrindb.h"

namespace quarnel::store {

class Store;

// A key may be missing, or present with an empty value (readers treat that
// as missing) or with a null one (read as the empty text).
struct Setting {
  std::string value;
  bool found = false;
};

inline const Error ErrNoSealingKey = Error::New(
    "store: no sealing key is configured, so secret settings cannot be written or read", ErrorKind::kInternal);

// session_secret, ca_key_pem, server_key_pem and bootstrap_hmac_key.
bool isSecretSetting(std::string_view key);

// "<config>.secret-key": the sealing key lives beside the configuration file
// it belongs to, outside the database.
std::string SealingKeyPath(std::string_view config_path);
// Reads the sealing key, creating it (mode 0600) on first use.
Result<sealed::Key> LoadSealingKey(std::string_view config_path);

inline const Error ErrForeignSealingKey =
    Error::New("store: the database's secrets are sealed under another key", ErrorKind::kConflict);

// The settings operations on one of the store's connections, with its
// sealing key. A failed read is an error, never "missing".
Result<Setting> GetSetting(Store& st, const Context& ctx, std::string_view key);
Error SetSetting(Store& st, const Context& ctx, std::string_view key, std::string_view value);
// settingOrInsert (conn_ops.h): value only when the key holds nothing.
Result<std::string> SettingOrInsert(Store& st, const Context& ctx, std::string_view key, std::string_view value);
// Whether the database's sealed secrets open with the sealing key beside
// `config_path` (LoadSealingKey); ErrForeignSealingKey if not.
Error CheckSealingKey(Store& st, const Context& ctx, std::string_view config_path);

}  // namespace quarnel::store
