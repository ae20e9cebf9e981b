#include "agent/enroll.h"

#include <openssl/core_names.h>
#include <openssl/decoder.h>
#include <openssl/encoder.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>

#include <ctime>
#include <thread>

#include "agent/logbuf.h"
#include "base/encoding.h"
#include "base/files.h"
#include "base/json.h"
#include "base/strings.h"

namespace quarnel::agent {

namespace {

using ossl::Ptr;

struct CodecFree {
  void operator()(OSSL_DECODER_CTX* p) const { OSSL_DECODER_CTX_free(p); }
  void operator()(OSSL_ENCODER_CTX* p) const { OSSL_ENCODER_CTX_free(p); }
};
template <typename T>
using CodecPtr = std::unique_ptr<T, CodecFree>;

// SEC 1 (RFC 5915): SEQUENCE { INTEGER 1, OCTET STRING key, ... }. The
// decoder would also take PKCS #8, whose SEQUENCE starts with INTEGER 0.
bool looksSec1(std::string_view der) {
  if (der.size() < 8 || static_cast<unsigned char>(der[0]) != 0x30) return false;
  size_t i = 2;
  unsigned char len = static_cast<unsigned char>(der[1]);
  if (len & 0x80) i += len & 0x7f;
  return der.size() > i + 3 && der.substr(i, 3) == std::string_view("\x02\x01\x01", 3) && der[i + 3] == 0x04;
}

Result<Ptr<EVP_PKEY>> parseSec1(std::string_view der) {
  if (!looksSec1(der)) return Error::New("not a SEC 1 EC private key");
  EVP_PKEY* pkey = nullptr;
  CodecPtr<OSSL_DECODER_CTX> dctx(
      OSSL_DECODER_CTX_new_for_pkey(&pkey, "DER", "type-specific", "EC", EVP_PKEY_KEYPAIR, nullptr, nullptr));
  if (!dctx) return ossl::LastError("decoder");
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  size_t len = der.size();
  if (OSSL_DECODER_from_data(dctx.get(), &p, &len) != 1 || pkey == nullptr) {
    ERR_clear_error();
    return Error::New("not a SEC 1 EC private key");
  }
  return Ptr<EVP_PKEY>(pkey);
}

Result<std::string> sec1PEM(EVP_PKEY* key) {
  CodecPtr<OSSL_ENCODER_CTX> ectx(
      OSSL_ENCODER_CTX_new_for_pkey(key, EVP_PKEY_KEYPAIR, "DER", "type-specific", nullptr));
  unsigned char* der = nullptr;
  size_t len = 0;
  if (!ectx || OSSL_ENCODER_to_data(ectx.get(), &der, &len) != 1) return ossl::LastError("encode key");
  std::string out(reinterpret_cast<char*>(der), len);
  OPENSSL_free(der);
  return ossl::PemEncode("EC PRIVATE KEY", out);
}

Result<Ptr<X509>> parseCertPEM(std::string_view pem) {
  Ptr<BIO> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  Ptr<X509> cert(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
  if (!cert) return ossl::LastError("x509: parse certificate");
  return cert;
}

// Every certificate of a PEM text, in order.
Result<std::vector<Ptr<X509>>> parseChain(std::string_view pem) {
  Ptr<BIO> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  std::vector<Ptr<X509>> out;
  for (;;) {
    Ptr<X509> cert(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
    if (!cert) break;
    out.push_back(std::move(cert));
  }
  unsigned long e = ERR_peek_last_error();
  // The end of the text reads as "no start line"; anything else is a fault.
  if (e != 0 && !(ERR_GET_LIB(e) == ERR_LIB_PEM && ERR_GET_REASON(e) == PEM_R_NO_START_LINE)) {
    return ossl::LastError("x509: parse certificate");
  }
  ERR_clear_error();
  return out;
}

int64_t notAfterSeconds(X509* cert) {
  struct tm tm {};
  if (ASN1_TIME_to_tm(X509_get0_notAfter(cert), &tm) != 1) return 0;
  return static_cast<int64_t>(timegm(&tm));
}

std::string commonName(X509* cert) {
  X509_NAME* name = X509_get_subject_name(cert);
  int idx = X509_NAME_get_index_by_NID(name, NID_commonName, -1);
  if (idx < 0) return "";
  ASN1_STRING* data = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(name, idx));
  unsigned char* utf8 = nullptr;
  int n = ASN1_STRING_to_UTF8(&utf8, data);
  if (n < 0) return "";
  std::string out(reinterpret_cast<char*>(utf8), static_cast<size_t>(n));
  OPENSSL_free(utf8);
  return out;
}

Error verifyClientCert(X509* leaf, const std::vector<Ptr<X509>>& chain, std::string_view roots_pem,
                       const TimeSource& clock) {
  Result<std::vector<Ptr<X509>>> roots = parseChain(roots_pem);
  if (!roots.ok()) return roots.error();
  Ptr<X509_STORE> store(X509_STORE_new());
  for (auto& r : *roots) X509_STORE_add_cert(store.get(), r.get());
  STACK_OF(X509)* untrusted = sk_X509_new_null();
  for (size_t i = 1; i < chain.size(); ++i) sk_X509_push(untrusted, chain[i].get());
  Ptr<X509_STORE_CTX> ctx(X509_STORE_CTX_new());
  Error err;
  if (X509_STORE_CTX_init(ctx.get(), store.get(), leaf, untrusted) != 1) {
    err = ossl::LastError("x509: verify");
  } else {
    X509_STORE_CTX_set_purpose(ctx.get(), X509_PURPOSE_SSL_CLIENT);
    X509_VERIFY_PARAM_set_time(X509_STORE_CTX_get0_param(ctx.get()), static_cast<time_t>(clock.NowMillis() / 1000));
    if (X509_verify_cert(ctx.get()) != 1) {
      err = Errorf("x509: certificate not valid for this node: %s",
                   X509_verify_cert_error_string(X509_STORE_CTX_get_error(ctx.get())));
      ERR_clear_error();
    }
  }
  sk_X509_free(untrusted);
  return err;
}

std::string enrollBody(const Config& cfg, const std::string& csr, const std::string& fp) {
  std::string out;
  json::Writer w(out);
  w.BeginObject();
  w.Key("node_id");
  w.String(cfg.NodeID);
  w.Key("token");
  w.String(cfg.EnrollToken);
  w.Key("csr_b64");
  w.String(Base64Encode(csr));
  w.Key("device_fp");
  w.String(fp);
  w.EndObject();
  return out;
}

struct RenewAnswer {
  std::string agent_cert_b64;
};
template <class F>
void JsonFields(F& f, RenewAnswer& a) {
  f("agent_cert_b64", a.agent_cert_b64);
}

}  // namespace

bool certPresent(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && st.st_size > 0;
}

Result<Ptr<EVP_PKEY>> ensureKey(const std::string& path) {
  // A lost race to create the file sends us back to read the winner's key.
  for (int attempt = 0; attempt < 8; ++attempt) {
    Result<std::string> text = ReadFile(path);
    if (text.ok()) {
      ossl::PemBlock block;
      Result<Ptr<EVP_PKEY>> key = Error::New("no PEM block");
      if (ossl::FirstPemBlock(*text, block)) key = parseSec1(block.der);
      if (!key.ok()) {
        return Errorf("agent: key file %s is present but unreadable; re-enroll the node or restore the key", path);
      }
      return key;
    }
    if (!Is(text.error(), ErrNoSuchFile)) return Errorf("agent: read key: %w", text.error());

    Ptr<EVP_PKEY> fresh(EVP_EC_gen("P-256"));
    if (!fresh) return ossl::LastError("agent: generate key");
    Result<std::string> pem = sec1PEM(fresh.get());
    if (!pem.ok()) return pem.error();
    FileWriteOptions opts;
    opts.mode = 0600;
    opts.temp_prefix = ".key-";
    Error err = CreateFileExclusive(path, *pem, opts);
    if (!err) return fresh;
    if (!Is(err, ErrFileExists)) return err;
  }
  return Errorf("agent: key file %s keeps changing", path);
}

Result<std::string> buildCSR(std::string_view node_id, EVP_PKEY* key) {
  Ptr<X509_REQ> req(X509_REQ_new());
  Ptr<X509_NAME> name(X509_NAME_new());
  if (!req || !name || X509_REQ_set_version(req.get(), 0) != 1 ||
      X509_NAME_add_entry_by_NID(name.get(), NID_commonName, MBSTRING_UTF8,
                                 reinterpret_cast<const unsigned char*>(node_id.data()),
                                 static_cast<int>(node_id.size()), -1, 0) != 1 ||
      X509_REQ_set_subject_name(req.get(), name.get()) != 1 || X509_REQ_set_pubkey(req.get(), key) != 1 ||
      X509_REQ_sign(req.get(), key, EVP_sha256()) <= 0) {
    return ossl::LastError("build request");
  }
  unsigned char* der = nullptr;
  int len = i2d_X509_REQ(req.get(), &der);
  if (len <= 0) return ossl::LastError("encode request");
  std::string out(reinterpret_cast<char*>(der), static_cast<size_t>(len));
  OPENSSL_free(der);
  return ossl::PemEncode("CERTIFICATE REQUEST", out);
}

std::string deviceFingerprint(const Sys& sys, std::string_view node_id) {
  std::vector<std::string> parts;
  for (const char* p : {"/etc/machine-id", "/var/lib/dbus/machine-id"}) {
    Result<std::string> id = ReadFile(sys.Path(p));
    if (id.ok() && !TrimSpace(*id).empty()) {
      parts.emplace_back(TrimSpace(*id));
      break;
    }
  }
  if (Result<std::string> host = ReadFile(sys.Path("/proc/sys/kernel/hostname")); host.ok()) {
    parts.emplace_back(TrimSpace(*host));
  }
  parts.emplace_back(node_id);
  std::string joined;
  for (size_t i = 0; i < parts.size(); ++i) joined += (i ? "|" : "") + parts[i];
  return ossl::Sha256Hex(joined);
}

Result<EnrollAnswer> requestEnrollment(http::Client& client, const std::string& url, const std::string& body,
                                       const SleepFunc& sleep) {
  Error last;
  for (int attempt = 1; attempt <= 5; ++attempt) {
    if (attempt > 1) sleep(std::chrono::seconds(2));
    Result<http::ClientResponse> resp = client.Post(Context::Background(), url, "application/json", body);
    if (!resp.ok()) {
      last = Errorf("agent: enroll POST: %w", resp.error());
      continue;
    }
    if (resp->status != 200) {
      last = Errorf("agent: enroll rejected: HTTP %d", resp->status);
      int s = resp->status;
      if (s == 408 || s == 429 || s >= 500) continue;
      return last;
    }
    EnrollAnswer answer;
    std::string_view text = std::string_view(resp->body).substr(0, 1 << 20);
    if (!json::Decode(text, answer) && !answer.agent_cert_b64.empty()) return answer;
    last = ErrIncompleteEnroll;
  }
  return last;
}

Error EnrollIfNeeded(Config& cfg, const EnrollEnv& env) {
  if (cfg.EnrollToken.empty()) {
    if (certPresent(cfg.CertFile)) return Error();
    return ErrNoCertNoToken;
  }
  if (certPresent(cfg.CertFile)) Logf(env.log, "enroll: fresh token present — replacing the existing certificate");
  Result<std::string> ca = ReadFile(cfg.CAFile);
  if (!ca.ok()) return Errorf("agent: read CA: %w", ca.error());
  Result<Ptr<EVP_PKEY>> key = ensureKey(cfg.KeyFile);
  if (!key.ok()) return Errorf("agent: key: %w", key.error());
  Result<std::string> csr = buildCSR(cfg.NodeID, key->get());
  if (!csr.ok()) return Errorf("agent: csr: %w", csr.error());
  std::string body = enrollBody(cfg, *csr, deviceFingerprint(env.sys, cfg.NodeID));

  Result<http::CertPool> roots = http::CertPool::FromPEM(*ca);
  if (!roots.ok()) return ErrCAFileNoCert;
  http::ClientOptions opts;
  opts.tls.roots = *roots;
  opts.tls.also_system_roots = true;
  opts.timeout = std::chrono::seconds(20);
  opts.redirect = http::NoRedirects();
  http::Client client(opts);
  SleepFunc sleep = env.sleep ? env.sleep : [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); };
  Result<EnrollAnswer> answer = requestEnrollment(client, cfg.CPURL + "/bootstrap/enroll", body, sleep);
  if (!answer.ok()) return answer.error();
  std::optional<std::string> pem = Base64Decode(answer->agent_cert_b64);
  if (!pem || pem->empty()) return ErrEnrollNoCert;
  if (Error err = replaceCertificate(cfg, *pem, *env.clock)) {
    return Errorf("agent: persist enrollment certificate: %w", err);
  }
  Config saved = cfg;
  saved.EnrollToken.clear();
  if (Error err = saved.Save()) return err;
  cfg.EnrollToken.clear();
  client.CloseIdleConnections();
  return Error();
}

Error replaceCertificate(const Config& cfg, std::string_view pem, const TimeSource& clock) {
  Result<std::string> key = ReadFile(cfg.KeyFile);
  if (!key.ok()) return key.error();
  if (Result<http::Certificate> pair = http::LoadCertificate(pem, *key); !pair.ok()) return pair.error();
  Result<std::string> ca = ReadFile(cfg.CAFile);
  if (!ca.ok()) return ca.error();
  Result<std::vector<Ptr<X509>>> chain = parseChain(pem);
  if (!chain.ok()) return chain.error();
  if (chain->empty()) return Error::New("x509: no certificate in the answer");
  X509* leaf = chain->front().get();
  if (Error err = verifyClientCert(leaf, *chain, *ca, clock)) return err;
  if (commonName(leaf) != cfg.NodeID) return ErrOtherIdentity;
  FileWriteOptions opts;
  opts.mode = 0644;
  opts.temp_prefix = ".cert-";
  return WriteFileAtomic(cfg.CertFile, pem, opts);
}

Result<int64_t> certNotAfter(const std::string& path) {
  Result<std::string> text = ReadFile(path);
  if (!text.ok()) return text.error();
  ossl::PemBlock block;
  if (!ossl::FirstPemBlock(*text, block)) return ErrCertNoPEM;
  const auto* p = reinterpret_cast<const unsigned char*>(block.der.data());
  Ptr<X509> cert(d2i_X509(nullptr, &p, static_cast<long>(block.der.size())));
  if (!cert) return ossl::LastError("x509: parse certificate");
  return notAfterSeconds(cert.get());
}

std::string notAfterOf(std::string_view pem) {
  Result<Ptr<X509>> cert = parseCertPEM(pem);
  if (!cert.ok()) return "?";
  time_t t = static_cast<time_t>(notAfterSeconds(cert->get()));
  struct tm tm {};
  gmtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

Result<http::ClientTLS> clientTLS(const Config& cfg) {
  if (Result<http::Certificate> pair = http::LoadCertificateFiles(cfg.CertFile, cfg.KeyFile); !pair.ok()) {
    return Errorf("agent: load keypair: %w", pair.error());
  }
  Result<std::string> ca = ReadFile(cfg.CAFile);
  if (!ca.ok()) return ca.error();
  Result<http::CertPool> roots = http::CertPool::FromPEM(*ca);
  if (!roots.ok()) return ErrCAFileNoCert;
  http::ClientTLS tls;
  tls.roots = *roots;
  std::string cert = cfg.CertFile, key = cfg.KeyFile;
  tls.client_certificate = [cert, key]() { return http::LoadCertificateFiles(cert, key); };
  return tls;
}

std::unique_ptr<ControlClient> newControlClient(const http::ClientTLS& tls, std::chrono::seconds timeout) {
  http::ClientOptions opts;
  opts.tls = tls;
  opts.timeout = timeout;
  opts.idle_timeout = std::chrono::seconds(30);
  return std::make_unique<ControlClient>(opts);
}

Endpoints::Endpoints(std::vector<std::string> candidates, AgentLog log)
    : log_(std::move(log)), candidates_(std::move(candidates)) {}

std::string Endpoints::base() const {
  MutexLock lock(mu_);
  return candidates_.empty() ? std::string() : candidates_[idx_];
}

std::string Endpoints::failover() {
  std::string next;
  {
    MutexLock lock(mu_);
    if (candidates_.empty()) return "";
    if (candidates_.size() == 1) return candidates_[0];
    idx_ = (idx_ + 1) % candidates_.size();
    next = candidates_[idx_];
  }
  Logf(log_, "control: failing over to %s", next);
  return next;
}

std::string Endpoints::failover(std::string_view from) {
  {
    MutexLock lock(mu_);
    if (candidates_.empty()) return "";
    if (candidates_[idx_] != from) return candidates_[idx_];
  }
  return failover();
}

void Endpoints::replace(const std::vector<std::string>& list) {
  if (list.empty()) return;
  MutexLock lock(mu_);
  candidates_ = list;
  idx_ = 0;
}

std::vector<std::string> Endpoints::candidates() const {
  MutexLock lock(mu_);
  return candidates_;
}

namespace {

// Brackets a renewal on every client: a call the engine refuses meanwhile
// waits for the end and goes again with the new identity.
class IdentityChange {
 public:
  explicit IdentityChange(std::vector<ControlClient*> clients) : clients_(std::move(clients)) {
    for (ControlClient* c : clients_) c->BeginIdentityChange();
  }
  ~IdentityChange() {
    for (ControlClient* c : clients_) c->EndIdentityChange(replaced_);
  }
  IdentityChange(const IdentityChange&) = delete;
  IdentityChange& operator=(const IdentityChange&) = delete;
  void Replaced() { replaced_ = true; }

 private:
  std::vector<ControlClient*> clients_;
  bool replaced_ = false;
};

}  // namespace

void renewIfNeeded(const Config& cfg, Endpoints& endpoints, ControlClient& client,
                   const std::vector<ControlClient*>& further, const RenewEnv& env) {
  Result<int64_t> expiry = certNotAfter(cfg.CertFile);
  if (!expiry.ok()) return Logf(env.log, "renew: read cert: %v", expiry.error());
  if (*expiry - env.clock->NowMillis() / 1000 > kRenewBeforeSeconds) return;
  Result<Ptr<EVP_PKEY>> key = ensureKey(cfg.KeyFile);
  if (!key.ok()) return Logf(env.log, "renew: key: %v", key.error());
  Result<std::string> csr = buildCSR(cfg.NodeID, key->get());
  if (!csr.ok()) return Logf(env.log, "renew: csr: %v", csr.error());
  std::string body;
  json::Writer w(body);
  w.BeginObject();
  w.Key("csr_b64");
  w.String(Base64Encode(*csr));
  w.EndObject();
  std::vector<ControlClient*> clients{&client};
  for (ControlClient* c : further) {
    if (c != nullptr && c != &client) clients.push_back(c);
  }
  std::string renewed;
  {
    // The engine refuses the old certificate from the moment it records the
    // new one, before the answer is back here.
    IdentityChange change(clients);
    const std::string base = endpoints.base();
    Result<http::ClientResponse> resp =
        client.Post(Context::Background(), base + "/agent/renew", "application/json", body);
    if (!resp.ok()) {
      Logf(env.log, "renew: POST: %v", resp.error());
      endpoints.failover(base);
      return;
    }
    if (resp->status != 200) return Logf(env.log, "renew: HTTP %d", resp->status);
    RenewAnswer answer;
    if (Error err = json::Decode(resp->body, answer)) return Logf(env.log, "renew: decode: %v", err);
    std::optional<std::string> pem = Base64Decode(answer.agent_cert_b64);
    if (!pem || pem->empty()) return Logf(env.log, "renew: empty certificate");
    if (Error err = replaceCertificate(cfg, *pem, *env.clock)) return Logf(env.log, "renew: replace cert: %v", err);
    change.Replaced();
    renewed = std::move(*pem);
  }
  Logf(env.log, "renew: certificate renewed, now valid until %s", notAfterOf(renewed));
}

}  // namespace quarnel::agent
