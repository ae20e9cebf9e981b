// The data steps of the schema's revisions (backfill*.cc), each on the
// migration's connection: plain functions of the migrations, calling no
// feature's store and keeping private copies of the few readers they need,
// so an old revision keeps doing what it did. Each tolerates being run
// again. Stateless.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <type_traits>

#include "base/context.h"
#include "base/error.h"
#include "base/time_source.h"
#include "dovrin-db-clients/dovrindb.h"
#include "store/errors.h"

namespace quarnel::store {

// Runs f on the connection c, as Store::WithConn runs it on a lease.
template <typename F>
auto onConn(dovrindb::Conn& c, F&& f) -> std::invoke_result_t<F&, dovrindb::Conn&> {
  return f(c);
}

// Fills org_id of events written before the column existed; the number of
// rows updated. Only a failed read of the events is an error.
Result<int64_t> BackfillEventOrgs(const Context& ctx, dovrindb::Conn& conn);

// Data steps whose operations belong to the billing, plan and hosting
// features.
Result<int64_t> BackfillLedgerOrgs(const Context& ctx, dovrindb::Conn& conn);
Result<int64_t> BackfillInvoiceParties(const Context& ctx, dovrindb::Conn& conn);
Error backfillCreditPolicies(const Context& ctx, dovrindb::Conn& conn);
Error stripMigrationSecrets(const Context& ctx, dovrindb::Conn& conn);
Error grandfatherSetupFees(const Context& ctx, dovrindb::Conn& conn);
Result<int64_t> BackfillPlanGroups(const Context& ctx, dovrindb::Conn& conn, const TimeSource& time);
// The keys of the DNS ledger's rows that have none; the number written.
Result<int64_t> BackfillDNSRecordKeys(const Context& ctx, dovrindb::Conn& conn);
// The memberships a user name holds besides its oldest, moved into events;
// how many.
Result<int64_t> MoveLoginConflicts(const Context& ctx, dovrindb::Conn& conn, const TimeSource& time);

using OrgCache = std::map<std::string, std::string>;
std::string orgOfSubCached(const Context& ctx, dovrindb::Conn& c, const std::string& sub_id, OrgCache& cache);

}  // namespace quarnel::store
