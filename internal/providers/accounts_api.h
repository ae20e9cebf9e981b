// The console's provider accounts: what still refers to an account of a
// DNS or compute provider extension, and its removal, which the engine
// refuses while anything does and otherwise leaves to the extension, the
// keeper of the credential. Built once at start-up; stateless, so any
// request thread may use it.
#pragma once

#include <string_view>

#include "dns/store.h"
#include "exthost/invoker.h"
#include "fleet/nodes_store.h"
#include "fleet/origins_store.h"
#include "panel/route_group.h"
#include "providers/accounts.h"

namespace quarnel::store {
class Store;
}

namespace quarnel::providers {

class AccountsAPI : public panel::RouteGroup {
 public:
  // origins: borrowed. ext reaches the extensions; null while no extension
  // host exists.
  AccountsAPI(store::Store& st, fleet::OriginStore& origins, exthost::Invoker* ext)
      : st_(st), zones_(st, ext), origins_(origins), nodes_(st, {}), ext_(ext) {}
  std::string_view Name() const override { return "providers.accounts"; }
  std::vector<panel::Route> Routes() override;

  // The zones and node origins bound to the extension's account, and the
  // extension's offers bought with it. A failed zone or origin listing is
  // the error; offers the extension cannot list are simply none.
  Result<accountRefs> providerAccountRefs(const Context& ctx, std::string_view ext_id, std::string_view account);

 private:
  void providerAccountReferences(http::ResponseWriter& w, http::Request& r);
  void removeProviderAccount(http::ResponseWriter& w, http::Request& r, const panel::Caller& caller);
  // The nodes with their names, in the order given.
  std::vector<accountRef> namedNodes(const Context& ctx, std::vector<std::string> ids);

  store::Store& st_;
  const dns::DNSStore zones_;
  fleet::OriginStore& origins_;
  fleet::NodeStore nodes_;
  exthost::Invoker* const ext_;  // borrowed; null: no extension host
};

}  // namespace quarnel::providers
