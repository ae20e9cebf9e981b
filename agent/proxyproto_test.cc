/*
 * Compares whole headers, as hex, with hand-written bytes for each address form, and then checks
 * the total sizes of the forms on their own.
 */
#include "agent/proxyproto.h"

#include <gtest/gtest.h>

#include <string>

#include "base/encoding.h"

namespace quarnel::agent {
namespace {

namespace ip = boost::asio::ip;
using tcp = ip::tcp;

tcp::endpoint Ep(const char* addr, unsigned short port) { return tcp::endpoint(ip::make_address(addr), port); }

// Thirteen bytes: the twelve of the signature and the command byte, which do not change between
// the forms.
constexpr const char* kSig = "0d0a0d0a000d0a515549540a21";

TEST(ProxyV2HeaderTest, Forms) {
  struct Case {
    const char* name;
    std::optional<tcp::endpoint> client, local;
    std::string hex;  // after the signature and command
  };
  // In the hex, c738 is port 51000 and 01bb is port 443, high byte first. The length 000c is 12
  // and 0024 is 36. The mapped pair must give the same bytes as the plain IPv4 pair, while one
  // true IPv6 address makes the other side appear in mapped form.
  const Case cases[] = {
      {"ipv4", Ep("192.0.2.7", 51000), Ep("10.0.0.1", 443),
       "11000c"
       "c0000207"
       "0a000001"
       "c738"
       "01bb"},
      {"mapped on an ipv6 socket", Ep("::ffff:192.0.2.7", 51000), Ep("::ffff:10.0.0.1", 443),
       "11000c"
       "c0000207"
       "0a000001"
       "c738"
       "01bb"},
      {"ipv6", Ep("2001:db8::1", 2), Ep("2001:db8::2", 443),
       "210024"
       "20010db8000000000000000000000001"
       "20010db8000000000000000000000002"
       "0002"
       "01bb"},
      {"ipv4 client to an ipv6 address", Ep("192.0.2.7", 1), Ep("2001:db8::2", 443),
       "210024"
       "00000000000000000000ffffc0000207"
       "20010db8000000000000000000000002"
       "0001"
       "01bb"},
      {"no tcp client", std::nullopt, Ep("10.0.0.1", 443), "000000"},
      {"no tcp local", Ep("10.0.0.1", 443), std::nullopt, "000000"},
  };
  for (const Case& c : cases) {
    std::string got = ProxyV2Header(c.client, c.local);
    EXPECT_EQ(HexEncode(got), std::string(kSig) + c.hex) << c.name;
    // Two hex digits stand for one byte, so the IPv4 rows give 13 + 30 / 2 = 28.
    EXPECT_EQ(got.size(), 13 + c.hex.size() / 2) << c.name;
  }
}

TEST(ProxyV2HeaderTest, SizesOfTheThreeForms) {
  // A fixed part of 16 bytes plus 12, 36 or 0 bytes of addresses and ports.
  EXPECT_EQ(ProxyV2Header(Ep("127.0.0.1", 1), Ep("127.0.0.1", 2)).size(), 28u);
  EXPECT_EQ(ProxyV2Header(Ep("::1", 1), Ep("::1", 2)).size(), 52u);
  EXPECT_EQ(ProxyV2Header(std::nullopt, std::nullopt).size(), 16u);
}

}  // namespace
}  // namespace quarnel::agent
