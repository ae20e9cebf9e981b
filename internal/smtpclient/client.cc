#include "smtpclient/client.h"

#include <openssl/ssl.h>

#include <algorithm>
#include <boost/asio/ip/address.hpp>
#include <map>

#include "base/encoding.h"
#include "base/openssl.h"
#include "base/strings.h"
#include "base/utf8.h"
#include "smtpclient/mime.h"
#include "smtpclient/wire.h"

namespace quarnel::smtpclient {

namespace net = boost::asio;
using Steady = std::chrono::steady_clock;

namespace {

constexpr std::string_view kHeloName = "quarnel";
constexpr int kMaxLoginRounds = 4;

bool AcceptsCode(const Reply& reply, int expect) {
  // An expectation of two digits (25) accepts the whole decade (250, 251).
  return expect < 100 ? reply.code / 10 == expect : reply.code == expect;
}

// The message as DATA carries it: lines beginning with "." get another, bare
// line feeds become CRLF, and the end-of-data line follows a final CRLF.
std::string DotStuffed(std::string_view msg) {
  std::string out;
  out.reserve(msg.size() + msg.size() / 64 + 5);
  bool line_start = true;
  for (size_t i = 0; i < msg.size(); i++) {
    char c = msg[i];
    if (line_start && c == '.') out += '.';
    if (c == '\n' && (i == 0 || msg[i - 1] != '\r')) out += '\r';
    out += c;
    line_start = c == '\n';
  }
  if (!out.empty() && !line_start) out += "\r\n";
  out += ".\r\n";
  return out;
}

bool Base64Char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/' || c == '=';
}

// A server's words may echo what it was sent, whole, cut short or decoded
// (a malformed reply is quoted, a LOGIN prompt shown decoded): the secrets
// themselves and every run of base64 that is a piece of one of them become
// "[redacted]". Runs shorter than 8 are too common to tell anything.
std::string Redact(std::string text, const std::vector<std::string>& secrets) {
  constexpr size_t kMinPiece = 8;
  for (const std::string& s : secrets) {
    if (s.empty()) continue;
    for (size_t at = text.find(s); at != std::string::npos; at = text.find(s, at)) {
      text.replace(at, s.size(), "[redacted]");
    }
  }
  std::string out;
  for (size_t i = 0; i < text.size();) {
    size_t end = i;
    while (end < text.size() && Base64Char(text[end])) end++;
    if (end == i) {
      out += text[i++];
      continue;
    }
    std::string_view run = std::string_view(text).substr(i, end - i);
    bool piece = run.size() >= kMinPiece && std::any_of(secrets.begin(), secrets.end(), [&](const std::string& s) {
                   return s.find(run) != std::string::npos;
                 });
    out += piece ? std::string_view("[redacted]") : run;
    i = end;
  }
  return out;
}

// The same error, or a plain one with its text redacted when it held any
// of the secrets.
Error Redacted(const Error& err, const std::vector<std::string>& secrets) {
  if (!err) return err;
  std::string text = Redact(err.message(), secrets);
  return text == err.message() ? err : Error::New(text);
}

// RFC 4616's initial response: no authorisation identity, user, password.
std::string PlainToken(const Request& r) {
  return Base64Encode(std::string(1, '\0') + r.username + std::string(1, '\0') + r.password);
}

}  // namespace

namespace detail {

// One conversation: the wire, the server's address and what its last EHLO
// announced (keywords upper-cased, mapped to their parameters).
class Session {
 public:
  Session(const Context& ctx, std::string addr) : wire(ctx), addr(std::move(addr)) {}

  Result<Reply> Cmd(std::string_view line) {
    std::string bytes(line);
    bytes += "\r\n";
    if (Error err = wire.Write(bytes)) return err;
    return wire.ReadReply();
  }
  // A command whose reply must carry `expect`; else the reply is the error.
  Error Expect(std::string_view line, int expect) {
    auto reply = Cmd(line);
    if (!reply.ok()) return reply.error();
    if (!AcceptsCode(*reply, expect)) return Error::New(reply->Text());
    return Error();
  }

  Error Hello() {
    ext.clear();
    auto reply = Cmd("EHLO " + std::string(kHeloName));
    if (!reply.ok()) return reply.error();
    if (reply->code != 250) return Expect("HELO " + std::string(kHeloName), 250);
    for (size_t i = 1; i < reply->lines.size(); i++) {
      std::string_view l = reply->lines[i];
      size_t sp = l.find(' ');
      std::string key(l.substr(0, sp));
      for (char& c : key) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
      ext[key] = sp == std::string_view::npos ? std::string() : std::string(l.substr(sp + 1));
    }
    return Error();
  }
  bool Has(const std::string& keyword) const { return ext.count(keyword) > 0; }

  Wire wire;
  std::string addr;
  std::map<std::string, std::string> ext;
};

}  // namespace detail

