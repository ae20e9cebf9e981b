#include "control/store.h"

#include <optional>
#include <set>
#include <utility>

#include "base/strings.h"
#include "base/utf8.h"
#include "dovrin-db-clients/literal.h"
#include "store/cells.h"
#include "store/events.h"
#include "store/store.h"

namespace quarnel::control {

namespace {

using dovrindb::Lit;

constexpr std::string_view kSelectRelease =
    "SELECT xid, x_rev, node, owner, generation, ensure_state, document, created, updated FROM node_releases";
constexpr std::string_view kSelectStatus =
    "SELECT xid, x_rev, node, owner, generation, outcome, step, message, steps, updated FROM node_release_status";

constexpr std::string_view kAbsent = "absent";
constexpr std::string_view kPresent = "present";

using Spec = std::map<std::string, nlohmann::json>;
using StepKey = std::pair<std::string, std::string>;  // (rtype, rkey)

// An undecodable list reads as empty, so one bad row never hides the rest.
template <typename T>
std::vector<T> decodeList(const std::string& text) {
  std::vector<T> out;
  if (json::Decode(text, out)) return {};
  return out;
}

Spec decodeSpec(std::string_view text) {
  Spec spec;
  Result<json::Value> v = json::Parse(text);
  if (!v.ok() || v->kind() != json::Kind::kObject) return spec;
  for (const json::Member& m : v->members()) spec[m.key] = json::ToNlohmann(m.value);
  return spec;
}

// Keys sorted (the map's order), no blanks.
std::string encodeSpec(const Spec& spec) {
  nlohmann::json obj = nlohmann::json::object();
  for (const auto& [k, v] : spec) obj[k] = v;
  return json::Encode(obj);
}

struct OnceFlag {
  bool once = false;
};
template <class F>
void JsonFields(F& f, OnceFlag& o) {
  f("once", o.once);
}

// A resource applied once is never removed by the agent: dropping it leaves
// no tombstone.
bool appliedOnce(const ReleaseResource& r) {
  OnceFlag flag;
  if (json::Decode(r.Spec.text, flag)) return false;
  return flag.once;
}

std::optional<Release> releaseFromRow(const dovrindb::Row& r) {
  if (r.size() < 9) return std::nullopt;
  Release rel;
  rel.ID = store::cellText(r[0]);
  rel.Rev = dovrindb::AsInt64(r[1]);
  rel.Node = store::cellText(r[2]);
  rel.Owner = store::cellText(r[3]);
  rel.Generation = dovrindb::AsInt64(r[4]);
  rel.Ensure = store::cellText(r[5]);
  rel.Resources = decodeList<ReleaseResource>(store::cellText(r[6]));
  rel.Created = dovrindb::AsInt64(r[7]);
  rel.Updated = dovrindb::AsInt64(r[8]);
  return rel;
}

std::optional<ReleaseStatus> statusFromRow(const dovrindb::Row& r) {
  if (r.size() < 10) return std::nullopt;
  ReleaseStatus st;
  st.ID = store::cellText(r[0]);
  st.Rev = dovrindb::AsInt64(r[1]);
  st.Node = store::cellText(r[2]);
  st.Owner = store::cellText(r[3]);
  st.Generation = dovrindb::AsInt64(r[4]);
  st.Outcome = store::cellText(r[5]);
  st.Step = static_cast<int>(dovrindb::AsInt64(r[6]));
  st.Message = store::cellText(r[7]);
  st.Steps = decodeList<StepStatus>(store::cellText(r[8]));
  st.Updated = dovrindb::AsInt64(r[9]);
  return st;
}

std::string nodeOwnerWhere(std::string_view node, std::string_view owner) {
  return Format(" WHERE node = %s AND owner = %s", Lit(TrimSpace(node)), Lit(TrimSpace(owner)));
}

Result<std::vector<Release>> releasesOn(const Context& ctx, dovrindb::Conn& c, std::string_view node) {
  Result<dovrindb::ResultSet> rs = c.Query(ctx, Format("%s WHERE node = %s", kSelectRelease, Lit(TrimSpace(node))));
  if (!rs.ok()) return rs.error();
  std::vector<Release> out;
  for (const dovrindb::Row& row : rs->Rows) {
    if (std::optional<Release> r = releaseFromRow(row)) out.push_back(std::move(*r));
  }
  return out;
}

Result<std::optional<Release>> releaseOn(const Context& ctx, dovrindb::Conn& c, std::string_view node,
                                         std::string_view owner) {
  Result<dovrindb::ResultSet> rs = c.Query(ctx, std::string(kSelectRelease) + nodeOwnerWhere(node, owner));
  if (!rs.ok()) return rs.error();
  for (const dovrindb::Row& row : rs->Rows) {
    if (std::optional<Release> r = releaseFromRow(row)) return r;
  }
  return std::optional<Release>();
}

Result<std::optional<ReleaseStatus>> statusOn(const Context& ctx, dovrindb::Conn& c, std::string_view node,
                                              std::string_view owner) {
  Result<dovrindb::ResultSet> rs = c.Query(ctx, std::string(kSelectStatus) + nodeOwnerWhere(node, owner));
  if (!rs.ok()) return rs.error();
  for (const dovrindb::Row& row : rs->Rows) {
    if (std::optional<ReleaseStatus> s = statusFromRow(row)) return s;
  }
  return std::optional<ReleaseStatus>();
}

// The keys of one (node, owner) stay unique across the lives between reaps
// because each life has its own creation time.
std::string releaseEvent(const TimeSource& time, std::string_view type, const Release& r, std::string_view actor) {
  store::EventSpec e;
  e.Type = std::string(type);
  e.Aggregate = "release";
  e.AggregateID = r.Node + "/" + r.Owner;
  e.Actor = std::string(actor);
  e.DedupeKey = Format("rel:%s/%s:%s:%d:%d", r.Node, r.Owner, type, r.Generation, r.Created);
  e.Data = {{"node", r.Node},
            {"owner", r.Owner},
            {"ensure", r.Ensure},
            {"generation", r.Generation},
            {"steps", static_cast<int64_t>(r.Resources.size())}};
  return store::evInsert(e, time);
}

std::string releaseGuard(const Release& r) { return Format(" WHERE xid = %s AND x_rev = %d", Lit(r.ID), r.Rev); }

Error runReleaseBatch(const Context& ctx, dovrindb::Conn& c, const std::vector<std::string>& stmts) {
  Error err = c.Atomic(ctx, stmts);
  return store::lostRace(err) ? ErrReleaseRace : err;
}

// Tombstones already waiting keep their order, so that writing the same
// list again stays a no-op; resources dropped now follow, the last declared
// first.
void appendTombstones(const Release& existing, const std::set<StepKey>& declared, std::vector<ReleaseResource>& doc) {
  auto tombstone = [&](const ReleaseResource& e) {
    if (declared.count({e.RType, e.RKey}) || appliedOnce(e)) return;
    ReleaseResource t = e;
    t.Ensure = std::string(kAbsent);
    doc.push_back(std::move(t));
  };
  for (const ReleaseResource& e : existing.Resources) {
    if (e.Ensure == kAbsent) tombstone(e);
  }
  for (auto it = existing.Resources.rbegin(); it != existing.Resources.rend(); ++it) {
    if (it->Ensure != kAbsent) tombstone(*it);
  }
}

Result<ReleaseWrite> releaseStatementsOn(const Context& ctx, dovrindb::Conn& c, const TimeSource& time,
                                         std::string_view node_in, std::string_view owner_in, int64_t now,
                                         const std::vector<planResource>& resources, std::string_view actor) {
  std::string node(TrimSpace(node_in)), owner(TrimSpace(owner_in));
  if (node.empty() || owner.empty()) return ErrReleaseNeedsNodeOwner;
  std::vector<ReleaseResource> doc;
  std::set<StepKey> declared;
  for (const planResource& r : resources) {
    if (TrimSpace(r.RType).empty() || TrimSpace(r.RKey).empty()) return ErrReleaseStepKey;
    if (!declared.insert({r.RType, r.RKey}).second) {
      return Error::New(Format("store: duplicate release step %s/%s", r.RType, r.RKey), ErrorKind::kInvalid);
    }
    doc.push_back({r.RType, r.RKey, json::Raw{encodeSpec(r.Spec)}, ""});
  }
  Result<std::vector<Release>> all = releasesOn(ctx, c, node);
  if (!all.ok()) return all.error();
  if (Error err = admitRelease(*all, owner, resources)) return err;

  const Release* existing = nullptr;
  for (const Release& r : *all) {
    if (r.Owner == owner) existing = &r;
  }
  if (existing != nullptr) {
    appendTombstones(*existing, declared, doc);
    if (existing->Ensure == kPresent && documentEqual(existing->Resources, doc)) return ReleaseWrite{};
  }

  Release next;
  next.Node = node;
  next.Owner = owner;
  next.Ensure = std::string(kPresent);
  next.Resources = doc;
  std::string doc_text = json::Encode(doc);
  std::string write, type;
  if (existing != nullptr) {
    next.Generation = existing->Generation + 1;
    next.Created = existing->Created;
    type = existing->Ensure == kAbsent ? "release.recreated" : "release.updated";
    write = Format("UPDATE node_releases SET generation = %d, ensure_state = 'present', document = %s, updated = %d",
                   next.Generation, Lit(doc_text), now) +
            releaseGuard(*existing);
  } else {
    next.Generation = 1;
    next.Created = now;
    type = "release.declared";
    write = Format(
        "INSERT INTO node_releases (node, owner, generation, ensure_state, document, created, updated) VALUES "
        "(%s, %s, 1, 'present', %s, %d, %d)",
        Lit(node), Lit(owner), Lit(doc_text), now, now);
  }
  return ReleaseWrite{{write, releaseEvent(time, type, next, actor)}, true};
}

}  // namespace

std::vector<std::string> exclusiveIdentity(std::string_view rtype, const Spec& spec) {
  auto text = [&](const char* key) -> std::string {
    auto it = spec.find(key);
    if (it == spec.end() || !it->second.is_string()) return "";
    return it->second.get<std::string>();
  };
  std::vector<std::string> ids;
  auto claim = [&](std::string_view prefix, const std::string& value) {
    if (!value.empty()) ids.push_back(std::string(prefix) + value);
  };
  if (rtype == "file") {
    claim("path:", text("path"));
  } else if (rtype == "loop-volume") {
    claim("path:", text("mount_path"));
    claim("path:", text("image_path"));
  } else if (rtype == "systemd-unit") {
    claim("unit:", text("name"));
  } else if (rtype == "gateway-route") {
    std::string host = text("hostname");
    if (!host.empty()) {
      host = utf8::Fold(host);
      if (host.back() == '.') host.pop_back();
      ids.push_back("sni:" + host);
    }
  }
  return ids;
}

Error admitRelease(const std::vector<Release>& node_releases, std::string_view owner,
                   const std::vector<planResource>& resources) {
  std::map<std::string, std::string> held;  // identity -> holding owner
  for (const Release& r : node_releases) {
    if (r.Owner == owner) continue;
    for (const ReleaseResource& e : r.Resources) {
      if (e.Ensure == kAbsent) continue;
      for (std::string& id : exclusiveIdentity(e.RType, decodeSpec(e.Spec.text))) held.emplace(std::move(id), r.Owner);
    }
  }
  for (const planResource& r : resources) {
    for (const std::string& id : exclusiveIdentity(r.RType, r.Spec)) {
      auto it = held.find(id);
      if (it != held.end()) {
        return Errorf("%w: %s/%s claims %s held by %s", ErrIdentityOwned, r.RType, r.RKey, id, it->second);
      }
    }
  }
  return Error();
}

bool specEqual(std::string_view a, std::string_view b) {
  Result<json::Value> va = json::Parse(a), vb = json::Parse(b);
  if (!va.ok() || !vb.ok()) return a == b;
  return json::ToNlohmann(*va) == json::ToNlohmann(*vb);
}

bool documentEqual(const std::vector<ReleaseResource>& a, const std::vector<ReleaseResource>& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (a[i].RType != b[i].RType || a[i].RKey != b[i].RKey || a[i].Ensure != b[i].Ensure) return false;
    if (!specEqual(a[i].Spec.text, b[i].Spec.text)) return false;
  }
  return true;
}

