/*
 * Turns the fetched releases into ordered steps, runs them and posts what came of them.
 * reconcileLoop waits for a tick or a signal and calls reconcileOnce, which hands the decoded
 * answer to applyReleases. That builds one holder map over the whole answer before the first step,
 * so that a removal knows what other releases declare, and collects the once-keys met; the ledger
 * is pruned last, when that set is complete. Around each step that really runs, the watch callback
 * writes and unlinks the under-way file, which reportCutStep reads before the loop's first pass.
 */
#include "agent/reconcile.h"

#include <unistd.h>

#include <algorithm>
#include <memory>

#include "base/files.h"
#include "base/json.h"
#include "base/mutex.h"

namespace quarnel::agent {
namespace {

constexpr std::string_view kAbsent = "absent";

// The spec's text member key, "" when it has none (or the spec does not
// decode).
std::string TextMember(std::string_view spec, std::string_view key) {
  Result<json::Value> doc = json::Parse(spec);
  if (!doc.ok() || doc->kind() != json::Kind::kObject) return "";
  const json::Value* v = doc->Find(key);
  return v != nullptr && v->kind() == json::Kind::kString ? v->text() : "";
}

// A removal is never a once-step: it runs again in later passes and leaves its key out of the seen
// set. A spec that does not decode counts as an ordinary step, so the executor gets to judge it.
bool RunsOnce(const PlannedStep& p) {
  if (p.absent) return false;
  Result<json::Value> doc = json::Parse(p.step.Spec.text);
  if (!doc.ok() || doc->kind() != json::Kind::kObject) return false;
  const json::Value* v = doc->Find("once");
  return v != nullptr && v->kind() == json::Kind::kBool && v->boolean();
}

std::string Join(const std::vector<std::string>& items, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += sep;
    out += items[i];
  }
  return out;
}

std::string StepName(const controlapi::Resource& r) { return r.RType + "/" + r.RKey; }

}  // namespace

// The value is used as written: {"path":"/srv/a"} of a directory gives "dir:/srv/a". The prefix
// keeps a package and a user of the same name apart.
std::string sharedIdentity(std::string_view rtype, std::string_view spec) {
  struct Kind {
    std::string_view rtype, key, prefix;
  };
  static constexpr Kind kShared[] = {
      {"directory", "path", "dir:"}, {"apt-package", "package", "pkg:"}, {"system-user", "name", "user:"}};
  for (const Kind& k : kShared) {
    if (rtype != k.rtype) continue;
    std::string v = TextMember(spec, k.key);
    return v.empty() ? "" : std::string(k.prefix) + v;
  }
  return "";
}

// Absent releases and absent resources hold nothing, or two releases being removed together would
// keep each other's resource alive. The set counts an owner once however often it declares the
// resource.
Holders holdersOf(const std::vector<controlapi::Release>& releases) {
  Holders holders;
  for (const controlapi::Release& rel : releases) {
    if (rel.Ensure == kAbsent) continue;
    for (const controlapi::Resource& r : rel.Resources) {
      if (r.Ensure == kAbsent) continue;
      std::string id = sharedIdentity(r.RType, r.Spec.text);
      // The empty identity must stay out of the map: applyRelease looks it up for types that
      // cannot be shared and relies on finding no holder.
      if (!id.empty()) holders[id].insert(rel.Owner);
    }
  }
  return holders;
}

std::vector<std::string> otherHolders(const Holders& holders, const std::string& identity, const std::string& owner) {
  std::vector<std::string> out;
  auto it = holders.find(identity);
  if (it == holders.end()) return out;
  for (const std::string& o : it->second) {
    if (o != owner) out.push_back(o);
  }
  return out;
}

// Declared A, B (absent), C: a present release gives A+ C+ B-, an absent one B- C- A-. The
// reversal takes down a directory after the files that were declared behind it.
std::vector<PlannedStep> orderSteps(const controlapi::Release& release) {
  std::vector<const controlapi::Resource*> removals, rest;
  for (const controlapi::Resource& r : release.Resources) (r.Ensure == kAbsent ? removals : rest).push_back(&r);
  std::vector<PlannedStep> plan;
  plan.reserve(release.Resources.size());
  if (release.Ensure != kAbsent) {
    for (const auto* r : rest) plan.push_back({*r, false});
    for (const auto* r : removals) plan.push_back({*r, true});
  } else {
    for (const auto* r : removals) plan.push_back({*r, true});
    for (auto it = rest.rbegin(); it != rest.rend(); ++it) plan.push_back({**it, true});
  }
  return plan;
}

