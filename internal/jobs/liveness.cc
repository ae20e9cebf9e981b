// "liveness": node offline and online transitions, told apart from the age
// of each enrolled node's last report between two runs.
#include <map>
#include <set>

#include "base/format.h"
#include "dovrin-db-clients/errors.h"
#include "exthost/invoker.h"
#include "fleet/nodes_store.h"
#include "fleet/origins_store.h"
#include "jobs/builtin.h"
#include "store/store.h"

namespace quarnel::jobs {

namespace {

using std::chrono::seconds;

// Older reports mean offline; longer pauses between runs forget every state,
// so that no transition is recorded across a gap in watching.
constexpr int64_t kOfflineAfterSec = 90;
constexpr seconds kWatchGap{90};

class livenessJob final : public BuiltinJob {
 public:
  livenessJob(store::Store& st, const TimeSource& time, exthost::Invoker* ext)
      : BuiltinJob({"liveness", "Liveness watcher",
                    "Records node offline/online transitions from report timing (heartbeats themselves are not "
                    "events).",
                    seconds(15)}),
        store_(st),
        time_(time),
        ext_(ext) {}

  Outcome Run(const Context& ctx) override {
    const MonoTime started = time_.Monotonic();
    if (lastRun_ && started - *lastRun_ > kWatchGap) online_.clear();
    lastRun_ = started;

    Result<std::vector<fleet::Node>> nodes = fleet::NodeStore(store_, {}).ListNodesPage(ctx, "", 0, 0);
    if (!nodes.ok()) return {"", nodes.error()};
    const int64_t now_sec = time_.NowMillis() / 1000;
    int tracked = 0, edges = 0;
    std::set<std::string> seen;
    for (const fleet::Node& n : *nodes) {
      if (n.Status != "enrolled" || n.LastSeen == 0) continue;
      tracked++;
      seen.insert(n.ID);
      const bool up = now_sec - n.LastSeen <= kOfflineAfterSec;
      auto known = online_.find(n.ID);
      if (known == online_.end() || known->second == up) {
        online_[n.ID] = up;
        continue;
      }
      if (Error err = recordEdge(ctx, n, up)) return {"", err};
      known->second = up;
      (void)fleet::OriginStore(store_, ext_).RefreshOriginFromProvider(ctx, n.ID, "system");
      edges++;
    }
    std::erase_if(online_, [&](const auto& entry) { return !seen.contains(entry.first); });
    return {Format("%d node(s) tracked, %d edge(s) recorded", tracked, edges), Error()};
  }

 private:
  // One event per transition: the dedupe key names the report it was read
  // from, so a second watcher seeing the same edge writes nothing.
  Error recordEdge(const Context& ctx, const fleet::Node& n, bool up) {
    const std::string type = up ? "node.came_online" : "node.went_offline";
    Error err = store::AppendEvent(store_, ctx,
                                   store::EventSpec{
                                       .Type = type,
                                       .Aggregate = "node",
                                       .AggregateID = n.ID,
                                       .Actor = "system",
                                       .OrgID = "",
                                       .DedupeKey = Format("live:%s:%s:%d", n.ID, type, n.LastSeen),
                                       .Data = {{"node", n.ID}, {"name", n.Name}, {"last_seen", n.LastSeen}},
                                   });
    if (Is(err, dovrindb::ErrUniqueViolation)) return Error();
    return err;
  }

  store::Store& store_;
  const TimeSource& time_;
  exthost::Invoker* const ext_;  // borrowed; null: the refresh is not available
  // Node id to its last known liveness (true: online).
  std::map<std::string, bool> online_;
  std::optional<MonoTime> lastRun_;
};

}  // namespace

std::unique_ptr<Job> NewLiveness(store::Store& st, const TimeSource& time, exthost::Invoker* ext) {
  return std::make_unique<livenessJob>(st, time, ext);
}

}  // namespace quarnel::jobs
