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

// A key may be missing, or present with an empty value (readers treat that
// as missing) or with a null one (read as the empty text).
struct Setting {
  std::string value;
  bool found = false;
};

inline const Error ErrNoSealingKey =
    Error::New("store: no sealing key is configured, so secret settings cannot be written or read");

// session_secret, ca_key_pem, server_key_pem and bootstrap_hmac_key.
bool isSecretSetting(std::string_view key);

// "<config>.secret-key": the sealing key lives beside the configuration file
// it belongs to, outside the database.
std::string SealingKeyPath(std::string_view config_path);
// Reads the sealing key, creating it (mode 0600) on first use.
Result<sealed::Key> LoadSealingKey(std::string_view config_path);

inline const Error ErrForeignSealingKey = Error::New("store: the database's secrets are sealed under another key");

// Whether every secret already sealed in the database opens with the sealing
// key of `config_path` (a missing key file opens nothing). An engine pointed
// at an existing installation checks this before it writes its configuration:
// with the wrong key it could not start, and replacing the secrets would
// strand every certificate the old authority signed. The error is
// ErrForeignSealingKey and says which file to copy where. Creates no file.
Error CheckSealingKey(const Context& ctx, dovrindb::Conn& c, std::string_view config_path);

// A failed read is an error, never "missing": callers that create a value
// when none is stored must not replace one they merely failed to read. A
// sealed value that does not open is an error too. `sealing` may be null
// when no secret is read or written through this connection.
Result<Setting> getSetting(const Context& ctx, dovrindb::Conn& c, std::string_view key,
                           const sealed::Key* sealing = nullptr);
// An upsert without event row or revision guard; the later writer wins.
// A secret key's non-empty value is sealed, and refused without a key.
Error setSetting(const Context& ctx, dovrindb::Conn& c, std::string_view key, std::string_view value,
                 const sealed::Key* sealing = nullptr);

}  // namespace quarnel::store
