#include "agent/enroll.h"

#include <openssl/pem.h>
#include <openssl/x509.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include "agent/testing/fakes.h"
#include "agent/testing/tempdir.h"
#include "base/encoding.h"
#include "base/files.h"
#include "base/json.h"
#include "ca/ca.h"
#include "http/testing_server.h"
#include "http/testing_tls.h"

namespace quarnel::agent {
namespace {

using testing::Lines;
using testing::ScriptedServer;
using testing::TempDir;
using namespace std::chrono_literals;

std::string PublicDER(EVP_PKEY* key) {
  unsigned char* der = nullptr;
  int n = i2d_PUBKEY(key, &der);
  std::string out(reinterpret_cast<char*>(der), static_cast<size_t>(n));
  OPENSSL_free(der);
  return out;
}

TEST(NodeKey, CreatedOnceAsSec1WithMode0600) {
  TempDir dir;
  std::string path = dir / "key.pem";
  Result<ossl::Ptr<EVP_PKEY>> first = ensureKey(path);
  ASSERT_TRUE(first.ok()) << first.error().message();
  std::string pem = *ReadFile(path);
  EXPECT_EQ(pem.rfind("-----BEGIN EC PRIVATE KEY-----", 0), 0u) << pem;
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  Result<ossl::Ptr<EVP_PKEY>> again = ensureKey(path);
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(PublicDER(first->get()), PublicDER(again->get()));
  EXPECT_EQ(*ReadFile(path), pem);
  for (const auto& e : std::filesystem::directory_iterator(dir.path())) {
    EXPECT_EQ(e.path().filename(), "key.pem");
  }
}

TEST(NodeKey, UnreadableKeyFilesAreRefusedAndLeftAlone) {
  TempDir dir;
  // A P-256 key in PKCS #8 form, not SEC 1.
  ossl::Ptr<EVP_PKEY> k(EVP_EC_gen("P-256"));
  ossl::Ptr<BIO> bio(BIO_new(BIO_s_mem()));
  ASSERT_EQ(PEM_write_bio_PrivateKey(bio.get(), k.get(), nullptr, nullptr, 0, nullptr, nullptr), 1);
  char* data = nullptr;
  long n = BIO_get_mem_data(bio.get(), &data);
  std::string pkcs8(data, static_cast<size_t>(n));
  ASSERT_EQ(pkcs8.rfind("-----BEGIN PRIVATE KEY-----", 0), 0u);

  for (const std::string& text : {std::string("garbage\n"), pkcs8}) {
    std::string path = dir.Write("key.pem", text);
    Result<ossl::Ptr<EVP_PKEY>> key = ensureKey(path);
    ASSERT_FALSE(key.ok());
    EXPECT_EQ(key.error().message(),
              "agent: key file " + path + " is present but unreadable; re-enroll the node or restore the key");
    EXPECT_EQ(*ReadFile(path), text);
  }
}

TEST(NodeKey, RacingStartsShareTheKeyThatWon) {
  TempDir dir;
  std::string path = dir / "key.pem";
  constexpr int kRacers = 8;
  std::vector<std::string> keys(kRacers);
  std::atomic<int> ready{0};
  std::vector<std::thread> racers;
  for (int i = 0; i < kRacers; ++i) {
    racers.emplace_back([&, i] {
      ready.fetch_add(1);
      while (ready.load() < kRacers) {
      }
      Result<ossl::Ptr<EVP_PKEY>> k = ensureKey(path);
      if (k.ok()) keys[i] = PublicDER(k->get());
    });
  }
  for (auto& t : racers) t.join();
  for (int i = 0; i < kRacers; ++i) {
    ASSERT_FALSE(keys[i].empty()) << i;
    EXPECT_EQ(keys[i], keys[0]) << i;
  }
  Result<ossl::Ptr<EVP_PKEY>> on_disk = ensureKey(path);
  ASSERT_TRUE(on_disk.ok());
  EXPECT_EQ(PublicDER(on_disk->get()), keys[0]);
}

TEST(CertificateRequest, CarriesOnlyTheNodeIdAndVerifies) {
  TempDir dir;
  Result<ossl::Ptr<EVP_PKEY>> key = ensureKey(dir / "key.pem");
  ASSERT_TRUE(key.ok());
  Result<std::string> pem = buildCSR("node-7", key->get());
  ASSERT_TRUE(pem.ok()) << pem.error().message();
  EXPECT_EQ(pem->rfind("-----BEGIN CERTIFICATE REQUEST-----", 0), 0u);
  ossl::Ptr<BIO> bio(BIO_new_mem_buf(pem->data(), static_cast<int>(pem->size())));
  ossl::Ptr<X509_REQ> req(PEM_read_bio_X509_REQ(bio.get(), nullptr, nullptr, nullptr));
  ASSERT_TRUE(req);
  EXPECT_EQ(X509_REQ_verify(req.get(), X509_REQ_get0_pubkey(req.get())), 1);
  char buf[256];
  X509_NAME_oneline(X509_REQ_get_subject_name(req.get()), buf, sizeof buf);
  EXPECT_STREQ(buf, "/CN=node-7");
  STACK_OF(X509_EXTENSION)* exts = X509_REQ_get_extensions(req.get());
  EXPECT_EQ(exts == nullptr ? 0 : sk_X509_EXTENSION_num(exts), 0);
  sk_X509_EXTENSION_pop_free(exts, X509_EXTENSION_free);
  EXPECT_EQ(PublicDER(X509_REQ_get0_pubkey(req.get())), PublicDER(key->get()));
}

TEST(DeviceFingerprint, MachineIdHostNameAndNodeId) {
  struct Case {
    std::string etc_machine_id, dbus_machine_id, hostname;  // "-": file absent
    std::string joined;
  };
  const Case cases[] = {
      {"abc\n", "-", "host1\n", "abc|host1|n1"},
      {"  \n", "dbus-id\n", "host1", "dbus-id|host1|n1"},
      {"-", "-", "host1", "host1|n1"},
      {"-", "-", "-", "n1"},
  };
  for (const Case& c : cases) {
    TempDir root;
    if (c.etc_machine_id != "-") root.Write("etc/machine-id", c.etc_machine_id);
    if (c.dbus_machine_id != "-") root.Write("var/lib/dbus/machine-id", c.dbus_machine_id);
    if (c.hostname != "-") root.Write("proc/sys/kernel/hostname", c.hostname);
    Sys sys{root.path()};
    EXPECT_EQ(deviceFingerprint(sys, "n1"), ossl::Sha256Hex(c.joined)) << c.joined;
  }
}

TEST(EnrollmentRequest, RetriesWhatMayPassAndStopsAtARefusal) {
  const std::string good = R"({"agent_cert_b64":"Y2VydA==","ca_cert_b64":"","expires_at":"2030-01-01T00:00:00Z"})";
  struct Case {
    std::string name;
    std::vector<ScriptedServer::Reply> replies;
    size_t calls;
    size_t sleeps;
    std::string error;  // empty: success
  };
  const Case cases[] = {
      {"502 four times, then 200", {{502, ""}, {502, ""}, {502, ""}, {502, ""}, {200, good}}, 5, 4, ""},
      {"408 and 429 are retried", {{408, ""}, {429, ""}, {200, good}}, 3, 2, ""},
      {"401 stops at once", {{401, "{}"}, {200, good}}, 1, 0, "agent: enroll rejected: HTTP 401"},
      {"five empty objects",
       {{200, "{}"}, {200, "{}"}, {200, "{}"}, {200, "{}"}, {200, "{}"}},
       5,
       4,
       "agent: incomplete enrollment response"},
      {"five 503", {{503, ""}, {503, ""}, {503, ""}, {503, ""}, {503, ""}}, 5, 4, "agent: enroll rejected: HTTP 503"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedServer server(c.replies);
    http::Client client;
    std::vector<std::chrono::milliseconds> slept;
    Result<EnrollAnswer> r = requestEnrollment(client, server.url("/bootstrap/enroll"), "{\"node_id\":\"n\"}",
                                               [&](std::chrono::milliseconds d) { slept.push_back(d); });
    EXPECT_EQ(server.calls(), c.calls);
    EXPECT_EQ(slept, std::vector<std::chrono::milliseconds>(c.sleeps, 2s));
    if (c.error.empty()) {
      ASSERT_TRUE(r.ok()) << r.error().message();
      EXPECT_EQ(r->agent_cert_b64, "Y2VydA==");
      EXPECT_EQ(r->expires_at, "2030-01-01T00:00:00Z");
      EXPECT_EQ(server.bodies().back(), "{\"node_id\":\"n\"}");
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().message(), c.error);
    }
  }
}

TEST(EnrollmentRequest, NoAnswerIsRetriedAndReported) {
  http::Client client;
  int sleeps = 0;
  // Port 1 on loopback: connection refused.
  Result<EnrollAnswer> r = requestEnrollment(client, "http://127.0.0.1:1/bootstrap/enroll", "{}",
                                             [&](std::chrono::milliseconds) { ++sleeps; });
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message().rfind("agent: enroll POST: ", 0), 0u) << r.error().message();
  EXPECT_EQ(sleeps, 4);
}

TEST(Endpoints, FailoverWalksRoundRobinAndReplaceRestarts) {
  Lines lines;
  Endpoints ep({"https://a", "https://b", "https://c"}, lines.log());
  EXPECT_EQ(ep.base(), "https://a");
  EXPECT_EQ(ep.failover(), "https://b");
  EXPECT_EQ(ep.failover(), "https://c");
  EXPECT_EQ(ep.failover(), "https://a");
  EXPECT_EQ(lines.got(),
            (std::vector<std::string>{"control: failing over to https://b", "control: failing over to https://c",
                                      "control: failing over to https://a"}));
  ep.failover();
  ep.replace({});
  EXPECT_EQ(ep.base(), "https://b");
  ep.replace({"https://x", "https://y"});
  EXPECT_EQ(ep.base(), "https://x");

  Lines quiet;
  Endpoints one({"https://only"}, quiet.log());
  EXPECT_EQ(one.failover(), "https://only");
  EXPECT_EQ(one.base(), "https://only");
  EXPECT_TRUE(quiet.got().empty());

  Endpoints none({}, quiet.log());
  EXPECT_EQ(none.base(), "");
  EXPECT_EQ(none.failover(), "");
}

// Several loops share one list: two calls that both failed on the dead first
// address move it once, and do not move it back off the live one.
TEST(Endpoints, AFailedCallMovesOnOnlyFromTheAddressItUsed) {
  Lines lines;
  Endpoints ep({"https://dead", "https://live"}, lines.log());
  const std::string reports = ep.base(), commands = ep.base();
  EXPECT_EQ(ep.failover(reports), "https://live");
  EXPECT_EQ(ep.failover(commands), "https://live");
  EXPECT_EQ(ep.base(), "https://live");
  EXPECT_EQ(lines.got(), (std::vector<std::string>{"control: failing over to https://live"}));
  // A call that failed on the current address still moves on.
  EXPECT_EQ(ep.failover("https://live"), "https://dead");
}

// A node's files issued by a throwaway authority of the engine's kind.
class NodeFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    Result<ca::Root> r = ca::GenerateRoot(now_);
    ASSERT_TRUE(r.ok()) << r.error().message();
    root_ = *r;
    cfg_.NodeID = "node-1";
    cfg_.CAFile = dir_.Write("ca.pem", root_.CertPEM);
    cfg_.CertFile = dir_ / "cert.pem";
    cfg_.KeyFile = dir_ / "key.pem";
    Result<ossl::Ptr<EVP_PKEY>> key = ensureKey(cfg_.KeyFile);
    ASSERT_TRUE(key.ok());
    Result<std::string> csr = buildCSR(cfg_.NodeID, key->get());
    ASSERT_TRUE(csr.ok());
    csr_ = *csr;
  }
  std::string Sign(std::string_view cn, std::chrono::seconds validity) {
    Result<ca::SignedCert> s = ca::SignCSR(root_.CertPEM, root_.KeyPEM, csr_, cn, validity, now_);
    EXPECT_TRUE(s.ok()) << s.error().message();
    return s.ok() ? s->CertPEM : "";
  }

  const int64_t now_ = 1800000000;
  FakeTimeSource clock_{now_ * 1000};
  TempDir dir_;
  ca::Root root_;
  Config cfg_;
  std::string csr_;
};