std::vector<planResource> liveResources(const Release& r) {
  std::vector<planResource> out;
  for (const ReleaseResource& e : r.Resources) {
    if (e.Ensure == kAbsent) continue;
    out.push_back({e.RType, e.RKey, decodeSpec(e.Spec.text)});
  }
  return out;
}

Result<std::optional<Release>> ReleaseStore::releaseRow(const Context& ctx, std::string_view node,
                                                        std::string_view owner) {
  return st_.WithConn(ctx, [&](dovrindb::Conn& c) { return releaseOn(ctx, c, node, owner); });
}

Result<std::optional<ReleaseStatus>> ReleaseStore::releaseStatusRow(const Context& ctx, std::string_view node,
                                                                    std::string_view owner) {
  return st_.WithConn(ctx, [&](dovrindb::Conn& c) { return statusOn(ctx, c, node, owner); });
}

Result<std::vector<Release>> ReleaseStore::ListReleases(const Context& ctx, std::string_view node) {
  return st_.WithConn(ctx, [&](dovrindb::Conn& c) { return releasesOn(ctx, c, node); });
}

Result<int64_t> ReleaseStore::MaxReleaseGeneration(const Context& ctx, std::string_view node) {
  std::string stmt = Format("SELECT generation FROM node_releases WHERE node = %s", Lit(TrimSpace(node)));
  return st_.WithConn(ctx, [&](dovrindb::Conn& c) -> Result<int64_t> {
    Result<dovrindb::ResultSet> rs = c.Query(ctx, stmt);
    if (!rs.ok()) return rs.error();
    int64_t most = 0;
    for (const dovrindb::Row& row : rs->Rows) {
      if (!row.empty()) most = std::max(most, dovrindb::AsInt64(row[0]));
    }
    return most;
  });
}

