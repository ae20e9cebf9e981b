// A fresh key and certificate request for one host name. Stateless; safe
// from any thread.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace quarnel::certificates {

struct KeyRequest {
  std::string KeyPEM;  // PKCS#8, unencrypted
  std::string CSR;     // PKCS#10 in DER
};

// A new ECDSA P-256 key and a request signed with it (ECDSA with SHA-256)
// whose subject is empty and whose only content is host as its one DNS name.
Result<KeyRequest> NewKeyRequest(std::string_view host);

}  // namespace quarnel::certificates
