// Test certificates: a throwaway ECDSA P-256 authority that issues server and
// client leaves. For tests only (library quarnel_http_testing); immutable
// after creation and safe to share.
#pragma once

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

 private:
  struct Rep;
  std::shared_ptr<const Rep> rep_;
  std::string cert_pem_;
};

}  // namespace quarnel::http::testing
