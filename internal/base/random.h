// Identifiers and keys from the cryptographic random source. The source is an
// interface so a test can make it fail; SystemRandom() is shared and
// thread-safe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/encoding.h"
#include "base/error.h"

namespace quarnel {

class RandomSource {
 public:
  virtual ~RandomSource() = default;
  virtual Error Fill(std::span<uint8_t> out) = 0;
};

RandomSource& SystemRandom();

// n bytes from the system source; a failing source ends the process, since
// no caller may go on with predictable bytes.
void RandomBytes(std::span<uint8_t> out);

// 2n lower-case hexadecimal characters from n random bytes.
std::string randHex(size_t n);

// prefix + 26 characters of RFC 4648 base32 (A-Z, 2-7, no padding) of the
// Unix time in milliseconds (8 bytes, big-endian) and 8 random bytes.
Result<std::string> mintCPID(std::string_view prefix, RandomSource& random = SystemRandom(),
                             const Clock& clock = SystemClock());

}  // namespace quarnel
