#include "mail/notifications.h"

#include <algorithm>
#include <chrono>

#include "base/format.h"
#include "base/strings.h"
#include "jobs/builtin.h"
#include "mail/notify.h"
#include "store/store.h"

namespace quarnel::mail {

namespace {

constexpr size_t kDetailsShown = 3;

// The counts of one run.
struct RunTally {
  int64_t read = 0;
  int64_t mail_events = 0;
  Tally mails;
};

std::string summarize(const RunTally& t, bool provider_set) {
  std::vector<std::string> parts = {Format("%d event(s) read, %d mail event(s)", t.read, t.mail_events),
                                    Format("%d sent", t.mails.Sent)};
  if (t.mails.Failed > 0) parts.push_back(Format("%d failed", t.mails.Failed));
  if (t.mails.Skipped > 0) parts.push_back(Format("%d skipped", t.mails.Skipped));
  if (!provider_set) parts.push_back("no default email provider \u2014 mail events were passed over");
  std::string summary = Join(parts, ", ");
  if (!t.mails.Details.empty()) {
    const size_t n = std::min(kDetailsShown, t.mails.Details.size());
    summary += ": " + Join(std::vector<std::string>(t.mails.Details.begin(), t.mails.Details.begin() + n), "; ");
  }
  return summary;
}

// A batch comes in commit order and is mailed in the order its events
// happened. The cursor's revision is the end of the longest start of the
// batch that has been dealt with, so that a run cut short leaves nothing
// before its cursor undealt.
class batchWalk {
 public:
  // from: the revision the batch follows; nothing for a cursor without one.
  batchWalk(const std::vector<events::LogEvent>& batch, std::optional<int64_t> from)
      : batch_(batch), dealt_(batch.size(), false), rev_(from.value_or(batch.empty() ? 0 : batch[0].Rev - 1)) {}

  std::vector<size_t> Order() const {
    std::vector<size_t> order(batch_.size());
    for (size_t i = 0; i < order.size(); ++i) order[i] = i;
    std::stable_sort(order.begin(), order.end(),
                     [&](size_t a, size_t b) { return batch_[a].OccurredAt < batch_[b].OccurredAt; });
    return order;
  }

  // Marks event i dealt with; answers the revision up to which all are.
  int64_t Dealt(size_t i) {
    dealt_[i] = true;
    while (next_ < dealt_.size() && dealt_[next_]) rev_ = batch_[next_++].Rev;
    return rev_;
  }

 private:
  const std::vector<events::LogEvent>& batch_;
  std::vector<bool> dealt_;
  size_t next_ = 0;  // the first event of the batch not dealt with
  int64_t rev_;
};

class notificationsJob final : public jobs::BuiltinJob {
 public:
  notificationsJob(store::Store& st, const Service& mail)
      : BuiltinJob({std::string(kNotificationsKey), "Email notifications",
                    "Sends the catalog's transactional emails when their events land \u2014 welcome, account created, "
                    "invoices, payments, overdue notices, suspension and termination. Wakes on every such event and "
                    "every 30 seconds.",
                    std::chrono::seconds(30)}),
        store_(st),
        mail_(mail) {}

  // A failed read of the cursor, of the provider or of a record an event
  // names fails the run and keeps the cursor before that event: a passing
  // fault must neither skip events nor pass them over.
  jobs::Outcome Run(const Context& ctx) override {
    const int64_t now = store_.core().NowMillis();
    Result<std::optional<Cursor>> cursor = store_.MailCursor(ctx);
    if (!cursor.ok()) return {"", cursor.error()};
    if (!*cursor) {
      if (Error err = store_.SetMailCursor(ctx, Cursor{now, "", std::nullopt})) return {"", err};
      return {"cursor initialized at now \u2014 earlier events are not mailed", Error()};
    }
    // The read holds only events after the cursor, so it needs no more rows
    // than a run deals with.
    Result<std::vector<events::LogEvent>> batch = store_.EventsAfter(ctx, **cursor, kEventsPerRun);
    if (!batch.ok()) return {"", batch.error()};
    Result<std::optional<std::string>> provider = mail_.DefaultProvider(ctx);
    if (!provider.ok()) return {"", provider.error()};
    const bool provider_set = provider->has_value();

    storeLookup lookup(store_.core());
    recorder rec(store_.core());
    Notifier notifier(lookup, mail_, &rec, mail_.PortalLink());
    batchWalk walk(*batch, (*cursor)->Rev);
    RunTally t;
    for (size_t i : walk.Order()) {
      const events::LogEvent& e = (*batch)[i];
      if (TemplateFor(e.Type)) {
        Tally mails;
        if (provider_set) {
          mails = notifier.Handle(ctx, toMailEvent(e));
          if (mails.Unread) return {t.read > 0 ? summarize(t, provider_set) : "", mails.Unread};
        } else {
          mails.Skipped = 1;
        }
        ++t.mail_events;
        t.mails.Add(mails);
      }
      if (Error err = store_.SetMailCursor(ctx, Cursor{e.OccurredAt, e.ID, walk.Dealt(i)})) return {"", err};
      if (++t.read >= kEventsPerRun) break;
    }
    if (t.read == 0) return {"nothing new", Error()};
    std::string summary = summarize(t, provider_set);
    if (t.mails.Failed > 0) return {summary, Error::New(summary)};
    return {summary, Error()};
  }

 private:
  MailStore store_;
  const Service& mail_;
};

}  // namespace

Event toMailEvent(const events::LogEvent& e) {
  Event ev{e.ID, e.Type, e.Actor, e.Aggregate, e.AggregateID, e.OrgID, e.OccurredAt, nlohmann::json::object()};
  nlohmann::json data = nlohmann::json::parse(e.Data.text, nullptr, false);
  if (data.is_object()) ev.Data = std::move(data);
  return ev;
}

std::unique_ptr<jobs::Job> NewNotifications(store::Store& st, const Service& mail) {
  return std::make_unique<notificationsJob>(st, mail);
}

}  // namespace quarnel::mail
