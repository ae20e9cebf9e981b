// The catalogue's storage over the store core: plan groups (groups.cc), the
// one rule on which cost bindings a grant may carry (validity.cc), plans
// with their immutable revisions and tariffs (plans.cc, the publish and its
// checks in publish.cc; the records are spec.h). The
// readers that other operations call inside their own batches take the
// connection they run on. Stateless; safe from any thread.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/format.h"
#include "base/json.h"
#include "dovrin-db-clients/dovrindb.h"
#include "plans/spec.h"
#include "store/errors.h"

namespace quarnel::store {
class Store;
}
namespace quarnel::marketplace {
class ExtensionStore;
}
namespace quarnel::placement {
class PlacementStore;
}

namespace quarnel::plans {

inline const Error ErrInvalidCOGSBinding =
    Error::New("store: invalid COGS binding (validity matrix)", ErrorKind::kInvalid);
inline const Error ErrPlanHasSales =
    Error::New("store: subscriptions reference this plan \u2014 a plan with sales history cannot be deleted",
               ErrorKind::kConflict);
inline const Error ErrNoSuchPlanGroup = Errorf("%w: no such plan group", store::ErrInvalidPlanSpec);
inline const Error ErrPlanGroupNotEmpty =
    Errorf("%w: plans still belong to this group \u2014 move or delete them first", ErrPlanHasSales);

// ---------------------------------------------------------------------------
// Plan groups.

struct PlanGroup {
  std::string GroupID;
  std::string Name;
  int64_t Sort = 0;
  int64_t Created = 0;
  int64_t Updated = 0;
  int64_t Plans = 0;  // counted by ListPlanGroups only; 0 wherever else
};

template <class F>
void JsonFields(F& f, PlanGroup& g) {
  f("group_id", g.GroupID);
  f("name", g.Name);
  f("sort", g.Sort);
  f("created", g.Created);
  f("updated", g.Updated);
  f("plans", g.Plans);
}

// A group with its row identity, for a guarded write of the group row.
struct PlanGroupRow {
  PlanGroup Group;
  std::string Xid;
  int64_t Rev = 0;
  bool Found = false;
};

// The group of that id on the caller's connection; a missing group is
// Found = false without an error.
Result<PlanGroupRow> planGroupRow(const Context& ctx, dovrindb::Conn& c, std::string_view group_id);

// Plan groups over the store's connections. Names are unique under case
// folding (utf8::Fold) by a read before each write, not by the table.
class PlanGroupStore {
 public:
  explicit PlanGroupStore(store::Store& st) : st_(st) {}

  // Every group with its plan count, by sort, then folded name, then the
  // database's order.
  Result<std::vector<PlanGroup>> ListPlanGroups(const Context& ctx) const;
  // Group id -> name, for every group.
  Result<std::map<std::string, std::string>> planGroupNames(const Context& ctx) const;
  // Whether a group other than `except_id` has this name, ignoring case.
  Result<bool> groupNameTaken(const Context& ctx, std::string_view name, std::string_view except_id) const;
  // The new group's id; it sorts after every existing group.
  Result<std::string> CreatePlanGroup(const Context& ctx, std::string_view name, std::string_view actor) const;
  // One attempt: a concurrent change fails with the database's conflict.
  Error RenamePlanGroup(const Context& ctx, std::string_view group_id, std::string_view name,
                        std::string_view actor) const;
  // Only an empty group (ErrPlanGroupNotEmpty otherwise). The delete
  // is guarded by the revision its checks read, so a plan added meanwhile
  // (its creation touches the group row) makes the checks run again.
  Error DeletePlanGroup(const Context& ctx, std::string_view group_id, std::string_view actor) const;