// Steps run in plan order until one fails; the rest are reported as blocked without being run. A
// failure stays within its release, since the caller goes on with the next one.
controlapi::ReleaseReport applyRelease(const controlapi::Release& release, const Holders& holders, OnceLedger& ledger,
                                       std::set<std::string>& seen, const StepFunction& step, const StepWatch& watch) {
  // The watch brackets the step call alone, so a step that is blocked, kept or already delivered
  // never shows up as under way.
  auto run = [&](const controlapi::Resource& r, bool absent, size_t i) {
    if (watch) watch(release, static_cast<int>(i + 1), &r);
    Outcome out = step(r, absent);
    if (watch) watch(release, static_cast<int>(i + 1), nullptr);
    return out;
  };
  controlapi::ReleaseReport report;
  report.Owner = release.Owner;
  report.Generation = release.Generation;
  std::vector<PlannedStep> plan = orderSteps(release);
  // Points into plan, which is not changed after this, so the pointer holds for the whole loop.
  // Later steps are skipped, so it keeps naming the first failure.
  const PlannedStep* failed = nullptr;

  for (size_t i = 0; i < plan.size(); ++i) {
    const PlannedStep& p = plan[i];
    const controlapi::Resource& r = p.step;
    bool once = RunsOnce(p);
    std::string key = OnceKey(release.Owner, r.RKey);
    // A once-step still desired keeps its entry whatever came before it.
    if (once) seen.insert(key);

    controlapi::StepStatus st{r.RType, r.RKey, "", ""};
    if (failed != nullptr) {
      st.Outcome = "blocked";
      st.Message = "blocked by " + StepName(failed->step);
      report.Steps.push_back(std::move(st));
      continue;
    }
    std::vector<std::string> others;
    // The release's own owner is left out: its other steps on the same resource do not hold back
    // its removal.
    if (p.absent) others = otherHolders(holders, sharedIdentity(r.RType, r.Spec.text), release.Owner);
    Outcome out;
    if (!others.empty()) {
      // Keeping a shared resource counts as converged, so an absent release can still end as
      // "removed" while others use the directory.
      out = Outcome::Converged("kept: shared with " + Join(others, ", "));
    } else if (once) {
      std::string stamp = contentStamp(r.Spec.text);
      // Both key and stamp must match, so changed content is delivered again under the same key.
      if (ledger.delivered(key, stamp)) {
        out = Outcome::Converged("delivered once already");
      } else {
        out = run(r, p.absent, i);
        // Marked only after success; a failed delivery is tried again in the next pass.
        if (out.converged) ledger.mark(key, stamp);
      }
    } else {
      out = run(r, p.absent, i);
      // With the entry gone, the same once-step is delivered again if it is declared anew later.
      if (p.absent && out.converged) ledger.forget(key);
    }
    st.Outcome = std::string(out.text());
    st.Message = out.message;
    report.Steps.push_back(std::move(st));
    if (!out.converged) {
      failed = &p;
      // The number counts from 1 in plan order, which differs from the declared order when
      // removals are involved.
      report.Step = static_cast<int>(i + 1);
      report.Message = StepName(r) + ": " + out.message;
    }
  }

  if (failed != nullptr) {
    report.Outcome = "failed";
  } else {
    report.Outcome = release.Ensure == kAbsent ? "removed" : "applied";
    // On success this is the length of the plan, 0 for a release without steps.
    report.Step = static_cast<int>(plan.size());
  }
  return report;
}

std::vector<controlapi::ReleaseReport> applyReleases(const std::vector<controlapi::Release>& releases,
                                                     OnceLedger& ledger, const StepFunction& step,
                                                     const StepWatch& watch) {
  Holders holders = holdersOf(releases);
  std::set<std::string> seen;
  std::vector<controlapi::ReleaseReport> reports;
  reports.reserve(releases.size());
  for (const controlapi::Release& rel : releases) {
    reports.push_back(applyRelease(rel, holders, ledger, seen, step, watch));
  }
  // Must wait for the last release: pruning after each one would drop the entries of those not yet
  // visited.
  ledger.prune(seen);
  return reports;
}