namespace {

Error AuthPlain(detail::Session& s, const Request& r);
Error AuthLogin(detail::Session& s, const Request& r);

// What the client sends that holds the password, in every form it goes out.
std::vector<std::string> CredentialTexts(const Request& r) {
  return {PlainToken(r), Base64Encode(r.password), r.password};
}

}  // namespace

Client::Client(ClientOptions options)
    : opts_(std::move(options)),
      time_(opts_.time != nullptr ? *opts_.time : SystemTime()),
      random_(opts_.random != nullptr ? *opts_.random : SystemRandom()) {
  if (!opts_.resolver) opts_.resolver = http::SystemResolve;
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  if (ctx == nullptr) {
    init_err_ = ossl::LastError("smtp: TLS context");
    return;
  }
  tls_ = std::shared_ptr<SSL_CTX>(ctx, SSL_CTX_free);
  http::ClientTLS settings;
  settings.roots = opts_.roots;
  if (Error err = http::ConfigureClientContext(ctx, settings)) {
    init_err_ = Errorf("smtp: TLS context: %w", err);
    tls_.reset();
  }
}

Client::~Client() = default;

Result<std::unique_ptr<detail::Session>> Client::Connect(const Context& ctx, const Request& r, const DialCheck& check) {
  std::string addr = dialAddress(r.host, r.port);
  bool implicit_tls = r.security == "tls";
  auto fail_connect = [&](const Error& cause) { return Errorf("smtp: connect %s: %w", addr, cause); };
  if (init_err_) return fail_connect(init_err_);

  // Implicit TLS gets its connect limit for the handshake too, whatever the
  // caller's context says; the other modes also end with the context.
  const Context& dial_ctx = implicit_tls ? Context::Background() : ctx;
  Steady::time_point connect_deadline = Steady::now() + opts_.connect_timeout;
  boost::system::error_code ec;
  net::ip::address literal = net::ip::make_address(r.host, ec);
  bool is_ip = !ec;
  std::vector<net::ip::tcp::endpoint> endpoints;
  if (is_ip) {
    endpoints.emplace_back(literal, static_cast<unsigned short>(r.port));
  } else {
    auto answer = resolvers_.Resolve(dial_ctx, connect_deadline, opts_.resolver, r.host);
    if (!answer) return fail_connect(dial_ctx.Done() ? dial_ctx.Err() : ErrTimeout);
    if (!answer->ok()) return fail_connect(answer->error());
    for (const std::string& text : **answer) {
      auto a = net::ip::make_address(text, ec);
      if (ec) return fail_connect(Errorf("resolver gave %q, not an address", text));
      endpoints.emplace_back(a, static_cast<unsigned short>(r.port));
    }
    if (endpoints.empty()) return fail_connect(Error::New("no address"));
  }
  // Every address, not only the first reachable one: which one answers is
  // the network's choice, not the caller's.
  if (check) {
    for (const auto& ep : endpoints) {
      if (Error err = check(r.host, ep.address().to_string())) return err;
    }
  }

  auto s = std::make_unique<detail::Session>(ctx, addr);
  s->wire.SetLimits(connect_deadline, !implicit_tls);
  if (Error err = s->wire.Connect(endpoints)) return fail_connect(err);
  std::string host = r.host;
  auto name_check = [host, is_ip](SSL* ssl) { return http::ExpectServerName(ssl, host, is_ip); };
  if (implicit_tls) {
    if (Error err = s->wire.Handshake(tls_.get(), name_check)) return fail_connect(err);
  }

  std::optional<Steady::time_point> deadline = ctx.Deadline();
  s->wire.SetLimits(deadline ? *deadline : Steady::now() + opts_.conversation_timeout, true);
  auto greeting = s->wire.ReadReply();
  if (!greeting.ok()) return Errorf("smtp: greeting from %s: %w", addr, greeting.error());
  if (greeting->code != 220) return Errorf("smtp: greeting from %s: %w", addr, Error::New(greeting->Text()));
  if (Error err = s->Hello()) return Errorf("smtp: EHLO: %w", err);

  if (r.security == "starttls") {
    if (!s->Has("STARTTLS")) {
      return Error::New("smtp: the server does not offer STARTTLS on this port — try tls on 465, or a different port");
    }
    Error err = s->Expect("STARTTLS", 220);
    if (!err) err = s->wire.Handshake(tls_.get(), name_check);
    if (!err) err = s->Hello();
    if (err) return Errorf("smtp: STARTTLS: %w", err);
  }

  if (r.username.empty()) return s;
  auto announced = s->ext.find("AUTH");
  AuthMechanism mech = chooseAuth(announced == s->ext.end() ? std::string() : announced->second);
  Error err;
  // Credentials go in clear only to this machine, whatever the mechanism.
  bool loopback = r.host == "localhost" || r.host == "127.0.0.1" || r.host == "::1";
  if (!s->wire.encrypted() && !loopback) {
    err = Error::New("unencrypted connection");
  } else {
    // Whatever the server answered, its words reach no error text with the
    // credentials in them.
    err = Redacted(mech == AuthMechanism::kLogin ? AuthLogin(*s, r) : AuthPlain(*s, r), CredentialTexts(r));
  }
  if (err) return Errorf("smtp: authentication failed: %w", err);
  return s;
}

