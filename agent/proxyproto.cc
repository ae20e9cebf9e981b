/*
 * Builds the binary header in one string: signature, command byte, a family byte, a big-endian
 * length and then the two addresses and ports, where the family chosen fixes the length and both
 * addresses must be written in that family.
 */
#include "agent/proxyproto.h"

#include <array>
#include <cstdint>

namespace quarnel::agent {
namespace {

namespace ip = boost::asio::ip;

// One of the bytes is zero and the array has no terminator, so it must be copied with its size,
// never as a C string.
constexpr char kSignature[12] = {'\x0D', '\x0A', '\x0D', '\x0A', '\x00', '\x0D',
                                 '\x0A', '\x51', '\x55', '\x49', '\x54', '\x0A'};
constexpr char kProxyCommand = 0x21;  // version 2, PROXY

bool IsV4(const ip::address& a) { return a.is_v4() || (a.is_v6() && a.to_v6().is_v4_mapped()); }

// Callers check IsV4 first: a true IPv6 address has no IPv4 form and make_address_v4 would throw.
ip::address_v4 AsV4(const ip::address& a) {
  if (a.is_v4()) return a.to_v4();
  return ip::make_address_v4(ip::v4_mapped, a.to_v6());
}

ip::address_v6 AsV6(const ip::address& a) {
  if (a.is_v6()) return a.to_v6();
  return ip::make_address_v6(ip::v4_mapped, a.to_v4());
}

template <size_t N>
void AppendBytes(std::string& out, const std::array<unsigned char, N>& bytes) {
  out.append(reinterpret_cast<const char*>(bytes.data()), N);
}

void AppendU16(std::string& out, uint16_t v) {
  out.push_back(static_cast<char>(v >> 8));
  out.push_back(static_cast<char>(v & 0xff));
}

}  // namespace

std::string ProxyV2Header(const std::optional<ip::tcp::endpoint>& client,
                          const std::optional<ip::tcp::endpoint>& local) {
  std::string out(kSignature, sizeof kSignature);
  out.push_back(kProxyCommand);
  // One missing endpoint is enough for the unspecified form, which ends after a zero length: 16
  // bytes in all.
  if (!client || !local) {
    out.push_back('\x00');
    AppendU16(out, 0);
    return out;
  }
  ip::address src = client->address();
  ip::address dst = local->address();
  if (IsV4(src) && IsV4(dst)) {
    out.push_back('\x11');
    // Two 4-byte addresses and two 2-byte ports: 4 + 4 + 2 + 2 = 12.
    AppendU16(out, 12);
    AppendBytes(out, AsV4(src).to_bytes());
    AppendBytes(out, AsV4(dst).to_bytes());
  } else {
    out.push_back('\x21');
    // Two 16-byte addresses and two ports: 16 + 16 + 2 + 2 = 36.
    AppendU16(out, 36);
    AppendBytes(out, AsV6(src).to_bytes());
    AppendBytes(out, AsV6(dst).to_bytes());
  }
  AppendU16(out, client->port());
  AppendU16(out, local->port());
  return out;
}

}  // namespace quarnel::agent
