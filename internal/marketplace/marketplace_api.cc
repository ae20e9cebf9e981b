/*
 * Serves the marketplace's HTTP routes: catalogues, installs, uninstalls, status changes, calls
 * into an extension and the shelf of published bundles. An install from the catalogue and a
 * directly posted bundle both end in applyBundle, which verifies, preflights and compiles before
 * it writes to the store, and hands the module to the host last. The public catalogue is one
 * cached body under public_mu_; an upload to the shelf bumps shelf_uploads_, which makes the next
 * read rebuild it. LoadExtensions is no route: it fills the host from the modules already stored.
 */
#include "marketplace/marketplace_api.h"

#include <regex>
#include <set>

#include "base/encoding.h"
#include "base/format.h"
#include "base/log.h"
#include "base/strings.h"
#include "dovrin-db-clients/errors.h"
#include "marketplace/public_http.h"
#include "panel/reply.h"

namespace quarnel::marketplace {

namespace {

// Request bodies: an install from the catalogue, a status change, a bundle
// (its module in base64 within), an administrator's call.
constexpr size_t kInstallBodyLimit = 65536;
constexpr size_t kStatusBodyLimit = 4096;
// 32 MiB for the whole body. Base64 spends four characters on three bytes, so the module itself
// must stay below 24 MiB.
constexpr size_t kBundleBodyLimit = size_t{32} << 20;
constexpr size_t kInvokeBodyLimit = size_t{1} << 20;

// Routes name an extension by one path segment, and the node agent refuses
// other ids.
const std::regex kExtIDPattern("^[A-Za-z0-9._-]{1,128}$");

// The pattern alone would accept "." and "..", which a URL path reads as steps and not as names.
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
  // Kept as raw text and passed to the extension without being interpreted here.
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
  // The reasons joined into one sentence, for a caller that shows only an error text; the list
  // beside it holds them singly.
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
  // The size of the decoded module, not of its base64 text; the two fields after it are counts of
  // navigation items and prefixes.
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

// The registry's refusals of a manifest are the operator's to fix (409);
// anything else the store answers is a failure (502).
void writeInstallRefusal(http::ResponseWriter& w, http::Request& r, const Error& err) {
  if (Is(err, ErrScopeConflict) || Is(err, ErrCoreResource)) return panel::writeErr(w, 409, err.message());
  panel::writeBadGateway(w, r, err);
}

// Shared by the early check and the claim in applyBundle, so that losing a prefix reads the same
// whichever of them notices it.
std::string prefixTaken(std::string_view prefix) {
  return Format("public_http: prefix %q is served by another extension", prefix);
}

// Claims of one install's prefixes before it gives up as lost to the
// database.
constexpr int kClaimTries = 3;

struct Refusal {
  int status;
  std::string error;
};

// The module's bytes, its signature and the manifest's for that module:
// what every bundle must pass before anything of it is used.
std::optional<Refusal> checkSigned(const trust::Verifier& release, const Bundle& b, std::string& module) {
  std::optional<std::string> bytes = Base64Decode(TrimSpace(b.wasm_b64));
  // An empty module is refused together with undecodable text, so the signature checks below have
  // bytes to work on.
  if (!bytes || bytes->empty()) return Refusal{400, "wasm_b64 is not valid base64"};
  if (Error err = release.Verify(*bytes, b.signature)) return Refusal{403, err.message()};
  // The manifest grants capabilities and prefixes: it must be the one
  // signed for this module.
  if (Error err = release.VerifyManifest(b.manifest.text, trust::DigestText(*bytes), b.manifest_signature)) {
    return Refusal{403, "manifest: " + err.message()};
  }
  // Set only once both signatures hold; after a refusal the caller's module is untouched.
  module = std::move(*bytes);
  return std::nullopt;
}

bool decodeManifest(const Bundle& b, Manifest& m) {
  // The order matters: Decode returns an error that tests true on failure, and id and version mean
  // something only after it has succeeded.
  return !b.manifest.empty() && !json::Decode(b.manifest.text, m) && !m.id.empty() && !m.version.empty();
}

struct CatalogReply {
  std::vector<CatalogEntry> catalog;
  // Left out of the JSON when empty, as in the public catalogue.
  std::string source;
};
template <class F>
void JsonFields(F& f, CatalogReply& r) {
  f("catalog", r.catalog);
  f("source", r.source, json::kOmitEmpty);
}

struct InstallRequest {
  std::string ext_id;
  json::Raw params;
};
template <class F>
void JsonFields(F& f, InstallRequest& i) {
  f("ext_id", i.ext_id);
  f("params", i.params);
}

struct DetailReply {
  CatalogEntry catalog;
  bool installed = false;
  std::optional<InstalledExtension> install;
  // Absent when the installed extensions could not be listed, which differs from a preflight that
  // ran and failed.
  std::optional<PreflightResult> preflight;
};
template <class F>
void JsonFields(F& f, DetailReply& d) {
  f("catalog", d.catalog);
  f("installed", d.installed);
  f("install", d.install, json::kOmitEmpty);
  f("preflight", d.preflight, json::kOmitEmpty);
}

struct UploadReply {
  bool ok = true;
  std::string ext_id, version, digest;
};
template <class F>
void JsonFields(F& f, UploadReply& u) {
  f("ok", u.ok);
  f("ext_id", u.ext_id);
  f("version", u.version);
  f("digest", u.digest);
}

// What the listings may show: no defaults of "secret" parameters.
std::vector<CatalogEntry> stripped(std::vector<CatalogEntry> entries) {
  // The list was taken by value, so callers move theirs in and the defaults are cleared in place.
  for (CatalogEntry& e : entries) StripSecrets(e.manifest);
  return entries;
}

void writePreflightRefusal(http::ResponseWriter& w, const PreflightResult& pre) {
  std::string joined;
  // The separator goes before each reason but the first: two reasons "a" and "b" give "a; b".
  for (const std::string& reason : pre.reasons) joined += (joined.empty() ? "" : "; ") + reason;
  // The status has to be set before writeJSON sends the body.
  w.WriteHeader(409);
  panel::writeJSON(w, PreflightRefusal{"cannot install: " + joined, pre.reasons});
}

}  // namespace

MarketplaceAPI::MarketplaceAPI(ExtensionStore& store, MarketplaceOptions opts)
    : store_(store),
      opts_(std::move(opts)),
      time_(opts_.time != nullptr ? *opts_.time : SystemTime()),
      upstream_(std::make_unique<http::Client>()) {}

MarketplaceAPI::~MarketplaceAPI() = default;

std::vector<panel::Route> MarketplaceAPI::Routes() {
  // The handlers capture this, so the object must outlive the routes it returns. The caller is
  // passed on only to handlers that record who acted.
  return {
      {"GET /api/marketplace/catalog", [this](auto& w, auto& r, const panel::Caller&) { catalog(w, r); }},
      {"GET /api/marketplace/extension/{id}", [this](auto& w, auto& r, const panel::Caller&) { extension(w, r); }},
      {"POST /api/marketplace/install", [this](auto& w, auto& r, const auto& c) { install(w, r, c); }},
      {"GET /api/market/catalog", [this](auto& w, auto& r, const panel::Caller&) { marketCatalog(w, r); }},
      {"GET /api/market/bundle/{id}/{version}",
       [this](auto& w, auto& r, const panel::Caller&) { marketBundle(w, r); }},
      {"POST /api/publisher/bundles", [this](auto& w, auto& r, const auto& c) { publisherBundlePut(w, r, c); }},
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
  // Disabled extensions are entered as well: there is no look at the status, so a disabled one
  // still satisfies a dependency.
  for (const InstalledExtension& e : *rows) out[e.ExtID] = InstalledInfo{e.Version};
  return out;
}

void MarketplaceAPI::installed(http::ResponseWriter& w, http::Request& r) {
  Result<std::vector<InstalledExtension>> rows = store_.ListInstalled(r.Ctx());
  if (!rows.ok()) return panel::writeBadGateway(w, r, rows.error());
  InstalledReply reply;
  // Every row passes through redactSecretParams before it reaches the reply; the rows are moved
  // because they are not used again.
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
    // Decode must come before Provides, which reads the manifest it fills. A row whose manifest
    // does not decode is passed over and does not fail the whole answer.
    if (e.Status != kStatusInstalled || json::Decode(e.Manifest, m) || !m.Provides(contract)) continue;
    reply.extensions.push_back(Impl{e.ExtID, m.name, e.Manifest});
  }
  panel::writeJSON(w, reply);
}

void MarketplaceAPI::status(http::ResponseWriter& w, http::Request& r, const panel::Caller& caller) {
  StatusRequest req;
  if (http::ReadJSON(w, r, req, http::Newline::kYes, kStatusBodyLimit)) return;
  Error err = store_.SetExtensionStatus(r.Ctx(), r.PathValue("id"), req.status, caller.user.Username);
  // Tested before the general case, which would otherwise turn an unknown extension into a 502.
  if (Is(err, ErrExtensionNotInstalled)) return panel::writeErr(w, 404, "not installed");
  if (err) return panel::writeBadGateway(w, r, err);
  panel::writeJSON(w, panel::OkReply{});
}

void MarketplaceAPI::installBundle(http::ResponseWriter& w, http::Request& r, const panel::Caller& caller) {
  Bundle b;
  if (http::ReadJSON(w, r, b, http::Newline::kYes, kBundleBodyLimit)) return;
  // No catalogue is consulted on this path, and the parameters are those the posted bundle
  // carries.
  applyBundle(w, r, b, caller.user.Username);
}

// Works in two halves. Up to CheckExtensionResources it only reads and judges; from claimPrefixes
// on it writes. A write that ends the request does so before the host is given the new module, so
// the order of the two halves must be kept.
void MarketplaceAPI::applyBundle(http::ResponseWriter& w, http::Request& r, const Bundle& b, std::string_view actor) {
  const Context& ctx = r.Ctx();
  if (opts_.host == nullptr) return writeHostUnavailable(w);
  Manifest m;
  if (!decodeManifest(b, m)) return panel::writeErr(w, 400, "manifest needs id and version");
  if (!validExtID(m.id)) {
    return panel::writeErr(w, 400, "manifest id must be 1\u2013128 letters, digits, '.', '_' or '-'");
  }
  // The category may be missing from a manifest's JSON, but an empty one matches no entry and is
  // refused here, with the accepted ids listed.
  if (!CategoryByID(m.category)) {
    return panel::writeErr(w, 400, "manifest category must be one of the engine taxonomy: " + categoryIDs());
  }
  std::string module;
  // Nothing is compiled or stored before the signatures hold; this call is also what fills module.
  if (std::optional<Refusal> refused = checkSigned(*opts_.release, b, module)) {
    return panel::writeErr(w, refused->status, refused->error);
  }
  const std::string digest = trust::DigestText(module);
  Result<std::map<std::string, InstalledInfo>> info = installedInfo(ctx);
  if (!info.ok()) return panel::writeBadGateway(w, r, info.error());
  if (PreflightResult pre = Preflight(opts_.engine_version, *info, m); !pre.ok) return writePreflightRefusal(w, pre);
  // The compiled module is only held here. The host gets it through Put at the end, once the store
  // has the rest.
  Result<std::shared_ptr<const wasm::Module>> compiled = opts_.host->Prepare(m.id, module);
  if (!compiled.ok()) return panel::writeErr(w, 400, "compile: " + compiled.error().message());

  // Everything else that can refuse the bundle is checked before the first
  // write, so a refusal leaves the extension as it was.
  std::optional<std::string> ui;
  // An empty script leaves ui unset, which further down means removing a script stored by an
  // earlier install.
  if (std::string_view ui_b64 = TrimSpace(b.ui_js_b64); !ui_b64.empty()) {
    ui = Base64Decode(ui_b64);
    if (!ui) return panel::writeErr(w, 400, "ui_js_b64 is not valid base64");
    // The id and version go into the check along with the script, so a signature is judged for
    // this very extension and version.
    if (Error err = opts_.release->VerifyUI(*ui, m.id, m.version, b.ui_signature)) {
      return panel::writeErr(w, 403, "ui bundle: " + err.message());
    }
  }
  std::vector<std::string> prefixes;
  for (const HTTPDecl& d : m.public_http) {
    // Trimmed first, so that the text validated, compared with the held prefixes and claimed is
    // the same one.
    std::string p(TrimSpace(d.prefix));
    if (Error err = validatePublicPrefix(p)) return panel::writeErr(w, 400, "public_http: " + err.message());
    prefixes.push_back(std::move(p));
  }
  if (!prefixes.empty()) {
    Result<std::vector<HTTPContribution>> held = store_.ListExtensionHTTP(ctx);
    if (!held.ok()) return panel::writeBadGateway(w, r, held.error());
    for (const HTTPContribution& h : *held) {
      // Prefixes this extension already holds are no conflict, so installing it again may keep
      // them. Only another extension's row with a wanted prefix refuses the install.
      if (h.ExtID == m.id || std::find(prefixes.begin(), prefixes.end(), h.Prefix) == prefixes.end()) continue;
      return panel::writeErr(w, 409, prefixTaken(h.Prefix));
    }
  }
  // The last check before the first write. A scope conflict or a core resource gives 409, any
  // other error 502.
  if (Error err = store_.CheckExtensionResources(ctx, m.id, b.manifest.text)) return writeInstallRefusal(w, r, err);

  // The prefixes are claimed first: another install may have taken one
  // since the check, and losing it then must not have touched the
  // extension, a working earlier install included.
  Result<std::optional<std::string>> taken = claimPrefixes(ctx, m.id, prefixes);
  // Two layers are unwrapped: an error means the store failed, while a set optional names the
  // prefix that another extension holds. An unset one means the claim succeeded.
  if (!taken.ok()) return panel::writeBadGateway(w, r, Errorf("persist public_http: %w", taken.error()));
  if (*taken) return panel::writeErr(w, 409, prefixTaken(**taken));

  if (Error err = store_.PutExtensionWASM(ctx, m.id, module, digest, TrimSpace(b.signature))) {
    return panel::writeBadGateway(w, r, Errorf("persist wasm: %w", err));
  }
  // A bundle without a script removes the stored one, so that an update does not keep showing its
  // predecessor's. Failing to remove it is only logged and the install goes on; failing to store a
  // new one ends it.
  if (ui) {
    if (Error err = store_.PutExtensionUI(ctx, m.id, *ui)) {
      return panel::writeBadGateway(w, r, Errorf("persist ui: %w", err));
    }
  } else if (Error err = store_.DeleteExtensionUI(ctx, m.id)) {
    log::Warn("stale extension UI script kept", {{"ext_id", m.id}, {"err", err}});
  }
  std::string params(TrimSpace(b.params.text));
  // Missing parameters and a literal null are both stored as an empty object.
  if (params.empty() || params == "null") params = "{}";
  // The store gets the manifest's own text, not an encoding of m, which would lack the keys that
  // Manifest does not declare. The store may still refuse it here, hence the same mapping to 409
  // or 502 as for the check above.
  if (Error err = store_.InstallExtension(ctx, m.id, m.name, m.version, b.manifest.text, params, actor)) {
    return writeInstallRefusal(w, r, err);
  }
  std::vector<NavContribution> nav;
  if (m.ui) {
    for (const NavItem& n : m.ui->nav) {
      nav.push_back(NavContribution{m.id, n.id, n.label, n.icon, n.section, n.page, n.slot, n.when, 0});
    }
  }
  // Called with an empty list too, when the manifest has no ui or no navigation items.
  if (Error err = store_.SetExtensionNav(ctx, m.id, nav)) {
    return panel::writeBadGateway(w, r, Errorf("persist nav: %w", err));
  }
  // Reached only when the store calls above have not ended the request; until here the host has
  // not been handed the new module.
  opts_.host->Put(m.id, *compiled);
  // The callback is optional and runs after the claim is stored, so a listener that reads the
  // prefixes back finds the new ones.
  if (opts_.prefixes_changed) opts_.prefixes_changed(ctx);
  panel::writeJSON(w, InstallReply{true, m.id, static_cast<int64_t>(module.size()), static_cast<int64_t>(nav.size()),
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
      // The category comes from the manifest stored with the installed row, not from the request
      // or the catalogue.
      if (e.ExtID == id && !json::Decode(e.Manifest, m) && m.category == "platform") {
        return panel::writeErr(w, 409, "platform extensions cannot be uninstalled \u2014 they carry live product state");
      }
    }
  }
  if (Error err = removeExtension(ctx, id, caller.user.Username)) return panel::writeBadGateway(w, r, err);
  // Runs only after removeExtension has deleted the prefixes as well.
  if (opts_.prefixes_changed) opts_.prefixes_changed(ctx);
  panel::writeJSON(w, panel::OkReply{});
}

Error MarketplaceAPI::removeExtension(const Context& ctx, std::string_view id, std::string_view actor) {
  // The uninstall goes first: if the store refuses it, the module, navigation, prefixes and script
  // are all still there.
  if (Error err = store_.UninstallExtension(ctx, id, actor)) return err;
  // The deletions share one signature, so they run from a list of member pointers in the order
  // written; the first error stops the rest and is returned.
  for (Error (ExtensionStore::*remove)(const Context&, std::string_view) const :
       {&ExtensionStore::DeleteExtensionWASM, &ExtensionStore::DeleteExtensionNav, &ExtensionStore::DeleteExtensionHTTP,
        &ExtensionStore::DeleteExtensionUI}) {
    if (Error err = (store_.*remove)(ctx, id)) return err;
  }
  return Error();
}

Result<std::optional<std::string>> MarketplaceAPI::claimPrefixes(const Context& ctx, const std::string& id,
                                                                 const std::vector<std::string>& prefixes) {
  // Declared outside the loop, so that the last violation can still be returned when the tries run
  // out.
  Error err;
  // A holder may let its prefix go between the failed claim and the look
  // at who holds it; the claim is then tried again.
  for (int i = 0; i < kClaimTries; ++i) {
    err = store_.SetExtensionHTTP(ctx, id, prefixes);
    // An unset optional inside a successful result means that the prefixes are now claimed.
    if (!err) return std::optional<std::string>();
    // Only a clash over uniqueness is worth another look; any other store error is returned at
    // once.
    if (!Is(err, dovrindb::ErrUniqueViolation)) return err;
    Result<std::vector<HTTPContribution>> held = store_.ListExtensionHTTP(ctx);
    if (!held.ok()) return held.error();
    for (const HTTPContribution& h : *held) {
      if (h.ExtID == id || std::find(prefixes.begin(), prefixes.end(), h.Prefix) == prefixes.end()) continue;
      // Names the first wanted prefix found with another holder; the caller answers 409 with it.
      return std::optional<std::string>(h.Prefix);
    }
  }
  // Reached when all three tries clashed and yet no other holder was found afterwards. The caller
  // reports it as a store failure, since there is no prefix to name.
  return err;
}

void MarketplaceAPI::invoke(http::ResponseWriter& w, http::Request& r) {
  if (opts_.host == nullptr) return writeHostUnavailable(w);
  InvokeRequest req;
  if (http::ReadJSON(w, r, req, http::Newline::kYes, kInvokeBodyLimit)) return;
  const std::string id(r.PathValue("id"));
  // The broker is requested for the same id that is invoked. The payload goes in as its raw text
  // and the reply goes out below as the body without being parsed, though it is declared as JSON.
  Result<std::string> reply = opts_.host->Invoke(r.Ctx(), id, req.verb, opts_.broker_for(id), req.payload.text);
  if (!reply.ok()) return panel::writeBadGateway(w, r, Errorf("invoke: %w", reply.error()));
  w.Header().Set("Content-Type", "application/json");
  (void)w.Write(*reply);  // a client gone away is no one's to tell
}

void MarketplaceAPI::catalog(http::ResponseWriter& w, http::Request& r) {
  // A set optional wins even when its list is empty, so the remote catalogue is asked only when
  // there is no publisher's answer at all.
  if (std::optional<std::vector<CatalogEntry>> local = publisherCatalog(r.Ctx())) {
    return panel::writeJSON(w, CatalogReply{stripped(std::move(*local)), "publisher"});
  }
  if (std::optional<std::vector<CatalogEntry>> remote = remoteCatalog()) {
    return panel::writeJSON(w, CatalogReply{stripped(std::move(*remote)), "mothership"});
  }
  // Having neither source is a normal answer with an empty list, not an error.
  panel::writeJSON(w, CatalogReply{{}, "none"});
}

void MarketplaceAPI::extension(http::ResponseWriter& w, http::Request& r) {
  const std::string id(r.PathValue("id"));
  std::optional<CatalogEntry> entry = findCatalogEntry(r.Ctx(), id);
  if (!entry) return panel::writeErr(w, 404, "no such extension");
  Result<std::optional<InstalledExtension>> row = store_.InstalledByID(r.Ctx(), id);
  if (!row.ok()) return panel::writeBadGateway(w, r, row.error());
  DetailReply reply;
  reply.installed = row->has_value();
  if (*row) reply.install = redactSecretParams(std::move(**row));
  // The preflight is extra here: when the list cannot be read the detail is still sent, without
  // it. In install the same failure ends the request.
  if (Result<std::map<std::string, InstalledInfo>> info = installedInfo(r.Ctx()); info.ok()) {
    reply.preflight = Preflight(opts_.engine_version, *info, entry->manifest);
  }
  // Has to happen before the entry is moved into the reply.
  StripSecrets(entry->manifest);
  reply.catalog = std::move(*entry);
  panel::writeJSON(w, reply);
}

void MarketplaceAPI::install(http::ResponseWriter& w, http::Request& r, const panel::Caller& caller) {
  InstallRequest req;
  if (http::ReadJSON(w, r, req, http::Newline::kYes, kInstallBodyLimit)) return;
  std::optional<CatalogEntry> entry = findCatalogEntry(r.Ctx(), req.ext_id);
  if (!entry) return panel::writeErr(w, 404, "no such extension");
  if (!entry->available) return panel::writeErr(w, 400, "extension is not available yet");
  Result<std::map<std::string, InstalledInfo>> info = installedInfo(r.Ctx());
  if (!info.ok()) return panel::writeBadGateway(w, r, info.error());
  // An early answer from the catalogue's manifest, before any bundle is fetched; applyBundle runs
  // the preflight again on the bundle's manifest.
  if (PreflightResult pre = Preflight(opts_.engine_version, *info, entry->manifest); !pre.ok) {
    return writePreflightRefusal(w, pre);
  }
  const std::string& id = entry->manifest.id;
  const std::string& version = entry->manifest.version;
  Result<std::optional<std::string>> shelved = store_.GetMarketBundle(r.Ctx(), id, version);
  if (!shelved.ok()) return panel::writeBadGateway(w, r, shelved.error());
  // The local shelf comes first and a download is tried only when it has no such version. A shelf
  // that cannot be read has already ended the request and does not lead to a download.
  std::optional<std::string> text = *shelved ? std::move(*shelved) : downloadBundle(id, version);
  if (!text) {
    return panel::writeErr(w, 409, "no signed bundle is published for " + id + "@" + version +
                                       " \u2014 stock it on the mothership shelf first");
  }
  Bundle b;
  if (json::Decode(*text, b)) return panel::writeErr(w, 502, "the published bundle is not readable");
  // The caller's parameters replace whatever the published bundle carried. If the request gave
  // none, applyBundle stores an empty object.
  b.params = req.params;
  // The bundle's own manifest is judged, whatever the catalogue said.
  applyBundle(w, r, b, caller.user.Username);
}

void MarketplaceAPI::marketCatalog(http::ResponseWriter& w, http::Request& r) {
  // Anyone may ask, and each asker holds a console worker while it waits.
  struct Held {
    std::atomic<int>& n;
    // Runs on every way out, the refusal below included, which is right because a refused asker
    // was counted as well.
    ~Held() { n.fetch_sub(1); }
  } held{public_held_};
  // fetch_add returns the count before this asker. With a limit of 2, the askers that see 0 and 1
  // go on and the one that sees 2 is refused.
  if (public_held_.fetch_add(1) >= kMaxPublicCatalogHeld) {
    return panel::writeErr(w, 503, "the public catalogue is busy; try again shortly");
  }
  Result<std::string> body = publicCatalogReply(r.Ctx());
  if (!body.ok()) return panel::writeBadGateway(w, r, body.error());
  w.Header().Set("Content-Type", "application/json");
  (void)w.Write(*body);  // a client gone away is no one's to tell
}

Result<std::string> MarketplaceAPI::publicCatalogReply(const Context& ctx) {
  // Held through the rebuild, so askers that arrive meanwhile wait and then find the fresh body
  // instead of each asking the publisher.
  MutexLock lock(public_mu_);
  // Read before the shelf is. If the count is 4 here and an upload makes it 5 during the build,
  // the body is kept under 4 and the next asker rebuilds it; reading the count afterwards could
  // hide that upload.
  const uint64_t uploads = shelf_uploads_.load();
  // public_at_ is unset until a first body has been kept. The monotonic clock keeps a change of
  // the wall clock from stretching or cutting the body's life.
  if (public_at_ && public_shelf_ == uploads && time_.Monotonic() - *public_at_ < kPublicCatalogTTL) {
    return public_body_;
  }
  std::string body;
  if (std::optional<std::vector<CatalogEntry>> local = publisherCatalog(ctx, true)) {
    Result<std::set<std::string>> shelf = store_.MarketBundleVersions(ctx);
    // Returns without touching the cached body or its time, so the next asker tries again.
    if (!shelf.ok()) return shelf.error();
    for (CatalogEntry& e : *local) e.available = shelf->count(e.manifest.id + "@" + e.manifest.version) > 0;
    body = json::Encode(CatalogReply{stripped(std::move(*local)), ""});
  } else {
    // Having no publisher gives an empty catalogue, which is kept like any other.
    body = json::Encode(CatalogReply{});
  }
  body.push_back('\n');
  // A caller that went away cut the publisher's answer short: not one to keep.
  if (!ctx.Done()) {
    // The three fields belong together and change under the lock; public_shelf_ takes the count
    // read at the start, not the current one.
    public_at_ = time_.Monotonic();
    public_shelf_ = uploads;
    public_body_ = body;
  }
  return body;
}

void MarketplaceAPI::marketBundle(http::ResponseWriter& w, http::Request& r) {
  // Public: the shelf serves no secret parameter a publisher uploaded.
  Result<std::optional<std::string>> text =
      store_.PublicMarketBundle(r.Ctx(), r.PathValue("id"), r.PathValue("version"));
  if (!text.ok()) return panel::writeBadGateway(w, r, text.error());
  // An unset optional means that the shelf has no such version, as opposed to the failed read
  // above.
  if (!*text) return panel::writeErr(w, 404, "no bundle on the shelf for that version");
  w.Header().Set("Content-Type", "application/json");
  // Declared up front, so that a large bundle goes out with its length
  // rather than chunked.
  w.Header().Set("Content-Length", std::to_string((*text)->size()));
  (void)w.Write(**text);  // a client gone away is no one's to tell
}

void MarketplaceAPI::publisherBundlePut(http::ResponseWriter& w, http::Request& r, const panel::Caller& caller) {
  // Read as text and decoded separately, because the shelf stores the body exactly as it was
  // uploaded, not an encoding of b.
  Result<std::string> body = r.ReadBody(kBundleBodyLimit);
  if (!body.ok()) return panel::writeErr(w, 400, "bundle too large or unreadable");
  Bundle b;
  if (json::Decode(*body, b)) return panel::writeErr(w, 400, "not a bundle");
  Manifest m;
  if (!decodeManifest(b, m)) return panel::writeErr(w, 400, "manifest needs id and version");
  std::string module;
  if (std::optional<Refusal> refused = checkSigned(*opts_.release, b, module)) {
    return panel::writeErr(w, refused->status, refused->error);
  }
  const std::string digest = trust::DigestText(module);
  std::optional<std::vector<CatalogEntry>> listed = publisherCatalog(r.Ctx());
  // No publisher at all gives 424, while a publisher that does not list this version gives 409
  // below.
  if (!listed) return panel::writeErr(w, 424, "no publisher extension is bound \u2014 publish the listing first");
  bool published = false;
  // Id and version are compared as text, so a listing for "1.0" does not cover a bundle of
  // "1.0.0".
  for (const CatalogEntry& e : *listed) published = published || (e.manifest.id == m.id && e.manifest.version == m.version);
  if (!published) {
    return panel::writeErr(w, 409, "no published listing for " + m.id + "@" + m.version +
                                       " \u2014 the publisher is the authority; publish it first");
  }
  if (Error err = store_.PutMarketBundle(r.Ctx(), m.id, m.version, digest, *body, caller.user.Username)) {
    return panel::writeBadGateway(w, r, err);
  }
  // Counted only after the bundle is stored; done earlier, the catalogue could be rebuilt and kept
  // without it.
  shelf_uploads_.fetch_add(1);  // the public catalogue shows it available at once
  panel::writeJSON(w, UploadReply{true, m.id, m.version, digest});
}

Result<MarketplaceAPI::Loaded> MarketplaceAPI::LoadExtensions(const Context& ctx) {
  Loaded n;
  // Without a host there is nothing to fill, and the counts come back without an error.
  if (opts_.host == nullptr) return n;
  Result<std::vector<InstalledExtension>> rows = store_.ListInstalled(ctx);
  if (!rows.ok()) return rows.error();
  for (const InstalledExtension& e : *rows) {
    // A disabled extension is counted neither as loaded nor as skipped.
    if (e.Status == kStatusDisabled) continue;
    Result<std::optional<ExtensionModule>> mod = store_.GetExtensionWASM(ctx, e.ExtID);
    // A failed read, a missing module and an empty one all count as skipped, so one bad extension
    // does not keep the others from loading. The order of the tests guards the dereferences.
    const bool usable = mod.ok() && *mod && !(*mod)->WASM.empty();
    // Compile returns an error that tests true on failure, hence the negation; it is not called
    // for a module that is not usable.
    if (usable && !opts_.host->Compile(e.ExtID, (*mod)->WASM)) {
      ++n.loaded;
    } else {
      ++n.skipped;
    }
  }
  return n;
}

}  // namespace quarnel::marketplace
