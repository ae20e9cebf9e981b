/*
 * Checks a planner's resource list and returns the first broken rule as an error. The walk goes
 * through the list once, in order, and remembers the identities seen and the directory and mount
 * paths declared so far, so a path is accepted only when what it depends on stands earlier. Volume
 * mounts are collected from the whole list beforehand, because a directory must also be checked
 * against volumes that come after it. When a node is named, resources that need an agent
 * capability are compared with what that node has announced, read at most once per walk.
 */
#include "hosting/plan_lint.h"

#include <algorithm>
#include <set>
#include <utility>

#include "base/path.h"
#include "base/strings.h"
#include "controlapi/capabilities.h"
#include "controlapi/gateway_route.h"
#include "fleet/nodes_store.h"

namespace quarnel::hosting {

namespace {

using Spec = std::map<std::string, nlohmann::json>;

// A spec value that is not a string counts as missing.
std::string specString(const Spec& spec, const char* key) {
  auto it = spec.find(key);
  if (it == spec.end() || !it->second.is_string()) return "";
  return it->second.get<std::string>();
}

// "/" for a top-level path, which no list can declare.
std::string parentOf(const std::string& clean) {
  // Expects a path from cleanAbs, which starts with a slash and does not end in one: "/srv/app"
  // gives "/srv". Since cleanAbs refuses the root itself, a file or volume directly under "/" has
  // no parent that could be declared.
  size_t slash = clean.rfind('/');
  return slash == 0 ? "/" : clean.substr(0, slash);
}

bool isPrimitive(std::string_view rtype) {
  return std::find(kPlanPrimitives.begin(), kPlanPrimitives.end(), rtype) != kPlanPrimitives.end();
}

// Present with any value, the key must hold a non-empty list of strings.
bool validMaskedServices(const nlohmann::json& v) {
  // An empty list is refused too; a package that masks nothing has to leave the key out.
  if (!v.is_array() || v.empty()) return false;
  return std::all_of(v.begin(), v.end(), [](const nlohmann::json& s) { return s.is_string(); });
}

// A volume's clean mount path and its position in the plan.
struct Mount {
  std::string path;
  size_t pos = 0;
};

// One walk of a plan: what it has declared so far and, for a node, the
// capabilities of the node's one health read.
class Lint {
 public:
  // Keeps references and a view, not copies, so the context, store, node id and plan must outlive
  // the walk.
  Lint(const Context& ctx, fleet::NodeStore& nodes, std::string_view node_id,
       const std::vector<control::planResource>& plan)
      : ctx_(ctx), nodes_(nodes), node_id_(node_id), plan_(plan), mounts_(volumeMounts(plan)) {}

  Error run() {
    for (size_t pos = 0; pos < plan_.size(); ++pos) {
      if (Error err = resource(pos)) return err;
    }
    return Error();
  }

 private:
  // Every accepted mount path once, at the position of the last volume that
  // mounts it, in plan order.
  static std::vector<Mount> volumeMounts(const std::vector<control::planResource>& plan) {
    // The map keeps one position per path, the last one. It is ordered by path, so the result is
    // sorted by position afterwards, which directory() relies on to name the first volume in plan
    // order.
    std::map<std::string, size_t> last;
    for (size_t pos = 0; pos < plan.size(); ++pos) {
      if (plan[pos].RType != "loop-volume") continue;
      // A volume with an unusable mount path is left out here and refused by loopVolume when the
      // walk reaches it.
      if (std::optional<std::string> mount = cleanAbs(specString(plan[pos].Spec, "mount_path"))) last[*mount] = pos;
    }
    std::vector<Mount> out;
    for (auto& [path, pos] : last) out.push_back({path, pos});
    std::sort(out.begin(), out.end(), [](const Mount& a, const Mount& b) { return a.pos < b.pos; });
    return out;
  }

