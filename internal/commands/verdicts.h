// What features above the command queue record when one of their commands
// completes: statements that join the completion's own batch, so that the
// command's status and the feature's verdict commit together or not at all.
// Implemented by the feature, handed to the queue at start-up; its
// implementation must be safe from any thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "commands/store.h"
#include "dovrin-db-clients/dovrindb.h"

namespace quarnel::commands {

class CommandVerdicts {
 public:
  virtual ~CommandVerdicts() = default;
  // Reads on the completion's connection only; nothing for a command that
  // is not the feature's. A read that fails records nothing (logged).
  virtual std::vector<std::string> VerdictStmts(const Context& ctx, dovrindb::Conn& c, bool ok,
                                                std::string_view result, const NodeCommand& cmd) = 0;
};

}  // namespace quarnel::commands
