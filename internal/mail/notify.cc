/*
 * Turns one event into its mails. Compose asks TemplateFor whether the type is mailed at all, then
 * one of the compose functions reads the records the event names through Lookup and fills a
 * Composed with recipients and texts, a skip reason or an error. Notifier::Handle acts on that
 * result: it sends to the recipients one by one and hands each outcome to the recorder, or returns
 * a Tally that says why nothing was sent. ErrGone links the two halves, since it lets Handle tell
 * a record that is gone, which is a skip, from a failed read, which leaves the event open.
 */
#include "mail/notify.h"

#include <chrono>
#include <cmath>
#include <cstdio>
#include <limits>

#include "base/format.h"
#include "base/strings.h"

namespace quarnel::mail {

namespace {

// The records an event names are gone: not an error of the lookup.
inline const Error ErrGone = Error::New("no longer exists", ErrorKind::kNotFound);

// Called when a lookup failed or found nothing. A real error passes through unchanged; an empty
// one means the record was absent, and the new error is marked with ErrGone so that Handle can
// test for it with Is.
Error orNotFound(const Error& err, const std::string& what) {
  if (err) return err;
  return Error::Marked(Errorf("%s no longer exists", what), ErrGone);
}

// Drops only logins whose address is blank once trimmed, such as " ". Order and duplicates stay,
// and a kept address is not itself trimmed.
std::vector<Recipient> owners(const std::vector<Recipient>& logins) {
  std::vector<Recipient> out;
  for (const Recipient& r : logins) {
    if (!TrimSpace(r.Email).empty()) out.push_back(r);
  }
  return out;
}

bool equalFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    // The casts matter: std::tolower is undefined for a negative char, which a byte above 127 can
    // be.
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  }
  return true;
}

// YYYY-MM-DD of a Unix millisecond time, in UTC.
std::string utcDate(int64_t ms) {
  using namespace std::chrono;
  // floor rounds towards the past, so -1 ms gives 1969-12-31, where a plain cast to days would
  // give 1970-01-01.
  const year_month_day d{floor<days>(sys_time<milliseconds>(milliseconds(ms)))};
  char text[16];
  std::snprintf(text, sizeof text, "%04d-%02u-%02u", static_cast<int>(d.year()), static_cast<unsigned>(d.month()),
                static_cast<unsigned>(d.day()));
  return text;
}

std::string dataText(const Event& ev, const char* key) {
  auto it = ev.Data.find(key);
  if (it == ev.Data.end() || !it->is_string()) return "";
  return it->get<std::string>();
}

// A JSON number truncated to an integer, held to the int64 range; 0 for
// anything else.
int64_t dataInt(const Event& ev, const char* key) {
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  auto it = ev.Data.find(key);
  if (it == ev.Data.end() || !it->is_number()) return 0;
  // Must come before the is_number_integer test, which is true for unsigned values too; reading
  // one above the int64 maximum as int64_t would turn it negative.
  if (it->is_number_unsigned()) {
    const uint64_t u = it->get<uint64_t>();
    return u > static_cast<uint64_t>(kMax) ? kMax : static_cast<int64_t>(u);
  }
  if (it->is_number_integer()) return it->get<int64_t>();
  const double d = std::trunc(it->get<double>());
  if (std::isnan(d)) return 0;
  // As a double this literal is 2^63, the first value that does not fit, hence >=. Casting NaN or
  // an out-of-range double to an integer is undefined, so those cases return before the cast.
  if (d >= 9.223372036854775807e18) return kMax;
  if (d <= -9.223372036854775808e18) return kMin;
  return static_cast<int64_t>(d);
}

// The organisation an invoice mails: the payer, else the owner, else the
// event's own.
std::string invoiceOrg(const InvoiceFacts& inv, const Event& ev) {
  if (!inv.PayerOrg.empty()) return inv.PayerOrg;
  if (!inv.OwnerOrg.empty()) return inv.OwnerOrg;
  return ev.OrgID;
}

void composeInvoice(const Context& ctx, Lookup& lookup, const Event& ev, Composed& c) {
  Result<std::optional<InvoiceFacts>> inv = lookup.Invoice(ctx, ev.AggregateID);
  if (!inv.ok() || !*inv) {
    c.Err = orNotFound(inv.error(), "invoice " + ev.AggregateID);
    return;
  }
  Result<OrgRecipients> org = lookup.OrgLogins(ctx, invoiceOrg(**inv, ev));
  if (!org.ok()) {
    c.Err = org.error();
    return;
  }
  c.Recipients = owners(org->Logins);
  c.Texts["org"] = org->Name;
  c.Texts["amount"] = Money((*inv)->TotalMinor, (*inv)->Currency);
  c.Texts["invoice"] = ev.AggregateID;
  // Without a due time the key is left out altogether, rather than set to a date in 1970.
  if ((*inv)->DueMs > 0) c.Texts["due_date"] = utcDate((*inv)->DueMs);
}

// The amount comes from the event, while the invoice supplies only the currency and the
// organisation to thank. A failed read still ends in an error.
void composePayment(const Context& ctx, Lookup& lookup, const Event& ev, Composed& c) {
  Result<std::optional<InvoiceFacts>> inv = lookup.Invoice(ctx, ev.AggregateID);
  if (!inv.ok()) {
    c.Err = inv.error();
    return;
  }
  // A payment of an invoice gone since still thanks the event's organisation.
  std::string currency = *inv ? (*inv)->Currency : "";
  std::string org_id = *inv ? invoiceOrg(**inv, ev) : ev.OrgID;
  Result<OrgRecipients> org = lookup.OrgLogins(ctx, org_id);
  if (!org.ok()) {
    c.Err = org.error();
    return;
  }
  c.Recipients = owners(org->Logins);
  c.Texts["org"] = org->Name;
  c.Texts["amount"] = Money(dataInt(ev, "amount_minor"), currency);
  c.Texts["invoice"] = ev.AggregateID;
}

