/*
 * Hashes and checks passwords with libcrypt's bcrypt. HashPassword makes a fresh salt and
 * CheckPassword reuses the one inside the stored hash; both pass through BoundedCrypt, where a
 * process-wide semaphore limits how many run at once. The counters beside it only measure that
 * limit.
 */
#include "auth/password.h"

#include <crypt.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <semaphore>

#include "base/encoding.h"
#include "base/openssl.h"
#include "base/random.h"

namespace quarnel::auth {

namespace {

constexpr size_t kMaxBcryptBytes = 72;

// crypt_rn's work area is large; keep it off the stack of request threads.
std::unique_ptr<crypt_data> NewCryptData() {
  auto data = std::make_unique<crypt_data>();
  std::memset(data.get(), 0, sizeof(crypt_data));
  return data;
}

std::counting_semaphore<kConcurrentHashes> hash_slots(kConcurrentHashes);
std::atomic<int> running{0};
std::atomic<int> peak{0};

// crypt_rn under one of the hashing slots; the slot is held only while the
// computation runs.
const char* BoundedCrypt(const char* phrase, const char* setting, crypt_data* data) {
  hash_slots.acquire();
  int now = running.fetch_add(1) + 1;
  int seen = peak.load();
  // A failed exchange reloads seen, so the loop ends once peak is at least now, whoever raised it.
  while (now > seen && !peak.compare_exchange_weak(seen, now)) {
  }
  const char* out = crypt_rn(phrase, setting, data, sizeof(crypt_data));
  // Must come before the release: otherwise a waiting thread could take the slot and count itself
  // while this one is still counted, putting peak above the limit.
  running.fetch_sub(1);
  hash_slots.release();
  return out;
}

}  // namespace

int PeakConcurrentHashes() { return peak.load(); }

Result<std::string> HashPassword(std::string_view password) {
  if (password.empty()) return ErrEmptyPassword;
  if (password.size() > kMaxBcryptBytes) return ErrPasswordTooLong;
  if (password.find('\0') != std::string_view::npos) return ErrPasswordNUL;
  char rbytes[16];
  RandomBytes(std::span(reinterpret_cast<uint8_t*>(rbytes), sizeof rbytes));
  char setting[CRYPT_GENSALT_OUTPUT_SIZE];
  if (crypt_gensalt_rn("$2b$", 10, rbytes, sizeof rbytes, setting, sizeof setting) == nullptr)
    return Error::New("bcrypt: cannot make a salt");
  auto data = NewCryptData();
  std::string phrase(password);
  const char* out = BoundedCrypt(phrase.c_str(), setting, data.get());
  // crypt reports some failures as a text starting with '*', which must not be stored as a hash.
  if (out == nullptr || out[0] == '*') return Error::New("bcrypt: hashing failed");
  return std::string(out);
}

bool CheckPassword(std::string_view hash, std::string_view password) {
  if (hash.empty() || password.find('\0') != std::string_view::npos) return false;
  auto data = NewCryptData();
  std::string phrase(password), setting(hash);
  // The whole hash serves as the setting, since crypt reads the method, cost and salt from its
  // start.
  const char* out = BoundedCrypt(phrase.c_str(), setting.c_str(), data.get());
  if (out == nullptr || out[0] == '*') return false;
  return ConstantTimeEqual(out, hash);
}

bool CheckAgainstTimingEqualiser(std::string_view password) {
  // Built once, on the first call, which therefore pays for an extra hash.
  static const std::string equaliser = [] {
    Result<std::string> h = HashPassword("quarnel timing equaliser");
    return h.ok() ? *h : std::string();
  }();
  (void)CheckPassword(equaliser, password);
  return false;
}

std::string pwTag(std::string_view password_hash) { return ossl::Sha256Hex(password_hash).substr(0, 12); }

}  // namespace quarnel::auth
