#include "base/sealed.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/evp.h>

#include <cerrno>
#include <cstring>

#include "base/encoding.h"
#include "base/files.h"
#include "base/openssl.h"
#include "base/random.h"

namespace quarnel::sealed {

namespace {

constexpr size_t kKeyBytes = 32, kNonceBytes = 12, kTagBytes = 16;

Error WriteNewKeyFile(const std::string& path, const std::string& bytes) {
  Error err = CreateFileExclusive(path, bytes);
  // Another process created the key meanwhile: keep theirs.
  if (err && !Is(err, ErrFileExists)) return Errorf("sealed: write key file %s: %w", path, err);
  return Error();
}

Error ReadKeyFile(const std::string& path, std::string& out) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Errorf("sealed: open key file %s: %s", path, std::strerror(errno));
  char buf[kKeyBytes + 1];
  ssize_t n = ::read(fd, buf, sizeof buf);
  ::close(fd);
  if (n != static_cast<ssize_t>(kKeyBytes)) return Errorf("sealed: key file %s is not a %d-byte key", path, kKeyBytes);
  out.assign(buf, kKeyBytes);
  return Error();
}

}  // namespace

Result<Key> Key::LoadOrCreate(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) {
    if (errno != ENOENT) return Errorf("sealed: stat key file %s: %s", path, std::strerror(errno));
    std::string bytes(kKeyBytes, '\0');
    RandomBytes(std::span(reinterpret_cast<uint8_t*>(bytes.data()), bytes.size()));
    if (Error err = WriteNewKeyFile(path, bytes)) return err;
  }
  std::string bytes;
  if (Error err = ReadKeyFile(path, bytes)) return err;
  return Key(std::move(bytes));
}

Key Key::FromBytes(std::string bytes) { return Key(std::move(bytes)); }

bool IsSealed(std::string_view text) { return text.substr(0, kPrefix.size()) == kPrefix; }

Result<std::string> Key::Seal(std::string_view plaintext, std::string_view context) const {
  if (bytes_.size() != kKeyBytes) return Error::New("sealed: key is not 32 bytes");
  std::string out(kNonceBytes + plaintext.size() + kTagBytes, '\0');
  auto* buf = reinterpret_cast<unsigned char*>(out.data());
  RandomBytes(std::span(buf, kNonceBytes));
  ossl::Ptr<EVP_CIPHER_CTX> ctx(EVP_CIPHER_CTX_new());
  int len = 0;
  if (!ctx ||
      EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, reinterpret_cast<const unsigned char*>(bytes_.data()),
                         buf) != 1 ||
      EVP_EncryptUpdate(ctx.get(), nullptr, &len, reinterpret_cast<const unsigned char*>(context.data()),
                        static_cast<int>(context.size())) != 1 ||
      EVP_EncryptUpdate(ctx.get(), buf + kNonceBytes, &len, reinterpret_cast<const unsigned char*>(plaintext.data()),
                        static_cast<int>(plaintext.size())) != 1 ||
      EVP_EncryptFinal_ex(ctx.get(), buf + kNonceBytes + len, &len) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, kTagBytes, buf + kNonceBytes + plaintext.size()) != 1)
    return ossl::LastError("sealed: encrypt");
  return std::string(kPrefix) + Base64Encode(out);
}

Result<std::string> Key::Open(std::string_view text, std::string_view context) const {
  if (!IsSealed(text)) return std::string(text);
  std::optional<std::string> raw = Base64Decode(text.substr(kPrefix.size()));
  if (!raw || raw->size() < kNonceBytes + kTagBytes || bytes_.size() != kKeyBytes) return ErrUnseal;
  auto* buf = reinterpret_cast<unsigned char*>(raw->data());
  size_t n = raw->size() - kNonceBytes - kTagBytes;
  std::string plain(n, '\0');
  ossl::Ptr<EVP_CIPHER_CTX> ctx(EVP_CIPHER_CTX_new());
  int len = 0;
  bool ok = ctx &&
            EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr,
                               reinterpret_cast<const unsigned char*>(bytes_.data()), buf) == 1 &&
            EVP_DecryptUpdate(ctx.get(), nullptr, &len, reinterpret_cast<const unsigned char*>(context.data()),
                              static_cast<int>(context.size())) == 1 &&
            EVP_DecryptUpdate(ctx.get(), reinterpret_cast<unsigned char*>(plain.data()), &len, buf + kNonceBytes,
                              static_cast<int>(n)) == 1 &&
            EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, kTagBytes, buf + kNonceBytes + n) == 1 &&
            EVP_DecryptFinal_ex(ctx.get(), reinterpret_cast<unsigned char*>(plain.data()) + len, &len) == 1;
  if (!ok) {
    ERR_clear_error();  // a failed open leaves nothing queued for the next caller
    return ErrUnseal;
  }
  return plain;
}

}  // namespace quarnel::sealed
