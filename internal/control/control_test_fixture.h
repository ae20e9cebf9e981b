// The control Server on 127.0.0.1 over a migrated dovrin-db, with real mTLS:
// agents are nodes enrolled with certificates from the fixture's root, each
// with its own client. For this package's tests.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/log.h"
#include "base/mutex.h"
#include "control/control.h"
#include "control/testing_fleet.h"
#include "http/client.h"
#include "testing/engine_db.h"

namespace quarnel::control {

template <typename T>
T Must(Result<T> r) {
  if (!r.ok()) throw std::runtime_error(std::string(r.error().message()));
  return std::move(*r);
}

// Collects log lines for assertions.
class LogLines {
 public:
  std::shared_ptr<const log::Logger> Logger() {
    return std::make_shared<log::Logger>(
        std::make_shared<log::TextHandler>(log::Level::kDebug, [this](std::string_view line) {
          MutexLock lock(mu_);
          lines_.emplace_back(line);
        }));
  }
  // The lines containing `text`.
  std::vector<std::string> With(std::string_view text) const {
    MutexLock lock(mu_);
    std::vector<std::string> out;
    for (const std::string& l : lines_) {
      if (l.find(text) != std::string::npos) out.push_back(l);
    }
    return out;
  }

 private:
  mutable Mutex mu_;
  std::vector<std::string> lines_ QUARNEL_GUARDED_BY(mu_);
};

class ControlTest : public quarnel::testing::StoreDbTest {
 protected:
  struct Agent {
    testing::NodeCert cert;
    fleet::Node node;
    std::unique_ptr<http::Client> client;
  };

  void SetUp() override {
    StoreDbTest::SetUp();
    if (HasFatalFailure()) return;
    // Telemetry lives in retention tables, which drop rows older than their
    // period by the database's own clock.
    clock_.Set(quarnel::NowMillis());
    fleet_ = Must(testing::TestFleet::Generate());
    opts_.Store = st_.get();
    opts_.ServerCert = fleet_.server_cert();
    opts_.CAPool = fleet_.pool();
    opts_.CA = fleet_.root();
    opts_.Listen = "127.0.0.1:0";
    opts_.Log = logs_.Logger();
    opts_.Hub = hub_.get();
    opts_.Notify = &notify_;
    opts_.Relay = &relay_;
    opts_.Time = &clock_;
  }

  void TearDown() override {
    if (listener_) listener_->Close();
    if (serving_.joinable()) serving_.join();
    listener_.reset();
    agents_.clear();
    server_.reset();
    StoreDbTest::TearDown();
  }

  // Starts the Server built from opts_ (after a test's changes to it).
  void StartServer() {
    server_ = std::make_unique<Server>(opts_);
    BeforeListen(*server_);
    http::ServerOptions o = Must(server_->HTTPServer());
    listener_ = std::make_unique<http::Server>(std::move(o));
    ASSERT_FALSE(listener_->Listen());
    serving_ = std::thread([this] { (void)listener_->Serve(); });
    base_ = "https://" + listener_->Addr();
  }

  // Where a test gives the Server's reserved routes their handlers.
  virtual void BeforeListen(Server&) {}

  // A node enrolled with a certificate of its own, and a client presenting it.
  Agent& NewAgent(const std::string& name) {
    auto a = std::make_unique<Agent>();
    a->node = Must(fleet_.Enroll(ctx_, *st_, name, a->cert));
    a->client = ClientWith(a->cert);
    agents_.push_back(std::move(a));
    return *agents_.back();
  }

  std::unique_ptr<http::Client> ClientWith(const testing::NodeCert& cert) {
    http::ClientOptions co;
    co.tls = Must(testing::ClientFor(fleet_.pool(), cert));
    co.timeout = std::chrono::seconds(40);
    return std::make_unique<http::Client>(std::move(co));
  }

  Result<http::ClientResponse> Call(http::Client& c, const std::string& method, const std::string& path,
                                    std::string body = "") {
    http::ClientRequest req;
    req.method = method;
    req.url = base_ + path;
    req.body = std::move(body);
    if (!req.body.empty()) req.header.Set("Content-Type", "application/json");
    return c.Do(ctx_, req);
  }
  Result<http::ClientResponse> Call(Agent& a, const std::string& method, const std::string& path,
                                    std::string body = "") {
    return Call(*a.client, method, path, std::move(body));
  }

  testing::TestFleet fleet_;
  std::unique_ptr<events::Hub> hub_ = events::NewHub();
  commands::Notifier notify_;
  commands::SecretRelay relay_{clock_};
  LogLines logs_;
  Options opts_;
  std::unique_ptr<Server> server_;
  std::unique_ptr<http::Server> listener_;
  std::thread serving_;
  std::string base_;
  std::vector<std::unique_ptr<Agent>> agents_;
};

}  // namespace quarnel::control
