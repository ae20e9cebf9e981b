// Identifiers and keys from the cryptographic random source. The source is an
// interface so a test can make it fail or repeat; SystemRandom() is shared
// and thread-safe, FakeRandom is for tests and is not.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "base/encoding.h"
#include "base/error.h"
#include "base/time_source.h"

namespace quarnel {

class RandomSource {
 public:
  virtual ~RandomSource() = default;
  virtual Error Fill(std::span<uint8_t> out) = 0;
};

RandomSource& SystemRandom();

// The same bytes for the same seed, every run: for tests only, never for
// anything secret (not cryptographic).
class FakeRandom final : public RandomSource {
 public:
  explicit FakeRandom(uint64_t seed) : state_(seed) {}
  Error Fill(std::span<uint8_t> out) override;

 private:
  uint64_t state_;
};

// n bytes from the system source; a failing source ends the process, since
// no caller may go on with predictable bytes.
void RandomBytes(std::span<uint8_t> out);

// 2n lower-case hexadecimal characters from n random bytes; a failing source
// ends the process, as for RandomBytes.
std::string randHex(size_t n);
std::string randHex(RandomSource& random, size_t n);

// prefix + 26 characters of RFC 4648 base32 (A-Z, 2-7, no padding) of the
// Unix time in milliseconds (8 bytes, big-endian) and 8 random bytes.
Result<std::string> mintCPID(std::string_view prefix, RandomSource& random, const TimeSource& time);

}  // namespace quarnel
