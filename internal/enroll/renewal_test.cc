// POST /agent/renew on the control listener over real mTLS against a real
// database: renewal, recovery of a lost reply, races with other writers and
// refusals.
#include "enroll/renewal.h"
#include "control/control.h"
#include "dovrin-db-clients/literal.h"
#include "enroll/store.h"
#include "enroll/testing_enroll.h"
#include "fleet/nodes_store.h"
#include "fleet/telemetry_store.h"
#include "http/tls.h"

namespace quarnel::enroll {
namespace {

using dovrindb::Lit;

// Runs the handler behind the control server's own TLS listener. Each test starts with one node,
// enrolled with presented_ as its current certificate for key_, and all times come from the test
// clock.
class RenewalTest : public EnrollServerTest {
 protected:
  void SetUp() override {
    EnrollServerTest::SetUp();
    if (HasFatalFailure()) return;
    renewal_ = std::make_unique<Renewal>(*st_, root_, clock_);
    Result<ca::ServerPair> pair = ca::ServerCert(root_.CertPEM, root_.KeyPEM, {"127.0.0.1"}, {}, now());
    ASSERT_TRUE(pair.ok());
    Result<http::Certificate> cert = http::LoadCertificate(pair->CertPEM, pair->KeyPEM);
    Result<http::CertPool> pool = http::CertPool::FromPEM(root_.CertPEM);
    ASSERT_TRUE(cert.ok() && pool.ok());
    // The control API's own listener, with renewal joining its table.
    control::Options o;
    o.Store = st_.get();
    o.ServerCert = *cert;
    o.CAPool = *pool;
    o.CA = root_;
    o.Listen = http::testing::FreeLoopbackAddr();
    o.Time = &clock_;
    api_ = std::make_unique<control::Server>(std::move(o));
    // Registered before HTTPServer builds the options that the running server is started with.
    ASSERT_TRUE(
        api_->Handle("POST /agent/renew", [this](http::ResponseWriter& w, http::Request& r) { renewal_->Serve(w, r); })
            .ok());
    Result<http::ServerOptions> opts = api_->HTTPServer();
    ASSERT_TRUE(opts.ok()) << opts.error().message();
    control_ = std::make_unique<http::testing::RunningServer>(*opts);
    roots_ = *pool;

    Pending p = pendingNode("edge-1");
    node_id_ = p.node.ID;
    key_ = makeAgentKey();
    // Signing alone does not enrol the node. The commit below records this certificate as the
    // current one, so a first renewal with it takes the ordinary path and not recovery.
    presented_ = issue(key_, p.node.ID);
    Result<std::string> hash = ca::CSRPublicKeyHash(key_.csr_pem);
    ASSERT_TRUE(hash.ok());
    ASSERT_TRUE(enroll::EnrollmentStore(*st_).CommitNodeEnrollment(ctx_, p.node, *hash, "dev", presented_).ok());
  }
  void TearDown() override {
    // The listener stops first, because its handler calls renewal_, which refers to the store and
    // the clock of the base fixture.
    control_.reset();
    api_.reset();
    EnrollServerTest::TearDown();
  }

  enroll::IssuedCert issue(const AgentKey& key, const std::string& cn) {
    Result<ca::SignedCert> c = ca::SignCSR(root_.CertPEM, root_.KeyPEM, key.csr_pem, cn, {}, now());
    EXPECT_TRUE(c.ok());
    return c.ok() ? enroll::IssuedCert{c->CertPEM, c->Fingerprint, c->NotAfter} : enroll::IssuedCert{};
  }

