// Desired state for a node's reconcile loop, and the agent's status reports
// on it; the desired-state read also clears the transfer staging of the
// node's finished migrations.
#include <filesystem>

#include "base/json.h"
#include "control/control.h"
#include "control/store.h"
#include "controlapi/records.h"
#include "fleet/nodes_store.h"
#include "hosting/store.h"
#include "http/jsonapi.h"

namespace quarnel::control {

namespace {

// Inclusive limit of 1 MiB on a status body: 1048576 bytes are read, one byte more is answered
// with 400.
constexpr size_t kStatusLimit = 1048576;

// Ensure is copied as stored on the release and on each resource, so a tombstone reaches the agent
// as "absent" instead of being filtered out here.
controlapi::Release wireRelease(const control::Release& rel) {
  controlapi::Release w{rel.Owner, rel.Generation, rel.Ensure, {}};
  w.Resources.reserve(rel.Resources.size());
  for (const control::ReleaseResource& res : rel.Resources) {
    // An empty string is not a JSON value and would break the encoded reply, so a resource without
    // a spec is sent with an empty object.
    json::Raw spec = res.Spec.empty() ? json::Raw{"{}"} : res.Spec;
    w.Resources.push_back(controlapi::Resource{res.RType, res.RKey, std::move(spec), res.Ensure});
  }
  return w;
}

}  // namespace

// Best effort: a failed lookup or delete leaves the staging on disk and does not change the reply.
// Every authenticated desired-state read asks again.
void Server::removeFinishedTransfers(const Context& ctx, const std::string& node_id) {
  Result<std::vector<std::string>> ids = hosting::HostingStore(*o_.Store).FinishedTransfersForNode(ctx, node_id);
  if (!ids.ok()) return;
  const std::filesystem::path root(TransferRoot(o_));
  for (const std::string& id : *ids) {
    // The pattern keeps "..", "/" and empty ids from naming anything outside
    // the root.
    if (!ValidTransferID(id)) continue;
    // With an error_code, remove_all reports a failure here instead of throwing, so one stubborn
    // directory does not stop the others. A directory that is already gone is no error.
    std::error_code ignored;
    std::filesystem::remove_all(root / id, ignored);
  }
}

void Server::desiredState(http::ResponseWriter& w, http::Request& r) {
  std::optional<fleet::Node> node = authNode(w, r);
  if (!node) return;
  const Context& ctx = r.Ctx();
  removeFinishedTransfers(ctx, node->ID);
  Result<std::vector<control::Release>> releases = ReleaseStore(*o_.Store).ListReleases(ctx, node->ID);
  if (!releases.ok()) {
    warn("list releases", {{"node", node->ID}, {"err", releases.error()}});
    http::ErrorText(w, 502, "store");
    return;
  }
  controlapi::Desired reply;
  reply.Releases.reserve(releases->size());
  for (const control::Release& rel : *releases) {
    reply.Releases.push_back(wireRelease(rel));
    // Retracted releases count too: generations 3, 7 and 5 give 7, whichever one is retracted.
    // With no releases the reply keeps its initial 0.
    reply.MaxGeneration = std::max(reply.MaxGeneration, rel.Generation);
  }
  http::WriteJSON(w, reply);
}

// Reports are stored one by one in body order, with no transaction around the loop. A 502 halfway
// therefore leaves the earlier ones stored; sending the same report again is accepted and counted
// as applied.
void Server::status(http::ResponseWriter& w, http::Request& r) {
  std::optional<fleet::Node> node = authNode(w, r);
  if (!node) return;
  controlapi::Status body;
  Result<std::string> text = r.ReadBody(kStatusLimit);
  // The read is checked first, so text is dereferenced only when it holds a body.
  if (!text.ok() || json::DecodePrefix(*text, body)) {
    http::ErrorText(w, 400, "bad status");
    return;
  }
  const std::string actor = "node:" + node->ID;
  controlapi::StatusReply reply;
  for (const controlapi::ReleaseReport& rep : body.Releases) {
    Error err = ReleaseStore(*o_.Store).UpsertReleaseStatus(r.Ctx(), node->ID, rep.Owner, rep.Generation, rep.Step,
                                                            rep.Outcome, rep.Message, rep.Steps, actor);
    if (!err) {
      ++reply.Applied;
    } else if (Is(err, control::ErrStaleReleaseStatus) || Is(err, control::ErrReleaseRace)) {
      // The agent may report on a release that has moved on since it fetched it. That is counted
      // and the loop goes on, so one outdated report does not hold back the rest.
      ++reply.Skipped;
    } else {
      warn("upsert release status", {{"node", node->ID}, {"owner", rep.Owner}, {"err", err}});
      http::ErrorText(w, 502, "store");
      return;
    }
  }
  http::WriteJSON(w, reply);
}

}  // namespace quarnel::control
