// The extension platform's storage over the store core: what each extension
// owns (key-value data, secrets, its module, console UI script, navigation
// items and public prefixes), the resource and feature registry, the
// installed extensions and the bundle shelf. Every operation takes the request's context,
// trims extension ids and keys, reads "now" once from the core's clock and
// returns errors unchanged; nothing retries. Built once at start-up; safe
// from any thread (writes are guarded by revision or by unique keys).
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "dovrin-db-clients/dovrindb.h"
#include "marketplace/manifest.h"

namespace quarnel::store {
class Store;
}

namespace quarnel::marketplace {

struct ExtKVPair {
  std::string Key;
  std::string Value;
};
template <class F>
void JsonFields(F& f, ExtKVPair& p) {
  f("key", p.Key);
  f("value", p.Value);
}

// A console navigation item of an extension.
struct NavContribution {
  std::string ExtID;
  std::string NavID;
  std::string Label;
  std::string Icon;
  std::string Section;
  std::string Page;
  std::string Slot;
  std::string When;
  int64_t Position = 0;  // the item's index in the list last set
};
template <class F>
void JsonFields(F& f, NavContribution& n) {
  f("ext_id", n.ExtID);
  f("nav_id", n.NavID);
  f("label", n.Label);
  f("icon", n.Icon, json::kOmitEmpty);
  f("section", n.Section, json::kOmitEmpty);
  f("page", n.Page, json::kOmitEmpty);
  f("slot", n.Slot, json::kOmitEmpty);
  f("when", n.When, json::kOmitEmpty);
  f("position", n.Position, json::kOmitEmpty);
}

// A public path prefix an extension serves.
struct HTTPContribution {
  std::string ExtID;
  std::string Prefix;
};
template <class F>
void JsonFields(F& f, HTTPContribution& h) {
  f("ext_id", h.ExtID);
  f("prefix", h.Prefix);
}

// An installed extension's module as stored; a NULL digest or signature
// reads as "".
struct ExtensionModule {
  std::string WASM;
  std::string Digest;  // "sha256:" and hex
  std::string Signature;
};

inline const Error ErrWASMNotBytes = Error::New("store: extension_wasm.wasm not bytes-shaped");

inline const Error ErrExtKeyRequired = Error::New("store: ext_id and key required", ErrorKind::kInvalid);
inline const Error ErrSecretInitArgs = Error::New("extension, key and initial value required", ErrorKind::kInvalid);
inline const Error ErrWASMRequired = Error::New("store: ext_id and wasm required", ErrorKind::kInvalid);
inline const Error ErrExtIDRequired = Error::New("store: ext_id required", ErrorKind::kInvalid);
// Secrets are stored only sealed: without the core's sealing key a secret is
// neither written nor, once sealed, read.
inline const Error ErrSecretsSealed =
    Error::New("store: extension secrets need the engine's sealing key", ErrorKind::kUnavailable);

// A plan feature an extension contributes, with the installed extension's
// name (empty when it is not installed).
struct Feature {
  std::string FeatKey;
  std::string ExtID;
  std::string ExtName;
  std::string Label;
  std::string Help;
  std::string Status;
};
template <class F>
void JsonFields(F& f, Feature& x) {
  f("feat_key", x.FeatKey);
  f("ext_id", x.ExtID);
  f("ext_name", x.ExtName);
  f("label", x.Label);
  f("help", x.Help);
  f("status", x.Status);
}

// Who owns a registered resource and how it is delivered.
struct ResourceOwner {
  std::string ExtID;        // empty for a core resource
  std::string Source;       // "extension" or "core"
  std::string Fulfillment;  // "provisioned" when the row holds none
};

// A registered resource's grain and sale status, which every entitlement
// and every published grant must match ("retired" is refused, any other
// status sells). Found is false for an unregistered key; a cell without
// text reads as empty.
struct RegistryScope {
  std::string Scope;
  std::string Status;
  bool Found = false;
};

// On the caller's connection, for checks inside a read of their own; the
// key as given.
Result<RegistryScope> registryScopeStatus(const Context& ctx, dovrindb::Conn& c, std::string_view resource_key);
// ResourceMeta on the caller's connection.
Result<std::optional<ResourceOwner>> resourceMetaOn(const Context& ctx, dovrindb::Conn& c,
                                                    std::string_view resource_key);

inline constexpr std::string_view kCorePlenths = "core.plenths";
inline constexpr std::string_view kCoreNodes = "core.nodes";

inline const Error ErrScopeConflict =
    Error::New("store: resource scope conflicts with the registered SKU", ErrorKind::kConflict);
// "core.plenths" and "core.nodes" are the engine's: no manifest declares them.
inline const Error ErrCoreResource =
    Error::New("store: a core resource belongs to the engine, not to an extension", ErrorKind::kConflict);
inline const Error ErrDefaultsNotJSON = Error::New("store: defaults must be valid JSON", ErrorKind::kInvalid);

// One row of `marketplace_installed`.
struct InstalledExtension {
  std::string ID;  // the row's xid
  int64_t Rev = 0;
  std::string ExtID;
  std::string Name;
  std::string Version;
  std::string Manifest;  // JSON text, as the installed bundle carried it
  std::string Status;    // "installed" (enabled) or "disabled"
  std::string Params;    // JSON text
  int64_t InstalledAt = 0;
  int64_t UpdatedAt = 0;
};
// ID and Rev are never written.
template <class F>
void JsonFields(F& f, InstalledExtension& e) {
  f("ext_id", e.ExtID);
  f("name", e.Name);
  f("version", e.Version);
  f("manifest", e.Manifest);
  f("status", e.Status);
  f("params", e.Params);
  f("installed_at", e.InstalledAt);
  f("updated_at", e.UpdatedAt);
}

// The members of a manifest that lookups by contract read.
struct ManifestContracts {
  std::string implements;
  std::vector<std::string> also_implements;
  std::string slug;
};

template <class F>
void JsonFields(F& f, ManifestContracts& m) {
  f("implements", m.implements);
  f("also_implements", m.also_implements);
  f("slug", m.slug);
}

// The manifest's contract members; an error when it does not decode.
Result<ManifestContracts> manifestContracts(const InstalledExtension& ext);

// Whether the manifest decodes and names the contract as its main one or
// among its further ones.
bool implementsContract(const InstalledExtension& ext, std::string_view contract);

inline const Error ErrExtensionNotInstalled = Error::New("store: extension not installed", ErrorKind::kInvalid);

// The installed row of `ext_id` (trimmed), nothing when none; every
// installed row; on one connection, as stored ("secret" parameters sealed),
// for readers of the manifest and status within a read of their own.
Result<std::optional<InstalledExtension>> installedRowOn(const Context& ctx, dovrindb::Conn& c,
                                                         std::string_view ext_id);
Result<std::vector<InstalledExtension>> listInstalledOn(const Context& ctx, dovrindb::Conn& c);

inline constexpr std::string_view kStatusInstalled = "installed";
inline constexpr std::string_view kStatusDisabled = "disabled";

inline const Error ErrInstallRace = Error::New("store: release write lost a concurrent race", ErrorKind::kConflict);

inline constexpr std::string_view kDataTable = "extension_kv";
inline constexpr std::string_view kSecretTable = "extension_secret";

// Test seams; empty in the engine.
struct ExtensionStoreOptions {
  // Runs in an install after the row was read and before it is written, so
  // that a test can make another install win the race.
  std::function<void()> install_race_hook;
  // Runs in a claim of prefixes after the extension's own were read and
  // before the new ones are written, likewise.
  std::function<void()> claim_race_hook;
};

class ExtensionStore {
 public:
  explicit ExtensionStore(store::Store& core, ExtensionStoreOptions opts = {}) : core_(core), opts_(std::move(opts)) {}

