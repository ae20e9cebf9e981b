// Test support: provider extensions as the engine reaches them through the
// extension host, kept in memory behind one exthost::Invoker. A DNS
// provider has accounts, the provider zones each account manages (a zone
// may hold managed zones below it) and their records, and answers the DNS
// provider verbs; a test scripts faults per verb and account and reads the
// calls made. Any other extension answers only what a test scripted for
// its verb: a provisioner's "plan" (a plan, a refusal, a plan listing one
// resource twice, or text that is not JSON), a compute provider's "offers",
// or any reply; a verb without a script fails. A compute provider
// (`FakeCompute`, "compute-provider@1") holds servers and offers and
// answers "servers", "describe", "adopt", "release", "locations", "offers",
// "remove_account", the power verbs, "delete", "create" and "poll", at
// once or as operations it finishes after a number of polls, with
// scripted failures. A scripted reply wins over a provider's own answer.
// Safe from any thread: the console's handlers call it from their workers
// while the test reads it.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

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
  // From now on the verb (a power verb, "delete" or "create") starts an
  // operation: it answers "pending" with a fresh op_ref ("op-1", "op-2",
  // ...), and "poll" answers "pending" for it until its polls-th poll,
  // which carries it out and answers "done". Until then the verb answers
  // at once, "done".
  void PendFor(const std::string& verb, int polls);
  // An offer the provider sells: an "offers" entry, such as {"key",
  // "label", "account"}; listed in the order added.
  void AddOffer(nlohmann::json offer);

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
  struct Pending {
    std::string verb;
    nlohmann::json request;
    int polls_left = 0;
  };
  std::string Serve(const std::string& verb, const nlohmann::json& request) QUARNEL_REQUIRES(mu_);
  // A power verb, "delete" or "create" taken on, at once or as an operation.
  std::string Start(const std::string& verb, const nlohmann::json& request) QUARNEL_REQUIRES(mu_);
  std::string Poll(const std::string& op_ref) QUARNEL_REQUIRES(mu_);
  void CarryOut(const std::string& verb, const nlohmann::json& request) QUARNEL_REQUIRES(mu_);
  nlohmann::json* Find(const std::string& ref) QUARNEL_REQUIRES(mu_);

  mutable Mutex mu_;
  std::vector<nlohmann::json> servers_ QUARNEL_GUARDED_BY(mu_);  // in listing order
  std::string locations_ QUARNEL_GUARDED_BY(mu_) = R"({"locations":[]})";
  nlohmann::json offers_ QUARNEL_GUARDED_BY(mu_) = nlohmann::json::array();
  std::map<std::string, Script> scripts_ QUARNEL_GUARDED_BY(mu_);
  std::map<std::string, int> pend_for_ QUARNEL_GUARDED_BY(mu_);     // by verb: polls until done
  std::map<std::string, Pending> pending_ QUARNEL_GUARDED_BY(mu_);  // by op_ref
  int64_t next_op_ QUARNEL_GUARDED_BY(mu_) = 1;
  int64_t next_server_ QUARNEL_GUARDED_BY(mu_) = 1;
  std::vector<std::pair<std::string, nlohmann::json>> requests_ QUARNEL_GUARDED_BY(mu_);
};

class FakeProviders : public exthost::Invoker {
 public:
  // The compute provider answering for the extension id, made on first use.
  FakeCompute& Compute(const std::string& ext_id);

  struct ProviderZone {
    std::string Ref;
    std::string Name;
  };
  struct ProviderRecord {
    std::string Ref;
    std::string ZoneRef;
    std::string Name;
    std::string Type;
    std::string Value;
  };
  enum class Fault {
    kCallFails,   // the invocation itself fails with the text
    kReplyError,  // the reply carries the text as "error"
    kUnreadable,  // the reply is no JSON
  };

