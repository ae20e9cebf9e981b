// One-time hand-over of secret values a command needs, past the database:
// the command carries only a reference ("ps_" + 32 hex), and the node it is
// meant for takes the values once, before they expire. Values live in memory
// only and are never logged. One SecretRelay per engine, shared; safe from
// any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "base/error.h"
#include "base/mutex.h"
#include "base/random.h"
#include "base/time_source.h"

namespace quarnel::commands {

using RelayValues = std::map<std::string, std::string>;

class SecretRelay {
 public:
  explicit SecretRelay(const TimeSource& time, RandomSource& random = SystemRandom()) : time_(time), random_(random) {}
  SecretRelay(const SecretRelay&) = delete;
  SecretRelay& operator=(const SecretRelay&) = delete;

  // Keeps a copy of values for node until ttl has passed; the reference, or
  // the random source's error.
  Result<std::string> Put(const std::string& node, const RelayValues& values, std::chrono::milliseconds ttl);
  // The values, removed on the way out, when ref is live and meant for node;
  // otherwise nothing, and an item of another node stays for its own.
  std::optional<RelayValues> Take(const std::string& node, const std::string& ref);
  void Delete(const std::string& ref);
  // Drops every expired item.
  void Purge();
  // Items held, expired ones not yet dropped included.
  size_t Len() const;

 private:
  struct Item {
    std::string node;
    RelayValues values;
    int64_t expires_ms = 0;
  };
  void purgeLocked(int64_t now_ms) QUARNEL_REQUIRES(mu_);

  const TimeSource& time_;
  RandomSource& random_;
  mutable Mutex mu_;
  std::map<std::string, Item> items_ QUARNEL_GUARDED_BY(mu_);
};

}  // namespace quarnel::commands
