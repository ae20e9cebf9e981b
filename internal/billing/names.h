// Display names for the views: the single-name readers of plans and
// organisations, the per-call resolver that fills a whole list's names with
// few reads, and cmpStr, the one ordering of texts that ignores case. Reads
// only the plans, organisations and subscriptions tables. The functions are
// stateless; a resolver belongs to one call on one thread and is never
// shared.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "accounts/store.h"
#include "base/context.h"
#include "billing/invoices_store.h"
#include "dovrin-db-clients/dovrindb.h"

namespace quarnel::plans {
class PlanCatalogue;
}
namespace quarnel::store {
class Store;
}

namespace quarnel::billing {

// -1, 0 or 1: the texts compared byte by byte after utf8::Lower.
int cmpStr(std::string_view a, std::string_view b);

// The name of the plan (organisation) on the caller's connection. Empty,
// never an error, for an empty id (no read), a missing row, a cell without
// text and a failed read.
std::string planNameOf(const Context& ctx, dovrindb::Conn& c, std::string_view plan_id);
std::string orgNameOf(const Context& ctx, dovrindb::Conn& c, std::string_view org_id);

// A subscription's organisations and plan as a list of its invoices needs
// them; not Found for an empty id, a missing row or a failed read.
struct SubHead {
  std::string OwnerOrg;
  std::string PayerOrg;
  std::string PlanID;
  bool Found = false;
};

// Names and subscription heads cached for one call, the empty ones too. A
// list that needs many organisations (subscriptions) reads the whole table
// once instead of one row per id.
class nameResolver {
 public:
  // From this many distinct ids on, priming reads the whole table.
  static constexpr size_t kPrimeAt = 5;

  // catalogue: borrowed, for the plan names.
  nameResolver(store::Store& st, const plans::PlanCatalogue& catalogue) : st_(st), catalogue_(catalogue) {}

  // Every plan's name; nothing cached when the plans cannot be read.
  void primePlans(const Context& ctx);
  // Every organisation's name, only for `count` >= kPrimeAt; a failed read
  // leaves the names to be read one by one.
  void primeOrgs(const Context& ctx, size_t count);
  // Every subscription's head, on the same terms as primeOrgs.
  void primeSubs(const Context& ctx, size_t count);
  const std::string& plan(const Context& ctx, const std::string& plan_id);
  const std::string& org(const Context& ctx, const std::string& org_id);
  const SubHead& sub(const Context& ctx, const std::string& sub_id);

 private:
  store::Store& st_;
  const plans::PlanCatalogue& catalogue_;
  std::unordered_map<std::string, std::string> plans_;
  std::unordered_map<std::string, std::string> orgs_;
  std::unordered_map<std::string, SubHead> subs_;
};

// Fills plan_name, owner_org_name and payer_org_name of every subscription
// of the list in place; an empty list reads nothing. Never fails.
void enrichSubscriptionNames(const Context& ctx, store::Store& st, const plans::PlanCatalogue& catalogue,
                             std::vector<accounts::Subscription>& subs);
// Fills plan_name and the owner and payer ids and names of every invoice
// from its subscription as it is now; the frozen parties, where an invoice
// has them, then win over the subscription's organisations. An empty list
// reads nothing. Never fails.
void enrichInvoiceNames(const Context& ctx, store::Store& st, const plans::PlanCatalogue& catalogue,
                        std::vector<Invoice>& invoices);

}  // namespace quarnel::billing
