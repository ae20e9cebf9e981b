// "migrate" and "migrate-status": the only subcommands that reach a database
// whose schema differs from the build's, since they connect without Open.
#include <ostream>

#include "base/context.h"
#include "base/format.h"
#include "store/migrations.h"
#include "subcommands.h"

namespace quarnel::engine {

namespace {

// Zeros are added only up to four digits: 7 becomes 0007, while 12345 stays as it is.
std::string padded(int64_t revision) {
  std::string digits = std::to_string(revision);
  if (digits.size() < 4) digits.insert(0, 4 - digits.size(), '0');
  return digits;
}

}  // namespace

// Needs only the logger and the engine configuration; success is logged rather than written to the
// terminal, unlike the status report below.
Error runMigrate(const SubcommandEnv& env) {
  if (Error err = store::Migrate(Context::Background(), env.logger, env.cfg.Engine)) return err;
  env.logger.Info("database is up to date");
  return Error();
}

Error printMigrateStatus(const SubcommandEnv& env) {
  auto status = store::Status(Context::Background(), env.cfg.Engine);
  if (!status.ok()) return status.error();
  // Both lookups come before the first output, so a failure in either returns its error without
  // half a report on the terminal.
  auto required = store::RequiredVersion();
  if (!required.ok()) return required.error();
  std::ostream& out = env.term.out;
  out << Format("database schema: %d\nthis binary:     %d\n", status->Current, *required);
  // The pending list decides the verdict, not a comparison of the two numbers printed above.
  if (status->Pending.empty()) {
    out << "up to date\n";
    return Error();
  }
  out << Format("\n%d pending migration(s) — run 'migrate' to apply:\n", status->Pending.size());
  for (const auto& m : status->Pending) out << "  " << padded(m.Revision) << "_" << m.Script << "\n";
  return Error();
}

}  // namespace quarnel::engine
