#include "obs/dsn.h"

#include <gtest/gtest.h>

namespace quarnel::obs {
namespace {

TEST(DSN, ParsesUsableAddresses) {
  const struct {
    const char* dsn;
    const char* envelope;
    const char* auth;
  } cases[] = {
      {"https://abc123@errors.example.com/42", "https://errors.example.com/api/42/envelope/",
       "Sentry sentry_version=7, sentry_client=quarnel/1.2.3, sentry_key=abc123"},
      {"http://abc:s3cr3t@127.0.0.1:9000/7", "http://127.0.0.1:9000/api/7/envelope/",
       "Sentry sentry_version=7, sentry_client=quarnel/1.2.3, sentry_key=abc, sentry_secret=s3cr3t"},
      {"https://k@host.example:443/sub/path/5/", "https://host.example/sub/path/api/5/envelope/",
       "Sentry sentry_version=7, sentry_client=quarnel/1.2.3, sentry_key=k"},
      {"http://k@[::1]:8080/3", "http://[::1]:8080/api/3/envelope/",
       "Sentry sentry_version=7, sentry_client=quarnel/1.2.3, sentry_key=k"},
      {"http://k@host:80/prefix/9", "http://host/prefix/api/9/envelope/",
       "Sentry sentry_version=7, sentry_client=quarnel/1.2.3, sentry_key=k"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.dsn);
    Result<DSN> d = DSN::Parse(tc.dsn);
    ASSERT_TRUE(d.ok()) << d.error().message();
    EXPECT_EQ(d->EnvelopeURL(), tc.envelope);
    EXPECT_EQ(d->AuthHeader("quarnel/1.2.3"), tc.auth);
  }
}

TEST(DSN, RefusesUnusableAddressesWithoutEchoingKeys) {
  const char* cases[] = {
      "",
      "not a dsn",
      "errors.example.com/42",
      "ftp://key@errors.example.com/42",
      "https://errors.example.com/42",
      "https://:secretonly@errors.example.com/42",
      "https://key@/42",
      "https://key@errors.example.com",
      "https://key@errors.example.com/",
      "https://key@errors.example.com:0/42",
      "https://key@errors.example.com:99999/42",
      "https://key@errors.example.com:/42",
      "https://key@errors.example.com:80x/42",
      "https://key@[::1/42",
      "https://key@errors.example.com/pro ject",
  };
  for (const char* dsn : cases) {
    SCOPED_TRACE(dsn);
    Result<DSN> d = DSN::Parse(dsn);
    ASSERT_FALSE(d.ok());
    EXPECT_TRUE(Is(d.error(), ErrBadDSN));
    EXPECT_EQ(d.error().message().find("secretonly"), std::string::npos);
  }
}

}  // namespace
}  // namespace quarnel::obs
