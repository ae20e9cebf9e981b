/*
 * Declares the two flags in one table and leaves the reading and the operator's texts to the base
 * parser; parseFlags only copies the result into Flags.
 */
#include "flags.h"

#include "base/flags.h"

namespace quarnel::engine {

namespace {

const FlagSet& engineFlags() {
  static const FlagSet set("Usage: quarnel-engine [flags] [subcommand [argument]]",
                           {
                               {"config", "config file path", "quarnel-engine.json"},
                               {"listen", "install-wizard listen (used only when no config exists)", "0.0.0.0:8090"},
                           });
  return set;
}

}  // namespace

void printFlagUsage(std::ostream& err) { engineFlags().PrintUsage(err); }

std::optional<Flags> parseFlags(const std::vector<std::string>& args, std::ostream& err, int* status) {
  std::optional<ParsedFlags> parsed = engineFlags().Parse(args, err, status);
  if (!parsed) return std::nullopt;
  Flags flags;
  // Both fields are overwritten on success, so the defaults in the table apply here and those in
  // the struct must be kept equal.
  flags.Config = parsed->Get("config");
  flags.Listen = parsed->Get("listen");
  flags.Args = std::move(parsed->args);
  return flags;
}

}  // namespace quarnel::engine
