// The certificate hand-overs a lost reply may need again: enrolment rows
// (`node_enrollments`, keyed by node and spent token hash) and renewal rows
// (`node_cert_renewals`, keyed by node and replaced fingerprint), each
// written once in the batch that switched the node to the new certificate.
// The operations are methods of Store (store.h). Plain records; safe from
// any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"
#include "store/nodes.h"

namespace quarnel::store {

// A certificate as it is handed to an agent.
struct IssuedCert {
  std::string PEM;
  std::string Fingerprint;  // lower-case hex SHA-256 of the DER
  int64_t NotAfter = 0;     // Unix seconds
};

// How long after the switch the same key may fetch the certificate again.
inline constexpr int64_t kEnrollRecoverySeconds = 30 * 60;
inline constexpr int64_t kRenewalRecoverySeconds = 48 * 3600;

inline const Error ErrEnrollmentRecoveryDenied = Error::New("store: enrollment recovery denied", ErrorKind::kForbidden);
inline const Error ErrRenewalRecoveryDenied =
    Error::New("store: certificate renewal recovery denied", ErrorKind::kForbidden);

// A recovery hands a certificate over again only while the node still
// holds it and it has not run out.
bool stillCurrent(const Node& n, std::string_view fingerprint, int64_t now_s);

}  // namespace quarnel::store
