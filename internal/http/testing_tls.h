// Test certificates: a throwaway ECDSA P-256 authority that issues server and
// client leaves. For tests only (library quarnel_http_testing); immutable
// after creation and safe to share.
#pragma once

#include <openssl/types.h>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace quarnel::http::testing {

struct KeyPair {
  std::string cert_pem;
  std::string key_pem;  // SEC 1 EC private key
};

struct LeafOptions {
  std::string common_name;
  std::vector<std::string> dns_names;
  std::vector<std::string> ip_addresses;
  bool server_auth = true;
  bool client_auth = false;
  int64_t not_before_offset = -300;  // seconds from now
  int64_t valid_for = 3600;          // seconds from not_before
  // Unix seconds, for a leaf valid at a test's own clock; 0: now plus
  // not_before_offset.
  int64_t not_before = 0;
};

class TestCA {
 public:
  static Result<TestCA> Generate(std::string_view common_name = "Quarnel Test CA");
  const std::string& cert_pem() const { return cert_pem_; }
  Result<KeyPair> Issue(const LeafOptions& options) const;
  // A server leaf for "localhost" and 127.0.0.1.
  Result<KeyPair> LocalServer() const;
  // A client leaf whose common name is cn.
  Result<KeyPair> Client(std::string_view cn) const;
  // A leaf PEM for the key of a PKCS#10 request in DER, after checking the
  // request's signature; names and validity come from options alone (an
  // empty common name leaves the subject empty), as an issuer decides them.
  Result<std::string> SignRequest(std::string_view csr_der, const LeafOptions& options) const;

 private:
  // A leaf for key signed by this authority.
  Result<std::string> Leaf(EVP_PKEY* key, const LeafOptions& options) const;
  struct Rep;
  std::shared_ptr<const Rep> rep_;
  std::string cert_pem_;
};

}  // namespace quarnel::http::testing