TEST_F(NodeFiles, ReplaceCertificateInstallsOnlyAVerifiedCertificateOfThisNode) {
  std::string good = Sign("node-1", std::chrono::hours(24 * 90));
  ASSERT_FALSE(replaceCertificate(cfg_, good, clock_));
  EXPECT_EQ(*ReadFile(cfg_.CertFile), good);
  struct stat st {};
  ASSERT_EQ(::stat(cfg_.CertFile.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);

  auto other_ca = http::testing::TestCA::Generate("Foreign CA");
  ASSERT_TRUE(other_ca.ok());
  http::testing::LeafOptions server_only;
  server_only.common_name = "node-1";
  server_only.server_auth = true;
  server_only.client_auth = false;
  http::testing::LeafOptions foreign_client;
  foreign_client.common_name = "node-1";
  foreign_client.server_auth = false;
  foreign_client.client_auth = true;
  auto foreign = other_ca->Issue(foreign_client);
  ASSERT_TRUE(foreign.ok());

  struct Case {
    std::string name;
    std::string pem;
    std::string key_pem;  // empty: the node's key stays
    Error want;           // empty: any error
  };
  const Case cases[] = {
      {"another node's identity", Sign("node-2", std::chrono::hours(24)), "", ErrOtherIdentity},
      {"a chain of a foreign authority", foreign->cert_pem, foreign->key_pem, Error()},
      {"not for this key", foreign->cert_pem, "", Error()},
      {"expired at the clock's time", Sign("node-1", std::chrono::seconds(60)), "", Error()},
  };
  std::string key_pem = *ReadFile(cfg_.KeyFile);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (!c.key_pem.empty()) dir_.Write("key.pem", c.key_pem);
    FakeTimeSource later(clock_.NowMillis() + 3600 * 1000);
    Error err = replaceCertificate(cfg_, c.pem, later);
    ASSERT_TRUE(err);
    if (c.want) {
      EXPECT_TRUE(Is(err, c.want)) << err.message();
    }
    EXPECT_EQ(*ReadFile(cfg_.CertFile), good);
    dir_.Write("key.pem", key_pem);
  }

  // Server authentication only: issued by the node's own authority with the
  // node's key is not possible through the engine's signer, so a test
  // authority's server leaf with its key and that authority as the CA file.
  auto test_ca = http::testing::TestCA::Generate();
  ASSERT_TRUE(test_ca.ok());
  auto server_leaf = test_ca->Issue(server_only);
  ASSERT_TRUE(server_leaf.ok());
  Config c2 = cfg_;
  c2.CAFile = dir_.Write("ca2.pem", test_ca->cert_pem());
  c2.KeyFile = dir_.Write("key2.pem", server_leaf->key_pem);
  c2.CertFile = dir_.Write("cert2.pem", "old");
  Error err = replaceCertificate(c2, server_leaf->cert_pem, SystemTime());
  ASSERT_TRUE(err);
  EXPECT_NE(err.message().find("x509"), std::string::npos) << err.message();
  EXPECT_EQ(*ReadFile(c2.CertFile), "old");
  auto client_leaf = test_ca->Issue(foreign_client);
  ASSERT_TRUE(client_leaf.ok());
  c2.KeyFile = dir_.Write("key2.pem", client_leaf->key_pem);
  EXPECT_FALSE(replaceCertificate(c2, client_leaf->cert_pem, SystemTime()));
  EXPECT_EQ(*ReadFile(c2.CertFile), client_leaf->cert_pem);
}

