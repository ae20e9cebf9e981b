// A feature's console routes: the group names itself and lists its
// patterns with their handlers; the frame (panel/frame.h) wraps each in the
// guards its policy row demands. Groups are built at start-up from their
// feature's own services and live as long as the listener.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "http/server.h"
#include "users/store.h"

namespace quarnel::panel {

// Who is calling: the signed-in user as the role guard read them; empty on
// routes without a role guard.
struct Caller {
  users::User user;
  bool signed_in() const { return !user.Username.empty(); }
};

using Handler = std::function<void(http::ResponseWriter&, http::Request&, const Caller&)>;

struct Route {
  std::string pattern;  // exactly as its policy row spells it: "GET /api/users"
  Handler handler;
  // The handler answers from memory without waiting: behind a role guard
  // the route then runs on the connection's I/O thread whenever the
  // caller's session is in the session cache, and on a worker otherwise.
  bool from_memory = false;
};

class RouteGroup {
 public:
  virtual ~RouteGroup() = default;
  // The feature name its policy rows carry.
  virtual std::string_view Name() const = 0;
  virtual std::vector<Route> Routes() = 0;
};

}  // namespace quarnel::panel
