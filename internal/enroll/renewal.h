// Certificate renewal, the control API's POST /agent/renew: an enrolled
// agent presents its certificate (already verified against the root by the
// control listener) and a request for a new one. The route checks the node
// itself rather than demanding the current certificate, so that an agent
// whose last reply was lost recovers the certificate it was given. Built
// once with the control server and shared; stateless, so any request thread
// may use it.
#pragma once

#include <chrono>
#include <functional>
#include <memory>

#include "base/log.h"
#include "base/time_source.h"
#include "ca/ca.h"
#include "http/server.h"

namespace quarnel::store {
class Store;
}

namespace quarnel::enroll {

// Commits that lose a race to another writer of the node are tried again
// up to this many times in all.
inline constexpr int kRenewTries = 5;
// The commit runs to its end even when the agent disconnects, for at most
// this long.
inline constexpr std::chrono::seconds kRenewCommitDeadline{10};

class Renewal {
 public:
  Renewal(store::Store& st, ca::Root root, const TimeSource& time,
          std::shared_ptr<const log::Logger> log = log::Default())
      : store_(st), root_(std::move(root)), time_(time), log_(log ? std::move(log) : log::Default()) {}

  // The handler of POST /agent/renew; failures are plain text.
  void Serve(http::ResponseWriter& w, http::Request& r);

  // Runs between the node's read and each commit: a test's window for a
  // concurrent write. Set before serving.
  std::function<void()> before_commit;

 private:
  store::Store& store_;
  const ca::Root root_;
  const TimeSource& time_;
  const std::shared_ptr<const log::Logger> log_;
};

}  // namespace quarnel::enroll
