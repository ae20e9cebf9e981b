/*
 * Keeps a closed organisation's billing identity and anonymises the organisation once its
 * retention has run out. The sweep reads the retention in days, turns it into a cut-off time and
 * hands each organisation closed at or before it to the same purge that can be called directly. A
 * purge removes logins, members and cloud administrators in separate steps, then blanks the name
 * and billing identity and stamps purged_ms in one final batch. That stamp is the shared marker:
 * the purge refuses an organisation that has it and the sweep passes over it. Subscription rows
 * are read but not changed.
 */
#include <cctype>
#include <charconv>

#include "base/checked.h"
#include "base/format.h"
#include "base/strings.h"
#include "dovrin-db-clients/literal.h"
#include "hosting/store.h"
#include "orgs/close.h"
#include "store/cells.h"
#include "store/followed.h"
#include "store/settings.h"
#include "store/store.h"

namespace quarnel::orgs {

namespace {

using accounts::orgEvent;
using dovrindb::Lit;

constexpr int64_t kDayMs = 86'400'000;

// "Closed organization " and the id's last 8 characters (all of an id of 12
// or fewer).
std::string anonymizedName(std::string_view org_id) {
  // An id of 24 characters keeps those from index 16 on, and "org_short", with 9, is kept whole.
  // The length test also keeps the subtraction from wrapping below zero.
  return "Closed organization " + std::string(org_id.size() <= 12 ? org_id : org_id.substr(org_id.size() - 8));
}

// Deletes the organisation's memberships of one login, each by its xid in
// a batch of its own.
Error deleteMemberships(const Context& ctx, store::Store& st, std::string_view org_id, std::string_view username) {
  // Lives until the function returns, so it spans the query and all the deletes.
  const store::Generation::Write counted(membershipsGeneration());
  return st.WithConn(ctx, [&](dovrindb::Conn& c) -> Error {
    auto rs = c.Query(
        ctx, Format("SELECT xid FROM org_membership WHERE org_id=%s AND username=%s", Lit(org_id), Lit(username)));
    if (!rs.ok()) return rs.error();
    for (const dovrindb::Row& r : rs->Rows) {
      if (r.empty()) continue;
      // The first failure ends the loop, and rows deleted before it stay deleted. A repeated call
      // selects just the rows that remain, and with none left it succeeds without writing.
      if (Error err = c.Atomic(ctx, {"DELETE FROM org_membership WHERE xid=" + Lit(store::cellText(r[0]))})) return err;
    }
    return Error();
  });
}

}  // namespace

// Replaces the whole billing identity, so a field passed blank is dropped rather than kept from
// before. The checks on the input come before the connection is taken, and a refused country
// therefore writes nothing.
Error ClosureStore::SetOrgBilling(const Context& ctx, std::string_view org_id, std::string_view actor,
                                  std::string_view legal_name, std::string_view tax_id, std::string_view address,
                                  std::string_view country) const {
  accounts::OrgBilling b{std::string(TrimSpace(legal_name)), std::string(TrimSpace(tax_id)),
                         std::string(TrimSpace(address)), std::string(TrimSpace(country))};
  // The cast matters because toupper is undefined for a negative char, which a non-ASCII byte can
  // be.
  for (char& c : b.Country) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // Runs on the trimmed text, so " de " passes as "DE" while "D" and "DEU" are refused. A blank
  // country is allowed.
  if (!b.Country.empty() && b.Country.size() != 2) return ErrCountryCode;
  const std::string text = b.empty() ? std::string() : json::Encode(b);
  return st_.WithConn(ctx, [&](dovrindb::Conn& c) -> Error {
    auto ref = accounts::orgRef(ctx, c, org_id);
    if (!ref.ok()) return ref.error();
    if (!ref->Found) return store::ErrNoSuchOrganization;
    const int64_t now = st_.NowMillis();
    // The time in the last argument keeps the keys of successive updates apart; two updates of one
    // organisation within the same millisecond would share a key.
    store::EventSpec ev = orgEvent("org.billing_updated", org_id, actor, Format("org:%s:billing:%d", org_id, now));
    // The event tells just whether an identity is now set, and leaves the legal name, tax id and
    // address out of the event data.
    ev.Data = {{"set", !b.empty()}};
    // The update matches only while x_rev is still the revision read above, and it shares a batch
    // with its event.
    return c.Atomic(ctx, {Format("UPDATE organizations SET tax_identity=%s, updated=%d WHERE xid=%s AND x_rev=%d",
                                 Lit(text), now, Lit(ref->Xid), ref->Rev),
                          store::evInsert(ev, st_.Time())});
  });
}

// Returns 0, which the sweep takes as "off", whenever the setting can't be read, is absent or
// isn't a whole non-negative number. A doubtful setting thus purges nothing.
int64_t ClosureStore::OrgPurgeDays(const Context& ctx) const {
  auto setting = store::GetSetting(st_, ctx, kOrgPurgeDaysSetting);
  if (!setting.ok() || !setting->found) return 0;
  const std::string_view text = TrimSpace(setting->value);
  int64_t days = 0;
  // from_chars stops at the first character that isn't a digit, so the end has to be compared too:
  // "30d" parses as 30 but leaves "d" over and counts as 0. The upper limit of the setter isn't
  // applied here, so a stored "9999" is returned as it is.
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), days);
  // Text beyond int64 is no day count either.
  if (ec != std::errc() || end != text.data() + text.size() || days < 0) return 0;
  return days;
}

Error ClosureStore::SetOrgPurgeDays(const Context& ctx, int64_t days) const {
  if (days < 0 || days > kMaxOrgPurgeDays) return ErrRetentionDays;
  return store::SetSetting(st_, ctx, kOrgPurgeDaysSetting, std::to_string(days));
}

