/*
 * Runs a Python SMTP server as a child process and talks to it only through files in a fresh
 * temporary directory. Start writes any certificate files, launches the script, then polls the
 * ready file until it holds a port. The server appends one JSON object per line under rec/, and
 * each call to Messages or AuthAttempts reads those files again from the beginning. Destruction
 * stops the process first and deletes the directory afterwards.
 */
#include "smtp/smtp_server.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "base/encoding.h"
#include "base/json.h"
#include "testing/wait.h"

namespace quarnel::testing {

// Sits outside the unnamed namespace because argument-dependent lookup through AuthAttempt
// searches quarnel::testing itself.
template <class F>
void JsonFields(F& f, AuthAttempt& a) {
  f("mechanism", a.mechanism);
  f("login", a.login);
  f("password", a.password);
}

namespace {

// Debian's own interpreter: another python3 earlier on PATH may not see the
// packaged aiosmtpd.
constexpr char kPython[] = "/usr/bin/python3";
constexpr char kScript[] = QUARNEL_SMTP_SERVER_SCRIPT;

struct MessageLine {
  std::string mail_from;
  std::vector<std::string> mail_options;
  std::vector<std::string> rcpt_tos;
  std::string content_b64;
};
template <class F>
void JsonFields(F& f, MessageLine& m) {
  f("mail_from", m.mail_from);
  f("mail_options", m.mail_options);
  f("rcpt_tos", m.rcpt_tos);
  f("content_b64", m.content_b64);
}

// A file that can't be opened reads as an empty string, so callers treat "not written yet" and
// "empty" alike.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Mode 0600 applies on creation, as the private key goes through here. A short write counts as a
// failure.
Error WriteFile(const std::string& path, const std::string& text) {
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  if (fd < 0) return Errorf("smtp fixture: %s: %s", path, std::string(strerror(errno)));
  bool ok = write(fd, text.data(), text.size()) == ssize_t(text.size());
  close(fd);
  return ok ? Error() : Errorf("smtp fixture: write %s", path);
}

// Lines that don't decode are skipped, so a record caught half written is left out of this result
// and can appear in a later call.
template <class T>
std::vector<T> ReadLines(const std::string& path) {
  std::vector<T> out;
  std::istringstream in(ReadFile(path));
  for (std::string line; std::getline(in, line);) {
    if (line.empty()) continue;
    T v;
    if (!json::Decode(line, v)) out.push_back(std::move(v));
  }
  return out;
}

}  // namespace

Result<std::unique_ptr<SmtpServer>> SmtpServer::Start(SmtpServerOptions opts) {
  if (access(kPython, X_OK) != 0) return Errorf("smtp fixture: %s is missing", std::string(kPython));
  std::unique_ptr<SmtpServer> s(new SmtpServer());
  s->opts_ = std::move(opts);
  // mkdtemp replaces the X characters in place, so this must be a writable array. From here on, an
  // early return destroys s, which removes the directory.
  char tmpl[] = "/tmp/smtp-test-XXXXXX";
  if (!mkdtemp(tmpl)) return Errorf("smtp fixture: mkdtemp: %s", std::string(strerror(errno)));
  s->dir_ = tmpl;
  std::string ready = s->dir_ + "/ready";
  ProcessOptions p;
  p.argv = {kPython,          kScript,  "--host",      s->opts_.host, "--ready-file", ready,        "--record-dir",
            s->dir_ + "/rec", "--mode", s->opts_.mode, "--user",      s->opts_.user,  "--password", s->opts_.password};
  // A certificate given with mode "none" is still passed on; only "none" with an empty cert_pem
  // leaves both flags out.
  if (s->opts_.mode != "none" || !s->opts_.cert_pem.empty()) {
    if (Error err = WriteFile(s->dir_ + "/cert.pem", s->opts_.cert_pem)) return err;
    if (Error err = WriteFile(s->dir_ + "/key.pem", s->opts_.key_pem)) return err;
    p.argv.insert(p.argv.end(), {"--cert", s->dir_ + "/cert.pem", "--key", s->dir_ + "/key.pem"});
  }
  p.argv.insert(p.argv.end(), s->opts_.flags.begin(), s->opts_.flags.end());
  p.log_path = s->dir_ + "/server.log";
  auto proc = Process::Start(std::move(p));
  if (!proc.ok()) return Errorf("smtp fixture: %w", proc.error());
  s->proc_ = std::move(*proc);
  bool exited = false;
  bool up = Eventually(
      [&] {
        // Returning true on exit ends the wait at once instead of using up start_timeout; exited
        // then tells this case from a real start.
        if (!s->proc_->running()) return exited = true;
        std::string text = ReadFile(ready);
        // The newline marks a complete number: "80" keeps polling, while "8025\n" gives port 8025.
        if (text.empty() || text.back() != '\n') return false;
        s->port_ = std::atoi(text.c_str());
        return s->port_ > 0;
      },
      s->opts_.start_timeout, std::chrono::milliseconds(20));
  if (exited || !up) {
    return Errorf("smtp fixture: the server did not start: %s", s->proc_->LogTail());
  }
  return s;
}

SmtpServer::~SmtpServer() {
  // The server writes into dir_, so it has to be gone before remove_all. Either member may be
  // unset when Start failed early.
  if (proc_) (void)proc_->Stop(std::chrono::seconds(5));
  proc_.reset();
  std::error_code ec;
  if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
}

std::vector<ReceivedMessage> SmtpServer::Messages() const {
  std::vector<ReceivedMessage> out;
  for (MessageLine& m : ReadLines<MessageLine>(dir_ + "/rec/messages.jsonl")) {
    // Content that isn't valid Base64 becomes an empty string, so the message still counts.
    out.push_back({m.mail_from, m.mail_options, m.rcpt_tos, Base64Decode(m.content_b64).value_or("")});
  }
  return out;
}

std::vector<AuthAttempt> SmtpServer::AuthAttempts() const { return ReadLines<AuthAttempt>(dir_ + "/rec/auth.jsonl"); }

std::string SmtpServer::Log() const { return proc_ ? proc_->Log() : std::string(); }

}  // namespace quarnel::testing