  // Key-value data ("data@1"); no event is written. A value is stored as
  // passed; a missing key reads as nullopt.
  Result<std::optional<std::string>> ExtDataGet(const Context& ctx, std::string_view ext_id, std::string_view key) const;
  Error ExtDataPut(const Context& ctx, std::string_view ext_id, std::string_view key, std::string_view value) const;
  Error ExtDataDelete(const Context& ctx, std::string_view ext_id, std::string_view key) const;
  // The pairs whose key begins with prefix (byte for byte), in the
  // database's order.
  Result<std::vector<ExtKVPair>> ExtDataList(const Context& ctx, std::string_view ext_id, std::string_view prefix) const;

  // Secrets ("secrets@1"): sealed at rest, each change with its event,
  // which names the key only.
  Result<std::optional<std::string>> ExtSecretGet(const Context& ctx, std::string_view ext_id, std::string_view key) const;
  Error ExtSecretPut(const Context& ctx, std::string_view ext_id, std::string_view key, std::string_view value) const;
  Error ExtSecretDelete(const Context& ctx, std::string_view ext_id, std::string_view key) const;
  Result<std::vector<std::string>> ExtSecretNames(const Context& ctx, std::string_view ext_id) const;
  // Get-or-create: of concurrent callers one stores its value and every
  // one of them returns that.
  Result<std::string> ExtSecretInitialize(const Context& ctx, std::string_view ext_id, std::string_view key,
                                          std::string_view initial) const;

