// One SMTP submission as an extension asks for it, and the settings checks
// every call starts with. Plain values and pure functions; safe from any
// thread.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace quarnel::smtpclient {

struct Request {
  std::string host;
  int port = 0;          // 0: the default of the security mode
  std::string security;  // "starttls" (also when empty), "tls" or "none"
  std::string username;  // empty: no authentication
  std::string password;
  std::string from;
  std::string from_name;
  std::string to;
  std::string to_name;
  std::string subject;
  std::string text;
  std::string html;
};

template <class F>
void JsonFields(F& f, Request& r) {
  f("host", r.host);
  f("port", r.port);
  f("security", r.security);
  f("username", r.username);
  f("password", r.password);
  f("from", r.from);
  f("from_name", r.from_name);
  f("to", r.to);
  f("to_name", r.to_name);
  f("subject", r.subject);
  f("text", r.text);
  f("html", r.html);
}

// The request with host trimmed, security trimmed, lower-cased and
// defaulted, and the port defaulted; the first failing check is the error.
Result<Request> normalize(Request r);

// A local or private-network host, judged by its text alone: no name is
// looked up.
bool privateHost(std::string_view host);

enum class AuthMechanism { kPlain, kLogin };
// From the parameters of the server's AUTH announcement.
AuthMechanism chooseAuth(std::string_view announced);

// "host:port", the host in brackets when it is an IPv6 literal.
std::string dialAddress(std::string_view host, int port);

}  // namespace quarnel::smtpclient
