// In-process fan-out of live updates. Feed carries committed events from the
// event tail to the console's change streams and the mail trigger; Hub carries
// one node's live metrics to the browsers watching it. Both drop a value for a
// subscriber whose channel is full rather than wait. Thread-safe; one of each
// lives from start-up to shutdown. Channels' notify hooks run outside the
// fan-out's lock, so a hook may publish or subscribe again; each publisher's
// values reach a subscriber in the order published.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "base/channel.h"
#include "base/context.h"
#include "base/json.h"
#include "base/mutex.h"

namespace quarnel::events {

// One committed event as the feed carries it.
struct Change {
  std::string ID;
  std::string Type;
  std::string Aggregate;
  std::string AggregateID;
  std::string OrgID;
  int64_t At = 0;  // Unix milliseconds
};

template <class F>
void JsonFields(F& f, Change& c) {
  f("id", c.ID);
  f("type", c.Type);
  f("aggregate", c.Aggregate);
  f("aggregate_id", c.AggregateID);
  f("org_id", c.OrgID, json::kOmitEmpty);
  f("at", c.At);
}

// One live update of a node.
struct Event {
  json::Raw Point;
  json::Raw Snapshot;   // the health snapshot exactly as the agent sent it
  int64_t Updated = 0;  // Unix seconds, as the control API passes it
};

template <class F>
void JsonFields(F& f, Event& e) {
  f("point", e.Point);
  f("snapshot", e.Snapshot);
  f("updated", e.Updated);
}

template <typename T>
struct Subscription {
  std::shared_ptr<Channel<T>> channel;
  // Stops delivery, then closes the channel; calling it again does nothing.
  CancelFunc cancel;
};

class Feed {
 public:
  static constexpr size_t kRoom = 64;

  Subscription<Change> Subscribe() QUARNEL_EXCLUDES(mu_);
  void Publish(const Change& c) QUARNEL_EXCLUDES(mu_);

 private:
  Mutex mu_;
  std::set<std::shared_ptr<Channel<Change>>> subs_ QUARNEL_GUARDED_BY(mu_);
};

class Hub {
 public:
  static constexpr size_t kRoom = 8;

  Subscription<Event> Subscribe(const std::string& node_id) QUARNEL_EXCLUDES(mu_);
  void Publish(const std::string& node_id, const Event& e) QUARNEL_EXCLUDES(mu_);
  // Whether the node has a subscriber (a node is kept exactly while it has one).
  bool Watched(const std::string& node_id) QUARNEL_EXCLUDES(mu_);

 private:
  Mutex mu_;
  std::map<std::string, std::set<std::shared_ptr<Channel<Event>>>> nodes_ QUARNEL_GUARDED_BY(mu_);
};

std::unique_ptr<Feed> NewFeed();
std::unique_ptr<Hub> NewHub();

}  // namespace quarnel::events