  // An account of DNS provider `ext`; "accounts" lists it as a plain text
  // when the label is empty, else as {"id", "label"}.
  void AddDNSAccount(const std::string& ext, const std::string& id, const std::string& label = "");
  // A provider zone that the account manages, listed by "zones" in the
  // order added.
  void AddDNSZone(const std::string& ext, const std::string& account, const std::string& ref,
                  const std::string& name);
  // Every later call of the verb at ext, or only those whose "account" is
  // `account`, answers with the fault; a later script for the same verb
  // and account replaces it.
  void Script(const std::string& ext, const std::string& verb, Fault fault, const std::string& text = "",
              std::optional<std::string> account = std::nullopt);
  // The verb at ext answers as the provider would again, for every account.
  void Unscript(const std::string& ext, const std::string& verb);
  // The "status" of every later "delete_record" reply (empty: none); the
  // record goes only with no status or "done".
  void SetDeleteStatus(const std::string& ext, const std::string& status);

  // The answer of ext's verb from now on: a JSON text, or an error as the
  // host reports a failed call.
  void Script(const std::string& ext, const std::string& verb, Result<std::string> reply) {
    MutexLock lock(mu_);
    replies_.insert_or_assign({ext, verb}, std::move(reply));
  }
  // The provisioner plans `resources` (a JSON array of {"rtype", "rkey",
  // "spec"}) with `endpoints` (a JSON array) and no setup declaration.
  void Plan(const std::string& ext, const std::string& resources, const std::string& endpoints = "[]",
            bool tls_required = false) {
    nlohmann::json reply{{"tls_required", tls_required},
                         {"resources", nlohmann::json::parse(resources)},
                         {"endpoints", nlohmann::json::parse(endpoints)},
                         {"setup", nullptr}};
    Script(ext, "plan", reply.dump());
  }
  // The provisioner answers with a refusal: a non-empty "error".
  void RefusePlan(const std::string& ext, const std::string& reason) {
    Script(ext, "plan", nlohmann::json{{"error", reason}}.dump());
  }
  // The provisioner lists one file resource twice under the same key.
  void PlanDuplicates(const std::string& ext) {
    const std::string file = R"({"rtype":"file","rkey":"app-config","spec":{"path":"/srv/app/config"}})";
    Plan(ext, "[" + file + "," + file + "]");
  }
  // The provisioner answers with text that is not JSON.
  void PlanNotJSON(const std::string& ext) { Script(ext, "plan", std::string("plan: not ready")); }
  // The compute provider lists `offers` (a JSON array of {"key", "account",
  // "location", "server_type", "image"}).
  void Offers(const std::string& ext, const std::string& offers) {
    Script(ext, "offers", nlohmann::json{{"offers", nlohmann::json::parse(offers)}}.dump());
  }

  // The records ext holds, in the order created.
  std::vector<ProviderRecord> Records(const std::string& ext) const;
  // Every call so far, in order.
  std::vector<exthost::ExtensionCall> Calls() const;
  // The requests of the verb at ext so far, in order.
  std::vector<std::string> Requests(const std::string& ext, const std::string& verb) const;

  Result<std::string> Rate(const Context&, const std::string&, const std::string&) override;
  Result<std::string> Invoke(const Context& ctx, const exthost::ExtensionCall& call) override;

 private:
  struct Account {
    std::string ID, Label;
    bool listed = false;
  };
  struct Scripted {
    std::string verb;
    std::optional<std::string> account;
    Fault fault;
    std::string text;
  };
  struct DNSProvider {
    std::vector<Account> accounts;
    std::map<std::string, std::vector<ProviderZone>> zones;  // by account
    std::vector<ProviderRecord> records;
    std::vector<Scripted> faults;
    std::string delete_status;
    int64_t next_ref = 1;
  };

  Result<std::string> answerDNS(DNSProvider& p, const exthost::ExtensionCall& call) QUARNEL_REQUIRES(mu_);
  bool zoneOf(const DNSProvider& p, const std::string& account, const std::string& zone_ref) const
      QUARNEL_REQUIRES(mu_);

  mutable Mutex mu_;
  std::map<std::string, DNSProvider> dns_ QUARNEL_GUARDED_BY(mu_);  // by extension id
  std::map<std::string, std::unique_ptr<FakeCompute>> compute_ QUARNEL_GUARDED_BY(mu_);
  std::map<std::pair<std::string, std::string>, Result<std::string>> replies_
      QUARNEL_GUARDED_BY(mu_);  // by extension and verb
  std::vector<exthost::ExtensionCall> calls_ QUARNEL_GUARDED_BY(mu_);
};

}  // namespace quarnel::testing
