// Test support for the control API: a control-plane root that issues node
// client certificates the way enrolment does (a P-256 key, a request, the
// authority's signature with the node id as common name), and nodes
// enrolled in a store with their certificate's fingerprint. For tests and
// benchmarks only; immutable after creation and safe to share.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "ca/ca.h"
#include "fleet/nodes_store.h"
#include "http/tls.h"

namespace quarnel::store {
class Store;
}

namespace quarnel::control::testing {

struct NodeCert {
  std::string cert_pem;
  std::string key_pem;
  std::string fingerprint;
  int64_t not_after = 0;
};

class TestFleet {
 public:
  static Result<TestFleet> Generate();
  // A fleet issuing from an existing root (an engine's own).
  static Result<TestFleet> FromRoot(const ca::Root& root);

  const ca::Root& root() const { return root_; }
  // The control listener's certificate for 127.0.0.1 and localhost.
  const http::Certificate& server_cert() const { return server_cert_; }
  const http::CertPool& pool() const { return pool_; }

  // A client certificate for the common name, signed by this root.
  Result<NodeCert> Issue(std::string_view common_name) const;
  // Creates the node and enrols it with a certificate of its own.
  Result<fleet::Node> Enroll(const Context& ctx, store::Store& st, std::string_view name, NodeCert& cert) const;

 private:
  ca::Root root_;
  http::Certificate server_cert_;
  http::CertPool pool_;
};

// A client TLS setting trusting `pool` and presenting `cert`.
Result<http::ClientTLS> ClientFor(const http::CertPool& pool, const NodeCert& cert);

}  // namespace quarnel::control::testing
