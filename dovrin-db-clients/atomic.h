// The all-or-nothing batch: "ATOMIC s1; s2; END ATOMIC" (Conn::Atomic sends
// it). Stateless.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace quarnel::dovrindb {

// The batch text, each statement trimmed of white space, then of trailing
// semicolons, then of white space; empty statements dropped. nullopt when
// nothing is left to send.
std::optional<std::string> atomicText(const std::vector<std::string>& stmts);

}  // namespace quarnel::dovrindb
