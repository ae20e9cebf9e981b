/*
 * Wraps OpenSSL's hashing, HMAC and PEM calls so that callers deal in strings and Error values.
 * Handles sit in Ptr, whose deleter frees them on return; the buffers PEM_read_bio allocates and
 * the FILE in Sha256FileHex are released by hand. Digests are raw bytes until HexEncode turns them
 * into text. OpenSSL queues errors per thread, so LastError drains the queue and FirstPemBlock
 * clears it after a failed read.
 */
#include "base/openssl.h"

#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/pem.h>
#include <openssl/sha.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "base/random.h"

namespace quarnel::ossl {

void Free::operator()(BIGNUM* p) const { BN_free(p); }

Error LastError(std::string_view what) {
  std::string text(what);
  unsigned long code;
  bool first = true;
  while ((code = ERR_get_error()) != 0) {
    char buf[256];
    ERR_error_string_n(code, buf, sizeof buf);
    text += first ? ": " : "; ";
    text += buf;
    first = false;
  }
  return Error::New(std::move(text));
}

bool FirstPemBlock(std::string_view text, PemBlock& out) {
  Ptr<BIO> bio(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
  if (!bio) return false;
  char* name = nullptr;
  char* header = nullptr;
  unsigned char* data = nullptr;
  long len = 0;
  if (PEM_read_bio(bio.get(), &name, &header, &data, &len) != 1) {
    // Reaching the end without a block leaves an error queued, which a later LastError would
    // report as part of its own failure.
    ERR_clear_error();
    return false;
  }
  out.type = name;
  // The decoded bytes may contain NULs, so the length is given; the copy must come before the
  // frees below.
  out.der.assign(reinterpret_cast<char*>(data), static_cast<size_t>(len));
  OPENSSL_free(name);
  OPENSSL_free(header);
  OPENSSL_free(data);
  return true;
}

std::string PemEncode(std::string_view type, std::string_view der) {
  Ptr<BIO> bio(BIO_new(BIO_s_mem()));
  std::string t(type);
  PEM_write_bio(bio.get(), t.c_str(), "", reinterpret_cast<const unsigned char*>(der.data()),
                static_cast<long>(der.size()));
  char* p = nullptr;
  // p points into the BIO's own memory, so the bytes are copied out before the BIO is freed on
  // return.
  long n = BIO_get_mem_data(bio.get(), &p);
  return std::string(p, static_cast<size_t>(n));
}

std::string Sha256(std::string_view bytes) {
  std::string digest(SHA256_DIGEST_LENGTH, '\0');
  SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
         reinterpret_cast<unsigned char*>(digest.data()));
  return digest;
}

std::string Sha256Hex(std::string_view bytes) {
  std::string digest = Sha256(bytes);
  return HexEncode(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(digest.data()), digest.size()));
}

Result<std::string> Sha256FileHex(const std::string& path) {
  std::FILE* f = std::fopen(path.c_str(), "rbe");
  if (f == nullptr) return Errorf("open %s: %s", path, std::string(std::strerror(errno)));
  Ptr<EVP_MD_CTX> md(EVP_MD_CTX_new());
  if (!md || EVP_DigestInit_ex(md.get(), EVP_sha256(), nullptr) != 1) {
    std::fclose(f);
    return LastError("sha256");
  }
  char buf[64 * 1024];
  size_t n = 0;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) EVP_DigestUpdate(md.get(), buf, n);
  // fread returns 0 at the end of the file and on an error alike; ferror tells them apart. errno
  // is saved next because fclose may change it.
  const bool failed = std::ferror(f) != 0;
  const int read_errno = errno;
  std::fclose(f);
  if (failed) return Errorf("read %s: %s", path, std::string(std::strerror(read_errno)));
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_DigestFinal_ex(md.get(), digest, &len) != 1) return LastError("sha256");
  return HexEncode(std::span<const uint8_t>(digest, len));
}

Sha256Stream::Sha256Stream() : md_(EVP_MD_CTX_new()) { EVP_DigestInit_ex(md_.get(), EVP_sha256(), nullptr); }

void Sha256Stream::Update(std::string_view bytes) { EVP_DigestUpdate(md_.get(), bytes.data(), bytes.size()); }

std::string Sha256Stream::HexDigest() {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_DigestFinal_ex(md_.get(), digest, &len);
  // A finished context takes no more updates until it is initialised again, so this readies the
  // stream for the next digest.
  EVP_DigestInit_ex(md_.get(), EVP_sha256(), nullptr);
  return HexEncode(std::span<const uint8_t>(digest, len));
}

std::string HmacSha256(std::string_view key, std::string_view data) {
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(data.data()),
       data.size(), mac, &len);
  // len is set to 32, the SHA-256 size, so the unused rest of the larger buffer is left out.
  return std::string(reinterpret_cast<char*>(mac), len);
}

}  // namespace quarnel::ossl
