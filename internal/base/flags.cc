/*
 * Turns an argument list into a map of flag values, driven by a fixed table of definitions. Parse
 * first fills the map with the defaults, then overwrites entries as it reads options from left to
 * right, and finally copies the remaining arguments. When it stops early it has written the option
 * list through PrintUsage and set the status.
 */
#include "base/flags.h"

#include <ostream>
#include <string_view>

namespace quarnel {

const std::string& ParsedFlags::Get(const std::string& name) const {
  // The result is a reference, so a miss needs a string that outlives the call.
  static const std::string kNone;
  auto it = values.find(name);
  return it == values.end() ? kNone : it->second;
}

FlagSet::FlagSet(std::string usage, std::vector<FlagDef> defs) : usage_(std::move(usage)), defs_(std::move(defs)) {}

const FlagDef* FlagSet::Find(const std::string& name) const {
  for (const auto& f : defs_) {
    if (f.name == name) return &f;
  }
  return nullptr;
}

void FlagSet::PrintUsage(std::ostream& out) const {
  out << usage_ << "\n";
  for (const auto& f : defs_) {
    out << "  -" << f.name << " string\n    \t" << f.help << " (default \"" << f.default_value << "\")\n";
  }
}

std::optional<ParsedFlags> FlagSet::Parse(const std::vector<std::string>& args, std::ostream& err, int* status) const {
  auto refuse = [&](const std::string& problem) -> std::optional<ParsedFlags> {
    err << problem << "\n";
    PrintUsage(err);
    *status = 2;
    return std::nullopt;
  };
  ParsedFlags out;
  for (const auto& f : defs_) out.values[f.name] = f.default_value;
  size_t i = 0;
  while (i < args.size()) {
    std::string_view arg = args[i];
    // A lone "-" or an empty argument ends the options too, and stays in args.
    if (arg.size() < 2 || arg[0] != '-') break;
    // Stepping first drops a "--" terminator from the remaining arguments.
    ++i;
    if (arg == "--") break;
    std::string_view name = arg.substr(arg.starts_with("--") ? 2 : 1);
    if (name.empty() || name[0] == '-' || name[0] == '=') return refuse("bad flag syntax: " + std::string(arg));
    std::optional<std::string_view> value;
    // The first "=" splits, so "-a=b=c" gives the value "b=c".
    if (size_t eq = name.find('='); eq != std::string_view::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
    }
    // The table is searched before the built-in help names, so a program can declare its own "h"
    // or "help".
    const FlagDef* def = Find(std::string(name));
    if (def == nullptr && (name == "h" || name == "help")) {
      PrintUsage(err);
      *status = 0;
      return std::nullopt;
    }
    if (def == nullptr) return refuse("flag provided but not defined: -" + std::string(name));
    if (!value) {
      if (i >= args.size()) return refuse("flag needs an argument: -" + std::string(name));
      value = args[i++];
    }
    out.values[def->name] = std::string(*value);
  }
  out.args.assign(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
  return out;
}

}  // namespace quarnel