// A noop's spec is not looked at, so it converges whatever the spec holds.
Outcome applyStep(const ExecutorTable& table, const controlapi::Resource& step, bool absent) {
  if (step.RType == "noop") return Outcome::Converged();
  return dispatchResource(table, step.RType, step.Spec.text, absent);
}

// The table is captured by reference and the client is a plain pointer, so both must outlive the
// returned function; the link and sys are moved into it.
StepFunction AgentStepFunction(const ExecutorTable& table, TransferLink transfer, Sys sys) {
  return [&table, transfer = std::move(transfer), sys = std::move(sys)](const controlapi::Resource& step, bool absent) {
    if (step.RType == "data-transfer") {
      return applyDataTransfer(step.Spec.text, absent, transfer.base(), *transfer.client, sys);
    }
    return applyStep(table, step, absent);
  };
}

Reconciler::Reconciler(Endpoints& endpoints, ControlClient& client, OnceLedger& ledger, StepFunction step, AgentLog log,
                       std::string under_way)
    : endpoints_(endpoints),
      client_(client),
      ledger_(ledger),
      step_(std::move(step)),
      log_(std::move(log)),
      under_way_(std::move(under_way)) {}

namespace {

struct UnderWay {
  std::string owner;
  int64_t generation = 0;
  int step = 0;
  std::string rtype;
  std::string rkey;
};
template <class F>
void JsonFields(F& f, UnderWay& u) {
  f("owner", u.owner);
  f("generation", u.generation);
  f("step", u.step);
  f("rtype", u.rtype);
  f("rkey", u.rkey);
}

}  // namespace

// Called on both sides of a step. A process that dies in between leaves the file behind, and that
// is the sign reportCutStep looks for.
void Reconciler::keepUnderWay(const controlapi::Release& release, int number, const controlapi::Resource* step) {
  if (under_way_.empty()) return;
  if (step == nullptr) {
    ::unlink(under_way_.c_str());
    return;
  }
  UnderWay u{release.Owner, release.Generation, number, step->RType, step->RKey};
  FileWriteOptions opts;
  opts.mode = 0600;
  opts.temp_prefix = ".step-under-way-";
  // A failed write is logged and the step runs all the same; only the later report of a cut would
  // be lost.
  if (Error err = WriteFileAtomic(under_way_, json::Encode(u), opts)) Logf(log_, "reconcile: %v", err);
}

// The file is unlinked before its content is judged, so a damaged one is not met again at the next
// start. A report is therefore posted at most once, even when the post fails.
void Reconciler::reportCutStep(const Context& ctx) {
  if (under_way_.empty()) return;
  Result<std::string> text = ReadFile(under_way_);
  if (!text.ok()) return;
  UnderWay u;
  Error err = json::Decode(*text, u);
  ::unlink(under_way_.c_str());
  // Text that decodes but names no owner gives nothing to report on.
  if (err || u.owner.empty()) return;
  const std::string name = u.rtype + "/" + u.rkey;
  Logf(log_, "reconcile: %s of %s generation %d was %s", name, u.owner, u.generation, kCutByShutdown);
  controlapi::ReleaseReport cut;
  cut.Owner = u.owner;
  cut.Generation = u.generation;
  cut.Outcome = "failed";
  cut.Step = u.step;
  cut.Message = name + ": " + std::string(kCutByShutdown);
  cut.Steps.push_back({u.rtype, u.rkey, "failed", std::string(kCutByShutdown)});
  postStatus({cut}, ctx);
}

void Reconciler::reconcileOnce(const Context& ctx) {
  // Kept for the whole request so that failover is told the address that failed, even if the
  // current one has changed meanwhile.
  const std::string base = endpoints_.base();
  Result<http::ClientResponse> resp = client_.Get(ctx, base + "/agent/desired-state");
  // The failure paths return before applyReleases: treating a failed fetch as an empty list would
  // prune the whole once ledger.
  if (!resp.ok()) {
    Logf(log_, "reconcile: get releases: %v", resp.error());
    endpoints_.failover(base);
    return;
  }
  // The server did answer, so the base stays as it is; only transport errors fail over.
  if (resp->status != 200) {
    Logf(log_, "reconcile: releases HTTP %d", resp->status);
    return;
  }
  controlapi::Desired desired;
  if (Error err = json::Decode(resp->body, desired)) {
    Logf(log_, "reconcile: decode releases: %v", err);
    return;
  }
  std::vector<controlapi::ReleaseReport> reports = applyReleases(
      desired.Releases, ledger_, step_,
      [this](const controlapi::Release& rel, int n, const controlapi::Resource* r) { keepUnderWay(rel, n, r); });
  // An answer without releases still went through applyReleases, which empties the ledger, but
  // there is nothing to post.
  if (!reports.empty()) postStatus(reports, ctx);
}

