/*
 * Supplies random bytes from OpenSSL or from a repeatable sequence, and builds hex strings and
 * prefixed ids from them. RandomBytes and both randHex forms return no error, so a failing source
 * aborts the process; mintCPID passes the error on.
 */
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

// SplitMix64: a few lines, every seed gives a full-period sequence.
Error FakeRandom::Fill(std::span<uint8_t> out) {
  for (size_t i = 0; i < out.size(); i += 8) {
    // The state moves one step per block of up to eight bytes, and unused bytes are dropped:
    // filling 3 and then 5 bytes differs from filling 8 at once.
    uint64_t z = (state_ += 0x9e3779b97f4a7c15);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9;
    z = (z ^ (z >> 27)) * 0x94d049bb133111eb;
    z ^= z >> 31;
    for (size_t j = 0; j < 8 && i + j < out.size(); ++j) out[i + j] = static_cast<uint8_t>(z >> (8 * j));
  }
  return Error();
}

namespace {

void FillOrDie(RandomSource& random, std::span<uint8_t> out) {
  if (Error err = random.Fill(out)) {
    std::fprintf(stderr, "fatal: %s\n", err.message().c_str());
    std::abort();
  }
}

}  // namespace

void RandomBytes(std::span<uint8_t> out) { FillOrDie(SystemRandom(), out); }

std::string randHex(size_t n) { return randHex(SystemRandom(), n); }

std::string randHex(RandomSource& random, size_t n) {
  std::string raw(n, '\0');
  FillOrDie(random, std::span(reinterpret_cast<uint8_t*>(raw.data()), n));
  return HexEncode(raw);
}

Result<std::string> mintCPID(std::string_view prefix, RandomSource& random, const TimeSource& time) {
  uint8_t raw[16];
  uint64_t ms = static_cast<uint64_t>(time.NowMillis());
  // Highest byte first, so the raw bytes compare in time order: 258 ms ends in the bytes 1, 2.
  // Eight random bytes follow, to tell apart ids made in the same millisecond.
  for (int i = 0; i < 8; ++i) raw[i] = static_cast<uint8_t>(ms >> (56 - 8 * i));
  if (Error err = random.Fill(std::span(raw + 8, 8))) return err;
  return std::string(prefix) + Base32Encode(raw);
}

}  // namespace quarnel
