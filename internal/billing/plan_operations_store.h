// The plan change operations (table plan_change_operations): one row per
// change request, inserted by the change in its own batch, set done when its
// invoice is issued, and released by a void or refund of that invoice. Plain
// records and statements on the caller's connection; safe from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "dovrin-db-clients/dovrindb.h"

namespace quarnel::billing {

// One row. Xid and Rev are the row's identity once stored (empty and 0 for
// a row still to insert); only `done` is ever updated after the insert.
struct PlanOperation {
  std::string Xid;
  int64_t Rev = 0;
  std::string Key;
  std::string SubID;
  std::string TargetPlan;
  std::string InvoiceID;  // empty: the change drafted no invoice
  std::string Actor;
  std::vector<std::string> ResourceKeys;  // a stored text that is no list of texts reads empty
  bool Done = false;                      // only for a stored 1
  int64_t Created = 0;

  friend bool operator==(const PlanOperation&, const PlanOperation&) = default;
};

// The row's INSERT, for the caller's batch; a key inserted before fails the
// batch with the unique violation (a lost race).
std::string planChangeOperationInsert(const PlanOperation& op);

// A missing row is an empty optional without an error.
Result<std::optional<PlanOperation>> planOperationRow(const Context& ctx, dovrindb::Conn& c, std::string_view key);
// The keys of every row with `done` 0, in the database's order.
Result<std::vector<std::string>> openOperationKeys(const Context& ctx, dovrindb::Conn& c);
// `done` = 1, guarded by the row's identity and revision; no event.
std::string operationDoneUpdate(const PlanOperation& op);
// The operations still waiting on the invoice set done, each under the
// revision read: their completion would otherwise keep trying to issue an
// invoice that was taken back.
Result<std::vector<std::string>> planChangeReleases(const Context& ctx, dovrindb::Conn& c, std::string_view invoice_id);

}  // namespace quarnel::billing
