/*
 * Turns the command line into an exit status by way of one of three roads. After the flags are
 * parsed and the process-wide logger is installed, a non-empty first argument goes to a
 * subcommand, a missing configuration file to the wizard, and the rest to console mode.
 * Subcommands come first, so that one run before installation gets a message and does not start
 * the wizard.
 */
#include "engine.h"

#include <sys/stat.h>

#include <cerrno>
#include <memory>
#include <ostream>

#include "base/format.h"
#include "config/config.h"
#include "console.h"
#include "flags.h"
#include "subcommands.h"

namespace quarnel::engine {

const std::map<std::string, Subcommand>& subcommands() {
  // The usage text in runSubcommand spells these names by hand, so a new entry must be added there
  // as well.
  static const std::map<std::string, Subcommand> table = {
      {"migrate", runMigrate},        {"migrate-status", printMigrateStatus}, {"reset-password", runResetPassword},
      {"job-runtime", runJobRuntime}, {"job-definition", runJobDefinition},
  };
  return table;
}

namespace {

// Only a path that does not exist starts the wizard; anything else there,
// even an unreadable file, is a configuration for console mode to load.
bool needsSetup(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) != 0 && errno == ENOENT;
}

}  // namespace

int runSubcommand(const std::vector<std::string>& args, const std::string& config_path, const log::Logger& logger,
                  Terminal term) {
  auto cfg = config::Load(config_path);
  if (!cfg.ok()) {
    logger.Error("config", {{"err", cfg.error()}});
    return 1;
  }
  // A missing file loads as an empty configuration, so this also answers for a path that does not
  // exist.
  if (cfg->Engine.Addr.empty()) {
    term.err << Format("no database configured in %s — run the engine with no arguments to install first\n",
                       config_path);
    return 1;
  }
  // Needs at least one argument; runEngine calls in only with a non-empty first one.
  const std::string& name = args.front();
  auto it = subcommands().find(name);
  if (it == subcommands().end()) {
    term.err << Format(
        "unknown command %q (want: migrate, migrate-status, reset-password <username>, job-runtime <local>, "
        "job-definition <1|2>)\n",
        name);
    return 2;
  }
  SubcommandEnv env{.config_path = config_path,
                    .cfg = *cfg,
                    .args = std::vector<std::string>(args.begin() + 1, args.end()),
                    .logger = logger,
                    .term = term};
  if (Error err = it->second(env)) {
    logger.Error(name, {{"err", err}});
    return 1;
  }
  return 0;
}

int runEngine(const std::vector<std::string>& args, const Servers& servers, Terminal term) {
  int status = 0;
  auto flags = parseFlags(args, term.err, &status);
  if (!flags) return status;

  auto logger = std::make_shared<const log::Logger>(std::make_shared<log::TextHandler>(log::Level::kInfo));
  log::SetDefault(logger);

  // An empty first argument counts as no subcommand and falls through to the wizard or the
  // console.
  if (!flags->Args.empty() && !flags->Args.front().empty()) {
    return runSubcommand(flags->Args, flags->Config, *logger, term);
  }
  if (needsSetup(flags->Config)) {
    if (!servers.InstallWizard) {
      logger->Error("install wizard", {{"err", "this binary has no install wizard"}});
      return 1;
    }
    return servers.InstallWizard(flags->Config, flags->Listen, *logger);
  }
  if (!servers.Console) {
    logger->Error("service stopped", {{"err", "this binary has no console mode"}});
    return 1;
  }
  if (Error err = servers.Console(flags->Config, *logger, term)) {
    if (Is(err, ErrStartupReported)) return 1;
    logger->Error("service stopped", {{"err", err}});
    return 1;
  }
  return 0;
}

}  // namespace quarnel::engine
