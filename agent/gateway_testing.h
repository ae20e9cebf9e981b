// Test support for the gateway: ClientHello bytes built by hand, a loopback
// listener that records what each connection sends, and files with a
// modification time of their own.
// For tests only; the Recorder is safe to query from any thread.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "agent/testing/tempdir.h"

namespace quarnel::agent::testing {

// Big-endian numbers as TLS writes them.
std::string U8(size_t v);
std::string U16(size_t v);
std::string U24(size_t v);

// A server_name extension with the given entries (name type, name).
std::string SniExt(const std::vector<std::pair<int, std::string>>& entries);
std::string SniExt(const std::string& host);
// An extension that is not server_name (supported_versions).
std::string OtherExt();
// A padding extension (type 21) of n bytes.
std::string Padding(size_t n);
// The ClientHello body up to and including the compression methods.
std::string HelloHead();
std::string HelloBody(const std::string& extensions);
std::string Handshake(const std::string& body, int type = 1);
// The handshake bytes cut into records of at most `chunk` payload bytes.
std::string Records(const std::string& handshake, size_t chunk = 16384, int content_type = 22);
// A whole ClientHello asking for host, in records of `chunk` bytes.
std::string ClientHello(const std::string& host, size_t chunk = 16384, size_t padding = 300);

// A loopback listener that records everything each connection sends until
// it half-closes, then answers `reply` and closes. One connection at a time.
class Recorder {
 public:
  explicit Recorder(std::string reply = "");
  ~Recorder();
  std::string Addr() const { return "127.0.0.1:" + std::to_string(port_); }
  // The bytes of the next finished connection ("<nothing>" after timeout).
  std::string Next(std::chrono::seconds timeout = std::chrono::seconds(20));
  // Connections accepted so far.
  int Connections() const { return connections_.load(); }

 private:
  void Loop();
  std::string reply_;
  int fd_ = -1;
  int port_ = 0;
  std::atomic<int> current_{-1};  // the connection being read
  std::atomic<int> connections_{0};
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> got_;
  std::thread thread_;
};

// Writes a file and gives it a modification time of its own (seconds since
// 1970), so two writes within one clock tick still differ.
void WriteFileAt(const std::string& path, const std::string& data, int64_t sec);

}  // namespace quarnel::agent::testing
