// The console's reads of node telemetry (metric history, a process sample,
// one process's trend, agent logs) and of the event log. Built once at
// start-up over the store and the time source; stateless, so any request
// thread may use them.
#pragma once

#include "base/time_source.h"
#include "panel/route_group.h"

namespace quarnel::store {
class Store;
}

namespace quarnel::fleet {

class TelemetryAPI : public panel::RouteGroup {
 public:
  TelemetryAPI(store::Store& st, const TimeSource& time) : store_(st), time_(time) {}
  std::string_view Name() const override { return "fleet.telemetry"; }
  std::vector<panel::Route> Routes() override;

 private:
  void Metrics(http::ResponseWriter& w, http::Request& r);
  void Processes(http::ResponseWriter& w, http::Request& r);
  void ProcTrend(http::ResponseWriter& w, http::Request& r);
  void Logs(http::ResponseWriter& w, http::Request& r);
  // The node of the path; false after answering 404 "no such node".
  bool knownNode(http::ResponseWriter& w, http::Request& r);

  store::Store& store_;
  const TimeSource& time_;
};

class EventLogAPI : public panel::RouteGroup {
 public:
  explicit EventLogAPI(store::Store& st) : store_(st) {}
  std::string_view Name() const override { return "events"; }
  std::vector<panel::Route> Routes() override;

 private:
  void List(http::ResponseWriter& w, http::Request& r);

  store::Store& store_;
};

}  // namespace quarnel::fleet