// Can be repeated after a failure: each step looks up what is still there, removes it and returns
// at the first error, leaving earlier removals in place.
Error ClosureStore::PurgeOrganization(const Context& ctx, std::string_view org_id, std::string_view actor) const {
  auto status = accounts_.OrgStatus(ctx, org_id);
  if (!status.ok()) return status.error();
  if (!status->Found) return store::ErrNoSuchOrganization;
  if (status->Text != "closed") {
    return Errorf("%w: only a closed organization is anonymized (it is %s)", store::ErrIllegalTransition, status->Text);
  }
  // A failed read counts as not anonymised.
  auto purged = accounts_.OrgPurgedMs(ctx, org_id);
  if (purged.ok() && *purged > 0) return ErrAlreadyAnonymized;

  auto logins = logins_.orgLogins(ctx, org_id);
  if (!logins.ok()) return logins.error();
  for (const OrgLogin& login : *logins) {
    if (Error err = deleteMemberships(ctx, st_, org_id, login.Username)) return err;
    // Only a customer's own user goes with its login: a membership naming a
    // staff user never deletes the staff account.
    auto user = users_.UserByUsername(ctx, login.Username);
    if (!user.ok() || user->Role != "customer") continue;
    if (Error err = users_.DeleteUser(ctx, actor, user->ID)) return err;
  }

  auto members = accounts_.ListOrgMembers(ctx, org_id);
  if (!members.ok()) return members.error();
  // The list is kept after the loop because its size goes into the closing event.
  for (const accounts::OrgMember& m : *members) {
    if (Error err = accounts_.RemoveOrgMember(ctx, org_id, m.MemberID, actor)) return err;
  }

  auto subs = orgSubscriptions(ctx, org_id);
  if (!subs.ok()) return subs.error();
  hosting::HostingStore& hosting = hosting_;
  // Just the administrator rows of each subscription are deleted; the subscription itself stays.
  for (const accounts::Subscription& sub : *subs) {
    auto admins = hosting.cloudAdminRowIDs(ctx, sub.SubID);
    if (!admins.ok()) return admins.error();
    for (const std::string& xid : *admins) {
      if (Error err = hosting.DeleteCloudAdminRow(ctx, xid)) return err;
    }
  }

  // purged_ms is written last: a purge that stopped before here is repeated.
  return st_.WithConn(ctx, [&](dovrindb::Conn& c) -> Error {
    // Looked up after the removals, so the update below is guarded by the revision current at this
    // point.
    auto ref = accounts::orgRef(ctx, c, org_id);
    if (!ref.ok()) return ref.error();
    if (!ref->Found) return store::ErrNoSuchOrganization;
    const int64_t now = st_.NowMillis();
    store::EventSpec ev = orgEvent("org.purged", org_id, actor, Format("org:%s:purged:%d", org_id, now));
    // Counts what this run found, not what earlier, interrupted runs removed. Logins of staff
    // users are included although their accounts stay.
    ev.Data = {{"logins", static_cast<int64_t>(logins->size())}, {"members", static_cast<int64_t>(members->size())}};
    // Name, billing identity and purged_ms change in one statement, so the stamp can't be present
    // while the old name is. Status and closed_ms are left alone.
    return c.Atomic(ctx, {Format("UPDATE organizations SET name=%s, tax_identity='', purged_ms=%d, updated=%d WHERE "
                                 "xid=%s AND x_rev=%d",
                                 Lit(anonymizedName(org_id)), now, now, Lit(ref->Xid), ref->Rev),
                          store::evInsert(ev, st_.Time())});
  });
}

// One organisation's failure is counted and doesn't end the sweep; an error is returned only when
// the list itself can't be read.
Result<std::string> ClosureStore::SweepOrgPurge(const Context& ctx) const {
  const int64_t days = OrgPurgeDays(ctx);
  if (days == 0) return std::string("retention off (org_purge_after_days = 0)");
  int64_t purged = 0, failed = 0;
  // Captures by reference, so the text shows the counts at the moment it is called.
  auto summary = [&] {
    return Format("anonymized %d closed organization(s) past %d days (%d failed)", purged, days, failed);
  };
  // A retention reaching before the epoch, or past int64, purges nothing
  // rather than a wrapped cut-off that would take every organisation.
  std::optional<int64_t> span = CheckedMul(days, kDayMs);
  // With a clock of 1700000000000 and 30 days, the span is 2592000000 and the cut-off
  // 1697408000000. Negating the span can't overflow, as days is positive here.
  std::optional<int64_t> cutoff = span ? CheckedAdd(st_.NowMillis(), -*span) : std::nullopt;
  if (!cutoff || *cutoff < 0) return summary();

  // The rows are brought out of the callback first, because each purge below takes connections of
  // its own.
  auto rs = st_.WithConn(ctx, [&](dovrindb::Conn& c) {
    return c.Query(ctx, "SELECT org_id, status, closed_ms, purged_ms FROM organizations");
  });
  if (!rs.ok()) return rs.error();
  for (const dovrindb::Row& r : rs->Rows) {
    if (r.size() < 4) continue;
    const int64_t closed = dovrindb::AsInt64(r[2]);
    // The cut-off itself is included. A close time of 0 means none was recorded, and without its
    // own test it would look older than any cut-off.
    if (store::cellText(r[1]) != "closed" || dovrindb::AsInt64(r[3]) > 0 || closed == 0 || closed > *cutoff) continue;
    // An Error is true on failure. The failed organisation has no purged_ms yet, so a later sweep
    // picks it up again.
    if (PurgeOrganization(ctx, store::cellText(r[0]), kOrgPurgeActor)) {
      ++failed;
    } else {
      ++purged;
    }
  }
  return summary();
}

}  // namespace quarnel::orgs