  // Renews presenting `cert` with the key of `tls_key`, asking for `csr`.
  Reply renew(const enroll::IssuedCert& cert, const AgentKey& tls_key, const std::string& body) {
    // cert and tls_key must belong together for the handshake. The body is free, so a test can
    // send malformed text or a request for another key under a valid certificate.
    http::ClientOptions opts;
    opts.tls.roots = roots_;
    Result<http::Certificate> client_cert = http::LoadCertificate(cert.PEM, tls_key.key_pem);
    EXPECT_TRUE(client_cert.ok()) << client_cert.error().message();
    opts.tls.client_certificate = [c = *client_cert]() -> Result<http::Certificate> { return c; };
    http::Client client(opts);
    Result<http::ClientResponse> resp = client.Post(ctx_, control_->url("/agent/renew"), "application/json", body);
    EXPECT_TRUE(resp.ok()) << resp.error().message();
    if (!resp.ok()) return {};
    return {resp->status, resp->body, resp->header};
  }
  Reply renew(const enroll::IssuedCert& cert, const AgentKey& csr_key) {
    // The handshake uses key_ here, so cert has to be one issued for key_; csr_key decides only
    // which key the new certificate is requested for.
    return renew(cert, key_, nlohmann::json{{"csr_b64", csr_key.csr_b64()}}.dump());
  }
  static enroll::IssuedCert certOf(const Reply& r) {
    // The fingerprint is computed from the returned certificate itself, so comparing it with the
    // node's record checks what was really delivered. A reply without the field gives empty
    // strings, and the expiry is left at 0.
    std::string pem = Base64Decode(r.json().value("agent_cert_b64", "")).value_or("");
    return {pem, ca::Fingerprint(pem).value_or(""), 0};
  }
  int64_t renewals() { return Count("SELECT count(*) FROM node_cert_renewals"); }

  std::unique_ptr<Renewal> renewal_;
  std::unique_ptr<control::Server> api_;
  std::unique_ptr<http::testing::RunningServer> control_;
  http::CertPool roots_;
  std::string node_id_;
  AgentKey key_;
  enroll::IssuedCert presented_;
};

TEST_F(RenewalTest, RenewsTheCurrentCertificateAndRecoversALostReply) {
  Reply r = renew(presented_, key_);
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.header.Get("Content-Type"), "application/json");
  const enroll::IssuedCert renewed = certOf(r);
  // 90 days from the test clock, which has not moved since the fixture was built.
  EXPECT_EQ(r.json()["expires_at"], ExpiryText(now() + 90 * 24 * 3600));
  fleet::Node n = node(node_id_);
  EXPECT_EQ(n.CertFP, renewed.Fingerprint);
  EXPECT_EQ(n.CertExpires, now() + 90 * 24 * 3600);
  EXPECT_EQ(Column("SELECT actor FROM events WHERE event_type = 'node.cert_renewed'"),
            std::vector<std::string>{"node:" + node_id_});
  // The recovery window is 48 hours from the renewal, as the certificate being replaced does not
  // end sooner.
  EXPECT_EQ(Count("SELECT recover_until FROM node_cert_renewals"), now() + 48 * 3600);

  // The reply was lost: the old certificate and the same key again.
  clock_.Advance(std::chrono::hours(47));
  Reply replay = renew(presented_, key_);
  ASSERT_EQ(replay.status, 200) << replay.body;
  EXPECT_EQ(certOf(replay).Fingerprint, renewed.Fingerprint);
  // Unchanged although 47 hours have passed: the stored certificate is returned, not a new one
  // signed at the later time.
  EXPECT_EQ(replay.json()["expires_at"], r.json()["expires_at"]);
  EXPECT_EQ(renewals(), 1) << "a recovery writes nothing";

  // Recovery is tied to the key of the original request; holding the old certificate does not help
  // to obtain one for a different key.
  Reply other_key = renew(presented_, makeAgentKey());
  EXPECT_EQ(other_key.status, 403);
  EXPECT_EQ(other_key.body, "certificate renewal recovery denied\n");

  // 47 + 1 hours is exactly recover_until, so the end of the window is already outside it.
  clock_.Advance(std::chrono::hours(1));
  EXPECT_EQ(renew(presented_, key_).status, 403) << "the window closed";

