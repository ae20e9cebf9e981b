/*
 * Hands each published value to the channels subscribed at that moment. Subscribing adds a new
 * channel to a set under mu_; publishing copies the set under mu_ and offers the value after the
 * lock is released. Cancelling takes the channel out of the set first and closes it second.
 */
#include "events/feed.h"

namespace quarnel::events {

Subscription<Change> Feed::Subscribe() {
  auto ch = std::make_shared<Channel<Change>>(kRoom);
  {
    MutexLock lock(mu_);
    subs_.insert(ch);
  }
  std::weak_ptr<Channel<Change>> weak = ch;
  // Holding the channel weakly, an unused cancel does not keep it alive. It does hold `this`, so
  // it must not run after the feed is destroyed.
  return {ch, [this, weak] {
            auto c = weak.lock();
            if (!c) return;
            {
              MutexLock lock(mu_);
              subs_.erase(c);
            }
            // A fan-out that took its list before the removal may still try
            // it; the closed channel refuses.
            c->Close();
          }};
}

void Feed::Publish(const Change& c) {
  std::vector<std::shared_ptr<Channel<Change>>> to;
  {
    MutexLock lock(mu_);
    to.assign(subs_.begin(), subs_.end());
  }
  for (const auto& ch : to) ch->TryPublish(c);
}

Subscription<Event> Hub::Subscribe(const std::string& node_id) {
  auto ch = std::make_shared<Channel<Event>>(kRoom);
  {
    MutexLock lock(mu_);
    nodes_[node_id].insert(ch);
  }
  std::weak_ptr<Channel<Event>> weak = ch;
  return {ch, [this, weak, node_id] {
            auto c = weak.lock();
            if (!c) return;
            {
              MutexLock lock(mu_);
              auto it = nodes_.find(node_id);
              if (it != nodes_.end()) {
                it->second.erase(c);
                // Watched looks only for the key, so an empty set must not stay behind.
                if (it->second.empty()) nodes_.erase(it);
              }
            }
            c->Close();
          }};
}

void Hub::Publish(const std::string& node_id, const Event& e) {
  std::vector<std::shared_ptr<Channel<Event>>> to;
  {
    MutexLock lock(mu_);
    auto it = nodes_.find(node_id);
    if (it == nodes_.end()) return;
    to.assign(it->second.begin(), it->second.end());
  }
  for (const auto& ch : to) ch->TryPublish(e);
}

bool Hub::Watched(const std::string& node_id) {
  MutexLock lock(mu_);
  return nodes_.count(node_id) > 0;
}

std::unique_ptr<Feed> NewFeed() { return std::make_unique<Feed>(); }
std::unique_ptr<Hub> NewHub() { return std::make_unique<Hub>(); }

}  // namespace quarnel::events
