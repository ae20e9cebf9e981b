#include "agent/control_client.h"

#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "base/channel.h"
#include "http/testing_server.h"
#include "http/testing_tls.h"

namespace quarnel::agent {
namespace {

using http::testing::KeyPair;
using http::testing::TestCA;

// What the engine sends with its 403.
const std::string kRefusalBody = "certificate is not the node's current one\n";

// A control API stand-in that, as the engine does, refuses any certificate
// but the node's current one.
class IdentityServer {
 public:
  explicit IdentityServer(const TestCA& ca) {
    KeyPair leaf = *ca.LocalServer();
    auto tls = std::make_shared<http::ServerTLS>();
    tls->certificate = *http::LoadCertificate(leaf.cert_pem, leaf.key_pem);
    tls->client_auth = http::ClientAuth::kRequireAndVerify;
    tls->client_cas = *http::CertPool::FromPEM(ca.cert_pem());
    http::ServerOptions opts;
    opts.tls = tls;
    opts.handler = [this](http::ResponseWriter& w, http::Request& r) {
      std::string der = r.Peer() != nullptr ? r.Peer()->der : "";
      bool current;
      {
        MutexLock lock(mu_);
        current = der == current_;
        seen_.push_back(std::string(r.Path()) + (current ? " current" : " replaced"));
      }
      if (!current) {
        w.WriteHeader(403);
        (void)w.Write(kRefusalBody);
      } else {
        (void)w.Write("ok");
      }
      arrived_.TryPublish(1);
    };
    running_ = std::make_unique<http::testing::RunningServer>(std::move(opts));
  }
  std::string url(std::string_view path) const { return running_->url(path); }
  void SetCurrent(const KeyPair& pair) {
    MutexLock lock(mu_);
    current_ = http::LoadCertificate(pair.cert_pem, pair.key_pem)->LeafDER();
  }
  std::vector<std::string> seen() const {
    MutexLock lock(mu_);
    return seen_;
  }
  // Blocks until a request has been answered.
  void AwaitArrival() { (void)arrived_.Receive(Context::Background()); }

 private:
  mutable Mutex mu_;
  std::string current_ QUARNEL_GUARDED_BY(mu_);  // the leaf's DER
  std::vector<std::string> seen_ QUARNEL_GUARDED_BY(mu_);
  Channel<int> arrived_{64};
  std::unique_ptr<http::testing::RunningServer> running_;
};

class ControlClientTest : public ::testing::Test {
 protected:
  ControlClientTest() : old_(*ca_.Client("node-1")), new_(*ca_.Client("node-1")) {}

  // A client that reads its certificate at every handshake, as the agent
  // reads its certificate file, against a server that holds old_ current.
  std::unique_ptr<ControlClient> NewClient(IdentityServer& server) {
    server.SetCurrent(old_);
    {
      MutexLock lock(mu_);
      on_disk_ = &old_;
    }
    http::ClientOptions o;
    o.tls.roots = *http::CertPool::FromPEM(ca_.cert_pem());
    o.tls.client_certificate = [this]() -> Result<http::Certificate> {
      MutexLock lock(mu_);
      return http::LoadCertificate(on_disk_->cert_pem, on_disk_->key_pem);
    };
    o.timeout = std::chrono::seconds(20);
    return std::make_unique<ControlClient>(o);
  }

  // What a renewal does between its two brackets: the engine records the new
  // certificate, then the agent puts it on disk.
  void EngineRecordsRenewal(IdentityServer& server) { server.SetCurrent(new_); }
  void AgentInstallsRenewal() {
    MutexLock lock(mu_);
    on_disk_ = &new_;
  }

