/*
 * Answers the calls an extension makes to its host: stored data, secrets, HTTPS requests and mail.
 * brokerFor binds an extension's id into a callable, dispatch picks a handler by namespace, and
 * the handler decodes the JSON payload and returns a JSON reply or an error. HTTP and mail calls
 * look up the extension's grants each time, then go to clients that are given the address checks
 * built in the constructor. The callables hold a pointer to the Broker, which must therefore
 * outlive them.
 */
#include "exthost/broker.h"

#include <boost/url/parse.hpp>

#include <algorithm>
#include <map>

#include "base/encoding.h"
#include "base/json.h"
#include "base/netaddr.h"
#include "base/strings.h"
#include "base/utf8.h"
#include "http/headers.h"
#include "marketplace/store.h"

namespace quarnel::exthost {
namespace {

using namespace std::chrono_literals;

// Counts response bytes before base64; a longer body is cut at this length and still returned.
constexpr size_t kMaxBody = 4194304;
// One limit for the whole fetch, redirects included, not for each request.
constexpr auto kHTTPLimit = 30s;
constexpr auto kSMTPLimit = 45s;
constexpr int kMaxRequests = 10;  // the extension's own and 9 redirects

// Keeps the message but marks the error as ErrCapabilityRefused, so a caller can tell a denied
// capability from an ordinary failure.
Error refused(Error err) { return Error::Marked(err, ErrCapabilityRefused); }

// Replies go to a guest, not a page: texts are written as they are.
const json::WriteOptions kReply{.escape_html = false, .indent = {}};

struct FetchRequest {
  std::string method;
  std::string url;
  std::map<std::string, std::string> headers;
  std::string body_b64;
};

// Ties each member to its JSON name; a member added to the struct is not read until it is listed
// here.
template <class F>
void JsonFields(F& f, FetchRequest& r) {
  f("method", r.method);
  f("url", r.url);
  f("headers", r.headers);
  f("body_b64", r.body_b64);
}

struct KeyRequest {
  std::string key;
};
template <class F>
void JsonFields(F& f, KeyRequest& r) {
  f("key", r.key);
}

struct PutRequest {
  std::string key;
  // Kept as JSON text, so a value of any shape can be stored without being turned into a type.
  json::Raw value;
};
template <class F>
void JsonFields(F& f, PutRequest& r) {
  f("key", r.key);
  f("value", r.value);
}

struct SecretRequest {
  std::string key;
  std::string value;
};
template <class F>
void JsonFields(F& f, SecretRequest& r) {
  f("key", r.key);
  f("value", r.value);
}

struct PrefixRequest {
  std::string prefix;
};
template <class F>
void JsonFields(F& f, PrefixRequest& r) {
  f("prefix", r.prefix);
}

// A request that does not parse reads as empty.
template <class T>
T lenient(std::string_view payload) {
  T req;
  // A decode that fails midway may have filled some members, so the whole request is replaced.
  if (json::Decode(payload, req)) req = T{};
  return req;
}

// An HTTP token: the letters, digits and "!#$%&'*+-.^_`|~".
bool isToken(std::string_view text) {
  // The loop would accept an empty text, which is no token.
  if (text.empty()) return false;
  for (char c : text) {
    bool alnum = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    if (!alnum && std::string_view("!#$%&'*+-.^_`|~").find(c) == std::string_view::npos) return false;
  }
  return true;
}

// "content-TYPE" -> "Content-Type".
std::string canonicalHeaderKey(std::string_view name) {
  std::string out(name);
  bool upper = true;
  for (char& c : out) {
    // The cast to unsigned char is needed because toupper and tolower are undefined for negative
    // values, which a plain char may hold.
    c = static_cast<char>(upper ? std::toupper(static_cast<unsigned char>(c))
                                : std::tolower(static_cast<unsigned char>(c)));
    upper = c == '-';
  }
  return out;
}

// Method and header names go into the request head as they are; a byte
// outside a token, or a line break in a value, would rewrite the request.
bool safeHead(const FetchRequest& r) {
  if (!isToken(r.method)) return false;
  for (const auto& [name, value] : r.headers) {
    // The length 3 is given so that the zero byte belongs to the set; without it the view would
    // end before that byte.
    if (!isToken(name) || value.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos) return false;
  }
  return true;
}

// A host is allowed as an entry or any subdomain of one, byte for byte.
bool allowed(const std::vector<std::string>& allowlist, std::string_view host) {
  return std::any_of(allowlist.begin(), allowlist.end(), [&](const std::string& entry) {
    // Every string ends with the empty one, so an empty entry would otherwise allow any host that
    // ends in a dot.
    if (entry.empty()) return false;
    if (host == entry) return true;
    // The byte before the suffix must be a dot. With entry "example.com" (11 bytes),
    // "api.example.com" (15) has a dot at index 3 and is allowed; "badexample.com" (14) has "d" at
    // index 2 and is not.
    return host.size() > entry.size() && host.ends_with(entry) && host[host.size() - entry.size() - 1] == '.';
  });
}

std::string fetchReply(const http::ClientResponse& resp, std::string_view body) {
  std::string out;
  json::Writer w(out, kReply);
  w.BeginObject();
  w.Key("body_b64");
  // The body may hold any bytes, which a JSON string cannot carry as they are.
  w.String(Base64Encode(body));
  w.Key("headers");
  w.BeginObject();
  // Only these response headers reach the extension, and all five keys are written for every
  // reply.
  for (const char* name : {"Content-Type", "Link", "Location", "Replay-Nonce", "Retry-After"}) {
    w.Key(name);
    w.String(resp.header.Get(name));
  }
  w.EndObject();
  w.Key("status");
  w.Int(resp.status);
  w.EndObject();
  return out;
}

// Host names compare without case or a final dot, as the resolver reads them.
std::string relayName(std::string_view host) {
  // " Mail.Example.COM. " becomes "mail.example.com". Only one final dot is taken off, and a lone
  // "." becomes empty.
  std::string out = utf8::AsciiLower(TrimSpace(host));
  if (out.ends_with('.')) out.pop_back();
  return out;
}

// Gives {"ok":true}, or {"message_id":"...","ok":true} when there is an id; an empty id leaves the
// key out.
std::string okReply(std::string_view message_id = {}) {
  std::string out;
  json::Writer w(out, kReply);
  w.BeginObject();
  if (!message_id.empty()) {
    w.Key("message_id");
    w.String(message_id);
  }
  w.Key("ok");
  w.Bool(true);
  w.EndObject();
  return out;
}

}  // namespace

Broker::Broker(const marketplace::ExtensionStore& extensions, InstalledGrants& installed, smtpclient::Client& smtp,
               BrokerOptions options)
    : extensions_(extensions),
      installed_(installed),
      smtp_(smtp),
      time_(options.time != nullptr ? *options.time : SystemTime()) {
  http::ClientOptions o;
  o.redirect = brokerRedirect;
  o.resolver = options.resolver;
  // The name an extension was allowed may still lead inwards: what counts
  // is the address dialled, redirects included.
  o.dial_check = [admit_loopback = options.admit_loopback](const std::string& host, const std::string& address) {
    if (admit_loopback && netaddr::IsLoopbackLiteral(address)) return Error();
    if (netaddr::IsPublicLiteral(address)) return Error();
    return refused(Errorf("http@1: host %q resolves to a non-public address", host));
  };
  http_ = std::make_unique<http::Client>(std::move(o));
  std::vector<std::string> relays;
  for (const std::string& h : options.smtp_relay_hosts) {
    // A name that comes out empty is left out, because it would match a request with an empty
    // host.
    if (!relayName(h).empty()) relays.push_back(relayName(h));
  }
  // The refusal names only what the extension asked for: nothing was dialled,
  // so no server's words can travel back with it.
  smtp_check_ = [relays = std::move(relays)](const std::string& host, const std::string& address) {
    // A configured relay is accepted at whatever address it resolves to, private ones included;
    // any other host needs a public address.
    if (std::find(relays.begin(), relays.end(), relayName(host)) != relays.end()) return Error();
    if (netaddr::IsPublicLiteral(address)) return Error();
    return refused(Errorf("smtp@1: address not allowed: %q", host));
  };
}

// The id is fixed when the callable is made and is not read from the payload, so a call can only
// act under the id it was made for.
wasm::HostCall Broker::brokerFor(std::string ext_id) {
  return
      [this, ext_id = std::move(ext_id)](const Context& ctx, std::string_view ns, std::string_view op,
                                         std::string_view payload) { return dispatch(ctx, ext_id, ns, op, payload); };
}

Result<std::string> Broker::dispatch(const Context& ctx, const std::string& ext_id, std::string_view ns,
                                     std::string_view op, std::string_view payload) {
  // Log calls are answered with JSON null, and their payload is not read.
  if (ns == "log") return std::string("null");
  if (ns == "data@1") return brokerData(ctx, ext_id, op, payload);
  if (ns == "secrets@1") return brokerSecrets(ctx, ext_id, op, payload);
  if (ns == "http@1") return brokerHTTP(ctx, ext_id, op, payload);
  if (ns == "smtp@1") return brokerSMTP(ctx, ext_id, op, payload);
  return refused(Errorf("capability not available: %s.%s", ns, op));
}

// An extension without a grants record declares nothing and gives false; a failed lookup is an
// error, so that it is not mistaken for a missing grant.
Result<bool> Broker::extDeclares(const Context& ctx, std::string_view ext_id, std::string_view capability) {
  auto grants = installed_.GrantsOf(ctx, ext_id);
  if (!grants.ok()) return grants.error();
  if (!grants->has_value()) return false;
  const auto& caps = (*grants)->capabilities;
  return std::find(caps.begin(), caps.end(), capability) != caps.end();
}

Result<std::string> Broker::brokerData(const Context& ctx, const std::string& ext_id, std::string_view op,
                                       std::string_view payload) {
  const marketplace::ExtensionStore& data = extensions_;
  if (op == "get") {
    auto value = data.ExtDataGet(ctx, ext_id, lenient<KeyRequest>(payload).key);
    if (!value.ok()) return value.error();
    // A missing value and an empty text both read as not found. RawValue below writes its text as
    // JSON, and an empty text would leave "value" without one.
    if (!value->has_value() || (*value)->empty()) return std::string(R"({"found":false,"value":null})");
    std::string out;
    json::Writer w(out, kReply);
    w.BeginObject();
    w.Key("found");
    w.Bool(true);
    w.Key("value");
    w.RawValue(**value);
    w.EndObject();
    return out;
  }
  if (op == "put") {
    PutRequest req;
    if (json::Decode(payload, req)) return Error::New("data@1: bad request");
    if (req.key.empty()) return Error::New("data@1: key required");
    // A put without a value stores JSON null, since an empty text would read back as not found.
    if (Error err = data.ExtDataPut(ctx, ext_id, req.key, req.value.empty() ? "null" : req.value.text)) return err;
    return okReply();
  }
  if (op == "list") {
    auto pairs = data.ExtDataList(ctx, ext_id, lenient<PrefixRequest>(payload).prefix);
    if (!pairs.ok()) return pairs.error();
    std::string out;
    json::Writer w(out, kReply);
    w.BeginObject();
    w.Key("items");
    w.BeginArray();
    for (const marketplace::ExtKVPair& p : *pairs) {
      w.BeginObject();
      w.Key("key");
      w.String(p.Key);
      w.Key("value");
      w.RawValue(p.Value);
      w.EndObject();
    }
    w.EndArray();
    w.EndObject();
    return out;
  }
  if (op == "delete") {
    if (Error err = data.ExtDataDelete(ctx, ext_id, lenient<KeyRequest>(payload).key)) return err;
    return okReply();
  }
  return Errorf("data@1: unknown op %q", op);
}

Result<std::string> Broker::brokerSecrets(const Context& ctx, const std::string& ext_id, std::string_view op,
                                          std::string_view payload) {
  const marketplace::ExtensionStore& secrets = extensions_;
  std::string out;
  json::Writer w(out, kReply);
  if (op == "get") {
    auto value = secrets.ExtSecretGet(ctx, ext_id, lenient<KeyRequest>(payload).key);
    if (!value.ok()) return value.error();
    w.BeginObject();
    w.Key("found");
    w.Bool(value->has_value());
    w.Key("value");
    // An empty secret is still reported as found, unlike empty data; a missing one gives found
    // false with an empty string, so the caller must look at "found".
    w.String(value->value_or(""));
    w.EndObject();
    return out;
  }
  if (op == "put") {
    SecretRequest req;
    if (json::Decode(payload, req)) return Error::New("secrets@1: bad request");
    if (req.key.empty()) return Error::New("secrets@1: key required");
    if (Error err = secrets.ExtSecretPut(ctx, ext_id, req.key, req.value)) return err;
    return okReply();
  }
  if (op == "list") {
    auto names = secrets.ExtSecretNames(ctx, ext_id);
    if (!names.ok()) return names.error();
    w.BeginObject();
    w.Key("names");
    w.BeginArray();
    // Only names are listed; reading a value takes a get for its key.
    for (const std::string& name : *names) w.String(name);
    w.EndArray();
    w.EndObject();
    return out;
  }
  if (op == "delete") {
    if (Error err = secrets.ExtSecretDelete(ctx, ext_id, lenient<KeyRequest>(payload).key)) return err;
    return okReply();
  }
  if (op == "initialize") {
    SecretRequest req;
    if (Error err = json::Decode(payload, req)) return err;
    auto value = secrets.ExtSecretInitialize(ctx, ext_id, req.key, req.value);
    if (!value.ok()) return value.error();
    w.BeginObject();
    w.Key("value");
    // The reply carries the value the store returned, not the one in the request, so the caller
    // should go on with the reply's.
    w.String(*value);
    w.EndObject();
    return out;
  }
  return Errorf("secrets@1: unknown op %q", op);
}

// The request's form is checked first, then the grant, then the host against the allowlist, all
// before anything is dialled. The allowlist is consulted only for the first URL; brokerRedirect
// holds later ones to the same host and port.
Result<std::string> Broker::brokerHTTP(const Context& ctx, const std::string& ext_id, std::string_view op,
                                       std::string_view payload) {
  if (op != "fetch") return Errorf("http@1: unknown op %q", op);
  FetchRequest req;
  if (json::Decode(payload, req)) return Error::New("http@1: bad request");
  // Must come before safeHead, which rejects an empty method.
  if (req.method.empty()) req.method = "GET";
  if (!safeHead(req)) return Error::New("http@1: bad request");

  auto url = boost::urls::parse_uri(req.url);
  // Empty when the URL does not parse, so that url is not read in that case; the test below checks
  // !url first for the same reason.
  std::string scheme = url ? std::string(url->scheme()) : "";
  std::transform(scheme.begin(), scheme.end(), scheme.begin(), [](unsigned char c) { return std::tolower(c); });
  if (!url || scheme != "https" || url->host_address().empty() || url->has_userinfo()) {
    return Error::New("http@1: an absolute https URL is required");
  }

  auto grants = installed_.GrantsOf(ctx, ext_id);
  if (!grants.ok()) return grants.error();
  const Grants none;
  // No grants record reads as empty grants and is refused just below. One lookup serves both the
  // capability and the allowlist.
  const Grants& g = grants->has_value() ? **grants : none;
  if (std::find(g.capabilities.begin(), g.capabilities.end(), "http@1") == g.capabilities.end()) {
    return refused(Error::New("http@1: the extension does not declare this capability"));
  }
  std::string host = url->host_address();
  if (!allowed(g.http_allowlist, host)) {
    return refused(Errorf("http@1: host %q is not on the extension's allowlist", host));
  }

  http::ClientRequest out;
  out.method = req.method;
  out.url = req.url;
  if (!req.body_b64.empty()) {
    auto body = Base64Decode(req.body_b64);
    if (!body) return Error::New("http@1: body_b64 is not base64");
    out.body = std::move(*body);
  }
  for (const auto& [name, value] : req.headers) {
    // The extension's own Host header is dropped, as it could name another host than the one
    // checked in the URL.
    if (http::EqualFold(name, "host")) continue;
    out.header.Set(canonicalHeaderKey(name), value);
  }

  auto [limited, cancel] = WithTimeout(ctx, kHTTPLimit, time_);
  std::string body;
  auto resp = http_->Do(limited, out, [&body](std::string_view chunk) {
    // Takes no more than still fits: with 4194300 bytes held and a chunk of 10, 4 are added and
    // the limit is reached. The subtraction cannot wrap, as body never grows past kMaxBody.
    // ErrEndBody then tells the client to read no further.
    body.append(chunk.substr(0, kMaxBody - body.size()));
    return body.size() >= kMaxBody ? http::ErrEndBody : Error();
  });
  cancel();
  if (!resp.ok()) return Errorf("http@1: %v", resp.error());
  return fetchReply(*resp, body);
}

Result<std::string> Broker::brokerSMTP(const Context& ctx, const std::string& ext_id, std::string_view op,
                                       std::string_view payload) {
  // The grant is checked before the payload is decoded or the operation looked at, so an extension
  // without it gets the same refusal for every call.
  auto declared = extDeclares(ctx, ext_id, "smtp@1");
  if (!declared.ok()) return declared.error();
  if (!*declared) return refused(Error::New("smtp@1: the extension does not declare this capability"));
  smtpclient::Request req;
  if (json::Decode(payload, req)) return Errorf("smtp@1.%s: bad request", op);

  auto [limited, cancel] = WithTimeout(ctx, kSMTPLimit, time_);
  // Cancels the timeout context on each way out of the function, early returns included.
  struct End {
    CancelFunc f;
    ~End() { f(); }
  } end{cancel};
  if (op == "send") {
    // The check goes along with each call, so the client can test the host and address it is about
    // to dial.
    auto id = smtp_.Send(limited, req, smtp_check_);
    if (!id.ok()) return id.error();
    return okReply(*id);
  }
  if (op == "probe") {
    if (Error err = smtp_.Probe(limited, req, smtp_check_)) return err;
    return okReply();
  }
  return Errorf("smtp@1: unknown op %q", op);
}

// Called before a redirect is followed; via holds the URLs already requested, oldest first. After
// the first request and 9 redirects it has 10 entries, and the next redirect is refused.
Error brokerRedirect(const http::ClientRequest& next, const std::vector<std::string>& via) {
  if (via.size() >= kMaxRequests) return Error::New("http@1: too many redirects");
  // Reading front() of an empty vector would be undefined.
  if (via.empty()) return Error::New("http@1: missing redirect origin");
  auto origin = boost::urls::parse_uri(via.front());
  auto target = boost::urls::parse_uri(next.url);
  auto scheme_of = [](const boost::urls::url_view& u) {
    std::string s(u.scheme());
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
    return s;
  };
  // The target is compared with the first URL, not the previous hop. Host and port are compared as
  // text without case, so "a.example" and "a.example:443" count as different although both mean
  // port 443.
  if (!origin || !target || scheme_of(*target) != "https" || target->has_userinfo() ||
      !http::EqualFold(target->encoded_host_and_port(), origin->encoded_host_and_port())) {
    return refused(Error::New("http@1: redirect outside the authorized HTTPS origin"));
  }
  return Error();
}

// Refuses every namespace, even "log", which dispatch would answer. It captures nothing, so it
// needs no Broker and has no lifetime to respect.
wasm::HostCall DenyAllBroker() {
  return [](const Context&, std::string_view, std::string_view, std::string_view) -> Result<std::string> {
    return refused(Error::New("rating is pure: capabilities are denied"));
  };
}

}  // namespace quarnel::exthost