Result<ReleaseWrite> ReleaseStore::releaseStatements(const Context& ctx, std::string_view node, std::string_view owner,
                                                     int64_t now, const std::vector<planResource>& resources,
                                                     std::string_view actor) {
  return st_.WithConn(ctx, [&](dovrindb::Conn& c) {
    return releaseStatementsOn(ctx, c, st_.Time(), node, owner, now, resources, actor);
  });
}

Error ReleaseStore::SetRelease(const Context& ctx, std::string_view node, std::string_view owner,
                               std::string_view actor, const std::vector<planResource>& resources) {
  return st_.WithConn(ctx, [&](dovrindb::Conn& c) -> Error {
    Result<ReleaseWrite> w = releaseStatementsOn(ctx, c, st_.Time(), node, owner, st_.NowMillis(), resources, actor);
    if (!w.ok()) return w.error();
    if (!w->Changed) return Error();
    return runReleaseBatch(ctx, c, w->Statements);
  });
}

Result<bool> ReleaseStore::releaseWithout(const Context& ctx, std::string_view node, std::string_view owner,
                                          std::string_view rkey, std::string_view actor) {
  return st_.WithConn(ctx, [&](dovrindb::Conn& c) -> Result<bool> {
    Result<std::optional<Release>> r = releaseOn(ctx, c, node, owner);
    if (!r.ok()) return r.error();
    if (!r->has_value()) return true;
    bool present = false, tombstone = false;
    std::vector<planResource> kept;
    for (const ReleaseResource& e : (*r)->Resources) {
      if (e.RKey == rkey) {
        (e.Ensure == kAbsent ? tombstone : present) = true;
      } else if (e.Ensure != kAbsent) {
        kept.push_back({e.RType, e.RKey, decodeSpec(e.Spec.text)});
      }
    }
    if (!present) return !tombstone;
    Result<ReleaseWrite> w = releaseStatementsOn(ctx, c, st_.Time(), node, owner, st_.NowMillis(), kept, actor);
    if (!w.ok()) return w.error();
    if (w->Changed) {
      if (Error err = runReleaseBatch(ctx, c, w->Statements)) return err;
    }
    return false;
  });
}

