// Test support: provider extensions as the engine reaches them through the
// extension host, kept in memory behind one exthost::Invoker. A DNS
// provider has accounts, the provider zones each account manages (a zone
// may hold managed zones below it) and their records, and answers the DNS
// provider verbs; a test scripts faults per verb and account and reads the
// calls made. Safe from any thread.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/mutex.h"
#include "exthost/invoker.h"

namespace quarnel::testing {

class FakeProviders : public exthost::Invoker {
 public:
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
  // The "status" of every later "delete_record" reply (empty: none); the
  // record goes only with no status or "done".
  void SetDeleteStatus(const std::string& ext, const std::string& status);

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
  std::vector<exthost::ExtensionCall> calls_ QUARNEL_GUARDED_BY(mu_);
};

}  // namespace quarnel::testing
