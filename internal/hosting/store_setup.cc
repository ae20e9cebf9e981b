// The side notes' setup declaration, the setup claims and the
// administrator credentials' rows. No token and no password reaches these:
// only the token's hash and the password's verifier.
#include "accounts/store.h"
#include "dovrin-db-clients/literal.h"
#include "hosting/store.h"
#include "store/cells.h"
#include "store/events.h"
#include "store/store.h"

namespace quarnel::hosting {

namespace {

using dovrindb::AsInt64;
using dovrindb::Lit;

// Cells are read by position in the order of the SELECT in `setupClaimRow`, which checks for 12
// cells before calling this.
SetupClaim scanSetupClaim(const dovrindb::Row& r) {
  SetupClaim c;
  c.RowID = store::cellText(r[0]);
  c.Rev = AsInt64(r[1]);
  c.SubID = store::cellText(r[2]);
  c.InstID = store::cellText(r[3]);
  c.TokenHash = store::cellText(r[4]);
  c.SentTo = store::cellText(r[5]);
  c.Issued = AsInt64(r[6]);
  c.Expires = AsInt64(r[7]);
  c.Status = store::cellText(r[8]);
  c.Claimed = AsInt64(r[9]);
  // Only the number 1 counts as delivered; any other value reads as not delivered.
  c.Delivered = AsInt64(r[10]) == 1;
  c.Updated = AsInt64(r[11]);
  return c;
}

// The one row of `table` whose `column` holds `value`, deleted by its xid.
// Both names come from this file, never from a caller.
Error dropRow(store::Store& st, const Context& ctx, std::string_view table, std::string_view column,
              std::string_view value) {
  return st.WithConn(ctx, [&](dovrindb::Conn& c) -> Error {
    // `table` and `column` go into the text unquoted, which is why they must stay literals; only
    // `value` passes through `Lit`.
    auto rs = c.Query(ctx, Format("SELECT xid FROM %s WHERE %s = %s", table, column, Lit(value)));
    if (!rs.ok()) return rs.error();
    // Lets a teardown be repeated: a second drop finds nothing and still succeeds.
    if (rs->Rows.empty() || rs->Rows[0].empty()) return Error();
    return c.Atomic(ctx, {Format("DELETE FROM %s WHERE xid = %s", table, Lit(store::cellText(rs->Rows[0][0])))});
  });
}

}  // namespace

Error HostingStore::putInstanceSetup(const Context& ctx, std::string_view inst_id,
                                     const std::optional<SetupDecl>& decl) const {
  // A missing declaration and one with an empty mode are stored alike, as {"mode":"verifier"}; in
  // the second case its URL is dropped too. The column thus gets text with a mode either way,
  // which sets it apart from the empty form that `putInstanceSideNote` writes when the endpoints
  // come first.
  SetupDecl stored = decl && !decl->Mode.empty() ? *decl : SetupDecl{std::string(kSetupVerifier), ""};
  return putInstanceSideNote(ctx, inst_id, SideNote::kSetup, json::Encode(stored));
}

std::optional<SetupDecl> HostingStore::instanceSetup(const Context& ctx, std::string_view inst_id) const {
  Result<dovrindb::ResultSet> rs = st_.WithConn(ctx, [&](dovrindb::Conn& c) {
    return c.Query(ctx, "SELECT setup FROM cloud_instance_endpoints WHERE inst_id = " + Lit(inst_id));
  });
  if (!rs.ok() || rs->Rows.empty() || rs->Rows[0].empty()) return std::nullopt;
  const std::string text = store::cellText(rs->Rows[0][0]);
  SetupDecl decl;
  // The column is empty when only endpoints have been stored so far. That, a text that does not
  // decode and a missing mode all read as "not known", just like a failed query above, so callers
  // cannot tell these cases apart.
  if (text.empty() || json::Decode(text, decl) || decl.Mode.empty()) return std::nullopt;
  return decl;
}

Result<std::optional<SetupClaim>> HostingStore::setupClaimRow(const Context& ctx, std::string_view sub_id) const {
  Result<dovrindb::ResultSet> rs = st_.WithConn(ctx, [&](dovrindb::Conn& c) {
    return c.Query(ctx,
                   "SELECT xid, x_rev, sub_id, inst_id, token_hash, sent_to, issued, expires, status, claimed, "
                   "delivered, updated FROM cloud_setup_claims WHERE sub_id = " +
                       Lit(sub_id));
  });
  if (!rs.ok()) return rs.error();
  // A row with fewer than 12 cells is treated like no claim, which keeps `scanSetupClaim` within
  // its bounds.
  if (rs->Rows.empty() || rs->Rows[0].size() < 12) return std::optional<SetupClaim>();
  return std::optional<SetupClaim>(scanSetupClaim(rs->Rows[0]));
}

// The return type is written `hosting::CloudAdmin` because inside the class the plain name means
// this method.
Result<hosting::CloudAdmin> HostingStore::CloudAdmin(const Context& ctx, std::string_view sub_id) const {
  Result<dovrindb::ResultSet> rs = st_.WithConn(ctx, [&](dovrindb::Conn& c) {
    return c.Query(ctx, "SELECT admin_user, scram, updated FROM cloud_admins WHERE sub_id = " + Lit(sub_id));
  });
  if (!rs.ok()) return rs.error();
  hosting::CloudAdmin admin;
  if (rs->Rows.empty() || rs->Rows[0].size() < 3) {
    admin.User = "admin";
    return admin;
  }
  const dovrindb::Row& r = rs->Rows[0];
  admin.Set = true;
  admin.User = store::cellText(r[0]);
  admin.Updated = AsInt64(r[2]);
  // An unreadable verifier fails the call, so it is not mistaken for an administrator without a
  // password; the subscription's id goes into the error to locate the row.
  if (Error err = json::Decode(store::cellText(r[1]), admin.Verifier)) {
    return Errorf("cloud_admins %s: %w", sub_id, err);
  }
  return admin;
}

// Does not read the verifier, so it still finds the row when `CloudAdmin` fails on decoding it.
Result<std::optional<CloudAdminRow>> HostingStore::cloudAdminRow(const Context& ctx, std::string_view sub_id) const {
  Result<dovrindb::ResultSet> rs = st_.WithConn(ctx, [&](dovrindb::Conn& c) {
    return c.Query(ctx, "SELECT xid, x_rev, delivered FROM cloud_admins WHERE sub_id = " + Lit(sub_id));
  });
  if (!rs.ok()) return rs.error();
  if (rs->Rows.empty() || rs->Rows[0].size() < 3) return std::optional<CloudAdminRow>();
  const dovrindb::Row& r = rs->Rows[0];
  return std::optional<CloudAdminRow>(CloudAdminRow{store::cellText(r[0]), AsInt64(r[1]), AsInt64(r[2]) == 1});
}

Error HostingStore::setSetupStatus(const Context& ctx, std::string_view status, int64_t claimed,
                                   std::string_view event_type, const SetupClaim& claim) const {
  const int64_t now = st_.NowMillis();
  return st_.WithConn(ctx, [&](dovrindb::Conn& c) {
    store::EventSpec ev;
    ev.Type = std::string(event_type);
    ev.Aggregate = "subscription";
    ev.AggregateID = claim.SubID;
    ev.Actor = "saga";
    ev.OrgID = accounts::ownerOrgOf(ctx, c, claim.SubID);
    // Carries no time, unlike the key in `setCloudInstanceStatus`, so a status counts once per
    // token. A hash starting 0123456789abcdef and the status "claimed" give
    // setup:0123456789abcdef:claimed, and a new token with another hash prefix gets keys of its
    // own.
    ev.DedupeKey = Format("setup:%s:%s", claim.TokenHash.substr(0, 16), status);
    ev.Data = {{"inst_id", claim.InstID}};
    // Update and event share one batch, so a repeated event key also keeps the row's status, claim
    // time and `updated` from changing.
    return c.Atomic(
        ctx, {Format("UPDATE cloud_setup_claims SET status = %s, claimed = %d, updated = %d WHERE xid = %s AND "
                     "x_rev = %d",
                     Lit(status), claimed, now, Lit(claim.RowID), claim.Rev),
              store::evInsert(ev, st_.Time())});
  });
}

std::optional<SetupStatus> HostingStore::SetupStatusOf(const Context& ctx, const CloudInstance& inst) const {
  std::optional<SetupDecl> decl = instanceSetup(ctx, inst.InstID);
  if (!decl || decl->Mode != kSetupClaim) return std::nullopt;
  SetupStatus out{std::string(kSetupClaim), "none", "", 0, 0, 0};
  Result<std::optional<SetupClaim>> claim = setupClaimRow(ctx, inst.SubID);
  // A failed read is not reported; the view then shows the same "none" as before the first link.
  if (!claim.ok() || !*claim) return out;
  const SetupClaim& row = **claim;
  // Expiry is worked out for display only and the row is not written. With `Expires` 5000 a
  // pending claim still shows "pending" at 5000 and "expired" at 5001; a claim in any other status
  // keeps it whatever the time.
  out.Status = row.Status == "pending" && row.Expires < st_.NowMillis() ? "expired" : row.Status;
  out.SentTo = row.SentTo;
  out.Issued = row.Issued;
  out.Expires = row.Expires;
  out.Claimed = row.Claimed;
  return out;
}

Result<std::optional<CloudInstanceView>> HostingStore::CloudInstanceWithAdmin(const Context& ctx,
                                                                              std::string_view sub_id) const {
  Result<std::optional<CloudInstance>> inst = CloudInstanceBySub(ctx, sub_id);
  if (!inst.ok()) return inst.error();
  if (!*inst) return std::optional<CloudInstanceView>();
  Result<hosting::CloudAdmin> admin = CloudAdmin(ctx, sub_id);
  // A failed read of the instance or its administrator fails the whole view. Endpoints and setup
  // link are more lenient: their failures only leave those parts empty or at "none".
  if (!admin.ok()) return admin.error();
  CloudInstanceView view;
  // Moves the record out of `inst`, so the lines below must take the instance from `view`.
  view.Instance = std::move(**inst);
  view.Instance.Endpoints = instanceEndpoints(ctx, view.Instance.InstID);
  view.AdminUser = admin->User;
  view.AdminSet = admin->Set;
  view.Setup = SetupStatusOf(ctx, view.Instance);
  return std::optional<CloudInstanceView>(std::move(view));
}

Error HostingStore::dropCloudAdmin(const Context& ctx, std::string_view sub_id) const {
  return dropRow(st_, ctx, "cloud_admins", "sub_id", sub_id);
}

Error HostingStore::dropSetupClaim(const Context& ctx, std::string_view sub_id) const {
  return dropRow(st_, ctx, "cloud_setup_claims", "sub_id", sub_id);
}

// Endpoints and setup declaration share this row, so both go at once. A later
// `putInstanceSideNote` creates the row anew, with the other column in its empty form.
Error HostingStore::dropInstanceSideNotes(const Context& ctx, std::string_view inst_id) const {
  return dropRow(st_, ctx, "cloud_instance_endpoints", "inst_id", inst_id);
}

}  // namespace quarnel::hosting
