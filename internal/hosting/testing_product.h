// A shared hosted product ready to plan, over HostedFixture: the logical
// server "web" with one enrolled member reporting "release@1" and
// "gateway@1", a provisioner answering through FakeProviders, and the
// shared plan "plan_shared". For the tests of what re-plans a running
// instance.
#pragma once

#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "hosting/store.h"
#include "hosting/testing_hosted.h"
#include "tenants/store.h"
#include "testing/fake_providers.h"

namespace quarnel::hosting::testing {

class ProductFixture : public HostedFixture {
 protected:
  void SetUp() override {
    HostedFixture::SetUp();
    if (HasFatalFailure()) return;
    ls_ = logicalServer("web");
    node_ = member(ls_, "web-1");
    health(node_, {"release@1", "gateway@1"});
    provisioner(kProvisioner, kSiteKey);
    licensedResource(kSiteKey, "ext_app");
    hostedPlan("plan_shared", sharedSpec(ls_));
    tenants_ = std::make_unique<tenants::TenantStore>(*st_, *fleet_, &providers_, nullptr);
  }
  void TearDown() override {
    tenants_.reset();
    HostedFixture::TearDown();
  }

  // The subscription's instance as stored now.
  CloudInstance inst(const std::string& sub = "sub_1") {
    Result<std::optional<CloudInstance>> i = HostingStore(*st_).CloudInstanceBySub(ctx_, sub);
    EXPECT_TRUE(i.ok() && *i) << sub;
    return i.ok() && *i ? **i : CloudInstance{};
  }
  // The input of the provisioner's last plan.
  nlohmann::json lastInput() {
    std::vector<std::string> reqs = providers_.Requests(kProvisioner, "plan");
    return reqs.empty() ? nlohmann::json() : nlohmann::json::parse(reqs.back());
  }
  size_t plans() { return providers_.Requests(kProvisioner, "plan").size(); }

  std::string ls_, node_;
  quarnel::testing::FakeProviders providers_;
  std::unique_ptr<tenants::TenantStore> tenants_;
};

}  // namespace quarnel::hosting::testing
