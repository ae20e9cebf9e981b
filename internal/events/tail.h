// The event tail: follows the events table on a connection of its own and
// hands each event committed while it follows to a handler (in the engine,
// the in-process Feed). It is a live view: every (re)open starts at the
// newest row, so events committed while it reconnects are not delivered;
// consumers that must see every event read the table by time instead. One
// task runs it; the handler runs on that task and must not block.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "dovrin-db-clients/dovrindb.h"
#include "events/feed.h"

namespace quarnel::store {
class Store;
}

namespace quarnel::events {

// Receives each committed event (ID is the row's xid, At its occurred_at).
using ChangeHandler = std::function<void(const events::Change&)>;
// Receives each progress and failure line, already formatted.
using TailLog = std::function<void(const std::string&)>;
// Opens the tail's own connection: not serialised, not reconnecting.
using TailDialer = std::function<Result<std::unique_ptr<dovrindb::Conn>>(const Context&)>;

// Follows until ctx ends (checked before each event is handed on, so a long
// batch does not hold shutdown up), restarting a failed run after 2, 4, 8, 16, then
// 32 s (never shorter again); returns without a log line once ctx ends.
// Restart delays, the 2 s poll without LISTEN and the 5 s size check go
// through `clock`.
void runEventTail(const Context& ctx, const TailDialer& dial, const ChangeHandler& handler, const TailLog& logf,
                  const TimeSource& clock);

// One run: open at the tip, then drain, check the size and wait, until an
// error or the end of ctx (whose error it returns).
Error tailOnce(const Context& ctx, const TailDialer& dial, const ChangeHandler& handler, const TailLog& logf,
               const TimeSource& clock);

// Follows the events table on a connection of its own to the store's
// database until ctx ends, as runEventTail.
void RunEventTail(store::Store& st, const Context& ctx, const ChangeHandler& handler, const TailLog& logf,
                  const TimeSource& clock);

}  // namespace quarnel::events
