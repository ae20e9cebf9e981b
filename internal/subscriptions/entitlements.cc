/*
 * Reads and writes entitlements and the commercial terms attached to them. The entitlement readers
 * share one query helper and one row scanner, and report a missing row as an empty optional, apart
 * from a failed query. EnsureEntitlement returns the existing row for a subject and resource or,
 * after checking the registry, inserts one. EnsureTerms lets termsWrite read, validate and prepare
 * the statements, and then commits them. In both paths the row and its event go into one atomic
 * batch, so neither is stored without the other.
 */
#include "accounts/store.h"
#include "base/format.h"
#include "base/random.h"
#include "base/strings.h"
#include "dovrin-db-clients/literal.h"
#include "marketplace/store.h"
#include "plans/store.h"
#include "store/cells.h"
#include "store/events.h"
#include "store/store.h"
#include "subscriptions/store.h"

namespace quarnel::subscriptions {

namespace {

using dovrindb::Lit;
using store::cellText;

// The condition goes into the SQL as it stands, so callers must quote their values with Lit. The
// selected columns have to keep the order scanEnt reads them in; a row it cannot scan is left out
// of the list without an error.
Result<std::vector<Entitlement>> entitlementsWhere(const Context& ctx, dovrindb::Conn& c, const std::string& where) {
  auto rs = c.Query(ctx, Format("SELECT %s FROM entitlements WHERE %s", kEntitlementColumns, where));
  if (!rs.ok()) return rs.error();
  std::vector<Entitlement> out;
  for (const dovrindb::Row& r : rs->Rows) {
    if (auto e = scanEnt(r)) out.push_back(std::move(*e));
  }
  return out;
}

// Takes the first match. An empty optional means that the query worked and found nothing, while a
// failed query comes back as the error.
Result<std::optional<Entitlement>> firstEntitlement(const Context& ctx, dovrindb::Conn& c, const std::string& where) {
  auto list = entitlementsWhere(ctx, c, where);
  if (!list.ok()) return list.error();
  if (list->empty()) return std::optional<Entitlement>();
  return std::optional<Entitlement>(std::move(list->front()));
}

// One try of EnsureEntitlement on trimmed values.
Result<Entitlement> ensureEntitlementAttempt(const Context& ctx, dovrindb::Conn& c, const store::Store& st,
                                             Entitlement want, std::string_view actor,
                                             const std::vector<std::string>& extra) {
  // The lookup comes before the registry checks, so an existing entitlement is returned whatever
  // its status and even if its resource has since been retired. Nothing is written in that case,
  // the extra statements included.
  auto found = entitlementRow(ctx, c, want.SubjectType, want.SubjectID, want.ResourceKey);
  if (!found.ok()) return found.error();
  if (*found) return std::move(**found);
  auto sku = marketplace::registryScopeStatus(ctx, c, want.ResourceKey);
  if (!sku.ok()) return sku.error();
  // Refusals follow a fixed order: unknown key, retired, wrong scope. Of the statuses just
  // "retired" blocks a new entitlement, so a "deprecated" resource can still be granted. The scope
  // must equal the subject type exactly; "Org" does not match "org".
  if (!sku->Found) return store::ErrResourceKeyUnknown;
  if (sku->Status == "retired") return store::ErrSKURetired;
  if (sku->Scope != want.SubjectType) return store::ErrEntitlementScope;

  // Ten random bytes give twenty hex digits, so the id has 24 characters. As want is this call's
  // own copy, a retry draws a new id and a new time.
  want.EntID = "ent_" + randHex(10);
  // One clock reading for both fields, so a new row has equal times.
  want.Created = want.Updated = st.NowMillis();
  const store::EventSpec ev{.Type = "entitlement.granted",
                            .Aggregate = "entitlement",
                            .AggregateID = want.EntID,
                            .Actor = std::string(actor),
                            .OrgID = {},
                            .DedupeKey = "ent:" + want.EntID + ":granted",
                            .Data = {{"subject_type", want.SubjectType},
                                     {"subject_id", want.SubjectID},
                                     {"resource_key", want.ResourceKey},
                                     {"max_qty", want.MaxQty}}};
  std::vector<std::string> batch{
      Format("INSERT INTO entitlements (ent_id, subject_type, subject_id, resource_key, max_qty, reserved_qty, "
             "enforcement, status, created, updated) VALUES (%s,%s,%s,%s,%d,%d,%s,%s,%d,%d)",
             Lit(want.EntID), Lit(want.SubjectType), Lit(want.SubjectID), Lit(want.ResourceKey), want.MaxQty,
             want.ReservedQty, Lit(want.Enforcement), Lit(want.Status), want.Created, want.Updated),
      store::evInsert(ev, st.Time())};
  // The caller's statements run in the same batch, after the insert and the event, so if one of
  // them fails the entitlement is not created either.
  batch.insert(batch.end(), extra.begin(), extra.end());
  if (Error err = c.Atomic(ctx, batch)) return err;
  // Built from the values sent, not read back: ID and Rev, which the database assigns, are not
  // filled in here. A caller that needs them must read the row.
  return want;
}

// The WHERE clause matches just while the row still has the revision that was read, so a rewrite
// based on an outdated read does not overwrite a newer one. The term id, the resource key and the
// creation time are not in the SET list and survive each rewrite.
std::string termsUpdate(const EntitlementTerms& t, std::string_view xid, int64_t rev) {
  return Format(
      "UPDATE entitlement_terms SET cost_owner=%s, credential_owner=%s, invoice_party=%s, billing_model=%s, "
      "meter_unit=%s, included_qty=%d, tariff_id=%s, status=%s, updated=%d WHERE xid=%s AND x_rev=%d",
      Lit(t.CostOwner), Lit(t.CredentialOwner), Lit(t.InvoiceParty), Lit(t.BillingModel), Lit(t.MeterUnit),
      t.IncludedQty, Lit(t.TariffID), Lit(t.Status), t.Updated, Lit(xid), rev);
}

// Writes the fields as they are; the caller must already have set TermID, Status and both times.
// The arguments have to stay in step with the column list, with Lit for text and %d for the
// numbers.
std::string termsInsert(const EntitlementTerms& t) {
  return Format(
      "INSERT INTO entitlement_terms (term_id, ent_id, sub_id, resource_key, cost_owner, credential_owner, "
      "invoice_party, billing_model, meter_unit, included_qty, tariff_id, status, created, updated) "
      "VALUES (%s,%s,%s,%s,%s,%s,%s,%s,%s,%d,%s,%s,%d,%d)",
      Lit(t.TermID), Lit(t.EntID), Lit(t.SubID), Lit(t.ResourceKey), Lit(t.CostOwner), Lit(t.CredentialOwner),
      Lit(t.InvoiceParty), Lit(t.BillingModel), Lit(t.MeterUnit), t.IncludedQty, Lit(t.TariffID), Lit(t.Status),
      t.Created, t.Updated);
}

}  // namespace

// Cells are taken by position: xid, revision, ent_id, subject type and id, resource key, the two
// quantities, enforcement, status and the two times. A row of fewer than twelve cells gives
// nullopt; a change to the column list has to be made here as well.
std::optional<Entitlement> scanEnt(const dovrindb::Row& r) {
  if (r.size() < 12) return std::nullopt;
  return Entitlement{cellText(r[0]), dovrindb::AsInt64(r[1]), cellText(r[2]),           cellText(r[3]),
                     cellText(r[4]), cellText(r[5]),          dovrindb::AsInt64(r[6]),  dovrindb::AsInt64(r[7]),
                     cellText(r[8]), cellText(r[9]),          dovrindb::AsInt64(r[10]), dovrindb::AsInt64(r[11])};
}

// Compares the values as given, without trimming, so "sub_1 " does not find "sub_1". The status is
// not part of the condition: an ended entitlement is found too.
Result<std::optional<Entitlement>> entitlementRow(const Context& ctx, dovrindb::Conn& c, std::string_view subject_type,
                                                  std::string_view subject_id, std::string_view resource_key) {
  return firstEntitlement(ctx, c,
                          Format("subject_type=%s AND subject_id=%s AND resource_key=%s", Lit(subject_type),
                                 Lit(subject_id), Lit(resource_key)));
}

Result<std::optional<Entitlement>> entitlementByID(const Context& ctx, dovrindb::Conn& c, std::string_view ent_id) {
  return firstEntitlement(ctx, c, "ent_id=" + Lit(ent_id));
}

// A subject without entitlements gives an empty list, not an error.
Result<std::vector<Entitlement>> entitlementsBySubject(const Context& ctx, dovrindb::Conn& c,
                                                       std::string_view subject_type, std::string_view subject_id) {
  return entitlementsWhere(ctx, c, Format("subject_type=%s AND subject_id=%s", Lit(subject_type), Lit(subject_id)));
}

// Reads just what a rewrite needs: the xid and revision for its guard, and the term id. The
// commercial fields of the result keep their defaults, so use termsFull to see the stored terms.
Result<std::optional<EntitlementTerms>> termsRow(const Context& ctx, dovrindb::Conn& c, std::string_view ent_id,
                                                 std::string_view sub_id) {
  auto rs = c.Query(ctx, Format("SELECT xid, x_rev, term_id FROM entitlement_terms WHERE ent_id=%s AND sub_id=%s",
                                Lit(ent_id), Lit(sub_id)));
  if (!rs.ok()) return rs.error();
  for (const dovrindb::Row& r : rs->Rows) {
    if (r.size() < 3) continue;
    EntitlementTerms t;
    t.Xid = cellText(r[0]);
    t.Rev = dovrindb::AsInt64(r[1]);
    t.TermID = cellText(r[2]);
    t.EntID = std::string(ent_id);
    t.SubID = std::string(sub_id);
    return std::optional<EntitlementTerms>(std::move(t));
  }
  return std::optional<EntitlementTerms>();
}

// The select leaves out resource_key, so ResourceKey stays empty in the result. The cells are read
// by position and must follow the select's order.
Result<std::optional<EntitlementTerms>> termsFull(const Context& ctx, dovrindb::Conn& c, std::string_view ent_id,
                                                  std::string_view sub_id) {
  auto rs = c.Query(ctx, Format("SELECT xid, x_rev, term_id, ent_id, sub_id, cost_owner, credential_owner, "
                                "invoice_party, billing_model, meter_unit, included_qty, tariff_id, status, created, "
                                "updated FROM entitlement_terms WHERE ent_id=%s AND sub_id=%s",
                                Lit(ent_id), Lit(sub_id)));
  if (!rs.ok()) return rs.error();
  for (const dovrindb::Row& r : rs->Rows) {
    if (r.size() < 15) continue;
    EntitlementTerms t;
    t.Xid = cellText(r[0]);
    t.Rev = dovrindb::AsInt64(r[1]);
    t.TermID = cellText(r[2]);
    t.EntID = cellText(r[3]);
    t.SubID = cellText(r[4]);
    t.CostOwner = cellText(r[5]);
    t.CredentialOwner = cellText(r[6]);
    t.InvoiceParty = cellText(r[7]);
    t.BillingModel = cellText(r[8]);
    t.MeterUnit = cellText(r[9]);
    t.IncludedQty = dovrindb::AsInt64(r[10]);
    t.TariffID = cellText(r[11]);
    t.Status = cellText(r[12]);
    t.Created = dovrindb::AsInt64(r[13]);
    t.Updated = dovrindb::AsInt64(r[14]);
    return std::optional<EntitlementTerms>(std::move(t));
  }
  return std::optional<EntitlementTerms>();
}

Result<Entitlement> EntitlementStore::EnsureEntitlement(const Context& ctx, std::string_view subject_type,
                                                        std::string_view subject_id, std::string_view resource_key,
                                                        int64_t max_qty, std::string_view enforcement,
                                                        std::string_view actor,
                                                        const std::vector<std::string>& extra) const {
  Entitlement want;
  want.SubjectType = std::string(TrimSpace(subject_type));
  want.SubjectID = std::string(TrimSpace(subject_id));
  want.ResourceKey = std::string(TrimSpace(resource_key));
  want.MaxQty = max_qty;
  // Empty means "hard". Unlike the three key values, the enforcement is not trimmed.
  want.Enforcement = enforcement.empty() ? "hard" : std::string(enforcement);
  want.Status = "active";
  return st_.WithConn(ctx, [&](dovrindb::Conn& c) -> Result<Entitlement> {
    // The caller's statements carry its guards: it re-reads and retries.
    if (!extra.empty()) return ensureEntitlementAttempt(ctx, c, st_, want, actor, extra);
    // After a lost race the next try starts with the lookup again and so finds the winner's row,
    // which is returned with the winner's quantity and enforcement.
    return store::retryRaces([&] { return ensureEntitlementAttempt(ctx, c, st_, want, actor, extra); });
  });
}

// Executes no write itself: it returns the statements, which the caller must commit in one atomic
// batch. That also lets a caller join them with its own. For a new row the generated id is put
// into terms.TermID; on a rewrite terms stays as it was.
Result<std::vector<std::string>> termsWrite(const Context& ctx, dovrindb::Conn& c, const store::Store& st,
                                            std::string_view actor, EntitlementTerms& terms) {
  auto ent = entitlementByID(ctx, c, terms.EntID);
  if (!ent.ok()) return ent.error();
  if (!*ent) return ErrNoEntitlement;
  // The enforcement comes from the stored entitlement, as the terms do not carry one. The same
  // terms can therefore pass for a hard entitlement and be refused for a soft one.
  if (Error err = plans::validityMatrix(terms.CostOwner, terms.BillingModel, terms.InvoiceParty, (*ent)->Enforcement)) {
    return err;
  }
  const int64_t now = st.NowMillis();
  auto existing = termsRow(ctx, c, terms.EntID, terms.SubID);
  if (!existing.ok()) return existing.error();

  // The default status and the times go into a copy, so the caller's terms do not show them.
  EntitlementTerms row = terms;
  if (row.Status.empty()) row.Status = "active";
  row.Updated = now;
  if (*existing) {
    // The key ends in the milliseconds, for example "terms:<ent>:sub_1:changed:1700000000005".
    // Rewrites at different times thus get their own events, while two in the same millisecond
    // collide and the second batch fails.
    const store::EventSpec ev{.Type = "entitlement.terms_changed",
                              .Aggregate = "entitlement",
                              .AggregateID = row.EntID,
                              .Actor = std::string(actor),
                              .OrgID = accounts::ownerOrgOf(ctx, c, row.SubID),
                              .DedupeKey = Format("terms:%s:%s:changed:%d", row.EntID, row.SubID, now),
                              .Data = {{"sub_id", row.SubID},
                                       {"cost_owner", row.CostOwner},
                                       {"billing_model", row.BillingModel},
                                       {"invoice_party", row.InvoiceParty},
                                       {"tariff_id", row.TariffID},
                                       {"included_qty", row.IncludedQty},
                                       {"status", row.Status}}};
    // The xid and revision come from the read above, which ties the update to the state this
    // decision was based on.
    return std::vector<std::string>{termsUpdate(row, (*existing)->Xid, (*existing)->Rev),
                                    store::evInsert(ev, st.Time())};
  }
  row.TermID = "term_" + randHex(10);
  row.Created = now;
  // This key holds no time, so a pair of entitlement and subscription can have one first-write
  // event. Two writers that both saw no row cannot both commit.
  const store::EventSpec ev{
      .Type = "entitlement.terms",
      .Aggregate = "entitlement",
      .AggregateID = row.EntID,
      .Actor = std::string(actor),
      .OrgID = {},
      .DedupeKey = Format("terms:%s:%s", row.EntID, row.SubID),
      .Data = {{"sub_id", row.SubID}, {"cost_owner", row.CostOwner}, {"billing_model", row.BillingModel}}};
  terms.TermID = row.TermID;
  return std::vector<std::string>{termsInsert(row), store::evInsert(ev, st.Time())};
}

// The terms are taken by value, and that copy is what comes back: the caller's own fields, plus
// the new id after a first write. A status left empty is stored as "active" but returned empty.
Result<EntitlementTerms> EntitlementStore::EnsureTerms(const Context& ctx, std::string_view actor,
                                                       EntitlementTerms terms) const {
  return st_.WithConn(ctx, [&](dovrindb::Conn& c) -> Result<EntitlementTerms> {
    auto batch = termsWrite(ctx, c, st_, actor, terms);
    if (!batch.ok()) return batch.error();
    Error err = c.Atomic(ctx, *batch);
    // Checked ahead of the general error so that a lost race gets its own code. It is not retried:
    // the caller decides whether its terms should still replace those of the winner.
    if (store::lostRace(err)) return store::ErrTooManyRaces;
    if (err) return err;
    return terms;
  });
}

}  // namespace quarnel::subscriptions
