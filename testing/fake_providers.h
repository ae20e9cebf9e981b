// Test support: provider extensions without a WebAssembly host. FakeProviders
// is an extension host (exthost::Invoker) that answers the verbs of the
// extensions a test registers with it; FakeCompute is one compute provider
// ("compute-provider@1"): its servers, what "servers", "describe", "adopt",
// "release" and "locations" answer, and scripted failures. Every call is
// recorded. Safe from any thread: the console's handlers call it from their
// workers while the test reads it.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/context.h"
#include "base/error.h"
#include "base/mutex.h"
#include "exthost/invoker.h"

namespace quarnel::testing {

class FakeCompute {
 public:
  // A server at the provider: a "discoveredServer" object with at least
  // "provider_ref"; "managed": true puts it in the managed inventory. A
  // server with the same provider_ref is replaced.
  void AddServer(nlohmann::json server);
  // The server as the provider holds it now (adoption and release change
  // it); null when it holds none.
  nlohmann::json Server(const std::string& ref) const;
  // The whole reply of "locations", as bytes; {"locations": []} until set.
  void SetLocations(std::string reply);

  // From now on the verb answers {"error": text}, with
  // "create_outcome": outcome when that is not empty.
  void FailVerb(const std::string& verb, const std::string& text, const std::string& outcome = "");
  // From now on the verb fails in the host, before the extension answers.
  void FailHost(const std::string& verb, const std::string& text);
  // From now on the verb answers these bytes, JSON or not.
  void ReplyWith(const std::string& verb, std::string bytes);
  // The verb answers as the provider would again.
  void Unscript(const std::string& verb);

  // The request documents of the verb's calls, in order.
  std::vector<nlohmann::json> Requests(const std::string& verb) const;

 private:
  friend class FakeProviders;
  struct Script {
    bool host_failure = false;
    std::string bytes;  // the reply, or the host's error text
  };
  Result<std::string> Answer(const std::string& verb, const std::string& request);
  std::string Serve(const std::string& verb, const nlohmann::json& request) QUARNEL_REQUIRES(mu_);
  nlohmann::json* Find(const std::string& ref) QUARNEL_REQUIRES(mu_);

  mutable Mutex mu_;
  std::vector<nlohmann::json> servers_ QUARNEL_GUARDED_BY(mu_);  // in listing order
  std::string locations_ QUARNEL_GUARDED_BY(mu_) = R"({"locations":[]})";
  std::map<std::string, Script> scripts_ QUARNEL_GUARDED_BY(mu_);
  std::vector<std::pair<std::string, nlohmann::json>> requests_ QUARNEL_GUARDED_BY(mu_);
};

class FakeProviders : public exthost::Invoker {
 public:
  // The compute provider answering for the extension id, made on first use.
  FakeCompute& Compute(const std::string& ext_id);

  // The registered extension's answer; an unknown extension fails as the
  // host fails for a module it does not hold.
  Result<std::string> Invoke(const Context& ctx, const exthost::ExtensionCall& call) override;
  Result<std::string> Rate(const Context& ctx, const std::string& ext_id, const std::string& request) override;

  // Every call so far, in order.
  std::vector<exthost::ExtensionCall> Calls() const;

 private:
  mutable Mutex mu_;
  std::map<std::string, std::unique_ptr<FakeCompute>> compute_ QUARNEL_GUARDED_BY(mu_);
  std::vector<exthost::ExtensionCall> calls_ QUARNEL_GUARDED_BY(mu_);
};

}  // namespace quarnel::testing
