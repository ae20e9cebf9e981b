// POST /bootstrap/enroll over a real database: first enrolment, recovery of
// a lost reply, refusals, and two racing requests of one agent.
#include <thread>

#include "dovrin-db-clients/literal.h"
#include "enroll/store.h"
#include "enroll/testing_enroll.h"
#include "fleet/nodes_store.h"

namespace quarnel::enroll {
namespace {

using dovrindb::Lit;

// Drives the enrolment route with real key pairs and signing requests, then compares the reply
// with the node row, the enrolment rows and the events.
class EnrollTest : public EnrollServerTest {
 protected:
  // The device fingerprint defaults to one fixed value, so repeated calls differ in nothing but
  // what a test changes on purpose.
  Reply enroll(const std::string& node_id, const std::string& token, const std::string& csr_b64,
               const std::string& device_fp = "dev-1") {
    nlohmann::json body = {{"node_id", node_id}, {"token", token}, {"csr_b64", csr_b64}, {"device_fp", device_fp}};
    return call("POST", "/bootstrap/enroll", body.dump());
  }
  // Rows written anywhere in the enrolment's tables.
  int64_t writes() {
    // A first enrolment adds one row to each of the two counts, so the sum goes from 0 to 2; a
    // recovery or a refusal must leave it unchanged.
    return Count("SELECT count(*) FROM node_enrollments") +
           Count("SELECT count(*) FROM events WHERE event_type = 'node.enrolled'");
  }
  // Yields an empty string when the member is absent or is not base64, so a refused reply gives no
  // certificate instead of throwing.
  static std::string certPEM(const Reply& r) {
    std::optional<std::string> pem = Base64Decode(r.json().value("agent_cert_b64", ""));
    return pem.value_or("");
  }
};

// Follows one token through its life: spent by the first request, answered again for the same key
// and device, refused for another key or device, and refused for everyone once the window has
// closed.
TEST_F(EnrollTest, FirstEnrolmentThenTheSameRequestRecoversUntilItsWindowCloses) {
  Pending p = pendingNode("edge-1");
  // The signing request names someone else on purpose; the issued subject is checked against the
  // node id below.
  AgentKey key = makeAgentKey("someone-else");
  // The blanks and the newline around the three values have to be trimmed, or the token would not
  // match and the stored fingerprint would not be "dev-1".
  Reply first = enroll(" " + p.node.ID + " ", " " + p.token + "\n", key.csr_b64(), " dev-1 ");
  ASSERT_EQ(first.status, 200) << first.body;
  EXPECT_EQ(first.header.Get("Cache-Control"), "no-store");
  EXPECT_EQ(first.header.Get("Content-Type"), "application/json");
  EXPECT_TRUE(first.body.ends_with("}\n"));
  const std::string pem = certPEM(first);
  Result<std::string> fp = ca::Fingerprint(pem);
  ASSERT_TRUE(fp.ok());
  EXPECT_EQ(Base64Decode(first.json()["ca_cert_b64"].get<std::string>()).value_or(""), root_.CertPEM);
  // 90 days after signing, to the second.
  EXPECT_EQ(first.json()["expires_at"], ExpiryText(now() + 90 * 24 * 3600));

  fleet::Node enrolled = node(p.node.ID);
  EXPECT_EQ(enrolled.Status, "enrolled");
  EXPECT_EQ(enrolled.CertFP, *fp);
  EXPECT_EQ(enrolled.DeviceFP, "dev-1");
  // The node's own token hash is cleared on enrolment, so a later request with that token can
  // succeed through recovery alone.
  EXPECT_EQ(enrolled.EnrollTokenHash, "");
  // The request's common name has no effect.
  ShellRun subject = runShell("printf '%s' \"$1\" | openssl x509 -noout -subject -nameopt RFC2253", {pem});
  EXPECT_EQ(subject.output, "subject=CN=" + p.node.ID + "\n");
  const int64_t after_first = writes();
  EXPECT_EQ(after_first, 2);

  clock_.Advance(std::chrono::minutes(29));
  Reply again = enroll(p.node.ID, p.token, key.csr_b64(), "dev-1");
  ASSERT_EQ(again.status, 200) << again.body;
  // An equal fingerprint means that the certificate already issued was handed out again, not a
  // second one signed for the same key.
  EXPECT_EQ(ca::Fingerprint(certPEM(again)).value_or(""), *fp);
  EXPECT_EQ(again.json()["expires_at"], first.json()["expires_at"]);
  EXPECT_EQ(writes(), after_first) << "a recovery writes nothing";

  Reply other_key = enroll(p.node.ID, p.token, makeAgentKey().csr_b64(), "dev-1");
  EXPECT_EQ(other_key.status, 401);
  EXPECT_EQ(other_key.json()["error"], "invalid or spent enroll token");
  Reply other_device = enroll(p.node.ID, p.token, key.csr_b64(), "dev-2");
  EXPECT_EQ(other_device.status, 401);

  // This brings the clock to 30 minutes after the first enrolment. Key, device and token are all
  // unchanged, so the closed window is the one reason left to refuse.
  clock_.Advance(std::chrono::minutes(1));
  Reply late = enroll(p.node.ID, p.token, key.csr_b64(), "dev-1");
  EXPECT_EQ(late.status, 401) << late.body;
  EXPECT_EQ(late.json()["error"], "invalid or spent enroll token");
  EXPECT_EQ(node(p.node.ID).CertFP, *fp);
}

// An empty fingerprint is a value to be matched like others, not a wildcard: a node enrolled
// without one does not recover for a request that names "dev-1".
TEST_F(EnrollTest, EmptyDeviceFingerprintIsKeptAndRecoveryNeedsItEmpty) {
  Pending p = pendingNode("edge-1");
  AgentKey key = makeAgentKey();
  ASSERT_EQ(enroll(p.node.ID, p.token, key.csr_b64(), "").status, 200);
  EXPECT_EQ(node(p.node.ID).DeviceFP, "");
  EXPECT_EQ(enroll(p.node.ID, p.token, key.csr_b64(), "").status, 200);
  EXPECT_EQ(enroll(p.node.ID, p.token, key.csr_b64(), "dev-1").status, 401);
}

// The cases cover each stage in turn: parsing the body, blank credentials, the shape of the
// signing request, the token lookup and the signing itself. The status and error text tell which
// stage refused.
TEST_F(EnrollTest, RefusalsWriteNothing) {
  Pending p = pendingNode("edge-1");
  Pending other = pendingNode("edge-2");
  Pending expired = pendingNode("edge-3", -1);
  AgentKey key = makeAgentKey();
  AgentKey der = makeAgentKey("agent", "DER");
  std::string wrong_type = key.csr_pem;
  // Turns both armour lines into "NEW CERTIFICATE REQUEST". After the insert the marker sits 4
  // further on and is 19 long, so searching from at + 24 passes it; a smaller step could find the
  // same marker again and never end.
  for (size_t at = wrong_type.find("CERTIFICATE REQUEST"); at != std::string::npos;
       at = wrong_type.find("CERTIFICATE REQUEST", at + 24)) {
    wrong_type.insert(at, "NEW ");
  }
  struct Case {
    std::string label, body;
    int status;
    std::string error;
  };
  auto body = [](const std::string& id, const std::string& token, const std::string& csr) {
    return nlohmann::json{{"node_id", id}, {"token", token}, {"csr_b64", csr}, {"device_fp", "d"}}.dump();
  };
  // The oversized body is otherwise a valid request: a padding member of 70,000 characters is put
  // in after the opening brace, so its size alone must cause the refusal.
  const Case cases[] = {
      {"not JSON", "{", 400, "bad request"},
      {"a member of another type", R"({"node_id": 5, "token": "t", "csr_b64": ""})", 400, "bad request"},
      {"over 64 KiB", body(p.node.ID, p.token, key.csr_b64()).insert(1, "\"pad\":\"" + std::string(70000, 'x') + "\","),
       400, "bad request"},
      {"blank node id", body("  ", p.token, key.csr_b64()), 401, "invalid enrollment credentials"},
      {"blank token", body(p.node.ID, " ", key.csr_b64()), 401, "invalid enrollment credentials"},
      {"not base64", body(p.node.ID, p.token, "%%%"), 400, "invalid CSR"},
      {"DER without armour", body(p.node.ID, p.token, der.csr_b64()), 400, "invalid CSR"},
      {"another node's id", body(other.node.ID, p.token, key.csr_b64()), 401, "invalid or spent enroll token"},
      {"unknown token", body(p.node.ID, std::string(48, 'a'), key.csr_b64()), 401, "invalid or spent enroll token"},
      {"expired token", body(expired.node.ID, expired.token, key.csr_b64()), 401, "invalid or spent enroll token"},
      {"request in another block type", body(p.node.ID, p.token, Base64Encode(wrong_type)), 400, "CSR rejected"},
  };
  for (const Case& c : cases) {
    Reply r = call("POST", "/bootstrap/enroll", c.body);
    EXPECT_EQ(r.status, c.status) << c.label << ": " << r.body;
    EXPECT_EQ(r.json().value("error", ""), c.error) << c.label;
    EXPECT_EQ(r.header.Get("Content-Type"), "application/json") << c.label;
  }
  // Checked after all the cases, so one stray write by any of them shows up here.
  EXPECT_EQ(writes(), 0);
  EXPECT_EQ(node(p.node.ID).Status, "pending");
  EXPECT_EQ(node(other.node.ID).Status, "pending");
}

// The node id, token and device are right and the key alone is new, which must not replace the
// certificate the first agent holds.
TEST_F(EnrollTest, ASpentTokenWithAnotherKeyLeavesTheNodeAsItIs) {
  Pending p = pendingNode("edge-1");
  ASSERT_EQ(enroll(p.node.ID, p.token, makeAgentKey().csr_b64()).status, 200);
  const fleet::Node before = node(p.node.ID);
  Reply second = enroll(p.node.ID, p.token, makeAgentKey().csr_b64());
  EXPECT_EQ(second.status, 401);
  EXPECT_EQ(second.json()["error"], "invalid or spent enroll token");
  const fleet::Node after = node(p.node.ID);
  EXPECT_EQ(after.CertFP, before.CertFP);
  // An unchanged revision shows that the refused request did not touch the node, even where the
  // certificate would look the same.
  EXPECT_EQ(after.Rev, before.Rev);
}

// Key and device stay the same and the clock does not move, so neither a mismatch nor a closed
// window explains the refusal: the reissue does.
TEST_F(EnrollTest, RecoveryAfterAReissueIsRefused) {
  Pending p = pendingNode("edge-1");
  AgentKey key = makeAgentKey();
  ASSERT_EQ(enroll(p.node.ID, p.token, key.csr_b64()).status, 200);
  // Reissued and enrolled again with another certificate: the first
  // hand-over no longer matches the node.
  Result<fleet::EnrollToken> t = fleet::GenerateEnrollToken();
  ASSERT_TRUE(t.ok());
  ASSERT_TRUE(fleet::NodeStore(*st_, {}).ReissueToken(ctx_, t->Hash, now() + 600, "alice", node(p.node.ID)).ok());
  ASSERT_EQ(enroll(p.node.ID, t->Token, key.csr_b64()).status, 200);
  Reply old = enroll(p.node.ID, p.token, key.csr_b64());
  EXPECT_EQ(old.status, 401) << old.body;
}

// Both requests carry the same key, as when an agent retries too early. Whichever loses the commit
// must get the winner's certificate through recovery instead of an error.
TEST_F(EnrollTest, TwoSimultaneousFirstEnrolmentsOfOneAgentGetOneCertificate) {
  // Several rounds give the two threads more chances to interleave differently. Each round uses
  // its own node, which is why the count below is limited to one node id.
  for (int round = 0; round < 3; ++round) {
    Pending p = pendingNode("edge-" + std::to_string(round));
    AgentKey key = makeAgentKey();
    Reply a, b;
    std::thread other([&] { b = enroll(p.node.ID, p.token, key.csr_b64()); });
    a = enroll(p.node.ID, p.token, key.csr_b64());
    // Joined before b is read, since the other thread writes it.
    other.join();
    ASSERT_EQ(a.status, 200) << a.body;
    ASSERT_EQ(b.status, 200) << b.body;
    EXPECT_EQ(certPEM(a), certPEM(b));
    EXPECT_EQ(ca::Fingerprint(certPEM(a)).value_or(""), node(p.node.ID).CertFP);
    EXPECT_EQ(Count("SELECT count(*) FROM node_enrollments WHERE node_id = " + Lit(p.node.ID)), 1);
  }
}

// Unlike two requests with one key, these cannot recover each other's certificate, so exactly one
// may succeed.
TEST_F(EnrollTest, RacingAgentsWithDifferentKeysLeaveOneWinner) {
  Pending p = pendingNode("edge-1");
  std::vector<AgentKey> keys;
  for (int i = 0; i < 4; ++i) keys.push_back(makeAgentKey());
  // Sized up front so that each thread writes its own element and the vector never moves while
  // they run.
  std::vector<Reply> replies(keys.size());
  std::vector<std::thread> threads;
  for (size_t i = 0; i < keys.size(); ++i) {
    // The index is captured by value because the loop goes on changing it while the threads run.
    threads.emplace_back([&, i] { replies[i] = enroll(p.node.ID, p.token, keys[i].csr_b64()); });
  }
  for (std::thread& t : threads) t.join();
  int winners = 0;
  for (const Reply& r : replies) {
    if (r.status == 200) {
      ++winners;
      // The certificate sent to the winner must be the one the node ended up with, not one signed
      // and then lost in the race.
      EXPECT_EQ(ca::Fingerprint(certPEM(r)).value_or(""), node(p.node.ID).CertFP);
      continue;
    }
    // A loser either saw the token spent or lost the commit itself.
    const std::string error = r.json().value("error", "");
    EXPECT_TRUE((r.status == 401 && error == "invalid or spent enroll token") ||
                (r.status == 409 && error == "enrollment completed with different credentials"))
        << r.status << " " << r.body;
  }
  EXPECT_EQ(winners, 1);
  EXPECT_EQ(Count("SELECT count(*) FROM node_enrollments"), 1);
}

// Calls the store directly, because over HTTP the order of the two commits could not be fixed.
TEST_F(EnrollTest, ALosingCommitIsARaceAndAnotherKeyRecoversNothing) {
  Pending p = pendingNode("edge-1");
  AgentKey winner = makeAgentKey();
  // The winner commits between the loser's token read and its commit: the
  // loser's commit sees a spent token and its recovery another key.
  Result<ca::SignedCert> cert =
      ca::SignCSR(root_.CertPEM, root_.KeyPEM, winner.csr_pem, p.node.ID, std::chrono::hours(24), now());
  ASSERT_TRUE(cert.ok());
  Result<std::string> hash = ca::CSRPublicKeyHash(winner.csr_pem);
  ASSERT_TRUE(hash.ok());
  ASSERT_TRUE(
      enroll::EnrollmentStore(*st_)
          .CommitNodeEnrollment(ctx_, p.node, *hash, "dev-1", {cert->CertPEM, cert->Fingerprint, cert->NotAfter})
          .ok());
  // p.node was read before the winner's commit and still describes a pending node, just as a
  // slower request would hold it.
  Error lost = enroll::EnrollmentStore(*st_).CommitNodeEnrollment(ctx_, p.node, "other-key", "dev-1",
                                                                  {cert->CertPEM, cert->Fingerprint, cert->NotAfter});
  EXPECT_TRUE(Is(lost, enroll::ErrEnrollmentRaced)) << lost.message();
  EXPECT_EQ(lost.message(), "store: enrollment raced \u2014 token already spent");
  // Node, token hash and device all match the winner's enrolment, so the key is the one thing that
  // can deny the recovery.
  Result<enroll::IssuedCert> denied = enroll::EnrollmentStore(*st_).RecoverNodeEnrollment(
      ctx_, p.node.ID, p.node.EnrollTokenHash, "other-key", "dev-1");
  EXPECT_TRUE(Is(denied.error(), enroll::ErrEnrollmentRecoveryDenied));
}

}  // namespace
}  // namespace quarnel::enroll
