// A migrated database with organisations, subscriptions, invoices, ledger
// rows, hosted instances and logins written as their owners write them, for
// the close and purge tests of this folder only. Used from the test's thread.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/format.h"
#include "billing/invoices_store.h"
#include "billing/ledger_store.h"
#include "billing/lines.h"
#include "dovrin-db-clients/literal.h"
#include "orgs/close.h"
#include "orgs/testing_objects.h"
#include "store/store.h"
#include "testing/engine_db.h"

namespace quarnel::orgs::testing {

using dovrindb::Lit;

// Gives close and purge tests a database they can put into a chosen state with a few calls. The
// organisation is made through CreateOrganization, while the other rows go in as raw statements on
// the fixture's own connection, so statuses and combinations can be set without passing through
// the flows that normally lead to them. A test writes its rows, calls closure(), then reads back
// through OrgColumn, OrgNumber, the event readers or Written. An organisation has to come first,
// because the other helpers take its generated id.
class ClosureDbTest : public quarnel::testing::StoreDbTest {
 protected:
  // Built over *st_ on the first call and kept. The stores inside hold references to that store,
  // so st_ must be set by then and must not be replaced while they are in use.
  orgs::testing::OrgObjects& objects() {
    if (!objects_) objects_ = std::make_unique<orgs::testing::OrgObjects>(*st_);
    return *objects_;
  }
  std::unique_ptr<orgs::testing::OrgObjects> objects_;

  ClosureStore closure() { return objects().closure; }
  accounts::OrgStore accounts() { return accounts::OrgStore(*st_); }

