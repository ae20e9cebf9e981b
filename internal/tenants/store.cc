/*
 * Reads tenant rows, works out the address customers connect to, and picks the node a new tenant
 * goes on. Reads of the tenants table run through tenantsWhere, which pairs one fixed column list
 * with a row reader that goes by position. Listings then pass through stampTenantNodes, which
 * replaces the stored endpoint with the one the node role's configuration gives now; single
 * lookups return the row as stored. For placement, tenantShapesOf turns a plan revision into
 * shapes, and placeTenant takes one shape through the members of its logical server.
 */
#include "tenants/store.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <map>

#include "base/strings.h"
#include "dovrin-db-clients/literal.h"
#include "fleet/nodes_store.h"
#include "fleet/origins_store.h"
#include "plans/store.h"
#include "store/cells.h"
#include "store/store.h"

namespace quarnel::tenants {

namespace {

using dovrindb::AsInt64;
using dovrindb::Lit;

// The order of these 18 columns is a contract: scanTenant reads them by index and tenantsWhere
// drops rows with fewer. The text stops before any WHERE, so a condition appended to it has to
// begin with a space.
constexpr std::string_view kSelectTenant =
    "SELECT xid, x_rev, tenant_id, sub_id, resource_key, node_id, ext_id, db_name, user_name, host, port, tls, "
    "status, command_id, message, provisioned, created, updated FROM tenants";

// Precondition: r holds at least 18 cells, since nothing is checked here. NodeName stays empty
// because it is no column; stampTenantNodes fills it.
Tenant scanTenant(const dovrindb::Row& r) {
  Tenant t;
  t.ID = store::cellText(r[0]);
  t.Rev = AsInt64(r[1]);
  t.TenantID = store::cellText(r[2]);
  t.SubID = store::cellText(r[3]);
  t.ResourceKey = store::cellText(r[4]);
  t.NodeID = store::cellText(r[5]);
  t.ExtID = store::cellText(r[6]);
  t.DBName = store::cellText(r[7]);
  t.UserName = store::cellText(r[8]);
  t.Host = store::cellText(r[9]);
  t.Port = AsInt64(r[10]);
  t.TLS = AsInt64(r[11]) != 0;
  t.Status = store::cellText(r[12]);
  t.CommandID = store::cellText(r[13]);
  t.Message = store::cellText(r[14]);
  t.Provisioned = AsInt64(r[15]) != 0;
  t.Created = AsInt64(r[16]);
  t.Updated = AsInt64(r[17]);
  return t;
}

constexpr int64_t kDefaultPort = 5432;
constexpr int64_t kMaxPort = 65535;

// The integer part of a JSON number in decimal, without going through an
// integer type that cannot hold it.
std::string integerPart(const json::Value& number) {
  // The fraction is cut toward zero: 6432.9 gives 6432, and 1e-300 gives 0, which later fails the
  // port range.
  const double d = std::trunc(std::strtod(number.text().c_str(), nullptr));
  // The bound lies just under 2^63, about 9.22e18, because casting a double outside the range of
  // int64_t is undefined behaviour.
  if (std::abs(d) < 9.0e18) return std::to_string(static_cast<int64_t>(d));
  char text[400];  // every double's integer part fits
  // 1e300 comes out as 301 digits, so it still reads as an integer and asInteger refuses it as too
  // large, instead of the port falling back to the default.
  std::snprintf(text, sizeof text, "%.0f", d);
  return text;
}

// A configuration value that "counts": trimmed non-empty text, or a number
// as its integer part.
std::optional<std::string> counted(const json::Value& config, std::string_view key) {
  const json::Value* v = config.Find(key);
  if (v == nullptr) return std::nullopt;
  if (v->kind() == json::Kind::kString) {
    // Text that is blank after trimming ends as nullopt, so "addr":"" acts as if the key were
    // absent.
    std::string t(TrimSpace(v->text()));
    if (!t.empty()) return t;
  }
  if (v->kind() == json::Kind::kNumber) return integerPart(*v);
  return std::nullopt;
}

// Decimal digits after an optional sign.
bool integerText(std::string_view text) {
  // One sign at most is dropped, so a lone "-" fails. Length is not limited: twenty digits pass
  // here and are left for asInteger to refuse.
  if (!text.empty() && (text.front() == '-' || text.front() == '+')) text.remove_prefix(1);
  return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Nullopt stands both for text that is no number and for a number too large to hold.
std::optional<int64_t> asInteger(std::string_view text) {
  if (text.empty()) return std::nullopt;
  std::string s(text);
  char* end = nullptr;
  // strtoll sets errno on overflow but never clears it, so a value left by an earlier call would
  // look like a failure here.
  errno = 0;
  long long v = std::strtoll(s.c_str(), &end, 10);
  // The test of *end refuses trailing text: "12x" would otherwise read as 12.
  if (errno != 0 || end == s.c_str() || *end != '\0') return std::nullopt;
  return static_cast<int64_t>(v);
}

bool tcpPort(int64_t port) { return port >= 1 && port <= kMaxPort; }

// "pg_port": text that reads as no integer leaves the default; a number or
// an integer text must be a TCP port.
Result<int64_t> configuredPort(const json::Value& config) {
  std::optional<std::string> port = counted(config, "pg_port");
  if (!port) return kDefaultPort;
  // This has to come before asInteger, which cannot tell the two cases apart: "abc" stops here and
  // takes the default, while "99999999999999999999" goes on, overflows and is refused.
  if (!integerText(*port)) return kDefaultPort;
  std::optional<int64_t> n = asInteger(*port);
  if (!n || !tcpPort(*n)) return ErrTenantPort;
  return *n;
}

}  // namespace

Result<Endpoint> tenantEndpoint(std::string_view config_text) {
  json::Value config;
  // Text that does not parse, or is no object, leaves config without keys, so the defaults apply
  // and no error is returned.
  if (Result<json::Value> v = json::Parse(config_text); v.ok() && v->kind() == json::Kind::kObject) config = *v;
  // Read first, so a pg_port out of range refuses the whole configuration even when public_addr
  // brings a port of its own.
  Result<int64_t> port = configuredPort(config);
  if (!port.ok()) return port.error();
  Endpoint e{"127.0.0.1", *port, false};
  if (std::optional<std::string> addr = counted(config, "addr")) e.Host = *addr;
  if (std::optional<std::string> pub = counted(config, "public_addr")) {
    if (Result<std::pair<std::string, int64_t>> hp = splitHostPort(*pub); hp.ok()) {
      e.Host = hp->first;
      e.Port = hp->second;
    } else {
      e.Host = *pub;
    }
  }
  const json::Value* tls = config.Find("tls");
  // The text is compared exactly and untrimmed; "yes" or the number 1 leaves TLS off.
  e.TLS = tls != nullptr && ((tls->kind() == json::Kind::kBool && tls->boolean()) ||
                             (tls->kind() == json::Kind::kString && (tls->text() == "true" || tls->text() == "1")));
  return e;
}

Result<std::pair<std::string, int64_t>> splitHostPort(std::string_view text) {
  // The last colon separates, since an IPv6 host holds colons itself: "[::1]:5433" splits into
  // "[::1]" and 5433. A colon at either end counts as no port.
  const size_t colon = text.rfind(':');
  if (colon == std::string_view::npos || colon == 0 || colon + 1 == text.size()) return Error::New("no port");
  std::optional<int64_t> port = asInteger(text.substr(colon + 1));
  if (!port || !tcpPort(*port)) return Error::New("bad port");
  std::string_view host = text.substr(0, colon);
  while (!host.empty() && (host.front() == '[' || host.front() == ']')) host.remove_prefix(1);
  while (!host.empty() && (host.back() == '[' || host.back() == ']')) host.remove_suffix(1);
  return std::make_pair(std::string(host), *port);
}

Result<std::string> randomPassword(RandomSource& random) {
  static constexpr std::string_view kAlphabet = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  std::array<uint8_t, 24> bytes{};
  // The array starts as zeros, so going on after a failed fill could give a password of 24 times
  // 'a'.
  if (Error err = random.Fill(bytes)) return Errorf("the random source is unavailable: %w", err);
  std::string out;
  // The alphabet has 62 characters: byte 61 gives '9' and byte 62 wraps to 'a'.
  for (uint8_t b : bytes) out.push_back(kAlphabet[b % kAlphabet.size()]);
  return out;
}

Result<std::vector<Tenant>> TenantStore::tenantsWhere(const Context& ctx, const std::string& condition) const {
  return st_.WithConn(ctx, [&](dovrindb::Conn& c) -> Result<std::vector<Tenant>> {
    Result<dovrindb::ResultSet> rs = c.Query(ctx, std::string(kSelectTenant) + condition);
    if (!rs.ok()) return rs.error();
    std::vector<Tenant> out;
    for (const dovrindb::Row& r : rs->Rows) {
      if (r.size() >= 18) out.push_back(scanTenant(r));
    }
    return out;
  });
}

// Host, Port and TLS are those stored in the row, so they may differ from what a listing shows. If
// several rows match, the first one returned is used; no row is an empty optional, not an error.
Result<std::optional<Tenant>> TenantStore::TenantBySub(const Context& ctx, std::string_view sub_id,
                                                       std::string_view resource_key) const {
  Result<std::vector<Tenant>> rows =
      tenantsWhere(ctx, " WHERE sub_id = " + Lit(sub_id) + " AND resource_key = " + Lit(resource_key));
  if (!rows.ok()) return rows.error();
  if (rows->empty()) return std::optional<Tenant>();
  return std::optional<Tenant>(std::move(rows->front()));
}

Result<std::optional<Tenant>> TenantStore::tenantByID(const Context& ctx, std::string_view tenant_id) const {
  Result<std::vector<Tenant>> rows = tenantsWhere(ctx, " WHERE tenant_id = " + Lit(tenant_id));
  if (!rows.ok()) return rows.error();
  if (rows->empty()) return std::optional<Tenant>();
  return std::optional<Tenant>(std::move(rows->front()));
}

Result<std::vector<Tenant>> TenantStore::TenantsBySub(const Context& ctx, std::string_view sub_id) const {
  Result<std::vector<Tenant>> rows = tenantsWhere(ctx, " WHERE sub_id = " + Lit(sub_id));
  if (!rows.ok()) return rows.error();
  return stampTenantNodes(ctx, std::move(*rows));
}

Result<std::vector<Tenant>> TenantStore::TenantsOnNode(const Context& ctx, std::string_view node_id) const {
  Result<std::vector<Tenant>> rows = tenantsWhere(ctx, " WHERE node_id = " + Lit(node_id));
  if (!rows.ok()) return rows.error();
  return stampTenantNodes(ctx, std::move(*rows));
}

// Has no way to fail: where a node or role cannot be read, the tenant keeps what its row held, so
// a listing returns as many tenants as were read, in the same order.
std::vector<Tenant> TenantStore::stampTenantNodes(const Context& ctx, std::vector<Tenant> tenants) const {
  std::map<std::string, std::string> names;
  std::map<std::string, std::optional<std::string>> configs;  // by assignment; nothing: no role
  placement::RoleStore roles(st_);
  for (Tenant& t : tenants) {
    if (auto it = names.find(t.NodeID); it != names.end()) {
      t.NodeName = it->second;
    } else if (Result<placement::FleetView::NodeSummary> node = fleet_.NodeByID(ctx, t.NodeID); node.ok()) {
      // Only a name read is kept: an unreadable node is asked again.
      t.NodeName = names[t.NodeID] = node->Name;
    }
    // A configuration belongs to a node and an extension together, so tenants on one node with
    // different extensions need separate entries.
    const std::string key = placement::assignmentKey(t.NodeID, t.ExtID);
    auto cached = configs.find(key);
    if (cached == configs.end()) {
      Result<placement::AssignmentFactsRow> facts = roles.assignmentFactsOf(ctx, t.NodeID, t.ExtID);
      std::optional<std::string> config;
      // A failed read and a missing role both end as nothing in the cache, so the read is not
      // repeated in this call and tenants of this assignment keep their stored endpoint.
      if (facts.ok() && facts->Found) config = facts->Config;
      cached = configs.emplace(key, std::move(config)).first;
    }
    if (!cached->second) continue;
    // A configuration that gives no endpoint leaves the one stored.
    if (Result<Endpoint> e = tenantEndpoint(*cached->second); e.ok()) {
      t.Host = e->Host;
      t.Port = e->Port;
      t.TLS = e->TLS;
    }
  }
  return tenants;
}

Result<std::vector<TenantShape>> TenantStore::tenantShapesOf(const Context& ctx, std::string_view plan_id,
                                                             int64_t revision) const {
  Result<std::optional<placement::PlanSpec>> spec =
      st_.WithConn(ctx, [&](dovrindb::Conn& c) { return plans::revisionSpec(ctx, c, plan_id, revision); });
  if (!spec.ok()) return spec.error();
  std::vector<TenantShape> out;
  // A missing revision gives an empty list, the same as a plan without tenant resources; one that
  // cannot be read has already returned its error.
  if (!*spec) return out;
  placement::PlacementStore kinds(st_, fleet_);
  for (const placement::ResourceGrant& g : (*spec)->Resources) {
    Result<placement::PlacementKind> kind = kinds.PlacementKindOf(ctx, g.ResourceKey);
    if (!kind.ok()) return kind.error();
    if (kind->Kind != placement::kKindTenant) continue;
    // The logical server is known only once the spec and the grant have been combined, so the test
    // for an empty name follows.
    TenantShape shape{g.ResourceKey, kind->ExtID, placement::effectivePlacement(**spec, g)};
    if (!shape.placement.LogicalServer.empty()) out.push_back(std::move(shape));
  }
  return out;
}

// Drops each member at the first test it fails and keeps the one with the fewest tenant rows. A
// misfit only adds a reason, while a failed role, facts or load read ends the placement with its
// error. Nothing is written here: the choice adds to a later call's load only once the tenant's
// row exists.
Result<std::pair<std::string, std::string>> TenantStore::placeTenant(const Context& ctx,
                                                                     const TenantShape& shape) const {
  const std::string& ls = shape.placement.LogicalServer;
  Result<std::optional<placement::LogicalServerDetail>> server =
      placement::LogicalServerStore(st_, fleet_).LogicalServerByID(ctx, ls);
  if (!server.ok()) return server.error();
  if (!*server) return Error::New(Format("plan names logical server %s which does not exist", ls), ErrorKind::kUnavailable);
  placement::RoleStore roles(st_);
  fleet::OriginStore origins(st_, nullptr);
  std::vector<std::string> reasons;
  std::optional<std::pair<std::string, std::string>> best;
  size_t best_load = 0;
  for (const placement::LSNode& m : (*server)->Members) {
    if (m.Status != "enrolled") {
      reasons.push_back(m.NodeName + ": not enrolled");
      continue;
    }
    Result<bool> has = roles.NodeHasExtension(ctx, m.NodeID, shape.extID);
    if (!has.ok()) return has.error();
    if (!*has) {
      reasons.push_back(m.NodeName + ": role not assigned");
      continue;
    }
    if (std::string why = origins.placementReason(ctx, m.NodeID, shape.placement); !why.empty()) {
      reasons.push_back(m.NodeName + ": " + why);
      continue;
    }
    Result<placement::AssignmentFactsRow> facts = roles.assignmentFactsOf(ctx, m.NodeID, shape.extID);
    if (!facts.ok()) return facts.error();
    const placement::AssignmentFacts& f = facts->Facts;
    // A maximum of 0 means no limit: 9 of 0 passes, 10 of 10 is full. Both numbers come from the
    // assignment's facts, not from the tenants table.
    if (f.MaxDatabases > 0 && f.Databases >= f.MaxDatabases) {
      reasons.push_back(Format("%s: server full (%d/%d databases)", m.NodeName, f.Databases, f.MaxDatabases));
      continue;
    }
    // Every tenant row on the node counts, of any status and extension.
    Result<std::vector<Tenant>> load = tenantsWhere(ctx, " WHERE node_id = " + Lit(m.NodeID));
    if (!load.ok()) return load.error();
    // Strictly less, so the earlier member wins a tie: loads of 2, 0 and 0 choose the second.
    if (!best || load->size() < best_load) {
      best = std::make_pair(m.NodeID, facts->Config);
      best_load = load->size();
    }
  }
  // %w keeps the error recognisable as ErrNoMemberFits, while the text gives one reason per member
  // in member order.
  if (!best) return Errorf("%w: %s", ErrNoMemberFits, Join(reasons, "; "));
  return std::move(*best);
}

}  // namespace quarnel::tenants