TEST_F(NodeFiles, RenewalIsDueAtTwentyOneDaysOrLess) {
  struct Case {
    std::string name;
    int64_t days_left;
    bool renews;
  };
  const Case cases[] = {{"22 days", 22, false}, {"21 days", 21, true}, {"expired", -1, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string current = Sign("node-1", std::chrono::hours(24 * 30));
    ASSERT_FALSE(replaceCertificate(cfg_, current, clock_));
    Result<int64_t> not_after = certNotAfter(cfg_.CertFile);
    ASSERT_TRUE(not_after.ok());
    std::string renewed = Sign("node-1", std::chrono::hours(24 * 90));
    ScriptedServer server({{200, "{\"agent_cert_b64\":\"" + Base64Encode(renewed) + "\"}"}});
    Lines lines;
    Endpoints ep({server.url()}, lines.log());
    ControlClient client, further;
    FakeTimeSource at((*not_after - c.days_left * 86400) * 1000);
    RenewEnv env;
    env.log = lines.log();
    env.clock = &at;
    renewIfNeeded(cfg_, ep, client, {&further}, env);
    EXPECT_EQ(server.calls(), c.renews ? 1u : 0u);
    EXPECT_EQ(*ReadFile(cfg_.CertFile), c.renews ? renewed : current);
    if (c.renews) {
      ASSERT_EQ(lines.got().size(), 1u);
      EXPECT_EQ(lines.got()[0], "renew: certificate renewed, now valid until " + notAfterOf(renewed));
      EXPECT_NE(notAfterOf(renewed), "?");
      ASSERT_EQ(server.bodies().size(), 1u);
      EXPECT_NE(server.bodies()[0].find("\"csr_b64\":\""), std::string::npos);
    } else {
      EXPECT_TRUE(lines.got().empty());
    }
  }
}

TEST_F(NodeFiles, RenewalFailuresAreLoggedAndKeepTheCertificate) {
  std::string current = Sign("node-1", std::chrono::hours(24 * 10));
  ASSERT_FALSE(replaceCertificate(cfg_, current, clock_));
  struct Case {
    std::string name;
    ScriptedServer::Reply reply;
    std::string line;
  };
  const Case cases[] = {
      {"refused", {403, "no"}, "renew: HTTP 403"},
      {"not JSON", {200, "nope"}, "renew: decode: "},
      {"empty", {200, "{\"agent_cert_b64\":\"\"}"}, "renew: empty certificate"},
      {"other node",
       {200, "{\"agent_cert_b64\":\"" + Base64Encode(Sign("node-9", std::chrono::hours(24))) + "\"}"},
       "renew: replace cert: agent: renewed certificate has a different node identity"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedServer server({c.reply});
    Lines lines;
    Endpoints ep({server.url(), "http://127.0.0.1:1"}, lines.log());
    ControlClient client;
    RenewEnv env;
    env.log = lines.log();
    env.clock = &clock_;
    renewIfNeeded(cfg_, ep, client, {}, env);
    ASSERT_EQ(lines.got().size(), 1u);
    EXPECT_EQ(lines.got()[0].substr(0, c.line.size()), c.line) << lines.got()[0];
    EXPECT_EQ(ep.base(), server.url());  // an answer is no reason to fail over
    EXPECT_EQ(*ReadFile(cfg_.CertFile), current);
  }
  Lines lines;
  Endpoints ep({"http://127.0.0.1:1", "http://127.0.0.1:2"}, lines.log());
  ControlClient client;
  RenewEnv env;
  env.log = lines.log();
  env.clock = &clock_;
  renewIfNeeded(cfg_, ep, client, {}, env);
  ASSERT_EQ(lines.got().size(), 2u);
  EXPECT_EQ(lines.got()[0].rfind("renew: POST: ", 0), 0u) << lines.got()[0];
  EXPECT_EQ(lines.got()[1], "control: failing over to http://127.0.0.1:2");
}

TEST_F(NodeFiles, EnrolWithoutTokenNeedsACertificate) {
  EnrollEnv env;
  EXPECT_TRUE(Is(EnrollIfNeeded(cfg_, env), ErrNoCertNoToken));
  dir_.Write("cert.pem", "x");
  EXPECT_FALSE(EnrollIfNeeded(cfg_, env));
}

TEST_F(NodeFiles, ClientTLSNeedsAKeyPairAndACAFile) {
  Result<http::ClientTLS> none = clientTLS(cfg_);
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().message().rfind("agent: load keypair: ", 0), 0u) << none.error().message();
  ASSERT_FALSE(replaceCertificate(cfg_, Sign("node-1", std::chrono::hours(24)), clock_));
  dir_.Write("ca.pem", "no certificate here\n");
  Result<http::ClientTLS> no_ca = clientTLS(cfg_);
  ASSERT_FALSE(no_ca.ok());
  EXPECT_TRUE(Is(no_ca.error(), ErrCAFileNoCert));
  dir_.Write("ca.pem", root_.CertPEM);
  Result<http::ClientTLS> tls = clientTLS(cfg_);
  ASSERT_TRUE(tls.ok()) << tls.error().message();
  ASSERT_TRUE(tls->client_certificate);
  EXPECT_TRUE(tls->client_certificate().ok());
  // Read again at every handshake: a broken file fails the next one.
  dir_.Write("cert.pem", "broken");
  EXPECT_FALSE(tls->client_certificate().ok());
}

// The enrolment endpoint over TLS, signing with the engine's authority.
class EnrolServer {
 public:
  EnrolServer(const ca::Root& root, int64_t now) : root_(root), now_(now) {
    auto tls_ca = http::testing::TestCA::Generate("Console CA");
    EXPECT_TRUE(tls_ca.ok());
    tls_ca_pem_ = tls_ca->cert_pem();
    auto pair = tls_ca->LocalServer();
    EXPECT_TRUE(pair.ok());
    auto cert = http::LoadCertificate(pair->cert_pem, pair->key_pem);
    EXPECT_TRUE(cert.ok());
    auto tls = std::make_shared<http::ServerTLS>();
    tls->certificate = *cert;
    http::ServerOptions opts;
    opts.tls = tls;
    opts.handler = [this](http::ResponseWriter& w, http::Request& r) {
      Result<std::string> body = r.ReadBody(1 << 20);
      Result<json::Value> doc = json::Parse(body.ok() ? *body : "");
      std::string reply = "{}";
      {
        MutexLock lock(mu_);
        path_ = std::string(r.Path());
        if (doc.ok()) {
          for (const char* k : {"node_id", "token", "csr_b64", "device_fp"}) {
            if (const json::Value* v = doc->Find(k)) fields_[k] = v->text();
          }
        }
        std::optional<std::string> csr = Base64Decode(fields_["csr_b64"]);
        Result<ca::SignedCert> signed_cert = ca::SignCSR(root_.CertPEM, root_.KeyPEM, csr.value_or(""),
                                                         fields_["node_id"], std::chrono::hours(24 * 90), now_);
        if (signed_cert.ok()) {
          issued_ = signed_cert->CertPEM;
          reply = "{\"agent_cert_b64\":\"" + Base64Encode(issued_) + "\"}";
        }
      }
      w.Header().Set("Content-Type", "application/json");
      (void)w.Write(reply);
    };
    server_ = std::make_unique<http::testing::RunningServer>(std::move(opts));
  }
  std::string url() const { return server_->url(); }
  const std::string& tls_ca_pem() const { return tls_ca_pem_; }
  std::map<std::string, std::string> fields() const {
    MutexLock lock(mu_);
    return fields_;
  }
  std::string issued() const {
    MutexLock lock(mu_);
    return issued_;
  }
  std::string path() const {
    MutexLock lock(mu_);
    return path_;
  }

 private:
  const ca::Root root_;
  const int64_t now_;
  std::string tls_ca_pem_;
  mutable Mutex mu_;
  std::map<std::string, std::string> fields_;
  std::string issued_, path_;
  std::unique_ptr<http::testing::RunningServer> server_;
};

TEST_F(NodeFiles, EnrolmentWithATokenInstallsTheCertificateAndDropsTheToken) {
  EnrolServer server(root_, now_);
  // The CA file holds the control-plane root and whatever signed the
  // console's own certificate.
  dir_.Write("ca.pem", root_.CertPEM + server.tls_ca_pem());
  dir_.Write("cert.pem", "stale certificate\n");
  cfg_.CPURL = server.url();
  cfg_.EnrollToken = "0123456789abcdef";
  cfg_.path = dir_ / "config.json";
  ASSERT_FALSE(cfg_.Save());
  std::string key_before = *ReadFile(cfg_.KeyFile);

  Lines lines;
  EnrollEnv env;
  env.log = lines.log();
  env.sys = Sys{dir_.path()};
  env.clock = &clock_;
  Error err = EnrollIfNeeded(cfg_, env);
  ASSERT_FALSE(err) << err.message();
  EXPECT_EQ(lines.got(), std::vector<std::string>{"enroll: fresh token present — replacing the existing certificate"});
  EXPECT_EQ(server.path(), "/bootstrap/enroll");
  std::map<std::string, std::string> f = server.fields();
  EXPECT_EQ(f["node_id"], "node-1");
  EXPECT_EQ(f["token"], "0123456789abcdef");
  EXPECT_EQ(f["device_fp"], deviceFingerprint(env.sys, "node-1"));
  EXPECT_EQ(*ReadFile(cfg_.CertFile), server.issued());
  EXPECT_EQ(*ReadFile(cfg_.KeyFile), key_before);  // the node keeps its key
  EXPECT_EQ(cfg_.EnrollToken, "");
  Result<Config> saved = LoadConfig(cfg_.path);
  ASSERT_TRUE(saved.ok());
  EXPECT_EQ(saved->EnrollToken, "");
  EXPECT_EQ(ReadFile(cfg_.path)->find("enroll_token"), std::string::npos);
  // Enrolled: without a token nothing more happens.
  EXPECT_FALSE(EnrollIfNeeded(cfg_, env));
}

TEST_F(NodeFiles, EnrolmentFailuresNameTheirStep) {
  cfg_.EnrollToken = "t";
  cfg_.CPURL = "https://127.0.0.1:1";
  EnrollEnv env;
  env.sleep = [](std::chrono::milliseconds) {};
  Config missing_ca = cfg_;
  missing_ca.CAFile = dir_ / "none.pem";
  EXPECT_EQ(EnrollIfNeeded(missing_ca, env).message().rfind("agent: read CA: ", 0), 0u);
  dir_.Write("bad-key.pem", "garbage");
  Config bad_key = cfg_;
  bad_key.KeyFile = dir_ / "bad-key.pem";
  EXPECT_EQ(EnrollIfNeeded(bad_key, env).message().rfind("agent: key: agent: key file ", 0), 0u);
  dir_.Write("empty-ca.pem", "nothing");
  Config empty_ca = cfg_;
  empty_ca.CAFile = dir_ / "empty-ca.pem";
  EXPECT_TRUE(Is(EnrollIfNeeded(empty_ca, env), ErrCAFileNoCert));
  Error unreachable = EnrollIfNeeded(cfg_, env);
  EXPECT_EQ(unreachable.message().rfind("agent: enroll POST: ", 0), 0u) << unreachable.message();
  EXPECT_EQ(cfg_.EnrollToken, "t");
}

}  // namespace
}  // namespace quarnel::agent
