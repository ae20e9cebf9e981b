// Test support: console requests as the console application sends them
// (JSON bodies, the session cookie) and sign-in by password, against a
// listener at a base URL. For tests only; one per test thread.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include <nlohmann/json.hpp>

#include "base/context.h"
#include "http/client.h"
#include "panel/sessions.h"

namespace quarnel::panel::testing {

struct Reply {
  int status = 0;
  nlohmann::json body;  // discarded when the reply is no JSON
  http::Headers header;
};

class ConsoleClient {
 public:
  // base: "http://127.0.0.1:port".
  explicit ConsoleClient(std::string base) : base_(std::move(base)) {}

  // The session cookie a reply set goes to set_cookie, when given.
  Reply Call(const std::string& method, const std::string& path, const std::string& cookie,
             const std::string& body = "", std::string* set_cookie = nullptr) {
    http::ClientRequest req;
    req.method = method;
    req.url = base_ + path;
    req.body = body;
    if (!body.empty()) req.header.Set("Content-Type", "application/json");
    if (!cookie.empty()) req.header.Set("Cookie", std::string(kSessionCookie) + "=" + cookie);
    Result<http::ClientResponse> resp = client_.Do(Context::Background(), req);
    EXPECT_TRUE(resp.ok()) << resp.error().message();
    if (!resp.ok()) return {};
    if (set_cookie != nullptr) {
      // Appended rather than concatenated: GCC 12 misreads the inlined
      // temporary as out of bounds (-Warray-bounds).
      std::string prefix(kSessionCookie);
      prefix.push_back('=');
      for (std::string_view sc : resp->header.Values("Set-Cookie")) {
        if (sc.starts_with(prefix)) *set_cookie = std::string(sc.substr(prefix.size(), sc.find(';') - prefix.size()));
      }
    }
    return {resp->status, nlohmann::json::parse(resp->body, nullptr, false), resp->header};
  }

  // The session cookie of a sign-in that must succeed.
  std::string Login(const std::string& user, const std::string& password) {
    std::string cookie;
    Reply r =
        Call("POST", "/api/auth/login", "", nlohmann::json{{"username", user}, {"password", password}}.dump(), &cookie);
    EXPECT_EQ(r.status, 200) << r.body;
    return cookie;
  }

 private:
  std::string base_;
  http::Client client_;
};

}  // namespace quarnel::panel::testing
