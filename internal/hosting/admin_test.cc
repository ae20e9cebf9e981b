// Instance administrator credentials on a real, migrated database with the
// fake clock, a seeded random source and a scripted provisioner.
#include <nlohmann/json.hpp>

#include <mutex>

#include "base/encoding.h"
#include "base/log.h"
#include "base/openssl.h"
#include "base/strings.h"
#include "dovrin-db-clients/literal.h"
#include "hosting/admin.h"
#include "hosting/saga.h"
#include "hosting/testing_product.h"
#include "store/cells.h"
#include "store/errors.h"
#include "store/events.h"
#include "subscriptions/store.h"

namespace quarnel::hosting {
namespace {

using dovrindb::Lit;
using nlohmann::json;

// Hands out the given bytes, then fails.
class FixedRandom final : public RandomSource {
 public:
  explicit FixedRandom(std::string bytes) : bytes_(std::move(bytes)) {}
  Error Fill(std::span<uint8_t> out) override {
    // A request larger than what is left fails whole: nothing is written to out and no bytes are
    // used up.
    if (out.size() > bytes_.size()) return Error::New("random source exhausted");
    for (size_t i = 0; i < out.size(); ++i) out[i] = static_cast<uint8_t>(bytes_[i]);
    // Used bytes are removed, so the next call continues where this one stopped.
    bytes_.erase(0, out.size());
    return Error();
  }

