/*
 * Reports which zones, nodes and offers still use a provider account, and has an unused account
 * removed by its extension. Both routes gather the references through providerAccountRefs, which
 * takes zones and node origins from the engine's store and offers from the extension itself. A
 * removal goes on to the extension only when that search succeeds and finds nothing, and an audit
 * event is appended only after the extension has answered readably and without an error.
 */
#include "providers/accounts_api.h"

#include <functional>
#include <map>
#include <string>
#include <utility>

#include "base/json.h"
#include "base/log.h"
#include "dns/provider_verbs.h"
#include "panel/reply.h"
#include "store/events.h"

namespace quarnel::providers {

namespace {

using panel::Caller;

struct Offer {
  std::string key, label, account;
};
template <class F>
void JsonFields(F& f, Offer& o) {
  f("key", o.key);
  f("label", o.label);
  f("account", o.account);
}
struct OffersReply {
  std::vector<Offer> offers;
};
template <class F>
void JsonFields(F& f, OffersReply& r) {
  f("offers", r.offers);
}

// An empty error after a successful decode counts as the account being gone; any text is the
// extension's refusal.
struct RemoveReply {
  std::string error;
};
template <class F>
void JsonFields(F& f, RemoveReply& r) {
  f("error", r.error);
}

// The offers bought with the account; none when the extension cannot list
// them, since a provider without offers (a DNS provider) is the usual case.
std::vector<accountRef> offersOf(const Context& ctx, exthost::Invoker& ext, std::string_view ext_id,
                                 std::string_view account) {
  Result<std::string> reply = ext.Invoke(ctx, {std::string(ext_id), "offers", "{}"});
  OffersReply listed;
  // Decode returns an error that is true on failure, so a reply of the wrong form ends the same
  // way as a failed call: no offers.
  if (!reply.ok() || json::Decode(*reply, listed)) return {};
  std::vector<accountRef> out;
  for (Offer& o : listed.offers) {
    if (o.account != account) continue;
    // The key is copied here because the next line moves it away. An offer "cx21" without a label
    // becomes id "cx21", name "cx21".
    std::string name = o.label.empty() ? o.key : std::move(o.label);
    out.push_back({std::move(o.key), std::move(name)});
  }
  return out;
}

}  // namespace

std::vector<panel::Route> AccountsAPI::Routes() {
  return {
      {"GET /api/providers/{ext}/accounts/{account}/references",
       [this](auto& w, auto& r, const Caller&) { providerAccountReferences(w, r); }},
      {"DELETE /api/providers/{ext}/accounts/{account}",
       [this](auto& w, auto& r, const Caller& c) { removeProviderAccount(w, r, c); }},
  };
}

Result<accountRefs> AccountsAPI::providerAccountRefs(const Context& ctx, std::string_view ext_id,
                                                     std::string_view account) {
  accountRefs refs;
  Result<std::vector<dns::DNSZone>> zones = zones_.ListDNSZones(ctx);
  if (!zones.ok()) return zones.error();
  for (dns::DNSZone& z : *zones) {
    // Both parts must match: two extensions may each have an account "acct-1", and a zone at one
    // must not hold up removal at the other.
    if (z.ProviderExt == ext_id && z.ProviderAccount == account) {
      refs.Zones.push_back({std::move(z.ZoneID), std::move(z.Zone)});
    }
  }

  Result<std::vector<fleet::NodeOrigin>> origins = origins_.ListNodeOrigins(ctx, ext_id);
  if (!origins.ok()) return origins.error();
  std::vector<std::string> bound;
  for (fleet::NodeOrigin& o : *origins) {
    // The listing was already narrowed to the extension, so comparing the account is enough.
    if (o.Account == account) bound.push_back(std::move(o.NodeID));
  }
  refs.Nodes = namedNodes(ctx, std::move(bound));

  // Without an extension host the zones and nodes are still reported, and the offers stay empty.
  if (ext_ != nullptr) refs.Offers = offersOf(ctx, *ext_, ext_id, account);
  return refs;
}

std::vector<accountRef> AccountsAPI::namedNodes(const Context& ctx, std::vector<std::string> ids) {
  if (ids.empty()) return {};
  // One read of the fleet, not one per node: an account may hold thousands.
  // A node it cannot name goes by its id.
  std::map<std::string, std::string, std::less<>> names;
  // A failed listing leaves the map empty instead of failing the call, so the nodes still count as
  // references and still block a removal.
  if (Result<std::vector<fleet::Node>> nodes = nodes_.ListNodesPage(ctx, "", 0, 0); nodes.ok()) {
    for (fleet::Node& n : *nodes) names.emplace(std::move(n.ID), std::move(n.Name));
  }
  std::vector<accountRef> out;
  out.reserve(ids.size());
  for (std::string& id : ids) {
    auto it = names.find(id);
    // The name is a copy taken before the next line moves the id, which may be its source.
    std::string name = it == names.end() || it->second.empty() ? id : it->second;
    out.push_back({std::move(id), std::move(name)});
  }
  return out;
}

void AccountsAPI::providerAccountReferences(http::ResponseWriter& w, http::Request& r) {
  Result<accountRefs> refs = providerAccountRefs(r.Ctx(), r.PathValue("ext"), r.PathValue("account"));
  if (!refs.ok()) return panel::writeErrAs(w, r, 500, refs.error());
  panel::writeJSON(w, *refs);
}

void AccountsAPI::removeProviderAccount(http::ResponseWriter& w, http::Request& r, const Caller& caller) {
  // Checked ahead of the reference search, since without a host no removal could follow whatever
  // the search found.
  if (ext_ == nullptr) return panel::writeErr(w, 503, exthost::ErrNoExtensionHost.message());
  const std::string ext_id(r.PathValue("ext"));
  const std::string account(r.PathValue("account"));
  Result<accountRefs> refs = providerAccountRefs(r.Ctx(), ext_id, account);
  if (!refs.ok()) return panel::writeErrAs(w, r, 500, refs.error());
  if (refs->total() > 0) {
    w.Header().Set("Content-Type", "application/json");
    w.WriteHeader(409);
    // Braced initialisers run left to right, so describe() reads the lists before the second
    // member moves them out. Swapping the two would describe emptied lists.
    return panel::writeJSON(
        w, panel::ReferencedReply<accountRefs>{"this account is still referenced by " + refs->describe() +
                                                   " \u2014 rebind them to another account first",
                                               std::move(*refs)});
  }

  Result<std::string> reply =
      ext_->Invoke(r.Ctx(), {ext_id, "remove_account", json::Encode(dns::AccountRequest{account})});
  // A call that fails is a 502, the extension's own refusal below a 409: only the latter is the
  // provider's answer about the account.
  if (!reply.ok()) return panel::writeErr(w, 502, "remove_account: " + reply.error().message());
  // An answer that cannot be read may mean the credential is still kept:
  // not reported as removed.
  RemoveReply removed;
  if (json::Decode(*reply, removed)) return panel::writeErr(w, 502, "remove_account: unreadable reply");
  if (!removed.error.empty()) return panel::writeErr(w, 409, removed.error);

  store::EventSpec ev;
  ev.Type = "provider.account_removed";
  ev.Aggregate = "extension";
  // The event is filed under the extension, with the account only in its data, so a search by
  // aggregate finds all removals at one provider.
  ev.AggregateID = ext_id;
  ev.Actor = caller.user.Username;
  ev.Data = {{"account", account}};
  // The extension has forgotten the account; a lost audit row cannot undo that.
  if (Error err = store::AppendEvent(st_, r.Ctx(), ev)) {
    log::Warn("audit event append failed", {{"type", ev.Type}, {"err", err}});
  }
  panel::writeJSON(w, panel::OkReply{});
}

}  // namespace quarnel::providers
