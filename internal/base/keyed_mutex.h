// One holder per key at a time within a process, for work that would only
// lose races against itself in the database (e.g. two sales for one payer).
// An entry exists while its key is held or awaited, so the map stays as
// small as the number of keys in use.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>

#include "base/mutex.h"

namespace quarnel {

class KeyedMutex {
  struct Entry {
    bool held = false;
    int users = 0;  // the holder and its waiters
    CondVar freed;
  };

 public:
  // Holds its key from construction to destruction.
  class Guard {
   public:
    Guard(Guard&& o) noexcept : owner_(o.owner_), key_(std::move(o.key_)) { o.owner_ = nullptr; }
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
    Guard& operator=(Guard&&) = delete;
    ~Guard() {
      if (owner_ != nullptr) owner_->release(key_);
    }

   private:
    friend class KeyedMutex;
    Guard(KeyedMutex* owner, std::string key) : owner_(owner), key_(std::move(key)) {}
    KeyedMutex* owner_;
    std::string key_;
  };

  KeyedMutex() = default;
  KeyedMutex(const KeyedMutex&) = delete;
  KeyedMutex& operator=(const KeyedMutex&) = delete;

  // Waits until no other Guard holds `key`.
  Guard Lock(std::string_view key) {
    std::string k(key);
    MutexLock lock(mu_);
    std::unique_ptr<Entry>& slot = entries_[k];
    if (!slot) slot = std::make_unique<Entry>();
    Entry& e = *slot;  // stays put while users > 0
    ++e.users;
    while (e.held) e.freed.Wait(mu_);
    e.held = true;
    return Guard(this, std::move(k));
  }

  // Keys held or awaited now.
  size_t Size() const {
    MutexLock lock(mu_);
    return entries_.size();
  }

 private:
  void release(const std::string& key) {
    MutexLock lock(mu_);
    auto it = entries_.find(key);
    Entry& e = *it->second;
    e.held = false;
    if (--e.users == 0) {
      entries_.erase(it);
    } else {
      e.freed.NotifyOne();
    }
  }

  mutable Mutex mu_;
  std::unordered_map<std::string, std::unique_ptr<Entry>> entries_ QUARNEL_GUARDED_BY(mu_);
};

}  // namespace quarnel