 private:
  std::string bytes_;
};

// The result has the length of a; bytes of a beyond the end of b stay unchanged.
std::string xorBytes(std::string a, std::string_view b) {
  for (size_t i = 0; i < a.size() && i < b.size(); ++i) a[i] = static_cast<char>(a[i] ^ b[i]);
  return a;
}

// Checks the verifier from both sides of a published exchange: the server's signature must come
// out as printed there, and the client's printed proof must be accepted.
TEST(ScramVerifier, ReproducesTheExchangeOfRFC7677) {
  // RFC 7677, section 3: user "user", password "pencil".
  const std::string client_first_bare = "n=user,r=rOprNGfwEbeRWgbNEkqO";
  // The s= and i= fields must agree with the salt handed out below and with kScramIterations, or
  // none of the signatures would match.
  const std::string server_first =
      "r=rOprNGfwEbeRWgbNEkqO%hvYDpWUa2RaTCAfuxFIlj)hNlF$k0,s=W22ZaJ0SNY7soEsUEjb6gQ==,i=4096";
  const std::string client_final_bare = "c=biws,r=rOprNGfwEbeRWgbNEkqO%hvYDpWUa2RaTCAfuxFIlj)hNlF$k0";
  const std::string proof = *Base64Decode("dHzbZapWIk4jUhN+Ute9ytag9zjfMHgsqmmiz7AndVQ=");
  // SCRAM signs the three messages joined by commas, the last one without its proof.
  const std::string auth = client_first_bare + "," + server_first + "," + client_final_bare;

  // These are exactly 16 bytes, which is what one verifier draws.
  FixedRandom salt(*Base64Decode("W22ZaJ0SNY7soEsUEjb6gQ=="));
  Result<ScramVerifier> v = scramSHA256Verifier(salt, "pencil");
  ASSERT_TRUE(v.ok()) << v.error().message();
  EXPECT_EQ(v->Salt, "W22ZaJ0SNY7soEsUEjb6gQ==");
  EXPECT_EQ(v->Iterations, 4096);
  // 32 bytes of SHA-256 output take 44 characters in padded Base64.
  EXPECT_EQ(v->StoredKey.size(), 44u);
  // The server proves that it knows ServerKey by an HMAC over the same joined messages.
  EXPECT_EQ(Base64Encode(scramHMAC(*Base64Decode(v->ServerKey), auth)), "6rriTRBi23WpRR/wtup+mMhUZUn/dB5nLTJRsjl95G4=");
  // The server's check of the client's proof.
  const std::string stored_key = *Base64Decode(v->StoredKey);
  // The proof is the client key XORed with HMAC(StoredKey, auth). XORing with that HMAC again
  // gives the client key back, and its SHA-256 must equal StoredKey.
  const std::string client_key = xorBytes(proof, scramHMAC(stored_key, auth));
  EXPECT_EQ(ossl::Sha256(client_key), stored_key);
  // One more character in the signed text changes the HMAC, so the recovered key no longer hashes
  // to StoredKey.
  EXPECT_NE(ossl::Sha256(xorBytes(proof, scramHMAC(stored_key, auth + "x"))), stored_key);

  FakeRandom random(7);
  // Both verifiers draw from one random source in turn, so the same password gets two salts and
  // with them two different keys.
  Result<ScramVerifier> a = scramSHA256Verifier(random, "pencil");
  Result<ScramVerifier> b = scramSHA256Verifier(random, "pencil");
  ASSERT_TRUE(a.ok() && b.ok());
  EXPECT_NE(a->Salt, b->Salt);
  EXPECT_NE(a->StoredKey, b->StoredKey);
  // With no bytes to give, the source's own error has to come back instead of a verifier over an
  // unfilled salt.
  FixedRandom empty("");
  EXPECT_EQ(scramSHA256Verifier(empty, "pencil").error().message(), "random source exhausted");
}

// Adds to the product fixture a plan without resources, a provisioner that answers with one
// directory, and helpers for sagas over different stores. Tests change rows directly through
// exec() to reach states that would otherwise need a full provisioning run.
class AdminTest : public testing::ProductFixture {
 protected:
  void SetUp() override {
    ProductFixture::SetUp();
    if (HasFatalFailure()) return;
    // This plan has no resources, so a subscription to it has no hosted instance to set an
    // administrator for.
    hostedPlan("plan_plain", R"({"settings":{"billing_type":"paid"},"resources":[]})");
    providers_.Plan(kProvisioner,
                    R"([{"rtype":"directory","rkey":"app","spec":{"v":1,"path":"/srv/app","mode":"0755"}}])");
  }
  // A null st means the fixture's own store. Passing another one lets a test record or interrupt
  // what that saga sends while the fixture's store stays unaffected.
  std::unique_ptr<Saga> saga(store::Store* st = nullptr) {
    return std::make_unique<Saga>(st ? *st : *st_, &providers_, *tenants_, SagaSteps{}, nullptr, nullptr,
                                  SetupHooks{nullptr, nullptr, &random_});
  }
  std::unique_ptr<store::Store> hooked(std::function<void(std::string_view)> hook) {
    store::Store::Options o{clock_};
    // The hook sees each text before it is sent. Returning an empty Error lets the statement go
    // ahead, so the hook can watch or interleave work but not block it.
    o.before_send = [hook = std::move(hook)](std::string_view text) {
      hook(text);
      return Error();
    };
    return OpenStore(4, o);
  }
  // A running instance on the node, as provisioning leaves it.
  void running(const std::string& sub, const std::string& inst) {
    instance(inst, sub, "running", node_, "", "app.example.test");
    exec("UPDATE cloud_instances SET ip='10.0.0.5' WHERE inst_id=" + Lit(inst));
  }
  CloudShape shape() { return *cloudShapeOf(ctx_, *st_, "plan_shared", 1); }
  // Every text cell of every table.
  std::string everything() {
    std::string out;
    for (const std::string& table : Column("SHOW TABLES")) {
      const std::vector<std::string> columns = Column("SHOW COLUMNS FROM " + table);
      // A table without columns would give a SELECT with an empty list, which is not valid SQL.
      if (columns.empty()) continue;
      Result<dovrindb::ResultSet> rs = conn().Query(ctx_, Format("SELECT %s FROM %s", Join(columns, ", "), table));
      // ASSERT needs a function that returns void, so a failed query is reported with EXPECT and
      // its table skipped.
      EXPECT_TRUE(rs.ok()) << table << ": " << rs.error().message();
      if (!rs.ok()) continue;
      for (const dovrindb::Row& r : rs->Rows) {
        for (const auto& cell : r) out += store::cellText(cell) + "\n";
      }
    }
    return out;
  }

