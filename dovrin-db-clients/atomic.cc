/*
 * Joins the statements into one text, so a batch costs a single Exec, and a batch with nothing in
 * it succeeds without one.
 */
#include "dovrin-db-clients/atomic.h"
#include "base/strings.h"

#include <string_view>

#include "dovrin-db-clients/dovrindb.h"
#include "dovrin-db-clients/literal.h"

namespace quarnel::dovrindb {

std::optional<std::string> atomicText(const std::vector<std::string>& stmts) {
  std::string body;
  for (const std::string& raw : stmts) {
    std::string_view s = TrimSpace(raw);
    while (!s.empty() && s.back() == ';') s.remove_suffix(1);
    s = TrimSpace(s);
    if (s.empty()) continue;
    body += s;
    body += "; ";
  }
  // From {"a;; ", " ; ", "b"} body is now "a; b; ", and the result "ATOMIC a; b; END ATOMIC".
  if (body.empty()) return std::nullopt;
  return "ATOMIC " + body + "END ATOMIC";
}

Error Conn::Atomic(const Context& ctx, const std::vector<std::string>& stmts) {
  std::optional<std::string> text = atomicText(stmts);
  if (!text) return Error();
  return Exec(ctx, *text);
}

}  // namespace quarnel::dovrindb
