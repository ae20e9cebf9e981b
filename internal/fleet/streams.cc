/*
 * Serves live updates to browsers as server-sent events. A handler checks its request, subscribes
 * to the hub or the feed and passes a framer that filters and formats values; startStream sends
 * the headers and hands the subscription to a LiveStream, which outlives the handler. From then on
 * a published value wakes the stream, which drains its channel on the connection and writes the
 * frames. Client close, request end, shutdown and write errors all lead to one finish.
 */
#include "fleet/streams.h"

#include <algorithm>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/format.h"
#include "base/json.h"
#include "base/mutex.h"
#include "base/strings.h"
#include "fleet/nodes_store.h"
#include "panel/customer_org.h"
#include "panel/reply.h"
#include "store/store.h"

namespace quarnel::fleet {

namespace {

using panel::Caller;

// `retry` tells the browser to wait 3000 ms before reconnecting. A line starting with a colon is a
// comment that clients ignore.
constexpr std::string_view kConnected = "retry: 3000\n: connected\n\n";
constexpr std::string_view kPing = ": ping\n\n";

// One open stream over one subscription. Values are framed and written
// under write_mu_, so frames leave in the order the channel gave them
// whichever thread drains; writes only queue bytes and never block.
template <typename T>
class LiveStream : public std::enable_shared_from_this<LiveStream<T>> {
 public:
  // The frame of a value, or nullopt to skip it (filtered out, not encodable).
  using Framer = std::function<std::optional<std::string>(const T&)>;

  LiveStream(std::shared_ptr<http::ResponseStream> out, events::Subscription<T> sub, Framer framer,
             const StreamOptions& o)
      : out_(std::move(out)),
        sub_(std::move(sub)),
        framer_(std::move(framer)),
        ping_(o.ping),
        backlog_(o.max_backlog),
        stopping_(o.stopping) {}

  // Separate from the constructor because weak_from_this and shared_from_this work only once a
  // shared_ptr owns the object. All callbacks but the close one hold weak pointers, so none of
  // them keeps a finished stream alive.
  void Start() {
    std::weak_ptr<LiveStream> weak = this->weak_from_this();
    sub_.channel->SetNotify([weak] {
      if (auto self = weak.lock()) self->wake();
    });
    // Owns the stream until the connection ends; End drops it.
    out_->OnClose([self = this->shared_from_this()] { self->finish(); });
    out_->Ctx()
        .OnDone([weak] {
          if (auto self = weak.lock()) self->finish();
        })
        .release();
    stopped_ = stopping_.OnDone([weak] {
      if (auto self = weak.lock()) self->finish();
    });
    schedulePing();
    // Picks up values that entered the channel between the subscription and SetNotify, for which
    // no notification came.
    wake();
  }

 private:
  // From the publisher's thread: hand the draining to the connection.
  void wake() {
    {
      MutexLock lock(mu_);
      // At most one drain is pending; a burst of values shares it, since a drain empties the
      // channel.
      if (scheduled_ || finished_) return;
      scheduled_ = true;
    }
    std::weak_ptr<LiveStream> weak = this->weak_from_this();
    out_->After(std::chrono::nanoseconds(0), [weak] {
      if (auto self = weak.lock()) self->drain();
    });
  }

  void drain() {
    {
      MutexLock lock(mu_);
      // Cleared before the channel is read: a value arriving during the loop then posts another
      // drain. Cleared afterwards, that value could wait until the next one comes.
      scheduled_ = false;
    }
    MutexLock lock(write_mu_);
    bool wrote = false;
    while (std::optional<T> v = sub_.channel->TryReceive()) {
      std::optional<std::string> frame = framer_(*v);
      if (!frame) continue;
      // The loop goes on, so the channel is still emptied while the client lags; only the frames
      // are lost, and the stream stays open.
      if (out_->Buffered() >= backlog_) continue;  // a client that does not read loses values
      // Ending under write_mu_ is fine, as finish takes only mu_.
      if (out_->Write(*frame)) return finish();
      wrote = true;
    }
    if (wrote && out_->Flush()) finish();
  }

  void schedulePing() {
    std::weak_ptr<LiveStream> weak = this->weak_from_this();
    out_->After(ping_, [weak] {
      if (auto self = weak.lock()) self->ping();
    });
  }

  void ping() {
    {
      MutexLock lock(write_mu_);
      // With a full backlog the ping is skipped but the next one is still scheduled; a failed
      // write or flush ends the stream and the ping chain.
      if (out_->Buffered() < backlog_ && (out_->Write(kPing) || out_->Flush())) return finish();
    }
    schedulePing();
  }

  // Reached from several callbacks and threads; the flag lets only the first through. mu_ is
  // released before cancel and End, so a close callback that re-enters finish returns at the flag
  // instead of deadlocking.
  void finish() {
    {
      MutexLock lock(mu_);
      if (finished_) return;
      finished_ = true;
    }
    sub_.cancel();
    out_->End();
  }