void composeSubscription(const Context& ctx, Lookup& lookup, const Event& ev, Composed& c) {
  Result<std::optional<SubFacts>> sub = lookup.Subscription(ctx, ev.AggregateID);
  if (!sub.ok() || !*sub) {
    c.Err = orNotFound(sub.error(), "subscription " + ev.AggregateID);
    return;
  }
  Result<OrgRecipients> org = lookup.OrgLogins(ctx, (*sub)->OwnerOrg);
  if (!org.ok()) {
    c.Err = org.error();
    return;
  }
  c.Recipients = owners(org->Logins);
  c.Texts["org"] = org->Name;
  c.Texts["plan"] = (*sub)->PlanName;
}

// Here the event's AggregateID is the organisation's id. Both skips are decided before the lookup,
// so they hold even when records cannot be read.
void composeLoginAdded(const Context& ctx, Lookup& lookup, const Event& ev, Composed& c) {
  if (bySignup(ev.Actor)) {
    c.Skip = "the signup's own login \u2014 the welcome covers it";
    return;
  }
  const std::string username = dataText(ev, "username");
  const std::string role = dataText(ev, "role");
  if (username.empty()) {
    c.Skip = "no login named on the event";
    return;
  }
  Result<OrgRecipients> org = lookup.OrgLogins(ctx, ev.AggregateID);
  if (!org.ok()) {
    c.Err = org.error();
    return;
  }
  // The login named on the event, with its stored spelling and name when
  // the organisation lists it.
  Recipient to{username, ""};
  for (const Recipient& r : org->Logins) {
    // The text keeps the event's spelling of the username; only the recipient takes the stored
    // one. With several matches the last wins.
    if (equalFold(r.Email, username)) to = r;
  }
  c.Recipients = {to};
  c.Texts["org"] = org->Name;
  c.Texts["username"] = username;
  c.Texts["role"] = role;
}

}  // namespace

bool bySignup(std::string_view actor) { return actor.starts_with("signup:"); }

Composed Compose(const Context& ctx, Lookup& lookup, std::string_view portal_link, const Event& ev) {
  Composed c;
  std::optional<std::string> key = TemplateFor(ev.Type);
  if (!key) {
    c.Skip = "not a mail event";
    return c;
  }
  // Set before the branches, so skipped and failed results still name their template.
  c.Key = *key;
  c.Texts["link"] = std::string(portal_link);
  // A type that has a template but no branch here gets no recipients and ends as a skip below.
  if (ev.Type == "invoice.issued" || ev.Type == "invoice.overdue") {
    composeInvoice(ctx, lookup, ev, c);
  } else if (ev.Type == "payment.recorded") {
    composePayment(ctx, lookup, ev, c);
  } else if (ev.Type == "subscription.created") {
    if (bySignup(ev.Actor)) {
      composeSubscription(ctx, lookup, ev, c);
    } else {
      c.Skip = "admin-sold subscription \u2014 no welcome";
    }
  } else if (ev.Type == "subscription.hold.placed" || ev.Type == "subscription.terminated") {
    composeSubscription(ctx, lookup, ev, c);
  } else if (ev.Type == "org.login_added") {
    composeLoginAdded(ctx, lookup, ev, c);
  }
  // Drops what was filled in before the failure, at least the link, so that an error comes with no
  // recipients or texts.
  if (c.Err) {
    c.Recipients.clear();
    c.Texts.clear();
    return c;
  }
  if (c.Recipients.empty() && c.Skip.empty()) c.Skip = "no recipient with an email address";
  return c;
}

void Tally::Add(const Tally& other) {
  Sent += other.Sent;
  Failed += other.Failed;
  Skipped += other.Skipped;
  Details.insert(Details.end(), other.Details.begin(), other.Details.end());
  // Keeps the first unread error; later ones are dropped, while counts and details add up.
  if (!Unread) Unread = other.Unread;
}

Tally Notifier::Handle(const Context& ctx, const Event& ev) {
  Tally t;
  Composed c = Compose(ctx, lookup_, portal_link_, ev);
  if (c.Err && !Is(c.Err, ErrGone)) {
    // %w keeps the cause inside the new error, so callers can still match it with Is.
    t.Unread = Errorf("%s %s: %w", ev.Type, ev.ID, c.Err);
    return t;
  }
  if (c.Err) {
    t.Skipped = 1;
    t.Details.push_back(ev.Type + ": " + c.Err.message());
    return t;
  }
  if (!c.Skip.empty()) {
    t.Skipped = 1;
    return t;
  }
  for (const Recipient& r : c.Recipients) {
    Values values = c.Texts;
    // The fallback to the address affects only the text; Send still gets the stored name, blank or
    // not.
    values["name"] = TrimSpace(r.Name).empty() ? r.Email : r.Name;
    Delivery d;
    // A failed send is counted and the loop goes on to the next recipient. A failed recording adds
    // a detail line but leaves the counts alone, since the send has already been tried.
    Error err = sender_.Send(ctx, c.Key, r.Email, r.Name, values, d);
    if (recorder_ != nullptr) {
      Result<bool> recorded = recorder_->Record(ctx, !err, ev, c.Key, r.Email, d, err ? err.message() : "");
      if (!recorded.ok()) t.Details.push_back("record: " + recorded.error().message());
    }
    if (err) {
      ++t.Failed;
      t.Details.push_back(c.Key + " \u2192 " + r.Email + ": " + err.message());
    } else {
      ++t.Sent;
    }
  }
  return t;
}

}  // namespace quarnel::mail
