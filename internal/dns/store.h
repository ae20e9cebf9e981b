// The DNS feature's storage. For now the platform records of nodes ("n-"
// and the start of the node's id, type A, no subscription), removed at
// their provider (through the extension host) and from the ledger before a
// node is deleted; the rest of DNS comes with the DNS feature. DNSStore is
// stateless; safe from any thread.
#pragma once

#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "exthost/invoker.h"

namespace quarnel::store {
class Store;
}

namespace quarnel::dns {

class DNSStore {
 public:
  // `ext` is the extension host that removes the records at their provider;
  // null when it is not available.
  DNSStore(store::Store& st, exthost::Invoker* ext) : st_(st), ext_(ext) {}

  // Removes the node's platform records, each at its provider and then from
  // the ledger with a "dns.record_removed" event; a record that cannot be
  // removed stops the rest with its error.
  Error removeNodeDNS(const Context& ctx, std::string_view node_id, std::string_view actor) const;

 private:
  store::Store& st_;
  exthost::Invoker* const ext_;  // borrowed; null: not available
};

}  // namespace quarnel::dns
