/*
 * Turns HTTP requests on plans and plan groups into store calls and JSON replies, with small
 * request and reply structs as the wire format. Most handlers decode, call one store and answer;
 * publishing a revision does more. It first merges offer prices into matching grants, then has the
 * owning extension check each configured grant, and only then calls the store, so a refusal leaves
 * nothing published. Both steps reach extensions through the same invoker, but a failed price
 * lookup is passed over while a failed check ends the request.
 */
#include "commercial/plans_api.h"

#include <map>
#include <optional>
#include <vector>

#include "base/format.h"
#include "exthost/invoker.h"
#include "marketplace/store.h"
#include "panel/reply.h"
#include "plans/store.h"

namespace quarnel::commercial {

namespace {

using panel::Caller;

// Applies to the status body alone; the other handlers that take a body read it through
// panel::readJSON without passing a limit.
constexpr size_t kStatusBodyLimit = 1024;
// Matched as a suffix of the resource key, with the dot included so that "x.vps_count" matches and
// "xvps_count" does not.
constexpr std::string_view kVPSCount = ".vps_count";

struct CreatePlanRequest {
  std::string name;
  bool is_base = false;
  std::string group_id;
};
// The strings are the JSON keys clients and extensions see, here and in the overloads below. A C++
// member can be renamed freely; changing a string changes the wire format.
template <class F>
void JsonFields(F& f, CreatePlanRequest& r) {
  f("name", r.name);
  f("is_base", r.is_base);
  f("group_id", r.group_id);
}

struct NameRequest {
  std::string name;
};
template <class F>
void JsonFields(F& f, NameRequest& r) {
  f("name", r.name);
}

struct StatusRequest {
  std::string status;
};
template <class F>
void JsonFields(F& f, StatusRequest& r) {
  f("status", r.status);
}

// publishPlanRevision rewrites the grant configs inside resources in place, so what reaches the
// store can differ from what the client sent.
struct RevisionInput {
  plans::PlanSettings settings;
  std::vector<plans::GrantInput> resources;
  std::vector<std::string> features;
  std::map<std::string, int64_t> limits;
};
template <class F>
void JsonFields(F& f, RevisionInput& r) {
  f("settings", r.settings);
  f("resources", r.resources);
  f("features", r.features);
  f("limits", r.limits);
}

struct PlansReply {
  std::vector<plans::Plan> plans;
};
template <class F>
void JsonFields(F& f, PlansReply& r) {
  f("plans", r.plans);
}

struct GroupsReply {
  std::vector<plans::PlanGroup> groups;
};
template <class F>
void JsonFields(F& f, GroupsReply& r) {
  f("groups", r.groups);
}

struct PlanIDReply {
  std::string plan_id;
};
template <class F>
void JsonFields(F& f, PlanIDReply& r) {
  f("plan_id", r.plan_id);
}

struct GroupIDReply {
  std::string group_id;
};
template <class F>
void JsonFields(F& f, GroupIDReply& r) {
  f("group_id", r.group_id);
}

struct RevisionReply {
  int64_t revision = 0;
};
template <class F>
void JsonFields(F& f, RevisionReply& r) {
  f("revision", r.revision);
}

// A compute provider's "offers" reply; of each offer only what prices it.
struct Offer {
  std::string key;
  // Zero stands for no usable price: offerPriceUSDMinor sets ok only above it.
  int64_t price_usd_minor = 0;
  std::string price_period;
};
template <class F>
void JsonFields(F& f, Offer& o) {
  f("key", o.key);
  f("price_usd_minor", o.price_usd_minor);
  f("price_period", o.price_period);
}
struct OffersReply {
  std::vector<Offer> offers;
};
template <class F>
void JsonFields(F& f, OffersReply& r) {
  f("offers", r.offers);
}

struct ValidateGrantRequest {
  json::Raw config;
  std::string resource_key;
};
template <class F>
void JsonFields(F& f, ValidateGrantRequest& r) {
  f("config", r.config);
  f("resource_key", r.resource_key);
}
// ok decides the outcome. error matters only on a refusal and config only on acceptance, where an
// absent or null one means the config sent is kept.
struct ValidateGrantReply {
  bool ok = false;
  std::string error;
  json::Raw config;
};
template <class F>
void JsonFields(F& f, ValidateGrantReply& r) {
  f("ok", r.ok);
  f("error", r.error);
  f("config", r.config);
}

// No bytes, or the four letters null.
bool present(const json::Raw& config) { return !config.text.empty() && config.text != "null"; }

// v again without white space; numbers as their text.
void writeCompact(json::Writer& w, const json::Value& v) {
  // Arrays and objects recurse, and members are written in the order the parsed value holds them.
  // Only the top level of a merged config is sorted, by the map in mergePriceIntoConfig.
  switch (v.kind()) {
    case json::Kind::kNull: return w.Null();
    case json::Kind::kBool: return w.Bool(v.boolean());
    case json::Kind::kNumber: return w.RawValue(v.text());
    case json::Kind::kString: return w.String(v.text());
    case json::Kind::kArray:
      w.BeginArray();
      for (const json::Value& item : v.items()) writeCompact(w, item);
      return w.EndArray();
    case json::Kind::kObject:
      w.BeginObject();
      for (const json::Member& m : v.members()) {
        w.Key(m.key);
        writeCompact(w, m.value);
      }
      return w.EndObject();
  }
}

// Gives the refusals of validateGrantConfig the kind kInvalid, which sets them apart from registry
// errors, returned there unchanged.
Error refusal(std::string text) { return Error::New(std::move(text), ErrorKind::kInvalid); }

}  // namespace

json::Raw mergePriceIntoConfig(const json::Raw& config, int64_t price, std::string_view period) {
  // Members by key, the last of a repeated key winning, each value as parsed.
  std::map<std::string, const json::Value*> members;
  // Owns the tree that the pointers in members lead into, so it must stay alive and unmoved until
  // the writer is done. That is why the value is moved here before any address is taken.
  std::optional<json::Value> parsed;
  if (present(config)) {
    Result<json::Value> v = json::Parse(config.text);
    if (v.ok() && v->kind() == json::Kind::kObject) parsed = std::move(*v);
  }
  if (parsed) {
    for (const json::Member& m : parsed->members()) members[m.key] = &m.value;
  }
  // The price and period are parsed into values of their own so that the map can point at them
  // just as it points at the config's members.
  const std::string price_text = Format("%d", price);
  // Only these two literals can reach the JSON, so the provider's text needs no escaping. An empty
  // period becomes "month" too.
  const std::string period_text = period == "hour" ? "\"hour\"" : "\"month\"";
  Result<json::Value> price_value = json::Parse(price_text);
  Result<json::Value> period_value = json::Parse(period_text);
  // Set after the config's own members, so the offer's price replaces one the client sent. With
  // price 500 and period "hour", {"price_usd_minor":9,"cpu":1.50} becomes
  // {"cpu":1.50,"price_period":"hour","price_usd_minor":500}.
  members["price_usd_minor"] = &*price_value;
  members["price_period"] = &*period_value;
  json::Raw out;
  json::Writer w(out.text);
  w.BeginObject();
  for (const auto& [key, value] : members) {
    w.Key(key);
    writeCompact(w, *value);
  }
  w.EndObject();
  return out;
}

// Each handler captures this, so the object must outlive the routes it returns. The {id} in a
// pattern is the name handlers pass to PathValue, and the two must agree. Read routes drop the
// caller; write routes pass it on so that the store gets the username.
std::vector<panel::Route> PlansAPI::Routes() {
  return {
      {"GET /api/plans", [this](auto& w, auto& r, const Caller&) { listPlans(w, r); }},
      {"GET /api/plans/{id}", [this](auto& w, auto& r, const Caller&) { planDetail(w, r); }},
      {"POST /api/plans", [this](auto& w, auto& r, const Caller& c) { createPlan(w, r, c); }},
      {"POST /api/plans/{id}/revisions", [this](auto& w, auto& r, const Caller& c) { publishPlanRevision(w, r, c); }},
      {"PATCH /api/plans/{id}", [this](auto& w, auto& r, const Caller& c) { renamePlan(w, r, c); }},
      {"POST /api/plans/{id}/duplicate", [this](auto& w, auto& r, const Caller& c) { duplicatePlan(w, r, c); }},
      {"POST /api/plans/{id}/status", [this](auto& w, auto& r, const Caller& c) { setPlanStatus(w, r, c); }},
      {"DELETE /api/plans/{id}", [this](auto& w, auto& r, const Caller& c) { deletePlan(w, r, c); }},
      {"GET /api/plan-groups", [this](auto& w, auto& r, const Caller&) { listPlanGroups(w, r); }},
      {"POST /api/plan-groups", [this](auto& w, auto& r, const Caller& c) { createPlanGroup(w, r, c); }},
      {"PATCH /api/plan-groups/{id}", [this](auto& w, auto& r, const Caller& c) { renamePlanGroup(w, r, c); }},
      {"DELETE /api/plan-groups/{id}", [this](auto& w, auto& r, const Caller& c) { deletePlanGroup(w, r, c); }},
  };
}

OfferPrice PlansAPI::offerPriceUSDMinor(const Context& ctx, std::string_view provider, std::string_view offer) const {
  if (extensions_ == nullptr || provider.empty() || offer.empty()) return {};
  Result<std::string> reply = extensions_->Invoke(ctx, {std::string(provider), "offers", "{}"});
  OffersReply offers;
  // Decode gives back an error that tests true on failure, so an unreadable reply ends up the same
  // as a failed call: no price.
  if (!reply.ok() || json::Decode(*reply, offers)) return {};
  for (const Offer& o : offers.offers) {
    // The first offer with the key settles it. If its price is 0 or less, the result has ok false
    // and later offers with the same key are not tried.
    if (o.key == offer) return {o.price_usd_minor, o.price_period, o.price_usd_minor > 0};
  }
  return {};
}

Result<json::Raw> PlansAPI::validateGrantConfig(const Context& ctx, std::string_view resource_key,
                                                const json::Raw& config) const {
  // The checks run from registry to extension: the resource must have an owner, the owner must be
  // an extension, and that extension must be installed, before anything is invoked. Registry
  // failures go back as they are; the rest become refusals.
  Result<std::optional<marketplace::ResourceOwner>> owner = registry_.ResourceMeta(ctx, resource_key);
  if (!owner.ok()) return owner.error();
  if (!owner->has_value() || (*owner)->Source != "extension") {
    return refusal(Format("%s is not an extension resource", resource_key));
  }
  Result<std::optional<marketplace::InstalledExtension>> installed = registry_.InstalledByID(ctx, (*owner)->ExtID);
  if (!installed.ok()) return installed.error();
  if (!installed->has_value() || (*installed)->Status != marketplace::kStatusInstalled) {
    return refusal(
        Format("%s: its extension is not installed/enabled \u2014 config cannot be validated", resource_key));
  }
  if (extensions_ == nullptr) return refusal("extension host unavailable");
  Result<std::string> reply = extensions_->Invoke(
      ctx, {(*owner)->ExtID, "validate_grant", json::Encode(ValidateGrantRequest{config, std::string(resource_key)})});
  if (!reply.ok()) {
    // Gives the same answer as a null invoker, so callers see one message whichever way the host
    // is absent. Other failures carry the extension's message, prefixed with the resource key.
    if (Is(reply.error(), exthost::ErrNoExtensionHost)) return refusal("extension host unavailable");
    return refusal(Format("%s: validate_grant failed: %s", resource_key, reply.error().message()));
  }
  ValidateGrantReply verdict;
  if (json::Decode(*reply, verdict)) {
    return refusal(Format("%s: validate_grant returned an invalid response", resource_key));
  }
  if (!verdict.ok) {
    return refusal(Format("%s: %s", resource_key,
                          verdict.error.empty() ? std::string("config rejected by the extension") : verdict.error));
  }
  // The extension may return a normalised config, which then replaces the one sent; without it,
  // the input passes through unchanged.
  return present(verdict.config) ? verdict.config : config;
}

void PlansAPI::listPlans(http::ResponseWriter& w, http::Request& r) {
  Result<std::vector<plans::Plan>> list = catalogue_.ListPlans(r.Ctx());
  // The read handlers answer a store failure through writeBadGateway, while the handlers that
  // change data use writeCommercialErr.
  if (!list.ok()) return panel::writeBadGateway(w, r, list.error());
  panel::writeJSON(w, PlansReply{std::move(*list)});
}

void PlansAPI::planDetail(http::ResponseWriter& w, http::Request& r) {
  Result<std::optional<plans::PlanDetailView>> plan = catalogue_.PlanByID(r.Ctx(), r.PathValue("id"));
  if (!plan.ok()) return panel::writeBadGateway(w, r, plan.error());
  // A lookup that worked but found nothing is kept apart from one that failed, which was answered
  // just above.
  if (!plan->has_value()) return panel::writeErr(w, 404, "no such plan");
  panel::writeJSON(w, **plan);
}

void PlansAPI::createPlan(http::ResponseWriter& w, http::Request& r, const Caller& caller) {
  CreatePlanRequest req;
  // A true result means the body could not be read, and the handler stops without writing a reply
  // of its own.
  if (panel::readJSON(w, r, req)) return;
  // Checked as sent: a name of blanks goes on to the store, which trims it.
  if (req.name.empty()) return panel::writeErr(w, 400, "plan needs a name");
  if (req.group_id.empty()) return panel::writeErr(w, 400, "plan needs a plan group");
  Result<std::string> id = plans_.CreatePlan(r.Ctx(), "", req.group_id, req.name, req.is_base, caller.user.Username);
  if (!id.ok()) return panel::writeCommercialErr(w, r, id.error());
  panel::writeJSON(w, PlanIDReply{*id});
}

void PlansAPI::publishPlanRevision(http::ResponseWriter& w, http::Request& r, const Caller& caller) {
  RevisionInput in;
  if (panel::readJSON(w, r, in)) return;
  const Context ctx = r.Ctx();
  // The offer's price goes into the grant first, so the extension checks
  // the config as it will be stored.
  for (plans::GrantInput& input : in.resources) {
    plans::ResourceGrant& g = input.Grant;
    // The suffix has 10 characters, so a key needs at least 11: "a.vps_count" is priced, while a
    // bare ".vps_count" is skipped.
    if (g.ResourceKey.size() < kVPSCount.size() + 1 || !g.ResourceKey.ends_with(kVPSCount)) continue;
    // The revision's placement is the default. A grant's own placement replaces it only when both
    // its provider and offer are set, so a provider is never paired with an offer from the other
    // source.
    std::string provider = in.settings.PlacementProviderExt;
    std::string offer = in.settings.PlacementOffer;
    if (g.Placement && !g.Placement->ProviderExt.empty() && !g.Placement->Offer.empty()) {
      provider = g.Placement->ProviderExt;
      offer = g.Placement->Offer;
    }
    if (provider.empty() || offer.empty()) continue;
    Result<std::optional<marketplace::ResourceOwner>> owner = registry_.ResourceMeta(ctx, g.ResourceKey);
    // Only the extension that owns the resource may price it. A failed or empty lookup also just
    // skips pricing here.
    if (!owner.ok() || !owner->has_value() || (*owner)->ExtID != provider) continue;
    OfferPrice price = offerPriceUSDMinor(ctx, provider, offer);
    // Without a price the config stays as sent. With one, even a grant that had no config gains an
    // object, and so goes through the check below.
    if (price.ok) g.Config = mergePriceIntoConfig(g.Config, price.usd_minor, price.period);
  }
  // A second pass over the grants, after all pricing is done. The first refusal ends the request
  // before the store is called.
  for (plans::GrantInput& input : in.resources) {
    // A grant with no config, or with null, goes to the store without asking its extension.
    if (!present(input.Grant.Config)) continue;
    Result<json::Raw> config = validateGrantConfig(ctx, input.Grant.ResourceKey, input.Grant.Config);
    if (!config.ok()) return panel::writeCommercialErr(w, r, config.error());
    input.Grant.Config = std::move(*config);
  }
  Result<int64_t> revision = plans_.PublishRevisionChecked(ctx, r.PathValue("id"), in.settings, in.resources,
                                                           in.limits, in.features, caller.user.Username);
  if (!revision.ok()) return panel::writeCommercialErr(w, r, revision.error());
  panel::writeJSON(w, RevisionReply{*revision});
}

// The name goes to the store as sent; unlike createPlan, nothing is checked here first.
void PlansAPI::renamePlan(http::ResponseWriter& w, http::Request& r, const Caller& caller) {
  NameRequest req;
  if (panel::readJSON(w, r, req)) return;
  if (Error err = plans_.RenamePlan(r.Ctx(), r.PathValue("id"), req.name, caller.user.Username)) {
    return panel::writeCommercialErr(w, r, err);
  }
  panel::writeJSON(w, panel::OkReply{});
}

// Takes no body: the source plan comes from the path, and the reply carries the id the store
// returns for the copy.
void PlansAPI::duplicatePlan(http::ResponseWriter& w, http::Request& r, const Caller& caller) {
  Result<std::string> id = plans_.DuplicatePlan(r.Ctx(), r.PathValue("id"), caller.user.Username);
  if (!id.ok()) return panel::writeCommercialErr(w, r, id.error());
  panel::writeJSON(w, PlanIDReply{*id});
}

void PlansAPI::setPlanStatus(http::ResponseWriter& w, http::Request& r, const Caller& caller) {
  StatusRequest req;
  if (http::ReadJSON(w, r, req, http::Newline::kYes, kStatusBodyLimit)) return;
  // The status text is not checked here; the catalogue receives it as sent, and its error becomes
  // the reply.
  if (Error err = catalogue_.SetPlanStatus(r.Ctx(), r.PathValue("id"), req.status, caller.user.Username)) {
    return panel::writeCommercialErr(w, r, err);
  }
  panel::writeJSON(w, panel::OkReply{});
}

void PlansAPI::deletePlan(http::ResponseWriter& w, http::Request& r, const Caller& caller) {
  if (Error err = catalogue_.DeletePlan(r.Ctx(), r.PathValue("id"), caller.user.Username)) {
    return panel::writeCommercialErr(w, r, err);
  }
  panel::writeJSON(w, panel::OkReply{});
}

void PlansAPI::listPlanGroups(http::ResponseWriter& w, http::Request& r) {
  Result<std::vector<plans::PlanGroup>> list = groups_.ListPlanGroups(r.Ctx());
  if (!list.ok()) return panel::writeBadGateway(w, r, list.error());
  panel::writeJSON(w, GroupsReply{std::move(*list)});
}

void PlansAPI::createPlanGroup(http::ResponseWriter& w, http::Request& r, const Caller& caller) {
  NameRequest req;
  if (panel::readJSON(w, r, req)) return;
  // The name is passed on as sent, and any error from the store is what the client gets.
  Result<std::string> id = groups_.CreatePlanGroup(r.Ctx(), req.name, caller.user.Username);
  if (!id.ok()) return panel::writeCommercialErr(w, r, id.error());
  panel::writeJSON(w, GroupIDReply{*id});
}

void PlansAPI::renamePlanGroup(http::ResponseWriter& w, http::Request& r, const Caller& caller) {
  NameRequest req;
  if (panel::readJSON(w, r, req)) return;
  if (Error err = groups_.RenamePlanGroup(r.Ctx(), r.PathValue("id"), req.name, caller.user.Username)) {
    return panel::writeCommercialErr(w, r, err);
  }
  panel::writeJSON(w, panel::OkReply{});
}

void PlansAPI::deletePlanGroup(http::ResponseWriter& w, http::Request& r, const Caller& caller) {
  if (Error err = groups_.DeletePlanGroup(r.Ctx(), r.PathValue("id"), caller.user.Username)) {
    return panel::writeCommercialErr(w, r, err);
  }
  panel::writeJSON(w, panel::OkReply{});
}

}  // namespace quarnel::commercial
