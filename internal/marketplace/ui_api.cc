#include "marketplace/ui_api.h"

#include <set>

#include "base/openssl.h"
#include "panel/reply.h"

namespace quarnel::marketplace {

namespace {

struct ContributionsReply {
  std::vector<NavContribution> nav;
};
template <class F>
void JsonFields(F& f, ContributionsReply& r) {
  f("nav", r.nav);
}

}  // namespace

std::vector<panel::Route> ExtensionUIAPI::Routes() {
  return {
      {"GET /api/marketplace/installed/{id}/ui.js",
       [this](auto& w, auto& r, const panel::Caller&) { marketplaceExtUI(w, r); }},
      {"GET /api/ui/contributions", [this](auto& w, auto& r, const panel::Caller&) { uiContributions(w, r); }},
  };
}

void ExtensionUIAPI::marketplaceExtUI(http::ResponseWriter& w, http::Request& r) {
  Result<std::optional<std::string>> js = store_.GetExtensionUI(r.Ctx(), r.PathValue("id"));
  if (!js.ok()) return panel::writeBadGateway(w, r, js.error());
  if (!*js) {
    w.WriteHeader(204);
    return;
  }
  const std::string tag = "\"" + ossl::Sha256Hex(**js) + "\"";
  w.Header().Set("ETag", tag);
  // The console compares the tag it holds exactly; it sends no lists.
  if (r.Header().Get("If-None-Match") == tag) {
    w.WriteHeader(304);
    return;
  }
  w.Header().Set("Content-Type", "text/javascript; charset=utf-8");
  w.Header().Set("Cache-Control", "no-store");
  (void)w.Write(**js);  // a client gone away is no one's to tell
}

void ExtensionUIAPI::uiContributions(http::ResponseWriter& w, http::Request& r) {
  Result<std::vector<InstalledExtension>> rows = store_.ListInstalled(r.Ctx());
  if (!rows.ok()) return panel::writeBadGateway(w, r, rows.error());
  std::set<std::string> enabled;
  for (const InstalledExtension& e : *rows) {
    if (e.Status == kStatusInstalled) enabled.insert(e.ExtID);
  }
  Result<std::vector<NavContribution>> nav = store_.ListAllNav(r.Ctx());
  if (!nav.ok()) return panel::writeBadGateway(w, r, nav.error());
  ContributionsReply reply;
  for (NavContribution& n : *nav) {
    if (enabled.count(n.ExtID)) reply.nav.push_back(std::move(n));
  }
  panel::writeJSON(w, reply);
}

}  // namespace quarnel::marketplace
