#include "events/feed.h"

namespace quarnel::events {

Subscription<Change> Feed::Subscribe() {
  auto ch = std::make_shared<Channel<Change>>(kRoom);
  {
    std::lock_guard lock(mu_);
    subs_.insert(ch);
  }
  std::weak_ptr<Channel<Change>> weak = ch;
  return {ch, [this, weak] {
            auto c = weak.lock();
            if (!c) return;
            {
              std::lock_guard lock(mu_);
              subs_.erase(c);
            }
            // Removed under the lock before closing: no fan-out sends to it now.
            c->Close();
          }};
}

void Feed::Publish(const Change& c) {
  std::lock_guard lock(mu_);
  for (const auto& ch : subs_) ch->TryPublish(c);
}

Subscription<Event> Hub::Subscribe(const std::string& node_id) {
  auto ch = std::make_shared<Channel<Event>>(kRoom);
  {
    std::lock_guard lock(mu_);
    nodes_[node_id].insert(ch);
  }
  std::weak_ptr<Channel<Event>> weak = ch;
  return {ch, [this, weak, node_id] {
            auto c = weak.lock();
            if (!c) return;
            {
              std::lock_guard lock(mu_);
              auto it = nodes_.find(node_id);
              if (it != nodes_.end()) {
                it->second.erase(c);
                if (it->second.empty()) nodes_.erase(it);
              }
            }
            c->Close();
          }};
}

void Hub::Publish(const std::string& node_id, const Event& e) {
  std::lock_guard lock(mu_);
  auto it = nodes_.find(node_id);
  if (it == nodes_.end()) return;
  for (const auto& ch : it->second) ch->TryPublish(e);
}

bool Hub::Watched(const std::string& node_id) {
  std::lock_guard lock(mu_);
  return nodes_.count(node_id) > 0;
}

std::unique_ptr<Feed> NewFeed() { return std::make_unique<Feed>(); }
std::unique_ptr<Hub> NewHub() { return std::make_unique<Hub>(); }

}  // namespace quarnel::events
