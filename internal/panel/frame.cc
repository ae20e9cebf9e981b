/*
 * Turns the features' route groups into guarded HTTP handlers, driven by the policy rows of
 * CoreRoutes and CommercialRoutes. Install matches each offered route to its row and keeps the
 * handler by pattern; Register then walks the rows, checks that installed features are complete,
 * wraps each handler through Guarded and hands it to the mux. Groups have to be installed before
 * Register, which adds what handlers_ holds by then plus the frame's own public rows. For a role
 * route the wrappers run from the outside in: cross-origin check, session, rank, cookie renewal,
 * handler.
 */
#include "panel/frame.h"

#include <algorithm>

#include "base/log.h"
#include "http/cross_origin.h"
#include "panel/reply.h"

namespace quarnel::panel {

namespace {

// Compares the exact text in both tables, so a placeholder must be spelled as in the row; nullptr
// means no policy, which Install turns into a start-up error.
const RouteSpec* RowFor(std::string_view pattern) {
  for (const auto* table : {&CoreRoutes(), &CommercialRoutes()}) {
    for (const RouteSpec& row : *table) {
      if (row.pattern == pattern) return &row;
    }
  }
  return nullptr;
}

template <typename Fn>
void ForEachRow(Fn fn) {
  for (const auto* table : {&CoreRoutes(), &CommercialRoutes()}) {
    for (const RouteSpec& row : *table) fn(row);
  }
}

}  // namespace

http::Handler protectBrowserMutation(http::Handler next) {
  return [next = std::move(next)](http::ResponseWriter& w, http::Request& r) {
    if (http::CheckCrossOrigin(r)) {
      writeErr(w, 403, "cross-origin request blocked");
      return;
    }
    next(w, r);
  };
}

http::Handler publicJSON(http::Handler next) {
  return [next = std::move(next)](http::ResponseWriter& w, http::Request& r) {
    w.Header().Set("Access-Control-Allow-Origin", "*");
    w.Header().Set("Access-Control-Allow-Methods", "POST, OPTIONS");
    w.Header().Set("Access-Control-Allow-Headers", "Content-Type");
    // An empty next marks a row without a handler: it gets the 204 for any method, since there is
    // nothing to call.
    if (r.Method() == "OPTIONS" || !next) {
      w.WriteHeader(204);
      return;
    }
    next(w, r);
  };
}

ConsoleApp::ConsoleApp(const embed::Tree* ui)
    : app_(ui, {.missing_message = "console UI is not built into this binary", .untyped_unknown = true}) {}

void ConsoleApp::Serve(http::ResponseWriter& w, http::Request& r) const {
  // The closing slash is part of the test: "/api/x" gets the JSON 404, while "/api" and "/apiary"
  // go on to the application.
  if (r.Path().substr(0, 5) == "/api/") {
    writeErr(w, 404, "no such API route");
    return;
  }
  app_.Serve(w, r);
}

Frame::Frame(const Sessions& sessions, const embed::Tree* ui) : sessions_(sessions), app_(ui) {}

Error Frame::Install(RouteGroup& group) {
  std::string name(group.Name());
  if (std::find(features_.begin(), features_.end(), name) != features_.end()) {
    return Errorf("panel: route group %q installed twice", name);
  }
  for (Route& route : group.Routes()) {
    const RouteSpec* row = RowFor(route.pattern);
    if (row == nullptr) return Errorf("panel: route %q of group %q has no policy row", route.pattern, name);
    if (row->feature != name) {
      return Errorf("panel: route %q belongs to feature %q, not to group %q", route.pattern, row->feature, name);
    }
    if (!route.handler) return Errorf("panel: route %q of group %q has no handler", route.pattern, name);
    if (!handlers_.emplace(route.pattern, std::move(route.handler)).second) {
      return Errorf("panel: route %q installed twice", route.pattern);
    }
    // Only kRole routes pass RequireRole, the one guard here that can move a request to a worker,
    // so a from_memory mark on other routes is ignored.
    if (route.from_memory && row->guard == Guard::kRole) from_memory_.insert(route.pattern);
  }
  // Recorded last, so that Register demands a full set of handlers only from groups that were
  // accepted whole.
  features_.push_back(std::move(name));
  return Error();
}

http::Handler Frame::RequireRole(Role min, Handler next) const {
  return [this, min, next = std::move(next)](http::ResponseWriter& w, http::Request& r) {
    Sessions::Check check = sessions_.Verify(r);
    if (check.state == Sessions::State::kUnavailable) {
      log::Warn("session check: store unavailable", {{"err", check.err}});
      writeErr(w, 503, "the store is unavailable");
      return;
    }
    // After a successful move this run ends without writing a reply; only a refused move is
    // answered here.
    if (check.state == Sessions::State::kNotInMemory) {
      if (!r.MoveToWorker()) writeErr(w, 503, "the store is unavailable");
      return;
    }
    if (check.state != Sessions::State::kSignedIn) {
      writeErr(w, 401, "not signed in");
      return;
    }
    const users::User& user = check.record.user;
    if (RoleOf(user.Role) < min) {
      writeErr(w, 403, "insufficient role");
      return;
    }
    // Renewed after the rank check, so that a refusal carries no new cookie, and before next,
    // because the handler may already send the headers.
    sessions_.Issue(w, user.Username, check.record.PasswordHash);
    next(w, r, Caller{user});
  };
}

http::Handler Frame::Guarded(const RouteSpec& row, Handler next) const {
  if (row.guard == Guard::kRole) return protectBrowserMutation(RequireRole(row.min, std::move(next)));
  http::Handler plain;
  // An empty next must leave plain empty: a lambda around it would look callable to publicJSON,
  // which would then call it instead of answering 204.
  if (next) plain = [next = std::move(next)](http::ResponseWriter& w, http::Request& r) { next(w, r, Caller{}); };
  switch (row.guard) {
    case Guard::kCrossOrigin:
      return protectBrowserMutation(std::move(plain));
    case Guard::kPublic:
      return publicJSON(std::move(plain));
    case Guard::kNone:
    case Guard::kRole:
      break;
  }
  return plain;
}

// Works in two passes, so that a missing handler is reported before the mux has been given a
// single route.
Error Frame::Register(http::Mux& mux) const {
  Error missing;
  ForEachRow([&](const RouteSpec& row) {
    bool installed = std::find(features_.begin(), features_.end(), row.feature) != features_.end();
    if (!missing && installed && !handlers_.count(row.pattern)) {
      missing = Errorf("panel: route %q of feature %q has no handler", row.pattern, row.feature);
    }
  });
  if (missing) return missing;
  Error err;
  ForEachRow([&](const RouteSpec& row) {
    if (err) return;
    auto h = handlers_.find(row.pattern);
    bool frame_own = row.feature.empty() && row.guard == Guard::kPublic;
    if (h == handlers_.end() && !frame_own) return;
    Handler next = h == handlers_.end() ? Handler() : h->second;
    http::Handler guarded = Guarded(row, std::move(next));
    Error e = from_memory_.count(row.pattern) ? mux.HandleInline(row.pattern, std::move(guarded))
                                              : mux.Handle(row.pattern, std::move(guarded));
    if (e) {
      err = Errorf("panel: route %q: %w", row.pattern, e);
    }
  });
  return err;
}

std::vector<std::string> Frame::MissingHandlers() const {
  std::vector<std::string> missing;
  ForEachRow([&](const RouteSpec& row) {
    if (!row.feature.empty() && !handlers_.count(row.pattern)) missing.emplace_back(row.pattern);
  });
  return missing;
}

void Frame::ServeSPA(http::ResponseWriter& w, http::Request& r) const { app_.Serve(w, r); }

std::string loopbackWarning(std::string_view public_url) {
  size_t scheme = public_url.find("://");
  if (scheme == std::string_view::npos) return "";
  std::string_view rest = public_url.substr(scheme + 3);
  rest = rest.substr(0, rest.find_first_of("/?#"));
  size_t at = rest.rfind('@');
  if (at != std::string_view::npos) rest = rest.substr(at + 1);
  std::string host;
  if (!rest.empty() && rest.front() == '[') {
    size_t close = rest.find(']');
    if (close == std::string_view::npos) return "";
    host = std::string(rest.substr(1, close - 1));
  } else {
    host = std::string(rest.substr(0, rest.find(':')));
  }
  if (host != "localhost" && host != "127.0.0.1" && host != "::1") return "";
  // A trial on one machine is what loopback is for; the notice says how to
  // reach further, and where the address is kept after the first start.
  return "The control plane's public URL (" + std::string(public_url) +
         ") is a loopback address: fine for a node on this machine, but servers elsewhere cannot reach it. For "
         "them, set public_url to an address they can reach: it is the setting public_url in the engine's "
         "database, taken from the key public_url of the configuration file (quarnel-engine.json) only while the "
         "setting is empty. Then restart the engine and show the install command again.";
}

}  // namespace quarnel::panel