Error ReleaseStore::RetractRelease(const Context& ctx, std::string_view node, std::string_view owner,
                                   std::string_view actor) {
  return st_.WithConn(ctx, [&](dovrindb::Conn& c) -> Error {
    Result<std::optional<Release>> r = releaseOn(ctx, c, node, owner);
    if (!r.ok()) return r.error();
    if (!r->has_value() || (*r)->Ensure == kAbsent) return Error();
    const Release& cur = **r;
    Release next = cur;
    next.Ensure = std::string(kAbsent);
    next.Generation = cur.Generation + 1;
    int64_t now = st_.NowMillis();
    return runReleaseBatch(ctx, c,
                           {Format("UPDATE node_releases SET ensure_state = 'absent', generation = %d, updated = %d",
                                   next.Generation, now) +
                                releaseGuard(cur),
                            releaseEvent(st_.Time(), "release.retracted", next, actor)});
  });
}

Error ReleaseStore::ReapRelease(const Context& ctx, std::string_view node, std::string_view owner) {
  return st_.WithConn(ctx, [&](dovrindb::Conn& c) -> Error {
    Result<std::optional<Release>> r = releaseOn(ctx, c, node, owner);
    if (!r.ok()) return r.error();
    if (!r->has_value()) return Error();
    const Release& cur = **r;
    Result<std::optional<ReleaseStatus>> st = statusOn(ctx, c, node, owner);
    if (!st.ok()) return st.error();
    bool confirmed =
        cur.Ensure == kAbsent && st->has_value() && (*st)->Generation == cur.Generation && (*st)->Outcome == "removed";
    if (!confirmed) return ErrReleaseNotRemoved;
    return runReleaseBatch(
        ctx, c,
        {"DELETE FROM node_releases" + releaseGuard(cur), releaseEvent(st_.Time(), "release.reaped", cur, "system")});
  });
}

