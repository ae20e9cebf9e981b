// The maintenance subcommands, each in its own file, and the table that
// runSubcommand dispatches on. Each runs on the calling thread and closes
// what it opened before returning.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/log.h"
#include "base/random.h"
#include "config/config.h"
#include "engine.h"

namespace quarnel::engine {

struct SubcommandEnv {
  std::string config_path;
  config::Config cfg;
  std::vector<std::string> args;  // after the subcommand's name
  const log::Logger& logger;
  Terminal term;
};

using Subcommand = Error (*)(const SubcommandEnv& env);

Error runMigrate(const SubcommandEnv& env);
Error printMigrateStatus(const SubcommandEnv& env);
Error runResetPassword(const SubcommandEnv& env);
Error runJobRuntime(const SubcommandEnv& env);
Error runJobDefinition(const SubcommandEnv& env);

inline constexpr size_t kPasswordLength = 16;
// kPasswordLength characters of the 54-character alphabet without i, l, o,
// I, L, O, 0 and 1, each equally likely.
Error genPassword(RandomSource& random, std::string& password);

const std::map<std::string, Subcommand>& subcommands();

}  // namespace quarnel::engine
