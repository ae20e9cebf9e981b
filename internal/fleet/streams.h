// The console's server-sent event streams: one node's live reports (from
// the Hub), the staff change stream and a customer organisation's change
// stream (both from the Feed). A stream is a suspended reply: it holds no
// worker while open, is woken by its subscription channel and its ping
// timer, and ends its subscription when the client goes, a write fails or
// the server shuts down. Built once at start-up; thread-safe.
#pragma once

#include <chrono>
#include <cstddef>

#include "base/context.h"

#include "events/feed.h"
#include "panel/route_group.h"
#include "panel/signin.h"

namespace quarnel::store {
class Store;
}

namespace quarnel::fleet {

struct StreamOptions {
  events::Hub* hub = nullptr;           // null: the node stream answers 503
  events::Feed* feed = nullptr;         // null: the change streams answer 503
  panel::CustomerOrgs* orgs = nullptr;  // null: no login is a customer's
  std::chrono::nanoseconds ping{std::chrono::seconds(25)};
  // Reply bytes a stream may have queued for a client that does not read;
  // past it values are dropped, as a full subscription channel drops them.
  size_t max_backlog = 64 * 1024;
  // Its end closes every open stream: the engine's shutdown does not wait
  // for browsers to leave.
  Context stopping = Context::Background();
};

class StreamsAPI : public panel::RouteGroup {
 public:
  StreamsAPI(store::Store& st, StreamOptions options) : store_(st), o_(options) {}
  std::string_view Name() const override { return "fleet.streams"; }
  std::vector<panel::Route> Routes() override;

 private:
  void NodeStream(http::ResponseWriter& w, http::Request& r);
  void EventStream(http::ResponseWriter& w, http::Request& r);
  void PortalEventStream(http::ResponseWriter& w, http::Request& r, const panel::Caller& caller);
  // A change stream whose filter lets a change through or not.
  void serveChanges(http::ResponseWriter& w, std::function<bool(const events::Change&)> passes);

  store::Store& store_;
  const StreamOptions o_;
};

// The names of `aggregates` (split at ",", trimmed, empty items dropped);
// no name lets every change through.
std::vector<std::string> aggregateFilter(std::string_view aggregates);

}  // namespace quarnel::fleet