Error ReleaseStore::UpsertReleaseStatus(const Context& ctx, std::string_view node_in, std::string_view owner_in,
                                        int64_t generation, int step, std::string_view outcome,
                                        std::string_view message, const std::vector<StepStatus>& steps,
                                        std::string_view actor) {
  std::string node(TrimSpace(node_in)), owner(TrimSpace(owner_in));
  if (outcome != "failed" && outcome != "applied" && outcome != "removed") {
    return Error::New(Format("store: bad release outcome %q", outcome), ErrorKind::kInvalid);
  }
  return st_.WithConn(ctx, [&](dovrindb::Conn& c) -> Error {
    Result<std::optional<Release>> rel = releaseOn(ctx, c, node, owner);
    if (!rel.ok()) return rel.error();
    Result<std::optional<ReleaseStatus>> cur = statusOn(ctx, c, node, owner);
    if (!cur.ok()) return cur.error();
    bool for_current =
        rel->has_value() ? (*rel)->Generation == generation : cur->has_value() && (*cur)->Generation <= generation;
    if (!for_current) return ErrStaleReleaseStatus;
    if (cur->has_value()) {
      const ReleaseStatus& s = **cur;
      bool same = s.Generation == generation && s.Outcome == outcome && s.Step == step && s.Message == message &&
                  s.Steps == steps;
      if (same) return Error();
    }

    int64_t now = st_.NowMillis();
    std::string steps_text = steps.empty() ? "[]" : json::Encode(steps);
    std::vector<std::string> batch;
    if (!cur->has_value()) {
      batch.push_back(
          Format("INSERT INTO node_release_status (node, owner, generation, outcome, step, message, steps, updated) "
                 "VALUES (%s, %s, %d, %s, %d, %s, %s, %d)",
                 Lit(node), Lit(owner), generation, Lit(outcome), step, Lit(message), Lit(steps_text), now));
    } else {
      batch.push_back(
          Format("UPDATE node_release_status SET generation = %d, outcome = %s, step = %d, message = %s, steps = %s, "
                 "updated = %d WHERE xid = %s AND x_rev = %d",
                 generation, Lit(outcome), step, Lit(message), Lit(steps_text), now, Lit((*cur)->ID), (*cur)->Rev));
    }
    if (rel->has_value() && (*rel)->Ensure == kPresent && outcome == "applied") {
      std::vector<ReleaseResource> live;
      for (const ReleaseResource& e : (*rel)->Resources) {
        if (e.Ensure != kAbsent) live.push_back(e);
      }
      if (live.size() < (*rel)->Resources.size()) {
        batch.push_back(Format("UPDATE node_releases SET document = %s, updated = %d", Lit(json::Encode(live)), now) +
                        releaseGuard(**rel));
      }
    }
    store::EventSpec ev;
    ev.Type = "release.status";
    ev.Aggregate = "release";
    ev.AggregateID = node + "/" + owner;
    ev.Actor = std::string(actor);
    ev.DedupeKey = Format("relstatus:%s/%s:%d:%s:%d:%d", node, owner, generation, outcome, step,
                          cur->has_value() ? (*cur)->Rev + 1 : 0);
    ev.Data = {{"node", node},
               {"owner", owner},
               {"generation", generation},
               {"outcome", std::string(outcome)},
               {"step", step},
               {"message", std::string(message)}};
    batch.push_back(store::evInsert(ev, st_.Time()));
    return runReleaseBatch(ctx, c, batch);
  });
}

