/*
 * Keeps values in a locked map under random references; Put and Take drop expired items first, so
 * nothing can be taken late even if Purge is not called.
 */
#include "commands/relay.h"

namespace quarnel::commands {

Result<std::string> SecretRelay::Put(const std::string& node, const RelayValues& values,
                                     std::chrono::milliseconds ttl) {
  uint8_t bytes[16];
  if (Error err = random_.Fill(bytes)) return err;
  std::string ref = "ps_" + HexEncode(std::span<const uint8_t>(bytes, sizeof bytes));
  const int64_t now = time_.NowMillis();
  MutexLock lock(mu_);
  purgeLocked(now);
  items_[ref] = Item{node, values, now + ttl.count()};
  return ref;
}

std::optional<RelayValues> SecretRelay::Take(const std::string& node, const std::string& ref) {
  MutexLock lock(mu_);
  purgeLocked(time_.NowMillis());
  auto it = items_.find(ref);
  // The caller cannot tell an unknown reference from one meant for another node.
  if (it == items_.end() || it->second.node != node) return std::nullopt;
  RelayValues values = std::move(it->second.values);
  items_.erase(it);
  return values;
}

void SecretRelay::Delete(const std::string& ref) {
  MutexLock lock(mu_);
  items_.erase(ref);
}

void SecretRelay::Purge() {
  MutexLock lock(mu_);
  purgeLocked(time_.NowMillis());
}

size_t SecretRelay::Len() const {
  MutexLock lock(mu_);
  return items_.size();
}

void SecretRelay::purgeLocked(int64_t now_ms) {
  // Strictly greater: an item put at 1000 with a ttl of 500 can be taken at 1500 and is gone at
  // 1501.
  std::erase_if(items_, [now_ms](const auto& entry) { return now_ms > entry.second.expires_ms; });
}

}  // namespace quarnel::commands
