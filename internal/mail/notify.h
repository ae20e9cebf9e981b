// Event notifications: what one committed event mails to whom (Compose),
// and the sending and recording of those mails (Notifier). The records come
// through Lookup, the mails go through a Sender and their outcomes to a
// Recorder, so the decisions are tested without a database. Stateless
// functions; a Notifier lives for one job run on one thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/context.h"
#include "base/error.h"
#include "mail/records.h"
#include "mail/service.h"
#include "mail/templates.h"

namespace quarnel::mail {

// What one event sends: exactly one of recipients (skip empty, error
// none), a skip reason, or an error (the records could not be read).
struct Composed {
  std::string Key;  // the template; empty when the event is no mail event
  std::vector<Recipient> Recipients;
  Values Texts;  // the placeholder values besides "name"
  std::string Skip;
  Error Err;
};

Composed Compose(const Context& ctx, Lookup& lookup, std::string_view portal_link, const Event& ev);

// An actor of a self-signup begins with "signup:".
bool bySignup(std::string_view actor);

// The counts of one or more events dealt with, and the lines that explain
// failures.
struct Tally {
  int64_t Sent = 0;
  int64_t Failed = 0;
  int64_t Skipped = 0;
  std::vector<std::string> Details;
  // A record the event names could not be read: nothing was sent and the
  // event is not dealt with, so that a passing fault loses no mail.
  Error Unread;
  void Add(const Tally& other);
};

class Notifier {
 public:
  // recorder may be null: outcomes are then not recorded.
  Notifier(Lookup& lookup, const Sender& sender, Recorder* recorder, std::string portal_link)
      : lookup_(lookup), sender_(sender), recorder_(recorder), portal_link_(std::move(portal_link)) {}

  // Composes the event, sends one mail per recipient and records each;
  // records that are gone skip the event, records that cannot be read leave
  // it to be dealt with again (Tally::Unread).
  Tally Handle(const Context& ctx, const Event& ev);

 private:
  Lookup& lookup_;
  const Sender& sender_;
  Recorder* recorder_;
  const std::string portal_link_;
};

}  // namespace quarnel::mail
