// Building statement text from values and reading cells back. Every value
// enters a statement as a literal; identifiers not fixed in the engine pass
// ValidIdent first. Stateless and thread-safe.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "base/error.h"
#include "dovrin-db-clients/dovrindb.h"

namespace quarnel::dovrindb {

// 'text' with every single quote doubled; nothing else changes (the server
// reads a backslash as an ordinary character). A text holding a NUL byte
// keeps it, and the statement path then refuses the whole statement with
// ErrNULInStatement before sending anything.
std::string Lit(std::string_view text);

// '\x' and two lower-case hex digits per byte: '\x01abff'.
std::string BytesLit(std::span<const uint8_t> bytes);
std::string BytesLit(std::string_view bytes);

// Nothing for a name of 1 to 128 characters of [a-z0-9_] not starting with
// an underscore; else "dovrindb: invalid <kind> name <quoted name>".
Error ValidIdent(std::string_view kind, std::string_view name);

// Conversions never fail: what cannot be read gives 0, false or (empty,
// false).
int64_t AsInt64(const Cell& c);
bool AsBool(const Cell& c);
// Bytes of a bytea cell, of a text cell in "\x<hex>" form, or of any other
// text cell as it is; the flag says whether the cell held bytes.
std::pair<Bytes, bool> DecodeBytes(const Cell& c);

}  // namespace quarnel::dovrindb
