// Command-line options written with one or two dashes, the value as the next
// argument or after "=" in the same one; parsing stops at the first argument
// that is not an option (or after "--"). Each program declares its own table.
// Immutable once built; safe from any thread.
#pragma once

#include <iosfwd>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace quarnel {

struct FlagDef {
  std::string name;
  std::string help;
  std::string default_value;
};

struct ParsedFlags {
  std::map<std::string, std::string> values;  // every declared flag, defaults filled in
  std::vector<std::string> args;              // what follows the options
  // The value of a declared flag; empty text for an undeclared name.
  const std::string& Get(const std::string& name) const;
};

class FlagSet {
 public:
  // usage: the first line of the option list ("Usage: prog [flags] ...").
  FlagSet(std::string usage, std::vector<FlagDef> defs);

  // The usage line, then each flag with its help text and default.
  void PrintUsage(std::ostream& out) const;

  // On nullopt the program ends with *status: 0 after "h" or "help" (the
  // option list printed), 2 after an unknown option, a missing value or bad
  // syntax (the problem and the option list printed); all on err.
  std::optional<ParsedFlags> Parse(const std::vector<std::string>& args, std::ostream& err, int* status) const;

 private:
  const FlagDef* Find(const std::string& name) const;

  std::string usage_;
  std::vector<FlagDef> defs_;
};

}  // namespace quarnel
