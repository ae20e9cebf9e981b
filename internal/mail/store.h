// The mail's storage over the store core: its settings (the default
// provider, the template overrides and the notifications cursor), the event
// reads after the cursor, the recording of each mail's outcome as an event,
// and the reads of the records a mail names. Stateless over the store's
// connections; built once at start-up, safe from any thread.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "events/log_store.h"
#include "mail/records.h"

namespace quarnel::store {
class Store;
}

namespace quarnel::mail {

inline constexpr std::string_view kCursorKey = "mail.cursor";

// The position of the notifications job: the last event it dealt with, and
// how far in commit order every event has been dealt with. A cursor without
// a revision (the first run's, or one stored before revisions were kept)
// stands for the events after its time and id.
struct Cursor {
  int64_t At = 0;  // Unix milliseconds
  std::string ID;  // empty right after the first run
  std::optional<int64_t> Rev = std::nullopt;  // x_rev
};

// "<ms>:<event id>" or "<ms>:<event id>:<rev>" (event ids hold no ":");
// nothing for an empty or unreadable text.
std::optional<Cursor> parseCursor(std::string_view text);

class MailStore : public Settings {
 public:
  explicit MailStore(store::Store& st) : st_(st) {}

  Result<std::optional<std::string>> GetSetting(const Context& ctx, std::string_view key) override;
  Error SetSetting(const Context& ctx, std::string_view key, std::string_view value) override;

  // Nothing when no cursor was written or it does not read.
  Result<std::optional<Cursor>> MailCursor(const Context& ctx);
  Error SetMailCursor(const Context& ctx, const Cursor& c);
  // Up to `limit` events after the cursor, in commit order.
  Result<std::vector<events::LogEvent>> EventsAfter(const Context& ctx, const Cursor& c, int64_t limit);

  store::Store& core() { return st_; }

 private:
  store::Store& st_;
};

// Each mail's outcome as a "mail.sent" or "mail.failed" event of the
// triggering event's aggregate, once per event, template and address.
class recorder : public Recorder {
 public:
  explicit recorder(store::Store& st) : st_(st) {}
  Result<bool> Record(const Context& ctx, bool sent, const Event& ev, std::string_view key, std::string_view to,
                      const Delivery& delivery, std::string_view error_text) override;

 private:
  store::Store& st_;
};

// The invoice, subscription and organisation facts a mail names, each
// through its detail view, and the organisation's logins through its
// login list.
class storeLookup : public Lookup {
 public:
  explicit storeLookup(store::Store& st);
  ~storeLookup() override;
  storeLookup(const storeLookup&) = delete;
  storeLookup& operator=(const storeLookup&) = delete;
  Result<std::optional<InvoiceFacts>> Invoice(const Context& ctx, const std::string& invoice_id) override;
  Result<OrgRecipients> OrgLogins(const Context& ctx, const std::string& org_id) override;
  Result<std::optional<SubFacts>> Subscription(const Context& ctx, const std::string& sub_id) override;

 private:
  struct Views;
  std::unique_ptr<Views> views_;
};

}  // namespace quarnel::mail