  // Rules common to all types come first: a key that is not blank, an identity not seen before, a
  // known type. What no branch takes is checked as a gateway route, so a type added to
  // kPlanPrimitives needs its own branch here.
  Error resource(size_t pos) {
    const control::planResource& r = plan_[pos];
    if (TrimSpace(r.RKey).empty()) return Error::New("planner emitted a resource with no rkey");
    const std::string id = r.RType + "/" + r.RKey;
    if (!seen_.insert(id).second) return Errorf("planner emitted duplicate resource %s", id);
    if (!isPrimitive(r.RType)) return Errorf("planner emitted unknown primitive %q", r.RType);
    if (r.RType == "file") return file(id, r.Spec);
    if (r.RType == "directory") return directory(id, r.Spec, pos);
    if (r.RType == "apt-package") return aptPackage(id, r.Spec);
    if (r.RType == "loop-volume") return loopVolume(id, r.Spec);
    if (r.RType == "system-user") return named(id, r.Spec, "%s: system-user needs a name");
    if (r.RType == "systemd-unit") return named(id, r.Spec, "%s: systemd-unit needs a name");
    // The spec is checked before the capability, so a malformed route is refused without reading
    // the node.
    if (Error err = validateGatewayRoute(id, r.Spec)) return err;
    return demand(controlapi::kCapGateway);
  }

  Error file(const std::string& id, const Spec& spec) {
    std::optional<std::string> path = cleanAbs(specString(spec, "path"));
    if (!path) return Errorf("%s: file needs an absolute path", id);
    const std::string parent = parentOf(*path);
    // Only the direct parent counts: with "/srv/app" declared, "/srv/app/a" passes and
    // "/srv/app/conf/a" does not.
    if (!declared_.count(parent)) {
      return Errorf("%s: parent %s of %s is not declared before it (declare a directory or the volume first)", id,
                    parent, *path);
    }
    const std::string slot = specString(spec, "slot");
    if (!slot.empty() && slot != kSlotTLSBundle) {
      return Errorf("%s: unknown content slot %q (the core fills only %q)", id, slot, kSlotTLSBundle);
    }
    return Error();
  }

  // A directory's own parent need not be declared, which is how a plan gets its first declared
  // path.
  Error directory(const std::string& id, const Spec& spec, size_t pos) {
    std::optional<std::string> path = cleanAbs(specString(spec, "path"));
    if (!path) return Errorf("%s: directory needs an absolute path", id);
    const std::string remove = specString(spec, "remove");
    if (!remove.empty() && remove != "if_empty" && remove != "keep") {
      return Errorf("%s: directory remove must be if_empty or keep", id);
    }
    // With nested volumes every one that contains the path counts; the
    // first in plan order that stands after the directory names the fault.
    for (const Mount& m : mounts_) {
      // The slash test keeps siblings apart: with a mount at "/srv/data", "/srv/data/x" lies under
      // it and "/srv/database" does not, nor does the mount path itself. A directory created
      // before the volume is mounted over it would be hidden by the mount.
      if (m.pos > pos && path->size() > m.path.size() && path->compare(0, m.path.size(), m.path) == 0 &&
          (*path)[m.path.size()] == '/') {
        return Errorf("%s: %s is under a volume declared after it (%s)", id, *path, plan_[m.pos].RKey);
      }
    }
    declared_.insert(*path);
    return Error();
  }

  Error aptPackage(const std::string& id, const Spec& spec) {
    if (specString(spec, "package").empty()) return Errorf("%s: apt-package needs a package", id);
    // Only a package that masks services needs the capability; without the key any node will do.
    auto masked = spec.find("masked_services");
    if (masked == spec.end()) return Error();
    if (!validMaskedServices(masked->second)) return Error::New("planner emitted invalid package service policy");
    return demand(controlapi::kCapAptMaskedServices);
  }

