/*
 * Answers extension calls from in-memory state, in place of real provider extensions. Invoke logs
 * the call, then looks for an answer in a fixed order: a whole scripted reply, a compute provider
 * made earlier through Compute, then a DNS provider, whose scripted faults are tried before its
 * own verbs. FakeCompute repeats that pattern on a smaller scale: Answer logs and checks scripts,
 * Serve picks the verb, and Start, Poll and CarryOut take a server change from request to effect.
 * FakeProviders and each FakeCompute have a mutex of their own, and the helpers that touch their
 * state expect it to be held already.
 */
#include "testing/fake_providers.h"

#include <algorithm>
#include <utility>

#include "base/format.h"
#include "base/json.h"

namespace quarnel::testing {

namespace {

// Every key any DNS verb sends; each verb reads its own.
struct DNSRequest {
  std::string account, zone_ref, name, type, value, record_ref;
  int64_t ttl_seconds = 0;
};
template <class F>
void JsonFields(F& f, DNSRequest& r) {
  f("account", r.account);
  f("zone_ref", r.zone_ref);
  f("name", r.name);
  f("type", r.type);
  f("value", r.value);
  f("record_ref", r.record_ref);
  f("ttl_seconds", r.ttl_seconds);
}

struct ZoneEntry {
  std::string provider_ref, name;
};
template <class F>
void JsonFields(F& f, ZoneEntry& z) {
  f("provider_ref", z.provider_ref);
  f("name", z.name);
}
struct ZonesReply {
  std::vector<ZoneEntry> zones;
};
template <class F>
void JsonFields(F& f, ZonesReply& r) {
  f("zones", r.zones);
}

// Carries no zone reference, because a list_records reply covers just the one zone that was asked
// for.
struct RecordEntry {
  std::string name, type, value, provider_ref;
};
template <class F>
void JsonFields(F& f, RecordEntry& r) {
  f("name", r.name);
  f("type", r.type);
  f("value", r.value);
  f("provider_ref", r.provider_ref);
}
struct RecordsReply {
  std::vector<RecordEntry> records;
};
template <class F>
void JsonFields(F& f, RecordsReply& r) {
  f("records", r.records);
}

// Nested inside UpsertReply, so an upsert answers in the shape
// {"record":{"provider_ref":"prec-1"}}.
struct RecordRef {
  std::string provider_ref;
};
template <class F>
void JsonFields(F& f, RecordRef& r) {
  f("provider_ref", r.provider_ref);
}
struct UpsertReply {
  RecordRef record;
};
template <class F>
void JsonFields(F& f, UpsertReply& r) {
  f("record", r.record);
}

struct StatusReply {
  std::string status;
};
template <class F>
void JsonFields(F& f, StatusReply& r) {
  // With an empty status the key is left out, so the reply is an object without "status" rather
  // than one with an empty text.
  f("status", r.status, json::kOmitEmpty);
}

struct ErrorReply {
  std::string error;
};
template <class F>
void JsonFields(F& f, ErrorReply& r) {
  f("error", r.error);
}

// A refusal is a successful call whose reply carries "error". A call that fails in the host is an
// Error::New result instead, and callers see the two differently.
std::string refusal(std::string text) { return json::Encode(ErrorReply{std::move(text)}); }

}  // namespace

void FakeProviders::AddDNSAccount(const std::string& ext, const std::string& id, const std::string& label) {
  MutexLock lock(mu_);
  dns_[ext].accounts.push_back({id, label, true});
}

void FakeProviders::AddDNSZone(const std::string& ext, const std::string& account, const std::string& ref,
                               const std::string& name) {
  MutexLock lock(mu_);
  // The account need not have been added: zones are kept by account id alone, apart from the
  // account list.
  dns_[ext].zones[account].push_back({ref, name});
}

void FakeProviders::Script(const std::string& ext, const std::string& verb, Fault fault, const std::string& text,
                           std::optional<std::string> account) {
  MutexLock lock(mu_);
  std::vector<Scripted>& faults = dns_[ext].faults;
  // Drops the script for exactly this verb and account, so each pair has one at most. A script
  // without an account equals only another without one, so a general and an account-specific
  // script can stand side by side; answerDNS then takes whichever was added first.
  std::erase_if(faults, [&](const Scripted& s) { return s.verb == verb && s.account == account; });
  faults.push_back({verb, std::move(account), fault, text});
}

void FakeProviders::Unscript(const std::string& ext, const std::string& verb) {
  MutexLock lock(mu_);
  // Clears both kinds of script: the faults for every account here, and the whole reply kept in
  // replies_ below.
  std::erase_if(dns_[ext].faults, [&](const Scripted& s) { return s.verb == verb; });
  replies_.erase({ext, verb});
}

void FakeProviders::SetDeleteStatus(const std::string& ext, const std::string& status) {
  MutexLock lock(mu_);
  dns_[ext].delete_status = status;
}

std::vector<FakeProviders::ProviderRecord> FakeProviders::Records(const std::string& ext) const {
  MutexLock lock(mu_);
  // Looks up with find, since operator[] would add a provider and cannot be used in a const
  // method. An unknown extension gives an empty list.
  auto it = dns_.find(ext);
  return it == dns_.end() ? std::vector<ProviderRecord>() : it->second.records;
}

std::vector<exthost::ExtensionCall> FakeProviders::Calls() const {
  MutexLock lock(mu_);
  return calls_;
}

std::vector<std::string> FakeProviders::Requests(const std::string& ext, const std::string& verb) const {
  MutexLock lock(mu_);
  std::vector<std::string> out;
  for (const exthost::ExtensionCall& c : calls_) {
    if (c.ExtID == ext && c.Verb == verb) out.push_back(c.Request);
  }
  return out;
}

void FakeCompute::AddServer(nlohmann::json server) {
  MutexLock lock(mu_);
  // A replaced server keeps its place in the listing order; a new one goes to the end.
  if (nlohmann::json* same = Find(server.value("provider_ref", ""))) {
    *same = std::move(server);
    return;
  }
  servers_.push_back(std::move(server));
}

nlohmann::json FakeCompute::Server(const std::string& ref) const {
  MutexLock lock(mu_);
  // Searches by hand because Find is not const: it hands out a pointer through which servers_ can
  // be changed.
  for (const nlohmann::json& s : servers_) {
    if (s.value("provider_ref", "") == ref) return s;
  }
  return nullptr;
}

void FakeCompute::SetLocations(std::string reply) {
  MutexLock lock(mu_);
  locations_ = std::move(reply);
}

void FakeCompute::PendFor(const std::string& verb, int polls) {
  MutexLock lock(mu_);
  // Start copies this count into each operation it opens, so a later change leaves operations
  // already pending as they were.
  pend_for_[verb] = polls;
}

void FakeCompute::AddOffer(nlohmann::json offer) {
  MutexLock lock(mu_);
  offers_.push_back(std::move(offer));
}

void FakeCompute::FailVerb(const std::string& verb, const std::string& text, const std::string& outcome) {
  nlohmann::json reply{{"error", text}};
  if (!outcome.empty()) reply["create_outcome"] = outcome;
  MutexLock lock(mu_);
  // FailVerb, FailHost and ReplyWith share one slot per verb, so the latest of them wins. The
  // false marks a reply that arrives normally, with the error inside it.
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
  // Parsing with exceptions off turns bad JSON into a discarded value, which is still logged below
  // and fails the is_object check later.
  nlohmann::json body = nlohmann::json::parse(request, nullptr, false);
  MutexLock lock(mu_);
  requests_.emplace_back(verb, body);
  // A script is used before the request is checked or served, so it has no effect on state: a
  // scripted "create" adds no server, and a scripted "poll" uses up none of an operation's polls.
  if (auto it = scripts_.find(verb); it != scripts_.end()) {
    if (it->second.host_failure) return Error::New(it->second.bytes);
    return it->second.bytes;
  }
  // Serve and its helpers read members with value(), which throws on anything but an object, so
  // other requests have to stop here.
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
      // Adopting without a node_id leaves one that the server already has.
      if (const std::string node = request.value("node_id", ""); !node.empty()) (*s)["node_id"] = node;
    } else {
      // Erasing the keys, rather than setting them to false or empty, returns the server to the
      // shape of one never adopted; "servers" reads a missing "managed" as false.
      s->erase("managed");
      s->erase("node_id");
    }
    return R"({"ok":true})";
  }
  if (verb == "locations") return locations_;
  if (verb == "offers") return nlohmann::json{{"offers", offers_}}.dump();
  if (verb == "remove_account") return "{}";
  if (verb == "poweron" || verb == "poweroff" || verb == "reboot" || verb == "delete" || verb == "create") {
    return Start(verb, request);
  }
  if (verb == "poll") return Poll(request.value("op_ref", ""));
  return nlohmann::json{{"error", "the fake provider has no verb " + verb}}.dump();
}

