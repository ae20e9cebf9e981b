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

std::string HexEncode(std::span<const uint8_t> bytes) {
  static const char kHex[] = "0123456789abcdef";
  std::string out(bytes.size() * 2, '0');
  for (size_t i = 0; i < bytes.size(); ++i) {
    out[2 * i] = kHex[bytes[i] >> 4];
    out[2 * i + 1] = kHex[bytes[i] & 15];
  }
  return out;
}

std::string HexEncode(std::string_view bytes) {
  return HexEncode(std::span(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
}

std::string randHex(size_t n) {
  std::string raw(n, '\0');
  RandomBytes(std::span(reinterpret_cast<uint8_t*>(raw.data()), n));
  return HexEncode(raw);
}

std::string Base32Encode(std::span<const uint8_t> bytes) {
  static const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";
  std::string out;
  out.reserve((bytes.size() * 8 + 4) / 5);
  uint32_t buffer = 0;
  int bits = 0;
  for (uint8_t b : bytes) {
    buffer = (buffer << 8) | b;
    bits += 8;
    while (bits >= 5) {
      out.push_back(kAlphabet[(buffer >> (bits - 5)) & 31]);
      bits -= 5;
    }
  }
  if (bits > 0) out.push_back(kAlphabet[(buffer << (5 - bits)) & 31]);
  return out;
}

Result<std::string> mintCPID(std::string_view prefix, RandomSource& random, const Clock& clock) {
  uint8_t raw[16];
  uint64_t ms = static_cast<uint64_t>(clock.NowMillis());
  for (int i = 0; i < 8; ++i) raw[i] = static_cast<uint8_t>(ms >> (56 - 8 * i));
  if (Error err = random.Fill(std::span(raw + 8, 8))) return err;
  return std::string(prefix) + Base32Encode(raw);
}

}  // namespace quarnel
