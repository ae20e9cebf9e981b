#include "store/node_enrollments.h"

#include <algorithm>

#include "base/format.h"
#include "dovrin-db-clients/literal.h"
#include "store/cells.h"
#include "store/store.h"

namespace quarnel::store {

namespace {

using dovrindb::AsInt64;
using dovrindb::Lit;

}  // namespace

bool stillCurrent(const Node& n, std::string_view fingerprint, int64_t now_s) {
  return n.Status == "enrolled" && n.CertFP == fingerprint && now_s < n.CertExpires;
}

Error Store::CommitNodeEnrollment(const Context& ctx, const Node& node, std::string_view public_key_hash,
                                  std::string_view device_fp, const IssuedCert& cert) {
  const int64_t now = nowSeconds();
  const bool token_live = node.EnrollExpires <= 0 || node.EnrollExpires > now;
  if (node.Status != "pending" || node.EnrollTokenHash.empty() || public_key_hash.empty() || !token_live) {
    return ErrEnrollmentRecoveryDenied;
  }
  const int64_t recover_until = std::min(cert.NotAfter, now + kEnrollRecoverySeconds);
  std::string row = Format(
      "INSERT INTO node_enrollments (node_id, token_hash, public_key_hash, device_fp, cert_fingerprint, cert_pem, "
      "cert_expires, recover_until) VALUES (%s,%s,%s,%s,%s,%s,%d,%d)",
      Lit(node.ID), Lit(node.EnrollTokenHash), Lit(public_key_hash), Lit(device_fp), Lit(cert.Fingerprint),
      Lit(cert.PEM), cert.NotAfter, recover_until);
  return markEnrolled(ctx, cert.Fingerprint, cert.NotAfter, device_fp, node, {row});
}

Result<IssuedCert> Store::RecoverNodeEnrollment(const Context& ctx, std::string_view node_id,
                                                std::string_view token_hash, std::string_view public_key_hash,
                                                std::string_view device_fp) {
  const std::string stmt = Format(
      "SELECT public_key_hash, device_fp, cert_fingerprint, cert_pem, cert_expires, recover_until "
      "FROM node_enrollments WHERE node_id = %s AND token_hash = %s",
      Lit(node_id), Lit(token_hash));
  return withConn(ctx, [&](dovrindb::Conn& c) -> Result<IssuedCert> {
    Result<dovrindb::ResultSet> rs = c.Query(ctx, stmt);
    if (!rs.ok()) return rs.error();
    if (rs->Rows.size() != 1 || rs->Rows[0].size() < 6) return ErrEnrollmentRecoveryDenied;
    const dovrindb::Row& r = rs->Rows[0];
    if (public_key_hash.empty() || cellText(r[0]) != public_key_hash || cellText(r[1]) != device_fp) {
      return ErrEnrollmentRecoveryDenied;
    }
    const int64_t now = nowSeconds();
    if (now >= AsInt64(r[5])) return ErrEnrollmentRecoveryDenied;
    Result<Node> node = nodeOn(ctx, c, " WHERE xid = " + Lit(node_id));
    if (!node.ok()) return Is(node.error(), ErrNoSuchNode) ? ErrEnrollmentRecoveryDenied : node.error();
    IssuedCert cert{cellText(r[3]), cellText(r[2]), AsInt64(r[4])};
    if (!stillCurrent(*node, cert.Fingerprint, now)) return ErrEnrollmentRecoveryDenied;
    return cert;
  });
}

}  // namespace quarnel::store