 private:
  store::Store& st_;
};

// ---------------------------------------------------------------------------
// Cost bindings.

// Whether a grant's or terms' cost owner, billing model, invoice party and
// enforcement may go together; every refusal wraps
// ErrInvalidCOGSBinding. Values outside the published sets go
// through the same rules. Pure.
Error validityMatrix(std::string_view cost_owner, std::string_view billing_model, std::string_view invoice_party,
                     std::string_view enforcement);

// ---------------------------------------------------------------------------
// Plans, revisions and tariffs.

inline const Error ErrPlanNeedsGroup = Errorf("%w: a plan needs a plan group", store::ErrInvalidPlanSpec);
inline const Error ErrPlanNeedsName = Errorf("%w: a plan needs a name", store::ErrInvalidPlanSpec);
// What planStatusOf answers for a missing plan; it repeats the sentinel's words.
inline const Error ErrNoSuchPlanStatus = Errorf("%w: no such plan", store::ErrNoSuchPlan);
inline const Error ErrTrialCapUnsupported =
    Errorf("%w: trial provider spending caps are not supported; remove the cap before publishing or selling this plan",
           store::ErrInvalidPlanSpec);
inline const Error ErrNothingToCopy =
    Errorf("%w: the plan has no published revision to copy", store::ErrInvalidPlanSpec);
inline const Error ErrRevisionMissing = Errorf("%w: plan revision is missing", store::ErrInvalidPlanSpec);
inline const Error ErrTariffSpec = Error::New("store: tariff spec is not a JSON object", ErrorKind::kInternal);

inline constexpr std::string_view kTariffFlatLinearOverage = "flat_linear_overage";
// The largest grant config a revision keeps, in bytes.
inline constexpr size_t kMaxGrantConfig = 16384;
inline constexpr size_t kMaxLimitName = 64;

// A plan's head as a guarded writer reads it.
struct PlanHead {
  std::string PlanID;
  int64_t HeadRevision = 0;
  std::string Xid;
  int64_t Rev = 0;
  bool Found = false;
};

// A feature's registry row; Found is false for an unregistered key.
struct FeatureRow {
  std::string Status;
  std::string ExtID;  // filled by featureInfo only
  bool Found = false;
};

// A tariff's amounts in minor units.
struct TariffAmounts {
  int64_t Flat = 0;
  int64_t UnitPrice = 0;
  int64_t IncludedQty = 0;
  bool Found = false;
  // A number lay outside int64 and is held at its end: a biller refuses it.
  bool OutOfRange = false;
};

// The unique key of a plan's revision row.
inline std::string revisionKey(std::string_view plan_id, int64_t revision) {
  return Format("%s:%d", plan_id, revision);
}

// The readers, on the caller's connection. A missing row is Found = false
// (or an empty optional) without an error, except for planStatusOf.
Result<PlanHead> planHead(const Context& ctx, dovrindb::Conn& c, std::string_view plan_id);
// ErrNoSuchPlanStatus for a missing plan.
Result<std::string> planStatusOf(const Context& ctx, dovrindb::Conn& c, std::string_view plan_id);
Result<FeatureRow> featureStatus(const Context& ctx, dovrindb::Conn& c, std::string_view feat_key);
Result<FeatureRow> featureInfo(const Context& ctx, dovrindb::Conn& c, std::string_view feat_key);
// The spec of one published revision; a spec that does not decode is an error.
Result<std::optional<PlanSpec>> revisionSpec(const Context& ctx, dovrindb::Conn& c, std::string_view plan_id,
                                             int64_t revision);
// Numbers truncated toward zero; a member missing or not a number reads 0.
// An empty id reads as no tariff; a spec that is not an object is ErrTariffSpec.
Result<TariffAmounts> tariffSpec(const Context& ctx, dovrindb::Conn& c, std::string_view tariff_id);

// The settings as a revision stores them (an empty billing type is "paid"),
// or the first of their checks that fails. Pure.
Result<PlanSettings> validateSettings(PlanSettings settings);
// The guard of every sale of a revision: a trial cost cap is never
// honoured, so any cap other than 0 fails with ErrTrialCapUnsupported. Pure.
Error validateTrialGuarantee(const PlanSettings& settings);

// Plans over the store's connections; a published revision's placements are
// bound through `placement` and its grants' resources read from
// `extensions`, both borrowed from start-up. Every change is one batch with
// its event; refusals wrap store::ErrInvalidPlanSpec unless they say
// otherwise.
class PlanStore {
 public:
  PlanStore(store::Store& st, placement::PlacementStore& placement, const marketplace::ExtensionStore& extensions)
      : st_(st), placement_(placement), extensions_(extensions) {}

  // A draft at head 0 in an existing group (ErrNoSuchPlanGroup
  // otherwise); the name as given. The batch touches the group row read,
  // so that a concurrent delete of the group and this creation cannot both
  // commit.
  Result<std::string> CreatePlan(const Context& ctx, std::string_view owner_org, std::string_view group_id,
                                 std::string_view name, bool is_base, std::string_view actor) const;
  // The tariff's id; the spec is stored with its keys in byte order.
  Result<std::string> CreateTariff(const Context& ctx, std::string_view tariff_type,
                                   const std::map<std::string, int64_t>& spec, std::string_view actor) const;
  // Checks settings, features, limits and grants in that order, makes a
  // tariff for each priced grant as it goes (kept when a later check
  // fails), binds the placements and publishes: the new revision number.
  Result<int64_t> PublishRevisionChecked(const Context& ctx, std::string_view plan_id, const PlanSettings& settings,
                                         const std::vector<GrantInput>& grants,
                                         const std::map<std::string, int64_t>& limits,
                                         const std::vector<std::string>& features, std::string_view actor) const;
  // Stores a checked spec as the next revision and lists the plan
  // ("active"); concurrent publishers each get their own number, and one
  // that loses store::kRaceTries times fails with store::ErrTooManyRaces.
  Result<int64_t> PublishRevision(const Context& ctx, std::string_view plan_id, std::string_view actor,
                                  const PlanSpec& spec) const;
  // The name trimmed; one attempt.
  Error RenamePlan(const Context& ctx, std::string_view plan_id, std::string_view name, std::string_view actor) const;
  // A new plan "<name> (copy)" in the source's group, published from the
  // source's head without self-signup. Not atomic: when the copy's publish
  // fails its draft stays, and the error is returned.
  Result<std::string> DuplicatePlan(const Context& ctx, std::string_view plan_id, std::string_view actor) const;

