#include "testing/fake_providers.h"

#include <utility>

namespace quarnel::testing {

void FakeCompute::AddServer(nlohmann::json server) {
  MutexLock lock(mu_);
  if (nlohmann::json* same = Find(server.value("provider_ref", ""))) {
    *same = std::move(server);
    return;
  }
  servers_.push_back(std::move(server));
}

nlohmann::json FakeCompute::Server(const std::string& ref) const {
  MutexLock lock(mu_);
  for (const nlohmann::json& s : servers_) {
    if (s.value("provider_ref", "") == ref) return s;
  }
  return nullptr;
}

void FakeCompute::SetLocations(std::string reply) {
  MutexLock lock(mu_);
  locations_ = std::move(reply);
}

void FakeCompute::FailVerb(const std::string& verb, const std::string& text, const std::string& outcome) {
  nlohmann::json reply{{"error", text}};
  if (!outcome.empty()) reply["create_outcome"] = outcome;
  MutexLock lock(mu_);
  scripts_[verb] = Script{false, reply.dump()};
}

void FakeCompute::FailHost(const std::string& verb, const std::string& text) {
  MutexLock lock(mu_);
  scripts_[verb] = Script{true, text};
}

void FakeCompute::ReplyWith(const std::string& verb, std::string bytes) {
  MutexLock lock(mu_);
  scripts_[verb] = Script{false, std::move(bytes)};
}

void FakeCompute::Unscript(const std::string& verb) {
  MutexLock lock(mu_);
  scripts_.erase(verb);
}

std::vector<nlohmann::json> FakeCompute::Requests(const std::string& verb) const {
  MutexLock lock(mu_);
  std::vector<nlohmann::json> out;
  for (const auto& [v, request] : requests_) {
    if (v == verb) out.push_back(request);
  }
  return out;
}

nlohmann::json* FakeCompute::Find(const std::string& ref) {
  for (nlohmann::json& s : servers_) {
    if (s.value("provider_ref", "") == ref) return &s;
  }
  return nullptr;
}

Result<std::string> FakeCompute::Answer(const std::string& verb, const std::string& request) {
  nlohmann::json body = nlohmann::json::parse(request, nullptr, false);
  MutexLock lock(mu_);
  requests_.emplace_back(verb, body);
  if (auto it = scripts_.find(verb); it != scripts_.end()) {
    if (it->second.host_failure) return Error::New(it->second.bytes);
    return it->second.bytes;
  }
  if (!body.is_object()) return std::string(R"({"error":"request is not a JSON object"})");
  return Serve(verb, body);
}

std::string FakeCompute::Serve(const std::string& verb, const nlohmann::json& request) {
  const std::string ref = request.value("ref", "");
  if (verb == "servers") {
    const bool all = request.value("scope", "") == "all";
    nlohmann::json listed = nlohmann::json::array();
    for (const nlohmann::json& s : servers_) {
      if (all || s.value("managed", false)) listed.push_back(s);
    }
    return nlohmann::json{{"servers", listed}}.dump();
  }
  if (verb == "describe") {
    const nlohmann::json* s = Find(ref);
    if (s == nullptr) return R"({"found":false})";
    return nlohmann::json{{"found", true}, {"server", *s}}.dump();
  }
  if (verb == "adopt" || verb == "release") {
    nlohmann::json* s = Find(ref);
    if (s == nullptr) return R"({"ok":false})";
    if (verb == "adopt") {
      (*s)["managed"] = true;
      if (const std::string node = request.value("node_id", ""); !node.empty()) (*s)["node_id"] = node;
    } else {
      s->erase("managed");
      s->erase("node_id");
    }
    return R"({"ok":true})";
  }
  if (verb == "locations") return locations_;
  return nlohmann::json{{"error", "the fake provider has no verb " + verb}}.dump();
}

FakeCompute& FakeProviders::Compute(const std::string& ext_id) {
  MutexLock lock(mu_);
  std::unique_ptr<FakeCompute>& fake = compute_[ext_id];
  if (!fake) fake = std::make_unique<FakeCompute>();
  return *fake;
}

Result<std::string> FakeProviders::Invoke(const Context&, const exthost::ExtensionCall& call) {
  FakeCompute* fake = nullptr;
  {
    MutexLock lock(mu_);
    calls_.push_back(call);
    if (auto it = compute_.find(call.ExtID); it != compute_.end()) fake = it->second.get();
  }
  if (fake == nullptr) return Error::New("extension " + call.ExtID + " is not loaded");
  return fake->Answer(call.Verb, call.Request);
}

Result<std::string> FakeProviders::Rate(const Context&, const std::string& ext_id, const std::string&) {
  return Error::New("extension " + ext_id + " does not rate");
}

std::vector<exthost::ExtensionCall> FakeProviders::Calls() const {
  MutexLock lock(mu_);
  return calls_;
}

}  // namespace quarnel::testing
