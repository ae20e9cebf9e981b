#include "marketplace/marketplace_api.h"

#include <regex>

#include "base/encoding.h"
#include "base/format.h"
#include "base/log.h"
#include "base/strings.h"
#include "marketplace/public_http.h"
#include "panel/reply.h"

namespace quarnel::marketplace {

namespace {

// Request bodies: a status change, a bundle (its module in base64 within),
// an administrator's call.
constexpr size_t kStatusBodyLimit = 4096;
constexpr size_t kBundleBodyLimit = size_t{32} << 20;
constexpr size_t kInvokeBodyLimit = size_t{1} << 20;

// Routes name an extension by one path segment, and the node agent refuses
// other ids.
const std::regex kExtIDPattern("^[A-Za-z0-9._-]{1,128}$");

bool validExtID(const std::string& id) { return id != "." && id != ".." && std::regex_match(id, kExtIDPattern); }

struct StatusRequest {
  std::string status;
};
template <class F>
void JsonFields(F& f, StatusRequest& s) {
  f("status", s.status);
}

struct InvokeRequest {
  std::string verb;
  json::Raw payload;
};
template <class F>
void JsonFields(F& f, InvokeRequest& i) {
  f("verb", i.verb);
  f("payload", i.payload);
}

struct InstalledReply {
  std::vector<InstalledExtension> installed;
};
template <class F>
void JsonFields(F& f, InstalledReply& r) {
  f("installed", r.installed);
}

// One extension serving a contract; its manifest as a JSON string.
struct Impl {
  std::string ext_id, name, manifest;
};
template <class F>
void JsonFields(F& f, Impl& i) {
  f("ext_id", i.ext_id);
  f("name", i.name);
  f("manifest", i.manifest);
}
struct ImplementsReply {
  std::vector<Impl> extensions;
};
template <class F>
void JsonFields(F& f, ImplementsReply& r) {
  f("extensions", r.extensions);
}

struct PreflightRefusal {
  std::string error;
  std::vector<std::string> reasons;
};
template <class F>
void JsonFields(F& f, PreflightRefusal& p) {
  f("error", p.error);
  f("reasons", p.reasons);
}

struct InstallReply {
  bool ok = true;
  std::string ext_id;
  int64_t bytes = 0;
  int64_t nav = 0;
  int64_t public_http = 0;
};
template <class F>
void JsonFields(F& f, InstallReply& r) {
  f("ok", r.ok);
  f("ext_id", r.ext_id);
  f("bytes", r.bytes);
  f("nav", r.nav);
  f("public_http", r.public_http);
}

void writeHostUnavailable(http::ResponseWriter& w) { panel::writeErr(w, 503, "extension host not available"); }

}  // namespace

std::vector<panel::Route> MarketplaceAPI::Routes() {
  return {
      {"GET /api/marketplace/installed", [this](auto& w, auto& r, const panel::Caller&) { installed(w, r); }},
      {"GET /api/marketplace/implements/{contract}",
       [this](auto& w, auto& r, const panel::Caller&) { implements(w, r); }},
      {"POST /api/marketplace/extension/{id}/status", [this](auto& w, auto& r, const auto& c) { status(w, r, c); }},
      {"POST /api/marketplace/install-bundle", [this](auto& w, auto& r, const auto& c) { installBundle(w, r, c); }},
      {"POST /api/marketplace/uninstall/{id}", [this](auto& w, auto& r, const auto& c) { uninstall(w, r, c); }},
      {"POST /api/marketplace/installed/{id}/invoke",
       [this](auto& w, auto& r, const panel::Caller&) { invoke(w, r); }},
  };
}

Result<std::map<std::string, InstalledInfo>> MarketplaceAPI::installedInfo(const Context& ctx) {
  Result<std::vector<InstalledExtension>> rows = store_.ListInstalled(ctx);
  if (!rows.ok()) return rows.error();
  std::map<std::string, InstalledInfo> out;
  for (const InstalledExtension& e : *rows) out[e.ExtID] = InstalledInfo{e.Version};
  return out;
}

void MarketplaceAPI::installed(http::ResponseWriter& w, http::Request& r) {
  Result<std::vector<InstalledExtension>> rows = store_.ListInstalled(r.Ctx());
  if (!rows.ok()) return panel::writeBadGateway(w, r, rows.error());
  InstalledReply reply;
  for (InstalledExtension& e : *rows) reply.installed.push_back(redactSecretParams(std::move(e)));
  panel::writeJSON(w, reply);
}

void MarketplaceAPI::implements(http::ResponseWriter& w, http::Request& r) {
  Result<std::vector<InstalledExtension>> rows = store_.ListInstalled(r.Ctx());
  if (!rows.ok()) return panel::writeBadGateway(w, r, rows.error());
  const std::string_view contract = r.PathValue("contract");
  ImplementsReply reply;
  for (const InstalledExtension& e : *rows) {
    Manifest m;
    if (e.Status != kStatusInstalled || json::Decode(e.Manifest, m) || !m.Provides(contract)) continue;
    reply.extensions.push_back(Impl{e.ExtID, m.name, e.Manifest});
  }
  panel::writeJSON(w, reply);
}

void MarketplaceAPI::status(http::ResponseWriter& w, http::Request& r, const panel::Caller& caller) {
  StatusRequest req;
  if (http::ReadJSON(w, r, req, http::Newline::kYes, kStatusBodyLimit)) return;
  Error err = store_.SetExtensionStatus(r.Ctx(), r.PathValue("id"), req.status, caller.user.Username);
  if (Is(err, ErrExtensionNotInstalled)) return panel::writeErr(w, 404, "not installed");
  if (err) return panel::writeBadGateway(w, r, err);
  panel::writeJSON(w, panel::OkReply{});
}

void MarketplaceAPI::installBundle(http::ResponseWriter& w, http::Request& r, const panel::Caller& caller) {
  Bundle b;
  if (http::ReadJSON(w, r, b, http::Newline::kYes, kBundleBodyLimit)) return;
  applyBundle(w, r, b, caller.user.Username);
}

void MarketplaceAPI::applyBundle(http::ResponseWriter& w, http::Request& r, const Bundle& b, std::string_view actor) {
  const Context& ctx = r.Ctx();
  if (opts_.host == nullptr) return writeHostUnavailable(w);
  Manifest m;
  if (b.manifest.empty() || json::Decode(b.manifest.text, m) || m.id.empty() || m.version.empty()) {
    return panel::writeErr(w, 400, "manifest needs id and version");
  }
  if (!validExtID(m.id)) {
    return panel::writeErr(w, 400, "manifest id must be 1\u2013128 letters, digits, '.', '_' or '-'");
  }
  if (!CategoryByID(m.category)) {
    return panel::writeErr(w, 400, "manifest category must be one of the engine taxonomy: " + categoryIDs());
  }
  std::optional<std::string> module = Base64Decode(TrimSpace(b.wasm_b64));
  if (!module || module->empty()) return panel::writeErr(w, 400, "wasm_b64 is not valid base64");
  if (Error err = opts_.release->Verify(*module, b.signature)) return panel::writeErr(w, 403, err.message());
  const std::string digest = trust::DigestText(*module);
  // The manifest grants capabilities and prefixes: it must be the one
  // signed for this module.
  if (Error err = opts_.release->VerifyManifest(b.manifest.text, digest, b.manifest_signature)) {
    return panel::writeErr(w, 403, "manifest: " + err.message());
  }
  Result<std::map<std::string, InstalledInfo>> info = installedInfo(ctx);
  if (!info.ok()) return panel::writeBadGateway(w, r, info.error());
  PreflightResult pre = Preflight(opts_.engine_version, *info, m);
  if (!pre.ok) {
    std::string joined;
    for (const std::string& reason : pre.reasons) joined += (joined.empty() ? "" : "; ") + reason;
    w.WriteHeader(409);
    return panel::writeJSON(w, PreflightRefusal{"cannot install: " + joined, pre.reasons});
  }
  Result<std::shared_ptr<const wasm::Module>> compiled = opts_.host->Prepare(m.id, *module);
  if (!compiled.ok()) return panel::writeErr(w, 400, "compile: " + compiled.error().message());

  // Everything else that can refuse the bundle is checked before the first
  // write, so a refusal leaves the extension as it was.
  std::optional<std::string> ui;
  if (std::string_view ui_b64 = TrimSpace(b.ui_js_b64); !ui_b64.empty()) {
    ui = Base64Decode(ui_b64);
    if (!ui) return panel::writeErr(w, 400, "ui_js_b64 is not valid base64");
    if (Error err = opts_.release->Verify(*ui, b.ui_signature)) {
      return panel::writeErr(w, 403, "ui bundle: " + err.message());
    }
  }
  std::vector<std::string> prefixes;
  for (const HTTPDecl& d : m.public_http) {
    std::string p(TrimSpace(d.prefix));
    if (Error err = validatePublicPrefix(p)) return panel::writeErr(w, 400, "public_http: " + err.message());
    prefixes.push_back(std::move(p));
  }
  if (!prefixes.empty()) {
    Result<std::vector<HTTPContribution>> held = store_.ListExtensionHTTP(ctx);
    if (!held.ok()) return panel::writeBadGateway(w, r, held.error());
    for (const HTTPContribution& h : *held) {
      if (h.ExtID == m.id || std::find(prefixes.begin(), prefixes.end(), h.Prefix) == prefixes.end()) continue;
      return panel::writeErr(w, 409, Format("public_http: prefix %q is served by another extension", h.Prefix));
    }
  }

  if (Error err = store_.PutExtensionWASM(ctx, m.id, *module, digest, TrimSpace(b.signature))) {
    return panel::writeBadGateway(w, r, Errorf("persist wasm: %w", err));
  }
  if (ui) {
    if (Error err = store_.PutExtensionUI(ctx, m.id, *ui)) {
      return panel::writeBadGateway(w, r, Errorf("persist ui: %w", err));
    }
  } else if (Error err = store_.DeleteExtensionUI(ctx, m.id)) {
    log::Warn("stale extension UI script kept", {{"ext_id", m.id}, {"err", err}});
  }
  std::string params(TrimSpace(b.params.text));
  if (params.empty() || params == "null") params = "{}";
  if (Error err = store_.InstallExtension(ctx, m.id, m.name, m.version, b.manifest.text, params, actor)) {
    if (Is(err, ErrScopeConflict)) return panel::writeErr(w, 409, err.message());
    return panel::writeBadGateway(w, r, err);
  }
  std::vector<NavContribution> nav;
  if (m.ui) {
    for (const NavItem& n : m.ui->nav) {
      nav.push_back(NavContribution{m.id, n.id, n.label, n.icon, n.section, n.page, n.slot, n.when, 0});
    }
  }
  if (Error err = store_.SetExtensionNav(ctx, m.id, nav)) {
    return panel::writeBadGateway(w, r, Errorf("persist nav: %w", err));
  }
  if (Error err = store_.SetExtensionHTTP(ctx, m.id, prefixes)) {
    return panel::writeBadGateway(w, r, Errorf("persist public_http: %w", err));
  }
  opts_.host->Put(m.id, *compiled);
  panel::writeJSON(w, InstallReply{true, m.id, static_cast<int64_t>(module->size()), static_cast<int64_t>(nav.size()),
                                   static_cast<int64_t>(prefixes.size())});
}

void MarketplaceAPI::uninstall(http::ResponseWriter& w, http::Request& r, const panel::Caller& caller) {
  const Context& ctx = r.Ctx();
  const std::string id(TrimSpace(r.PathValue("id")));
  // When the list cannot be read the uninstall itself reports the store's
  // state.
  if (Result<std::vector<InstalledExtension>> rows = store_.ListInstalled(ctx); rows.ok()) {
    for (const InstalledExtension& e : *rows) {
      Manifest m;
      if (e.ExtID == id && !json::Decode(e.Manifest, m) && m.category == "platform") {
        return panel::writeErr(w, 409, "platform extensions cannot be uninstalled \u2014 they carry live product state");
      }
    }
  }
  if (Error err = store_.UninstallExtension(ctx, id, caller.user.Username)) return panel::writeBadGateway(w, r, err);
  for (Error (ExtensionStore::*remove)(const Context&, std::string_view) const :
       {&ExtensionStore::DeleteExtensionWASM, &ExtensionStore::DeleteExtensionNav, &ExtensionStore::DeleteExtensionHTTP,
        &ExtensionStore::DeleteExtensionUI}) {
    if (Error err = (store_.*remove)(ctx, id)) return panel::writeBadGateway(w, r, err);
  }
  panel::writeJSON(w, panel::OkReply{});
}

void MarketplaceAPI::invoke(http::ResponseWriter& w, http::Request& r) {
  if (opts_.host == nullptr) return writeHostUnavailable(w);
  InvokeRequest req;
  if (http::ReadJSON(w, r, req, http::Newline::kYes, kInvokeBodyLimit)) return;
  const std::string id(r.PathValue("id"));
  Result<std::string> reply = opts_.host->Invoke(r.Ctx(), id, req.verb, opts_.broker->brokerFor(id), req.payload.text);
  if (!reply.ok()) return panel::writeBadGateway(w, r, Errorf("invoke: %w", reply.error()));
  w.Header().Set("Content-Type", "application/json");
  (void)w.Write(*reply);  // a client gone away is no one's to tell
}

Result<MarketplaceAPI::Loaded> MarketplaceAPI::LoadExtensions(const Context& ctx) {
  Loaded n;
  if (opts_.host == nullptr) return n;
  Result<std::vector<InstalledExtension>> rows = store_.ListInstalled(ctx);
  if (!rows.ok()) return rows.error();
  for (const InstalledExtension& e : *rows) {
    if (e.Status == kStatusDisabled) continue;
    Result<std::optional<ExtensionModule>> mod = store_.GetExtensionWASM(ctx, e.ExtID);
    const bool usable = mod.ok() && *mod && !(*mod)->WASM.empty();
    if (usable && !opts_.host->Compile(e.ExtID, (*mod)->WASM)) {
      ++n.loaded;
    } else {
      ++n.skipped;
    }
  }
  return n;
}

}  // namespace quarnel::marketplace