  // The next renewal, with the renewed certificate, is a second row.
  Reply next = renew(renewed, key_);
  ASSERT_EQ(next.status, 200) << next.body;
  EXPECT_EQ(renewals(), 2);
  EXPECT_EQ(renew(presented_, key_).status, 403) << "the first hand-over is no longer current";
}

TEST_F(RenewalTest, AReportBetweenReadAndCommitIsRetriedFiveLossesAreAFailure) {
  int reports = 0;
  // A health report from the same node between read and commit makes the commit lose its race.
  auto report = [&] {
    ++reports;
    fleet::HealthReport h;
    h.NodeID = node_id_;
    h.T = now();
    ASSERT_TRUE(fleet::TelemetryStore(*st_).ReportHealth(ctx_, h).ok());
  };
  // Reports on the first attempt only: that commit loses, the node is read again and the second
  // attempt succeeds, leaving one renewal row.
  renewal_->before_commit = [&] {
    if (reports == 0) report();
  };
  Reply r = renew(presented_, key_);
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(renewals(), 1);
  EXPECT_EQ(node(node_id_).CertFP, certOf(r).Fingerprint);

  // The node's current certificate is now the renewed one; presenting the old one would go to
  // recovery and not reach the commit.
  const enroll::IssuedCert current{certOf(r).PEM, certOf(r).Fingerprint, 0};
  reports = 0;
  // Now every attempt is preceded by a report, so all of them lose. The count below equals the
  // number of tries, and neither the row count nor the node's fingerprint has changed.
  renewal_->before_commit = report;
  Reply lost = renew(current, key_);
  EXPECT_EQ(lost.status, 502);
  EXPECT_EQ(lost.body, "could not record renewal\n");
  EXPECT_EQ(reports, kRenewTries);
  EXPECT_EQ(renewals(), 1);
  EXPECT_EQ(node(node_id_).CertFP, current.Fingerprint);
}

TEST_F(RenewalTest, TheWindowEndsWithTheReplacedCertificate) {
  // 10 hours is less than the usual 48, so the window is cut to the expiry of the certificate
  // being replaced.
  const int64_t ends = now() + 10 * 3600;
  ASSERT_TRUE(conn().Exec(ctx_, Format("UPDATE nodes SET cert_expires = %d WHERE xid = %s", ends, Lit(node_id_))).ok());
  ASSERT_EQ(renew(presented_, key_).status, 200);
  EXPECT_EQ(Count("SELECT recover_until FROM node_cert_renewals"), ends);
}

TEST_F(RenewalTest, Refusals) {
  struct Case {
    std::string label, body;
    int status;
    std::string text;
  };
  // The cases fail one step further along each time: parsing, the size limit (70000 characters
  // against 65536 bytes), base64 decoding, and reading a signing request from text that decodes
  // well.
  const Case cases[] = {
      {"not JSON", "{", 400, "bad request\n"},
      {"over 64 KiB", "{\"csr_b64\":\"" + std::string(70000, 'A') + "\"}", 400, "bad request\n"},
      {"not base64", R"({"csr_b64":"%%"})", 400, "csr is required\n"},
      {"no request inside", nlohmann::json{{"csr_b64", Base64Encode("hello")}}.dump(), 400, "csr rejected\n"},
  };
  for (const Case& c : cases) {
    Reply r = renew(presented_, key_, c.body);
    EXPECT_EQ(r.status, c.status) << c.label;
    EXPECT_EQ(r.body, c.text) << c.label;
  }
  // A certificate of the root for a node that does not exist.
  AgentKey stranger = makeAgentKey();
  // The root signed this certificate, so the handshake succeeds and the refusal comes from the
  // node lookup.
  Reply unknown =
      renew(issue(stranger, "no-such-node"), stranger, nlohmann::json{{"csr_b64", stranger.csr_b64()}}.dump());
  EXPECT_EQ(unknown.status, 403);
  EXPECT_EQ(unknown.body, "unknown or revoked node\n");
  // Back to pending: the old certificate renews nothing.
  ASSERT_TRUE(fleet::NodeStore(*st_, {}).ReissueToken(ctx_, "hash", now() + 60, "alice", node(node_id_)).ok());
  // The certificate still passes TLS; it is the node's pending status that ends its use for
  // renewal.
  Reply revoked = renew(presented_, key_);
  EXPECT_EQ(revoked.status, 403);
  EXPECT_EQ(revoked.body, "unknown or revoked node\n");
  EXPECT_EQ(renewals(), 0);

  // Without TLS there is no certificate at all.
  http::ServerOptions plain;
  // Over plain HTTP the request has no peer certificate, and the handler answers 401 before it
  // looks up a node or reads the body.
  plain.handler = [this](http::ResponseWriter& w, http::Request& r) { renewal_->Serve(w, r); };
  http::testing::RunningServer bare(plain);
  Result<http::ClientResponse> none = client_.Post(ctx_, bare.url("/agent/renew"), "application/json", "{}");
  ASSERT_TRUE(none.ok());
  EXPECT_EQ(none->status, 401);
  EXPECT_EQ(none->body, "no client certificate\n");
}

}  // namespace
}  // namespace quarnel::enroll
