// Exact integer arithmetic for money in minor units: 64-bit products and sums
// that report leaving int64 instead of wrapping (signed overflow is undefined
// and would bill a wrapped amount), and a 128-bit accumulator for formulas
// whose middle steps may leave int64 while the result does not. Plain values;
// safe from any thread.
#pragma once

#include <cstdint>
#include <limits>
#include <optional>

namespace quarnel {

// The largest amount of money, in minor units, that may enter from outside
// in one request: far above any real grant, and low enough that a great
// many of them summed never leave int64.
inline constexpr int64_t kMaxMinorAmount = 10'000'000'000'000;

// a × b, or nothing when the exact product is outside int64.
inline std::optional<int64_t> CheckedMul(int64_t a, int64_t b) {
  int64_t out = 0;
  if (__builtin_mul_overflow(a, b, &out)) return std::nullopt;
  return out;
}

// a + b, or nothing when the exact sum is outside int64.
inline std::optional<int64_t> CheckedAdd(int64_t a, int64_t b) {
  int64_t out = 0;
  if (__builtin_add_overflow(a, b, &out)) return std::nullopt;
  return out;
}

// An exact signed value of up to 128 bits built from int64 operands. Once a
// step leaves 128 bits (or divides by zero) the value is lost: Fits() and
// Get() stay false and empty whatever follows.
class Int128Acc {
 public:
  Int128Acc() = default;
  explicit Int128Acc(int64_t v) : v_(v) {}

  Int128Acc& Add(int64_t x) {
    if (!lost_) lost_ = __builtin_add_overflow(v_, static_cast<Wide>(x), &v_);
    return *this;
  }
  Int128Acc& Mul(int64_t x) {
    if (!lost_) lost_ = __builtin_mul_overflow(v_, static_cast<Wide>(x), &v_);
    return *this;
  }
  // Adds a × b (a product of two int64 always has 128 bits room).
  Int128Acc& AddProduct(int64_t a, int64_t b) {
    if (!lost_) lost_ = __builtin_add_overflow(v_, static_cast<Wide>(a) * b, &v_);
    return *this;
  }
  // Divides, truncating toward zero as C++ does.
  Int128Acc& Div(int64_t d) {
    if (lost_) return *this;
    if (d == 0 || (d == -1 && v_ == kWideMin)) {
      lost_ = true;
    } else {
      v_ /= d;
    }
    return *this;
  }

  // Whether the value is known and inside int64.
  bool Fits() const {
    return !lost_ && v_ >= std::numeric_limits<int64_t>::min() && v_ <= std::numeric_limits<int64_t>::max();
  }
  std::optional<int64_t> Get() const {
    if (!Fits()) return std::nullopt;
    return static_cast<int64_t>(v_);
  }

 private:
  __extension__ typedef __int128 Wide;
  static constexpr Wide kWideMin = static_cast<Wide>(static_cast<unsigned __int128>(1) << 127);

  Wide v_ = 0;
  bool lost_ = false;
};

}  // namespace quarnel
