// Bootstrap handles: minting, every refusal, the expiry second, fresh
// tokens per fetch and the one key that two first uses share.
#include <thread>

#include "base/openssl.h"
#include "commands/store.h"
#include "dovrin-db-clients/literal.h"
#include "enroll/install_script.h"
#include "enroll/store.h"
#include "enroll/testing_enroll.h"

namespace quarnel::enroll {
namespace {

using dovrindb::Lit;

// Mints handles directly on the server object and fetches them through the HTTP route, so both
// halves of the handle's life are exercised against one store and one clock.
class BootstrapTest : public EnrollServerTest {
 protected:
  std::string mint(const std::string& node_id, std::chrono::seconds life = std::chrono::minutes(45)) {
    Result<std::string> h = enroll_->MintBootstrapHandle(ctx_, node_id, life);
    EXPECT_TRUE(h.ok()) << h.error().message();
    return h.value_or("");
  }
  // The token of the install address a bootstrap reply fetches.
  static std::string tokenOf(const Reply& r) {
    // FetchAndRun puts the address in single quotes, so the token runs from the end of this marker
    // to the next quote.
    const std::string marker = "/bootstrap/install/";
    size_t at = r.body.find(marker);
    if (at == std::string::npos) return "";
    at += marker.size();
    return r.body.substr(at, r.body.find('\'', at) - at);
  }
  // Returns the hex text as GetSetting opens it, which differs from the raw column that the
  // sealing test reads.
  std::string key() {
    Result<store::Setting> s = store::GetSetting(*st_, ctx_, "bootstrap_hmac_key");
    EXPECT_TRUE(s.ok());
    return s.ok() ? s->value : "";
  }
};

// One handle is fetched twice. Each fetch has to arm a different token and disarm the one before
// it, including the token the node was created with.
TEST_F(BootstrapTest, AValidHandleArmsAFreshTokenEachFetch) {
  Pending p = pendingNode("edge-1");
  // A command queued before the fetch shows that reissuing the token also cancels the node's
  // waiting commands, with "bootstrap" as the actor.
  auto cmd = commands::CommandStore(*st_).CreateCommand(ctx_, p.node.ID, p.node.Name, "restart", 0, "", "", "alice");
  ASSERT_TRUE(cmd.ok());
  const std::string handle = mint(p.node.ID);
  // The public address is given with a trailing slash here; PublicBase drops it, so the path does
  // not start with two slashes.
  EXPECT_EQ(enroll_->BootstrapCommand(handle), BootstrapCommand("https://console.example/", handle));

  Reply first = call("GET", "/bootstrap/node/" + handle);
  ASSERT_EQ(first.status, 200) << first.body;
  EXPECT_EQ(first.header.Get("Content-Type"), "text/x-shellscript");
  EXPECT_EQ(first.header.Get("Cache-Control"), "no-store");
  EXPECT_TRUE(first.body.starts_with("#!/bin/sh\nset -eu\n")) << first.body;
  const std::string token1 = tokenOf(first);
  EXPECT_EQ(first.body, "#!/bin/sh\n" + FetchAndRun("https://console.example/bootstrap/install/" + token1));
  EXPECT_EQ(token1.size(), 48u);
  EXPECT_EQ(Column("SELECT status FROM node_commands"), std::vector<std::string>{"canceled"});
  EXPECT_EQ(Column("SELECT actor FROM events WHERE event_type = 'command.canceled'"),
            std::vector<std::string>{"bootstrap"});
  EXPECT_EQ(Column("SELECT actor FROM events WHERE event_type = 'node.reissued'"),
            std::vector<std::string>{"bootstrap"});
  // The armed token lives 30 minutes from the fetch, whatever is left of the handle's own 45.
  EXPECT_EQ(node(p.node.ID).EnrollExpires, now() + 30 * 60);

  Reply second = call("GET", "/bootstrap/node/" + handle);
  ASSERT_EQ(second.status, 200);
  const std::string token2 = tokenOf(second);
  EXPECT_NE(token2, token1);
  EXPECT_EQ(call("GET", "/bootstrap/install/" + token1).status, 404) << "the earlier token stopped working";
  EXPECT_EQ(call("GET", "/bootstrap/install/" + token2).status, 200);
  EXPECT_EQ(call("GET", "/bootstrap/install/" + p.token).status, 404);
}

// The first seven cases fail on the handle's shape or signature. The last two carry a good
// signature and fail on the node, and their shared reply does not tell an enrolled node from an
// unknown one.
TEST_F(BootstrapTest, Refusals) {
  Pending p = pendingNode("edge-1");
  Pending enrolled = pendingNode("edge-2");
  ASSERT_TRUE(enroll::EnrollmentStore(*st_).markEnrolled(ctx_, "fp", now() + 3600, "d", enrolled.node, {}).ok());
  const std::string handle = mint(p.node.ID);
  const std::string k = key();
  // 32 key bytes are stored as 64 hex characters.
  ASSERT_EQ(k.size(), 64u);
  const std::string text = *Base64URLDecode(handle);
  // Cuts out the middle part: for "ab.123.ff" the last dot is at 6, so the cut starts at 3 and
  // takes 6 - 2 - 1 = 3 characters, "123".
  const std::string expiry = text.substr(p.node.ID.size() + 1, text.rfind('.') - p.node.ID.size() - 1);
  // Builds a handle in the layout of MintBootstrapHandle, but takes the expiry as text, so that a
  // form such as "+5" can be signed exactly as written.
  auto sign = [](const std::string& key_hex, const std::string& id, const std::string& exp) {
    return Base64URLEncode(id + "." + exp + "." + HexEncode(ossl::HmacSha256(*HexDecode(key_hex), id + "." + exp)));
  };
  struct Case {
    std::string label, bid;
    std::string text;
  };
  const std::string malformed = "# bootstrap handle is malformed\n";
  const std::string invalid = "# bootstrap handle is not valid\n";
  const Case cases[] = {
      {"not base64url", "a+b", malformed},
      {"two parts", Base64URLEncode(p.node.ID + "." + expiry), malformed},
      {"four parts", Base64URLEncode(text + ".x"), malformed},
      {"altered node id", Base64URLEncode(enrolled.node.ID + text.substr(p.node.ID.size())), invalid},
      {"another installation's key", sign(std::string(64, '1'), p.node.ID, expiry), invalid},
      {"expiry not in plain form", sign(k, p.node.ID, "+" + expiry), invalid},
      {"truncated signature", Base64URLEncode(text.substr(0, text.size() - 1)), invalid},
      {"node not pending", sign(k, enrolled.node.ID, expiry), "# this node is not waiting for enrollment\n"},
      {"no such node", sign(k, "missing", expiry), "# this node is not waiting for enrollment\n"},
  };
  for (const Case& c : cases) {
    Reply r = call("GET", "/bootstrap/node/" + c.bid);
    EXPECT_EQ(r.status, 404) << c.label;
    EXPECT_EQ(r.body, c.text) << c.label;
    EXPECT_EQ(r.header.Get("Content-Type"), "text/plain; charset=utf-8") << c.label;
  }
  // No refusal may arm a token: there is no reissue event and the node keeps the hash it started
  // with.
  EXPECT_EQ(Count("SELECT count(*) FROM events WHERE event_type = 'node.reissued'"), 0);
  EXPECT_EQ(node(p.node.ID).EnrollTokenHash, p.node.EnrollTokenHash);
}

TEST_F(BootstrapTest, AcceptedDuringItsExpirySecondAndRefusedAfter) {
  // Dropping the fraction of the second makes the millisecond steps below land exactly on the
  // boundary.
  clock_.Set(now() * 1000);  // the start of a second
  Pending p = pendingNode("edge-1");
  const std::string handle = mint(p.node.ID, std::chrono::seconds(60));
  // With minting at second T the expiry is T+60. After 60,999 ms the clock still reads T+60, which
  // is accepted; one millisecond more makes it T+61.
  clock_.Advance(std::chrono::milliseconds(60'999));
  EXPECT_EQ(call("GET", "/bootstrap/node/" + handle).status, 200);
  clock_.Advance(std::chrono::milliseconds(1));
  Reply late = call("GET", "/bootstrap/node/" + handle);
  EXPECT_EQ(late.status, 404);
  EXPECT_EQ(late.body,
            "# bootstrap handle has expired \u2014 recreate the server or run the install command by hand\n");
}

// Either thread may be the one that creates the key. If each had signed with its own fresh bytes,
// one of the two handles would fail against the stored key below.
TEST_F(BootstrapTest, TheKeyIsMadeOnceSealedAndSharedByTwoFirstUses) {
  Pending p = pendingNode("edge-1");
  std::string a, b;
  std::thread other([&] { b = mint(p.node.ID); });
  a = mint(p.node.ID);
  other.join();
  const std::string k = key();
  EXPECT_EQ(Count("SELECT count(*) FROM settings WHERE skey = 'bootstrap_hmac_key'"), 1);
  EXPECT_EQ(call("GET", "/bootstrap/node/" + a).status, 200);
  EXPECT_EQ(call("GET", "/bootstrap/node/" + b).status, 200);
  EXPECT_EQ(key(), k) << "never replaced";
  std::vector<std::string> raw = Column("SELECT sval FROM settings WHERE skey = 'bootstrap_hmac_key'");
  ASSERT_EQ(raw.size(), 1u);
  // The raw column must not contain the hex text that key() returned for the same row.
  EXPECT_EQ(raw[0].find(k), std::string::npos) << "stored in the clear";
}

TEST_F(BootstrapTest, AnEmptyStoredKeyIsReplacedAndAFailedReadMakesNone) {
  Pending p = pendingNode("edge-1");
  // The row exists but holds nothing, so bootstrapKey has to look at the value as well as at
  // whether the setting was found.
  ASSERT_TRUE(conn().Exec(ctx_, "INSERT INTO settings (skey, sval) VALUES ('bootstrap_hmac_key', '')").ok());
  ASSERT_FALSE(mint(p.node.ID).empty());
  EXPECT_EQ(key().size(), 64u);

  // A value this engine cannot open is an error, never a reason for a new key.
  sealed::Key other = sealed::Key::FromBytes(std::string(32, 'o'));
  // This store is opened with a different sealing key, so the read inside bootstrapKey fails and
  // minting must return that error.
  std::unique_ptr<store::Store> foreign = OpenStore(1, {clock_, &other});
  ASSERT_NE(foreign, nullptr);
  Server foreign_enroll(*foreign, Settings{root_, public_url_, control_urls_, "test", agents_.path()}, clock_, random_);
  Result<std::string> h = foreign_enroll.MintBootstrapHandle(ctx_, p.node.ID, std::chrono::minutes(1));
  EXPECT_FALSE(h.ok());
  // Still readable through the first store, so the failed attempt did not overwrite the row.
  EXPECT_EQ(key().size(), 64u);
}

}  // namespace
}  // namespace quarnel::enroll
