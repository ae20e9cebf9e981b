/*
 * Forwards log records and caught panics to an error-reporting client bound to the process-wide
 * hub. Init binds that client or clears it, and both Handle and ReportPanic look at the hub at the
 * time of the call, so a later Init changes what existing loggers report to. Per-report details
 * are set on a copied scope, which keeps them off the shared one.
 */
#include "obs/obs.h"

#include <chrono>

#include "base/format.h"

namespace quarnel::obs {

namespace {

// Keeps numbers and booleans as JSON types, while durations and times become formatted text. A
// boolean is stored in the integer field, so it is compared with 0 here.
nlohmann::ordered_json PlainValue(const log::Value& v) {
  using Kind = log::Value::Kind;
  switch (v.kind) {
    case Kind::kText:
    case Kind::kError:
      return v.text;
    case Kind::kInt:
      return v.i;
    case Kind::kUint:
      return v.u;
    case Kind::kDouble:
      return v.d;
    case Kind::kBool:
      return v.i != 0;
    case Kind::kDuration:
      return FormatDuration(std::chrono::nanoseconds(v.i));
    case Kind::kTime:
      return FormatTimestamp(v.i);
  }
  return v.String();
}

}  // namespace

std::shared_ptr<const log::Logger> LoggerForLevel(std::string_view log_level,
                                                  std::shared_ptr<const log::Logger> current,
                                                  log::TextHandler::Sink sink) {
  log::Level level;
  // The order of the tests matters: level has no initial value and is read only after ParseLevel
  // has succeeded.
  if (!log::ParseLevel(log_level, level) || level == log::Level::kInfo) return current;
  return std::make_shared<const log::Logger>(std::make_shared<log::TextHandler>(level, std::move(sink)));
}

InitResult Init(std::string_view dsn, std::string_view environment, std::string_view release) {
  ClientOptions opts;
  opts.dsn = std::string(dsn);
  opts.environment = std::string(environment);
  opts.release = std::string(release);
  return Init(std::move(opts));
}

InitResult Init(ClientOptions opts) {
  // Starts with a flush that does nothing, so callers can run r.flush on the error path and with
  // reporting off.
  InitResult r{[] {}, Error()};
  if (opts.dsn.empty()) {
    CurrentHub().BindClient(nullptr);
    return r;
  }
  // Set after the caller's options arrive, so a false passed in has no effect.
  opts.attach_stacktrace = true;
  Result<std::shared_ptr<Client>> client = Client::New(std::move(opts));
  if (!client) {
    CurrentHub().BindClient(nullptr);
    r.err = client.error();
    return r;
  }
  CurrentHub().BindClient(*client);
  // The lambda shares ownership of the client, so the flush still works after a later Init has
  // bound another one.
  r.flush = [c = *client] { c->Flush(kFlushTimeout); };
  return r;
}

Error sentryHandler::Handle(const log::Record& record) {
  if (record.level >= log::Level::kWarn) {
    Hub& hub = CurrentHub();
    if (hub.client()) {
      nlohmann::ordered_json attrs = nlohmann::ordered_json::object();
      for (const log::Attr& a : record.attrs)
        attrs[a.key] = PlainValue(a.value);  // a repeated key keeps its last value
      // Level and context go on a copy; set on the hub's own scope they would show up in later
      // reports.
      Scope scope = hub.CopyScope();
      scope.SetLevel(record.level >= log::Level::kError ? Level::kError : Level::kWarning);
      if (!attrs.empty()) scope.SetContext("log", std::move(attrs));
      hub.CaptureMessage(record.message, scope, "log");
    }
  }
  return inner->Handle(record);
}

std::shared_ptr<const log::Logger> WithReporting(const std::shared_ptr<const log::Logger>& logger) {
  return std::make_shared<const log::Logger>(std::make_shared<sentryHandler>(logger->handler()));
}

void ReportPanic(const RequestInfo& request, std::exception_ptr panic, bool wait) {
  Hub hub = CurrentHub().Clone();
  if (!hub.client()) return;
  Scope scope = hub.CopyScope();
  scope.SetRequest(request);
  hub.Recover(panic, scope);
  if (wait) hub.Flush(kFlushTimeout);
}

void ReportPanic(const http::Request& request, std::exception_ptr panic) {
  // Checked before RequestInfoOf so that no headers are copied when reporting is off.
  if (!CurrentHub().client()) return;
  ReportPanic(RequestInfoOf(request), std::move(panic), !request.OnIOThread());
}

RequestInfo RequestInfoOf(const http::Request& r) {
  RequestInfo info;
  info.method = std::string(r.Method());
  info.url = std::string(r.IsTLS() ? "https://" : "http://");
  info.url += r.Host();
  info.url += r.EscapedPath();
  info.query = std::string(r.RawQuery());
  for (const auto& f : r.Header()) info.headers.emplace_back(f.name, f.value);
  info.remote_addr = std::string(r.RemoteAddr());
  return info;
}

}  // namespace quarnel::obs
