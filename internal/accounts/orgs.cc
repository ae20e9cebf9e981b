/*
 * Stores organisations, the links between resellers and their customers, and organisation members,
 * and records each change as an event in the same atomic batch. The writers mostly follow one
 * path: borrow a connection with WithConn, read the current row, check it, then send the change
 * and its event through Atomic. Updates to an organisation name the xid and x_rev that were read,
 * so a change made in between makes the batch fail. For links and members, a unique violation is
 * how a duplicate or a lost race shows, and it is turned into an error the caller can understand.
 */
#include <algorithm>

#include "accounts/store.h"
#include "base/format.h"
#include "base/random.h"
#include "base/strings.h"
#include "dovrin-db-clients/errors.h"
#include "dovrin-db-clients/literal.h"
#include "store/cells.h"
#include "store/events.h"
#include "store/store.h"
#include "users/store.h"

namespace quarnel::accounts {

namespace {

using dovrindb::Lit;
using store::cellText;

constexpr std::array<std::string_view, 3> kMemberRoles = {"owner", "admin", "member"};

// The organisation row as the guarded writers read it: identity and the
// column the write depends on, in one read.
struct OrgAt {
  // Found in ref is what tells a missing organisation from one whose column is empty; value alone
  // cannot.
  RowRef ref;
  std::string value;
};

// A missing row is not an error: the result then has a default ref, and callers must test Found
// before using it. The column name goes into the SQL as it stands, so it has to be a fixed name
// from the code; only org_id is quoted by Lit.
Result<OrgAt> orgAt(const Context& ctx, dovrindb::Conn& c, std::string_view org_id, std::string_view column) {
  auto rs = c.Query(ctx, Format("SELECT xid, x_rev, %s FROM organizations WHERE org_id=%s", column, Lit(org_id)));
  if (!rs.ok()) return rs.error();
  OrgAt at;
  if (rs->Rows.empty() || rs->Rows[0].size() < 3) return at;
  const dovrindb::Row& r = rs->Rows[0];
  at.ref = RowRef{cellText(r[0]), dovrindb::AsInt64(r[1]), true};
  at.value = cellText(r[2]);
  return at;
}

// One column of the organisation's row; none when there is no row.
Result<std::optional<dovrindb::Cell>> orgCell(const Context& ctx, dovrindb::Conn& c, std::string_view org_id,
                                              std::string_view column) {
  auto rs = c.Query(ctx, Format("SELECT %s FROM organizations WHERE org_id=%s", column, Lit(org_id)));
  if (!rs.ok()) return rs.error();
  if (rs->Rows.empty() || rs->Rows[0].empty()) return std::optional<dovrindb::Cell>();
  return std::optional<dovrindb::Cell>(rs->Rows[0][0]);
}

// Three outcomes: an error when the query failed, a default TextCell when there is no such row,
// and the text with its second field true when there is one.
Result<TextCell> orgText(const Context& ctx, dovrindb::Conn& c, std::string_view org_id, std::string_view column) {
  auto cell = orgCell(ctx, c, org_id, column);
  if (!cell.ok()) return cell.error();
  if (!*cell) return TextCell{};
  return TextCell{cellText(**cell), true};
}

// The match is exact, so "Owner" or a role with a trailing space is refused.
bool isMemberRole(std::string_view role) {
  return std::find(kMemberRoles.begin(), kMemberRoles.end(), role) != kMemberRoles.end();
}

}  // namespace

// Fills in all but Data, which the caller sets. The dedupe key decides how often an event can be
// written: a key without a time, as for created or detached, allows it once, while keys ending in
// the milliseconds let renames and status changes repeat.
store::EventSpec orgEvent(std::string type, std::string_view org_id, std::string_view actor, std::string dedupe) {
  store::EventSpec e;
  e.Type = std::move(type);
  e.Aggregate = "organization";
  e.AggregateID = std::string(org_id);
  e.Actor = std::string(actor);
  e.DedupeKey = std::move(dedupe);
  return e;
}

// Blank text, text that does not decode and a record with nothing filled in all give nullopt, so a
// caller cannot tell them apart. Decode returns an error, so a true result means failure.
std::optional<OrgBilling> parseOrgBilling(std::string_view text) {
  if (TrimSpace(text).empty()) return std::nullopt;
  OrgBilling b;
  if (json::Decode(text, b)) return std::nullopt;
  if (b.empty()) return std::nullopt;
  return b;
}

// Sets only the updated time, but it is guarded by the revision like a real change. In a batch it
// makes the whole batch depend on the row being as it was read, and it moves the revision so that
// other guarded writers notice.
std::string orgTouch(const RowRef& ref, int64_t now_ms) {
  return Format("UPDATE organizations SET updated=%d WHERE xid=%s AND x_rev=%d", now_ms, Lit(ref.Xid), ref.Rev);
}

// For writers that need only the identity and revision. The org_id column is asked for just to
// fill the third place that orgAt reads, and its value is dropped.
Result<RowRef> orgRef(const Context& ctx, dovrindb::Conn& c, std::string_view org_id) {
  auto at = orgAt(ctx, c, org_id, "org_id");
  if (!at.ok()) return at.error();
  return at->ref;
}

// Works on the caller's connection, so a method already inside WithConn can use it without
// borrowing a second one.
Result<TextCell> orgKind(const Context& ctx, dovrindb::Conn& c, std::string_view org_id) {
  return orgText(ctx, c, org_id, "kind");
}

Result<TextCell> orgStatusOn(const Context& ctx, dovrindb::Conn& c, std::string_view org_id) {
  return orgText(ctx, c, org_id, "status");
}

// A missing organisation reads as 0 here and is not reported, unlike in OrgCreditLimit.
Result<int64_t> orgPurgedMs(const Context& ctx, dovrindb::Conn& c, std::string_view org_id) {
  auto cell = orgCell(ctx, c, org_id, "purged_ms");
  if (!cell.ok()) return cell.error();
  return *cell ? dovrindb::AsInt64(**cell) : int64_t{0};
}

Result<std::string> OrgStore::CreateOrganization(const Context& ctx, std::string_view name, std::string_view kind,
                                                 std::string_view actor) const {
  const std::string id = "org_" + randHex(10);
  const int64_t now = st_.NowMillis();
  // The id is new, so the key needs no time to be unique.
  store::EventSpec ev = orgEvent("org.created", id, actor, "org:" + id + ":created");
  ev.Data = {{"name", std::string(name)}, {"kind", std::string(kind)}};
  // The row and its event go in one batch, so neither can exist without the other. The same now
  // fills created and updated.
  std::vector<std::string> batch{
      Format("INSERT INTO organizations (org_id, name, kind, tax_identity, status, created, updated, credit_mode, "
             "credit_policy_set) VALUES (%s,%s,%s,'','active',%d,%d,'prepaid',0)",
             Lit(id), Lit(name), Lit(kind), now, now),
      store::evInsert(ev, st_.Time())};
  Error err = st_.WithConn(ctx, [&](dovrindb::Conn& c) { return c.Atomic(ctx, batch); });
  if (err) return err;
  return id;
}

Error OrgStore::UpdateOrgName(const Context& ctx, std::string_view org_id, std::string_view name,
                              std::string_view actor) const {
  // The trimmed name is what gets stored and put in the event: "  Acme " becomes "Acme". A blank
  // name is refused before a connection is taken.
  const std::string trimmed(TrimSpace(name));
  if (trimmed.empty()) return Errorf("%w: name is required", store::ErrInvalidPlanSpec);
  return st_.WithConn(ctx, [&](dovrindb::Conn& c) -> Error {
    auto ref = orgRef(ctx, c, org_id);
    if (!ref.ok()) return ref.error();
    if (!ref->Found) return store::ErrNoSuchOrganization;
    const int64_t now = st_.NowMillis();
    // The milliseconds keep this key apart from those of earlier renames; without them an
    // organisation could be renamed only once.
    store::EventSpec ev = orgEvent("org.renamed", org_id, actor, Format("org:%s:renamed:%d", org_id, now));
    ev.Data = {{"name", trimmed}};
    return c.Atomic(ctx, {Format("UPDATE organizations SET name=%s, updated=%d WHERE xid=%s AND x_rev=%d", Lit(trimmed),
                                 now, Lit(ref->Xid), ref->Rev),
                          store::evInsert(ev, st_.Time())});
  });
}

Error OrgStore::SetOrgStatus(const Context& ctx, std::string_view org_id, std::string_view status,
                             std::string_view actor) const {
  // "closed" is refused here as a target and further down as the current state, so this method can
  // neither close nor reopen an organisation.
  if (status != "active" && status != "suspended") {
    return Errorf("%w: org status must be active or suspended", store::ErrInvalidPlanSpec);
  }
  return st_.WithConn(ctx, [&](dovrindb::Conn& c) -> Error {
    // The status and the revision in one read: a close that lands in
    // between moves the revision, so the write below cannot reopen it.
    auto at = orgAt(ctx, c, org_id, "status");
    if (!at.ok()) return at.error();
    if (!at->ref.Found) return store::ErrNoSuchOrganization;
    if (at->value == "closed") return Errorf("%w: reopen it first", store::ErrOrganizationClosed);
    const int64_t now = st_.NowMillis();
    // Setting the status it already has is not skipped: the row is touched and a new event
    // written, whereas SetOrgKind returns early in that case.
    store::EventSpec ev =
        orgEvent("org.status." + std::string(status), org_id, actor, Format("org:%s:%s:%d", org_id, status, now));
    ev.Data = {{"status", std::string(status)}};
    return c.Atomic(ctx, {Format("UPDATE organizations SET status=%s, updated=%d WHERE xid=%s AND x_rev=%d",
                                 Lit(status), now, Lit(at->ref.Xid), at->ref.Rev),
                          store::evInsert(ev, st_.Time())});
  });
}

Error OrgStore::SetOrgKind(const Context& ctx, std::string_view org_id, std::string_view kind,
                           std::string_view actor) const {
  // The platform kind cannot be asked for, and the check below keeps it from being taken away, so
  // it never changes through this method.
  if (kind != kOrgCustomer && kind != kOrgReseller) return ErrOrgKindValue;
  return st_.WithConn(ctx, [&](dovrindb::Conn& c) -> Error {
    // Kind and revision are read once; AttachCustomer touches both rows it
    // links under their revisions, so a link made after this read makes the
    // guarded update below fail instead of leaving a customer-kind provider
    // or a reseller under a reseller.
    auto at = orgAt(ctx, c, org_id, "kind");
    if (!at.ok()) return at.error();
    if (!at->ref.Found) return store::ErrNoSuchOrganization;
    const std::string was = at->value;
    if (was == kOrgPlatform) return Errorf("%w: the platform organization's kind is fixed", store::ErrInvalidPlanSpec);
    // Asking for the current kind succeeds without a write or an event.
    if (was == kind) return Error();
    const bool to_reseller = kind == kOrgReseller;
    // The side to search depends on the direction. An organisation about to become a reseller must
    // not be the customer in a link, and one about to become a customer must not be the provider
    // in one. One row is enough to refuse.
    auto links = c.Query(ctx, Format("SELECT rel_id FROM org_relationship WHERE %s=%s LIMIT 1",
                                     to_reseller ? "customer_org" : "provider_org", Lit(org_id)));
    if (!links.ok()) return links.error();
    if (!links->Rows.empty()) {
      return to_reseller ? Errorf(
                               "%w: this organization belongs to a reseller \u2014 detach it first (no reseller "
                               "under reseller)",
                               store::ErrInvalidPlanSpec)
                         : Errorf("%w: this reseller still has customers attached \u2014 detach them first",
                                  store::ErrInvalidPlanSpec);
    }
    const int64_t now = st_.NowMillis();
    store::EventSpec ev = orgEvent("org.kind_changed", org_id, actor, Format("org:%s:kind:%s:%d", org_id, kind, now));
    // The old kind is kept in the event because the update overwrites it in the row.
    ev.Data = {{"kind", std::string(kind)}, {"was", was}};
    return c.Atomic(ctx, {Format("UPDATE organizations SET kind=%s, updated=%d WHERE xid=%s AND x_rev=%d", Lit(kind),
                                 now, Lit(at->ref.Xid), at->ref.Rev),
                          store::evInsert(ev, st_.Time())});
  });
}

Result<TextCell> OrgStore::OrgStatus(const Context& ctx, std::string_view org_id) const {
  return st_.WithConn(ctx, [&](dovrindb::Conn& c) { return orgStatusOn(ctx, c, org_id); });
}

Result<int64_t> OrgStore::OrgCreditLimit(const Context& ctx, std::string_view org_id) const {
  return st_.WithConn(ctx, [&](dovrindb::Conn& c) -> Result<int64_t> {
    auto cell = orgCell(ctx, c, org_id, "credit_limit_minor");
    if (!cell.ok()) return cell.error();
    // A missing organisation is an error here, so a limit of 0 can only come from a row that
    // exists.
    if (!*cell) return store::ErrNoSuchOrganization;
    return dovrindb::AsInt64(**cell);
  });
}

Result<std::string> OrgStore::AttachCustomer(const Context& ctx, std::string_view provider_org,
                                             std::string_view customer_org, std::string_view actor) const {
  return st_.WithConn(ctx, [&](dovrindb::Conn& c) {
    // The reads, the checks, the new id and the time are all inside the retried function, so
    // another attempt judges fresh kinds and revisions and reuses nothing from the one that lost.
    return store::retryRaces([&]() -> Result<std::string> {
      auto provider = orgAt(ctx, c, provider_org, "kind");
      if (!provider.ok()) return provider.error();
      if (!provider->ref.Found) return store::ErrNoSuchOrganization;
      auto customer = orgAt(ctx, c, customer_org, "kind");
      if (!customer.ok()) return customer.error();
      if (!customer->ref.Found) return store::ErrNoSuchOrganization;
      // An organisation cannot be attached to itself, since one kind cannot satisfy both tests.
      if (provider->value != kOrgReseller || customer->value != kOrgCustomer) return store::ErrRelationshipKinds;
      const std::string rel = "rel_" + randHex(10);
      const int64_t now = st_.NowMillis();
      store::EventSpec ev = orgEvent("org.customer_attached", provider_org, actor, "rel:" + rel + ":attached");
      ev.Data = {{"customer_org", std::string(customer_org)}, {"rel_id", rel}};
      // Both rows are touched under the revisions their kinds were read at,
      // so a kind change in between fails this batch and the checks run again.
      Error err = c.Atomic(
          ctx, {Format("INSERT INTO org_relationship (rel_id, provider_org, customer_org, rel_type, grants, status, "
                       "created, updated) VALUES (%s,%s,%s,'reseller','','active',%d,%d)",
                       Lit(rel), Lit(provider_org), Lit(customer_org), now, now),
                orgTouch(provider->ref, now), orgTouch(customer->ref, now), store::evInsert(ev, st_.Time())});
      // The relationship id is freshly random, so a unique violation is taken to mean that the
      // customer already has a provider.
      if (Is(err, dovrindb::ErrUniqueViolation)) return ErrCustomerHasProvider;
      if (err) return err;
      return rel;
    });
  });
}

Error OrgStore::DetachCustomer(const Context& ctx, std::string_view org_id, std::string_view rel_id,
                               std::string_view actor) const {
  return st_.WithConn(ctx, [&](dovrindb::Conn& c) -> Error {
    auto rs = c.Query(ctx, "SELECT provider_org, customer_org FROM org_relationship WHERE rel_id=" + Lit(rel_id));
    if (!rs.ok()) return rs.error();
    if (rs->Rows.empty() || rs->Rows[0].size() < 2) return ErrNoSuchRelationship;
    const std::string provider = cellText(rs->Rows[0][0]), customer = cellText(rs->Rows[0][1]);
    // Either side of the link may detach it. Anyone else gets the same answer as for a link that
    // does not exist, so the reply does not reveal that it does.
    if (org_id != provider && org_id != customer) return ErrNoSuchRelationship;
    // The event is filed under the provider even when the customer detaches, which matches where
    // AttachCustomer files its own. The key has no time in it, so one link can be detached only
    // once.
    store::EventSpec ev =
        orgEvent("org.customer_detached", provider, actor, "rel:" + std::string(rel_id) + ":detached");
    ev.Data = {{"customer_org", customer}, {"rel_id", std::string(rel_id)}};
    // A delete that matches no row is not an error in SQL, so the delete alone would let two
    // concurrent detaches both succeed. The event in the same batch stops the second one.
    Error err =
        c.Atomic(ctx, {"DELETE FROM org_relationship WHERE rel_id=" + Lit(rel_id), store::evInsert(ev, st_.Time())});
    // The event's key is taken: a concurrent detach removed the link first.
    if (Is(err, dovrindb::ErrUniqueViolation)) return ErrNoSuchRelationship;
    return err;
  });
}

Result<std::string> OrgStore::AddOrgMember(const Context& ctx, std::string_view org_id, std::string_view email,
                                           std::string_view name, std::string_view role, std::string_view actor) const {
  const std::string address(TrimSpace(email));
  // Bad input is refused before a connection is taken. The address is only checked for being
  // non-blank, not for its form.
  if (address.empty() || !isMemberRole(role)) return store::ErrMemberInvalid;
  return st_.WithConn(ctx, [&](dovrindb::Conn& c) -> Result<std::string> {
    // Read only to learn whether the organisation exists; the kind itself does not matter, so any
    // organisation can have members.
    auto kind = orgKind(ctx, c, org_id);
    if (!kind.ok()) return kind.error();
    if (!kind->Found) return store::ErrNoSuchOrganization;
    const std::string id = "mem_" + randHex(10);
    const int64_t now = st_.NowMillis();
    store::EventSpec ev = orgEvent("org.member_added", org_id, actor, "mem:" + id + ":added");
    ev.Data = {{"member_id", id}, {"email", address}, {"role", std::string(role)}};
    // mem_key joins the organisation and the canonical form of the address, while email keeps the
    // address as typed, only trimmed. The same person can therefore join several organisations,
    // but a second entry in one of them clashes and comes back as ErrMemberExists.
    Error err = c.Atomic(
        ctx, {Format("INSERT INTO org_members (member_id, org_id, email, name, member_role, status, mem_key, created, "
                     "updated) VALUES (%s,%s,%s,%s,%s,'active',%s,%d,%d)",
                     Lit(id), Lit(org_id), Lit(address), Lit(name), Lit(role),
                     Lit(std::string(org_id) + ":" + users::canonUser(address)), now, now),
              store::evInsert(ev, st_.Time())});
    if (Is(err, dovrindb::ErrUniqueViolation)) return ErrMemberExists;
    if (err) return err;
    return id;
  });
}

// An unknown organisation gives an empty list, not an error. The query sets no order, so callers
// must not rely on one.
Result<std::vector<OrgMember>> OrgStore::ListOrgMembers(const Context& ctx, std::string_view org_id) const {
  return st_.WithConn(ctx, [&](dovrindb::Conn& c) -> Result<std::vector<OrgMember>> {
    auto rs = c.Query(ctx,
                      "SELECT member_id, org_id, email, name, member_role, status, created FROM org_members WHERE "
                      "org_id=" +
                          Lit(org_id));
    if (!rs.ok()) return rs.error();
    std::vector<OrgMember> out;
    for (const dovrindb::Row& r : rs->Rows) {
      if (r.size() < 7) continue;
      // The cells are taken by position, so the SELECT list, these indexes and the field order of
      // OrgMember have to change together, along with the size check above.
      out.push_back(OrgMember{cellText(r[0]), cellText(r[1]), cellText(r[2]), cellText(r[3]), cellText(r[4]),
                              cellText(r[5]), dovrindb::AsInt64(r[6])});
    }
    return out;
  });
}

Error OrgStore::RemoveOrgMember(const Context& ctx, std::string_view org_id, std::string_view member_id,
                                std::string_view actor) const {
  return st_.WithConn(ctx, [&](dovrindb::Conn& c) -> Error {
    auto rs = c.Query(ctx, "SELECT org_id, email FROM org_members WHERE member_id=" + Lit(member_id));
    if (!rs.ok()) return rs.error();
    if (rs->Rows.empty() || rs->Rows[0].size() < 2) return ErrNoSuchMember;
    const std::string owner = cellText(rs->Rows[0][0]);
    // A member of another organisation is reported as missing, so an id alone is not enough to
    // remove someone or to learn that they exist.
    if (owner != org_id) return ErrNoSuchMember;
    store::EventSpec ev = orgEvent("org.member_removed", owner, actor, "mem:" + std::string(member_id) + ":removed");
    // The email comes from the read above because the row is gone once the batch succeeds, and the
    // event is then what still holds it.
    ev.Data = {{"member_id", std::string(member_id)}, {"email", cellText(rs->Rows[0][1])}};
    // As in DetachCustomer, the event's fixed key is what lets only one of two concurrent removals
    // through.
    Error err =
        c.Atomic(ctx, {"DELETE FROM org_members WHERE member_id=" + Lit(member_id), store::evInsert(ev, st_.Time())});
    // The event's key is taken: a concurrent removal deleted the member first.
    if (Is(err, dovrindb::ErrUniqueViolation)) return ErrNoSuchMember;
    return err;
  });
}

// There are three outcomes: an error for a missing organisation or a failed query, nullopt when
// there are no usable billing details, and the details themselves.
Result<std::optional<OrgBilling>> OrgStore::OrgBillingOf(const Context& ctx, std::string_view org_id) const {
  return st_.WithConn(ctx, [&](dovrindb::Conn& c) -> Result<std::optional<OrgBilling>> {
    auto cell = orgCell(ctx, c, org_id, "tax_identity");
    if (!cell.ok()) return cell.error();
    if (!*cell) return store::ErrNoSuchOrganization;
    // The cell is a variant, and one that holds no string counts as no billing details instead of
    // being converted to text. The outer star unwraps the Result and the inner one the optional,
    // which was checked just above.
    const std::string* text = std::get_if<std::string>(&**cell);
    if (text == nullptr) return std::optional<OrgBilling>();
    return parseOrgBilling(*text);
  });
}

Result<int64_t> OrgStore::OrgPurgedMs(const Context& ctx, std::string_view org_id) const {
  return st_.WithConn(ctx, [&](dovrindb::Conn& c) { return orgPurgedMs(ctx, c, org_id); });
}

}  // namespace quarnel::accounts
