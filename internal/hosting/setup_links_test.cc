// Setup links on a real, migrated database with the fake clock, a seeded
// random source, a scripted provisioner, a recording notifier and the
// engine's fetch against a loopback HTTPS health address.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <mutex>

#include "base/openssl.h"
#include "base/strings.h"
#include "dovrin-db-clients/literal.h"
#include "hosting/saga.h"
#include "hosting/setup_fetch.h"
#include "hosting/testing_product.h"
#include "http/testing_server.h"
#include "http/testing_tls.h"
#include "store/errors.h"
#include "store/events.h"
#include "subscriptions/store.h"

namespace quarnel::hosting {
namespace {

using dovrindb::Lit;
using nlohmann::json;

// Has to be the same in the certificate, the instance row and the declared url. It needs no DNS
// entry, since the fetch resolves it to the row's address itself.
constexpr const char* kHost = "shop.example.test";

// Stands in for whoever passes the link on. What it answers ends up in the claim's sent_to; with
// an empty answer IssueSetupLink would skip that second write.
class RecordingNotifier final : public SetupNotifier {
 public:
  std::string SetupLinkIssued(const Context&, std::string_view sub_id, std::string_view link,
                              int64_t expires_ms) override {
    std::lock_guard<std::mutex> lock(mu);
    calls.push_back({std::string(sub_id), std::string(link), expires_ms});
    return answer;
  }
  struct Call {
    std::string sub_id, link;
    int64_t expires = 0;
  };
  std::mutex mu;
  std::vector<Call> calls;
  std::string answer = "owner@example.test";
};

// The instance's health address: answers what the test scripts and keeps
// what it was asked.
class HealthServer {
 public:
  explicit HealthServer(const http::testing::TestCA& ca) {
    http::testing::LeafOptions leaf;
    leaf.common_name = kHost;
    leaf.dns_names = {kHost};
    // The address is in the certificate next to the name because one test fetches by literal
    // address, and the TLS check then compares against that.
    leaf.ip_addresses = {"127.0.0.1"};
    Result<http::testing::KeyPair> pair = ca.Issue(leaf);
    EXPECT_TRUE(pair.ok());
    Result<http::Certificate> cert = http::LoadCertificate(pair->cert_pem, pair->key_pem);
    EXPECT_TRUE(cert.ok());
    auto tls = std::make_shared<http::ServerTLS>();
    tls->certificate = *cert;
    http::ServerOptions o;
    o.tls = tls;
    o.handler = [this](http::ResponseWriter& w, http::Request& r) {
      std::lock_guard<std::mutex> lock(mu_);
      // Recorded before the redirect is chosen, so a followed redirect would show up as a second
      // entry. An entry is the target with its query, a space, and the Host header with its port.
      asked_.push_back(std::string(r.Target()) + " " + std::string(r.Host()));
      // A redirect leads to the answer, which only following it would read.
      if (!location_.empty() && r.Path() == "/healthz") {
        w.Header().Set("Location", location_);
        w.WriteHeader(302);
        return;
      }
      (void)w.Write(body_);
    };
    server_ = std::make_unique<http::testing::RunningServer>(std::move(o));
  }
  std::string port() const { return server_->addr().substr(server_->addr().rfind(':') + 1); }
  // Leaving location out also clears a redirect set by an earlier call.
  void answer(std::string body, std::string location = "") {
    std::lock_guard<std::mutex> lock(mu_);
    body_ = std::move(body);
    location_ = std::move(location);
  }
  std::vector<std::string> asked() {
    std::lock_guard<std::mutex> lock(mu_);
    return asked_;
  }

 private:
  std::mutex mu_;
  std::string body_, location_;
  std::vector<std::string> asked_;
  // Declared last so that it is destroyed first: its handler uses the mutex and the strings above.
  std::unique_ptr<http::testing::RunningServer> server_;
};

// Counts the requests it passes on.
class CountingFetch final : public SetupFetch {
 public:
  explicit CountingFetch(SetupFetch& inner) : inner_(inner) {}
  Result<std::string> Get(const Context& ctx, const SetupFetchTarget& target) override {
    ++calls;
    return inner_.Get(ctx, target);
  }
  int calls = 0;

