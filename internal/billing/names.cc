/*
 * Fills in the plan and organisation names shown on subscriptions and invoices. A nameResolver
 * keeps what it has read in maps: the prime methods load whole tables ahead, and plan, org and sub
 * read a single row when an id is not there yet. The enrich functions make one resolver per call,
 * count the distinct ids, prime, and then copy the names out. A failed read is not passed on; it
 * leaves a name empty or the record's fields as they were.
 */
#include "billing/names.h"

#include <unordered_set>

#include "base/utf8.h"
#include "dovrin-db-clients/literal.h"
#include "plans/store.h"
#include "store/cells.h"
#include "store/store.h"

namespace quarnel::billing {

namespace {

// The table and column go into the SQL as they are, so they must be fixed names from the code;
// only the id is quoted. An empty result may mean an empty id, a failed read or no such row, and
// callers can't tell which.
std::string nameOf(const Context& ctx, dovrindb::Conn& c, std::string_view table, std::string_view id_column,
                   std::string_view id) {
  if (id.empty()) return "";
  auto rs = c.Query(
      ctx, "SELECT name FROM " + std::string(table) + " WHERE " + std::string(id_column) + "=" + dovrindb::Lit(id));
  if (!rs.ok() || rs->Rows.empty() || rs->Rows[0].empty()) return "";
  return store::cellText(rs->Rows[0][0]);
}

// A single name read on a connection of the store's; empty when none can
// be had.
template <typename Read>
std::string leased(const Context& ctx, store::Store& st, Read&& read) {
  // The lambda's declared return type wraps the plain string from read in the Result that is
  // tested below.
  auto name = st.WithConn(ctx, [&](dovrindb::Conn& c) -> Result<std::string> { return read(c); });
  return name.ok() ? std::move(*name) : std::string();
}

}  // namespace

// Compares lowercased text and returns exactly -1, 0 or 1, so "Acme" and "acme" are equal.
int cmpStr(std::string_view a, std::string_view b) {
  const int c = utf8::Lower(a).compare(utf8::Lower(b));
  return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

std::string planNameOf(const Context& ctx, dovrindb::Conn& c, std::string_view plan_id) {
  return nameOf(ctx, c, "plans", "plan_id", plan_id);
}

std::string orgNameOf(const Context& ctx, dovrindb::Conn& c, std::string_view org_id) {
  return nameOf(ctx, c, "organizations", "org_id", org_id);
}

void nameResolver::primePlans(const Context& ctx) {
  auto list = catalogue_.ListPlans(ctx);
  // A failed listing is no error here: plan then looks up each id on its own.
  if (!list.ok()) return;
  for (plans::Plan& p : *list) plans_.insert_or_assign(std::move(p.PlanID), std::move(p.Name));
}

// Below kPrimeAt ids nothing is loaded, and org reads them one by one.
void nameResolver::primeOrgs(const Context& ctx, size_t count) {
  if (count < kPrimeAt) return;
  auto rs =
      st_.WithConn(ctx, [&](dovrindb::Conn& c) { return c.Query(ctx, "SELECT org_id, name FROM organizations"); });
  if (!rs.ok()) return;
  for (const dovrindb::Row& r : rs->Rows) {
    if (r.size() >= 2) orgs_.insert_or_assign(store::cellText(r[0]), store::cellText(r[1]));
  }
}

void nameResolver::primeSubs(const Context& ctx, size_t count) {
  if (count < kPrimeAt) return;
  auto rs = st_.WithConn(ctx, [&](dovrindb::Conn& c) {
    return c.Query(ctx, "SELECT sub_id, owner_org, payer_org, plan_id FROM subscriptions");
  });
  if (!rs.ok()) return;
  for (const dovrindb::Row& r : rs->Rows) {
    if (r.size() < 4) continue;
    subs_.insert_or_assign(store::cellText(r[0]),
                           SubHead{store::cellText(r[1]), store::cellText(r[2]), store::cellText(r[3]), true});
  }
}

// The returned reference points into the cache. A name that could not be found is kept as empty
// too, so the same id is not queried again by this resolver.
const std::string& nameResolver::plan(const Context& ctx, const std::string& plan_id) {
  static const std::string kNone;
  if (plan_id.empty()) return kNone;
  auto it = plans_.find(plan_id);
  if (it == plans_.end()) {
    it =
        plans_.emplace(plan_id, leased(ctx, st_, [&](dovrindb::Conn& c) { return planNameOf(ctx, c, plan_id); })).first;
  }
  return it->second;
}

const std::string& nameResolver::org(const Context& ctx, const std::string& org_id) {
  static const std::string kNone;
  if (org_id.empty()) return kNone;
  auto it = orgs_.find(org_id);
  if (it == orgs_.end()) {
    it = orgs_.emplace(org_id, leased(ctx, st_, [&](dovrindb::Conn& c) { return orgNameOf(ctx, c, org_id); })).first;
  }
  return it->second;
}

// An empty or unknown id, or a failed read, is stored as a head with Found false, so repeated
// calls cost no further query. Callers must test Found before using the fields.
const SubHead& nameResolver::sub(const Context& ctx, const std::string& sub_id) {
  auto it = subs_.find(sub_id);
  if (it != subs_.end()) return it->second;
  SubHead head;
  if (!sub_id.empty()) {
    auto rs = st_.WithConn(ctx, [&](dovrindb::Conn& c) {
      return c.Query(ctx,
                     "SELECT owner_org, payer_org, plan_id FROM subscriptions WHERE sub_id=" + dovrindb::Lit(sub_id));
    });
    if (rs.ok() && !rs->Rows.empty() && rs->Rows[0].size() >= 3) {
      const dovrindb::Row& r = rs->Rows[0];
      // The values are placed by position, so the order of columns in the SELECT must match the
      // order of fields in SubHead.
      head = {store::cellText(r[0]), store::cellText(r[1]), store::cellText(r[2]), true};
    }
  }
  return subs_.emplace(sub_id, std::move(head)).first->second;
}

void enrichSubscriptionNames(const Context& ctx, store::Store& st, const plans::PlanCatalogue& catalogue,
                             std::vector<accounts::Subscription>& subs) {
  if (subs.empty()) return;
  nameResolver names(st, catalogue);
  names.primePlans(ctx);
  // Distinct ids are counted, so ten subscriptions owned and paid for by one organisation count as
  // one. The views point into subs, which must not be resized while they are in use.
  std::unordered_set<std::string_view> orgs;
  for (const accounts::Subscription& s : subs) {
    if (!s.OwnerOrg.empty()) orgs.insert(s.OwnerOrg);
    if (!s.PayerOrg.empty()) orgs.insert(s.PayerOrg);
  }
  names.primeOrgs(ctx, orgs.size());
  for (accounts::Subscription& s : subs) {
    s.PlanName = names.plan(ctx, s.PlanID);
    s.OwnerOrgName = names.org(ctx, s.OwnerOrg);
    s.PayerOrgName = names.org(ctx, s.PayerOrg);
  }
}

void enrichInvoiceNames(const Context& ctx, store::Store& st, const plans::PlanCatalogue& catalogue,
                        std::vector<Invoice>& invoices) {
  if (invoices.empty()) return;
  nameResolver names(st, catalogue);
  names.primePlans(ctx);
  std::unordered_set<std::string_view> sub_ids;
  for (const Invoice& inv : invoices) {
    if (!inv.SubID.empty()) sub_ids.insert(inv.SubID);
  }
  names.primeSubs(ctx, sub_ids.size());
  // The heads are resolved in a pass of their own because the organisations are known only from
  // them, and primeOrgs needs the full count before the first org lookup. The pointers lead into
  // the resolver's map, so they rely on its entries staying in place as more are added.
  std::vector<const SubHead*> heads;
  heads.reserve(invoices.size());
  std::unordered_set<std::string_view> orgs;
  for (const Invoice& inv : invoices) {
    const SubHead& head = names.sub(ctx, inv.SubID);
    heads.push_back(&head);
    if (!head.Found) continue;
    if (!head.OwnerOrg.empty()) orgs.insert(head.OwnerOrg);
    if (!head.PayerOrg.empty()) orgs.insert(head.PayerOrg);
  }
  names.primeOrgs(ctx, orgs.size());
  for (size_t i = 0; i < invoices.size(); ++i) {
    Invoice& inv = invoices[i];
    const SubHead& head = *heads[i];
    // Without a subscription head the invoice keeps the parties and names it came with.
    if (head.Found) {
      inv.OwnerOrg = head.OwnerOrg;
      inv.PayerOrg = head.PayerOrg;
      inv.PlanName = names.plan(ctx, head.PlanID);
      inv.OwnerOrgName = names.org(ctx, head.OwnerOrg);
      inv.PayerOrgName = names.org(ctx, head.PayerOrg);
    }
    // Runs for every invoice, found or not, and after the current names are set, so they can't
    // overwrite what it applies.
    inv.ApplyFrozenParties();
  }
}

}  // namespace quarnel::billing
