/*
 * Builds TLS ClientHello bytes layer by layer, runs a loopback listener that keeps what clients
 * send, and writes files with a chosen modification time. Each builder returns a plain string that
 * the next one wraps with a length: extensions go into a hello body, the body into a handshake
 * message, the message into records. The listener reads on its own thread and passes finished
 * connections to Next through a queue guarded by a mutex.
 */
#include "agent/gateway_testing.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace quarnel::agent::testing {

// Only the low eight bits are kept, so U8(0x1234) is the byte 0x34. U16 and U24 rely on this to
// peel off one byte at a time.
std::string U8(size_t v) { return std::string(1, static_cast<char>(v & 0xff)); }
std::string U16(size_t v) { return U8(v >> 8) + U8(v); }
std::string U24(size_t v) { return U8(v >> 16) + U16(v & 0xffff); }

std::string SniExt(const std::vector<std::pair<int, std::string>>& entries) {
  std::string list;
  for (const auto& [type, name] : entries) list += U8(static_cast<size_t>(type)) + U16(name.size()) + name;
  std::string data = U16(list.size()) + list;
  return U16(0) + U16(data.size()) + data;
}
std::string SniExt(const std::string& host) { return SniExt({{0, host}}); }

std::string OtherExt() { return U16(0x002b) + U16(3) + "\x02\x03\x04"; }

std::string Padding(size_t n) { return U16(21) + U16(n) + std::string(n, '\0'); }

std::string HelloHead() {
  std::string b = "\x03\x03";
  b += std::string(32, 'r');
  b += U8(4) + "sess";
  b += U16(4) + "\x13\x01\x13\x02";
  b += U8(1) + std::string(1, '\0');
  return b;
}

std::string HelloBody(const std::string& extensions) { return HelloHead() + U16(extensions.size()) + extensions; }

std::string Handshake(const std::string& body, int type) {
  return U8(static_cast<size_t>(type)) + U24(body.size()) + body;
}

std::string Records(const std::string& handshake, size_t chunk, int content_type) {
  std::string out;
  // chunk must be at least 1, since the offset advances by it. A 700-byte handshake with chunk 300
  // becomes records of 300, 300 and 100 bytes.
  for (size_t off = 0; off < handshake.size(); off += chunk) {
    std::string part = handshake.substr(off, chunk);
    out += U8(static_cast<size_t>(content_type)) + "\x03\x01" + U16(part.size()) + part;
  }
  return out;
}

std::string ClientHello(const std::string& host, size_t chunk, size_t padding) {
  return Records(Handshake(HelloBody(SniExt(host) + OtherExt() + Padding(padding))), chunk);
}

Recorder::Recorder(std::string reply) : reply_(std::move(reply)) {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof sa;
  // The port in sa is still zero here, so the kernel picks a free one; reading the bound address
  // back afterwards is what fills port_.
  if (::bind(fd_, reinterpret_cast<sockaddr*>(&sa), len) != 0 || ::listen(fd_, 16) != 0) std::abort();
  ::getsockname(fd_, reinterpret_cast<sockaddr*>(&sa), &len);
  port_ = ntohs(sa.sin_port);
  thread_ = std::thread([this] { Loop(); });
}

Recorder::~Recorder() {
  ::shutdown(fd_, SHUT_RDWR);
  // Loop may be blocked in accept or in read. Shutting down the listener wakes the first and this
  // wakes the second, so that join can return.
  int c = current_.load();
  if (c >= 0) ::shutdown(c, SHUT_RDWR);
  thread_.join();
  ::close(fd_);
}

std::string Recorder::Next(std::chrono::seconds timeout) {
  std::unique_lock lock(mu_);
  cv_.wait_for(lock, timeout, [this] { return !got_.empty(); });
  if (got_.empty()) return "<nothing>";
  std::string s = got_.front();
  got_.erase(got_.begin());
  return s;
}

void Recorder::Loop() {
  for (;;) {
    int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) return;
    current_.store(c);
    connections_.fetch_add(1);
    std::string data;
    char buf[4096];
    for (ssize_t n; (n = ::read(c, buf, sizeof buf)) > 0;) data.append(buf, static_cast<size_t>(n));
    if (!reply_.empty()) (void)!::write(c, reply_.data(), reply_.size());
    current_.store(-1);
    ::close(c);
    std::lock_guard lock(mu_);
    got_.push_back(std::move(data));
    cv_.notify_all();
  }
}

void WriteFileAt(const std::string& path, const std::string& data, int64_t sec) {
  // The temporary stream is flushed and closed at the end of this statement. A write after
  // utimensat would replace the chosen time.
  std::ofstream(path, std::ios::binary | std::ios::trunc) << data;
  timespec times[2] = {{static_cast<time_t>(sec), 0}, {static_cast<time_t>(sec), 0}};
  if (::utimensat(AT_FDCWD, path.c_str(), times, 0) != 0) std::abort();
}

}  // namespace quarnel::agent::testing
