/*
 * Looks for a stored value first, generates one only when it is absent or no longer usable, and
 * stores the new one before returning it. A failed read or write ends the call with that error, so
 * a database fault is not mistaken for a missing value. ensureCA has to run before
 * ensureServerCert, which takes its root and reuses a stored certificate only if that root signed
 * it; a new root therefore brings a new server certificate. The URL and name helpers work on text
 * alone.
 */
#include "secrets.h"
#include "enroll/store.h"

#include <openssl/pem.h>
#include <openssl/x509.h>

#include <cctype>
#include <ctime>

#include "base/encoding.h"
#include "base/netaddr.h"
#include "base/openssl.h"
#include "base/strings.h"
#include "store/conn_ops.h"
#include "store/settings.h"

namespace quarnel::engine {

namespace {

// Folds an unset setting and an empty one into the same empty string, so callers test only for
// emptiness; a failed read stays an error.
Result<std::string> readSetting(const Context& ctx, store::Store& st, std::string_view key) {
  Result<store::Setting> s = store::GetSetting(st, ctx, key);
  if (!s.ok()) return s.error();
  return s->found ? s->value : std::string();
}

// The BIO reads pem's memory in place, without a copy, which is fine because it ends with this
// call. Only the first certificate in the text is read; null means that it did not parse.
ossl::Ptr<X509> parseCert(std::string_view pem) {
  ossl::Ptr<BIO> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  if (!bio) return nullptr;
  return ossl::Ptr<X509>(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
}

// Issued by root and valid past now + kServerCertRenewBefore. Anything that
// does not parse counts as unusable: the caller then issues a new one.
bool stillUsable(std::string_view cert_pem, const ca::Root& root, const TimeSource& clock) {
  ossl::Ptr<X509> cert = parseCert(cert_pem);
  ossl::Ptr<X509> issuer = parseCert(root.CertPEM);
  if (!cert || !issuer) return false;
  // Borrowed from issuer, which must outlive its use; it is not freed here.
  EVP_PKEY* root_key = X509_get0_pubkey(issuer.get());
  // X509_verify checks the signature alone, not dates or names. It can return a negative value on
  // error, hence the comparison with 1 instead of a test for non-zero.
  if (root_key == nullptr || X509_verify(cert.get(), root_key) != 1) return false;
  time_t horizon = static_cast<time_t>(
      clock.NowMillis() / 1000 + std::chrono::duration_cast<std::chrono::seconds>(kServerCertRenewBefore).count());
  // -1: the end lies before the horizon; 0: the time does not parse.
  return X509_cmp_time(X509_get0_notAfter(cert.get()), &horizon) > 0;
}

// An IPv6 literal needs brackets in a URL, or its colons would run into the port's; a colon is
// taken as the sign of one.
std::string bracketed(const std::string& host) { return host.find(':') != std::string::npos ? "[" + host + "]" : host; }

}  // namespace

Result<std::string> ensureSessionSecret(const Context& ctx, store::Store& st, RandomSource& random) {
  Result<std::string> stored = readSetting(ctx, st, "session_secret");
  if (!stored.ok()) return stored.error();
  if (!stored->empty()) {
    std::optional<std::string> bytes = Base64Decode(*stored);
    // Undecodable text is reported, not replaced, so the stored value stays for someone to look
    // at.
    if (!bytes) return Error::New("session_secret is not valid base64");
    return *bytes;
  }
  std::string bytes(32, '\0');
  if (Error err = random.Fill({reinterpret_cast<uint8_t*>(bytes.data()), bytes.size()})) return err;
  // Stored before it is returned: if the write fails, the caller gets no secret that the next
  // start could not find again.
  if (Error err = store::SetSetting(st, ctx, "session_secret", Base64Encode(bytes))) return err;
  return bytes;
}

Result<ca::Root> ensureCA(const Context& ctx, store::Store& st) {
  Result<enroll::StoredCA> stored = enroll::EnrollmentStore(st).LoadCA(ctx);
  if (!stored.ok()) return stored.error();
  if (stored->found) return ca::Root{stored->CertPEM, stored->KeyPEM};

  Result<ca::Root> root = ca::GenerateRoot();
  if (!root.ok()) return root.error();
  // As with the session secret, a root that could not be saved is not handed out, or certificates
  // would be signed by a root that is lost at the next start.
  if (Error err = enroll::EnrollmentStore(st).SaveCA(ctx, root->CertPEM, root->KeyPEM)) return err;
  return root;
}

std::string publicHost(std::string_view url) {
  // Only "scheme://authority..." (or "//authority") has a host part; a bare
  // name is a path to a URL parser.
  size_t start = std::string_view::npos;
  if (url.starts_with("//")) {
    start = 2;
  } else if (size_t sep = url.find("://"); sep != std::string_view::npos && sep > 0) {
    // A URL scheme starts with a letter and goes on with letters, digits, plus, minus or dot;
    // other text before the separator means there is no host part.
    std::string_view scheme = url.substr(0, sep);
    bool valid = std::isalpha(static_cast<unsigned char>(scheme[0]));
    for (char ch : scheme) {
      valid = valid && (std::isalnum(static_cast<unsigned char>(ch)) || ch == '+' || ch == '-' || ch == '.');
    }
    if (valid) start = sep + 3;
  }
  if (start == std::string_view::npos) return "127.0.0.1";
  std::string_view authority = url.substr(start);
  // The authority is cut out before the search for @, so an @ in the path or query cannot pass for
  // the end of user information.
  authority = authority.substr(0, authority.find_first_of("/?#"));
  if (size_t at = authority.rfind('@'); at != std::string_view::npos) authority = authority.substr(at + 1);
  std::string host;
  if (authority.starts_with('[')) {
    size_t close = authority.find(']');
    // The text between the brackets: with the closing one at index 12, eleven characters from
    // index 1. Without a closing bracket host stays empty and the loopback address is returned.
    if (close != std::string_view::npos) host = std::string(authority.substr(1, close - 1));
  } else {
    // Drops the port from the last colon on; without a colon rfind gives npos and the whole
    // authority is kept.
    host = std::string(authority.substr(0, authority.rfind(':')));
  }
  return host.empty() ? "127.0.0.1" : host;
}

std::vector<std::string> buildControlURLs(std::string_view system_domain, std::string_view public_url,
                                          std::string_view control_listen) {
  auto listen = netaddr::SplitHostPort(control_listen);
  std::string port = listen.ok() ? listen->port : "8091";
  std::vector<std::string> urls;
  std::string domain(TrimSpace(system_domain));
  if (!domain.empty()) urls.push_back("https://" + bracketed("control." + domain) + ":" + port);
  std::string own = "https://" + bracketed(publicHost(public_url)) + ":" + port;
  // Compares the finished texts, so a public host that equals the control name under the domain is
  // listed once. The domain's URL stays first.
  if (urls.empty() || urls.front() != own) urls.push_back(own);
  return urls;
}

// Order matters beyond the certificate: ensureServerCert joins this list into the text it compares
// with the stored one, so reordering or adding names makes it issue a new certificate.
std::vector<std::string> serverCertNames(std::string_view public_host, std::string_view system_domain) {
  std::vector<std::string> names{std::string(public_host), "127.0.0.1", "localhost"};
  std::string domain(TrimSpace(system_domain));
  if (!domain.empty()) {
    names.push_back("control." + domain);
    names.push_back(domain);
  }
  return names;
}

Result<ca::ServerPair> ensureServerCert(const Context& ctx, store::Store& st, const ca::Root& root,
                                        std::string_view public_host, std::string_view system_domain,
                                        const TimeSource& clock) {
  std::vector<std::string> names = serverCertNames(public_host, system_domain);
  std::string name_key;
  // Joins the names with bars, so a, b and c become a|b|c.
  for (const auto& n : names) name_key += (name_key.empty() ? "" : "|") + n;

  Result<std::string> cert = readSetting(ctx, st, "server_cert_pem");
  if (!cert.ok()) return cert.error();
  Result<std::string> key = readSetting(ctx, st, "server_key_pem");
  if (!key.ok()) return key.error();
  Result<std::string> host = readSetting(ctx, st, "server_cert_host");
  if (!host.ok()) return host.error();
  // Reuse needs both halves present, exactly the same names in the same order, and a certificate
  // that passes stillUsable; failing one of these leads to a new pair.
  if (!cert->empty() && !key->empty() && *host == name_key && stillUsable(*cert, root, clock)) {
    return ca::ServerPair{*cert, *key};
  }

  Result<ca::ServerPair> pair = ca::ServerCert(root.CertPEM, root.KeyPEM, names, std::chrono::seconds(0));
  if (!pair.ok()) return pair.error();
  if (Error err = store::SetSetting(st, ctx, "server_cert_pem", pair->CertPEM)) return err;
  if (Error err = store::SetSetting(st, ctx, "server_key_pem", pair->KeyPEM)) return err;
  if (Error err = store::SetSetting(st, ctx, "server_cert_host", name_key)) return err;
  return pair;
}

Result<std::string> readSystemDomain(const Context& ctx, store::Store& st) {
  // Returned as stored, blanks included; buildControlURLs and serverCertNames do their own
  // trimming.
  return readSetting(ctx, st, "system_domain");
}

}  // namespace quarnel::engine
