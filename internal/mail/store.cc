/*
 * Backs the mail code with the database. MailStore keeps the settings and the position in the
 * event log, whose text form is itself a setting, and reads the events after that position.
 * recorder appends each mail's outcome to the same log, where a dedupe key stops a second entry.
 * storeLookup gathers invoice, subscription and organisation facts from the read views of other
 * modules.
 */
#include "mail/store.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <memory>

#include "accounts/store.h"
#include "base/format.h"
#include "billing/credit_store.h"
#include "billing/invoices_store.h"
#include "dovrin-db-clients/errors.h"
#include "dovrin-db-clients/literal.h"
#include "invoicing/views_store.h"
#include "orgs/store.h"
#include "plans/store.h"
#include "store/cells.h"
#include "store/events.h"
#include "store/settings.h"
#include "store/store.h"
#include "subscriptions/store.h"
#include "users/store.h"

namespace quarnel::mail {

namespace {

// The entire text has to be one number: empty text, trailing characters, a leading blank or "+",
// and values beyond int64_t all give nothing.
std::optional<int64_t> decimal(std::string_view text) {
  int64_t v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return v;
}

}  // namespace

// Reads "at", "at:id" and "at:id:rev". "1700:ev_1:42" gives At 1700, ID "ev_1" and Rev 42; in
// "1700:a:b" the last part is no number, so the ID is "a:b". Nothing when the time does not parse.
std::optional<Cursor> parseCursor(std::string_view text) {
  const size_t colon = text.find(':');
  // Without a colon, substr takes the whole text, so a bare time is valid.
  std::optional<int64_t> at = decimal(text.substr(0, colon));
  if (!at) return std::nullopt;
  Cursor c{*at, "", std::nullopt};
  if (colon == std::string_view::npos) return c;
  std::string_view rest = text.substr(colon + 1);
  const size_t last = rest.rfind(':');
  // A second colon is required for a Rev: in "1700:42" the 42 is the ID.
  if (last != std::string_view::npos) {
    if (std::optional<int64_t> rev = decimal(rest.substr(last + 1))) {
      c.Rev = rev;
      rest = rest.substr(0, last);
    }
  }
  c.ID = std::string(rest);
  return c;
}

Result<std::optional<std::string>> MailStore::GetSetting(const Context& ctx, std::string_view key) {
  Result<store::Setting> s = store::GetSetting(st_, ctx, key);
  if (!s.ok()) return s.error();
  if (!s->found) return std::optional<std::string>();
  return std::optional<std::string>(std::move(s->value));
}

Error MailStore::SetSetting(const Context& ctx, std::string_view key, std::string_view value) {
  return store::SetSetting(st_, ctx, key, value);
}

Result<std::optional<Cursor>> MailStore::MailCursor(const Context& ctx) {
  Result<std::optional<std::string>> text = GetSetting(ctx, kCursorKey);
  if (!text.ok()) return text.error();
  // A missing row and a text that does not parse both give no cursor; only a failed read is an
  // error.
  if (!*text) return std::optional<Cursor>();
  return parseCursor(**text);
}

Error MailStore::SetMailCursor(const Context& ctx, const Cursor& c) {
  // The Rev is left out rather than written as 0, since EventsAfter chooses its query by whether
  // one is present.
  if (!c.Rev) return SetSetting(ctx, kCursorKey, Format("%d:%s", c.At, c.ID));
  return SetSetting(ctx, kCursorKey, Format("%d:%s:%d", c.At, c.ID, *c.Rev));
}

Result<std::vector<events::LogEvent>> MailStore::EventsAfter(const Context& ctx, const Cursor& c, int64_t limit) {
  // A Rev alone fixes the position. Time and ID serve only cursors without one, where the ID is
  // passed along with the time to place events that share it.
  if (c.Rev) return events::LogStore(st_).EventsAfterRev(ctx, *c.Rev, limit);
  return events::LogStore(st_).EventsAfterTime(ctx, c.At, c.ID, limit);
}

namespace {

std::string lower(std::string_view s) {
  std::string out(s);
  // The cast matters: tolower is undefined for negative values, which a plain char can hold for
  // bytes outside ASCII.
  for (char& ch : out) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  return out;
}

}  // namespace

// Relies on the log refusing a repeated key rather than looking first, so two runs recording the
// same mail cannot both get true.
Result<bool> recorder::Record(const Context& ctx, bool sent, const Event& ev, std::string_view key,
                              std::string_view to, const Delivery& delivery, std::string_view error_text) {
  store::EventSpec e;
  e.Type = sent ? "mail.sent" : "mail.failed";
  e.Aggregate = ev.Aggregate;
  e.AggregateID = ev.AggregateID;
  e.Actor = "system";
  e.OrgID = ev.OrgID;
  e.DedupeKey = "mail:" + ev.ID + ":" + std::string(key) + ":" + lower(to);
  e.Data = {{"template", std::string(key)},
            {"to", std::string(to)},
            {"subject", delivery.Subject},
            {"provider", delivery.Provider},
            {"message_id", delivery.MessageID},
            {"error", std::string(error_text)},
            {"event", ev.ID},
            {"event_type", ev.Type}};
  Error err = store::AppendEvent(st_, ctx, e);
  if (Is(err, dovrindb::ErrUniqueViolation)) return false;  // recorded before
  if (err) return err;
  return true;
}

// The read views a mail's facts come through, with what they stand on.
// They only read, so a lookup may hold its own rather than start-up's.
struct storeLookup::Views {
  explicit Views(store::Store& st)
      : groups(st),
        catalogue(st, groups),
        credit(st),
        invoices(st),
        users(st),
        accounts(st),
        subscriptions(st, catalogue),
        logins(st, users, accounts, subscriptions),
        orgs(st, logins, accounts, subscriptions, credit),
        billing(st, credit, invoices, catalogue) {}
  // Members are built in the order declared here, whatever the initialiser list says. Each takes
  // earlier ones as arguments, so moving one above what it needs would pass on an object not yet
  // built.
  plans::PlanGroupStore groups;
  plans::PlanCatalogue catalogue;
  billing::CreditStore credit;
  billing::InvoiceStore invoices;
  users::UserStore users;
  accounts::OrgStore accounts;
  subscriptions::SubscriptionViews subscriptions;
  orgs::LoginStore logins;
  orgs::OrgViews orgs;
  invoicing::BillingViews billing;
};

storeLookup::storeLookup(store::Store& st) : views_(std::make_unique<Views>(st)) {}
// Defined here because destroying the unique_ptr needs the full definition of Views.
storeLookup::~storeLookup() = default;

Result<std::optional<InvoiceFacts>> storeLookup::Invoice(const Context& ctx, const std::string& invoice_id) {
  auto detail = views_->billing.InvoiceByID(ctx, invoice_id);
  if (!detail.ok()) return detail.error();
  if (!*detail) return std::optional<InvoiceFacts>();
  billing::Invoice& found = (*detail)->Invoice;
  // Must come before the facts are built, since they move the party strings out of the invoice.
  found.ApplyFrozenParties();
  InvoiceFacts inv{std::move(found.SubID), found.TotalMinor, std::move(found.Currency), found.DueMs,
                   std::move(found.OwnerOrg), std::move(found.PayerOrg)};
  if (inv.OwnerOrg.empty() || inv.PayerOrg.empty()) {
    // The subscription supplies what the invoice does not say; should it be
    // unreadable, the mail goes by what is known.
    Result<std::optional<SubFacts>> sub = Subscription(ctx, inv.SubID);
    if (sub.ok() && *sub) {
      // Only gaps are filled; a party the invoice names is never replaced by the subscription's.
      if (inv.OwnerOrg.empty()) inv.OwnerOrg = (*sub)->OwnerOrg;
      if (inv.PayerOrg.empty()) inv.PayerOrg = (*sub)->PayerOrg;
    }
  }
  return std::optional<InvoiceFacts>(std::move(inv));
}

Result<OrgRecipients> storeLookup::OrgLogins(const Context& ctx, const std::string& org_id) {
  OrgRecipients out;
  auto org = views_->orgs.OrganizationByID(ctx, org_id);
  if (!org.ok()) return org.error();
  // An unknown organisation is no error: the name stays empty and the logins are still looked up.
  if (*org) out.Name = (*org)->Organization.Name;
  auto logins = views_->logins.orgLogins(ctx, org_id);
  if (!logins.ok()) return logins.error();
  // The owners when there are any, else every login; a login whose user
  // cannot be read is still mailed, by its address.
  const bool any_owner = std::any_of(logins->begin(), logins->end(),
                                     [](const orgs::OrgLogin& l) { return l.Role == orgs::kLoginOwner; });
  for (orgs::OrgLogin& l : *logins) {
    // The username serves as the mail address.
    if (!any_owner || l.Role == orgs::kLoginOwner) out.Logins.push_back({std::move(l.Username), std::move(l.Name)});
  }
  return out;
}

Result<std::optional<SubFacts>> storeLookup::Subscription(const Context& ctx, const std::string& sub_id) {
  auto detail = views_->subscriptions.SubscriptionByID(ctx, sub_id);
  if (!detail.ok()) return detail.error();
  if (!*detail) return std::optional<SubFacts>();
  subscriptions::SubscriptionDetail& d = **detail;
  return std::optional<SubFacts>(SubFacts{std::move(d.Subscription.OwnerOrg), std::move(d.Subscription.PayerOrg),
                                          std::move(d.OwnerOrgName), std::move(d.Subscription.PlanName)});
}

}  // namespace quarnel::mail
