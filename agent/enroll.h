// The node's identity and its link to the control plane: the one private key
// (created once, never replaced), enrolment with a one-time token, the
// client TLS whose certificate is read at every handshake, the ordered
// control addresses with failover, and renewal of the certificate. Endpoints
// is thread-safe; the rest are plain functions run by one task at a time.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <openssl/evp.h>

#include "agent/config.h"
#include "agent/control_client.h"
#include "agent/sandbox.h"
#include "agent/sandbox_net.h"
#include "agent/sys.h"
#include "base/error.h"
#include "base/mutex.h"
#include "base/openssl.h"
#include "base/time_source.h"
#include "http/client.h"
#include "http/tls.h"

namespace quarnel::agent {

inline const Error ErrNoCertNoToken = Error::New("agent: no certificate yet and no enroll token to obtain one");
inline const Error ErrCAFileNoCert = Error::New("agent: CA file has no certificate");
inline const Error ErrEnrollNoCert = Error::New("agent: enroll response missing certificate");
inline const Error ErrIncompleteEnroll = Error::New("agent: incomplete enrollment response");
inline const Error ErrOtherIdentity = Error::New("agent: renewed certificate has a different node identity");
inline const Error ErrCertNoPEM = Error::New("agent: cert file has no PEM block");

// Renewal is due this long before expiry, or later.
inline constexpr int64_t kRenewBeforeSeconds = 21 * 24 * 3600;

bool certPresent(const std::string& path);

// The node key at path, or a new P-256 key created there race-free: two
// processes starting at once end up with the one key that won.
Result<ossl::Ptr<EVP_PKEY>> ensureKey(const std::string& path);
// PKCS #10 request, subject CN = node id only, signed with key; PEM.
Result<std::string> buildCSR(std::string_view node_id, EVP_PKEY* key);
// SHA-256 hex of machine id, host name and node id joined with "|" (the
// first two left out when unreadable).
std::string deviceFingerprint(const Sys& sys, std::string_view node_id);

struct EnrollAnswer {
  std::string agent_cert_b64;
  std::string ca_cert_b64;
  std::string expires_at;
};
template <class F>
void JsonFields(F& f, EnrollAnswer& a) {
  f("agent_cert_b64", a.agent_cert_b64);
  f("ca_cert_b64", a.ca_cert_b64);
  f("expires_at", a.expires_at);
}
using SleepFunc = std::function<void(std::chrono::milliseconds)>;
// Up to five POSTs, 2 s apart (through sleep); 408, 429 and 5xx and
// incomplete answers are retried, any other refusal ends at once.
Result<EnrollAnswer> requestEnrollment(http::Client& client, const std::string& url, const std::string& body,
                                       const SleepFunc& sleep);

struct EnrollEnv {
  AgentLog log;
  Sys sys;
  const TimeSource* clock = &SystemTime();
  SleepFunc sleep;  // null: really sleep
};
// Makes sure the node has a certificate; with a token it enrols (again), then
// saves the configuration without the token.
Error EnrollIfNeeded(Config& cfg, const EnrollEnv& env);

// Checks pem (chain to the CA file, client authentication, common name = node
// id, matching the key file) and moves it into place; on any failure the old
// certificate stays.
Error replaceCertificate(const Config& cfg, std::string_view pem, const TimeSource& clock);

// The certificate's expiry, Unix seconds.
Result<int64_t> certNotAfter(const std::string& path);
// RFC 3339 UTC expiry of the first certificate, or "?".
std::string notAfterOf(std::string_view pem);

// TLS for the control API: only the CA file's roots, the key pair loaded at
// every handshake.
Result<http::ClientTLS> clientTLS(const Config& cfg);
// A control client: the given overall limit per request, idle connections
// closed after 30 s.
std::unique_ptr<ControlClient> newControlClient(const http::ClientTLS& tls, std::chrono::seconds timeout);

class Endpoints final : public ControlEndpoints {
 public:
  Endpoints(std::vector<std::string> candidates, AgentLog log);

  std::string Base() const override { return base(); }
  void Failover(std::string_view from) override { (void)failover(from); }

  // The current candidate, "" when there is none.
  std::string base() const QUARNEL_EXCLUDES(mu_);
  // Moves to the next candidate and returns it (unchanged with one).
  std::string failover() QUARNEL_EXCLUDES(mu_);
  // The same after a call to `from` failed, but only while `from` is still
  // the current candidate: the loops share one list, and a call that failed
  // on an address another loop has already left must not move them back.
  std::string failover(std::string_view from) QUARNEL_EXCLUDES(mu_);
  // A new list, starting at its first entry; an empty one changes nothing.
  void replace(const std::vector<std::string>& list) QUARNEL_EXCLUDES(mu_);
  std::vector<std::string> candidates() const QUARNEL_EXCLUDES(mu_);

 private:
  const AgentLog log_;
  mutable Mutex mu_;
  std::vector<std::string> candidates_ QUARNEL_GUARDED_BY(mu_);
  size_t idx_ QUARNEL_GUARDED_BY(mu_) = 0;
};

struct RenewEnv {
  AgentLog log;
  const TimeSource* clock = &SystemTime();
};
// Renews through client when 21 days or less remain; logs what happens.
// client and the further clients take the new certificate as one step: none
// sends on a connection of the replaced one afterwards.
void renewIfNeeded(const Config& cfg, Endpoints& endpoints, ControlClient& client,
                   const std::vector<ControlClient*>& further, const RenewEnv& env);

}  // namespace quarnel::agent
