// Store operations on a bare connection, for the few callers that hold one
// legitimately: before a Store exists (installing, migrating, the install
// wizard) and tests that look into a database. Everything else goes through
// a Store. Stateless.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/sealed.h"
#include "dovrin-db-clients/dovrindb.h"
#include "store/settings.h"

namespace quarnel::store {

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

// Stores value only while the key holds nothing (no row, or the empty
// text) and returns what the key holds afterwards: value, or what another
// writer stored first, so two first uses end with one value.
Result<std::string> settingOrInsert(const Context& ctx, dovrindb::Conn& c, std::string_view key, std::string_view value,
                                    const sealed::Key* sealing = nullptr);

}  // namespace quarnel::store
