/*
 * Replaces an enrolled node's certificate and lets the same key fetch the new one again if the
 * reply was lost. The commit files the new certificate under the old fingerprint, and the recovery
 * looks it up by that fingerprint, checks key and window, and asks whether the node still holds
 * it.
 */
#include <algorithm>

#include "base/format.h"
#include "dovrin-db-clients/literal.h"
#include "enroll/store.h"
#include "fleet/nodes_store.h"
#include "store/cells.h"
#include "store/store.h"

namespace quarnel::enroll {

namespace {
using dovrindb::AsInt64;
using dovrindb::Lit;
}  // namespace

Error EnrollmentStore::CommitNodeCertificateRenewal(const Context& ctx, const fleet::Node& node,
                                                    std::string_view public_key_hash, const IssuedCert& cert) {
  if (node.Status != "enrolled" || node.CertFP.empty() || public_key_hash.empty()) return ErrRenewalRecoveryDenied;
  const int64_t now = nowSeconds();
  // The window is 48 hours, cut short by the old certificate's expiry, not the new one's: with
  // 3600 seconds left on the old one, it lasts 3600 seconds. An expired one makes the window end
  // at or before now.
  const int64_t recover_until = std::min(node.CertExpires, now + kRenewalRecoverySeconds);
  // An expired certificate is never renewed.
  if (now >= recover_until) return ErrRenewalRecoveryDenied;
  store::EventSpec ev;
  ev.Type = "node.cert_renewed";
  ev.Aggregate = "node";
  ev.AggregateID = node.ID;
  ev.Actor = "node:" + node.ID;
  ev.Data = {
      {"node", node.ID}, {"name", node.Name}, {"cert_fingerprint", cert.Fingerprint}, {"cert_expires", cert.NotAfter}};
  // One atomic batch, so the node never points to a new certificate that has no recovery row.
  // node.CertFP still holds the old fingerprint here.
  const std::vector<std::string> batch{
      Format("UPDATE nodes SET cert_fingerprint=%s, cert_expires=%d WHERE xid=%s AND x_rev=%d", Lit(cert.Fingerprint),
             cert.NotAfter, Lit(node.ID), node.Rev),
      Format("INSERT INTO node_cert_renewals (node_id, old_fingerprint, public_key_hash, new_fingerprint, cert_pem, "
             "cert_expires, recover_until) VALUES (%s,%s,%s,%s,%s,%d,%d)",
             Lit(node.ID), Lit(node.CertFP), Lit(public_key_hash), Lit(cert.Fingerprint), Lit(cert.PEM), cert.NotAfter,
             recover_until),
      store::evInsert(ev, st_.Time())};
  Error err = st_.WithConn(ctx, [&](dovrindb::Conn& c) { return c.Atomic(ctx, batch); });
  if (store::lostRace(err)) return ErrEnrollmentRaced;
  return err;
}

Result<IssuedCert> EnrollmentStore::RecoverNodeCertificate(const Context& ctx, std::string_view node_id,
                                                           std::string_view old_fingerprint,
                                                           std::string_view public_key_hash) {
  const std::string stmt = Format(
      "SELECT public_key_hash, new_fingerprint, cert_pem, cert_expires, recover_until FROM node_cert_renewals "
      "WHERE node_id = %s AND old_fingerprint = %s",
      Lit(node_id), Lit(old_fingerprint));
  return st_.WithConn(ctx, [&](dovrindb::Conn& c) -> Result<IssuedCert> {
    Result<dovrindb::ResultSet> rs = c.Query(ctx, stmt);
    if (!rs.ok()) return rs.error();
    if (rs->Rows.size() != 1 || rs->Rows[0].size() < 5) return ErrRenewalRecoveryDenied;
    const dovrindb::Row& r = rs->Rows[0];
    const int64_t now = nowSeconds();
    // The window's last second is excluded: at now equal to recover_until the answer is already a
    // denial.
    if (public_key_hash.empty() || store::cellText(r[0]) != public_key_hash || now >= AsInt64(r[4])) {
      return ErrRenewalRecoveryDenied;
    }
    Result<fleet::Node> node = fleet::nodeOn(ctx, c, " WHERE xid = " + Lit(node_id), st_.Time());
    if (!node.ok()) return node.error();
    IssuedCert cert{store::cellText(r[2]), store::cellText(r[1]), AsInt64(r[3])};
    // After renewals from A to B and from B to C, the row filed under A offers B, which the node
    // no longer holds, so it is refused.
    if (!stillCurrent(*node, cert.Fingerprint, now)) return ErrRenewalRecoveryDenied;
    return cert;
  });
}

}  // namespace quarnel::enroll
