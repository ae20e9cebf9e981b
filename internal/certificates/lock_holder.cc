// Test program for the lock between processes: issues a certificate for
// HOST in DIR under SCOPE through the test authority, pausing inside the
// issuer's Begin (with the state's lock held) until a byte or the end of its
// standard input arrives. It says "begun" when it pauses and then
// "issued HASH" (hex SHA-256 of the certificate) or "error TEXT".
//   certificates_lock_holder DIR SCOPE HOST
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "base/openssl.h"
#include "certificates/manager.h"
#include "certificates/testing_certificates.h"

using namespace quarnel;

int main(int argc, char** argv) {
  if (argc != 4) return 2;
  Result<http::testing::TestCA> ca = http::testing::TestCA::Generate();
  if (!ca.ok()) return 2;
  certificates::testing::TestIssuer issuer(*ca, SystemTime());
  certificates::testing::RecordingDNS dns;
  issuer.OnBegin([] {
    std::printf("begun\n");
    std::fflush(stdout);
    char byte;
    while (::read(0, &byte, 1) < 0 && errno == EINTR) {
    }
  });
  certificates::Manager m{argv[1], argv[2], &issuer};
  certificates::EnsureResult r = m.Ensure(Context::Background(), argv[3], &dns);
  if (r.error) {
    std::printf("error %s\n", r.error.message().c_str());
    return 1;
  }
  std::printf("issued %s\n", ossl::Sha256Hex(r.material.CertPEM).c_str());
  return 0;
}
