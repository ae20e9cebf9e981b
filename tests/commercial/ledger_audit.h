// The ledger audit: the invariants the commercial core's money keeps,
// checked over the database's rows after any step, each broken one reported
// with the invoice, subscription, organisation, request or key at fault.
// It checks amounts, not only that rows agree: lines against totals, the
// rows a void or refund writes, where wallet credit came from and went.
// The balances and the pool are asked of the ledger store and compared with
// sums of the rows. Reads only. For the commercial end-to-end tests.
#pragma once

#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "store/store.h"

namespace quarnel::commercial::testing {

// One line per broken invariant, none when all hold; a failed read is the
// error.
Result<std::vector<std::string>> AuditLedger(const Context& ctx, store::Store& st);

}  // namespace quarnel::commercial::testing
