/*
 * Fetches reporting settings over HTTP, starts error reporting and contains exceptions escaping
 * wrapped work. A fetched address list goes into cfg and the endpoints together. sentryInit and
 * guard share the current hub: one tags its scope, the other reports with a copy of it.
 */
#include "agent/obs.h"

#include <exception>

#include "agent/logbuf.h"
#include "base/json.h"
#include "obs/obs.h"

namespace quarnel::agent {

namespace {

// Rethrows p to recover its type, so p must be non-null; guard calls this inside a catch, where
// that holds.
std::string panicText(const std::exception_ptr& p) {
  try {
    std::rethrow_exception(p);
  } catch (const std::exception& e) {
    return e.what();
  } catch (const std::string& s) {
    return s;
  } catch (const char* s) {
    return s;
  } catch (...) {
    return "unknown exception";
  }
}

}  // namespace

ReportingConfig fetchReportingConfig(Config& cfg, Endpoints& endpoints, ControlClient& client, const AgentLog& log) {
  const std::string base = endpoints.base();
  Result<http::ClientResponse> resp = client.Get(Context::Background(), base + "/agent/config");
  // Only a transport error moves to another endpoint; an answer such as 503 returns empty texts
  // and keeps the current one.
  if (!resp.ok()) {
    endpoints.failover(base);
    return {};
  }
  if (resp->status != 200) return {};
  controlapi::ReportingConfig answer;
  if (json::Decode(resp->body, answer)) return {};
  // Order counts: the same two addresses swapped are a new list, and its last entry becomes
  // ControlURL.
  if (!answer.ControlURLs.empty() && answer.ControlURLs != cfg.ControlURLs) {
    cfg.ControlURLs = answer.ControlURLs;
    cfg.ControlURL = answer.ControlURLs.back();
    // cfg already holds the new list, so after a failed save the endpoints still switch and an
    // identical answer later skips this block.
    if (Error err = cfg.Save()) {
      Logf(log, "config: save control urls: %v", err);
    } else {
      Logf(log, "control: address list updated: %s", ListText(answer.ControlURLs));
    }
    endpoints.replace(answer.ControlURLs);
  }
  return {answer.SentryDSN, answer.Environment};
}

std::function<void()> sentryInit(std::string_view dsn, std::string_view environment, std::string_view node_id,
                                 std::string_view version, const AgentLog& log,
                                 std::shared_ptr<obs::Transport> transport) {
  // Callers can run the returned flush unconditionally; with reporting off it does nothing.
  if (dsn.empty()) return [] {};
  obs::ClientOptions opts;
  opts.dsn = std::string(dsn);
  opts.environment = std::string(environment);
  opts.release = std::string(version);
  opts.attach_stacktrace = true;
  opts.transport = std::move(transport);
  obs::InitResult r = obs::Init(std::move(opts));
  if (r.err) {
    Logf(log, "sentry init: %v", r.err);
    return [] {};
  }
  obs::CurrentHub().ConfigureScope([&](obs::Scope& s) { s.tags["node"] = std::string(node_id); });
  Logf(log, "quarnel-agent: error reporting enabled (env %q)", environment);
  return r.flush;
}

void guard(std::string_view name, const std::function<void()>& work, const AgentLog& log) {
  try {
    work();
  } catch (...) {
    std::exception_ptr panic = std::current_exception();
    obs::Hub& hub = obs::CurrentHub();
    hub.Recover(panic, hub.CopyScope());
    hub.Flush(obs::kFlushTimeout);
    Logf(log, "recovered panic in %s: %v", name, panicText(panic));
  }
}

}  // namespace quarnel::agent
