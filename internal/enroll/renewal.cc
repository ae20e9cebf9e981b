/*
 * Handles a renewal in two stages: it identifies the node from the subject of the client
 * certificate and checks the signing request, then signs and commits in a loop. On each pass the
 * presented fingerprint is compared with the node's current one: a match leads to a commit, a
 * mismatch to recovery of a certificate handed out earlier. A commit that loses a race reads the
 * node again and repeats, so the choice is made on fresh data.
 */
#include "enroll/renewal.h"

#include <optional>

#include "base/encoding.h"
#include "base/json.h"
#include "base/openssl.h"
#include "base/strings.h"
#include "enroll/server.h"
#include "enroll/store.h"
#include "fleet/nodes_store.h"
#include "http/jsonapi.h"
#include "store/store.h"

namespace quarnel::enroll {

namespace {

constexpr size_t kRenewBodyLimit = 65536;

struct RenewRequest {
  std::string csr_b64;
};
template <class F>
void JsonFields(F& f, RenewRequest& r) {
  f("csr_b64", r.csr_b64);
}

struct RenewResponse {
  std::string agent_cert_b64;
  std::string expires_at;
};
template <class F>
void JsonFields(F& f, RenewResponse& r) {
  f("agent_cert_b64", r.agent_cert_b64);
  f("expires_at", r.expires_at);
}

void writeRenewal(http::ResponseWriter& w, const enroll::IssuedCert& cert) {
  http::WriteJSON(w, RenewResponse{Base64Encode(cert.PEM), ExpiryText(cert.NotAfter)});
}

// The status alone is not enough: without a recorded fingerprint there is nothing to compare the
// presented certificate with.
bool renewable(const fleet::Node& n) { return n.Status == "enrolled" && !n.CertFP.empty(); }

}  // namespace

void Renewal::Serve(http::ResponseWriter& w, http::Request& r) {
  const Context& ctx = r.Ctx();
  const http::PeerCertificate* peer = r.Peer();
  if (peer == nullptr || peer->subject_cn.empty()) return http::ErrorText(w, 401, "no client certificate");
  Result<fleet::Node> node = fleet::NodeStore(store_, {}).NodeByID(ctx, peer->subject_cn);
  if (!node.ok() || !renewable(*node)) return http::ErrorText(w, 403, "unknown or revoked node");
  const std::string presented = ossl::Sha256Hex(peer->der);

  RenewRequest req;
  Result<std::string> body = r.ReadBody(kRenewBodyLimit);
  if (!body.ok() || json::Decode(*body, req)) return http::ErrorText(w, 400, "bad request");
  std::optional<std::string> csr_pem = Base64Decode(TrimSpace(req.csr_b64));
  if (!csr_pem) return http::ErrorText(w, 400, "csr is required");
  Result<std::string> key_hash = ca::CSRPublicKeyHash(*csr_pem);
  if (!key_hash.ok()) return http::ErrorText(w, 400, "csr rejected");

  std::optional<enroll::IssuedCert> issued;
  Error last;
  for (int attempt = 0; attempt < kRenewTries; ++attempt) {
    // Tested on every pass, since a parallel renewal with the same certificate may have won the
    // race; the node read again then shows a new fingerprint and this request turns to recovery.
    if (presented != node->CertFP) {
      // The agent missed the reply of an earlier renewal.
      Result<enroll::IssuedCert> again =
          enroll::EnrollmentStore(store_).RecoverNodeCertificate(ctx, node->ID, presented, *key_hash);
      if (!again.ok()) return http::ErrorText(w, 403, "certificate renewal recovery denied");
      return writeRenewal(w, *again);
    }
    // Signed once and kept, so later tries commit the same certificate.
    if (!issued) {
      Result<ca::SignedCert> signed_cert =
          ca::SignCSR(root_.CertPEM, root_.KeyPEM, *csr_pem, node->ID, kAgentCertValidity, time_.NowMillis() / 1000);
      if (!signed_cert.ok()) return http::ErrorText(w, 400, "csr rejected");
      issued = enroll::IssuedCert{signed_cert->CertPEM, signed_cert->Fingerprint, signed_cert->NotAfter};
    }
    if (before_commit) before_commit();
    auto [commit_ctx, cancel] = WithTimeout(Context::Background(), kRenewCommitDeadline, time_);
    last = enroll::EnrollmentStore(store_).CommitNodeCertificateRenewal(commit_ctx, *node, *key_hash, *issued);
    cancel();
    if (!last) return writeRenewal(w, *issued);
    // Only a lost race is worth another try; any other error ends the loop and is answered with
    // 502.
    if (!Is(last, enroll::ErrEnrollmentRaced)) break;
    last = Error();
    node = fleet::NodeStore(store_, {}).NodeByID(ctx, node->ID);
    if (!node.ok() || !renewable(*node)) return http::ErrorText(w, 403, "unknown or revoked node");
  }
  log_->Warn("renew", {{"node", node->Name}, {"err", last ? last.message() : std::string()}});
  http::ErrorText(w, 502, "could not record renewal");
}

}  // namespace quarnel::enroll