Result<ReleaseState> ReleaseStore::releaseState(const Context& ctx, std::string_view node, std::string_view owner) {
  return st_.WithConn(ctx, [&](dovrindb::Conn& c) -> Result<ReleaseState> {
    Result<std::optional<Release>> rel = releaseOn(ctx, c, node, owner);
    if (!rel.ok()) return rel.error();
    ReleaseState out;
    if (!rel->has_value()) return out;
    out.release = std::move(**rel);
    out.Found = true;
    Result<std::optional<ReleaseStatus>> st = statusOn(ctx, c, node, owner);
    if (!st.ok()) return st.error();
    if (st->has_value()) {
      out.status = std::move(**st);
      out.Current = out.status.Generation == out.release.Generation;
    }
    return out;
  });
}

Result<ReleaseApplied> ReleaseStore::releaseApplied(const Context& ctx, std::string_view node, std::string_view owner) {
  Result<ReleaseState> s = releaseState(ctx, node, owner);
  if (!s.ok()) return s.error();
  ReleaseApplied out;
  out.Found = s->Found;
  if (!s->Found || s->release.Ensure != kPresent || !s->Current) return out;
  if (s->status.Outcome == "failed") {
    out.Failure = Format("step %d %s", s->status.Step, s->status.Message);
  } else if (s->status.Outcome == "applied") {
    out.Applied = true;
  }
  return out;
}

}  // namespace quarnel::control