  // The module, with the digest and signature the installer gives; single
  // statements, no event.
  Error PutExtensionWASM(const Context& ctx, std::string_view ext_id, std::string_view wasm, std::string_view digest,
                         std::string_view signature) const;
  Result<std::optional<ExtensionModule>> ExtensionWASMByID(const Context& ctx, std::string_view ext_id) const;
  // As ExtensionWASMByID, the signature left empty.
  Result<std::optional<ExtensionModule>> GetExtensionWASM(const Context& ctx, std::string_view ext_id) const;
  Error DeleteExtensionWASM(const Context& ctx, std::string_view ext_id) const;

  // The console UI script; an empty script is stored.
  Error PutExtensionUI(const Context& ctx, std::string_view ext_id, std::string_view js) const;
  Result<std::optional<std::string>> GetExtensionUI(const Context& ctx, std::string_view ext_id) const;
  Error DeleteExtensionUI(const Context& ctx, std::string_view ext_id) const;

  // Replacing an extension's navigation items removes the old rows, then
  // inserts the new ones one statement at a time: the first failure stops
  // it, and what was done stays. A blank nav id is skipped but keeps its
  // place in the positions.
  Error SetExtensionNav(const Context& ctx, std::string_view ext_id, const std::vector<NavContribution>& items) const;
  Error DeleteExtensionNav(const Context& ctx, std::string_view ext_id) const;
  Result<std::vector<NavContribution>> ListAllNav(const Context& ctx) const;
  // Replaces an extension's prefixes in one batch, blank and repeated ones
  // skipped: a prefix another extension holds fails it with
  // dovrindb::ErrUniqueViolation and the old prefixes stay.
  Error SetExtensionHTTP(const Context& ctx, std::string_view ext_id, const std::vector<std::string>& prefixes) const;
  Error DeleteExtensionHTTP(const Context& ctx, std::string_view ext_id) const;
  Result<std::vector<HTTPContribution>> ListExtensionHTTP(const Context& ctx) const;

  // The resource and feature registry. Rows are never deleted: an
  // uninstall deprecates them and a later install reactivates them.
  // Registers "core.plenths" and "core.nodes" when missing; an existing row
  // is never changed.
  Error EnsureCoreResources(const Context& ctx) const;
  // Stores one extension resource's defaults (JSON text as received);
  // ErrDefaultsNotJSON otherwise. Whose resource it is goes unchecked.
  Error SetResourceDefaults(const Context& ctx, std::string_view ext_id, std::string_view resource_key,
                            std::string_view actor, std::string_view defaults) const;
  // Resource key to raw defaults; of rows sharing a key, the one read last.
  Result<std::map<std::string, std::string>> resourceDefaultsMap(const Context& ctx) const;
  // The key used as passed; nullopt when it is not registered.
  Result<std::optional<ResourceOwner>> ResourceMeta(const Context& ctx, std::string_view resource_key) const;
  // Every feature but those whose key begins "test.".
  Result<std::vector<Feature>> ListFeatures(const Context& ctx) const;

  // Installed extensions. Reads open the sealed "secret" parameters for
  // engine callers; a console reply passes a row through redactSecretParams.
  Result<std::optional<InstalledExtension>> InstalledByID(const Context& ctx, std::string_view ext_id) const;
  Result<std::vector<InstalledExtension>> ListInstalled(const Context& ctx) const;
  // What InstallExtension's registration would refuse in the manifest (a
  // core resource, a changed scope, an unknown fulfillment), read without
  // writing, so that an install can refuse before it stores anything.
  Error CheckExtensionResources(const Context& ctx, std::string_view ext_id, std::string_view manifest) const;
  // Registers the manifest's resources and features first (its error is
  // returned unchanged and no row is written), then inserts the row or
  // replaces it, status "installed". A secret parameter the new parameters
  // leave out (or leave empty) keeps its stored value.
  Error InstallExtension(const Context& ctx, std::string_view ext_id, std::string_view name, std::string_view version,
                         std::string_view manifest, std::string_view params, std::string_view actor) const;
  // "installed" or "disabled"; ErrExtensionNotInstalled without a row.
  Error SetExtensionStatus(const Context& ctx, std::string_view ext_id, std::string_view status,
                           std::string_view actor) const;
  // Deprecates the registry entries, then removes the row; nothing without
  // one. The module, UI script, navigation and prefixes are the caller's.
  Error UninstallExtension(const Context& ctx, std::string_view ext_id, std::string_view actor) const;