 private:
  SetupFetch& inner_;
};

// A listening socket nobody accepts on: a connection made to it waits in
// its queue, so after the fact accept tells whether anyone came.
class SilentListener {
 public:
  // The port is left at 0, so the system picks a free one and getsockname reads it back. A
  // constructor cannot use ASSERT, so the outcome is kept for the test to check through ok().
  explicit SilentListener(const std::string& ip) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    ::inet_pton(AF_INET, ip.c_str(), &a.sin_addr);
    ok_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && ::listen(fd_, 8) == 0;
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
  }
  ~SilentListener() { ::close(fd_); }
  bool ok() const { return ok_; }
  int port() const { return port_; }
  // The socket does not block, so an empty queue answers false at once. A true answer takes that
  // one connection off the queue.
  bool reached() {
    int c = ::accept(fd_, nullptr, nullptr);
    if (c < 0) return false;
    ::close(c);
    return true;
  }

 private:
  int fd_ = -1;
  int port_ = 0;
  bool ok_ = false;
};

// Seeds one active subscription, sub_1, with one running instance, ins_1, whose health address is
// the loopback server. Sagas are built per call and keep nothing between them; what carries over
// is the database, the clock and the random source.
class SetupLinkTest : public testing::ProductFixture {
 protected:
  void SetUp() override {
    ProductFixture::SetUp();
    // A fatal failure in the base SetUp returns from that function alone, so it has to be looked
    // for here before its members are used.
    if (HasFatalFailure()) return;
    Result<http::testing::TestCA> ca = http::testing::TestCA::Generate();
    ASSERT_TRUE(ca.ok());
    ca_ = std::make_unique<http::testing::TestCA>(*ca);
    Result<http::CertPool> roots = http::CertPool::FromPEM(ca_->cert_pem());
    ASSERT_TRUE(roots.ok());
    fetch_ = std::make_unique<HTTPSetupFetch>(*roots);
    server_ = std::make_unique<HealthServer>(*ca_);
    url_ = Format("https://%s:%s/setup", kHost, server_->port());
    subscription("sub_1", "active", "plan_shared");
    instance("ins_1", "sub_1", "running", node_, "", kHost);
    // healthTarget gives up on an instance without an address, and the fetch dials nothing but
    // this one, so the row has to name the address the server is reached at.
    exec("UPDATE cloud_instances SET ip='127.0.0.1' WHERE inst_id='ins_1'");
    planClaim(url_);
  }
  // Scripts the planner's reply; an empty url leaves the setup part out. This has no effect on a
  // declaration already stored, because ensureSetupLink asks for a plan only when it finds none.
  void planClaim(const std::string& url) {
    const std::string dir = R"([{"rtype":"directory","rkey":"app","spec":{"v":1,"path":"/srv/app","mode":"0755"}}])";
    json reply{{"resources", json::parse(dir)}, {"endpoints", json::array()}};
    if (!url.empty()) reply["setup"] = {{"mode", "claim"}, {"url", url}};
    providers_.Script(kProvisioner, "plan", reply.dump());
  }
  // Without a store the fixture's own is used. The random source is shared by the sagas built
  // here, so a later issue draws on from where the last one stopped and gets another token.
  std::unique_ptr<Saga> saga(store::Store* st = nullptr, SetupNotifier* notifier = nullptr) {
    return std::make_unique<Saga>(st ? *st : *st_, &providers_, *tenants_, SagaSteps{}, nullptr, nullptr,
                                  SetupHooks{notifier, fetch_.get(), &random_});
  }
  // A missing row is reported but does not end the test, as ASSERT cannot be used in a function
  // that returns a value; the caller goes on with an empty claim.
  SetupClaim claim() {
    Result<std::optional<SetupClaim>> c = HostingStore(*st_).setupClaimRow(ctx_, "sub_1");
    EXPECT_TRUE(c.ok() && *c);
    return c.ok() && *c ? **c : SetupClaim{};
  }
  // Stores the declaration directly, without a plan. IssueSetupLink needs it in place beforehand:
  // it reads the declaration and refuses when there is none.
  void declare(const std::string& url) {
    ASSERT_FALSE(HostingStore(*st_).putInstanceSetup(ctx_, "ins_1", SetupDecl{"claim", url}));
  }
  // A pending claim as an issue leaves it, its instance running again.
  SetupClaim issued() {
    // Issuing also delivers the hash, which moves the instance to provisioning. Without setting it
    // back to running, a second issue would be refused with ErrSetupNotRunning.
    declare(url_);
    Result<Saga::IssuedSetupLink> link = saga()->IssueSetupLink(ctx_, "sub_1", "alice");
    EXPECT_TRUE(link.ok()) << link.error().message();
    exec("UPDATE cloud_instances SET status='running' WHERE inst_id='ins_1'");
    return claim();
  }
  // Builds a health reply such as {"setup":{"claim":"used","claim_id":"..."}}, the two fields
  // pollSetupClaim decodes.
  static std::string report(const std::string& claim, const std::string& id) {
    return json{{"setup", {{"claim", claim}, {"claim_id", id}}}}.dump();
  }