  // ASSERT_TRUE leaves this helper only, not the test that called it. A failed statement is
  // reported with its text and the test runs on without that row.
  void Exec(const std::string& stmt) {
    Error err = conn().Exec(ctx_, stmt);
    ASSERT_TRUE(err.ok()) << err.message() << "\n" << stmt;
  }
  // A failure is recorded without stopping the test, and the empty id then finds no organisation
  // in later calls.
  std::string Org(const std::string& name = "Org", const std::string& kind = "customer") {
    auto id = accounts().CreateOrganization(ctx_, name, kind, "staff");
    EXPECT_TRUE(id.ok()) << id.error().message();
    return id.ok() ? *id : "";
  }
  // The plan named here, plan_x, gets no row from this helper, and the billing period and trial
  // end stay 0. The default empty payer leaves the subscription without a payer of its own.
  void Sub(const std::string& id, const std::string& owner, const std::string& status = "active",
           const std::string& payer = "") {
    Exec(
        Format("INSERT INTO subscriptions (sub_id, owner_org, payer_org, plan_id, plan_revision, currency, status, "
               "billed, trial_ends_at, period_start, period_end, created, updated) "
               "VALUES (%s,%s,%s,'plan_x',1,'USD',%s,1,0,0,0,1,1)",
               Lit(id), Lit(owner), Lit(payer), Lit(status)));
  }
  // An invoice of the subscription with that status and total; its id.
  std::string Invoice(const std::string& sub, const std::string& status, int64_t total) {
    billing::RowInsert inv = billing::invoiceInsert(sub, billing::kCurrency, 0, 1, total, 1);
    Exec(inv.Statement);
    // invoiceInsert takes no status, so the wanted one is set by a second statement, using the id
    // that came back with the insert.
    Exec(Format("UPDATE invoices SET status=%s WHERE invoice_id=%s", Lit(status), Lit(inv.ID)));
    return inv.ID;
  }
  // The payment id is derived from the invoice: inv_1 gives pay_inv_1, so a second call for one
  // invoice would repeat the id. The invoice's own status is left as it was.
  void Paid(const std::string& sub, const std::string& invoice, int64_t amount) {
    Exec(
        Format("INSERT INTO payments (payment_id, sub_id, invoice_id, amount_minor, method, created) "
               "VALUES (%s,%s,%s,%d,'card',1)",
               Lit("pay_" + invoice), Lit(sub), Lit(invoice), amount));
  }
  void Ledger(const std::string& org, const std::string& kind, int64_t amount, const std::string& sub = "") {
    Exec(billing::ledgerInsert(
        billing::LedgerEntry{sub, kind, "", amount, std::string(billing::kCurrency), org, std::nullopt}, clock_));
  }
  // A status of "<null>" leaves the cell without text.
  void Instance(const std::string& inst, const std::string& sub, const std::string& status) {
    // NULL has to go in bare; passed through Lit it would become the text of that word.
    Exec(Format("INSERT INTO cloud_instances (inst_id, sub_id, node_id, hostname, status) VALUES (%s,%s,'n1','h',%s)",
                Lit(inst), Lit(sub), status == "<null>" ? std::string("NULL") : Lit(status)));
  }
  void CloudAdmin(const std::string& sub) {
    Exec(Format("INSERT INTO cloud_admins (sub_id, admin_user, scram, updated, delivered) VALUES (%s,'admin','v',1,0)",
                Lit(sub)));
  }
  // The id doubles as client_token, so reservations with different ids also differ in their
  // tokens.
  void Reservation(const std::string& id, const std::string& sub, const std::string& state) {
    Exec(
        Format("INSERT INTO reservations (resv_id, ent_id, sub_id, plenth_id, qty, state, saga_id, provider_ref, "
               "client_token, expires_at, created, updated) VALUES (%s,'ent_1',%s,'',1,%s,'','',%s,0,1,1)",
               Lit(id), Lit(sub), Lit(state), Lit(id)));
  }
  // The head revision is 1, yet no plan_revisions row is written for it.
  void Plan(const std::string& id, const std::string& owner, const std::string& status) {
    Exec(
        Format("INSERT INTO plans (plan_id, owner_org, base_plan_id, name, is_base, status, head_revision, created, "
               "updated, group_id) VALUES (%s,%s,'','P',0,%s,1,1,1,'')",
               Lit(id), Lit(owner), Lit(status)));
  }
  // A users row and the organisation's membership naming it.
  void Login(const std::string& org, const std::string& username, const std::string& user_role = "customer") {
    // The user's role and the membership's role are separate: user_role can make this a staff
    // user, while the membership is "member" whatever is passed, so these logins never give the
    // organisation an owner.
    Exec(Format("INSERT INTO users (username, email, name, role, password_hash) VALUES (%s,%s,'L',%s,'')",
                Lit(username), Lit(username), Lit(user_role)));
    Exec(Format("INSERT INTO org_membership (org_id, username, role, created) VALUES (%s,%s,'member',1)", Lit(org),
                Lit(username)));
  }
  std::string OrgColumn(const std::string& org, const std::string& column) {
    auto col = Column(Format("SELECT %s FROM organizations WHERE org_id=%s", column, Lit(org)));
    return col.empty() ? "<none>" : col.front();
  }
  int64_t OrgNumber(const std::string& org, const std::string& column) {
    return Count(Format("SELECT %s FROM organizations WHERE org_id=%s", column, Lit(org)));
  }
  int64_t Events(const std::string& type) { return Count("SELECT count(*) FROM events WHERE event_type=" + Lit(type)); }
  // There is no ORDER BY, so the last event is the last in the order the database returns them.
  // Without any event the result is a null JSON value.
  nlohmann::json LastData(const std::string& type) {
    auto col = Column("SELECT data FROM events WHERE event_type=" + Lit(type));
    return col.empty() ? nlohmann::json() : nlohmann::json::parse(col.back());
  }
  std::vector<std::string> DedupeKeys(const std::string& type) {
    return Column("SELECT dedupe_key FROM events WHERE event_type=" + Lit(type));
  }
  // Everything a close, reopen or purge may write, as one text.
  std::string Written() {
    std::string out;
    // Each value ends in a comma and each statement in a bar: two organisations at revisions 3 and
    // 5 with an empty ledger begin the text with "3,5,||". A test takes the text before and after
    // a call and compares the two; an added or deleted row changes it as well.
    for (const char* stmt :
         {"SELECT x_rev FROM organizations", "SELECT x_rev FROM financial_ledger", "SELECT dedupe_key FROM events",
          "SELECT x_rev FROM users", "SELECT x_rev FROM org_membership", "SELECT x_rev FROM org_members",
          "SELECT x_rev FROM cloud_admins"}) {
      for (const std::string& v : Column(stmt)) out += v + ",";
      out += "|";
    }
    return out;
  }
  // A failed preflight is recorded and yields a default verdict, so the checks that follow still
  // run.
  OrgCloseVerdict Verdict(const std::string& org) {
    auto v = closure().OrgClosePreflight(ctx_, org);
    EXPECT_TRUE(v.ok()) << v.error().message();
    return v.ok() ? *v : OrgCloseVerdict{};
  }
};

}  // namespace quarnel::orgs::testing