  FakeRandom random_{106};
};

// Each case sets up one subscription, with an instance if inst_status is given, and calls
// SetCloudAdmin once. A case with an error must leave no credential, no event and the instance's
// status as it was; one without must store the name in want_user.
TEST_F(AdminTest, TheRulesOfNamesPasswordsAndWhereTheCredentialMayGo) {
  struct Case {
    std::string name;
    std::string sub_status, inst_status, setup_mode;  // inst_status "": no instance
    std::string user, password;
    Error want;  // none: stored
    std::string want_user;
    bool delivered = false;
  };
  // Three characters but 9 bytes in UTF-8, so the 8-byte minimum is met.
  const std::string three_byte = "\u20ac\u20ac\u20ac";
  // clang-format off
  const Case cases[] = {
      {"blank user", "active", "", "", "  ", "12345678", Error(), "admin"},
      {"trimmed user", "active", "", "", " root\t", "12345678", Error(), "root"},
      {"inner space", "active", "", "", "a b", "12345678", ErrAdminUser, ""},
      {"quote", "active", "", "", "a\"b", "12345678", ErrAdminUser, ""},
      {"single quote", "active", "", "", "a'b", "12345678", ErrAdminUser, ""},
      {"backslash", "active", "", "", "a\\b", "12345678", ErrAdminUser, ""},
      {"121 bytes", "active", "", "", std::string(121, 'u'), "12345678", ErrAdminUser, ""},
      {"120 bytes", "active", "", "", std::string(120, 'u'), "12345678", Error(), std::string(120, 'u')},
      {"7 bytes", "active", "", "", "root", "1234567", ErrAdminPassword, ""},
      {"three 3-byte characters", "active", "", "", "root", three_byte, Error(), "root"},
      {"no instance yet", "signup", "", "", "root", "12345678", Error(), "root"},
      {"running", "active", "running", "verifier", "root", "12345678", Error(), "root", true},
      {"provisioning", "active", "provisioning", "verifier", "root", "12345678", store::ErrInvoiceStatus, ""},
      {"suspended", "suspended", "running", "verifier", "root", "12345678", store::ErrInvoiceStatus, ""},
      {"terminated", "terminated", "running", "verifier", "root", "12345678",
       subscriptions::ErrSubscriptionTerminated, ""},
      {"claim product", "active", "running", "claim", "root", "12345678", ErrAdminFromSetupLink, ""},
  };
  // clang-format on
  int n = 0;
  for (const Case& c : cases) {
    // The first case gets sub_1 and ins_1, the next sub_2 and ins_2. Cases share one database, so
    // the checks below filter by these names.
    const std::string sub = Format("sub_%d", ++n), ins = Format("ins_%d", n);
    subscription(sub, c.sub_status, "plan_shared");
    if (!c.inst_status.empty()) {
      running(sub, ins);
      // running() creates the instance as running, and the status under test then replaces that.
      exec(Format("UPDATE cloud_instances SET status=%s WHERE inst_id=%s", Lit(c.inst_status), Lit(ins)));
      ASSERT_FALSE(HostingStore(*st_).putInstanceSetup(
          ctx_, ins, SetupDecl{c.setup_mode, c.setup_mode == "claim" ? "https://app.example.test/setup" : ""}));
    }
    // plans() counts over the whole test, so each case compares against the count before its own
    // call.
    const size_t planned = plans();
    Result<bool> set = saga()->SetCloudAdmin(ctx_, sub, c.user, c.password, "alice");
    ASSERT_EQ(set.error().message(), c.want.message()) << c.name;
    EXPECT_TRUE(!c.want || Is(set.error(), c.want)) << c.name;
    Result<CloudAdmin> admin = HostingStore(*st_).CloudAdmin(ctx_, sub);
    ASSERT_TRUE(admin.ok()) << c.name;
    EXPECT_EQ(admin->Set, !c.want) << c.name;
    // The event shares the credential's batch, so there is one when the credential was stored and
    // none after a refusal.
    EXPECT_EQ(Count("SELECT count(*) FROM events WHERE event_type='instance.admin_set' AND aggregate_id=" + Lit(sub)),
              c.want ? 0 : 1)
        << c.name;
    if (c.want) {
      // With no row stored the name still reads "admin", so Set is what tells a default from a
      // stored "admin".
      EXPECT_EQ(admin->User, "admin") << c.name << ": nothing stored";
      if (!c.inst_status.empty()) {
        EXPECT_EQ(inst(sub).Status, c.inst_status) << c.name;
      }
      continue;
    }
    EXPECT_EQ(admin->User, c.want_user) << c.name;
    EXPECT_EQ(*set, c.delivered) << c.name;
    // Only the case with a running instance plans at once; the other stored credentials wait for
    // an instance and leave the count alone.
    EXPECT_EQ(plans() - planned, c.delivered ? 1u : 0u) << c.name;
    if (c.delivered) {
      CloudInstance after = inst(sub);
      // The instance stays in provisioning after the call, since the new plan is written but not
      // yet carried out.
      EXPECT_EQ(after.Status, "provisioning") << c.name;
      EXPECT_EQ(after.Message, "Applying admin credentials") << c.name;
      EXPECT_EQ(lastInput()["initial_admin"]["user"], c.want_user) << c.name;
      EXPECT_EQ(Count("SELECT delivered FROM cloud_admins WHERE sub_id=" + Lit(sub)), 1) << c.name;
      // A delivered credential is not planned again.
      exec("UPDATE cloud_instances SET status='running' WHERE inst_id=" + Lit(ins));
      // With the status back at running, redeliver would accept the instance, so a false here can
      // come only from the delivered flag.
      Result<bool> again = saga()->reconcileCloudAdmin(ctx_, inst(sub), shape());
      ASSERT_TRUE(again.ok()) << again.error().message();
      EXPECT_FALSE(*again) << c.name;
      EXPECT_EQ(plans() - planned, 1u) << c.name;
    }
  }

  Result<bool> missing = saga()->SetCloudAdmin(ctx_, "sub_missing", "root", "12345678", "alice");
  EXPECT_TRUE(Is(missing.error(), store::ErrNoSuchSubscription)) << missing.error().message();
  subscription("sub_plain", "active", "plan_plain");
  // The subscription exists and is active; it is the plan that offers nothing hosted.
  Result<bool> plain = saga()->SetCloudAdmin(ctx_, "sub_plain", "root", "12345678", "alice");
  EXPECT_TRUE(Is(plain.error(), store::ErrNoHostedInstance)) << plain.error().message();
}

// Replaces the credential between the making of a plan and its commit. The first attempt must lose
// as a whole, and the next must plan with the newer credential.
TEST_F(AdminTest, ACredentialReplacedWhileItsPredecessorIsPlannedGoesOutNext) {
  subscription("sub_1", "active", "plan_shared");
  running("sub_1", "ins_1");
  // Calling putCloudAdmin directly leaves the instance running and the credential undelivered, as
  // SetCloudAdmin would not.
  ASSERT_FALSE(saga()->putCloudAdmin(ctx_, "sub_1", "first", "first-password", "alice", {}));
  // The second writer needs its own store because it runs inside the send hook of the first one.
  std::unique_ptr<store::Store> other = OpenStore();
  std::unique_ptr<Saga> other_saga = saga(other.get());
  // The hook fires just before the first batch goes out. By then the row has been read and the
  // plan made, so the new credential raises x_rev under a batch that still names the old one.
  std::unique_ptr<store::Store> racing = hooked(quarnel::testing::AtFirstBatch(
      [&] { ASSERT_FALSE(other_saga->putCloudAdmin(ctx_, "sub_1", "second", "second-password", "bob", {})); }));
  Result<bool> lost = saga(racing.get())->reconcileCloudAdmin(ctx_, inst(), shape());
  EXPECT_TRUE(store::lostRace(lost.error())) << lost.error().message();
  // The provisioner was asked with the old name, which shows that the race came after planning and
  // not before it.
  EXPECT_EQ(lastInput()["initial_admin"]["user"], "first");
  EXPECT_EQ(inst().Status, "running") << "nothing of the lost batch is kept";
  // The count also covers the replacement: it must not be marked delivered by a plan made for its
  // predecessor.
  EXPECT_EQ(Count("SELECT delivered FROM cloud_admins"), 0);

  Result<bool> next = saga()->reconcileCloudAdmin(ctx_, inst(), shape());
  ASSERT_TRUE(next.ok()) << next.error().message();
  EXPECT_TRUE(*next);
  Result<CloudAdmin> stored = HostingStore(*st_).CloudAdmin(ctx_, "sub_1");
  ASSERT_TRUE(stored.ok());
  EXPECT_EQ(lastInput()["initial_admin"]["user"], "second");
  // Comparing the key as well as the name shows that the verifier sent belongs to the second
  // password.
  EXPECT_EQ(lastInput()["initial_admin"]["scram"]["stored_key"], stored->Verifier.StoredKey);
  EXPECT_EQ(Count("SELECT delivered FROM cloud_admins"), 1);
}

// Follows one password from a signup without an instance to the first plan, then searches the
// database, the log and an error message for it.
TEST_F(AdminTest, ASignupCredentialReachesTheNextPlanAndThePasswordNoRecord) {
  const std::string password = "correct-horse-battery";
  subscription("sub_1", "active", "plan_shared");
  std::vector<std::string> lines;
  std::mutex lines_mu;
  std::shared_ptr<const log::Logger> before = log::Default();
  // The default logger is shared by the whole process. It is put back before the first ASSERT,
  // because a failed ASSERT returns at once and would leave a logger writing to lines and lines_mu
  // after they are gone.
  log::SetDefault(
      std::make_shared<log::Logger>(std::make_shared<log::TextHandler>(log::Level::kDebug, [&](std::string_view line) {
        // Log lines may come from more than one thread, so the list is guarded.
        std::lock_guard<std::mutex> lock(lines_mu);
        lines.emplace_back(line);
      })));
  std::unique_ptr<Saga> s = saga();
  HostedInstances& hosted = *s;
  // There is no instance yet, and the empty user name must be stored as "admin".
  Error put = hosted.putCloudAdmin(ctx_, "sub_1", "", password, "signup:a@example.test", {});
  running("sub_1", "ins_1");
  Result<bool> delivered = s->reconcileCloudAdmin(ctx_, inst(), shape());
  // A refused call carries the password too, so its log output and its message are part of the
  // search below.
  Error refused = hosted.putCloudAdmin(ctx_, "sub_1", "a b", password, "signup:a@example.test", {});
  log::SetDefault(before);
  ASSERT_FALSE(put) << put.message();
  ASSERT_TRUE(delivered.ok() && *delivered) << delivered.error().message();
  EXPECT_TRUE(Is(refused, store::ErrInvalidPlanSpec));

  Result<CloudAdmin> stored = HostingStore(*st_).CloudAdmin(ctx_, "sub_1");
  ASSERT_TRUE(stored.ok() && stored->Set);
  json want_scram{{"salt", stored->Verifier.Salt},
                  {"iterations", 4096},
                  {"stored_key", stored->Verifier.StoredKey},
                  {"server_key", stored->Verifier.ServerKey}};
  // Whole objects are compared, so an additional field in the plan's input, such as the password,
  // would fail here.
  EXPECT_EQ(lastInput()["initial_admin"], (json{{"user", "admin"}, {"scram", want_scram}}));
  EXPECT_EQ(Column("SELECT actor FROM events WHERE event_type='instance.admin_set'"),
            std::vector<std::string>{"signup:a@example.test"});
  EXPECT_EQ(Column("SELECT org_id FROM events WHERE event_type='instance.admin_set'"), std::vector<std::string>{kOrg});

  const std::string seen = everything() + Join(lines, "\n") + refused.message();
  EXPECT_EQ(seen.find(password), std::string::npos);
  // The 21 bytes of this password encode to 28 characters without padding, so the search also
  // finds it at the start of a longer Base64 value.
  EXPECT_EQ(seen.find(Base64Encode(password)), std::string::npos);
}

// Reads the view in four states: no credential, a stored one, no instance at all, and a verifier
// that cannot be parsed.
TEST_F(AdminTest, TheInstanceViewShowsTheAdministratorAndDropRemovesIt) {
  subscription("sub_1", "active", "plan_shared");
  running("sub_1", "ins_1");
  HostingStore hosting(*st_);
  Result<std::optional<CloudInstanceView>> view = hosting.CloudInstanceWithAdmin(ctx_, "sub_1");
  ASSERT_TRUE(view.ok() && *view);
  // The engine's encoder writes the view and the other JSON library reads it back, so the field
  // names checked are those a client sees.
  json shown = json::parse(quarnel::json::Encode(**view));
  EXPECT_EQ(shown["inst_id"], "ins_1");
  EXPECT_EQ(shown["admin_user"], "admin");
  EXPECT_EQ(shown["admin_set"], false);
  // running() stores no setup declaration, and the field is then left out instead of being null.
  EXPECT_FALSE(shown.contains("setup"));

  ASSERT_FALSE(saga()->putCloudAdmin(ctx_, "sub_1", "root", "12345678", "alice", {}));
  view = hosting.CloudInstanceWithAdmin(ctx_, "sub_1");
  ASSERT_TRUE(view.ok() && *view);
  EXPECT_EQ((*view)->AdminUser, "root");
  EXPECT_TRUE((*view)->AdminSet);
  Result<std::optional<CloudInstanceView>> none = hosting.CloudInstanceWithAdmin(ctx_, "sub_2");
  ASSERT_TRUE(none.ok());
  // A subscription without an instance is a success with an empty value, not an error.
  EXPECT_FALSE(*none);

  exec("UPDATE cloud_admins SET scram='not json'");
  view = hosting.CloudInstanceWithAdmin(ctx_, "sub_1");
  // A damaged verifier must fail the read and name the table and subscription, not pass for "no
  // credential".
  EXPECT_TRUE(view.error().message().starts_with("cloud_admins sub_1: ")) << view.error().message();

  ASSERT_FALSE(hosting.dropCloudAdmin(ctx_, "sub_1"));
  ASSERT_FALSE(hosting.dropCloudAdmin(ctx_, "sub_1")) << "no row is success";
  EXPECT_EQ(Count("SELECT count(*) FROM cloud_admins"), 0);
}

}  // namespace
}  // namespace quarnel::hosting

