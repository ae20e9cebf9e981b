// The SMTP server that the SMTP client's tests and benchmark talk to: starts
// tests/smtp/server.py (aiosmtpd, under Debian's own /usr/bin/python3) on a
// free port, waits until it listens, reads back what it received, and stops
// it (and removes its directory) on destruction. One object per server; use
// it from the thread that started it.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "testing/process.h"

namespace quarnel::testing {

struct SmtpServerOptions {
  std::string host = "127.0.0.1";
  std::string mode = "none";  // "none", "starttls" (offered) or "tls" (implicit)
  // The server's certificate and key (PEM) for the TLS modes.
  std::string cert_pem, key_pem;
  // The one login the server accepts.
  std::string user = "mailer", password = "s3cret-pass";
  // More flags of server.py: "--auth-exclude", "PLAIN", "--refuse-rcpt",
  // "--misbehave", "silent", ...
  std::vector<std::string> flags;
  std::chrono::milliseconds start_timeout{30000};
};

struct ReceivedMessage {
  std::string mail_from;
  std::vector<std::string> mail_options;
  std::vector<std::string> rcpt_tos;
  std::string content;  // the message as the server stored it, dot-stuffing undone
};

struct AuthAttempt {
  std::string mechanism, login, password;
};

class SmtpServer {
 public:
  static Result<std::unique_ptr<SmtpServer>> Start(SmtpServerOptions opts);
  ~SmtpServer();
  SmtpServer(const SmtpServer&) = delete;
  SmtpServer& operator=(const SmtpServer&) = delete;

  const std::string& host() const { return opts_.host; }
  int port() const { return port_; }
  const SmtpServerOptions& options() const { return opts_; }

  // What the server recorded so far, oldest first.
  std::vector<ReceivedMessage> Messages() const;
  std::vector<AuthAttempt> AuthAttempts() const;
  std::string Log() const;

 private:
  SmtpServer() = default;
  SmtpServerOptions opts_;
  int port_ = 0;
  std::string dir_;
  std::unique_ptr<Process> proc_;
};

}  // namespace quarnel::testing