  Error loopVolume(const std::string& id, const Spec& spec) {
    std::optional<std::string> image = cleanAbs(specString(spec, "image_path"));
    if (!image) return Errorf("%s: loop-volume needs an absolute image_path", id);
    std::optional<std::string> mount = cleanAbs(specString(spec, "mount_path"));
    if (!mount) return Errorf("%s: loop-volume needs an absolute mount_path", id);
    // The image file and the mount point each need a declared parent. The mount path is added only
    // after this check, so a volume cannot serve as the parent of its own image. Once added, files
    // may be placed directly in it.
    for (const std::string* path : {&*image, &*mount}) {
      const std::string parent = parentOf(*path);
      if (!declared_.count(parent)) return Errorf("%s: parent %s of %s is not declared before it", id, parent, *path);
    }
    declared_.insert(*mount);
    return Error();
  }

  // The refusal is a format string with one place for the resource's identity.
  static Error named(const std::string& id, const Spec& spec, std::string_view refusal) {
    if (specString(spec, "name").empty()) return Errorf(refusal, id);
    return Error();
  }

  // Without a node id the plan is checked on its own and every capability passes. Otherwise the
  // first demand reads the node's announced capabilities and later ones reuse them, so a plan that
  // needs none never reads the node.
  Error demand(std::string_view capability) {
    if (node_id_.empty()) return Error();
    if (!announced_) {
      Result<std::vector<std::string>> read = nodes_.announcedCapabilities(ctx_, node_id_);
      if (!read.ok()) return read.error();
      announced_ = std::move(*read);
    }
    return fleet::requireAnnounced(*announced_, {std::string(capability)});
  }

  const Context& ctx_;
  fleet::NodeStore& nodes_;
  std::string_view node_id_;
  const std::vector<control::planResource>& plan_;
  const std::vector<Mount> mounts_;
  std::set<std::string> seen_;                         // identities: rtype "/" rkey
  std::set<std::string> declared_;                     // clean directory and mount paths so far
  // Empty optional means not read yet, which differs from a node that announced nothing.
  std::optional<std::vector<std::string>> announced_;  // unread until a demand
};

}  // namespace

// Gives each path one spelling, since the checks compare paths as text: "/srv/app/" becomes
// "/srv/app". Empty and relative paths, and whatever cleans to the root, give no value.
std::optional<std::string> cleanAbs(std::string_view text) {
  if (text.empty() || text.front() != '/') return std::nullopt;
  std::string clean = CleanRootedPath(text);
  if (clean.size() > 1 && clean.back() == '/') clean.pop_back();
  if (clean == "/") return std::nullopt;
  return clean;
}

// Checks hostname, target and proxy in that order and reports the first fault. It needs no node;
// the gateway capability is demanded separately by the walk.
Error validateGatewayRoute(std::string_view identity, const Spec& spec) {
  controlapi::RouteHost host = controlapi::CheckRouteHostname(specString(spec, "hostname"));
  if (host.verdict == controlapi::RouteHostVerdict::kNoHostname) {
    return Errorf("%s: gateway-route needs a hostname", identity);
  }
  if (host.verdict == controlapi::RouteHostVerdict::kNotDNSName) {
    return Errorf("%s: gateway-route hostname %q is not a DNS name", identity, host.name);
  }
  // An empty canonical form means the target is not an acceptable loopback address, and a missing
  // target ends here as well.
  if (controlapi::CanonicalLoopbackTarget(specString(spec, "target")).empty()) {
    return Errorf("%s: gateway-route target must be a loopback host:port (the instance's internal listener)", identity);
  }
  if (!controlapi::RouteProxyAllowed(specString(spec, "proxy"))) {
    return Errorf("%s: gateway-route proxy must be empty or v2", identity);
  }
  return Error();
}

// An empty list is an error, not a plan with nothing to do. An empty node_id skips the capability
// checks.
Error validatePlan(const Context& ctx, fleet::NodeStore& nodes, std::string_view node_id,
                   const std::vector<control::planResource>& resources) {
  if (resources.empty()) return Error::New("planner returned no resources");
  return Lint(ctx, nodes, node_id, resources).run();
}

}  // namespace quarnel::hosting
