/*
 * Keeps the sign-ins of organisations. A row in org_membership ties a username to an organisation
 * and a role, while the name, password hash and account role are in the users row. Updates and
 * removals read the organisation's whole team, test the owner and last-login rules on it, then
 * write their rows and event in one atomic batch, and a lost race starts again from a fresh read.
 * Adding a login is a chain of separate writes instead, each begun only after the one before
 * succeeded. The reseller calls build on that chain to create customers.
 */
#include <algorithm>
#include <utility>

#include "base/format.h"
#include "base/strings.h"
#include "dovrin-db-clients/errors.h"
#include "dovrin-db-clients/literal.h"
#include "orgs/store.h"
#include "store/cells.h"
#include "store/events.h"
#include "store/followed.h"
#include "store/store.h"
#include "subscriptions/store.h"

namespace quarnel::orgs {

namespace {

using dovrindb::Lit;
using store::cellText;

// The match is exact: "Owner" and an empty role are refused.
bool isLoginRole(std::string_view role) {
  return std::find(kLoginRoles.begin(), kLoginRoles.end(), role) != kLoginRoles.end();
}

// Fills in what the login events share and leaves Data to the caller. The dedupe key takes the
// type's text after its first dot; for "org.login_added" the dot is at 3, so the text starts at 4.
// The key names no user, so two events of one type for one organisation differ only by their
// millisecond.
store::EventSpec loginEvent(std::string_view type, std::string_view org_id, std::string_view actor, int64_t now) {
  store::EventSpec e;
  e.Type = std::string(type);
  e.Aggregate = "organization";
  e.AggregateID = std::string(org_id);
  e.Actor = std::string(actor);
  // "org.login_added" -> "org:<id>:login_added:<ms>"
  e.DedupeKey = Format("org:%s:%s:%d", org_id, type.substr(type.find('.') + 1), now);
  return e;
}

}  // namespace

// Hands out the counter of the users side, so that membership writes made here and there are
// counted in one place.
store::Generation& membershipsGeneration() { return users::membershipsGeneration(); }

// One organisation's memberships as read at one moment. The rules are tested on this copy, so a
// batch based on it needs a guard against changes made since the read.
struct LoginStore::Team {
  struct Row {
    std::string Xid;
    // The x_rev the row had when read. The role update repeats it in its WHERE, so it matches the
    // row only in that state.
    int64_t Rev = 0;
    std::string Username;
    std::string Role;
  };
  accounts::RowRef org;  // Found false for memberships of a missing organisation
  std::vector<Row> rows;