  const std::shared_ptr<http::ResponseStream> out_;
  events::Subscription<T> sub_;
  const Framer framer_;
  const std::chrono::nanoseconds ping_;
  const size_t backlog_;
  const Context stopping_;
  Context::Registration stopped_;  // set once by Start
  Mutex mu_;
  bool scheduled_ QUARNEL_GUARDED_BY(mu_) = false;  // a drain is posted and has not started
  bool finished_ QUARNEL_GUARDED_BY(mu_) = false;
  Mutex write_mu_;
};

// Headers and status, then the preamble; the subscription is taken before
// the first byte leaves, so a client that has read it misses nothing later.
template <typename T>
void startStream(http::ResponseWriter& w, events::Subscription<T> sub, std::string_view preamble,
                 typename LiveStream<T>::Framer framer, const StreamOptions& o) {
  w.SetWriteTimeout(std::chrono::nanoseconds(0));
  w.Header().Set("Content-Type", "text/event-stream");
  w.Header().Set("Cache-Control", "no-cache");
  w.Header().Set("Connection", "keep-alive");
  // Asks an nginx proxy in front not to buffer the response, which would hold events back.
  w.Header().Set("X-Accel-Buffering", "no");
  std::shared_ptr<http::ResponseStream> out = w.Suspend();
  out->WriteHeader(200);
  if (!preamble.empty()) (void)out->Write(preamble);
  (void)out->Flush();
  auto stream = std::make_shared<LiveStream<T>>(out, std::move(sub), std::move(framer), o);
  stream->Start();
}

// Whether the value encodes as one JSON document.
bool encodable(const json::Raw& raw) {
  // Decoding serves as the syntax check and its result is dropped. Empty text is refused too.
  json::Raw parsed;
  return !raw.text.empty() && !json::Decode(raw.text, parsed);
}

}  // namespace

// Splits at commas, trims and drops empty names: "node, ,plan" gives "node" and "plan". Blank
// input gives an empty list, which EventStream takes as no filter.
std::vector<std::string> aggregateFilter(std::string_view aggregates) {
  std::vector<std::string> names;
  while (true) {
    size_t comma = aggregates.find(',');
    std::string_view name = TrimSpace(aggregates.substr(0, comma));
    if (!name.empty()) names.emplace_back(name);
    if (comma == std::string_view::npos) return names;
    aggregates.remove_prefix(comma + 1);
  }
}

std::vector<panel::Route> StreamsAPI::Routes() {
  return {
      {"GET /api/nodes/{id}/stream", [this](auto& w, auto& r, const Caller&) { NodeStream(w, r); }},
      {"GET /api/stream", [this](auto& w, auto& r, const Caller&) { EventStream(w, r); }},
      {"GET /api/portal/stream", [this](auto& w, auto& r, const Caller& c) { PortalEventStream(w, r, c); }},
  };
}

void StreamsAPI::NodeStream(http::ResponseWriter& w, http::Request& r) {
  Result<fleet::Node> node = fleet::NodeStore(store_, {}).NodeByID(r.Ctx(), r.PathValue("id"));
  if (!node.ok()) return panel::writeErr(w, 404, "no such node");
  if (o_.hub == nullptr) return panel::writeErr(w, 503, "live updates unavailable");
  auto framer = [](const events::Event& e) -> std::optional<std::string> {
    // Both parts are raw JSON placed into the frame as they are, so a malformed one would spoil
    // the whole event; it is skipped instead.
    if (!encodable(e.Point) || !encodable(e.Snapshot)) return std::nullopt;
    return Format("data: %s\n\n", json::Encode(e));
  };
  // Subscribes with the ID of the node that was read, so an unknown node never gets a
  // subscription.
  startStream<events::Event>(w, o_.hub->Subscribe(node->ID), "", framer, o_);
}

void StreamsAPI::EventStream(http::ResponseWriter& w, http::Request& r) {
  if (o_.feed == nullptr) return panel::writeErr(w, 503, "live updates unavailable");
  std::vector<std::string> names = aggregateFilter(r.Query("aggregates"));
  serveChanges(w, [names = std::move(names)](const events::Change& c) {
    return names.empty() || std::find(names.begin(), names.end(), c.Aggregate) != names.end();
  });
}

void StreamsAPI::PortalEventStream(http::ResponseWriter& w, http::Request& r, const Caller& caller) {
  std::optional<std::string> org = panel::customerOrg(w, r, caller, o_.orgs);
  if (!org) return;
  if (o_.feed == nullptr) return panel::writeErr(w, 503, "live updates unavailable");
  // The organisation comes from the caller's check and not from the feed, and each change is
  // compared with it before it is framed.
  serveChanges(w, [org = *org](const events::Change& c) { return c.OrgID == org; });
}

// The predicate runs long after the handler has returned, so it must own what it captures, as both
// callers do by value. The `id` line is what a browser sends back as Last-Event-ID when it
// reconnects.
void StreamsAPI::serveChanges(http::ResponseWriter& w, std::function<bool(const events::Change&)> passes) {
  auto framer = [passes = std::move(passes)](const events::Change& c) -> std::optional<std::string> {
    if (!passes(c)) return std::nullopt;
    return Format("id: %s\ndata: %s\n\n", c.ID, json::Encode(c));
  };
  startStream<events::Change>(w, o_.feed->Subscribe(), kConnected, framer, o_);
}

}  // namespace quarnel::fleet
