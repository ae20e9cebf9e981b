#include "dovrin-db-clients/literal.h"
#include "hosting/store.h"
#include "store/cells.h"
#include "store/store.h"

namespace quarnel::hosting {

namespace {

using dovrindb::AsInt64;
using dovrindb::Lit;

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
  c.Delivered = AsInt64(r[10]) == 1;
  c.Updated = AsInt64(r[11]);
  return c;
}

}  // namespace

Error HostingStore::putInstanceSetup(const Context& ctx, std::string_view inst_id,
                                     const std::optional<SetupDecl>& decl) const {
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
  if (rs->Rows.empty() || rs->Rows[0].size() < 12) return std::optional<SetupClaim>();
  return std::optional<SetupClaim>(scanSetupClaim(rs->Rows[0]));
}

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
  if (Error err = json::Decode(store::cellText(r[1]), admin.Verifier)) {
    return Errorf("cloud_admins %s: %w", sub_id, err);
  }
  return admin;
}

}  // namespace quarnel::hosting
