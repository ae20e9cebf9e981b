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

  // A failed read of the cursor or of the provider fails the run and keeps
  // the cursor: a passing fault must neither skip events nor pass them over.
  jobs::Outcome Run(const Context& ctx) override {
    const int64_t now = store_.core().NowMillis();
    Result<std::optional<Cursor>> cursor = store_.MailCursor(ctx);
    if (!cursor.ok()) return {"", cursor.error()};
    if (!*cursor) {
      if (Error err = store_.SetMailCursor(ctx, Cursor{now, ""})) return {"", err};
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
    RunTally t;
    for (const events::LogEvent& e : *batch) {
      if (TemplateFor(e.Type)) {
        ++t.mail_events;
        if (provider_set) {
          t.mails.Add(notifier.Handle(ctx, toMailEvent(e)));
        } else {
          ++t.mails.Skipped;
        }
      }
      if (Error err = store_.SetMailCursor(ctx, Cursor{e.OccurredAt, e.ID})) return {"", err};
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
