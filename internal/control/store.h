// Desired-state releases: one owner's generation-numbered list of resources
// for one node (`node_releases`), and the agent's report on it
// (`node_release_status`). ReleaseStore holds the operations that read or
// write the tables; the pure rules they apply (admission by exclusive
// identity, document equality) are here. Stateless; safe from any thread.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "controlapi/records.h"

namespace quarnel::store {
class Store;
}

namespace quarnel::control {

// One entry of a stored document. Ensure is empty for a declared resource
// and "absent" for a tombstone the agent still has to remove.
struct ReleaseResource {
  std::string RType;
  std::string RKey;
  json::Raw Spec;  // a JSON object
  std::string Ensure;
};

template <class F>
void JsonFields(F& f, ReleaseResource& r) {
  f("rtype", r.RType);
  f("rkey", r.RKey);
  f("spec", r.Spec);
  f("ensure", r.Ensure, json::kOmitEmpty);
}

struct Release {
  std::string ID;  // the row's xid
  int64_t Rev = 0;
  std::string Node;
  std::string Owner;
  int64_t Generation = 0;
  std::string Ensure;  // "present" or "absent"
  std::vector<ReleaseResource> Resources;
  int64_t Created = 0;  // Unix ms
  int64_t Updated = 0;  // Unix ms
};

template <class F>
void JsonFields(F& f, Release& r) {
  f("node", r.Node);
  f("owner", r.Owner);
  f("generation", r.Generation);
  f("ensure", r.Ensure);
  f("resources", r.Resources);
  f("created", r.Created);
  f("updated", r.Updated);
}

// What a writer declares: one resource with its decoded spec.
struct planResource {
  std::string RType;
  std::string RKey;
  std::map<std::string, nlohmann::json> Spec;
};

using StepStatus = controlapi::StepStatus;

struct ReleaseStatus {
  std::string ID;  // the row's xid
  int64_t Rev = 0;
  std::string Node;
  std::string Owner;
  int64_t Generation = 0;
  std::string Outcome;  // "applied", "removed" or "failed"
  int Step = 0;
  std::string Message;
  std::vector<StepStatus> Steps;
  int64_t Updated = 0;  // Unix ms
};

template <class F>
void JsonFields(F& f, ReleaseStatus& s) {
  f("node", s.Node);
  f("owner", s.Owner);
  f("generation", s.Generation);
  f("outcome", s.Outcome);
  f("step", s.Step);
  f("message", s.Message, json::kOmitEmpty);
  f("steps", s.Steps, json::kOmitEmpty);
  f("updated", s.Updated);
}

// The statements of one release write, for writers that run them in a
// batch of their own. Changed is false (and Statements empty) when the
// document is already what the writer declares.
struct ReleaseWrite {
  std::vector<std::string> Statements;
  bool Changed = false;
};

// A release with its status; Current when the status is for the release's
// generation. Found is false when the release does not exist.
struct ReleaseState {
  Release release;
  ReleaseStatus status;
  bool Found = false;
  bool Current = false;
};

// Whether the agent applied the release's current generation; Failure
// ("step %d %s") when it reported that generation failed.
struct ReleaseApplied {
  bool Applied = false;
  std::string Failure;
  bool Found = false;
};

inline const Error ErrReleaseNeedsNodeOwner =
    Error::New("store: a release needs a node and an owner", ErrorKind::kInvalid);
inline const Error ErrReleaseStepKey =
    Error::New("store: a release step needs an rtype and an rkey", ErrorKind::kInvalid);
// Wrapped as "%w: %s/%s claims %s held by %s" (rtype, rkey, identity, owner).
inline const Error ErrIdentityOwned =
    Error::New("store: resource identity is owned by another release on this node", ErrorKind::kConflict);
inline const Error ErrReleaseRace = Error::New("store: release write lost a concurrent race", ErrorKind::kConflict);
// Callers take it as "not yet done".
inline const Error ErrReleaseNotRemoved =
    Error::New("store: release not confirmed removed by the agent", ErrorKind::kConflict);
inline const Error ErrStaleReleaseStatus =
    Error::New("store: status is not for the current release generation", ErrorKind::kConflict);

// The identities on its node that a resource claims for its owner alone
// ("path:", "unit:", "sni:" and the value); none for other types.
std::vector<std::string> exclusiveIdentity(std::string_view rtype, const std::map<std::string, nlohmann::json>& spec);

// ErrIdentityOwned (wrapped) when one of `resources` claims an identity that
// a live entry of another owner's release among `node_releases` holds.
Error admitRelease(const std::vector<Release>& node_releases, std::string_view owner,
                   const std::vector<planResource>& resources);

// Specs compare as decoded JSON (key order, blanks and 1 against 1.0 do not
// matter); as bytes when either does not decode.
bool specEqual(std::string_view a, std::string_view b);
bool documentEqual(const std::vector<ReleaseResource>& a, const std::vector<ReleaseResource>& b);

// The release's entries that are not tombstones, in document order; a spec
// that is not a JSON object reads as an empty one.
std::vector<planResource> liveResources(const Release& r);

// The desired-state releases over the store's connections. Node and owner
// are trimmed; every write is one atomic batch with its "release.*" event,
// and a lost race is ErrReleaseRace. Stateless; safe from any thread.
class ReleaseStore {
 public:
  explicit ReleaseStore(store::Store& st) : st_(st) {}

  Result<std::optional<Release>> releaseRow(const Context& ctx, std::string_view node, std::string_view owner);
  Result<std::optional<ReleaseStatus>> releaseStatusRow(const Context& ctx, std::string_view node,
                                                        std::string_view owner);
  // In the table's order.
  Result<std::vector<Release>> ListReleases(const Context& ctx, std::string_view node);
  // Over every release of the node, retracted ones too; 0 when none.
  Result<int64_t> MaxReleaseGeneration(const Context& ctx, std::string_view node);
  // The guarded write and its event that declare `resources` as the owner's
  // release (dropped resources become tombstones), for a writer's own batch;
  // nothing when the stored document already equals the new one.
  Result<ReleaseWrite> releaseStatements(const Context& ctx, std::string_view node, std::string_view owner,
                                         int64_t now_millis, const std::vector<planResource>& resources,
                                         std::string_view actor);
  Error SetRelease(const Context& ctx, std::string_view node, std::string_view owner, std::string_view actor,
                   const std::vector<planResource>& resources);
  // Drops the resource with key `rkey`; true when nothing of it remains,
  // false while its tombstone waits for the agent.
  Result<bool> releaseWithout(const Context& ctx, std::string_view node, std::string_view owner, std::string_view rkey,
                              std::string_view actor);
  // Asks the agent to remove the whole release; nothing when already asked.
  Error RetractRelease(const Context& ctx, std::string_view node, std::string_view owner, std::string_view actor);
  // Deletes a retracted release once the agent reported it removed at its
  // generation; ErrReleaseNotRemoved before. The status row stays.
  Error ReapRelease(const Context& ctx, std::string_view node, std::string_view owner);
  // Stores the agent's report (ErrStaleReleaseStatus for another
  // generation); "applied" on a present release also prunes its tombstones.
  Error UpsertReleaseStatus(const Context& ctx, std::string_view node, std::string_view owner, int64_t generation,
                            int step, std::string_view outcome, std::string_view message,
                            const std::vector<StepStatus>& steps, std::string_view actor);
  Result<ReleaseState> releaseState(const Context& ctx, std::string_view node, std::string_view owner);
  Result<ReleaseApplied> releaseApplied(const Context& ctx, std::string_view node, std::string_view owner);

 private:
  store::Store& st_;
};

}  // namespace quarnel::control