  // The row of the login, the name compared trimmed and ignoring case.
  const Row* find(std::string_view username) const {
    // The pointer returned leads into rows and is good only while this Team lives. Null means no
    // login of this organisation, even if the name signs in for another.
    const std::string want = users::canonUser(username);
    for (const Row& r : rows) {
      if (users::canonUser(r.Username) == want) return &r;
    }
    return nullptr;
  }
  int64_t owners() const {
    return std::count_if(rows.begin(), rows.end(), [](const Row& r) { return r.Role == kLoginOwner; });
  }
};

Result<LoginStore::Team> LoginStore::team(const Context& ctx, std::string_view org_id) const {
  return st_.WithConn(ctx, [&](dovrindb::Conn& c) -> Result<Team> {
    Team t;
    // The organisation is read before its memberships. orgTouch later guards a batch with this
    // ref, so a removal committed between the two reads is noticed; in the other order, rows that
    // were already stale could pass the guard.
    auto org = accounts::orgRef(ctx, c, org_id);
    if (!org.ok()) return org.error();
    t.org = *org;
    auto rs = c.Query(ctx, "SELECT xid, x_rev, username, role FROM org_membership WHERE org_id=" + Lit(org_id));
    if (!rs.ok()) return rs.error();
    for (const dovrindb::Row& r : rs->Rows) {
      if (r.size() < 4) continue;
      t.rows.push_back({cellText(r[0]), dovrindb::AsInt64(r[1]), cellText(r[2]), cellText(r[3])});
    }
    return t;
  });
}

// Writes the membership row and nothing else: it does not check that the user exists, which role
// that user has or whether the role given is a known one, and it appends no event. Callers that
// need those do them around it.
Error LoginStore::linkOrgLogin(const Context& ctx, std::string_view org_id, std::string_view username,
                               std::string_view role) const {
  // A named object, so that it lasts from before the insert until the function returns; a
  // temporary would end on this line.
  const store::Generation::Write counted(membershipsGeneration());
  const std::string stmt = Format("INSERT INTO org_membership (org_id, username, role, created) VALUES (%s,%s,%s,%d)",
                                  Lit(org_id), Lit(users::canonUser(username)), Lit(role), st_.NowMillis());
  Error err = st_.WithConn(ctx, [&](dovrindb::Conn& c) { return c.Exec(ctx, stmt); });
  // The name is unique across organisations: it already signs in for one.
  if (Is(err, dovrindb::ErrUniqueViolation)) return store::ErrEmailHasAccount;
  return err;
}

Result<std::vector<OrgLogin>> LoginStore::orgLogins(const Context& ctx, std::string_view org_id) const {
  auto listed = st_.WithConn(ctx, [&](dovrindb::Conn& c) -> Result<std::vector<OrgLogin>> {
    auto rs = c.Query(ctx, "SELECT username, role, created FROM org_membership WHERE org_id=" + Lit(org_id));
    if (!rs.ok()) return rs.error();
    std::vector<OrgLogin> out;
    for (const dovrindb::Row& r : rs->Rows) {
      if (r.size() < 3) continue;
      out.push_back(OrgLogin{cellText(r[0]), "", cellText(r[1]), dovrindb::AsInt64(r[2])});
    }
    return out;
  });
  if (!listed.ok()) return listed.error();
  for (OrgLogin& l : *listed) {
    auto user = users_.UserByUsername(ctx, l.Username);
    // A user that can't be read leaves the name empty instead of failing the list, so a membership
    // without a user still shows.
    if (user.ok()) l.Name = user->Name;
  }
  return listed;
}

Result<accounts::TextCell> LoginStore::OrgForLogin(const Context& ctx, std::string_view username) const {
  const std::string stmt =
      "SELECT org_id FROM org_membership WHERE username=" + Lit(users::canonUser(username)) + " LIMIT 1";
  return st_.WithConn(ctx, [&](dovrindb::Conn& c) -> Result<accounts::TextCell> {
    auto rs = c.Query(ctx, stmt);
    if (!rs.ok()) return rs.error();
    // No membership is a normal answer with Found false; an error means that the query failed.
    if (rs->Rows.empty() || rs->Rows[0].empty()) return accounts::TextCell{};
    return accounts::TextCell{cellText(rs->Rows[0][0]), true};
  });
}

Result<accounts::TextCell> LoginStore::OrgLoginRole(const Context& ctx, std::string_view org_id,
                                                    std::string_view username) const {
  return st_.WithConn(ctx, [&](dovrindb::Conn& c) -> Result<accounts::TextCell> {
    auto rs = c.Query(ctx, "SELECT username, role FROM org_membership WHERE org_id=" + Lit(org_id));
    if (!rs.ok()) return rs.error();
    // Both sides are made canonical here, so the organisation's rows are read and compared one by
    // one rather than matched in the SQL.
    const std::string want = users::canonUser(username);
    for (const dovrindb::Row& r : rs->Rows) {
      if (r.size() >= 2 && users::canonUser(cellText(r[0])) == want) return accounts::TextCell{cellText(r[1]), true};
    }
    return accounts::TextCell{};
  });
}

Error LoginStore::AddOrgLogin(const Context& ctx, std::string_view org_id, std::string_view username,
                              std::string_view display_name, std::string_view role, std::string_view password_hash,
                              std::string_view actor) const {
  // The role is tested before the first write, so a bad one leaves no user behind.
  if (!isLoginRole(role)) return ErrLoginRole;
  const std::string user = users::canonUser(username);
  // The user comes first because its creation refuses a taken name, and then no membership or
  // event is written. The canonical name serves as username and e-mail alike and goes into the
  // event.
  if (Error err = users_.CreateUser(ctx, user, user, display_name, "customer", password_hash, actor)) return err;
  if (Error err = linkOrgLogin(ctx, org_id, user, role)) return err;
  store::EventSpec ev = loginEvent("org.login_added", org_id, actor, st_.NowMillis());
  ev.Data = {{"username", user}, {"role", std::string(role)}};
  return store::AppendEvent(st_, ctx, ev);
}

Error LoginStore::UpdateOrgLogin(const Context& ctx, std::string_view org_id, std::string_view username,
                                 std::string_view display_name, std::string_view role, std::string_view password_hash,
                                 std::string_view actor) const {
  if (!isLoginRole(role)) return ErrLoginRole;
  // The role test above needs no stored data and stays outside. What is repeated is the whole
  // attempt, reads included, so a second try judges the rules on the new state.
  return store::retryRaces(
      [&] { return updateOrgLoginAttempt(ctx, org_id, username, display_name, role, password_hash, actor); });
}

Error LoginStore::updateOrgLoginAttempt(const Context& ctx, std::string_view org_id, std::string_view username,
                                        std::string_view display_name, std::string_view role,
                                        std::string_view password_hash, std::string_view actor) const {
  // The batch writes the login's user row as well as its membership.
  const store::Generation::Write counted_memberships(membershipsGeneration());
  const store::Generation::Write counted_users(users::usersGeneration());
  auto t = team(ctx, org_id);
  if (!t.ok()) return t.error();
  const Team::Row* row = t->find(username);
  if (row == nullptr) return ErrNoSuchLogin;
  // Only a change away from owner can break the owner rule. With two owners one may become admin,
  // as owners() is 2; with one owner the same call gets ErrOrgKeepOwner, while setting that owner
  // to owner again passes.
  const bool demotes_owner = row->Role == kLoginOwner && role != kLoginOwner;
  if (demotes_owner && t->owners() <= 1) return ErrOrgKeepOwner;
  auto user = users_.UserByUsername(ctx, row->Username);
  if (!user.ok()) return user.error();
  // The batch sets the user's name and password: only a customer's own.
  if (user->Role != "customer") return ErrNoSuchLogin;

  const int64_t now = st_.NowMillis();
  std::vector<std::string> batch;
  // With an unchanged role the membership row is not written and keeps its revision; the user row
  // and the event are written all the same.
  if (row->Role != role) {
    batch.push_back(
        Format("UPDATE org_membership SET role=%s WHERE xid=%s AND x_rev=%d", Lit(role), Lit(row->Xid), row->Rev));
  }
  // Two owners demoted at the same time are two different membership rows, so their x_rev guards
  // don't meet. Touching the shared organisation row makes the batches clash: both counted 2
  // owners, the loser reads again, counts 1 and is refused. Without a row for the organisation
  // there is nothing to touch.
  if (demotes_owner && t->org.Found) batch.push_back(accounts::orgTouch(t->org, now));
  std::string set_user = "name=" + Lit(TrimSpace(display_name));
  // An empty hash means keep the password. The name has no such rule: a blank display name is
  // trimmed to "" and stored.
  if (!password_hash.empty()) set_user += ", password_hash=" + Lit(password_hash);
  batch.push_back(Format("UPDATE users SET %s WHERE xid=%s", set_user, Lit(user->ID)));
  store::EventSpec ev = loginEvent("org.login_updated", org_id, actor, now);
  // The event tells whether a hash was given, not the hash itself.
  ev.Data = {{"username", user->Username}, {"role", std::string(role)}, {"password_reset", !password_hash.empty()}};
  batch.push_back(store::evInsert(ev, st_.Time()));
  return st_.WithConn(ctx, [&](dovrindb::Conn& c) { return c.Atomic(ctx, batch); });
}

Error LoginStore::RemoveOrgLogin(const Context& ctx, std::string_view org_id, std::string_view username,
                                 std::string_view actor) const {
  auto removed = store::retryRaces([&] { return removeOrgLoginAttempt(ctx, org_id, username, actor); });
  if (!removed.ok()) return removed.error();
  // The membership is gone either way; only a customer's own user goes with it.
  if (removed->Role != "customer") return Error();
  // This runs after the retries, so it happens once, for the attempt that committed, and with the
  // membership already deleted.
  return users_.DeleteUser(ctx, actor, removed->ID);
}

Result<users::User> LoginStore::removeOrgLoginAttempt(const Context& ctx, std::string_view org_id,
                                                      std::string_view username, std::string_view actor) const {
  const store::Generation::Write counted(membershipsGeneration());
  auto t = team(ctx, org_id);
  if (!t.ok()) return t.error();
  const Team::Row* row = t->find(username);
  if (row == nullptr) return ErrNoSuchLogin;
  // This rule comes before the owner rule, so an organisation's single login gives ErrOrgKeepLogin
  // whatever its role. With an owner and a member, removing the owner passes here (2 rows) and
  // stops at the next line (1 owner).
  if (t->rows.size() < 2) return ErrOrgKeepLogin;
  if (row->Role == kLoginOwner && t->owners() <= 1) return ErrOrgKeepOwner;
  auto user = users_.UserByUsername(ctx, row->Username);
  if (!user.ok()) return user.error();

  const int64_t now = st_.NowMillis();
  std::vector<std::string> batch{"DELETE FROM org_membership WHERE xid=" + Lit(row->Xid)};
  // A demotion touches the organisation only when an owner is lost, but a removal does so for any
  // role, since each one lowers the row count that the last-login rule depends on. The DELETE
  // itself carries no revision.
  if (t->org.Found) batch.push_back(accounts::orgTouch(t->org, now));
  store::EventSpec ev = loginEvent("org.login_removed", org_id, actor, now);
  ev.Data = {{"username", user->Username}};
  batch.push_back(store::evInsert(ev, st_.Time()));
  if (Error err = st_.WithConn(ctx, [&](dovrindb::Conn& c) { return c.Atomic(ctx, batch); })) return err;
  // The user as read before the batch; the caller needs its role and id to decide on the account.
  return user;
}

Result<OrgNameKind> LoginStore::OrgDisplay(const Context& ctx, std::string_view org_id) const {
  return st_.WithConn(ctx, [&](dovrindb::Conn& c) -> Result<OrgNameKind> {
    auto rs = c.Query(ctx, "SELECT name, kind FROM organizations WHERE org_id=" + Lit(org_id));
    if (!rs.ok()) return rs.error();
    if (rs->Rows.empty() || rs->Rows[0].size() < 2) return store::ErrNoSuchOrganization;
    return OrgNameKind{cellText(rs->Rows[0][0]), cellText(rs->Rows[0][1])};
  });
}

Result<std::string> LoginStore::OrgKindOf(const Context& ctx, std::string_view org_id) const {
  auto kind = st_.WithConn(ctx, [&](dovrindb::Conn& c) { return accounts::orgKind(ctx, c, org_id); });
  if (!kind.ok()) return kind.error();
  if (!kind->Found) return store::ErrNoSuchOrganization;
  return kind->Text;
}

Result<bool> LoginStore::ResellerOwnsCustomer(const Context& ctx, std::string_view reseller_org,
                                              std::string_view customer_org) const {
  const std::string stmt =
      Format("SELECT status FROM org_relationship WHERE provider_org=%s AND customer_org=%s LIMIT 1", Lit(reseller_org),
             Lit(customer_org));
  return st_.WithConn(ctx, [&](dovrindb::Conn& c) -> Result<bool> {
    auto rs = c.Query(ctx, stmt);
    if (!rs.ok()) return rs.error();
    // No link at all and a link with another status both answer false; neither is an error.
    return !rs->Rows.empty() && !rs->Rows[0].empty() && cellText(rs->Rows[0][0]) == "active";
  });
}

Result<std::string> LoginStore::ResellerCreateCustomer(const Context& ctx, std::string_view reseller_org,
                                                       std::string_view org_name, std::string_view email,
                                                       std::string_view display_name, std::string_view password_hash,
                                                       std::string_view actor) const {
  // The kind is read before anything is created, so a caller that is no reseller, or doesn't
  // exist, leaves no organisation behind.
  auto kind = OrgKindOf(ctx, reseller_org);
  if (!kind.ok()) return kind.error();
  if (*kind != accounts::kOrgReseller) return ErrNotReseller;
  auto org = accounts_.CreateOrganization(ctx, org_name, accounts::kOrgCustomer, actor);
  if (!org.ok()) return org.error();
  if (Error err = AddOrgLogin(ctx, *org, email, display_name, kLoginOwner, password_hash, actor)) return err;
  // Attaching comes last, so a customer is linked to the reseller only once it has its owner
  // login.
  auto rel = accounts_.AttachCustomer(ctx, reseller_org, *org, actor);
  if (!rel.ok()) return rel.error();
  return *org;
}

Result<std::vector<ResellerCustomerView>> LoginStore::ResellerCustomers(const Context& ctx,
                                                                        std::string_view reseller_org) const {
  // A failure of this query fails the call. The lookups made for each customer below do not: what
  // they can't read stays unset in the view.
  auto links = st_.WithConn(ctx, [&](dovrindb::Conn& c) {
    return c.Query(ctx, "SELECT customer_org, created FROM org_relationship WHERE provider_org=" + Lit(reseller_org));
  });
  if (!links.ok()) return links.error();
  std::vector<ResellerCustomerView> out;
  const subscriptions::SubscriptionViews& subs = subscriptions_;
  for (const dovrindb::Row& r : links->Rows) {
    if (r.size() < 2) continue;
    ResellerCustomerView v;
    v.OrgID = cellText(r[0]);
    v.Created = dovrindb::AsInt64(r[1]);
    auto org = st_.WithConn(ctx, [&](dovrindb::Conn& c) {
      return c.Query(ctx, "SELECT name, status FROM organizations WHERE org_id=" + Lit(v.OrgID));
    });
    if (org.ok() && !org->Rows.empty() && org->Rows[0].size() >= 2) {
      v.Name = cellText(org->Rows[0][0]);
      v.Status = cellText(org->Rows[0][1]);
    }
    auto page =
        subs.ListSubscriptions(ctx, subscriptions::SubscriptionQuery{.Limit = kResellerSubs, .OwnerOrg = v.OrgID});
    // Subs is set only when there is something to show, so a customer without subscriptions and
    // one whose page could not be read look the same. Limit holds the list to kResellerSubs
    // entries.
    if (page.ok() && !page->Items.empty()) {
      v.Subs.emplace();
      for (accounts::Subscription& s : page->Items) {
        v.Subs->push_back({std::move(s.SubID), std::move(s.PlanName), std::move(s.Status)});
      }
    }
    out.push_back(std::move(v));
  }
  // The query asks for no order, so the oldest link is put first here. Links of the same
  // millisecond keep the order in which they were read.
  std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.Created < b.Created; });
  return out;
}

}  // namespace quarnel::orgs
