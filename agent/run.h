// The daemon mode: start-up in its fixed order, the report round trip every
// 30 s and the refresh of reporting configuration and certificate every 12 h,
// all on one task, until SIGINT or SIGTERM. Reporter keeps the state between
// reports (log cursor, highest desired generation) and is used by that one
// task only.
#pragma once

#include <chrono>
#include <functional>
#include <string>

#include "agent/config.h"
#include "agent/enroll.h"
#include "agent/health.h"
#include "agent/logbuf.h"
#include "base/channel.h"
#include "base/time_source.h"
#include "http/client.h"

namespace quarnel::agent {

inline const Error ErrControlURLRequired = Error::New("agent: control_url is required to report");
inline constexpr std::chrono::seconds kReportInterval{30};
inline constexpr std::chrono::hours kRefreshInterval{12};
inline constexpr std::chrono::seconds kShutdownGrace{20};

class Reporter {
 public:
  Reporter(Endpoints& endpoints, ControlClient& client, LogBuffer& ring, Channel<int>& wake,
           std::function<Report()> collect, AgentLog log);

  // One report: collected, sent with the log lines after the cursor; the
  // cursor moves only when the engine answers 200, and a desired generation
  // above any seen wakes the reconcile loop.
  void sendReport();

  int64_t cursor() const { return cursor_; }

 private:
  Endpoints& endpoints_;
  ControlClient& client_;
  LogBuffer& ring_;
  Channel<int>& wake_;
  const std::function<Report()> collect_;
  const AgentLog log_;
  int64_t cursor_ = 0;
  int64_t highest_ = 0;
};

// What tests and benchmarks may change about the daemon; production runs
// with the defaults.
struct RunKnobs {
  // The wall clock of enrolment, renewal and the health report.
  const TimeSource* clock = &SystemTime();
  std::chrono::milliseconds report_interval = kReportInterval;
  // How long a command or step under way may go on after SIGTERM: well
  // inside the service manager's stop timeout.
  std::chrono::milliseconds shutdown_grace = kShutdownGrace;
  // What the health report reads as "/"; empty: "/".
  std::string health_root;
};

// Returns only on a start-up failure or, without error, after a shutdown
// signal.
Error run(Config& cfg, const RunKnobs& knobs = {});

}  // namespace quarnel::agent
