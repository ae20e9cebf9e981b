// The enrolment's storage: certificate hand-overs to nodes and their
// recovery (enrolment and renewal), and the control-plane authority's PEM
// texts (settings ca_cert_pem and ca_key_pem, the key sealed).
// EnrollmentStore is stateless; safe from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace quarnel::store {
class Store;
}

namespace quarnel::fleet {
struct Node;
}

namespace quarnel::enroll {

// A certificate as it is handed to an agent.
struct IssuedCert {
  std::string PEM;
  std::string Fingerprint;  // lower-case hex SHA-256 of the DER
  int64_t NotAfter = 0;     // Unix seconds
};

// How long after the switch the same key may fetch the certificate again.
// The control-plane authority as stored; found only when both texts are.
struct StoredCA {
  std::string CertPEM;
  std::string KeyPEM;
  bool found = false;
};

inline const Error ErrEnrollmentRaced =
    Error::New("store: enrollment raced \u2014 token already spent", ErrorKind::kConflict);
inline constexpr int64_t kEnrollRecoverySeconds = 30 * 60;
inline constexpr int64_t kRenewalRecoverySeconds = 48 * 3600;

inline const Error ErrEnrollmentRecoveryDenied = Error::New("store: enrollment recovery denied", ErrorKind::kForbidden);
inline const Error ErrRenewalRecoveryDenied =
    Error::New("store: certificate renewal recovery denied", ErrorKind::kForbidden);

// A recovery hands a certificate over again only while the node still
// holds it and it has not run out.
bool stillCurrent(const fleet::Node& n, std::string_view fingerprint, int64_t now_s);

// The enrolment's writes over the store's connections. Stateless.
class EnrollmentStore {
 public:
  explicit EnrollmentStore(store::Store& st) : st_(st) {}

  // The enrolment commit: the guarded update to "enrolled", its event, then
  // the caller's statements, in one batch; a lost race is ErrEnrollmentRaced.
  Error markEnrolled(const Context& ctx, std::string_view cert_fp, int64_t cert_expires, std::string_view device_fp,
                     const fleet::Node& node, const std::vector<std::string>& more);
  // Certificate hand-overs and their recovery (store.cc,
  // store_renewals.cc). A commit takes the node as read; its lost race
  // is ErrEnrollmentRaced, for renewals too. A recovery returns the
  // certificate the same key was given, within its window, while the node
  // still holds it; otherwise ErrEnrollmentRecoveryDenied or
  // ErrRenewalRecoveryDenied.
  Error CommitNodeEnrollment(const Context& ctx, const fleet::Node& node, std::string_view public_key_hash,
                             std::string_view device_fp, const IssuedCert& cert);
  Result<IssuedCert> RecoverNodeEnrollment(const Context& ctx, std::string_view node_id, std::string_view token_hash,
                                           std::string_view public_key_hash, std::string_view device_fp);
  Error CommitNodeCertificateRenewal(const Context& ctx, const fleet::Node& node, std::string_view public_key_hash,
                                     const IssuedCert& cert);
  Result<IssuedCert> RecoverNodeCertificate(const Context& ctx, std::string_view node_id,
                                            std::string_view old_fingerprint, std::string_view public_key_hash);
  // The authority's PEM texts, the key opened; a failed read is an error.
  Result<StoredCA> LoadCA(const Context& ctx);
  Error SaveCA(const Context& ctx, std::string_view cert_pem, std::string_view key_pem);

 private:
  int64_t nowSeconds() const;

  store::Store& st_;
};

}  // namespace quarnel::enroll
