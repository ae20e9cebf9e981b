// The mail's plain records and the seams between its service, its
// notifications and their storage: where settings are read, what one
// hand-off gave, an event as the mail reads it, the facts a mail names,
// and the interfaces that read them and record outcomes. Header only.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/context.h"
#include "base/error.h"

namespace quarnel::mail {

// Placeholder key to value.
using Values = std::map<std::string, std::string>;

// Where overrides and the default provider live (the settings table).
// A failed read is an error, never "no row": a passing fault must not send
// the built-in texts over an override nor pass mail over as unconfigured.
class Settings {
 public:
  virtual ~Settings() = default;
  // Nothing when no row holds the key.
  virtual Result<std::optional<std::string>> GetSetting(const Context& ctx, std::string_view key) = 0;
  virtual Error SetSetting(const Context& ctx, std::string_view key, std::string_view value) = 0;
};

// The outcome of one hand-off, filled as far as it got.
struct Delivery {
  std::string Subject;    // as rendered
  std::string Provider;   // the extension given the mail; empty when none was configured
  std::string MessageID;  // the provider's, possibly empty
};

// One event row as the mail reads it.
struct Event {
  std::string ID;  // the row's xid
  std::string Type;
  std::string Actor;
  std::string Aggregate;
  std::string AggregateID;
  std::string OrgID;
  int64_t OccurredAt = 0;  // Unix milliseconds
  nlohmann::json Data = nlohmann::json::object();  // an object; empty when the row's data does not decode
};

struct Recipient {
  std::string Email;
  std::string Name;
};

struct SubFacts {
  std::string OwnerOrg;
  std::string PayerOrg;
  std::string OwnerOrgName;
  std::string PlanName;
};

struct InvoiceFacts {
  std::string SubID;
  int64_t TotalMinor = 0;
  std::string Currency;
  int64_t DueMs = 0;  // 0: none
  std::string OwnerOrg;
  std::string PayerOrg;
};

// An organisation's name (empty when it has none) and the logins to mail:
// its owners, or all of them when it has no owner.
struct OrgRecipients {
  std::string Name;
  std::vector<Recipient> Logins;
};

class Lookup {
 public:
  virtual ~Lookup() = default;
  // Nothing when no such invoice or subscription exists.
  virtual Result<std::optional<InvoiceFacts>> Invoice(const Context& ctx, const std::string& invoice_id) = 0;
  virtual Result<OrgRecipients> OrgLogins(const Context& ctx, const std::string& org_id) = 0;
  virtual Result<std::optional<SubFacts>> Subscription(const Context& ctx, const std::string& sub_id) = 0;
};

class Recorder {
 public:
  virtual ~Recorder() = default;
  // Records one mail's outcome (error_text empty when sent); false when that
  // outcome was recorded before.
  virtual Result<bool> Record(const Context& ctx, bool sent, const Event& ev, std::string_view key,
                              std::string_view to, const Delivery& delivery, std::string_view error_text) = 0;
};

}  // namespace quarnel::mail
