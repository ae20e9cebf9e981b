// Console mode: the long-running engine. serveConsole settles the
// configuration, the database, the seeded settings and the start-up secrets,
// builds the engine's services in their phases (EngineServices), serves
// until shutdown, stops the services in reverse and returns what the
// shutdown returned. Runs on the main thread.
#pragma once

#include <string>

#include "base/context.h"
#include "base/error.h"
#include "base/log.h"
#include "engine.h"
#include "store/store.h"

namespace quarnel::engine {

// A start-up step failed and has already told the operator; the process
// ends with status 1 and nothing more is logged.
inline const Error ErrStartupReported = Error::New("engine: start-up failed (reported)");

Error serveConsole(const std::string& config_path, const log::Logger& logger, Terminal term);

// The stored setting when it is non-empty; otherwise the file's value,
// trimmed, which is stored when not empty. A failed read never replaces
// what may be stored: the file's value is used for this run only.
std::string settingOrSeed(const Context& ctx, store::Store& st, const std::string& key, const std::string& file_value);

// What the operator reads when the database's schema is not the build's.
void printSchemaGuidance(std::ostream& err, const std::string& config_path, int64_t current, int64_t required);

}  // namespace quarnel::engine
