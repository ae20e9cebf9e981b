// The command long poll. A waiting poll holds no thread: its reply is
// suspended, the node's Waiter calls back when a command is queued, a timer
// on the connection ends the budget and the close hook ends it early. Store
// work (the re-read, the claim) runs on the listener's workers only, never
// on the I/O thread or on the thread that queued the command. A poll still
// waiting when the engine shuts down answers 204.
#include <atomic>
#include <optional>

#include "base/json.h"
#include "base/mutex.h"
#include "base/strings.h"
#include "commands/store.h"
#include "control/control.h"
#include "controlapi/records.h"
#include "fleet/nodes_store.h"

namespace quarnel::control {

namespace {

using SteadyTime = std::chrono::steady_clock::time_point;

constexpr int64_t kPendingRead = 16;
// Below this much budget a found command is left for the next poll, so that
// its reply cannot be cut off by the agent's client time-out.
constexpr std::chrono::seconds kClaimMargin{2};
constexpr std::chrono::seconds kClaimTimeout{10};
constexpr std::chrono::seconds kPause{2};

controlapi::Command commandDoc(const commands::NodeCommand& c) {
  controlapi::Command d{c.CommandID, c.Action, c.PID, c.Signal, c.PName, {}};
  if (!TrimSpace(c.Spec).empty()) d.Spec.text = c.Spec;
  return d;
}

}  // namespace

// One request's poll. Rounds run on workers, one at a time; the budget
// timer and the close hook run on the I/O thread. Exactly one reply is
// written: while a round is busy the others only mark the poll over, and the
// round answers when it is done.
class Server::Poll : public std::enable_shared_from_this<Server::Poll> {
 public:
  Poll(const Server& server, std::string node, std::shared_ptr<http::ResponseStream> stream, SteadyTime deadline,
       Context budget, CancelFunc end_budget)
      : s_(server),
        node_(std::move(node)),
        stream_(std::move(stream)),
        deadline_(deadline),
        budget_(std::move(budget)),
        end_budget_(std::move(end_budget)) {
    stopping_ = s_.o_.Stopping.OnDone(end_budget_);
  }

  ~Poll() {
    stopping_.reset();
    ended_.reset();
    end_budget_();
    releaseSlot();
  }

  // On the handler's worker.
  void Start() {
    std::weak_ptr<Poll> weak = weak_from_this();
    stream_->OnClose([self = shared_from_this()] { self->clientGone(); });
    stream_->After(left(), [weak] {
      if (auto self = weak.lock()) self->budgetOver();
    });
    // The engine's shutdown ends request contexts: a waiting poll answers.
    ended_ = budget_.OnDone([weak] {
      if (auto self = weak.lock()) self->budgetOver();
    });
    round();
  }

 private:
  std::chrono::nanoseconds left() const { return deadline_ - std::chrono::steady_clock::now(); }

  void round() {
    {
      MutexLock lock(mu_);
      if (done_) return;
      busy_ = true;
    }
    commands::Notifier* notify = s_.o_.Notify;
    std::shared_ptr<commands::Waiter> waiter = notify ? notify->Register(node_) : nullptr;
    setWaiter(waiter);
    Result<std::vector<commands::NodeCommand>> pending =
        ::quarnel::commands::CommandStore(*s_.o_.Store).PendingCommands(budget_, node_, kPendingRead);
    if (!pending.ok()) {
      if (waiter) waiter->Cancel();
      s_.warn("pending commands", {{"node", node_}, {"err", pending.error()}});
      return pause();
    }
    if (!pending->empty()) {
      if (waiter) waiter->Cancel();
      if (left() < kClaimMargin) return finishNoContent();
      if (std::optional<commands::NodeCommand> cmd = claimOne(*pending)) return finishCommand(*cmd);
    }
    if (!waiter) return pause();
    wait(waiter);
  }

  // A claim that started is finished even when the agent has gone: it runs
  // under a context of its own, not the request's.
  std::optional<commands::NodeCommand> claimOne(const std::vector<commands::NodeCommand>& found) {
    auto [ctx, end] = WithTimeout(Context::Background(), kClaimTimeout);
    std::optional<commands::NodeCommand> claimed;
    for (const commands::NodeCommand& cmd : found) {
      Result<bool> won = ::quarnel::commands::CommandStore(*s_.o_.Store).ClaimCommand(ctx, cmd);
      if (!won.ok()) {
        s_.warn("claim command", {{"node", node_}, {"command", cmd.CommandID}, {"err", won.error()}});
        break;
      }
      if (*won) {
        claimed = cmd;
        break;
      }
    }
    end();
    return claimed;
  }

  // A withdrawn waiter calls back at once: woken only when its signal came
  // before the withdrawal, so the poll otherwise waits out its budget.
  void wait(const std::shared_ptr<commands::Waiter>& waiter) {
    if (!idleOrFinished()) return;
    std::shared_ptr<Poll> self = shared_from_this();
    waiter->OnWake([self](bool woken) {
      if (woken) self->stream_->Post([self] { self->round(); });
    });
  }

