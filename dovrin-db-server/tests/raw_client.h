// A plain TCP client of the PostgreSQL protocol for the server's tests: it
// sends what libpq never would and reads backend messages one by one. One
// object per connection, used from one thread.
#pragma once

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <string_view>
#include <utility>

#include "base/encoding.h"
#include "dovrin-db-server/wire/protocol.h"

namespace quarnel::dovrindb_server {

using std::string_literals::operator""s;

inline std::string Be32(uint32_t v) { return {char(v >> 24), char(v >> 16), char(v >> 8), char(v)}; }

class RawClient {
 public:
  explicit RawClient(uint16_t port) {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    timeval tv{10, 0};
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  }
  ~RawClient() { close(fd_); }
  bool connected() const { return connected_; }
  void Send(std::string_view bytes) { ASSERT_EQ(write(fd_, bytes.data(), bytes.size()), ssize_t(bytes.size())); }
  // Up to n bytes; fewer at end of stream.
  std::string Read(size_t n) {
    std::string out;
    while (out.size() < n) {
      char buf[4096];
      ssize_t got = read(fd_, buf, std::min(sizeof buf, n - out.size()));
      if (got <= 0) break;
      out.append(buf, size_t(got));
    }
    return out;
  }
  // One backend message: type and body; type 0 at end of stream.
  std::pair<char, std::string> ReadMessage() {
    std::string head = Read(5);
    if (head.size() < 5) return {0, ""};
    uint32_t len = (uint32_t(uint8_t(head[1])) << 24) | (uint32_t(uint8_t(head[2])) << 16) |
                   (uint32_t(uint8_t(head[3])) << 8) | uint8_t(head[4]);
    return {head[0], Read(len - 4)};
  }
  // True when the server closed the connection (after any pending bytes).
  bool ClosedByPeer() {
    char c;
    for (;;) {
      ssize_t got = read(fd_, &c, 1);
      if (got == 0) return true;
      if (got < 0) return errno == ECONNRESET;
    }
  }

 private:
  int fd_ = -1;
  bool connected_ = false;
};

inline std::string Startup(const std::string& user, const std::string& db, int32_t code = wire::kProtocolV3) {
  std::string body = Be32(uint32_t(code)) + "user\0"s + user + "\0database\0"s + db + "\0\0"s;
  return Be32(uint32_t(body.size() + 4)) + body;
}

inline std::string Packet(int32_t code) { return Be32(8) + Be32(uint32_t(code)); }

inline std::string FieldOf(const std::string& error_body, char field) {
  for (size_t i = 0; i < error_body.size() && error_body[i];) {
    size_t end = error_body.find('\0', i + 1);
    if (error_body[i] == field) return error_body.substr(i + 1, end - i - 1);
    i = end + 1;
  }
  return "";
}

inline std::string Hmac256(std::string_view key, std::string_view data) {
  unsigned char out[32];
  unsigned int len = 0;
  HMAC(EVP_sha256(), key.data(), int(key.size()), reinterpret_cast<const unsigned char*>(data.data()), data.size(), out,
       &len);
  return std::string(reinterpret_cast<char*>(out), len);
}

inline std::string Msg(char type, std::string_view body) {
  return std::string(1, type) + Be32(uint32_t(body.size() + 4)) + std::string(body);
}

// Logs in over a raw connection with SCRAM-SHA-256, as a client computes it,
// and reads up to the first ReadyForQuery; false when anything differs.
inline bool RawLogin(RawClient& raw, const std::string& user, const std::string& password, const std::string& db) {
  raw.Send(Startup(user, db));
  if (raw.ReadMessage().first != 'R') return false;
  std::string bare = "n=,r=rawclientnonce";
  std::string first = "n,," + bare;
  raw.Send(Msg('p', "SCRAM-SHA-256\0"s + Be32(uint32_t(first.size())) + first));
  auto cont = raw.ReadMessage();
  if (cont.first != 'R' || cont.second.size() < 4) return false;
  std::string server_first = cont.second.substr(4);
  auto attr = [&](char name) {
    size_t at = server_first.find(std::string(1, name) + "=");
    size_t end = server_first.find(',', at);
    return server_first.substr(at + 2, end == std::string::npos ? end : end - at - 2);
  };
  std::string salt = *Base64Decode(attr('s'));
  unsigned char salted[32];
  PKCS5_PBKDF2_HMAC(password.data(), int(password.size()), reinterpret_cast<const unsigned char*>(salt.data()),
                    int(salt.size()), std::stoi(attr('i')), EVP_sha256(), 32, salted);
  std::string client_key = Hmac256(std::string_view(reinterpret_cast<char*>(salted), 32), "Client Key");
  unsigned char stored[32];
  unsigned int len = 0;
  EVP_Digest(client_key.data(), client_key.size(), stored, &len, EVP_sha256(), nullptr);
  std::string without_proof = "c=biws,r=" + attr('r');
  std::string sig =
      Hmac256(std::string_view(reinterpret_cast<char*>(stored), 32), bare + "," + server_first + "," + without_proof);
  std::string proof(32, '\0');
  for (int i = 0; i < 32; i++) proof[i] = char(client_key[i] ^ sig[i]);
  raw.Send(Msg('p', without_proof + ",p=" + Base64Encode(proof)));
  for (;;) {
    auto m = raw.ReadMessage();
    if (m.first == 'Z') return true;
    if (m.first == 0 || m.first == 'E') return false;
  }
}

// The types of the messages up to and including the next ReadyForQuery, or
// up to the end of the stream.
inline std::string TypesUntilReady(RawClient& raw, std::string* first_error = nullptr) {
  std::string types;
  for (;;) {
    auto m = raw.ReadMessage();
    if (m.first == 0) return types + "<eof>";
    types += m.first;
    if (m.first == 'E' && first_error && first_error->empty()) *first_error = FieldOf(m.second, 'C');
    if (m.first == 'Z') return types;
  }
}

}  // namespace quarnel::dovrindb_server
