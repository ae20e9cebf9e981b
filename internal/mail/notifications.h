// "notifications": the built-in job that mails the events after its stored
// cursor, one run at a time (the Scheduler never runs two at once, so the
// cursor has one writer). Built once at start-up; the store and the service
// must outlive it.
#pragma once

#include <memory>

#include "jobs/job.h"
#include "mail/service.h"
#include "mail/store.h"

namespace quarnel::mail {

inline constexpr std::string_view kNotificationsKey = "notifications";

// Events dealt with per run; the rest wait for the next run.
inline constexpr int64_t kEventsPerRun = 100;

std::unique_ptr<jobs::Job> NewNotifications(store::Store& st, const Service& mail);

// The events row as the mail reads it; data that is no JSON object reads
// as an empty object.
Event toMailEvent(const events::LogEvent& e);

}  // namespace quarnel::mail