// Takes on a change to a server. A new server is stored at once, even when its creation is
// pending, so it can be listed and described before the operation ends. The other verbs need an
// existing server, and are refused before an op_ref is spent.
std::string FakeCompute::Start(const std::string& verb, const nlohmann::json& request) {
  nlohmann::json reply{{"status", "done"}};
  nlohmann::json accepted = request;
  if (verb == "create") {
    nlohmann::json server{{"provider_ref", Format("srv-%d", next_server_++)},
                          {"name", request.value("name", "")},
                          {"status", "initializing"},
                          {"location", request.value("location", "")},
                          {"server_type", request.value("server_type", "")},
                          {"image", request.value("image", "")},
                          {"node_id", request.value("node_id", "")},
                          {"managed", true}};
    // The create request has no reference to the new server, so the one just made is added for
    // CarryOut to find it by, now or at the last poll.
    accepted["ref"] = server["provider_ref"];
    servers_.push_back(server);
    reply["server"] = server;
  } else if (Find(request.value("ref", "")) == nullptr) {
    return nlohmann::json{{"error", "no such server " + request.value("ref", "")}}.dump();
  }
  auto pend = pend_for_.find(verb);
  if (pend == pend_for_.end()) {
    CarryOut(verb, accepted);
    // CarryOut has moved the stored server from "initializing" to "running", so the copy put in
    // the reply earlier is out of date and is taken again.
    if (verb == "create") reply["server"] = *Find(accepted["ref"]);
    return reply.dump();
  }
  const std::string op_ref = Format("op-%d", next_op_++);
  pending_[op_ref] = Pending{verb, accepted, pend->second};
  reply["status"] = "pending";
  reply["op_ref"] = op_ref;
  return reply.dump();
}

