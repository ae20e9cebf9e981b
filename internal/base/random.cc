#include "base/random.h"

#include <openssl/rand.h>

#include <cstdio>
#include <cstdlib>

namespace quarnel {

namespace {

class OpenSSLRandom final : public RandomSource {
 public:
  Error Fill(std::span<uint8_t> out) override {
    if (out.empty()) return Error();
    if (RAND_bytes(out.data(), static_cast<int>(out.size())) != 1) {
      return Error::New("random: the cryptographic random source failed");
    }
    return Error();
  }
};

}  // namespace

RandomSource& SystemRandom() {
  static OpenSSLRandom source;
  return source;
}

void RandomBytes(std::span<uint8_t> out) {
  if (Error err = SystemRandom().Fill(out)) {
    std::fprintf(stderr, "fatal: %s\n", err.message().c_str());
    std::abort();
  }
}

std::string randHex(size_t n) {
  std::string raw(n, '\0');
  RandomBytes(std::span(reinterpret_cast<uint8_t*>(raw.data()), n));
  return HexEncode(raw);
}

Result<std::string> mintCPID(std::string_view prefix, RandomSource& random, const Clock& clock) {
  uint8_t raw[16];
  uint64_t ms = static_cast<uint64_t>(clock.NowMillis());
  for (int i = 0; i < 8; ++i) raw[i] = static_cast<uint8_t>(ms >> (56 - 8 * i));
  if (Error err = random.Fill(std::span(raw + 8, 8))) return err;
  return std::string(prefix) + Base32Encode(raw);
}

}  // namespace quarnel
