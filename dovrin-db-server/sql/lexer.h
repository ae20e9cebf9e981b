// Tokens of the dialect and the split of a query text into statements at the
// semicolons that stand outside quoted text. Stateless.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "dovrin-db-server/engine.h"

namespace quarnel::dovrindb_server {

struct Token {
  enum class Kind { kWord, kNumber, kString, kSymbol };
  Kind kind = Kind::kWord;
  std::string text;  // a word as written, a number's digits, a string's content ('' undone), a symbol
};

using Statement = std::vector<Token>;

// Splits sql into its statements' tokens; empty statements are dropped. A
// lexical fault anywhere refuses the whole text (nothing of it may run).
std::optional<SqlError> Lex(std::string_view sql, std::vector<Statement>& out);

}  // namespace quarnel::dovrindb_server
