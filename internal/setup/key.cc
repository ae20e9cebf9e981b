// The setup key and the address rules that decide whether one is needed.
#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "base/encoding.h"
#include "base/random.h"
#include "base/strings.h"
#include "base/utf8.h"
#include "setup/setup.h"

namespace quarnel::setup {

namespace {

constexpr std::string_view kKeyAlphabet = "0123456789ABCDEFGHJKMNPQRSTVWXYZ";

// host and port of "host:port" or "[v6]:port"; false when there is no port.
bool splitHostPort(std::string_view addr, std::string_view& host, std::string_view& port) {
  if (!addr.empty() && addr.front() == '[') {
    size_t close = addr.find(']');
    if (close == std::string_view::npos || close + 1 >= addr.size() || addr[close + 1] != ':') return false;
    host = addr.substr(1, close - 1);
    port = addr.substr(close + 2);
    return port.find(':') == std::string_view::npos;
  }
  size_t colon = addr.rfind(':');
  if (colon == std::string_view::npos) return false;
  host = addr.substr(0, colon);
  if (host.find(':') != std::string_view::npos) return false;  // unbracketed IPv6
  port = addr.substr(colon + 1);
  return true;
}

}  // namespace

bool isLoopback(std::string_view addr) {
  std::string_view host, port;
  if (!splitHostPort(addr, host, port)) host = addr;
  if (host.empty()) return false;
  if (host == "localhost") return true;
  std::string h(host);
  in_addr v4{};
  if (inet_pton(AF_INET, h.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  if (inet_pton(AF_INET6, h.c_str(), &v6) == 1) return IN6_IS_ADDR_LOOPBACK(&v6);
  return false;
}

std::string hostOnly(std::string_view addr) {
  std::string_view host, port;
  if (addr.size() >= 2 && addr.front() == '[' && addr.back() == ']') {
    host = addr.substr(1, addr.size() - 2);
  } else if (!splitHostPort(addr, host, port)) {
    if (addr.find_first_of(":[]") != std::string_view::npos) return "";
    host = addr;
  }
  return utf8::AsciiLower(host);
}

std::string browserHost(std::string_view addr) {
  std::string_view host, port;
  if (!splitHostPort(addr, host, port)) return std::string(addr);
  std::string h(host);
  if (h.empty() || h == "0.0.0.0" || h == "::") h = "127.0.0.1";
  if (h.find(':') != std::string::npos) return "[" + h + "]:" + std::string(port);
  return h + ":" + std::string(port);
}

std::string normalizeKey(std::string_view key) {
  std::string out;
  out.reserve(key.size());
  for (char ch : key) {
    char c = (ch >= 'a' && ch <= 'z') ? static_cast<char>(ch - 'a' + 'A') : ch;
    if (c == 'I' || c == 'L') {
      out.push_back('1');
    } else if (c == 'O') {
      out.push_back('0');
    } else if ((c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z')) {
      out.push_back(c);
    }
  }
  return out;
}

Result<std::string> genToken() {
  std::array<uint8_t, 10> raw{};
  RandomBytes(raw);
  std::string key;
  for (size_t i = 0; i < raw.size(); ++i) {
    if (i == 3 || i == 6) key.push_back('-');
    key.push_back(kKeyAlphabet[raw[i] & 0x1f]);
  }
  return key;
}

std::string Server::tokenPath() const {
  return (std::filesystem::path(ConfigPath).parent_path() / "setup-token").string();
}

Result<std::pair<std::string, bool>> Server::EnsureToken() {
  const std::string path = tokenPath();
  {
    std::ifstream in(path);
    std::stringstream kept;
    if (in && (kept << in.rdbuf())) {
      std::string key(TrimSpace(kept.str()));
      if (!key.empty()) {
        Token = key;
        return std::pair{key, false};
      }
    }
  }
  auto key = genToken();
  if (!key.ok()) return key.error();

  // Keeping the key is best effort: it guards this run either way, a
  // restarted wizard just mints another.
  std::filesystem::path dir = std::filesystem::path(path).parent_path();
  if (!dir.empty()) {
    std::error_code ec;
    if (std::filesystem::create_directories(dir, ec)) ::chmod(dir.c_str(), 0750);
  }
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd >= 0) {
    ::fchmod(fd, 0600);
    const std::string line = *key + "\n";
    (void)!::write(fd, line.data(), line.size());
    ::close(fd);
  }
  Token = *key;
  return std::pair{*key, true};
}

bool Server::matches(std::string_view presented) const {
  if (Token.empty()) return true;
  const std::string given = normalizeKey(presented);
  const std::string want = normalizeKey(Token);
  if (given.empty() || given.size() != want.size()) return false;
  return ConstantTimeEqual(given, want);
}

bool Server::authorized(const http::Request& r) const {
  if (Token.empty()) return true;
  std::string presented = r.Query("key");
  if (presented.empty()) presented = std::string(r.Header().Get("X-Setup-Key"));
  return matches(presented);
}

}  // namespace quarnel::setup