  // The seed fixes the tokens and so their hashes. ThePollReadsOnlyTheInstancesOwnAnswer needs a
  // letter among the first 16 characters of the first hash, so another seed may break it.
  FakeRandom random_{110};
  std::string url_;
  std::unique_ptr<http::testing::TestCA> ca_;
  std::unique_ptr<HTTPSetupFetch> fetch_;
  std::unique_ptr<HealthServer> server_;
};

// No declaration is stored at the start, so ensureSetupLink asks the planner, whose reply has no
// setup part. That is kept as mode "verifier", after which no claim is made and an explicit issue
// is refused.
TEST_F(SetupLinkTest, APlannerThatDeclaresNothingLeavesThePasswordWay) {
  planClaim("");
  Error err = saga()->ensureSetupLink(ctx_, inst(), *cloudShapeOf(ctx_, *st_, "plan_shared", 1));
  ASSERT_FALSE(err) << err.message();
  EXPECT_EQ(Column("SELECT setup FROM cloud_instance_endpoints"), std::vector<std::string>{R"({"mode":"verifier"})"});
  EXPECT_FALSE(HostingStore(*st_).SetupStatusOf(ctx_, inst()));
  Result<std::optional<CloudInstanceView>> view = HostingStore(*st_).CloudInstanceWithAdmin(ctx_, "sub_1");
  ASSERT_TRUE(view.ok() && *view);
  // The namespace is spelled out because plain json is the nlohmann type here.
  EXPECT_FALSE(json::parse(quarnel::json::Encode(**view)).contains("setup"));
  EXPECT_EQ(Count("SELECT count(*) FROM cloud_setup_claims"), 0);
  Result<Saga::IssuedSetupLink> refused = saga()->IssueSetupLink(ctx_, "sub_1", "alice");
  EXPECT_TRUE(Is(refused.error(), ErrSetupFromPassword)) << refused.error().message();
}

// Runs a whole sweep instead of calling ensureSetupLink, to show that one pass plans, drops the
// admin row, issues the link, tells the notifier and delivers the hash. The admin row is seeded as
// already delivered, and goes all the same.
TEST_F(SetupLinkTest, TheFirstSweepDropsTheCredentialIssuesAndDeliversAtOnce) {
  exec(
      "INSERT INTO cloud_admins (sub_id, admin_user, scram, updated, delivered) VALUES "
      "('sub_1','root','{}',1,1)");
  RecordingNotifier notifier;
  Saga::SweepOutcome pass = saga(nullptr, &notifier)->SweepCloud(ctx_);
  ASSERT_FALSE(pass.Err) << pass.Err.message();
  EXPECT_EQ(Count("SELECT count(*) FROM cloud_admins"), 0);
  ASSERT_EQ(notifier.calls.size(), 1u);
  const std::string& link = notifier.calls[0].link;
  ASSERT_TRUE(link.starts_with(url_ + "/")) << "the link is the declared url, / and the token";
  const std::string token = link.substr(url_.size() + 1);
  // 32 random bytes are 256 bits; at 6 bits a character that makes 43 characters without padding.
  EXPECT_EQ(token.size(), 43u);
  EXPECT_EQ(token.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
            std::string::npos);
  SetupClaim row = claim();
  EXPECT_EQ(row.TokenHash, ossl::Sha256Hex(token));
  EXPECT_EQ(row.Status, "pending");
  // 72 hours: 72 * 3600 * 1000 milliseconds.
  EXPECT_EQ(row.Expires, clock_.NowMillis() + 259'200'000);
  EXPECT_EQ(notifier.calls[0].expires, row.Expires);
  EXPECT_EQ(row.SentTo, "owner@example.test");
  EXPECT_TRUE(row.Delivered);
  EXPECT_EQ(inst().Status, "provisioning");
  EXPECT_EQ(lastInput()["setup_claim"]["token_hash"], row.TokenHash);
  EXPECT_EQ(Column("SELECT actor FROM events WHERE event_type='instance.setup_link_issued'"),
            std::vector<std::string>{"saga"});
  json data = json::parse(Column("SELECT data FROM events WHERE event_type='instance.setup_link_issued'").at(0));
  EXPECT_EQ(data, (json{{"inst_id", "ins_1"}, {"expires", row.Expires}, {"renewed", false}}));
  // The token itself may not reach the event log, since whoever could read the events could then
  // open the link.
  EXPECT_EQ(Join(Column("SELECT data FROM events"), "\n").find(token), std::string::npos);

  // Once there is a claim, only an explicit issue renews it.
  exec("UPDATE cloud_instances SET status='running' WHERE inst_id='ins_1'");
  ASSERT_FALSE(saga(nullptr, &notifier)->ensureSetupLink(ctx_, inst(), *cloudShapeOf(ctx_, *st_, "plan_shared", 1)));
  EXPECT_EQ(notifier.calls.size(), 1u);
}

// A refused issue has to leave no row behind, and a renewal has to overwrite the one row with a
// new hash instead of adding another.
TEST_F(SetupLinkTest, IssuingRefusalsAndRenewal) {
  struct Case {
    std::string name, sub_status, inst_status;
    Error want;
  };
  // Every case spoils one of the two statuses and keeps the other good, so the error can come from
  // that check alone.
  const Case refusals[] = {
      {"provisioning", "active", "provisioning", ErrSetupNotRunning},
      {"suspended", "suspended", "running", store::ErrInvoiceStatus},
      {"terminated", "terminated", "running", subscriptions::ErrSubscriptionTerminated},
  };
  declare(url_);
  for (const Case& c : refusals) {
    exec(Format("UPDATE subscriptions SET status=%s", Lit(c.sub_status)));
    exec(Format("UPDATE cloud_instances SET status=%s", Lit(c.inst_status)));
    Result<Saga::IssuedSetupLink> got = saga()->IssueSetupLink(ctx_, "sub_1", "alice");
    EXPECT_TRUE(Is(got.error(), c.want)) << c.name << ": " << got.error().message();
  }
  exec("UPDATE subscriptions SET status='active'");
  exec("UPDATE cloud_instances SET status='running'");
  EXPECT_EQ(Count("SELECT count(*) FROM cloud_setup_claims"), 0);

  const SetupClaim first = issued();
  // Moves the clock so that the renewed issue time differs from the first.
  clock_.Advance(std::chrono::minutes(1));
  Result<Saga::IssuedSetupLink> second = saga()->IssueSetupLink(ctx_, "sub_1", "bob");
  ASSERT_TRUE(second.ok()) << second.error().message();
  EXPECT_NE(second->Claim.TokenHash, first.TokenHash);
  EXPECT_EQ(second->Claim.SentTo, "") << "no notifier, nobody told";
  EXPECT_EQ(second->Claim.Issued, clock_.NowMillis());
  EXPECT_EQ(ossl::Sha256Hex(second->Link.substr(url_.size() + 1)), second->Claim.TokenHash);
  // The renewal sets delivered back to 0, which is why the issue's own reconcile sends the new
  // hash to the planner.
  EXPECT_EQ(lastInput()["setup_claim"]["token_hash"], second->Claim.TokenHash) << "the old hash is gone";
  std::vector<std::string> renewed =
      Column("SELECT data FROM events WHERE event_type='instance.setup_link_issued' AND actor='bob'");
  ASSERT_EQ(renewed.size(), 1u);
  EXPECT_EQ(json::parse(renewed[0])["renewed"], true);
}

TEST_F(SetupLinkTest, AnExpiredClaimShowsAtOnceAndIsStoredByTheNextPollOnce) {
  const SetupClaim row = issued();
  // One millisecond past the lifetime, because the poll expires a claim when Expires is less than
  // now: at exactly 72 hours it would still ask the instance.
  clock_.Advance(std::chrono::hours(72) + std::chrono::milliseconds(1));
  std::optional<SetupStatus> shown = HostingStore(*st_).SetupStatusOf(ctx_, inst());
  ASSERT_TRUE(shown);
  EXPECT_EQ(shown->Status, "expired");
  EXPECT_EQ(claim().Status, "pending") << "shown, not stored";
  ASSERT_FALSE(saga()->pollSetupClaim(ctx_, inst()));
  EXPECT_EQ(claim().Status, "expired");
  // The key holds the first 16 characters of the hash and the status, so a token can have one
  // expired event, while a renewed token gets a key of its own.
  EXPECT_EQ(Column("SELECT dedupe_key FROM events WHERE event_type='instance.setup_link_expired'"),
            std::vector<std::string>{"setup:" + row.TokenHash.substr(0, 16) + ":expired"});
  EXPECT_TRUE(server_->asked().empty()) << "an expired claim is not polled";

  // The same status twice for one token: the second batch loses.
  exec("UPDATE cloud_setup_claims SET status='pending'");
  // Read again so that the call gets the row as it stands now; the refusal then comes from the
  // repeated event and not from an outdated row.
  const SetupClaim again = claim();
  Error twice = HostingStore(*st_).setSetupStatus(ctx_, "expired", 0, "instance.setup_link_expired", again);
  EXPECT_TRUE(store::lostRace(twice)) << twice.message();
  EXPECT_EQ(events("instance.setup_link_expired"), 1);
  // The status write and the event go in one batch, so losing the event undoes the status as well.
  EXPECT_EQ(claim().Status, "pending");
}

// Runs replies that must leave the claim pending, then the one that claims it. That one has to
// stay last: a claim that is no longer pending is not polled, and the count of requests would not
// grow.
TEST_F(SetupLinkTest, ThePollReadsOnlyTheInstancesOwnAnswer) {
  const SetupClaim row = issued();
  // 16 characters is the shortest id the poll accepts, so the 15-character case falls just below
  // the limit.
  const std::string prefix = row.TokenHash.substr(0, 16);
  std::string upper = prefix;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // With digits alone the upper-case id would equal the real one, and its case would claim the
  // link.
  ASSERT_NE(upper, prefix) << "the seed gives a prefix with letters";
  // The first character is picked to differ from the hash, so this id cannot be its prefix
  // whatever the seed gives.
  const std::string other = std::string(16, row.TokenHash[0] == 'f' ? 'e' : 'f');
  // The padding comes first, so that the cut reply names no claim.
  const std::string big_tail = R"({"pad":")" + std::string(70 * 1024, 'x') + R"(",)" + report("used", prefix).substr(1);
  struct Case {
    std::string name, body, location, want;
  };
  const Case cases[] = {
      {"upper case", report("used", upper), "", "pending"},
      {"empty id", report("used", ""), "", "pending"},
      {"15 characters", report("used", prefix.substr(0, 15)), "", "pending"},
      {"another hash", report("used", other), "", "pending"},
      {"not claimed yet", report("open", prefix), "", "pending"},
      {"not JSON", "<html>ok</html>", "", "pending"},
      {"70 KiB", big_tail, "", "pending"},
      {"a redirect", report("used", prefix), "https://" + std::string(kHost) + ":" + server_->port() + "/other",
       "pending"},
      {"used", report("used", prefix), "", "claimed"},
  };
  for (const Case& c : cases) {
    server_->answer(c.body, c.location);
    // Counted afresh for every case, as the server keeps its list across them.
    const size_t asked = server_->asked().size();
    Error err = saga()->pollSetupClaim(ctx_, inst());
    ASSERT_FALSE(err) << c.name << ": " << err.message();
    EXPECT_EQ(server_->asked().size(), asked + 1) << c.name << ": one request, no redirect followed";
    SetupClaim now = claim();
    EXPECT_EQ(now.Status, c.want) << c.name;
    if (c.want == "claimed") {
      EXPECT_EQ(now.Claimed, clock_.NowMillis());
      EXPECT_EQ(Column("SELECT dedupe_key FROM events WHERE event_type='instance.setup_claimed'"),
                std::vector<std::string>{"setup:" + prefix + ":claimed"});
    }
  }
  EXPECT_EQ(server_->asked().front(), "/healthz " + std::string(kHost) + ":" + server_->port());
}

// Checks the two barriers apart: first that the poll refuses a declared url with a foreign host
// before any fetch, then that the fetch refuses a foreign target when called directly.
TEST_F(SetupLinkTest, ThePollKeepsTheQueryAndReachesNothingButTheInstance) {
  issued();
  // The path /setup/page gives way to /healthz and the fragment is dropped, while the query is
  // kept as it was.
  declare(url_ + "/page?lang=en&x=1#top");
  server_->answer(report("open", "0000000000000000"));
  ASSERT_FALSE(saga()->pollSetupClaim(ctx_, inst()));
  ASSERT_EQ(server_->asked().size(), 1u);
  EXPECT_EQ(server_->asked()[0], "/healthz?lang=en&x=1 " + std::string(kHost) + ":" + server_->port());

  // Another loopback address, so a stray connection would stay on this machine and could be seen.
  SilentListener elsewhere("127.0.0.2");
  ASSERT_TRUE(elsewhere.ok());
  CountingFetch counting(*fetch_);
  Saga skipping(*st_, &providers_, *tenants_, SagaSteps{}, nullptr, nullptr, SetupHooks{nullptr, &counting, &random_});
  for (const std::string& host : {std::string("127.0.0.2"), std::string("169.254.169.254"), std::string("localhost")}) {
    declare(Format("https://%s:%d/setup", host, elsewhere.port()));
    ASSERT_FALSE(skipping.pollSetupClaim(ctx_, inst())) << host;
    EXPECT_EQ(claim().Status, "pending") << host;
  }
  EXPECT_EQ(counting.calls, 0) << "a url naming another host is not fetched";
  EXPECT_FALSE(elsewhere.reached());
  EXPECT_EQ(server_->asked().size(), 1u);

  // The fetch itself dials nothing but the instance's address, whatever the url names.
  const std::string stray = Format("https://127.0.0.2:%d/healthz", elsewhere.port());
  // The literal address never meets the resolver and is stopped by the dial check; the foreign
  // name in the next call is stopped by the resolver.
  EXPECT_FALSE(fetch_->Get(ctx_, SetupFetchTarget{stray, kHost, "127.0.0.1"}).ok());
  EXPECT_FALSE(
      fetch_->Get(ctx_, SetupFetchTarget{Format("https://other.test:%d/healthz", elsewhere.port()), kHost, "127.0.0.1"})
          .ok());
  // The failed calls alone would not prove it: nobody answers on that socket, so a connection made
  // to it would end in an error too.
  EXPECT_FALSE(elsewhere.reached());
  // The empty host is what healthTarget passes on when the declared url names the address: no name
  // may be resolved, but the address itself can be dialled.
  Result<std::string> own =
      fetch_->Get(ctx_, SetupFetchTarget{Format("https://127.0.0.1:%s/healthz", server_->port()), "", "127.0.0.1"});
  ASSERT_TRUE(own.ok()) << own.error().message();
  EXPECT_EQ(*own, report("open", "0000000000000000"));
}

// Stages the race without threads: the first saga's store calls a hook just before it sends its
// batch, and the second saga's whole issue runs inside that hook. By then both have read that
// there is no claim, so both try to insert one.
TEST_F(SetupLinkTest, OfTwoStoresIssuingAtOnceOneWins) {
  declare(url_);
  std::unique_ptr<store::Store> other = OpenStore();
  std::unique_ptr<Saga> other_saga = saga(other.get());
  store::Store::Options o{clock_};
  bool fired = false;
  // Starts out as an error, so a hook that never ran cannot pass for a successful issue.
  Result<Saga::IssuedSetupLink> theirs = Error::New("not run");
  o.before_send = [&](std::string_view text) {
    // Plain reads of the same table come earlier and must go through; the hook waits for the
    // batch. The flag keeps it to a single run.
    if (!fired && text.starts_with("ATOMIC") && text.find("cloud_setup_claims") != std::string_view::npos) {
      fired = true;
      theirs = other_saga->IssueSetupLink(ctx_, "sub_1", "bob");
    }
    return Error();
  };
  std::unique_ptr<store::Store> racing = OpenStore(4, o);
  Result<Saga::IssuedSetupLink> ours = saga(racing.get())->IssueSetupLink(ctx_, "sub_1", "alice");
  ASSERT_TRUE(fired);
  ASSERT_TRUE(theirs.ok()) << theirs.error().message();
  EXPECT_TRUE(store::lostRace(ours.error())) << ours.error().message();
  EXPECT_EQ(Count("SELECT count(*) FROM cloud_setup_claims"), 1);
  EXPECT_EQ(claim().TokenHash, theirs->Claim.TokenHash);
  // The loser's event went down with its insert, as the two share one batch.
  EXPECT_EQ(Column("SELECT actor FROM events WHERE event_type='instance.setup_link_issued'"),
            std::vector<std::string>{"bob"});
}

// Both drops run twice, since removing what is already gone has to succeed for a teardown that is
// repeated.
TEST_F(SetupLinkTest, DropsRemoveTheClaimAndTheSideNotes) {
  issued();
  HostingStore hosting(*st_);
  ASSERT_FALSE(hosting.dropSetupClaim(ctx_, "sub_1"));
  ASSERT_FALSE(hosting.dropSetupClaim(ctx_, "sub_1")) << "no row is success";
  ASSERT_FALSE(hosting.dropInstanceSideNotes(ctx_, "ins_1"));
  ASSERT_FALSE(hosting.dropInstanceSideNotes(ctx_, "ins_1"));
  EXPECT_EQ(Count("SELECT count(*) FROM cloud_setup_claims"), 0);
  EXPECT_EQ(Count("SELECT count(*) FROM cloud_instance_endpoints"), 0);
  // The instance row is still there; with its claim and its declaration gone, no setup status is
  // shown.
  EXPECT_FALSE(hosting.SetupStatusOf(ctx_, inst()));
}

}  // namespace
}  // namespace quarnel::hosting
