/*
 * Walks the query text once with an index, picking a branch by the character it stands on. Each
 * branch moves the index past what it consumed and, unless that was space, a comment or a
 * semicolon, adds a token to the statement being built. A semicolon or the end of the text hands
 * that statement over, and a malformed piece ends the walk at once with a syntax error.
 */
#include "dovrin-db-server/sql/lexer.h"

#include "dovrin-db-server/sql/errors.h"

namespace quarnel::dovrindb_server {
namespace {

// Plain ASCII ranges, independent of the locale. A byte of a non-ASCII character matches none of
// these tests, so outside quotes and comments it ends up as an unexpected character.
bool IsWordStart(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsWordChar(char c) { return IsWordStart(c) || IsDigit(c); }
bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

}  // namespace

// On an error, out may still hold the statements finished before the fault, so check the status
// before using it.
std::optional<SqlError> Lex(std::string_view sql, std::vector<Statement>& out) {
  out.clear();
  Statement cur;
  size_t i = 0;
  const size_t n = sql.size();
  while (i < n) {
    char c = sql[i];
    if (IsSpace(c)) {
      ++i;
    } else if (c == '-' && i + 1 < n && sql[i + 1] == '-') {
      while (i < n && sql[i] != '\n') ++i;
    } else if (c == ';') {
      if (!cur.empty()) out.push_back(std::move(cur));
      // A moved-from vector has no guaranteed content, so it is emptied before the next statement
      // starts.
      cur.clear();
      ++i;
    } else if (c == '\'') {
      // '' is the only escape; a backslash is an ordinary character.
      std::string text;
      ++i;
      bool closed = false;
      while (i < n) {
        // Semicolons and dashes reach this loop as ordinary content. For 'a;''b' the text becomes
        // a;'b.
        if (sql[i] == '\'') {
          if (i + 1 < n && sql[i + 1] == '\'') {
            text.push_back('\'');
            i += 2;
            continue;
          }
          ++i;
          closed = true;
          break;
        }
        text.push_back(sql[i++]);
      }
      if (!closed) return SyntaxError("unterminated quoted text");
      cur.push_back({Token::Kind::kString, std::move(text)});
    } else if (c == '"') {
      return SyntaxError("quoted identifiers are not supported");
    } else if (IsWordStart(c)) {
      size_t start = i;
      while (i < n && IsWordChar(sql[i])) ++i;
      cur.push_back({Token::Kind::kWord, std::string(sql.substr(start, i - start))});
    } else if (IsDigit(c)) {
      size_t start = i;
      while (i < n && IsDigit(sql[i])) ++i;
      if (i < n && sql[i] == '.') {
        ++i;
        while (i < n && IsDigit(sql[i])) ++i;
      }
      if (i < n && (sql[i] == 'e' || sql[i] == 'E')) {
        // The exponent counts only if a digit follows the optional sign, so the position of the e
        // is kept for stepping back.
        size_t save = i++;
        if (i < n && (sql[i] == '+' || sql[i] == '-')) ++i;
        if (i < n && IsDigit(sql[i])) {
          while (i < n && IsDigit(sql[i])) ++i;
        } else {
          // Back on the e, 2e becomes a word because only digits precede it, while 1.5e is refused
          // as malformed.
          i = save;
        }
      }
      if (i < n && IsWordChar(sql[i])) {
        // Names may begin with a digit ("2fa"); a number may not run into letters.
        if (sql.substr(start, i - start).find_first_not_of("0123456789") != std::string_view::npos) {
          return SyntaxError("malformed number");
        }
        while (i < n && IsWordChar(sql[i])) ++i;
        cur.push_back({Token::Kind::kWord, std::string(sql.substr(start, i - start))});
        continue;
      }
      cur.push_back({Token::Kind::kNumber, std::string(sql.substr(start, i - start))});
    } else if (c == '<' || c == '>' || c == '!') {
      std::string sym(1, c);
      // Takes the longer symbol first, so <= is one token and not < followed by =.
      if (i + 1 < n && (sql[i + 1] == '=' || (c == '<' && sql[i + 1] == '>'))) sym.push_back(sql[i + 1]);
      if (sym == "!") return SyntaxError("unexpected character");
      i += sym.size();
      cur.push_back({Token::Kind::kSymbol, std::move(sym)});
    } else if (c == '(' || c == ')' || c == ',' || c == '*' || c == '=' || c == '-') {
      cur.push_back({Token::Kind::kSymbol, std::string(1, c)});
      ++i;
    } else {
      return SyntaxError("unexpected character");
    }
  }
  if (!cur.empty()) out.push_back(std::move(cur));
  return std::nullopt;
}

}  // namespace quarnel::dovrindb_server
