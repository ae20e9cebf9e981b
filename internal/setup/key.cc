// The setup key and the address rules that decide whether one is needed.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cstdint>
#include <filesystem>

#include "base/encoding.h"
#include "base/netaddr.h"
#include "base/random.h"
#include "base/strings.h"
#include "base/utf8.h"
#include "setup/setup.h"

namespace quarnel::setup {

namespace {

// Exactly 32 symbols, so a five-bit value indexes it without a range check. I, L, O and U are
// absent, which lets normalizeKey read the first three as digits without making two keys collide.
constexpr std::string_view kKeyAlphabet = "0123456789ABCDEFGHJKMNPQRSTVWXYZ";

}  // namespace

bool isLoopback(std::string_view addr) { return netaddr::IsLoopbackAddr(addr); }

std::string hostOnly(std::string_view addr) {
  auto hp = netaddr::SplitHostPort(addr, /*port_optional=*/true);
  return hp.ok() ? utf8::AsciiLower(hp->host) : "";
}

std::string browserHost(std::string_view addr) {
  auto hp = netaddr::SplitHostPort(addr);
  if (!hp.ok()) return std::string(addr);
  std::string h = hp->host;
  if (h.empty() || h == "0.0.0.0" || h == "::") h = "127.0.0.1";
  return netaddr::JoinHostPort(h, hp->port);
}

std::string normalizeKey(std::string_view key) {
  std::string out;
  out.reserve(key.size());
  for (char ch : key) {
    char c = (ch >= 'a' && ch <= 'z') ? static_cast<char>(ch - 'a' + 'A') : ch;
    // Runs after upper-casing, so "l" and "L" both read as 1: "ab1-olx" becomes "AB101X". Spaces,
    // hyphens and non-ASCII bytes fall through and are dropped.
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
    // The mask keeps the low five bits: 0x2b gives 11, which is 'B'. As 256 is a multiple of 32,
    // each symbol stems from eight byte values and none is favoured.
    key.push_back(kKeyAlphabet[raw[i] & 0x1f]);
  }
  return key;
}

std::string Server::tokenPath() const {
  // A bare file name has an empty parent, so the key then lands in the working directory.
  return (std::filesystem::path(ConfigPath).parent_path() / "setup-token").string();
}

Result<std::pair<std::string, bool>> Server::EnsureToken() {
  const std::string path = tokenPath();
  // Never through a symbolic link: whoever plants one at the key's path
  // must neither choose the key nor have the write land on another file.
  if (int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC); fd >= 0) {
    std::string kept;
    char buf[256];
    ssize_t n = 0;
    while (kept.size() < 4096 && (n = ::read(fd, buf, sizeof buf)) > 0) kept.append(buf, static_cast<size_t>(n));
    ::close(fd);
    // The trim removes the line feed written below; a blank file counts as no key and a new one is
    // minted.
    std::string key(TrimSpace(kept));
    if (!key.empty()) {
      Token = key;
      return std::pair{key, false};
    }
  }
  auto key = genToken();
  if (!key.ok()) return key.error();

  // Keeping the key is best effort: it guards this run either way, a
  // restarted wizard just mints another.
  std::filesystem::path dir = std::filesystem::path(path).parent_path();
  if (!dir.empty()) {
    // The mode is set only on a directory created here; an existing one keeps its own.
    std::error_code ec;
    if (std::filesystem::create_directories(dir, ec)) ::chmod(dir.c_str(), 0750);
  }
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  // The mode given to open applies only to a new file, so an older one is narrowed before the key
  // goes in.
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
  // A length mismatch may return early, since the key's length is no secret: ten symbols for a
  // minted one.
  if (given.empty() || given.size() != want.size()) return false;
  return ConstantTimeEqual(given, want);
}

bool Server::authorized(const http::Request& r) const {
  if (Token.empty()) return true;
  std::string presented = r.Query("key");
  // The header counts only when the query has no key; a wrong key in the query is not rescued by
  // it.
  if (presented.empty()) presented = std::string(r.Header().Get("X-Setup-Key"));
  return matches(presented);
}

}  // namespace quarnel::setup
