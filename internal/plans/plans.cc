/*
 * Reads plans, revisions, features and tariffs, and creates, renames and duplicates plans. The
 * free readers take an open connection, so a store method can combine several of them in one
 * callback. Missing rows come back as an unset Found or an empty optional, except in planStatusOf,
 * which returns an error. Writes follow the pattern of the group store: read the row with its xid
 * and x_rev, then send a guarded change and its event in one atomic batch. DuplicatePlan is built
 * from the others: it reads the source's head revision, calls CreatePlan, then publishes the
 * copied spec.
 */
#include <cmath>
#include <limits>

#include "base/format.h"
#include "base/random.h"
#include "base/strings.h"
#include "dovrin-db-clients/literal.h"
#include "plans/store.h"
#include "store/cells.h"
#include "store/events.h"
#include "store/store.h"

namespace quarnel::plans {

namespace {

using dovrindb::Lit;
using store::cellText;

// The stored text of one revision's spec; none when there is no such row.
Result<std::optional<std::string>> revisionText(const Context& ctx, dovrindb::Conn& c, std::string_view plan_id,
                                                int64_t revision) {
  auto rs = c.Query(ctx, "SELECT spec FROM plan_revisions WHERE rev_key=" + Lit(revisionKey(plan_id, revision)));
  if (!rs.ok()) return rs.error();
  // No row is a normal answer here; the callers decide whether it is an error.
  if (rs->Rows.empty() || rs->Rows[0].empty()) return std::optional<std::string>();
  return std::optional<std::string>(cellText(rs->Rows[0][0]));
}

// Serves both feature readers. With with_ext unset, ext_id is neither selected nor filled in, so
// ExtID keeps its default and must not be relied on.
Result<FeatureRow> featureRow(const Context& ctx, dovrindb::Conn& c, std::string_view feat_key, bool with_ext) {
  auto rs = c.Query(ctx, Format("SELECT status%s FROM feature_registry WHERE feat_key=%s", with_ext ? ", ext_id" : "",
                                Lit(feat_key)));
  if (!rs.ok()) return rs.error();
  FeatureRow row;
  // The number of columns selected above; a shorter row counts as not found.
  const size_t cells = with_ext ? 2 : 1;
  if (rs->Rows.empty() || rs->Rows[0].size() < cells) return row;
  row.Status = cellText(rs->Rows[0][0]);
  if (with_ext) row.ExtID = cellText(rs->Rows[0][1]);
  row.Found = true;
  return row;
}

// A JSON number as the tariff readers take it: truncated toward zero and
// held within int64, so no stored value can overflow the conversion;
// *clamped is set when it had to be held.
int64_t truncatedAmount(const json::Value* v, bool* clamped) {
  // An absent field or one of another kind reads as 0: a "flat" stored as the string "100" gives
  // 0, not 100.
  if (v == nullptr || v->kind() != json::Kind::kNumber) return 0;
  double d = 0;
  if (json::DecodeDouble(*v, d, "")) return 0;
  d = std::trunc(d);
  // Casting NaN to an integer is undefined, so it is turned into 0 first.
  if (std::isnan(d)) return 0;
  constexpr double kMax = 9223372036854775807.0;  // rounds to 2^63
  // The two ends differ: 2^63 is one past the largest int64 and must be held, while -2^63 is
  // exactly the smallest and still fits. So 1e30 becomes INT64_MAX, and -9223372036854775808
  // passes unclamped. The flag is set but not cleared here, which lets several calls share it.
  if (d >= kMax || d < -kMax) {
    *clamped = true;
    return d > 0 ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
  }
  return static_cast<int64_t>(d);
}

}  // namespace

// The guard values and the head revision of a plan. A HeadRevision of 0 means nothing has been
// published yet, as CreatePlan inserts it; a missing plan leaves Found unset.
Result<PlanHead> planHead(const Context& ctx, dovrindb::Conn& c, std::string_view plan_id) {
  auto rs = c.Query(ctx, "SELECT xid, x_rev, plan_id, head_revision FROM plans WHERE plan_id=" + Lit(plan_id));
  if (!rs.ok()) return rs.error();
  PlanHead head;
  if (rs->Rows.empty() || rs->Rows[0].size() < 4) return head;
  const dovrindb::Row& r = rs->Rows[0];
  head.Xid = cellText(r[0]);
  head.Rev = dovrindb::AsInt64(r[1]);
  head.PlanID = cellText(r[2]);
  head.HeadRevision = dovrindb::AsInt64(r[3]);
  head.Found = true;
  return head;
}

Result<std::string> planStatusOf(const Context& ctx, dovrindb::Conn& c, std::string_view plan_id) {
  auto rs = c.Query(ctx, "SELECT status FROM plans WHERE plan_id=" + Lit(plan_id));
  if (!rs.ok()) return rs.error();
  // There is no status to return for a missing plan, so this is an error, unlike in planHead.
  if (rs->Rows.empty() || rs->Rows[0].empty()) return ErrNoSuchPlanStatus;
  return cellText(rs->Rows[0][0]);
}

Result<FeatureRow> featureStatus(const Context& ctx, dovrindb::Conn& c, std::string_view feat_key) {
  return featureRow(ctx, c, feat_key, false);
}

Result<FeatureRow> featureInfo(const Context& ctx, dovrindb::Conn& c, std::string_view feat_key) {
  return featureRow(ctx, c, feat_key, true);
}

// Three outcomes: an empty optional when the revision does not exist, an error naming the revision
// when its text does not decode, and otherwise the spec.
Result<std::optional<PlanSpec>> revisionSpec(const Context& ctx, dovrindb::Conn& c, std::string_view plan_id,
                                             int64_t revision) {
  auto text = revisionText(ctx, c, plan_id, revision);
  if (!text.ok()) return text.error();
  if (!text->has_value()) return std::optional<PlanSpec>();
  PlanSpec spec;
  if (Error err = json::Decode(**text, spec)) {
    return Errorf("plan revision %s: %w", revisionKey(plan_id, revision), err);
  }
  return std::optional<PlanSpec>(std::move(spec));
}

// An empty or unknown id succeeds with Found unset. Text that does not parse, or parses to
// something other than an object such as [], is ErrTariffSpec with the id.
Result<TariffAmounts> tariffSpec(const Context& ctx, dovrindb::Conn& c, std::string_view tariff_id) {
  TariffAmounts out;
  if (tariff_id.empty()) return out;
  auto rs = c.Query(ctx, "SELECT spec FROM tariffs WHERE tariff_id=" + Lit(tariff_id));
  if (!rs.ok()) return rs.error();
  if (rs->Rows.empty() || rs->Rows[0].empty()) return out;
  auto spec = json::Parse(cellText(rs->Rows[0][0]));
  if (!spec.ok() || spec->kind() != json::Kind::kObject) return Errorf("%w: %s", ErrTariffSpec, tariff_id);
  // The three calls share OutOfRange, so it tells that at least one amount was held at its limit,
  // not which.
  out.Flat = truncatedAmount(spec->Find("flat"), &out.OutOfRange);
  out.UnitPrice = truncatedAmount(spec->Find("unit_price"), &out.OutOfRange);
  out.IncludedQty = truncatedAmount(spec->Find("included_qty"), &out.OutOfRange);
  out.Found = true;
  return out;
}

// Adds a draft with head revision 0 to an existing group. The name is stored as given, spaces
// included.
Result<std::string> PlanStore::CreatePlan(const Context& ctx, std::string_view owner_org, std::string_view group_id,
                                          std::string_view name, bool is_base, std::string_view actor) const {
  if (group_id.empty()) return ErrPlanNeedsGroup;
  // The id and the event are made once, outside the retried step, so each attempt writes the same
  // plan id and dedupe key.
  const std::string id = "plan_" + randHex(10);
  const store::EventSpec ev{.Type = "plan.created",
                            .Aggregate = "plan",
                            .AggregateID = id,
                            .Actor = std::string(actor),
                            .OrgID = {},
                            .DedupeKey = "plan:" + id + ":created",
                            .Data = {{"name", std::string(name)},
                                     {"owner_org", std::string(owner_org)},
                                     {"group_id", std::string(group_id)}}};
  Error err = st_.WithConn(ctx, [&](dovrindb::Conn& c) -> Error {
    return store::retryRaces([&]() -> Error {
      // Read again on each attempt: a race may have been lost to a rename, where the new revision
      // is needed, or to a delete, where the retry ends in ErrNoSuchPlanGroup.
      auto group = planGroupRow(ctx, c, group_id);
      if (!group.ok()) return group.error();
      if (!group->Found) return ErrNoSuchPlanGroup;
      const int64_t now = st_.NowMillis();
      // The touch keeps the group's fields and moves its revision: a delete
      // that read the group before this plan existed then loses its race.
      return c.Atomic(
          ctx, {Format("INSERT INTO plans (plan_id, owner_org, base_plan_id, name, is_base, status, head_revision, "
                       "created, updated, group_id) VALUES (%s,%s,'',%s,%d,%s,0,%d,%d,%s)",
                       Lit(id), Lit(owner_org), Lit(name), is_base ? 1 : 0, Lit(kPlanDraft), now, now, Lit(group_id)),
                Format("UPDATE plan_groups SET updated=%d WHERE xid=%s AND x_rev=%d", group->Group.Updated,
                       Lit(group->Xid), group->Rev),
                store::evInsert(ev, st_.Time())});
    });
  });
  if (err) return err;
  return id;
}

// One guarded attempt, without a retry. A blank name is refused before the plan is looked up, so
// it is reported even for an unknown plan.
Error PlanStore::RenamePlan(const Context& ctx, std::string_view plan_id, std::string_view name,
                            std::string_view actor) const {
  const std::string trimmed(TrimSpace(name));
  if (trimmed.empty()) return ErrPlanNeedsName;
  return st_.WithConn(ctx, [&](dovrindb::Conn& c) -> Error {
    auto rs = c.Query(ctx, "SELECT xid, x_rev, name FROM plans WHERE plan_id=" + Lit(plan_id));
    if (!rs.ok()) return rs.error();
    if (rs->Rows.empty() || rs->Rows[0].size() < 3) return store::ErrNoSuchPlan;
    const dovrindb::Row& r = rs->Rows[0];
    const int64_t now = st_.NowMillis();
    const store::EventSpec ev{.Type = "plan.renamed",
                              .Aggregate = "plan",
                              .AggregateID = std::string(plan_id),
                              .Actor = std::string(actor),
                              .OrgID = {},
                              .DedupeKey = Format("plan:%s:renamed:%d", plan_id, now),
                              .Data = {{"from", cellText(r[2])}, {"to", trimmed}}};
    return c.Atomic(ctx, {Format("UPDATE plans SET name=%s WHERE xid=%s AND x_rev=%d", Lit(trimmed),
                                 Lit(cellText(r[0])), dovrindb::AsInt64(r[1])),
                          store::evInsert(ev, st_.Time())});
  });
}

// Copies the head revision into a new plan of the same group, with no owner and " (copy)" added to
// the name. Creating and publishing are separate steps: if publishing is refused, the error is
// returned and the new plan stays behind as a draft.
Result<std::string> PlanStore::DuplicatePlan(const Context& ctx, std::string_view plan_id,
                                             std::string_view actor) const {
  // What the copy needs from the source, gathered in one callback so that the connection is handed
  // back before CreatePlan asks for its own.
  struct Source {
    std::string name;
    bool is_base = false;
    std::string group_id;
    PlanSpec spec;
  };
  auto source = st_.WithConn(ctx, [&](dovrindb::Conn& c) -> Result<Source> {
    auto rs = c.Query(ctx, "SELECT name, is_base, group_id FROM plans WHERE plan_id=" + Lit(plan_id));
    if (!rs.ok()) return rs.error();
    if (rs->Rows.empty() || rs->Rows[0].size() < 3) return store::ErrNoSuchPlan;
    Source src{cellText(rs->Rows[0][0]), dovrindb::AsInt64(rs->Rows[0][1]) == 1, cellText(rs->Rows[0][2]), {}};
    auto head = planHead(ctx, c, plan_id);
    if (!head.ok()) return head.error();
    // Nothing has been published, so there is no spec to copy; no plan has been created at this
    // point.
    if (!head->Found || head->HeadRevision == 0) return ErrNothingToCopy;
    auto text = revisionText(ctx, c, plan_id, head->HeadRevision);
    if (!text.ok()) return text.error();
    // The plan names a head revision that has no row, which is kept apart from a plan without a
    // head.
    if (!text->has_value()) {
      return Errorf("%w: head revision %d is missing", store::ErrInvalidPlanSpec, head->HeadRevision);
    }
    if (json::Decode(**text, src.spec)) return Errorf("%w: head revision is not readable", store::ErrInvalidPlanSpec);
    return src;
  });
  if (!source.ok()) return source.error();
  PlanSettings settings = source->spec.Settings;
  // The copy starts closed to self-signup, whatever the source allows; the other settings carry
  // over.
  settings.SelfSignup = false;
  settings.SignupModeration = false;

  auto id = CreatePlan(ctx, "", source->group_id, source->name + " (copy)", source->is_base, actor);
  if (!id.ok()) return id.error();
  // Without pricing each grant keeps its tariff, and no tariff is made.
  std::vector<GrantInput> grants;
  grants.reserve(source->spec.Resources.size());
  for (const ResourceGrant& g : source->spec.Resources) grants.push_back(GrantInput{g, std::nullopt});
  auto rev = PublishRevisionChecked(ctx, *id, settings, grants, source->spec.Limits, source->spec.Features, actor);
  if (!rev.ok()) return rev.error();
  return id;
}

}  // namespace quarnel::plans
