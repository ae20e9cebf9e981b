/*
 * Checks netaddr mostly through tables: a row pairs an input with the value or refusal expected,
 * and a loop runs the rows through the function under test and prints the input when a check
 * fails. ASSERT guards a result before it is dereferenced and ends the test on failure, while
 * EXPECT lets the remaining rows run. The IP and CIDR tables mark a refused input by an empty
 * expected text. No network or name lookup is involved.
 */
#include "base/netaddr.h"

#include <gtest/gtest.h>

#include <optional>
#include <string_view>
#include <vector>

namespace quarnel::netaddr {
namespace {

TEST(SplitHostPort, Table) {
  struct Case {
    std::string_view in;
    bool optional;
    bool ok;
    std::string host, port;
  };
  // The host is split off, not checked: "fe80::1%eth0" comes through with its zone, though ParseIP
  // refuses it, and ":0" gives an empty host. "host:" and "[::1]" appear with the port both
  // optional and required to show that the flag alone decides.
  const Case cases[] = {
      {"127.0.0.1:8090", false, true, "127.0.0.1", "8090"},
      {"[::1]:8091", false, true, "::1", "8091"},
      {"[fe80::1%eth0]:22", false, true, "fe80::1%eth0", "22"},
      {"db.example:5432", false, true, "db.example", "5432"},
      {":0", false, true, "", "0"},
      {"db.example", false, false, "", ""},
      {"db.example", true, true, "db.example", ""},
      {"[::1]", true, true, "::1", ""},
      {"[::1]", false, false, "", ""},
      {"host:", false, false, "", ""},
      {"host:", true, true, "host", ""},
      {"::1:80", false, false, "", ""},  // unbracketed IPv6
      {"[::1]x:80", false, false, "", ""},
      {"[::1:80", false, false, "", ""},
      {"h]:80", false, false, "", ""},
      {"host:8o", false, false, "", ""},
  };
  for (const Case& c : cases) {
    Result<HostPort> hp = SplitHostPort(c.in, c.optional);
    ASSERT_EQ(hp.ok(), c.ok) << c.in;
    if (!c.ok) {
      EXPECT_TRUE(Is(hp.error(), ErrBadAddress)) << c.in;
      continue;
    }
    EXPECT_EQ(hp->host, c.host) << c.in;
    EXPECT_EQ(hp->port, c.port) << c.in;
  }
}

TEST(JoinHostPort, BracketsIPv6AndRoundTrips) {
  EXPECT_EQ(JoinHostPort("::1", 8091), "[::1]:8091");
  EXPECT_EQ(JoinHostPort("127.0.0.1", "80"), "127.0.0.1:80");
  // The empty host joins to ":5432" and must split back to an empty host; "::1" survives because
  // brackets go on in one direction and come off in the other.
  for (std::string_view host : {"::1", "10.0.0.1", "db.example", ""}) {
    Result<HostPort> hp = SplitHostPort(JoinHostPort(host, 5432));
    ASSERT_TRUE(hp.ok()) << host;
    EXPECT_EQ(hp->host, host);
    EXPECT_EQ(hp->port, "5432");
  }
}

TEST(ParsePort, RangeAndDigitsOnly) {
  EXPECT_EQ(*ParsePort("0"), 0);
  EXPECT_EQ(*ParsePort("65535"), 65535);
  // The values fail at different points: "65536" has five digits and falls to the range check,
  // "99999999999" is too long, and the signs, the blank and the "x" are not digits.
  for (std::string_view bad : {"", "65536", "-1", "+80", "80 ", "99999999999", "0x50"}) {
    EXPECT_FALSE(ParsePort(bad).ok()) << bad;
  }
}

TEST(Loopback, NamesAndAddresses) {
  struct Case {
    std::string_view host;
    bool loopback;
  };
  const Case cases[] = {
      {"localhost", true},
      {"LocalHost.", true},
      {"127.0.0.1", true},
      {"127.255.0.9", true},
      {"::1", true},
      {"[::1]", true},
      {"::ffff:127.0.0.1", true},
      {"[::ffff:127.1.2.3]", true},
      {"0:0:0:0:0:0:0:1", true},
      {"128.0.0.1", false},
      {"0.0.0.0", false},
      {"::", false},
      {"::ffff:10.0.0.1", false},
      {"localhost.example", false},
      {"10.127.0.1", false},
      {"", false},
      {"127.0.0.1.evil", false},
      {"::2", false},
  };
  for (const Case& c : cases) EXPECT_EQ(IsLoopbackHost(c.host), c.loopback) << c.host;
  EXPECT_TRUE(IsLoopbackAddr("127.0.0.1:8090"));
  EXPECT_TRUE(IsLoopbackAddr("[::1]:8090"));
  // SplitHostPort refuses an unbracketed "::1", so this passes through the fallback that takes the
  // whole text as the host.
  EXPECT_TRUE(IsLoopbackAddr("::1"));
  EXPECT_TRUE(IsLoopbackAddr("localhost"));
  EXPECT_FALSE(IsLoopbackAddr("0.0.0.0:8090"));
  EXPECT_FALSE(IsLoopbackAddr("[::]:8090"));

  // Literals alone: the name is not one, and one pair of brackets at most.
  EXPECT_TRUE(IsLoopbackLiteral("127.0.0.1"));
  EXPECT_TRUE(IsLoopbackLiteral("[::1]"));
  EXPECT_FALSE(IsLoopbackLiteral("localhost"));
  EXPECT_FALSE(IsLoopbackLiteral("[[::1]]"));
  EXPECT_FALSE(IsLoopbackHost("[[::1]]"));
}

TEST(PublicLiteral, InwardRangesAndTheirMappedFormsAreNotPublic) {
  struct Case {
    const char* host;
    bool public_;
  } cases[] = {
      {"93.184.216.34", true},
      {"2606:4700::1111", true},
      {"[2606:4700::1111]", true},
      {"::ffff:93.184.216.34", true},
      {"172.32.0.1", true},
      {"100.128.0.1", true},
      {"127.0.0.1", false},
      {"10.0.0.1", false},
      {"172.16.5.4", false},
      {"172.31.255.255", false},
      {"192.168.1.1", false},
      {"100.64.0.1", false},
      {"169.254.169.254", false},
      {"0.0.0.0", false},
      {"0.1.2.3", false},
      {"224.0.0.1", false},
      {"239.255.255.250", false},
      {"::", false},
      {"::1", false},
      {"[::1]", false},
      {"fe80::1", false},
      {"febf::1", false},
      {"fc00::1", false},
      {"fd12:3456::1", false},
      {"ff02::1", false},
      {"::ffff:127.0.0.1", false},
      {"::ffff:10.0.0.1", false},
      {"::ffff:169.254.169.254", false},
      {"localhost", false},
      {"example.com", false},
      {"", false},
  };
  for (const Case& c : cases) EXPECT_EQ(IsPublicLiteral(c.host), c.public_) << c.host;
}

// The NUL row gives its length of 10 (eight characters, the NUL and "x"), since a string_view
// built from the pointer alone would end at the NUL and hold a valid address.
TEST(ParseIP, CanonicalTextAndClass) {
  struct Case {
    std::string_view in;
    std::string_view text;  // empty: refused
    bool global = false;
  } cases[] = {
      {"10.1.2.3", "10.1.2.3", true},
      {"192.168.0.1", "192.168.0.1", true},
      {"2001:DB8::0:1", "2001:db8::1", true},
      {"2001:db8:0:0:1:0:0:1", "2001:db8::1:0:0:1", true},  // the first of two equal runs
      {"2001:db8:0:1:1:1:1:1", "2001:db8:0:1:1:1:1:1", true},  // one zero group stays
      {"2001:0:0:1:0:0:0:1", "2001:0:0:1::1", true},          // the longer run
      {"0:0:0:0:0:0:0:0", "::"},
      {"::1", "::1"},
      {"::ffff:10.0.0.1", "10.0.0.1", true},
      {"::FFFF:a00:1", "10.0.0.1", true},
      {"::10.0.0.1", "::a00:1", true},  // compatible, not mapped
      {"fe80::1", "fe80::1"},
      {"ff02::1", "ff02::1"},
      {"127.0.0.1", "127.0.0.1"},
      {"0.0.0.0", "0.0.0.0"},
      {"169.254.10.1", "169.254.10.1"},
      {"224.0.0.1", "224.0.0.1"},
      {"255.255.255.255", "255.255.255.255"},
      {"255.255.255.254", "255.255.255.254", true},
      {"::ffff:127.0.0.1", "127.0.0.1"},
      {" 10.0.0.1", ""},
      {"10.0.0.1/24", ""},
      {"010.0.0.1", ""},
      {"10.0.0", ""},
      {"10.0.0.256", ""},
      {"[::1]", ""},
      {"fe80::1%eth0", ""},
      {"1:2:3:4:5:6:7:8:9", ""},
      {std::string_view("10.0.0.1\0x", 10), ""},
      {"", ""},
      {"host.example", ""},
  };
  for (const Case& c : cases) {
    std::optional<IP> ip = ParseIP(c.in);
    if (c.text.empty()) {
      EXPECT_FALSE(ip) << c.in;
      continue;
    }
    ASSERT_TRUE(ip) << c.in;
    EXPECT_EQ(ip->String(), c.text) << c.in;
    EXPECT_EQ(ip->IsGlobalUnicast(), c.global) << c.in;
    EXPECT_EQ(ParseIP(ip->String()), ip) << c.in << ": the text parses back to the address";
  }
  EXPECT_EQ(ParseIP("::ffff:10.0.0.1"), ParseIP("10.0.0.1"));
  EXPECT_TRUE(ParseIP("::ffff:10.0.0.1")->Is4());
}

TEST(ParseCIDR, RangesAndContainment) {
  struct Case {
    std::string_view in;
    std::string_view text;  // empty: refused
    std::vector<std::string_view> inside, outside;
  } cases[] = {
      {"10.1.2.0/24", "10.1.2.0/24", {"10.1.2.0", "10.1.2.3", "10.1.2.255", "::ffff:10.1.2.9"},
       {"10.1.3.0", "10.1.1.255", "::a01:203"}},
      {"10.1.2.3/24", "10.1.2.0/24", {"10.1.2.77"}, {"10.1.3.3"}},
      {"10.0.0.0/9", "10.0.0.0/9", {"10.127.255.255"}, {"10.128.0.0"}},
      {"10.1.2.3/32", "10.1.2.3/32", {"10.1.2.3"}, {"10.1.2.4"}},
      {"0.0.0.0/0", "0.0.0.0/0", {"1.2.3.4", "255.255.255.255"}, {"::1", "2001:db8::1"}},
      {"2001:DB8::/32", "2001:db8::/32", {"2001:db8:ffff::1"}, {"2001:db9::1", "10.0.0.1"}},
      {"2001:db8::1/127", "2001:db8::/127", {"2001:db8::", "2001:db8::1"}, {"2001:db8::2"}},
      {"::/0", "::/0", {"::1", "fe80::1"}, {"10.0.0.1"}},
      {"::ffff:10.1.0.0/112", "10.1.0.0/16", {"10.1.200.1"}, {"10.2.0.1"}},
      {"::ffff:10.1.0.0/95", "", {}, {}},
      {"10.0.0.0/33", "", {}, {}},
      {"2001:db8::/129", "", {}, {}},
      {"10.0.0.0/", "", {}, {}},
      {"10.0.0.0/-1", "", {}, {}},
      {"10.0.0.0/+8", "", {}, {}},
      {"10.0.0.0/8a", "", {}, {}},
      {"10.0.0.0/1000", "", {}, {}},
      {"10.0.0.0/8/8", "", {}, {}},
      {"10.0.0.0", "", {}, {}},
      {"/8", "", {}, {}},
      {"10.0.0/8", "", {}, {}},
      {"host/8", "", {}, {}},
  };
  for (const Case& c : cases) {
    std::optional<Prefix> p = ParseCIDR(c.in);
    if (c.text.empty()) {
      EXPECT_FALSE(p) << c.in;
      continue;
    }
    ASSERT_TRUE(p) << c.in;
    EXPECT_EQ(p->String(), c.text) << c.in;
    // Addresses in both lists must parse, as the optional is dereferenced unchecked.
    for (std::string_view a : c.inside) EXPECT_TRUE(p->Contains(*ParseIP(a))) << c.in << " holds " << a;
    for (std::string_view a : c.outside) EXPECT_FALSE(p->Contains(*ParseIP(a))) << c.in << " lacks " << a;
    EXPECT_TRUE(p->Contains(p->Last())) << c.in;
  }
  EXPECT_EQ(ParseCIDR("10.1.2.0/24")->Last().String(), "10.1.2.255");
  // A /126 leaves two host bits, so the last address ends in binary 11, which is 3.
  EXPECT_EQ(ParseCIDR("2001:db8::/126")->Last().String(), "2001:db8::3");
}

}  // namespace
}  // namespace quarnel::netaddr
