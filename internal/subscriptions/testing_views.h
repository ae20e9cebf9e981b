// Rows the view tests read, inserted directly, and a store that records or
// refuses what it sends. For the subscriptions tests only.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/format.h"
#include "dovrin-db-clients/literal.h"
#include "plans/testing_objects.h"
#include "store/store.h"
#include "subscriptions/store.h"
#include "testing/engine_db.h"

namespace quarnel::subscriptions::testing {

// n in decimal, zero-padded to `width` digits, so that ids sort as numbers.
inline std::string Padded(int64_t n, size_t width) {
  std::string s = std::to_string(n);
  return s.size() >= width ? s : std::string(width - s.size(), '0') + s;
}

// One subscriptions row; the columns the test does not set stay NULL
// (billed_through_ms and interval_json) or as below.
struct SubRow {
  std::string ID{};
  std::string Owner = "org_a";
  std::string Payer{};  // empty: stored as ''
  std::string Status = "active";
  int64_t Created = 1000;
  std::string Plan = "plan_a";
  int64_t Revision = 1;
  int64_t TrialEndsAt = 0;
};

class ViewsDbTest : public quarnel::testing::StoreDbTest {
 protected:
  void Exec(const std::string& stmt) {
    Error err = conn().Exec(ctx_, stmt);
    ASSERT_TRUE(err.ok()) << err.message() << "\n" << stmt;
  }
  void Batch(const std::vector<std::string>& stmts) {
    Error err = conn().Atomic(ctx_, stmts);
    ASSERT_TRUE(err.ok()) << err.message();
  }
  void Org(const std::string& id, const std::string& name) { Exec(OrgInsert(id, name)); }
  static std::string OrgInsert(const std::string& id, const std::string& name) {
    return Format(
        "INSERT INTO organizations (org_id, name, kind, status, created) VALUES (%s,%s,'customer','active',1)",
        dovrindb::Lit(id), dovrindb::Lit(name));
  }
  // A plan with revision 1 whose settings are `settings` (a JSON object).
  void Plan(const std::string& id, const std::string& name, const std::string& settings = "{}") {
    Exec(
        Format("INSERT INTO plans (plan_id, owner_org, base_plan_id, name, is_base, status, head_revision, created, "
               "updated) VALUES (%s,'','',%s,0,'active',1,1,1)",
               dovrindb::Lit(id), dovrindb::Lit(name)));
    Exec(
        Format("INSERT INTO plan_revisions (rev_key, plan_id, revision, effective_from, spec, created) "
               "VALUES (%s,%s,1,1,%s,1)",
               dovrindb::Lit(id + ":1"), dovrindb::Lit(id), dovrindb::Lit(R"({"settings":)" + settings + "}")));
  }
  void Sub(const SubRow& s) { Exec(SubInsert(s)); }
  static std::string SubInsert(const SubRow& s) {
    return Format(
        "INSERT INTO subscriptions (sub_id, owner_org, payer_org, plan_id, plan_revision, currency, status, "
        "billed, trial_ends_at, period_start, period_end, created, updated) "
        "VALUES (%s,%s,%s,%s,%d,'USD',%s,1,%d,0,0,%d,%d)",
        dovrindb::Lit(s.ID), dovrindb::Lit(s.Owner), dovrindb::Lit(s.Payer), dovrindb::Lit(s.Plan), s.Revision,
        dovrindb::Lit(s.Status), s.TrialEndsAt, s.Created, s.Created);
  }

  std::unique_ptr<store::Store> Recording(std::string refuse = "") { return RecordingStore(&sent_, refuse); }

  SubscriptionViews views() { return SubscriptionViews(*st_, catalogue().catalogue); }
  plans::testing::CatalogueObjects& catalogue() {
    if (!catalogue_) catalogue_ = std::make_unique<plans::testing::CatalogueObjects>(*st_);
    return *catalogue_;
  }

  std::unique_ptr<plans::testing::CatalogueObjects> catalogue_;

  std::vector<std::string> sent_;
};

}  // namespace quarnel::subscriptions::testing