std::string FakeCompute::Poll(const std::string& op_ref) {
  auto it = pending_.find(op_ref);
  if (it == pending_.end()) return nlohmann::json{{"error", "no such operation " + op_ref}}.dump();
  // With a count of 3, the first two polls leave 2 and 1 and answer "pending"; the third leaves 0
  // and carries the operation out. A count of 1 finishes on the first poll.
  if (--it->second.polls_left > 0) return R"({"status":"pending"})";
  CarryOut(it->second.verb, it->second.request);
  // CarryOut reads the verb and request from this entry, so the erase has to come after it.
  // Polling the same op_ref again then answers "no such operation".
  pending_.erase(it);
  return R"({"status":"done"})";
}

void FakeCompute::CarryOut(const std::string& verb, const nlohmann::json& request) {
  const std::string ref = request.value("ref", "");
  if (verb == "delete") {
    std::erase_if(servers_, [&](const nlohmann::json& s) { return s.value("provider_ref", "") == ref; });
    return;
  }
  nlohmann::json* server = Find(ref);
  // The server may have been deleted while this operation was pending. Nothing is left to change
  // then, and the poll still answers "done".
  if (server == nullptr) return;
  (*server)["status"] = verb == "poweroff" ? "off" : "running";
}

FakeCompute& FakeProviders::Compute(const std::string& ext_id) {
  MutexLock lock(mu_);
  // The reference returned is used after the lock is released. It stays valid because the object
  // sits on the heap and no method removes entries from compute_.
  std::unique_ptr<FakeCompute>& fake = compute_[ext_id];
  if (!fake) fake = std::make_unique<FakeCompute>();
  return *fake;
}

Result<std::string> FakeProviders::Rate(const Context&, const std::string&, const std::string&) {
  // Fails without logging, so Calls and Requests show only what came through Invoke.
  return Error::New("fake providers: rating is not provided");
}

Result<std::string> FakeProviders::Invoke(const Context&, const exthost::ExtensionCall& call) {
  FakeCompute* compute = nullptr;
  {
    MutexLock lock(mu_);
    // Logged before an answer is chosen, so calls that end in a fault or an error are recorded
    // too.
    calls_.push_back(call);
    auto reply = replies_.find({call.ExtID, call.Verb});
    if (reply != replies_.end()) return reply->second;
    if (auto it = compute_.find(call.ExtID); it != compute_.end()) compute = it->second.get();
  }
  // A compute provider answers under its own lock, outside ours.
  if (compute != nullptr) return compute->Answer(call.Verb, call.Request);
  MutexLock lock(mu_);
  auto it = dns_.find(call.ExtID);
  if (it == dns_.end()) return Errorf("fake providers: no answer scripted for %s %s", call.ExtID, call.Verb);
  return answerDNS(it->second, call);
}

