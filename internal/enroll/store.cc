/*
 * Records the certificate given to a pending node and lets the same key fetch it again for a
 * while. A commit builds the hand-over row and gives it to markEnrolled, which writes it in one
 * batch with the node's switch and its event. A recovery finds the row by node id and token hash,
 * then checks it against the node as it stands now.
 */
#include "enroll/store.h"

#include <algorithm>

#include "base/format.h"
#include "dovrin-db-clients/literal.h"
#include "fleet/nodes_store.h"
#include "store/cells.h"
#include "store/store.h"

namespace quarnel::enroll {

namespace {

// A node event by `actor`, aggregate "node".
store::EventSpec nodeEvent(std::string type, std::string aggregate_id, std::string_view actor) {
  store::EventSpec e;
  e.Type = std::move(type);
  e.Aggregate = "node";
  e.AggregateID = std::move(aggregate_id);
  e.Actor = std::string(actor);
  return e;
}

using dovrindb::AsInt64;
using dovrindb::Lit;

}  // namespace

// Comparing fingerprints ends a recovery as soon as the node has moved to a newer certificate. The
// expiry second is already too late: with CertExpires 5000, 4999 passes and 5000 does not.
bool stillCurrent(const fleet::Node& n, std::string_view fingerprint, int64_t now_s) {
  return n.Status == "enrolled" && n.CertFP == fingerprint && now_s < n.CertExpires;
}

Error EnrollmentStore::CommitNodeEnrollment(const Context& ctx, const fleet::Node& node,
                                            std::string_view public_key_hash, std::string_view device_fp,
                                            const IssuedCert& cert) {
  const int64_t now = nowSeconds();
  const bool token_live = node.EnrollExpires <= 0 || node.EnrollExpires > now;
  // These tests look at the caller's copy of the node, which may be stale; between two commits,
  // the revision in markEnrolled's update decides.
  if (node.Status != "pending" || node.EnrollTokenHash.empty() || public_key_hash.empty() || !token_live) {
    return ErrEnrollmentRecoveryDenied;
  }
  // The window is 1800 seconds but never outlasts the certificate: at now 10000, a NotAfter of
  // 20000 gives 11800, and one of 11000 gives 11000.
  const int64_t recover_until = std::min(cert.NotAfter, now + kEnrollRecoverySeconds);
  // Text must go through Lit, since device_fp comes straight from the request.
  std::string row = Format(
      "INSERT INTO node_enrollments (node_id, token_hash, public_key_hash, device_fp, cert_fingerprint, cert_pem, "
      "cert_expires, recover_until) VALUES (%s,%s,%s,%s,%s,%s,%d,%d)",
      Lit(node.ID), Lit(node.EnrollTokenHash), Lit(public_key_hash), Lit(device_fp), Lit(cert.Fingerprint),
      Lit(cert.PEM), cert.NotAfter, recover_until);
  return markEnrolled(ctx, cert.Fingerprint, cert.NotAfter, device_fp, node, {row});
}

Result<IssuedCert> EnrollmentStore::RecoverNodeEnrollment(const Context& ctx, std::string_view node_id,
                                                          std::string_view token_hash, std::string_view public_key_hash,
                                                          std::string_view device_fp) {
  const std::string stmt = Format(
      "SELECT public_key_hash, device_fp, cert_fingerprint, cert_pem, cert_expires, recover_until "
      "FROM node_enrollments WHERE node_id = %s AND token_hash = %s",
      Lit(node_id), Lit(token_hash));
  return st_.WithConn(ctx, [&](dovrindb::Conn& c) -> Result<IssuedCert> {
    Result<dovrindb::ResultSet> rs = c.Query(ctx, stmt);
    if (!rs.ok()) return rs.error();
    // No row means nothing was handed over for this token. The cells are read by position, so the
    // 6 must follow the select list.
    if (rs->Rows.size() != 1 || rs->Rows[0].size() < 6) return ErrEnrollmentRecoveryDenied;
    const dovrindb::Row& r = rs->Rows[0];
    // An empty key hash is refused outright, so it can never match an empty cell.
    if (public_key_hash.empty() || store::cellText(r[0]) != public_key_hash || store::cellText(r[1]) != device_fp) {
      return ErrEnrollmentRecoveryDenied;
    }
    const int64_t now = nowSeconds();
    if (now >= AsInt64(r[5])) return ErrEnrollmentRecoveryDenied;
    Result<fleet::Node> node = fleet::nodeOn(ctx, c, " WHERE xid = " + Lit(node_id), st_.Time());
    // A node that is gone counts as a denial, not as a storage failure.
    if (!node.ok()) return Is(node.error(), fleet::ErrNoSuchNode) ? ErrEnrollmentRecoveryDenied : node.error();
    IssuedCert cert{store::cellText(r[3]), store::cellText(r[2]), AsInt64(r[4])};
    if (!stillCurrent(*node, cert.Fingerprint, now)) return ErrEnrollmentRecoveryDenied;
    return cert;
  });
}

Error EnrollmentStore::markEnrolled(const Context& ctx, std::string_view cert_fp, int64_t cert_expires,
                                    std::string_view device_fp, const fleet::Node& node,
                                    const std::vector<std::string>& more) {
  store::EventSpec ev = nodeEvent("node.enrolled", node.ID, "node:" + node.ID);
  ev.Data = {{"node", node.ID},
             {"name", node.Name},
             {"cert_fingerprint", std::string(cert_fp)},
             {"cert_expires", cert_expires}};
  // x_rev ties the update to the node as the caller read it. Clearing the token hash in the same
  // statement spends the token together with the switch.
  std::vector<std::string> batch{
      Format("UPDATE nodes SET status='enrolled', enroll_token_hash='', enroll_expires=0, cert_fingerprint=%s, "
             "cert_expires=%d, device_fp=%s WHERE xid=%s AND x_rev=%d",
             Lit(cert_fp), cert_expires, Lit(device_fp), Lit(node.ID), node.Rev),
      store::evInsert(ev, st_.Time())};
  batch.insert(batch.end(), more.begin(), more.end());
  // All or nothing: no node becomes enrolled without its event and hand-over row.
  Error err = st_.WithConn(ctx, [&](dovrindb::Conn& c) { return c.Atomic(ctx, batch); });
  if (store::lostRace(err)) return ErrEnrollmentRaced;
  return err;
}

int64_t EnrollmentStore::nowSeconds() const { return st_.NowMillis() / 1000; }

}  // namespace quarnel::enroll
