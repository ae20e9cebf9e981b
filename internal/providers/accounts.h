// The accounts a provider extension (DNS or compute) keeps in its own secret
// storage, as the engine knows them: an id the extension understands and a
// name to show. Pure functions; safe from any thread.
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

// The accounts of a reply to the verb "accounts", in the order listed: a
// text names an account by itself, an object {"id", "label"} is named by its
// label or, without one, by its id. Empty texts, objects without an id and
// entries of any other form are skipped; a reply that is no object with an
// "accounts" list gives none.
std::vector<accountRef> providerAccounts(std::string_view reply);

}  // namespace quarnel::providers
