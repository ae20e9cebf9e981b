// The broker's view of the installed extensions: the grants of an
// extension's manifest, read from its installed row at every call so that a
// reinstall or an uninstall counts at once. Stateless; safe from any thread.
#pragma once

#include "exthost/broker.h"

namespace quarnel::store {
class Store;
}

namespace quarnel::exthost {

class StoreGrants : public InstalledGrants {
 public:
  explicit StoreGrants(store::Store& st) : st_(st) {}
  Result<std::optional<Grants>> GrantsOf(const Context& ctx, std::string_view ext_id) override;

 private:
  store::Store& st_;
};

}  // namespace quarnel::exthost
