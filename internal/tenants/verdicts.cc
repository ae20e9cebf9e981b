// What a node's answer to a tenant verb records: the tenant's status and
// message, the role's facts and the verdict's event, all in the command
// completion's batch.
#include "accounts/store.h"
#include "base/log.h"
#include "base/strings.h"
#include "base/utf8.h"
#include "dovrin-db-clients/literal.h"
#include "placement/roles.h"
#include "store/cells.h"
#include "store/store.h"
#include "tenants/store.h"

namespace quarnel::tenants {

namespace {

using dovrindb::Lit;

// The node's answer as decoded JSON. The defaults read as a failure with no text and no facts, so
// an answer that lacks "ok" never counts as a success. The facts stay raw JSON text because they
// are stored as they come.
struct NodeResult {
  bool ok = false;
  std::string summary;
  std::string error;
  json::Raw facts;
};
template <class F>
void JsonFields(F& f, NodeResult& r) {
  f("ok", r.ok);
  f("summary", r.summary);
  f("error", r.error);
  f("facts", r.facts);
}

// The tenant's row on the completion's connection; nothing when missing.
Result<std::optional<Tenant>> tenantOn(const Context& ctx, dovrindb::Conn& c, std::string_view tenant_id) {
  Result<dovrindb::ResultSet> rs =
      c.Query(ctx, "SELECT xid, x_rev, sub_id, resource_key, node_id, ext_id FROM tenants WHERE tenant_id = " +
                       Lit(tenant_id));
  if (!rs.ok()) return rs.error();
  // A missing tenant is an empty optional and not an error, so the caller can tell it apart from a
  // failed query. The size check guards the six cell reads below.
  if (rs->Rows.empty() || rs->Rows[0].size() < 6) return std::optional<Tenant>();
  const dovrindb::Row& r = rs->Rows[0];
  Tenant t;
  t.ID = store::cellText(r[0]);
  t.Rev = dovrindb::AsInt64(r[1]);
  t.TenantID = std::string(tenant_id);
  t.SubID = store::cellText(r[2]);
  t.ResourceKey = store::cellText(r[3]);
  t.NodeID = store::cellText(r[4]);
  t.ExtID = store::cellText(r[5]);
  return std::optional<Tenant>(std::move(t));
}

// The update and event type a verb's verdict makes; nothing for a verb
// that is not a tenant verb.
struct Outcome {
  std::string assignments;
  std::string type;
};
// Maps a verb and its verdict to the SET list of the tenant's update and the name of its event.
// Only a passed tenant_create sets provisioned. A failed create, resume or suspend makes the
// tenant failed, while neither password outcome touches the status, so a tenant keeps its state
// when a password change is refused.
std::optional<Outcome> outcomeOf(std::string_view verb, bool passed, std::string_view text) {
  // The text is cut before Lit quotes it, since cutting a finished literal could drop its closing
  // quote.
  const std::string message = std::string(utf8::Truncate(text, kMessageMax));
  auto failed = [&] { return Outcome{"status='failed', message=" + Lit(message), "tenant.failed"}; };
  if (verb == "tenant_create") {
    if (!passed) return failed();
    return Outcome{"status='active', provisioned=1, message=" + Lit(message), "tenant.active"};
  }
  if (verb == "tenant_resume") return passed ? Outcome{"status='active', message=" + Lit(message), "tenant.resumed"} : failed();
  if (verb == "tenant_suspend") {
    return passed ? Outcome{"status='suspended', message=" + Lit(message), "tenant.suspended"} : failed();
  }
  if (verb == "tenant_password") {
    if (passed) return Outcome{"message=" + Lit(message), "tenant.password_set"};
    // The prefix goes on before the cut, so the whole message stays within kMessageMax.
    return Outcome{"message=" + Lit(std::string(utf8::Truncate("password: " + std::string(text), kMessageMax))),
                   "tenant.password_failed"};
  }
  return std::nullopt;
}

}  // namespace

// Returns the statements for the completion's batch without running them. An empty list means that
// the command does not concern a tenant or that its tenant could not be read.
std::vector<std::string> tenantVerdictStmts(const Context& ctx, dovrindb::Conn& c, const TimeSource& time, bool ok,
                                            std::string_view result, const commands::NodeCommand& cmd) {
  constexpr std::string_view kPrefix = "tenant:";
  if (cmd.Action != "ext.invoke" || !cmd.PName.starts_with(kPrefix)) return {};
  std::string_view rest = std::string_view(cmd.PName).substr(kPrefix.size());
  const size_t colon = rest.find(':');
  if (colon == std::string_view::npos) return {};
  // PName splits at the first colon after the prefix: "tenant:t1:tenant_create" gives the tenant
  // id "t1" and the verb "tenant_create". Any later colon would stay in the verb, which outcomeOf
  // then does not know.
  const std::string tenant_id(rest.substr(0, colon)), verb(rest.substr(colon + 1));
  Result<std::optional<Tenant>> found = tenantOn(ctx, c, tenant_id);
  if (!found.ok() || !*found) {
    log::Warn("tenant verdict: tenant unreadable",
              {{"tenant", tenant_id}, {"err", found.ok() ? Error::New("no such tenant") : found.error()}});
    return {};
  }
  const Tenant& t = **found;
  NodeResult r;
  // A result that does not decode is reset to the defaults, so no half-filled field survives. The
  // verdict is then a failure and its text is the raw result.
  if (json::Decode(result, r)) r = NodeResult{};
  // Both must hold: the command's own completion flag and the "ok" inside the answer.
  const bool passed = ok && r.ok;
  const std::string text = passed ? r.summary : (r.error.empty() ? std::string(result) : r.error);

  std::vector<std::string> stmts;
  const std::string facts(TrimSpace(r.facts.text));
  // Facts are kept whatever the verdict and before the verb is looked up, so a failed verb can
  // still refresh them. They must parse as JSON, and a literal null counts as none.
  if (!facts.empty() && facts != "null" && json::Parse(facts).ok()) {
    stmts.push_back(placement::factsStmt(t.NodeID, t.ExtID, facts));
  }
  std::optional<Outcome> outcome = outcomeOf(verb, passed, text);
  if (!outcome) return stmts;
  // Guarded by the revision just read: a tenant changed meanwhile loses the
  // whole completion, which the sweep then settles.
  stmts.push_back(Format("UPDATE tenants SET %s, updated=%d WHERE xid=%s AND x_rev=%d", outcome->assignments,
                         time.NowMillis(), Lit(t.ID), t.Rev));
  std::map<std::string, nlohmann::json> data{
      {"verb", verb}, {"tenant_id", t.TenantID}, {"resource_key", t.ResourceKey}, {"node_id", t.NodeID}};
  // The event carries the bare error, without the "password: " prefix that the tenant's message
  // gets.
  if (!passed) data["error"] = std::string(utf8::Truncate(text, kMessageMax));
  stmts.push_back(accounts::subEvent(ctx, c, time, outcome->type, t.SubID, "node:" + t.NodeID, std::move(data)));
  return stmts;
}

std::vector<std::string> TenantVerdicts::VerdictStmts(const Context& ctx, dovrindb::Conn& c, bool ok,
                                                      std::string_view result, const commands::NodeCommand& cmd) {
  return tenantVerdictStmts(ctx, c, st_.Time(), ok, result, cmd);
}

}  // namespace quarnel::tenants