void Reconciler::postStatus(const std::vector<controlapi::ReleaseReport>& reports, const Context& ctx) {
  controlapi::Status status{reports};
  // Read afresh, since a step may have moved the endpoints on after the fetch.
  const std::string base = endpoints_.base();
  Result<http::ClientResponse> resp =
      client_.Post(ctx, base + "/agent/status", "application/json", json::Encode(status));
  if (!resp.ok()) {
    Logf(log_, "reconcile: post status: %v", resp.error());
    endpoints_.failover(base);
    return;
  }
  if (resp->status != 200) Logf(log_, "reconcile: status HTTP %d", resp->status);
}

namespace {

// What the loop waits for, shared with the ticker's timer and the wake
// channel's hook, which may fire after the loop has returned.
struct LoopWait {
  Mutex mu;
  CondVar cv;
  bool tick QUARNEL_GUARDED_BY(mu) = false;  // one tick kept, later ones dropped
  bool stopped QUARNEL_GUARDED_BY(mu) = false;
  TimerId timer QUARNEL_GUARDED_BY(mu) = 0;

  // Taking the lock orders the wake-up after a waiter's last look.
  void Notify(bool stop) {
    {
      MutexLock lock(mu);
      if (stop) stopped = true;
    }
    cv.NotifyAll();
  }
};

// Each tick books the next from its own due time and not from the current time, so a late callback
// does not shift the rhythm: 45, 90, 135 s after the start.
void ScheduleTick(const std::shared_ptr<LoopWait>& w, const TimeSource& time, MonoTime when) {
  // A weak reference, so that a pending timer does not keep the wait state alive after the loop
  // has returned.
  std::weak_ptr<LoopWait> weak = w;
  TimerId id = time.Schedule(when, [weak, &time, when] {
    std::shared_ptr<LoopWait> s = weak.lock();
    if (s == nullptr) return;
    {
      MutexLock lock(s->mu);
      // Ends the chain: without this check a callback running during shutdown would book another
      // tick.
      if (s->stopped) return;
      s->tick = true;
    }
    s->cv.NotifyAll();
    ScheduleTick(s, time, when + kReconcileInterval);
  });
  MutexLock lock(w->mu);
  w->timer = id;
}

}  // namespace

void Reconciler::reconcileLoop(Channel<int>& wake, const TimeSource& time, const Context& ctx) {
  auto w = std::make_shared<LoopWait>();
  ScheduleTick(w, time, time.Monotonic() + kReconcileInterval);
  // The hook sets no flag; the waiter looks at the channel's size itself. Notify takes the mutex
  // so that a signal cannot slip in between that look and the wait.
  wake.SetNotify([weak = std::weak_ptr<LoopWait>(w)] {
    if (auto s = weak.lock()) s->Notify(false);
  });
  // This hook refers to the local w, so its registration must end before the function returns.
  Context::Registration done = ctx.OnDone([&w] { w->Notify(true); });

  reportCutStep(ctx);
  while (!ctx.Done()) {
    reconcileOnce(ctx);
    // Taken after the pass and released at the end of each round, so ticks and signals can be
    // noted while steps run.
    MutexLock lock(w->mu);
    // A signal may have come before the hook was set, or between passes.
    while (!w->stopped && !w->tick && wake.Size() == 0) w->cv.Wait(w->mu);
    if (w->stopped) break;
    // A tick is used up before a signal. When both are waiting, the signal stays in the channel
    // and gives one more pass.
    if (w->tick) {
      w->tick = false;
    } else {
      (void)wake.TryReceive();
    }
  }
  done.reset();
  wake.SetNotify(nullptr);
  TimerId timer;
  {
    MutexLock lock(w->mu);
    // Set before the cancel, so a callback that is already on its way sees it and books nothing
    // further.
    w->stopped = true;
    timer = w->timer;
  }
  time.Cancel(timer);
}

}  // namespace quarnel::agent
