// The dialect's parser: a query text becomes its list of elements, or a
// syntax error and nothing (no statement of a refused text runs). Stateless.
#pragma once

#include <string_view>
#include <vector>

#include "dovrin-db-server/sql/ast.h"
#include "dovrin-db-server/sql/errors.h"
#include "dovrin-db-server/sql/lexer.h"

namespace quarnel::dovrindb_server {

// "ATOMIC s1" yields AtomicBegin followed by s1's element.
SqlStatus ParseStatement(const Statement& tokens, std::vector<Element>& out);

SqlStatus ParseQuery(std::string_view sql, std::vector<Element>& out);

// Whether name is an identifier of the dialect: 1 to 128 lower-case letters,
// digits and underscores.
bool ValidName(std::string_view name);

}  // namespace quarnel::dovrindb_server
