/*
 * Answers enrolled agents over mutually authenticated TLS. HTTPServer turns the options into
 * listener settings and a route table, and Handle, which fills the slots of routes built
 * elsewhere, has to run before it. Each handler here first calls authNode, which maps the client
 * certificate to a node or answers the request itself, and returns at once when it gets nothing
 * back. The handlers then work through short-lived stores over the one borrowed Store, so what
 * they change lives in the database, the hub and the relay, not in the Server.
 */
#include "control/control.h"

#include <regex>

#include "base/encoding.h"
#include "base/json.h"
#include "base/openssl.h"
#include "base/strings.h"
#include "commands/store.h"
#include "control/store.h"
#include "controlapi/records.h"
#include "fleet/nodes_store.h"
#include "fleet/telemetry_store.h"
#include "http/jsonapi.h"
#include "marketplace/store.h"
#include "store/store.h"

namespace quarnel::control {

namespace {

// Leaves out dots and slashes, because an id may become a directory name: "mig_1" passes, while
// "../x", the empty string and 97 characters do not.
const std::regex kTransferID("^[A-Za-z0-9_-]{1,96}$");

// Bytes of report body accepted; one more and the agent gets the same 400 as for malformed JSON.
constexpr size_t kReportLimit = 524288;

using Method = void (Server::*)(http::ResponseWriter&, http::Request&);

}  // namespace

bool ValidTransferID(std::string_view id) { return std::regex_match(id.begin(), id.end(), kTransferID); }

std::string TransferRoot(const Options& o) {
  return o.TransferDir.empty() ? std::string(kDefaultTransferDir) : o.TransferDir;
}

namespace {

// The one member of the snapshot the engine reads itself.
struct SnapshotProcesses {
  // Stays empty when the snapshot has no "processes" member, and report then records no samples.
  std::vector<fleet::ProcSample> Processes;
};

template <class F>
void JsonFields(F& f, SnapshotProcesses& s) {
  f("processes", s.Processes);
}

constexpr size_t kResultLimit = 16384;

// The text a result stores: its output, or else what went wrong.
std::string resultText(const controlapi::Result& d) {
  // Trimming comes before the empty test, so output of blanks alone counts as none: "  " with the
  // error " no such unit " stores "no such unit". The view points into d, hence the copy on
  // return.
  std::string_view out = TrimSpace(d.Result);
  if (out.empty()) out = TrimSpace(d.Error);
  return std::string(out);
}

}  // namespace

Server::Server(Options options) : o_(std::move(options)) {}

Server::~Server() = default;

namespace {

// The patterns of the routes built elsewhere: renewal and the transfers.
constexpr std::string_view kReservedRoutes[] = {
    "POST /agent/renew",
    "PUT /agent/transfers/{id}/chunks/{chunk}",
    "GET /agent/transfers/{id}/chunks/{chunk}",
    "POST /agent/transfers/{id}/complete",
    "GET /agent/transfers/{id}/manifest",
};

}  // namespace

Error Server::Handle(std::string_view pattern, http::Handler handler) {
  // A built mux marks the table as closed. HTTPServer copies reserved_ into it just once, so a
  // handler added later would never be reached.
  if (mux_) return Errorf("control: route %s added after the listener was built", pattern);
  bool reserved = false;
  // The whole pattern text must match, wildcard names included; "GET
  // /agent/transfers/{x}/manifest" would be refused.
  for (std::string_view p : kReservedRoutes) reserved = reserved || p == pattern;
  if (!reserved) return Errorf("control: %s is not a route the control API reserves", pattern);
  if (!handler) return Errorf("control: route %s needs a handler", pattern);
  if (!reserved_.emplace(std::string(pattern), std::move(handler)).second) {
    return Errorf("control: route %s already has a handler", pattern);
  }
  return Error();
}

Result<http::ServerOptions> Server::HTTPServer() {
  // The mux is filled in a local and stored only after every route was accepted, so a failed
  // registration leaves mux_ null. Later calls reuse the finished table and only build fresh
  // options.
  if (!mux_) {
    auto mux = std::make_unique<http::Mux>();
    const std::pair<std::string_view, Method> own[] = {
        {"POST /agent/report", &Server::report},
        {"GET /agent/commands", &Server::commands},
        {"POST /agent/commands/{cid}/result", &Server::commandResult},
        {"GET /agent/ext-bundle/{ext}", &Server::extBundle},
        {"GET /agent/payloads/{ref}", &Server::payload},
        {"GET /agent/config", &Server::agentConfig},
        {"GET /agent/desired-state", &Server::desiredState},
        {"POST /agent/status", &Server::status},
    };
    for (const auto& [pattern, method] : own) {
      // The lambda needs its own copy of the member pointer, since the array is gone when this
      // block ends and the handler lives as long as the mux.
      Method m = method;
      if (Error err =
              mux->Handle(pattern, [this, m](http::ResponseWriter& w, http::Request& r) { (this->*m)(w, r); })) {
        return err;
      }
    }
    for (const auto& [pattern, handler] : reserved_) {
      if (Error err = mux->Handle(pattern, handler)) return err;
    }
    mux_ = std::move(mux);
  }
  if (o_.ServerCert.empty()) return Error::New("control: no server certificate");
  if (o_.CAPool.empty()) return Error::New("control: no client certificate authority");
  auto tls = std::make_shared<http::ServerTLS>();
  tls->certificate = o_.ServerCert;
  // A peer without a certificate from CAPool fails in the handshake and reaches no handler;
  // authNode then decides whether that certificate is still the node's own.
  tls->client_auth = http::ClientAuth::kRequireAndVerify;
  tls->client_cas = o_.CAPool;

  http::ServerOptions opts;
  opts.addr = o_.Listen;
  opts.handler = mux_->AsHandler();
  opts.tls = std::move(tls);
  opts.read_header_timeout = kReadTimeout;
  opts.read_timeout = kReadTimeout;
  opts.write_timeout = kWriteTimeout;
  opts.idle_timeout = std::chrono::nanoseconds(0);  // the read limit, as for reads
  // Unauthenticated connections are bounded so that no client can hold the
  // room enrolled nodes need: per address, to a quarter of the cap in all,
  // and with less time to finish once the listener is nearly full. Every
  // address and network has its share of the cap too; past a bound a node's
  // connection takes the place of the heaviest client's oldest unproven
  // one, and once authenticated it is never closed to make room.
  opts.max_connections = o_.MaxConnections;
  opts.max_handshaking_per_addr = kMaxHandshakingPerAddr;
  // A cap of 576 gives 144 handshaking, 144 per address and 288 per network. A cap of 100 gives
  // 25, 64 and 64, because the last two never drop below kMaxHandshakingPerAddr. The floor of 1
  // matters for caps of 1 to 3, which would divide down to 0.
  if (o_.MaxConnections > 0) {
    opts.max_handshaking = std::max<size_t>(o_.MaxConnections / 4, 1);
    opts.max_connections_per_addr = std::max<size_t>(o_.MaxConnections / 4, kMaxHandshakingPerAddr);
    opts.max_connections_per_net = std::max<size_t>(o_.MaxConnections / 2, kMaxHandshakingPerAddr);
  }
  opts.busy_handshake_timeout = kBusyHandshakeTimeout;
  opts.log = o_.Log;
  return opts;
}

std::optional<fleet::Node> Server::authNode(http::ResponseWriter& w, http::Request& r) const {
  const http::PeerCertificate* peer = r.Peer();
  if (peer == nullptr || peer->subject_cn.empty()) {
    http::ErrorText(w, 401, "no client certificate");
    return std::nullopt;
  }
  // The certificate's common name is the node ID.
  Result<fleet::Node> node = fleet::NodeStore(*o_.Store, {}).NodeByID(r.Ctx(), peer->subject_cn);
  if (!node.ok()) {
    // A missing node and a failing store are kept apart: 403 is a verdict on the node, 503 says
    // only that it could not be looked up.
    if (Is(node.error(), fleet::ErrNoSuchNode)) {
      http::ErrorText(w, 403, "unknown node");
    } else {
      http::ErrorText(w, 503, "node store unavailable");
    }
    return std::nullopt;
  }
  // A valid signature is not enough. The SHA-256 of the presented DER bytes must equal the one
  // fingerprint stored for the node, so another certificate issued for the same ID is refused.
  if (node->Status != "enrolled" || node->CertFP.empty() || ossl::Sha256Hex(peer->der) != node->CertFP) {
    http::ErrorText(w, 403, "certificate is not the node's current one");
    return std::nullopt;
  }
  return std::move(*node);
}

void Server::report(http::ResponseWriter& w, http::Request& r) {
  std::optional<fleet::Node> node = authNode(w, r);
  if (!node) return;
  controlapi::Report rep;
  Result<std::string> body = r.ReadBody(kReportLimit);
  // An Error is true when it holds a failure. The read is tested first, so the body is
  // dereferenced only if there is one.
  if (!body.ok() || json::DecodePrefix(*body, rep)) {
    http::ErrorText(w, 400, "bad report");
    return;
  }
  // Cut to whole seconds once and used for every write below: 1700000123456 ms becomes 1700000123,
  // and the samples carry 1700000123000.
  const int64_t t = o_.Time->NowMillis() / 1000;
  const std::string snapshot = rep.Snapshot.empty() ? "{}" : rep.Snapshot.text;
  fleet::HealthReport hr{.NodeID = node->ID,
                         .Snapshot = snapshot,
                         .T = t,
                         .AgentVersion = rep.AgentVersion,
                         .OS = rep.OS,
                         .Hostname = rep.Hostname,
                         .Usage = rep.Usage};
  const Context& ctx = r.Ctx();
  // The one write whose failure fails the report. It comes before the hub, so subscribers never
  // see a report that was not stored; failures further down are logged and the agent still gets
  // its 200.
  if (Error err = fleet::TelemetryStore(*o_.Store).ReportHealth(ctx, hr)) {
    warn("health report store failed", {{"node", node->ID}, {"err", err}});
    http::ErrorText(w, 502, "store");
    return;
  }
  if (o_.Hub != nullptr) {
    fleet::MetricPoint point{.Ts = t * 1000, .Usage = rep.Usage};
    o_.Hub->Publish(node->ID, events::Event{json::Raw{json::Encode(point)}, json::Raw{snapshot}, t});
  }
  SnapshotProcesses procs;
  // A snapshot that does not fit this shape is passed over without a log line; its text has been
  // stored by then.
  if (!json::Decode(snapshot, procs) && !procs.Processes.empty()) {
    if (Error err = fleet::TelemetryStore(*o_.Store).RecordProcesses(ctx, node->ID, t * 1000, procs.Processes)) {
      warn("record processes failed", {{"node", node->ID}, {"err", err}});
    }
  }
  if (!rep.Logs.empty()) {
    if (Error err = fleet::TelemetryStore(*o_.Store).RecordLogs(ctx, node->ID, t * 1000, rep.Logs)) {
      warn("record logs failed", {{"node", node->ID}, {"err", err}});
    }
  }
  controlapi::ReportReply reply;
  Result<int64_t> gen = ReleaseStore(*o_.Store).MaxReleaseGeneration(ctx, node->ID);
  if (gen.ok()) {
    reply.DesiredGeneration = *gen;
  } else {
    warn("max desired generation", {{"node", node->ID}, {"err", gen.error()}});
  }
  http::WriteJSON(w, reply);
}

void Server::agentConfig(http::ResponseWriter& w, http::Request& r) {
  // The node itself is not used, as every node gets the same settings.
  if (!authNode(w, r)) return;
  http::WriteJSON(w, controlapi::ReportingConfig{o_.SentryDSN, o_.Environment, o_.ControlURLs});
}

void Server::commandResult(http::ResponseWriter& w, http::Request& r) {
  std::optional<fleet::Node> node = authNode(w, r);
  if (!node) return;
  const Context& ctx = r.Ctx();
  Result<commands::NodeCommand> cmd =
      ::quarnel::commands::CommandStore(*o_.Store).CommandByCommandID(ctx, r.PathValue("cid"));
  if (!cmd.ok()) {
    if (Is(cmd.error(), commands::ErrNoSuchCommand)) {
      http::ErrorText(w, 404, "unknown command");
    } else {
      http::ErrorText(w, 503, "command store unavailable");
    }
    return;
  }
  // The lookup above goes by command ID alone, so ownership has to be checked here.
  if (cmd->Node != node->ID) {
    http::ErrorText(w, 403, "not your command");
    return;
  }
  controlapi::Result doc;
  Result<std::string> body = r.ReadBody(kResultLimit);
  if (!body.ok() || json::DecodePrefix(*body, doc)) {
    http::ErrorText(w, 400, "bad result");
    return;
  }
  auto ok = [&w] {
    w.Header().Set("Content-Type", "text/plain; charset=utf-8");
    (void)w.Write("ok");
  };
  // Must come before the "delivered" test, which would answer 409 to a finished command. A
  // repeated result gets the same "ok" as the first and changes nothing, so an agent that lost the
  // reply can send again.
  if (cmd->Terminal()) {
    if (cmd->Status == "timed_out") {
      info("late command result after timeout", {{"command", cmd->CommandID}, {"ok", doc.OK}, {"error", doc.Error}});
    }
    ok();
    return;
  }
  if (cmd->Status != "delivered") {
    http::ErrorText(w, 409, "command not delivered");
    return;
  }
  ::quarnel::commands::CommandStore own(*o_.Store);
  ::quarnel::commands::CommandStore& queue = o_.Commands != nullptr ? *o_.Commands : own;
  // On failure the agent gets 502 and no "ok", so it can tell that its result was not recorded.
  if (Error err = queue.CompleteCommand(ctx, doc.OK, resultText(doc), *cmd)) {
    warn("complete command", {{"node", node->ID}, {"command", cmd->CommandID}, {"err", err}});
    http::ErrorText(w, 502, "store");
    return;
  }
  ok();
}

void Server::payload(http::ResponseWriter& w, http::Request& r) {
  std::optional<fleet::Node> node = authNode(w, r);
  if (!node) return;
  if (o_.Relay == nullptr) {
    http::ErrorText(w, 404, "no relay");
    return;
  }
  // Take hands the values out once and only for the right node and ref. If the reply is lost after
  // this, the action has to be run again.
  std::optional<commands::RelayValues> values = o_.Relay->Take(node->ID, std::string(r.PathValue("ref")));
  if (!values) {
    http::ErrorText(w, 404, "expired or already taken — run the action again");
    return;
  }
  w.Header().Set("Cache-Control", "no-store");
  http::WriteJSON(w, *values);
}

void Server::extBundle(http::ResponseWriter& w, http::Request& r) {
  if (!authNode(w, r)) return;
  const std::string ext(r.PathValue("ext"));
  Result<std::optional<marketplace::ExtensionModule>> mod =
      marketplace::ExtensionStore(*o_.Store).ExtensionWASMByID(r.Ctx(), ext);
  if (!mod.ok()) {
    http::ErrorText(w, 502, "store");
    return;
  }
  // Two layers: a failed query was answered above, and an empty optional means the query worked
  // but found no module.
  if (!*mod) {
    http::ErrorText(w, 404, "no such extension");
    return;
  }
  w.Header().Set("Cache-Control", "no-store");
  // The module is binary, which a JSON string cannot carry, so it travels as base64.
  http::WriteJSON(w, controlapi::Bundle{ext, (*mod)->Digest, (*mod)->Signature, Base64Encode((*mod)->WASM)});
}

std::chrono::milliseconds Server::pollBudget() const {
  // Zero or a negative value keeps kPollBudget, 25 s or 25000 ms.
  return o_.TestOnlyPollBudget.count() > 0 ? o_.TestOnlyPollBudget : std::chrono::milliseconds(kPollBudget);
}

void Server::warn(std::string_view msg, std::initializer_list<log::Attr> attrs) const {
  // Options may leave Log null, and then the message is dropped.
  if (o_.Log) o_.Log->Warn(msg, attrs);
}

void Server::info(std::string_view msg, std::initializer_list<log::Attr> attrs) const {
  if (o_.Log) o_.Log->Info(msg, attrs);
}

}  // namespace quarnel::control
