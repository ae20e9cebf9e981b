#include "flags.h"

#include <ostream>
#include <string_view>

namespace quarnel::engine {

namespace {

struct FlagSpec {
  std::string_view name;
  std::string_view help;
  std::string Flags::*field;
  std::string_view defaults;
};

const FlagSpec kFlags[] = {
    {"config", "config file path", &Flags::Config, "quarnel-engine.json"},
    {"listen", "install-wizard listen (used only when no config exists)", &Flags::Listen, "0.0.0.0:8090"},
};

const FlagSpec* findFlag(std::string_view name) {
  for (const auto& f : kFlags) {
    if (f.name == name) return &f;
  }
  return nullptr;
}

std::optional<Flags> refuse(std::ostream& err, int* status, std::string_view problem) {
  err << problem << "\n";
  printFlagUsage(err);
  *status = 2;
  return std::nullopt;
}

}  // namespace

void printFlagUsage(std::ostream& err) {
  err << "Usage: quarnel-engine [flags] [subcommand [argument]]\n";
  for (const auto& f : kFlags) {
    err << "  -" << f.name << " string\n    \t" << f.help << " (default \"" << f.defaults << "\")\n";
  }
}

std::optional<Flags> parseFlags(const std::vector<std::string>& args, std::ostream& err, int* status) {
  Flags flags;
  size_t i = 0;
  while (i < args.size()) {
    std::string_view arg = args[i];
    if (arg.size() < 2 || arg[0] != '-') break;
    ++i;
    if (arg == "--") break;
    std::string_view name = arg.substr(arg.starts_with("--") ? 2 : 1);
    if (name.empty() || name[0] == '-' || name[0] == '=')
      return refuse(err, status, "bad flag syntax: " + std::string(arg));
    std::optional<std::string_view> value;
    if (size_t eq = name.find('='); eq != std::string_view::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
    }
    const FlagSpec* spec = findFlag(name);
    if (spec == nullptr && (name == "h" || name == "help")) {
      printFlagUsage(err);
      *status = 0;
      return std::nullopt;
    }
    if (spec == nullptr) return refuse(err, status, "flag provided but not defined: -" + std::string(name));
    if (!value) {
      if (i >= args.size()) return refuse(err, status, "flag needs an argument: -" + std::string(name));
      value = args[i++];
    }
    flags.*(spec->field) = std::string(*value);
  }
  flags.Args.assign(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
  return flags;
}

}  // namespace quarnel::engine