 private:
  // The checked grant, with its settled grain and config and its tariff.
  Result<ResourceGrant> checkGrant(const Context& ctx, const GrantInput& input, std::string_view actor) const;
  Error checkGrantFeatures(const Context& ctx, const ResourceGrant& grant) const;

  store::Store& st_;
  placement::PlacementStore& placement_;
  const marketplace::ExtensionStore& extensions_;
};

// ---------------------------------------------------------------------------
// The catalogue's views (views.cc), plan status and deletion (status.cc).

inline const Error ErrPlanStatusValue = Errorf("%w: status must be active or retired", store::ErrInvalidPlanSpec);
inline const Error ErrPlanHasDerived =
    Errorf("%w: other plans derive from this one \u2014 delete or rebase them first", store::ErrInvalidPlanSpec);

// A tariff's amounts as the plan detail shows them.
struct TariffView {
  int64_t FlatMinor = 0;
  int64_t UnitPriceMinor = 0;
  int64_t IncludedQty = 0;
};

template <class F>
void JsonFields(F& f, TariffView& t) {
  f("flat_minor", t.FlatMinor);
  f("unit_price_minor", t.UnitPriceMinor);
  f("included_qty", t.IncludedQty);
}

// One revision as the console shows it: every key present, a revision whose
// spec cannot be read with empty content.
struct PlanRevisionView {
  int64_t Revision = 0;
  int64_t EffectiveFrom = 0;
  PlanSettings Settings;  // billing type "paid" when the spec has none
  std::vector<ResourceGrant> Resources;
  std::vector<std::string> Features;
  std::map<std::string, int64_t> Limits;
};

template <class F>
void JsonFields(F& f, PlanRevisionView& v) {
  f("revision", v.Revision);
  f("effective_from", v.EffectiveFrom);
  f("settings", v.Settings);
  f("resources", v.Resources);
  f("features", v.Features);
  f("limits", v.Limits);
}

// A plan with its group's name, every revision in the database's order and
// each existing tariff their grants name.
struct PlanDetailView {
  plans::Plan Plan;
  std::vector<PlanRevisionView> Revisions;
  std::map<std::string, TariffView> Tariffs;
};

template <class F>
void JsonFields(F& f, PlanDetailView& v) {
  f("plan", v.Plan);
  f("revisions", v.Revisions);
  f("tariffs", v.Tariffs);
}

// A plan from the cells plan_id, owner_org, base_plan_id, name, is_base,
// status, head_revision, created and, when there is a ninth, group_id;
// missing cells read empty. GroupName stays empty.
Plan scanPlan(const dovrindb::Row& row);

// The read side of the catalogue and the changes that take a plan off sale,
// put it back or remove it. Needs no fleet, so that every seller of a plan
// can list them.
class PlanCatalogue {
 public:
  // groups: borrowed, for the group names the lists carry.
  PlanCatalogue(store::Store& st, const PlanGroupStore& groups) : st_(st), groups_(groups) {}

  // Every plan in the database's order, each with its group's name (empty
  // for a group that no longer exists).
  Result<std::vector<Plan>> ListPlans(const Context& ctx) const;
  // The plan's detail; nullopt for an unknown plan. Only a failed read of
  // the group names is passed over (the name stays empty).
  Result<std::optional<PlanDetailView>> PlanByID(const Context& ctx, std::string_view plan_id) const;

  // Exactly "active" or "retired" (ErrPlanStatusValue). The same status
  // writes nothing; otherwise one guarded attempt, so a concurrent change
  // fails with the database's revision conflict.
  Error SetPlanStatus(const Context& ctx, std::string_view plan_id, std::string_view status,
                      std::string_view actor) const;
  // Only a plan that no subscription (whatever its status) and no other
  // plan references; its revisions go with it in one batch guarded by the
  // plan row the checks read, its tariffs stay.
  Error DeletePlan(const Context& ctx, std::string_view plan_id, std::string_view actor) const;

 private:
  store::Store& st_;
  const PlanGroupStore& groups_;
};

}  // namespace quarnel::plans