namespace quarnel::hosting {
namespace {

// Two running instances are alike except that the first has a credential waiting. The sweep must
// deliver that one and must not send a statement for the second one's credential or claim.
TEST_F(AdminTest, ASweepDeliversWhatWaitsAndReadsNothingOfItsOwnForTheRest) {
  for (const char* n : {"1", "2"}) {
    const std::string sub = std::string("sub_") + n, ins = std::string("ins_") + n;
    subscription(sub, "active", "plan_shared");
    running(sub, ins);
    ASSERT_FALSE(HostingStore(*st_).putInstanceSetup(ctx_, ins, SetupDecl{"verifier", ""}));
  }
  ASSERT_FALSE(saga()->putCloudAdmin(ctx_, "sub_1", "root", "12345678", "alice", {}));
  std::vector<std::string> sent;
  // The store notes the texts it sends, so the test can check the reads as well as their results.
  std::unique_ptr<store::Store> recording = RecordingStore(&sent);
  Saga::SweepOutcome pass = saga(recording.get())->SweepCloud(ctx_);
  ASSERT_FALSE(pass.Err) << pass.Err.message();
  EXPECT_EQ(inst("sub_1").Status, "provisioning");
  EXPECT_EQ(Count("SELECT delivered FROM cloud_admins"), 1);
  EXPECT_EQ(inst("sub_2").Status, "running");
  for (const std::string& s : sent) {
    // The quotes make this match the whole literal, not a longer name such as sub_20. A read of
    // waiting credentials that covers many subscriptions at once does not name sub_2 and is
    // allowed.
    const bool own_read = s.find("'sub_2'") != std::string::npos && (s.find("cloud_admins") != std::string::npos ||
                                                                     s.find("cloud_setup_claims") != std::string::npos);
    EXPECT_FALSE(own_read) << s;
    // This is stricter than the check above: no statement may name the idle instance, whichever
    // table it concerns.
    EXPECT_EQ(s.find("'ins_2'"), std::string::npos) << s;
  }
}

}  // namespace
}  // namespace quarnel::hosting