bool FakeProviders::zoneOf(const DNSProvider& p, const std::string& account, const std::string& zone_ref) const {
  auto zones = p.zones.find(account);
  if (zones == p.zones.end()) return false;
  return std::any_of(zones->second.begin(), zones->second.end(),
                     [&](const ProviderZone& z) { return z.Ref == zone_ref; });
}

Result<std::string> FakeProviders::answerDNS(DNSProvider& p, const exthost::ExtensionCall& call) {
  DNSRequest req;
  // Decoded ahead of the faults because matching them needs the account. A malformed request is
  // therefore refused even where a fault is scripted.
  if (json::Decode(call.Request, req)) return refusal("fake providers: request is no JSON object");
  for (const Scripted& s : p.faults) {
    if (s.verb != call.Verb || (s.account && *s.account != req.account)) continue;
    // Only kCallFails yields a failed result; the other two faults are delivered as successful
    // replies that the caller has to inspect.
    switch (s.fault) {
      case Fault::kCallFails:
        return Error::New(s.text);
      case Fault::kReplyError:
        return refusal(s.text);
      case Fault::kUnreadable:
        return std::string("<html>unavailable</html>");
    }
  }

  if (call.Verb == "accounts") {
    nlohmann::json list = nlohmann::json::array();
    for (const Account& a : p.accounts) {
      if (!a.listed) continue;
      if (a.Label.empty()) {
        list.push_back(a.ID);
      } else {
        list.push_back({{"id", a.ID}, {"label", a.Label}});
      }
    }
    return nlohmann::json{{"accounts", list}}.dump();
  }
  if (call.Verb == "zones") {
    ZonesReply out;
    // An account without zones, or an unknown one, gets an empty list here, while the record verbs
    // refuse it through zoneOf.
    auto zones = p.zones.find(req.account);
    if (zones != p.zones.end()) {
      for (const ProviderZone& z : zones->second) out.zones.push_back({z.Ref, z.Name});
    }
    return json::Encode(out);
  }
  if (call.Verb == "list_records") {
    if (!zoneOf(p, req.account, req.zone_ref)) return refusal("no such zone: " + req.zone_ref);
    RecordsReply out;
    for (const ProviderRecord& r : p.records) {
      if (r.ZoneRef == req.zone_ref) out.records.push_back({r.Name, r.Type, r.Value, r.Ref});
    }
    return json::Encode(out);
  }
  if (call.Verb == "upsert_record") {
    if (!zoneOf(p, req.account, req.zone_ref)) return refusal("no such zone: " + req.zone_ref);
    // Zone, name and type identify a record, so a second upsert with another value overwrites the
    // first and answers the same reference, say "prec-1" both times.
    auto same = std::find_if(p.records.begin(), p.records.end(), [&](const ProviderRecord& r) {
      return r.ZoneRef == req.zone_ref && r.Name == req.name && r.Type == req.type;
    });
    if (same == p.records.end()) {
      p.records.push_back({Format("prec-%d", p.next_ref++), req.zone_ref, req.name, req.type, req.value});
      // push_back may move the vector's storage, so the iterator is taken afresh.
      same = std::prev(p.records.end());
    } else {
      same->Value = req.value;
    }
    return json::Encode(UpsertReply{{same->Ref}});
  }
  if (call.Verb == "delete_record") {
    if (!zoneOf(p, req.account, req.zone_ref)) return refusal("no such zone: " + req.zone_ref);
    // Any other status, such as "pending", keeps the record, so Records still shows it. A
    // record_ref that matches nothing is answered just like a deletion.
    if (p.delete_status.empty() || p.delete_status == "done") {
      std::erase_if(p.records, [&](const ProviderRecord& r) { return r.Ref == req.record_ref; });
    }
    return json::Encode(StatusReply{p.delete_status});
  }
  if (call.Verb == "remove_account") {
    // The account's records stay in Records; only the account and its zones go.
    std::erase_if(p.accounts, [&](const Account& a) { return a.ID == req.account; });
    p.zones.erase(req.account);
    return std::string("{}");
  }
  return refusal("fake providers: no verb " + call.Verb);
}

}  // namespace quarnel::testing
