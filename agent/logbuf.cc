/*
 * Keeps recent log lines in memory and hands a reader those after its cursor. A line's sequence
 * number is base_ plus its index, so dropping lines from the front must advance base_ by the same
 * count.
 */
#include "agent/logbuf.h"

namespace quarnel::agent {

void LogBuffer::Write(std::string_view text) {
  while (!text.empty() && text.back() == '\n') text.remove_suffix(1);
  int64_t now = clock_.NowMillis();
  MutexLock lock(mu_);
  buf_.push_back(LogLine{now, std::string(text)});
  if (buf_.size() > cap_) {
    size_t drop = buf_.size() - cap_;
    buf_.erase(buf_.begin(), buf_.begin() + static_cast<std::ptrdiff_t>(drop));
    base_ += static_cast<int64_t>(drop);
  }
}

std::pair<std::vector<LogLine>, int64_t> LogBuffer::since(int64_t cursor) const {
  MutexLock lock(mu_);
  if (buf_.empty()) return {{}, cursor};
  int64_t newest = base_ + static_cast<int64_t>(buf_.size()) - 1;
  if (cursor >= newest) return {{}, newest};
  // With base_ 2 and 500 lines, newest is 501; cursor 499 gives index 498, the last two lines.
  size_t first = cursor < base_ ? 0 : static_cast<size_t>(cursor - base_ + 1);
  return {std::vector<LogLine>(buf_.begin() + static_cast<std::ptrdiff_t>(first), buf_.end()), newest};
}

AgentLog DaemonLog(LogBuffer* ring) {
  return [ring](std::string_view line) {
    StderrLog(line);
    if (ring != nullptr) ring->Write(line);
  };
}

}  // namespace quarnel::agent