namespace {

Error AuthPlain(detail::Session& s, const Request& r) {
  std::string token = PlainToken(r);
  auto reply = s.Cmd("AUTH PLAIN " + token);
  if (!reply.ok()) return reply.error();
  if (reply->code == 235) return Error();
  if (reply->code == 334) {
    (void)s.Cmd("*");
    return Error::New("unexpected server challenge");
  }
  return Error::New(reply->Text());
}

Error AuthLogin(detail::Session& s, const Request& r) {
  std::string user = Base64Encode(r.username);
  std::string pass = Base64Encode(r.password);
  auto reply = s.Cmd("AUTH LOGIN");
  for (int round = 0;; round++) {
    if (!reply.ok()) return reply.error();
    if (reply->code == 235) return Error();
    if (reply->code != 334) return Error::New(reply->Text());
    std::string challenge = reply->lines.empty() ? std::string() : reply->lines[0];
    std::optional<std::string> decoded = Base64Decode(TrimSpace(challenge));
    Error odd;
    if (!decoded) {
      odd = Errorf("smtp: malformed LOGIN challenge %q", challenge.substr(0, 80));
    } else if (round >= kMaxLoginRounds) {
      odd = Error::New("smtp: LOGIN exchange did not end");
    }
    std::string prompt = decoded ? utf8::AsciiLower(TrimSpace(*decoded)) : std::string();
    if (!odd && prompt == "username:") {
      reply = s.Cmd(user);
    } else if (!odd && prompt == "password:") {
      reply = s.Cmd(pass);
    } else {
      if (!odd) odd = Errorf("smtp: unexpected LOGIN prompt %q", *decoded);
      (void)s.Cmd("*");
      return odd;
    }
  }
}

}  // namespace

Error Client::Probe(const Context& ctx, const Request& request, const DialCheck& check) {
  auto r = normalize(request);
  if (!r.ok()) return r.error();
  auto s = Connect(ctx, *r, check);
  if (!s.ok()) return s.error();
  if (Error err = (*s)->Expect("QUIT", 221)) return Errorf("smtp: QUIT: %w", err);
  return Error();
}

Result<std::string> Client::Send(const Context& ctx, const Request& request, const DialCheck& check) {
  auto normalized = normalize(request);
  if (!normalized.ok()) return normalized.error();
  const Request& r = *normalized;
  if (TrimSpace(r.from).empty() || TrimSpace(r.to).empty()) {
    return Error::New("smtp: from and to are required", ErrorKind::kInvalid);
  }
  // The addresses go unchanged into MAIL FROM:<...>, RCPT TO:<...> and the
  // header: a line break would start another command or header line, an
  // angle bracket or space would end the path and add parameters.
  auto bad = [](std::string_view a) {
    return std::any_of(a.begin(), a.end(),
                       [](unsigned char c) { return IsControlChar(c) || c == ' ' || c == '<' || c == '>'; });
  };
  if (bad(r.from) || bad(r.to)) return Error::New("smtp: invalid address", ErrorKind::kInvalid);
  if (r.text.empty() && r.html.empty()) return Error::New("smtp: a text or html body is required", ErrorKind::kInvalid);
  std::string id = newMessageID(r.from, random_);
  std::string message = Compose(id, time_.NowMillis(), r, random_);

  auto s = Connect(ctx, r, check);
  if (!s.ok()) return s.error();
  detail::Session& session = **s;
  std::string mail = "MAIL FROM:<" + r.from + ">";
  if (session.Has("8BITMIME")) mail += " BODY=8BITMIME";
  if (session.Has("SMTPUTF8")) mail += " SMTPUTF8";
  if (Error err = session.Expect(mail, 250)) return Errorf("smtp: MAIL FROM refused: %w", err);
  if (Error err = session.Expect("RCPT TO:<" + r.to + ">", 25)) return Errorf("smtp: recipient refused: %w", err);
  if (Error err = session.Expect("DATA", 354)) return Errorf("smtp: DATA: %w", err);
  if (Error err = session.wire.Write(DotStuffed(message))) return err;
  auto accepted = session.wire.ReadReply();
  if (!accepted.ok()) return Errorf("smtp: the server did not accept the message: %w", accepted.error());
  if (accepted->code != 250) {
    return Errorf("smtp: the server did not accept the message: %w", Error::New(accepted->Text()));
  }
  (void)session.Cmd("QUIT");
  return id;
}

}  // namespace quarnel::smtpclient
