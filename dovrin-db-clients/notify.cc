/*
 * Subscribes a connection to a channel and waits for notifications with a time limit.
 */
#include "dovrin-db-clients/notify.h"

#include "dovrin-db-clients/literal.h"

namespace quarnel::dovrindb {

Error Conn::Listen(const Context& ctx, std::string_view channel) {
  // The name goes into the statement unquoted, so it must pass as an identifier first.
  if (Error err = ValidIdent("channel", channel)) return err;
  return Exec(ctx, "LISTEN " + std::string(channel));
}

Result<bool> Conn::WaitNotification(const Context& ctx, std::chrono::nanoseconds timeout) {
  // Fixed before the wait starts, on the clock Context uses.
  auto deadline = Context::Clock::now() + std::chrono::duration_cast<Context::Clock::duration>(timeout);
  return awaitNotification(ctx, deadline);
}

}  // namespace quarnel::dovrindb
