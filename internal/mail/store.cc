#include "mail/store.h"

#include <cctype>
#include <charconv>

#include "base/format.h"
#include "dovrin-db-clients/errors.h"
#include "dovrin-db-clients/literal.h"
#include "invoicing/views_store.h"
#include "store/cells.h"
#include "store/events.h"
#include "store/settings.h"
#include "store/store.h"
#include "subscriptions/store.h"

namespace quarnel::mail {

std::optional<Cursor> parseCursor(std::string_view text) {
  const size_t colon = text.find(':');
  std::string_view at = text.substr(0, colon);
  Cursor c;
  auto [end, ec] = std::from_chars(at.data(), at.data() + at.size(), c.At);
  if (at.empty() || ec != std::errc() || end != at.data() + at.size()) return std::nullopt;
  if (colon != std::string_view::npos) c.ID = std::string(text.substr(colon + 1));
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
  if (!*text) return std::optional<Cursor>();
  return parseCursor(**text);
}

Error MailStore::SetMailCursor(const Context& ctx, const Cursor& c) {
  return SetSetting(ctx, kCursorKey, Format("%d:%s", c.At, c.ID));
}

Result<std::vector<events::LogEvent>> MailStore::EventsAfter(const Context& ctx, const Cursor& c, int64_t limit) {
  return events::LogStore(st_).EventsAfter(ctx, c.At, c.ID, limit);
}

namespace {

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& ch : out) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  return out;
}

// The first row of a one-row read; nothing when there is none.
Result<std::optional<dovrindb::Row>> firstRow(store::Store& st, const Context& ctx, const std::string& stmt,
                                              size_t cells) {
  return st.WithConn(ctx, [&](dovrindb::Conn& c) -> Result<std::optional<dovrindb::Row>> {
    Result<dovrindb::ResultSet> rs = c.Query(ctx, stmt);
    if (!rs.ok()) return rs.error();
    if (rs->Rows.empty() || rs->Rows[0].size() < cells) return std::optional<dovrindb::Row>();
    return std::optional<dovrindb::Row>(std::move(rs->Rows[0]));
  });
}

// The one text column of a one-row read; empty when there is no row.
Result<std::string> oneText(store::Store& st, const Context& ctx, const std::string& stmt) {
  Result<std::optional<dovrindb::Row>> row = firstRow(st, ctx, stmt, 1);
  if (!row.ok()) return row.error();
  return *row ? store::cellText((**row)[0]) : std::string();
}

// A name for a mail: an unreadable one is left empty rather than failing
// the mail.
std::string nameOf(store::Store& st, const Context& ctx, const char* table, const char* key, const std::string& id) {
  if (id.empty()) return "";
  return oneText(st, ctx, Format("SELECT name FROM %s WHERE %s = %s", table, key, dovrindb::Lit(id))).value_or("");
}

}  // namespace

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

Result<std::optional<InvoiceFacts>> storeLookup::Invoice(const Context& ctx, const std::string& invoice_id) {
  auto detail = invoicing::BillingViews(st_).InvoiceByID(ctx, invoice_id);
  if (!detail.ok()) return detail.error();
  if (!*detail) return std::optional<InvoiceFacts>();
  billing::Invoice& found = (*detail)->Invoice;
  found.ApplyFrozenParties();
  InvoiceFacts inv{std::move(found.SubID), found.TotalMinor, std::move(found.Currency), found.DueMs,
                   std::move(found.OwnerOrg), std::move(found.PayerOrg)};
  if (inv.OwnerOrg.empty() || inv.PayerOrg.empty()) {
    // The subscription supplies what the invoice does not say; should it be
    // unreadable, the mail goes by what is known.
    Result<std::optional<SubFacts>> sub = Subscription(ctx, inv.SubID);
    if (sub.ok() && *sub) {
      if (inv.OwnerOrg.empty()) inv.OwnerOrg = (*sub)->OwnerOrg;
      if (inv.PayerOrg.empty()) inv.PayerOrg = (*sub)->PayerOrg;
    }
  }
  return std::optional<InvoiceFacts>(std::move(inv));
}

Result<OrgRecipients> storeLookup::OrgLogins(const Context& ctx, const std::string& org_id) {
  OrgRecipients out;
  Result<std::string> name =
      oneText(st_, ctx, "SELECT name FROM organizations WHERE org_id = " + dovrindb::Lit(org_id));
  if (!name.ok()) return name.error();
  out.Name = *name;

  struct Login {
    Recipient to;
    bool owner = false;
  };
  Result<std::vector<Login>> logins = st_.WithConn(ctx, [&](dovrindb::Conn& c) -> Result<std::vector<Login>> {
    Result<dovrindb::ResultSet> rs =
        c.Query(ctx, "SELECT username, role FROM org_membership WHERE org_id = " + dovrindb::Lit(org_id));
    if (!rs.ok()) return rs.error();
    std::vector<Login> list;
    for (const dovrindb::Row& r : rs->Rows) {
      if (r.size() < 2) continue;
      list.push_back({{store::cellText(r[0]), ""}, store::cellText(r[1]) == "owner"});
    }
    return list;
  });
  if (!logins.ok()) return logins.error();
  bool any_owner = false;
  for (Login& l : *logins) {
    // A login whose user cannot be read is still mailed, by its address.
    l.to.Name = nameOf(st_, ctx, "users", "username", l.to.Email);
    any_owner = any_owner || l.owner;
  }
  for (const Login& l : *logins) {
    if (!any_owner || l.owner) out.Logins.push_back(l.to);
  }
  return out;
}

Result<std::optional<SubFacts>> storeLookup::Subscription(const Context& ctx, const std::string& sub_id) {
  auto detail = subscriptions::SubscriptionViews(st_).SubscriptionByID(ctx, sub_id);
  if (!detail.ok()) return detail.error();
  if (!*detail) return std::optional<SubFacts>();
  subscriptions::SubscriptionDetail& d = **detail;
  return std::optional<SubFacts>(SubFacts{std::move(d.Subscription.OwnerOrg), std::move(d.Subscription.PayerOrg),
                                          std::move(d.OwnerOrgName), std::move(d.Subscription.PlanName)});
}

}  // namespace quarnel::mail
