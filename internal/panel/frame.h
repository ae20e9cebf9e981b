// The console frame: the guards (cross-origin, session and role, public
// CORS), the route policy table and the console application. Features hand
// it their route groups at start-up; Register then refuses a group route
// without a policy row and a row of an installed feature without a handler,
// and wraps each route in the guards of its row. Built and filled on one
// thread before serving; afterwards read-only, safe from any thread.
#pragma once

#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "base/embed.h"
#include "base/error.h"
#include "http/embedded.h"
#include "http/mux.h"
#include "panel/route_group.h"
#include "panel/route_table.h"
#include "panel/sessions.h"

namespace quarnel::panel {

// The console application at "/": its files, the page shell for client-side
// routes, and the JSON 404 "no such API route" for unknown paths under "/api/".
class ConsoleApp {
 public:
  explicit ConsoleApp(const embed::Tree* ui);
  void Serve(http::ResponseWriter& w, http::Request& r) const;

 private:
  http::EmbeddedApp app_;
};

class Frame {
 public:
  // ui may be null (a build without the console application).
  Frame(const Sessions& sessions, const embed::Tree* ui);

  // Takes the group's routes; fails on a pattern with no policy row or one
  // already installed. The group must outlive the frame's handlers.
  Error Install(RouteGroup& group);

  // Fails when a row of an installed feature has no handler; otherwise adds
  // every installed route, and the handler-less public OPTIONS rows, to mux.
  Error Register(http::Mux& mux) const;

  // Patterns of rows whose feature has not been installed (built later).
  std::vector<std::string> MissingHandlers() const;

  // The catch-all "/": the console application, 404 for unknown API paths.
  void ServeSPA(http::ResponseWriter& w, http::Request& r) const;

 private:
  http::Handler Guarded(const RouteSpec& row, Handler next) const;
  http::Handler RequireRole(Role min, Handler next) const;

  const Sessions& sessions_;
  ConsoleApp app_;
  std::map<std::string, Handler, std::less<>> handlers_;  // by pattern
  std::set<std::string, std::less<>> from_memory_;        // patterns of Route::from_memory routes
  std::vector<std::string> features_;                     // installed group names
};

// Refuses state-changing requests from other sites: 403 "cross-origin
// request blocked".
http::Handler protectBrowserMutation(http::Handler next);

// The CORS headers of the public sign-up routes; OPTIONS (or a row without
// a handler) answers 204 itself.
http::Handler publicJSON(http::Handler next);

// The warning the node handlers add when the public URL is a loopback one.
std::string loopbackWarning(std::string_view public_url);

}  // namespace quarnel::panel
