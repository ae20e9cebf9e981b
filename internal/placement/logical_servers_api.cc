/*
 * Turns the console's logical-server and node-quota requests into store calls, and the outcome of
 * each call into a JSON reply. Routes ties method and path patterns to handlers; a handler takes
 * the path values and, where it needs one, a JSON body, calls a store object made for that one
 * call, and answers. Errors it recognises become 404, 409 or 400 and the rest go to
 * writeBadGateway, so the specific checks must stay ahead of the general one.
 */
#include "placement/logical_servers_api.h"

#include "fleet/nodes_store.h"
#include "panel/reply.h"

namespace quarnel::placement {

namespace {

using panel::Caller;

struct NameRequest {
  std::string name;
};
template <class F>
void JsonFields(F& f, NameRequest& r) {
  f("name", r.name);
}

struct MemberRequest {
  std::string node_id;
};
template <class F>
void JsonFields(F& f, MemberRequest& r) {
  f("node_id", r.node_id);
}

struct QuotasRequest {
  // Zeroed so that a field the decoder does not set still reaches the store with a defined value.
  int64_t cpu = 0;
  int64_t mem_mb = 0;
  int64_t disk_gb = 0;
};
template <class F>
void JsonFields(F& f, QuotasRequest& r) {
  f("cpu", r.cpu);
  f("mem_mb", r.mem_mb);
  f("disk_gb", r.disk_gb);
}

struct ListReply {
  std::vector<LogicalServer> logical_servers;
};
template <class F>
void JsonFields(F& f, ListReply& r) {
  f("logical_servers", r.logical_servers);
}

struct CreatedReply {
  std::string ls_id;
};
template <class F>
void JsonFields(F& f, CreatedReply& r) {
  f("ls_id", r.ls_id);
}

struct DetailReply {
  LogicalServer logical_server;
  std::vector<LSNode> members;
};
template <class F>
void JsonFields(F& f, DetailReply& r) {
  f("logical_server", r.logical_server);
  f("members", r.members);
}

}  // namespace

// The lambdas capture this, so the object must outlive the routes it hands out. The names in
// braces are the ones the handlers pass to PathValue, so change both together. Handlers use the
// caller only for its username; the role guard stands in front of them.
std::vector<panel::Route> LogicalServersAPI::Routes() {
  return {
      {"GET /api/logical-servers", [this](auto& w, auto& r, const Caller&) { listLogicalServers(w, r); }},
      {"POST /api/logical-servers", [this](auto& w, auto& r, const Caller& c) { createLogicalServer(w, r, c); }},
      {"GET /api/logical-servers/{id}", [this](auto& w, auto& r, const Caller&) { getLogicalServer(w, r); }},
      {"DELETE /api/logical-servers/{id}",
       [this](auto& w, auto& r, const Caller& c) { deleteLogicalServer(w, r, c); }},
      {"GET /api/logical-servers/{id}/references",
       [this](auto& w, auto& r, const Caller&) { logicalServerReferences(w, r); }},
      {"POST /api/logical-servers/{id}/members", [this](auto& w, auto& r, const Caller& c) { addLSMember(w, r, c); }},
      {"DELETE /api/logical-servers/{id}/members/{node}",
       [this](auto& w, auto& r, const Caller& c) { removeLSMember(w, r, c); }},
      {"POST /api/nodes/{id}/quotas", [this](auto& w, auto& r, const Caller& c) { setNodeQuotas(w, r, c); }},
  };
}

void LogicalServersAPI::listLogicalServers(http::ResponseWriter& w, http::Request& r) {
  Result<std::vector<LogicalServer>> list = servers().ListLogicalServers(r.Ctx());
  if (!list.ok()) return panel::writeBadGateway(w, r, list.error());
  panel::writeJSON(w, ListReply{std::move(*list)});
}

void LogicalServersAPI::createLogicalServer(http::ResponseWriter& w, http::Request& r, const Caller& caller) {
  NameRequest req;
  // True means the body was unusable and the reply is already written, as with the body "{" that
  // gets 400, so the handler must leave without writing a second one.
  if (panel::readJSON(w, r, req)) return;
  Result<std::string> id = servers().CreateLogicalServer(r.Ctx(), req.name, caller.user.Username);
  if (!id.ok()) {
    if (Is(id.error(), ErrLogicalServerExists)) return panel::writeErr(w, 409, id.error().message());
    return panel::writeBadGateway(w, r, id.error());
  }
  panel::writeJSON(w, CreatedReply{std::move(*id)});
}

void LogicalServersAPI::getLogicalServer(http::ResponseWriter& w, http::Request& r) {
  Result<std::optional<LogicalServerDetail>> detail = servers().LogicalServerByID(r.Ctx(), r.PathValue("id"));
  if (!detail.ok()) return panel::writeBadGateway(w, r, detail.error());
  // The outer Result says whether the read worked and the inner optional whether the server
  // exists, so the failure check has to come first.
  if (!detail->has_value()) return panel::writeErr(w, 404, "no such logical server");
  panel::writeJSON(w, DetailReply{std::move((*detail)->Server), std::move((*detail)->Members)});
}

void LogicalServersAPI::deleteLogicalServer(http::ResponseWriter& w, http::Request& r, const Caller& caller) {
  // One owned copy serves both the delete and the reference lookup in the lambda below.
  const std::string id(r.PathValue("id"));
  Error err = servers().DeleteLogicalServer(r.Ctx(), id, caller.user.Username);
  if (Is(err, ErrLogicalServerReferenced)) {
    // The refusal carries only an error, so the references are read by a separate query for the
    // 409 body. The lambda captures by reference and must therefore run before this method
    // returns.
    return panel::writeReferenced(w, err, [&] { return ReferenceStore(store_).LSReferences(r.Ctx(), id); });
  }
  if (Is(err, ErrNoSuchLogicalServer)) return panel::writeErr(w, 404, err.message());
  if (err) return panel::writeBadGateway(w, r, err);
  panel::writeJSON(w, panel::OkReply{});
}

void LogicalServersAPI::logicalServerReferences(http::ResponseWriter& w, http::Request& r) {
  // The id is not checked for existence: an unknown one gets 200 with empty lists and zero
  // records.
  Result<PlacementRefs> refs = ReferenceStore(store_).LSReferences(r.Ctx(), r.PathValue("id"));
  if (!refs.ok()) return panel::writeBadGateway(w, r, refs.error());
  panel::writeJSON(w, *refs);
}

void LogicalServersAPI::addLSMember(http::ResponseWriter& w, http::Request& r, const Caller& caller) {
  MemberRequest req;
  if (panel::readJSON(w, r, req)) return;
  Error err = servers().AddLSMember(r.Ctx(), r.PathValue("id"), req.node_id, caller.user.Username);
  // Either the server in the path or the node in the body may be unknown; both give 404, and the
  // message tells which.
  if (Is(err, ErrNoSuchLogicalServer) || Is(err, fleet::ErrNoSuchNode)) return panel::writeErr(w, 404, err.message());
  if (err) return panel::writeBadGateway(w, r, err);
  panel::writeJSON(w, panel::OkReply{});
}

void LogicalServersAPI::removeLSMember(http::ResponseWriter& w, http::Request& r, const Caller& caller) {
  Error err = servers().RemoveLSMember(r.Ctx(), r.PathValue("id"), r.PathValue("node"), caller.user.Username);
  if (Is(err, ErrNoSuchLSMember)) return panel::writeErr(w, 404, err.message());
  if (err) return panel::writeBadGateway(w, r, err);
  panel::writeJSON(w, panel::OkReply{});
}

void LogicalServersAPI::setNodeQuotas(http::ResponseWriter& w, http::Request& r, const Caller& caller) {
  QuotasRequest req;
  if (panel::readJSON(w, r, req)) return;
  // Quotas belong to the node, so this goes to the fleet's store and not through servers().
  Error err = fleet::NodeStore(store_, {}).UpdateNodeQuotas(r.Ctx(), r.PathValue("id"), req.cpu, req.mem_mb,
                                                             req.disk_gb, caller.user.Username);
  if (Is(err, fleet::ErrNoSuchNode)) return panel::writeErr(w, 404, err.message());
  if (Is(err, fleet::ErrInvalidNodeQuota)) return panel::writeErr(w, 400, err.message());
  if (err) return panel::writeBadGateway(w, r, err);
  panel::writeJSON(w, panel::OkReply{});
}

}  // namespace quarnel::placement