  void pause() {
    if (!idleOrFinished()) return;
    std::weak_ptr<Poll> weak = weak_from_this();
    stream_->After(std::min<std::chrono::nanoseconds>(kPause, std::max(left(), std::chrono::nanoseconds(0))), [weak] {
      if (auto self = weak.lock()) self->finishNoContent();
    });
  }

  // Ends the round; false (after answering 204) when the budget ran out
  // while it was busy.
  bool idleOrFinished() {
    {
      MutexLock lock(mu_);
      busy_ = false;
      if (!over_ && left() > std::chrono::nanoseconds(0)) return true;
    }
    finishNoContent();
    return false;
  }

  void budgetOver() {
    std::shared_ptr<commands::Waiter> waiter;
    {
      MutexLock lock(mu_);
      over_ = true;
      if (busy_ || done_) return;
      waiter = waiter_;
    }
    if (waiter) waiter->Cancel();
    finishNoContent();
  }

  void clientGone() {
    std::shared_ptr<commands::Waiter> waiter;
    {
      MutexLock lock(mu_);
      over_ = true;
      waiter = std::move(waiter_);
    }
    if (waiter) waiter->Cancel();
    releaseSlot();
  }

  void setWaiter(std::shared_ptr<commands::Waiter> w) {
    MutexLock lock(mu_);
    waiter_ = std::move(w);
  }

  bool claimReply() {
    {
      MutexLock lock(mu_);
      if (done_) return false;
      done_ = true;
      busy_ = false;
      waiter_.reset();
    }
    releaseSlot();
    return true;
  }

  // The node's poll slot goes back once the poll has answered or its client
  // has gone, not when the last reference to it does.
  void releaseSlot() {
    if (slot_released_.exchange(true)) return;
    s_.polls_.Give(node_);
  }

  void finishNoContent() {
    if (!claimReply()) return;
    stream_->WriteHeader(204);
    stream_->End();
  }

  void finishCommand(const commands::NodeCommand& cmd) {
    claimReply();
    std::string body = json::Encode(commandDoc(cmd));
    body.push_back('\n');
    stream_->SetHeader("Content-Type", "application/json");
    // Sized, not chunked: the whole document goes in one write.
    stream_->SetHeader("Content-Length", std::to_string(body.size()));
    stream_->WriteHeader(200);
    const Server& s = s_;
    auto failed = [&s, node = node_, id = cmd.CommandID](const Error& err) {
      s.warn("command response write failed", {{"node", node}, {"command", id}, {"err", err}});
    };
    if (Error err = stream_->Write(body)) {
      failed(err);
    } else if (Error err = stream_->Flush([failed](Error e) {
                 if (e) failed(e);
               })) {
      failed(err);
    }
    stream_->End();
  }

  const Server& s_;
  const std::string node_;
  const std::shared_ptr<http::ResponseStream> stream_;
  const SteadyTime deadline_;
  const Context budget_;  // ends at the deadline or when the client goes
  CancelFunc end_budget_;
  Context::Registration ended_;
  Context::Registration stopping_;  // the engine's shutdown ends the budget

  Mutex mu_;
  bool busy_ QUARNEL_GUARDED_BY(mu_) = false;  // a round runs on a worker
  bool over_ QUARNEL_GUARDED_BY(mu_) = false;  // budget spent or client gone
  bool done_ QUARNEL_GUARDED_BY(mu_) = false;  // the reply is written
  std::shared_ptr<commands::Waiter> waiter_ QUARNEL_GUARDED_BY(mu_);
  std::atomic<bool> slot_released_{false};
};

bool Server::PollSlots::Take(const std::string& node) {
  MutexLock lock(mu_);
  int& held = held_[node];
  if (held >= kMaxPollsPerNode) return false;
  held++;
  total_++;
  return true;
}

void Server::PollSlots::Give(const std::string& node) {
  MutexLock lock(mu_);
  auto it = held_.find(node);
  if (it == held_.end()) return;
  total_--;
  if (--it->second <= 0) held_.erase(it);
}

size_t Server::PollSlots::Total() const {
  MutexLock lock(mu_);
  return total_;
}

size_t Server::PollsWaiting() const { return polls_.Total(); }

void Server::commands(http::ResponseWriter& w, http::Request& r) {
  std::optional<fleet::Node> node = authNode(w, r);
  if (!node) return;
  // Polls hold memory and a descriptor each, however long the node's
  // certificate is good: one node gets no more than its share.
  if (!polls_.Take(node->ID)) return http::ErrorText(w, 429, "too many command polls");
  w.SetWriteTimeout(std::chrono::nanoseconds(0));
  const std::chrono::milliseconds budget = pollBudget();
  const SteadyTime deadline = std::chrono::steady_clock::now() + budget;
  auto [ctx, end] = WithTimeout(r.Ctx(), budget);
  std::shared_ptr<http::ResponseStream> stream = w.Suspend();
  auto poll = std::make_shared<Poll>(*this, node->ID, std::move(stream), deadline, std::move(ctx), std::move(end));
  poll->Start();
}

}  // namespace quarnel::control
