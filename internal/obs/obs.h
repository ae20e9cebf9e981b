// The engine's logging set-up and error reporting: the logger for the
// `log_level` setting, Init of the process-wide reporting hub, the log
// handler that forwards warnings and errors, and the report of a panic
// caught by a request layer. Thread-safe; Init runs during start-up.
#pragma once

#include <chrono>
#include <exception>
#include <functional>
#include <memory>
#include <string_view>

#include "base/error.h"
#include "base/log.h"
#include "http/server.h"
#include "obs/client.h"
#include "obs/event.h"

namespace quarnel::obs {

// How long a flush at shutdown and a panic report wait for delivery.
inline constexpr std::chrono::milliseconds kFlushTimeout{2000};

// The logger to install for a `log_level` value: a new text logger at that
// level (writing to sink, or standard error) when the value names a level
// other than info; otherwise, unparsable values included, current itself.
std::shared_ptr<const log::Logger> LoggerForLevel(std::string_view log_level,
                                                  std::shared_ptr<const log::Logger> current,
                                                  log::TextHandler::Sink sink = nullptr);

struct InitResult {
  std::function<void()> flush;  // never empty
  Error err;
};

// Starts error reporting on the process-wide hub. An empty DSN turns it off
// and is no error; an unusable one fails and leaves it off. The flush waits
// at most kFlushTimeout for queued events.
InitResult Init(std::string_view dsn, std::string_view environment, std::string_view release);
// The same with every client option (stack traces are always attached).
InitResult Init(ClientOptions opts);

// A log handler that also reports records of level warn and above to the
// process-wide hub, each in a scope of its own, then writes them through
// inner. Reporting never blocks the line beyond queueing the event.
class sentryHandler final : public log::Handler {
 public:
  explicit sentryHandler(std::shared_ptr<log::Handler> inner) : inner(std::move(inner)) {}
  bool Enabled(log::Level level) const override { return inner->Enabled(level); }
  Error Handle(const log::Record& record) override;

  std::shared_ptr<log::Handler> inner;
};

// logger with its handler wrapped in sentryHandler.
std::shared_ptr<const log::Logger> WithReporting(const std::shared_ptr<const log::Logger>& logger);

// Reports an exception that unwound a console request and waits at most
// kFlushTimeout for it to leave (unless !wait); returns at once with
// reporting off. The request is scrubbed before it is queued.
void ReportPanic(const RequestInfo& request, std::exception_ptr panic, bool wait = true);
// A handler on the connection's I/O thread only queues the report: waiting
// there would hold up every connection of the thread, and the sender thread
// delivers it anyway.
void ReportPanic(const http::Request& request, std::exception_ptr panic);

// What a report may tell about a request: method, URL, query, headers and
// the client's address (ScrubRequest still applies).
RequestInfo RequestInfoOf(const http::Request& r);

}  // namespace quarnel::obs
