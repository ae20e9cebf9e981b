// The two small configuration replies the console application reads: the
// client configuration (error reporting, version, role ranks) and the
// marketplace's category list. Immutable after construction; thread-safe.
#pragma once

#include <string>

#include "panel/route_group.h"

namespace quarnel::panel {

struct ClientConfig {
  std::string sentry_dsn, environment, version;
};

class ConsoleConfigAPI : public RouteGroup {
 public:
  explicit ConsoleConfigAPI(ClientConfig config) : config_(std::move(config)) {}
  std::string_view Name() const override { return "console"; }
  std::vector<Route> Routes() override;

 private:
  ClientConfig config_;
};

}  // namespace quarnel::panel
