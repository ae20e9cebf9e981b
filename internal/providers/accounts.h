// The accounts a provider extension (DNS or compute) keeps in its own secret
// storage, as the engine knows them: an id the extension understands and a
// name to show; and what still points at one. Pure functions; safe from
// any thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace quarnel::providers {

struct accountRef {
  std::string ID;
  std::string Name;
};

template <class F>
void JsonFields(F& f, accountRef& r) {
  f("id", r.ID);
  f("name", r.Name);
}

// What refers to one account: managed DNS zones, nodes whose origin names
// it, and the provider's offers bought with it. Each kind is a list, empty
// rather than absent, so the console can read all three.
struct accountRefs {
  std::vector<accountRef> Zones;
  std::vector<accountRef> Nodes;
  std::vector<accountRef> Offers;

  size_t total() const { return Zones.size() + Nodes.size() + Offers.size(); }
  // "2 DNS zones, 1 node": the kinds with entries, in this order.
  std::string describe() const;
};

template <class F>
void JsonFields(F& f, accountRefs& r) {
  f("zones", r.Zones);
  f("nodes", r.Nodes);
  f("offers", r.Offers);
}

// The accounts of a reply to the verb "accounts", in the order listed: a
// text names an account by itself, an object {"id", "label"} is named by its
// label or, without one, by its id. Empty texts, objects without an id and
// entries of any other form are skipped; a reply that is no object with an
// "accounts" list gives none.
std::vector<accountRef> providerAccounts(std::string_view reply);

}  // namespace quarnel::providers
