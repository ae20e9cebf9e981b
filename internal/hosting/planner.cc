// The exchange with an instance's provisioner: the input document built
// fresh from the records, the strict check of its reply, the certificate
// slot, and the re-plans that write the answer as the node's release. The
// input and the reply carry the instance's TLS key and its administrator's
// verifier: neither is ever logged, reported or put in an event.
#include <boost/url/parse.hpp>

#include "accounts/store.h"
#include "base/encoding.h"
#include "base/json.h"
#include "base/strings.h"
#include "control/store.h"
#include "controlapi/capabilities.h"
#include "dovrin-db-clients/errors.h"
#include "dovrin-db-clients/literal.h"
#include "hosting/plan_lint.h"
#include "hosting/saga.h"
#include "store/errors.h"
#include "store/events.h"
#include "store/store.h"

namespace quarnel::hosting {

namespace {

using dovrindb::Lit;

// The limit is inclusive: eight endpoints pass and a ninth refuses the whole reply.
constexpr size_t kMaxEndpoints = 8;
// Compared with std::string::size(), so this and the limits below count bytes, not characters; a
// label in a non-Latin script reaches 60 sooner.
constexpr size_t kMaxLabel = 60;
constexpr size_t kMaxEndpointText = 300;
// The refusal in validateSetupDecl spells out 300 by hand, so a change here must be made there
// too.
constexpr size_t kMaxSetupURL = 300;

struct Gateway {
  bool available = false;
};

// One field list serves both directions. PlannerInput is encoded, decoded and encoded again when
// TLS is requested, so a member left out of its list would be lost on the way to the provisioner.
template <class F>
void JsonFields(F& f, Gateway& g) {
  f("available", g.available);
}

// Carries the hash of the claim token, never the token itself.
struct ClaimInput {
  std::string token_hash;
  int64_t expires_at = 0;
};

template <class F>
void JsonFields(F& f, ClaimInput& c) {
  f("token_hash", c.token_hash);
  f("expires_at", c.expires_at);
}

struct AdminInput {
  std::string user;
  ScramVerifier scram;
};

template <class F>
void JsonFields(F& f, AdminInput& a) {
  f("user", a.user);
  f("scram", a.scram);
}

struct TLSInput {
  bool required = false;
};

template <class F>
void JsonFields(F& f, TLSInput& t) {
  f("required", t.required);
}

// planInput fills one of shared_ip and dedicated_ip and leaves the other empty. It also sets at
// most one of setup_claim and initial_admin. tls stays unset there and is added by
// invokeCloudPlan.
struct PlannerInput {
  std::string sub_id, instance_id, node_id, shared_ip, dedicated_ip;
  std::optional<std::map<std::string, int64_t>> limits;
  std::string hostname;
  std::optional<std::map<std::string, int64_t>> ports;
  Gateway gateway;
  std::optional<ClaimInput> setup_claim;
  std::optional<AdminInput> initial_admin;
  std::optional<TLSInput> tls;
};

// The last three fields are left out when unset. limits and ports have no such flag, so their keys
// stay in the document even when orNull has emptied them.
template <class F>
void JsonFields(F& f, PlannerInput& in) {
  f("sub_id", in.sub_id);
  f("instance_id", in.instance_id);
  f("node_id", in.node_id);
  f("shared_ip", in.shared_ip);
  f("dedicated_ip", in.dedicated_ip);
  f("limits", in.limits);
  f("hostname", in.hostname);
  f("ports", in.ports);
  f("gateway", in.gateway);
  f("setup_claim", in.setup_claim, json::kOmitEmpty);
  f("initial_admin", in.initial_admin, json::kOmitEmpty);
  f("tls", in.tls, json::kOmitEmpty);
}

// What invokePlanFull reads back of its own input.
struct InputFacts {
  std::string node_id;
  std::optional<TLSInput> tls;
};

template <class F>
void JsonFields(F& f, InputFacts& in) {
  f("node_id", in.node_id);
  f("tls", in.tls);
}

// Has the same three parts as control::planResource, into which invokePlanFull moves them once the
// reply has been read.
struct ResourceReply {
  std::string rtype, rkey;
  std::map<std::string, nlohmann::json> spec;
};

template <class F>
void JsonFields(F& f, ResourceReply& r) {
  f("rtype", r.rtype);
  f("rkey", r.rkey);
  f("spec", r.spec);
}

// A non-empty error outweighs everything else in the reply. tls_required starts as false, so a
// provisioner has to state it before a plan that needs TLS is accepted.
struct PlanReplyDoc {
  std::string error;
  bool tls_required = false;
  std::vector<ResourceReply> resources;
  std::vector<Endpoint> endpoints;
  std::optional<SetupDecl> setup;
};

template <class F>
void JsonFields(F& f, PlanReplyDoc& r) {
  f("error", r.error);
  f("tls_required", r.tls_required);
  f("resources", r.resources);
  f("endpoints", r.endpoints);
  f("setup", r.setup);
}

// Turns an empty map into an absent value, so the provisioner is not shown an empty object for an
// instance without limits or ports.
std::optional<std::map<std::string, int64_t>> orNull(const std::map<std::string, int64_t>& m) {
  if (m.empty()) return std::nullopt;
  return m;
}

}  // namespace

// Stops at the first fault. An empty list passes, since a plan need not offer endpoints.
Error validateEndpoints(const std::vector<Endpoint>& endpoints) {
  if (endpoints.size() > kMaxEndpoints) return Error::New("planner emitted too many endpoints");
  for (const Endpoint& e : endpoints) {
    // Blankness is judged on the trimmed label but length on the label as sent, so surrounding
    // spaces count towards the 60.
    if (TrimSpace(e.Label).empty() || e.Label.size() > kMaxLabel) {
      return Error::New("planner emitted an endpoint without a usable label");
    }
    // The two emptiness tests are equal when both fields are set and when neither is; both cases
    // are refused.
    if (e.URL.empty() == e.Command.empty()) {
      return Error::New(Format("planner endpoint %q needs exactly one of url or command", e.Label));
    }
    if (!e.URL.empty()) {
      const bool scheme = e.URL.starts_with("https://") || e.URL.starts_with("http://");
      if (!scheme || e.URL.size() > kMaxEndpointText) {
        return Error::New(Format("planner endpoint %q has an invalid url", e.Label));
      }
    }
    // A line break is refused as well as excess length, so a command is always a single line.
    if (!e.Command.empty() &&
        (e.Command.size() > kMaxEndpointText || e.Command.find_first_of("\r\n") != std::string::npos)) {
      return Error::New(Format("planner endpoint %q has an invalid command", e.Label));
    }
  }
  return Error();
}

// Takes the declaration by reference because it also normalises it: on success the URL is stored
// trimmed and without trailing slashes. An absent declaration or an empty mode passes unchanged.
Error validateSetupDecl(std::optional<SetupDecl>& decl) {
  if (!decl || decl->Mode.empty()) return Error();
  if (decl->Mode != kSetupClaim) {
    return Error::New(Format("planner setup mode %q is unknown (want %q)", decl->Mode, kSetupClaim));
  }
  std::string url(TrimSpace(decl->URL));
  // Outer white space has been trimmed by now, so any that is found here lies inside the URL.
  if (url.empty() || url.size() > kMaxSetupURL || url.find_first_of(" \t\r\n") != std::string::npos) {
    return Error::New("planner setup url must be a http(s) URL of at most 300 characters");
  }
  auto parsed = boost::urls::parse_uri(url);
  if (!parsed || (parsed->scheme() != "http" && parsed->scheme() != "https") || parsed->encoded_host().empty()) {
    return Error::New("planner setup url must be a http(s) URL");
  }
  while (!url.empty() && url.back() == '/') url.pop_back();
  decl->URL = std::move(url);
  return Error();
}

// Returns no error: a fact that cannot be read is left out or, for the gateway, reported as
// unavailable, and the provisioner plans with what remains.
std::string Saga::planInput(const Context& ctx, const CloudInstance& inst) {
  PlannerInput in;
  in.sub_id = inst.SubID;
  in.instance_id = inst.InstID;
  in.node_id = inst.NodeID;
  (inst.IPMode == kModeDedicated ? in.dedicated_ip : in.shared_ip) = inst.IP;
  in.limits = orNull(inst.Limits);
  in.hostname = inst.Hostname;
  in.ports = orNull(inst.Ports);
  // The call returns an error when the capability is not confirmed, so the negation yields true
  // only for a nil error.
  in.gateway.available = !nodes_.requireDeliveryCapabilities(ctx, inst.NodeID, {std::string(controlapi::kCapGateway)});
  // This is the declaration from an earlier plan, stored by invokeCloudPlan. Before the first plan
  // there is none, and the administrator branch is taken.
  std::optional<SetupDecl> setup = instances_.instanceSetup(ctx, inst.InstID);
  if (setup && setup->Mode == kSetupClaim) {
    Result<std::optional<SetupClaim>> claim = instances_.setupClaimRow(ctx, inst.SubID);
    // A claim in any other status is not sent, and the administrator is not sent in its place
    // either.
    if (claim.ok() && *claim && (*claim)->Status == "pending") {
      in.setup_claim = ClaimInput{(*claim)->TokenHash, (*claim)->Expires};
    }
  } else {
    Result<hosting::CloudAdmin> admin = instances_.CloudAdmin(ctx, inst.SubID);
    if (admin.ok() && admin->Set) in.initial_admin = AdminInput{admin->User, admin->Verifier};
  }
  return json::Encode(in);
}

// Runs the exchange and hands back only a reply that passed every check, in this order: the
// provisioner's own refusal, endpoints, setup, TLS, the node's release capability, and the plan
// lint. It writes none of the result; that is left to the caller.
Result<Saga::PlanReply> Saga::invokePlanFull(const Context& ctx, std::string_view ext_id, std::string_view input) {
  if (ext_ == nullptr) return Errorf("planner: %w", exthost::ErrNoExtensionHost);
  Result<std::string> raw = ext_->Invoke(ctx, {std::string(ext_id), "plan", std::string(input)});
  if (!raw.ok()) return Errorf("planner: %w", raw.error());
  PlanReplyDoc doc;
  // Decode returns an error, so true means failure. The text is fixed and quotes nothing of the
  // reply, which may hold secrets.
  if (json::Decode(*raw, doc)) return Error::New("planner returned unreadable output");
  if (!doc.error.empty()) return Error::New(Format("planner refused: %s", doc.error));
  if (Error err = validateEndpoints(doc.endpoints)) return err;
  if (Error err = validateSetupDecl(doc.setup)) return err;
  InputFacts facts;
  if (Error err = json::Decode(input, facts)) return err;
  // The input states the demand and the reply must confirm it. A provisioner that ignores the tls
  // field leaves tls_required false and is stopped here.
  if (facts.tls && facts.tls->required && !doc.tls_required) {
    return Error::New("provisioner does not enforce required TLS; upgrade the provisioner");
  }
  // An input without a node id skips this check, and validatePlan then judges the resources alone.
  if (!facts.node_id.empty()) {
    if (Error err = nodes_.requireDeliveryCapabilities(ctx, facts.node_id, {std::string(controlapi::kCapRelease)}))
      return err;
  }
  PlanReply reply;
  reply.TLSRequired = doc.tls_required;
  reply.Endpoints = std::move(doc.endpoints);
  reply.Setup = std::move(doc.setup);
  // The order of the reply is kept, because both the lint and the agent depend on it.
  for (ResourceReply& r : doc.resources) {
    reply.Resources.push_back({std::move(r.rtype), std::move(r.rkey), std::move(r.spec)});
  }
  if (Error err = validatePlan(ctx, nodes_, facts.node_id, reply.Resources)) return err;
  return reply;
}

Result<std::vector<control::planResource>> Saga::invokeCloudPlan(const Context& ctx, std::string_view ext_id,
                                                                 const CloudInstance& inst) {
  std::string input = planInput(ctx, inst);
  std::optional<certificates::Material> cert;
  // Without a certificate source no TLS is demanded, no slot is counted and the resources go back
  // as the provisioner sent them.
  if (tls_ != nullptr) {
    // Fetched before the provisioner is called, so a failure here ends the plan without an
    // exchange.
    Result<certificates::Material> got = tls_->Certificate(ctx, inst.SubID, inst.ZoneID, inst.Hostname);
    if (!got.ok()) return got.error();
    cert = std::move(*got);
    PlannerInput with_tls;
    if (Error err = json::Decode(input, with_tls)) return err;
    with_tls.tls = TLSInput{true};
    input = json::Encode(with_tls);
  }
  Result<PlanReply> reply = invokePlanFull(ctx, ext_id, input);
  if (!reply.ok()) return reply.error();
  // Stored as soon as the reply has passed its checks. The setup written next is what planInput
  // reads when it builds the following input.
  if (Error err = instances_.putInstanceEndpoints(ctx, inst.InstID, reply->Endpoints)) return err;
  if (Error err = instances_.putInstanceSetup(ctx, inst.InstID, reply->Setup)) return err;
  if (!cert) return std::move(reply->Resources);
  const std::string bundle = Base64Encode(cert->Bundle());
  int slots = 0;
  for (control::planResource& r : reply->Resources) {
    auto slot = r.Spec.find("slot");
    // A slot that is not the exact string counts as no slot. The lint lets a number pass, so it is
    // this count that refuses such a plan.
    if (r.RType != "file" || slot == r.Spec.end() || slot->second != kSlotTLSBundle) continue;
    // Replaces any content_b64 the provisioner supplied for this file.
    r.Spec["content_b64"] = bundle;
    ++slots;
  }
  // With no slot the certificate would never reach the node, and a second one is refused as well:
  // a count of 0 or 2 ends the plan.
  if (slots != 1) {
    return Error::New(Format(
        "provisioner must place exactly one certificate slot (a file step with slot %q); it placed %d \u2014 upgrade "
        "the provisioner",
        kSlotTLSBundle, slots));
  }
  return std::move(reply->Resources);
}

// Asks for the plan first and reads the subscription and the instance again afterwards, since
// either may have changed during the exchange. Only then are the release and both row updates
// written, in one atomic batch.
Error Saga::replanCloud(const Context& ctx, const CloudInstance& inst, const CloudShape& shape) {
  Result<std::vector<control::planResource>> resources = invokeCloudPlan(ctx, shape.extID, inst);
  if (!resources.ok()) return resources.error();
  Result<accounts::SubRow> sub =
      st_.WithConn(ctx, [&](dovrindb::Conn& c) { return accounts::subscriptionRow(ctx, c, inst.SubID); });
  if (!sub.ok()) return sub.error();
  if (!sub->Found) return store::ErrNoSuchSubscription;
  if (sub->Status != "active") return store::ErrInvoiceStatus;
  Result<std::optional<CloudInstance>> now_inst = instances_.CloudInstanceBySub(ctx, inst.SubID);
  if (!now_inst.ok()) return now_inst.error();
  // The plan was built from inst. If that was revision 7 and the row is now at 8, or gone, the
  // plan describes an outdated instance and is dropped.
  if (!*now_inst || (*now_inst)->Rev != inst.Rev) return dovrindb::ErrCASPrecondition;
  // One timestamp for the release, the subscription and the instance, so the three agree.
  const int64_t now = st_.NowMillis();
  Result<std::vector<std::string>> batch = releaseBatch(ctx, inst, *sub, *resources, now);
  if (!batch.ok()) return batch.error();
  // The condition on x_rev ties this update to the revision the plan was made from.
  batch->push_back(
      Format("UPDATE cloud_instances SET updated = %d WHERE xid = %s AND x_rev = %d", now, Lit(inst.RowID), inst.Rev));
  return st_.WithConn(ctx, [&](dovrindb::Conn& c) { return c.Atomic(ctx, *batch); });
}

// Only builds the statements and runs nothing, so the caller can add its own before sending them
// together.
Result<std::vector<std::string>> Saga::releaseBatch(const Context& ctx, const CloudInstance& inst,
                                                    const accounts::SubRow& sub,
                                                    const std::vector<control::planResource>& resources, int64_t now) {
  Result<control::ReleaseWrite> release =
      releases_.releaseStatements(ctx, inst.NodeID, inst.SubID, now, resources, kSagaActor);
  if (!release.ok()) return release.error();
  std::vector<std::string> batch = std::move(release->Statements);
  batch.push_back(
      Format("UPDATE subscriptions SET updated = %d WHERE xid = %s AND x_rev = %d", now, Lit(sub.Xid), sub.Rev));
  return batch;
}

// Accepts only a running instance, writes the new release through replanCloud, then moves the
// instance back to provisioning and records the event.
Error Saga::ReplanInstance(const Context& ctx, std::string_view sub_id, std::string_view actor) {
  std::string owner_org;
  Result<CloudShape> shape = hostedShapeOf(ctx, sub_id, &owner_org);
  if (!shape.ok()) return shape.error();
  Result<std::optional<CloudInstance>> inst = instances_.CloudInstanceBySub(ctx, sub_id);
  if (!inst.ok()) return inst.error();
  if (!*inst) return store::ErrNoHostedInstance;
  if ((*inst)->Status != kInstRunning) return store::ErrInvoiceStatus;
  if (Error err = replanCloud(ctx, **inst, *shape)) return err;
  // Read again because replanCloud has written to this row; the status change must start from the
  // current copy, not the one fetched above.
  inst = instances_.CloudInstanceBySub(ctx, sub_id);
  if (!inst.ok()) return inst.error();
  // The instance vanished after its release was written: there is no status left to set, and the
  // call ends as a success without an event.
  if (!*inst) return Error();
  // The status is no longer running after this, so a further call is refused until the instance
  // runs again.
  if (Error err = instances_.setCloudInstanceStatus(ctx, kInstProvisioning, "Re-planned", **inst)) return err;
  store::EventSpec ev;
  ev.Type = "instance.replanned";
  ev.Aggregate = "subscription";
  ev.AggregateID = std::string(sub_id);
  ev.Actor = std::string(actor);
  ev.OrgID = owner_org;
  // Only identifiers go into the event, nothing from the plan's input or reply.
  ev.Data = {{"inst_id", (*inst)->InstID}, {"node_id", (*inst)->NodeID}};
  return store::AppendEvent(st_, ctx, ev);
}

}  // namespace quarnel::hosting
