// What every part of the extension platform reads of an extension: its
// manifest and nested records, the category taxonomy, the signed bundle,
// versions and the compatibility preflight. Pure: nothing here reads the
// database. Plain records and stateless functions; safe from any thread.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"

namespace quarnel::marketplace {

struct Dependency {
  std::string id;
  std::string min_version;
};
template <class F>
void JsonFields(F& f, Dependency& d) {
  f("id", d.id);
  f("min_version", d.min_version, json::kOmitEmpty);
}

// An install-time setting, or a role setting on a node.
struct ParamSpec {
  std::string key;
  std::string label;
  std::string type;  // "secret" holds a secret; anything else is shown as text
  bool required = false;
  json::Raw default_value;  // any JSON value; absent when empty
  std::string help;
};
template <class F>
void JsonFields(F& f, ParamSpec& p) {
  f("key", p.key);
  f("label", p.label);
  f("type", p.type);
  f("required", p.required, json::kOmitEmpty);
  f("default", p.default_value, json::kOmitEmpty);
  f("help", p.help, json::kOmitEmpty);
}

inline constexpr std::string_view kSecretParam = "secret";

struct Price {
  std::string unit;
  int64_t amount = 0;  // minor units
  std::string currency;
};
template <class F>
void JsonFields(F& f, Price& p) {
  f("unit", p.unit, json::kOmitEmpty);
  f("amount", p.amount, json::kOmitEmpty);
  f("currency", p.currency, json::kOmitEmpty);
}

struct NavItem {
  std::string id, label, icon, section, page, slot, when;
};
template <class F>
void JsonFields(F& f, NavItem& n) {
  f("id", n.id);
  f("label", n.label);
  f("icon", n.icon, json::kOmitEmpty);
  f("section", n.section, json::kOmitEmpty);
  f("page", n.page, json::kOmitEmpty);
  f("slot", n.slot, json::kOmitEmpty);
  f("when", n.when, json::kOmitEmpty);
}

struct UISpec {
  std::vector<NavItem> nav;
};
template <class F>
void JsonFields(F& f, UISpec& u) {
  f("nav", u.nav, json::kOmitEmpty);
}

struct ResourceDecl {
  std::string key, label, unit, scope, enforcement_default;
  json::Raw defaults;  // a JSON object; absent when empty
};
template <class F>
void JsonFields(F& f, ResourceDecl& r) {
  f("key", r.key);
  f("label", r.label, json::kOmitEmpty);
  f("unit", r.unit, json::kOmitEmpty);
  f("scope", r.scope, json::kOmitEmpty);
  f("enforcement_default", r.enforcement_default, json::kOmitEmpty);
  f("defaults", r.defaults, json::kOmitEmpty);
}

struct FeatureDecl {
  std::string key, label, help;
};
template <class F>
void JsonFields(F& f, FeatureDecl& d) {
  f("key", d.key);
  f("label", d.label, json::kOmitEmpty);
  f("help", d.help, json::kOmitEmpty);
}

struct HTTPDecl {
  std::string prefix;
};
template <class F>
void JsonFields(F& f, HTTPDecl& h) {
  f("prefix", h.prefix);
}

// Decoding ignores keys this record does not declare; the stored manifest
// text keeps them for the readers that need them (fulfillment, provisions,
// account fields).
struct Manifest {
  std::string id;
  std::string slug;
  std::string name;
  std::string version;
  std::string publisher;
  std::string type;
  std::string category;
  std::string implements;
  std::vector<std::string> also_implements;
  std::string min_engine;
  std::string max_engine;
  std::vector<Dependency> depends;
  std::string summary;
  std::string description;
  std::vector<std::string> capabilities;
  std::vector<std::string> http_allowlist;
  std::vector<ParamSpec> params;
  std::string role_label;
  std::vector<ParamSpec> role_fields;
  std::optional<Price> price;
  std::string icon;
  std::optional<UISpec> ui;
  bool hidden = false;
  std::vector<ResourceDecl> resources;
  std::vector<FeatureDecl> features;
  std::vector<HTTPDecl> public_http;