  const TestCA ca_ = *TestCA::Generate();
  const KeyPair old_, new_;
  Mutex mu_;
  const KeyPair* on_disk_ QUARNEL_GUARDED_BY(mu_) = &old_;
};

TEST_F(ControlClientTest, AConnectionKeptFromBeforeARenewalIsNotUsedAfterIt) {
  IdentityServer server(ca_);
  std::unique_ptr<ControlClient> client = NewClient(server);
  ASSERT_EQ(client->Get(Context::Background(), server.url("/agent/report"))->status, 200);
  client->BeginIdentityChange();
  EngineRecordsRenewal(server);
  AgentInstallsRenewal();
  client->EndIdentityChange(true);
  Result<http::ClientResponse> after = client->Get(Context::Background(), server.url("/agent/desired"));
  ASSERT_TRUE(after.ok()) << after.error().message();
  EXPECT_EQ(after->status, 200);
  EXPECT_EQ(server.seen(), (std::vector<std::string>{"/agent/report current", "/agent/desired current"}));
}

// The race of a report after a renewal: a call took a connection of the old
// identity, and the engine recorded the new certificate before the call
// reached it.
TEST_F(ControlClientTest, ACallRefusedDuringARenewalGoesOnceMoreWithTheNewIdentity) {
  struct Case {
    std::string name;
    bool with_hooks;  // on_head and a sink, as the data transfers call
  };
  for (const Case& c : {Case{"plain", false}, Case{"streamed reply", true}}) {
    SCOPED_TRACE(c.name);
    IdentityServer server(ca_);
    std::unique_ptr<ControlClient> client = NewClient(server);
    ASSERT_EQ(client->Get(Context::Background(), server.url("/warm"))->status, 200);
    Channel<int> taken(1), recorded(1);
    std::atomic<bool> once{false};
    client->SetBeforeSendForTest([&] {
      if (once.exchange(true)) return;
      taken.TryPublish(1);
      (void)recorded.Receive(Context::Background());
    });
    Result<http::ClientResponse> got = Error::New("not run");
    std::string streamed;
    std::vector<int> heads;
    std::thread call([&] {
      http::ClientRequest req;
      req.url = server.url("/agent/releases");
      http::BodySink sink;
      if (c.with_hooks) {
        req.on_head = [&heads](int status, const http::Headers&) {
          heads.push_back(status);
          return Error();
        };
        sink = [&streamed](std::string_view b) {
          streamed.append(b);
          return Error();
        };
      }
      got = client->Do(Context::Background(), req, sink);
    });
    (void)taken.Receive(Context::Background());
    server.AwaitArrival();  // the warm-up
    client->BeginIdentityChange();
    EngineRecordsRenewal(server);
    recorded.TryPublish(1);
    server.AwaitArrival();  // refused with the old certificate
    AgentInstallsRenewal();
    client->EndIdentityChange(true);
    call.join();

    ASSERT_TRUE(got.ok()) << got.error().message();
    EXPECT_EQ(got->status, 200);
    EXPECT_EQ(server.seen(),
              (std::vector<std::string>{"/warm current", "/agent/releases replaced", "/agent/releases current"}));
    if (c.with_hooks) {
      EXPECT_EQ(heads, std::vector<int>{200}) << "the refusal stays inside the client";
      EXPECT_EQ(streamed, "ok");
    } else {
      EXPECT_EQ(got->body, "ok");
    }
  }
}

TEST_F(ControlClientTest, ARefusalWithoutANewIdentityReachesTheCallerOnce) {
  IdentityServer server(ca_);
  std::unique_ptr<ControlClient> client = NewClient(server);
  // The engine moved on (a renewal elsewhere), this agent did not.
  EngineRecordsRenewal(server);
  std::vector<int> heads;
  std::string streamed;
  http::ClientRequest req;
  req.url = server.url("/agent/commands");
  req.on_head = [&heads](int status, const http::Headers&) {
    heads.push_back(status);
    return Error();
  };
  Result<http::ClientResponse> got = client->Do(Context::Background(), req, [&streamed](std::string_view b) {
    streamed.append(b);
    return Error();
  });
  ASSERT_TRUE(got.ok()) << got.error().message();
  EXPECT_EQ(got->status, 403);
  EXPECT_EQ(heads, std::vector<int>{403});
  EXPECT_EQ(streamed, kRefusalBody);
  EXPECT_EQ(server.seen(), std::vector<std::string>{"/agent/commands replaced"});

  // A renewal that failed leaves the identity as it was: nothing is resent.
  client->BeginIdentityChange();
  client->EndIdentityChange(false);
  Result<http::ClientResponse> again = client->Get(Context::Background(), server.url("/agent/commands"));
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(again->status, 403);
  EXPECT_EQ(again->body, kRefusalBody);
  EXPECT_EQ(server.seen().size(), 2u);
}

}  // namespace
}  // namespace quarnel::agent
