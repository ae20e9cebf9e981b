// The DNS feature's storage over the record ledger (dns_records): the
// platform records of nodes ("n-" and the start of the node's id, type A, no
// subscription), removed at their provider (through the extension host) and
// from the ledger before a node is deleted, and the release of the names a
// subscription claimed but never placed. DNSStore is stateless; safe from
// any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "exthost/invoker.h"

namespace quarnel::store {
class Store;
}

namespace quarnel::dns {

// What a release removed before it stopped, and why it stopped.
struct Released {
  int64_t Removed = 0;
  Error Err;
};

class DNSStore {
 public:
  // `ext` is the extension host that removes the records at their provider;
  // null when it is not available.
  DNSStore(store::Store& st, exthost::Invoker* ext) : st_(st), ext_(ext) {}

  // Removes the node's platform records, each at its provider and then from
  // the ledger with a "dns.record_removed" event; a record that cannot be
  // removed stops the rest with its error.
  Error removeNodeDNS(const Context& ctx, std::string_view node_id, std::string_view actor) const;

  // The ledger rows of the subscription that no provider holds (an empty
  // provider_ref: claimed, never published), in the order read; none for an
  // empty id.
  Result<std::vector<std::string>> unplacedDNSRows(const Context& ctx, std::string_view sub_id) const;
  // Deletes the ledger row with a "dns.record_removed" event; a missing row
  // is success without a write. Ledger only: no provider is asked.
  Error RemoveDNSRecord(const Context& ctx, std::string_view record_id, std::string_view actor) const;
  // Removes the subscription's unplaced rows in turn; the first failure
  // stops it, with the number removed before.
  Released releaseUnplacedDNS(const Context& ctx, std::string_view sub_id, std::string_view actor) const;

 private:
  store::Store& st_;
  exthost::Invoker* const ext_;  // borrowed; null: not available
};

}  // namespace quarnel::dns