  // Exact, case-sensitive: the main contract or one of the further ones.
  bool Provides(std::string_view contract) const;
  // Whether it provides one of kNodeHostedContracts.
  bool NodeHosted() const;
};
template <class F>
void JsonFields(F& f, Manifest& m) {
  f("id", m.id);
  f("slug", m.slug, json::kOmitEmpty);
  f("name", m.name);
  f("version", m.version);
  f("publisher", m.publisher);
  f("type", m.type);
  f("category", m.category, json::kOmitEmpty);
  f("implements", m.implements);
  f("also_implements", m.also_implements, json::kOmitEmpty);
  f("min_engine", m.min_engine, json::kOmitEmpty);
  f("max_engine", m.max_engine, json::kOmitEmpty);
  f("depends", m.depends, json::kOmitEmpty);
  f("summary", m.summary, json::kOmitEmpty);
  f("description", m.description, json::kOmitEmpty);
  f("capabilities", m.capabilities, json::kOmitEmpty);
  f("http_allowlist", m.http_allowlist, json::kOmitEmpty);
  f("params", m.params, json::kOmitEmpty);
  f("role_label", m.role_label, json::kOmitEmpty);
  f("role_fields", m.role_fields, json::kOmitEmpty);
  f("price", m.price, json::kOmitEmpty);
  f("icon", m.icon, json::kOmitEmpty);
  f("ui", m.ui, json::kOmitEmpty);
  f("hidden", m.hidden, json::kOmitEmpty);
  f("resources", m.resources, json::kOmitEmpty);
  f("features", m.features, json::kOmitEmpty);
  f("public_http", m.public_http, json::kOmitEmpty);
}

// The contracts whose extensions run on nodes, in this order.
inline const std::vector<std::string> kNodeHostedContracts = {"role@1", "provisioner@1"};

// One entry of the category taxonomy.
struct Category {
  std::string id, label, icon;
};
template <class F>
void JsonFields(F& f, Category& c) {
  f("id", c.id);
  f("label", c.label);
  f("icon", c.icon, json::kOmitEmpty);
}

// The seven categories, in taxonomy order.
const std::vector<Category>& Categories();
// The entry whose id equals the text exactly.
std::optional<Category> CategoryByID(std::string_view id);
// The ids in taxonomy order joined by ", ".
std::string categoryIDs();

struct CatalogEntry {
  Manifest manifest;
  bool featured = false;
  bool available = false;  // a bundle can be had for it
};
template <class F>
void JsonFields(F& f, CatalogEntry& e) {
  f("manifest", e.manifest);
  f("featured", e.featured);
  f("available", e.available);
}

struct PreflightResult {
  bool ok = false;
  std::vector<std::string> reasons;
};
template <class F>
void JsonFields(F& f, PreflightResult& p) {
  f("ok", p.ok);
  f("reasons", p.reasons, json::kOmitEmpty);
}

// What the preflight knows of one installed extension (disabled ones too).
struct InstalledInfo {
  std::string Version;
};

// The signed bundle as uploaded, shelved and downloaded. `manifest` is kept
// byte for byte: the installed row stores it so, and `manifest_signature`
// covers exactly those bytes beside the module's digest
// (trust::ManifestMessage).
struct Bundle {
  json::Raw manifest;
  std::string wasm_b64;
  std::string signature;           // of the module
  std::string manifest_signature;  // of the manifest, for that module
  std::string ui_js_b64;
  std::string ui_signature;  // of the UI script, when there is one
  json::Raw params;
};
template <class F>
void JsonFields(F& f, Bundle& b) {
  f("manifest", b.manifest);
  f("wasm_b64", b.wasm_b64);
  f("signature", b.signature);
  f("manifest_signature", b.manifest_signature);
  f("ui_js_b64", b.ui_js_b64);
  f("ui_signature", b.ui_signature);
  f("params", b.params);
}

// A version as the preflight compares it; `dev` matches every bound.
struct Version {
  int64_t major = 0, minor = 0, patch = 0;
  bool dev = false;
};
Version parseVer(std::string_view text);
bool gte(const Version& a, const Version& b);
bool lte(const Version& a, const Version& b);

// Whether the manifest fits this engine's version and the installed
// extensions; every problem is a reason, in the order of the checks.
PreflightResult Preflight(std::string_view engine_version, const std::map<std::string, InstalledInfo>& installed,
                          const Manifest& m);

// The keys of the manifest's "secret" parameters.
std::vector<std::string> SecretParamKeys(const Manifest& m);
// A JSON object's text without the members named in keys, the others as
// they were, in their order; a text that is not an object is returned as it
// is (it holds no member to leave out).
std::string WithoutMembers(std::string_view object, const std::vector<std::string>& keys);

// What a public shelf read may show: the bundle without the values of its
// manifest's "secret" parameters (the manifest itself stays byte for byte,
// since its signature covers it), and a listed manifest without the
// defaults of its "secret" parameters.
void StripSecrets(Bundle& b);
void StripSecrets(Manifest& m);

}  // namespace quarnel::marketplace
