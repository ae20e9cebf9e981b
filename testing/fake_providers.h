// Test support: the provider extensions a hosted-instance test talks to, as
// one extension Invoker. A provisioner's "plan" answer is scripted per
// extension (a plan, a refusal, a plan listing one resource twice, or text
// that is not JSON), a compute provider's "offers" answer per extension, any
// other verb per extension and verb. Every call is recorded; a verb without a
// script fails. Rate is not scripted and fails. Safe from any thread.
#pragma once

#include <map>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/format.h"
#include "base/mutex.h"
#include "exthost/invoker.h"

namespace quarnel::testing {

class FakeProviders : public exthost::Invoker {
 public:
  // The answer of ext_id's verb from now on: a JSON text, or an error as the
  // host reports a failed call.
  void Script(const std::string& ext_id, const std::string& verb, Result<std::string> reply) {
    MutexLock lock(mu_);
    replies_.insert_or_assign({ext_id, verb}, std::move(reply));
  }

  // The provisioner plans `resources` (a JSON array of {"rtype", "rkey",
  // "spec"}) with `endpoints` (a JSON array) and no setup declaration.
  void Plan(const std::string& ext_id, const std::string& resources, const std::string& endpoints = "[]",
            bool tls_required = false) {
    nlohmann::json reply{{"tls_required", tls_required},
                         {"resources", nlohmann::json::parse(resources)},
                         {"endpoints", nlohmann::json::parse(endpoints)},
                         {"setup", nullptr}};
    Script(ext_id, "plan", reply.dump());
  }
  // The provisioner answers with a refusal: a non-empty "error".
  void RefusePlan(const std::string& ext_id, const std::string& reason) {
    Script(ext_id, "plan", nlohmann::json{{"error", reason}}.dump());
  }
  // The provisioner lists one file resource twice under the same key.
  void PlanDuplicates(const std::string& ext_id) {
    const std::string file = R"({"rtype":"file","rkey":"app-config","spec":{"path":"/srv/app/config"}})";
    Plan(ext_id, "[" + file + "," + file + "]");
  }
  // The provisioner answers with text that is not JSON.
  void PlanNotJSON(const std::string& ext_id) { Script(ext_id, "plan", std::string("plan: not ready")); }

  // The compute provider lists `offers` (a JSON array of {"key", "account",
  // "location", "server_type", "image"}).
  void Offers(const std::string& ext_id, const std::string& offers) {
    Script(ext_id, "offers", nlohmann::json{{"offers", nlohmann::json::parse(offers)}}.dump());
  }

  // Every call so far, in order.
  std::vector<exthost::ExtensionCall> Calls() const {
    MutexLock lock(mu_);
    return calls_;
  }

  Result<std::string> Rate(const Context&, const std::string&, const std::string&) override {
    return Error::New("rating is not scripted");
  }
  Result<std::string> Invoke(const Context&, const exthost::ExtensionCall& call) override {
    MutexLock lock(mu_);
    calls_.push_back(call);
    auto reply = replies_.find({call.ExtID, call.Verb});
    if (reply == replies_.end()) return Error::New(Format("no answer scripted for %s %s", call.ExtID, call.Verb));
    return reply->second;
  }

 private:
  mutable Mutex mu_;
  std::map<std::pair<std::string, std::string>, Result<std::string>> replies_ QUARNEL_GUARDED_BY(mu_);
  std::vector<exthost::ExtensionCall> calls_ QUARNEL_GUARDED_BY(mu_);
};

}  // namespace quarnel::testing
