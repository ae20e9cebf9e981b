// Test support: the provider operations as start-up builds them (the
// ledger, its steps, the provisioner over an enrolment server, the route
// group behind the real console frame, the settler on the fixture's fake
// clock) over a real, migrated database, with the fake compute provider
// "cloud" behind the extension-host seam. For tests only; one per test.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "auth/password.h"
#include "base/format.h"
#include "base/random.h"
#include "base/sealed.h"
#include "compute/gateway.h"
#include "compute/operations.h"
#include "compute/operations_api.h"
#include "compute/provisioning.h"
#include "compute/settler.h"
#include "compute/store.h"
#include "dovrin-db-clients/literal.h"
#include "enroll/server.h"
#include "fleet/nodes_store.h"
#include "fleet/origins_store.h"
#include "marketplace/store.h"
#include "panel/sessions.h"
#include "panel/testing_console.h"
#include "testing/engine_db.h"
#include "testing/fake_providers.h"
#include "users/store.h"

namespace quarnel::compute::testing {

inline constexpr char kCloud[] = "cloud";

// A random source that always fails: a bootstrap key cannot be made.
class FailingRandom final : public RandomSource {
 public:
  Error Fill(std::span<uint8_t>) override { return Error::New("random source exhausted"); }
};

// The services of one engine over the fixture's database and clock.
struct Served {
  // tokens: the enrolment tokens' source; keys: the bootstrap key's.
  Served(store::Store& st, panel::Sessions& sessions, exthost::Invoker* host, const TimeSource& time,
         const std::string& public_url, RandomSource& tokens, RandomSource& keys)
      : origins(st, host),
        extensions(st),
        gateway(origins, extensions, host),
        nodes(st, fleet::NodeStore::Options{host, {}}),
        ops(st),
        steps(ops, gateway, time),
        enroll(st, enroll::Settings{ca::Root{}, public_url, {}, "test", ""}, time, keys),
        provisioner(gateway, nodes, &enroll, time, tokens),
        api(ops, steps, gateway, nodes, provisioner),
        settler(ops, steps, gateway, nodes, time, [this](const std::string& line) { logged.push_back(line); }),
        console(sessions, st, api) {}
  fleet::OriginStore origins;
  marketplace::ExtensionStore extensions;
  Gateway gateway;
  fleet::NodeStore nodes;
  ProviderOpStore ops;
  ProviderOperations steps;
  enroll::Server enroll;
  Provisioner provisioner;
  OperationsAPI api;
  std::vector<std::string> logged;  // the settler's lines
  ProviderOpSettler settler;
  panel::testing::GroupConsole console;
};

class OperationsTest : public quarnel::testing::StoreDbTest {
 protected:
  using Reply = panel::testing::Reply;

  void SetUp() override {
    StoreDbTest::SetUp();
    if (HasFatalFailure()) return;
    ReopenStore(&sealing_);  // the bootstrap key is a sealed setting
    if (HasFatalFailure()) return;
    sessions_ = std::make_unique<panel::Sessions>(*st_, "test session key", true, SystemTime());
    served_ = serve("https://cp.example");
    (void)cloud();  // the provider answers for "cloud" from the start
    for (const char* role : {"operator", "viewer"}) {
      Result<std::string> hash = auth::HashPassword("password-1");
      ASSERT_TRUE(hash.ok());
      ASSERT_TRUE(users::UserStore(*st_).CreateUser(ctx_, role, "", "", role, *hash, "test").ok());
    }
    ASSERT_FALSE(
        conn().Exec(ctx_,
                    "INSERT INTO marketplace_installed (ext_id, name, version, manifest, status, params, installed_at, "
                    "updated_at) VALUES ('cloud', 'Cloud', '1.0.0', '{\"implements\":\"compute-provider@1\"}', "
                    "'installed', '{}', 1, 1)"));
  }
  void TearDown() override {
    served_.reset();
    StoreDbTest::TearDown();
  }

  // Another engine's services, on another public URL, random sources or
  // extension host (default: the fixture's).
  std::unique_ptr<Served> serve(const std::string& public_url, RandomSource* tokens = nullptr,
                                RandomSource* keys = nullptr, exthost::Invoker* host = nullptr) {
    return std::make_unique<Served>(*st_, *sessions_, host ? host : &providers_, clock_, public_url,
                                    tokens ? *tokens : random_, keys ? *keys : random_);
  }
  Reply call(const std::string& method, const std::string& path, const std::string& body = "",
             const std::string& role = "operator", Served* served = nullptr) {
    panel::testing::ConsoleClient& client = (served ? *served : *served_).console.client();
    std::string& cookie = cookies_[role];
    if (cookie.empty()) cookie = client.Login(role, "password-1");
    return client.Call(method, path, cookie, body);
  }

  // A pending node and, with a server reference, its origin at the cloud.
  std::string node(const std::string& name, const std::string& ref = "") {
    Result<fleet::Node> n = served_->nodes.CreateNode(ctx_, name, "", 0, clock_.NowMillis() / 1000, "", "", "t");
    EXPECT_TRUE(n.ok()) << n.error().message();
    if (!n.ok()) return "";
    if (!ref.empty()) {
      cloud().AddServer({{"provider_ref", ref}, {"name", name}, {"status", "running"}, {"managed", true}});
      fleet::NodeOrigin o;
      o.ExtID = kCloud;
      o.Account = "acct";
      o.ProviderRef = ref;
      o.Region = "fsn1";
      Result<fleet::NodeOrigin> bound = served_->origins.SetNodeOrigin(ctx_, n->ID, "t", o);
      EXPECT_TRUE(bound.ok()) << bound.error().message();
    }
    return n->ID;
  }
  std::optional<fleet::NodeOrigin> origin(const std::string& node_id) {
    Result<std::optional<fleet::NodeOrigin>> o = served_->origins.NodeOriginOf(ctx_, node_id);
    EXPECT_TRUE(o.ok());
    return o.ok() ? *o : std::nullopt;
  }
  ProviderOp op(const std::string& id) {
    Result<ProviderOp> got = served_->ops.ProviderOpByID(ctx_, id);
    EXPECT_TRUE(got.ok()) << got.error().message();
    return got.ok() ? *got : ProviderOp{};
  }
  // The data of the one event of that type about the operation; null when
  // there is none.
  nlohmann::json event(const std::string& type, const std::string& op_id) {
    std::vector<std::string> data =
        Column(Format("SELECT data FROM events WHERE event_type = %s", dovrindb::Lit(type)));
    nlohmann::json found;
    for (const std::string& d : data) {
      nlohmann::json j = nlohmann::json::parse(d);
      if (j.value("op", "") != op_id) continue;
      EXPECT_TRUE(found.is_null()) << "two " << type << " events for " << op_id;
      found = j;
    }
    return found;
  }
  int64_t opCount() { return Count("SELECT count(*) FROM provider_ops"); }
  quarnel::testing::FakeCompute& cloud() { return providers_.Compute(kCloud); }

  sealed::Key sealing_ = sealed::Key::FromBytes(std::string(32, 'k'));
  FakeRandom random_{11};
  quarnel::testing::FakeProviders providers_;
  std::unique_ptr<panel::Sessions> sessions_;
  std::unique_ptr<Served> served_;
  std::map<std::string, std::string> cookies_;
};

}  // namespace quarnel::compute::testing
