// The engine's command line: single- or double-dash flags (value as the next
// argument or after "="), stopping at the first argument that is not a flag;
// what follows is the subcommand and its argument. Stateless.
#pragma once

#include <iosfwd>
#include <optional>
#include <string>
#include <vector>

namespace quarnel::engine {

struct Flags {
  std::string Config = "quarnel-engine.json";
  std::string Listen = "0.0.0.0:8090";
  std::vector<std::string> Args;  // the subcommand first, then its arguments
};

// The flag list with help texts and defaults.
void printFlagUsage(std::ostream& err);

// The flags of `args` (without the program name). On nullopt the process
// ends with `*status`: 0 after the help flag, 2 after a bad flag; the text
// for the operator is already on `err`.
std::optional<Flags> parseFlags(const std::vector<std::string>& args, std::ostream& err, int* status);

}  // namespace quarnel::engine
