#include "base/netaddr.h"

#include <gtest/gtest.h>

namespace quarnel::netaddr {
namespace {

TEST(SplitHostPort, Table) {
  struct Case {
    std::string_view in;
    bool optional;
    bool ok;
    std::string host, port;
  };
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

}  // namespace
}  // namespace quarnel::netaddr