  // The bundle shelf, by extension id and version as passed.
  Error PutMarketBundle(const Context& ctx, std::string_view ext_id, std::string_view version, std::string_view digest,
                        std::string_view bundle, std::string_view actor) const;
  // The bundle as stored, for the installer only: its parameters may hold a
  // publisher's secrets.
  Result<std::optional<std::string>> GetMarketBundle(const Context& ctx, std::string_view ext_id,
                                                     std::string_view version) const;
  // What the public routes may serve, as kept when it was stored: the
  // bundle without its secret parameter values (a row kept before that was
  // stored is passed through StripSecrets here).
  Result<std::optional<std::string>> PublicMarketBundle(const Context& ctx, std::string_view ext_id,
                                                        std::string_view version) const;
  // "ext_id@version" of every shelf row.
  Result<std::set<std::string>> MarketBundleVersions(const Context& ctx) const;

 private:
  struct RowRef {
    std::string xid;
    int64_t rev = 0;
  };
  // The key-value family, over either table (kDataTable, kSecretTable).
  Result<std::optional<RowRef>> extRowRef(const Context& ctx, std::string_view table, std::string_view ext_id,
                                          std::string_view key) const;
  Result<std::optional<std::string>> extGet(const Context& ctx, std::string_view table, std::string_view ext_id,
                                            std::string_view key) const;
  Error extPut(const Context& ctx, std::string_view table, std::string_view ext_id, std::string_view key,
               std::string_view value, const std::vector<std::string>& more) const;
  // Sends nothing, further statements included, when there is no row.
  Error extDelete(const Context& ctx, std::string_view table, std::string_view ext_id, std::string_view key,
                  const std::vector<std::string>& more) const;
  Result<std::vector<ExtKVPair>> extList(const Context& ctx, std::string_view table, std::string_view ext_id,
                                         std::string_view prefix) const;
  Result<std::optional<RowRef>> extWASMRef(const Context& ctx, std::string_view ext_id) const;
  Result<std::optional<RowRef>> extUIRef(const Context& ctx, std::string_view ext_id) const;

  // The row reference of the first row a query names (xid, x_rev).
  Result<std::optional<RowRef>> rowRef(const Context& ctx, const std::string& stmt) const;
  // Deletes every row of the extension in table, one by its xid at a time.
  Error deleteRows(const Context& ctx, std::string_view table, std::string_view ext_id) const;
  Result<std::string> sealSecret(std::string_view ext_id, std::string_view key, std::string_view value) const;
  Result<std::string> openSecret(std::string_view ext_id, std::string_view key, std::string_view stored) const;

  Error syncExtensionResources(const Context& ctx, std::string_view ext_id, std::string_view manifest,
                               std::string_view actor) const;
  Error deprecateExtensionResources(const Context& ctx, std::string_view ext_id, std::string_view actor) const;

  Result<std::optional<InstalledExtension>> installedRow(const Context& ctx, std::string_view ext_id) const;
  // The row with its "secret" parameters opened.
  Result<InstalledExtension> openParams(InstalledExtension ext) const;
  // The parameters to store: "secret" values sealed, stored ones kept where
  // the new text leaves them out.
  Result<std::string> sealParams(std::string_view ext_id, std::string_view manifest, std::string_view params,
                                 const std::optional<InstalledExtension>& stored) const;
  // One statement with its "extension.*" event; a lost race is ErrInstallRace.
  Error atomicExt(const Context& ctx, const std::string& stmt, std::string_view type, std::string_view ext_id,
                  std::string_view name, std::string_view version, std::string_view actor) const;

  store::Store& core_;  // WithConn, the clock and the sealing key
  const ExtensionStoreOptions opts_;
};

// The row as a console reply may show it: its "secret" parameter values left
// out.
InstalledExtension redactSecretParams(InstalledExtension ext);

}  // namespace quarnel::marketplace
