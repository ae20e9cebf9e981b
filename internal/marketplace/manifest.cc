/*
 * Answers questions about a decoded manifest and compares versions, working only on what it is
 * given. Preflight turns version texts into numbers with parseVer, judges them through gte and lte
 * and gathers one text for each failed check. The Bundle form of StripSecrets takes its keys from
 * SecretParamKeys and has WithoutMembers cut those values out of the parameter text. The category
 * table is one shared list that the lookup and the id listing both walk, so its order is the order
 * callers see.
 */
#include "marketplace/manifest.h"

#include <algorithm>
#include <charconv>

#include "base/strings.h"

namespace quarnel::marketplace {

bool Manifest::Provides(std::string_view contract) const {
  if (implements == contract) return true;
  return std::find(also_implements.begin(), also_implements.end(), contract) != also_implements.end();
}

bool Manifest::NodeHosted() const {
  return std::any_of(kNodeHostedContracts.begin(), kNodeHostedContracts.end(),
                     [&](const std::string& c) { return Provides(c); });
}

const std::vector<Category>& Categories() {
  // Built on the first call, which C++ makes thread-safe for a local static; later calls hand out
  // a reference to the same list.
  static const std::vector<Category> kCategories = {
      {"platform", "Platform", "apps-24-regular"},
      {"compute", "Compute", "server-24-regular"},
      {"networking", "Networking", "globe-24-regular"},
      {"storage", "Storage", "storage-24-regular"},
      {"monitoring", "Monitoring", "pulse-24-regular"},
      {"security", "Security", "shield-keyhole-24-regular"},
      {"email", "Email", "mail-24-regular"},
  };
  return kCategories;
}

std::optional<Category> CategoryByID(std::string_view id) {
  for (const Category& c : Categories()) {
    if (c.id == id) return c;
  }
  return std::nullopt;
}

std::string categoryIDs() {
  std::string out;
  for (const Category& c : Categories()) {
    // The text is empty only before the first id, since no id in the table is empty, so no
    // separator leads or trails.
    if (!out.empty()) out += ", ";
    out += c.id;
  }
  return out;
}

namespace {

// A piece that is not a decimal integer counts as 0.
int64_t piece(std::string_view s) {
  int64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // Both tests are needed: "4x" parses as 4 but stops before the end, and a number too large for
  // 64 bits sets ec. Either gives 0.
  if (ec != std::errc() || end != s.data() + s.size()) return 0;
  return v;
}

}  // namespace

Version parseVer(std::string_view text) {
  std::string_view t = TrimSpace(text);
  // The second trim allows a gap after the letter: " v 3.1.4" becomes "3.1.4".
  if (!t.empty() && t.front() == 'v') t = TrimSpace(t.substr(1));
  Version v;
  if (t.empty() || t == "dev") {
    v.dev = true;
    return v;
  }
  size_t dot1 = t.find('.');
  // Without a dot, substr takes the whole text, so "7" reads as 7.0.0.
  v.major = piece(t.substr(0, dot1));
  if (dot1 == std::string_view::npos) return v;
  std::string_view rest = t.substr(dot1 + 1);
  size_t dot2 = rest.find('.');
  v.minor = piece(rest.substr(0, dot2));
  if (dot2 == std::string_view::npos) return v;
  std::string_view patch = rest.substr(dot2 + 1);
  // The text was split only at its first two dots, so "1.2.3-rc.1" arrives here as "3-rc.1" and is
  // cut to 3. A pre-release therefore compares equal to its release.
  v.patch = piece(patch.substr(0, patch.find_first_of("-+")));
  return v;
}

namespace {
int compare(const Version& a, const Version& b) {
  // The first differing number decides: 0.10.0 is above 0.9.0 because 10 > 9.
  if (a.major != b.major) return a.major < b.major ? -1 : 1;
  if (a.minor != b.minor) return a.minor < b.minor ? -1 : 1;
  if (a.patch != b.patch) return a.patch < b.patch ? -1 : 1;
  return 0;
}
}  // namespace

// A dev version on either side passes both gte and lte, so the two give no ordering fit for
// sorting.
bool gte(const Version& a, const Version& b) { return a.dev || b.dev || compare(a, b) >= 0; }

bool lte(const Version& a, const Version& b) { return a.dev || b.dev || compare(a, b) <= 0; }

PreflightResult Preflight(std::string_view engine_version, const std::map<std::string, InstalledInfo>& installed,
                          const Manifest& m) {
  PreflightResult out;
  const Version engine = parseVer(engine_version);
  if (!m.min_engine.empty() && !gte(engine, parseVer(m.min_engine))) {
    out.reasons.push_back(Format("needs engine ≥ %s (this engine is %s)", m.min_engine, engine_version));
  }
  if (!m.max_engine.empty() && !lte(engine, parseVer(m.max_engine))) {
    out.reasons.push_back(Format("needs engine ≤ %s (this engine is %s)", m.max_engine, engine_version));
  }
  for (const Dependency& d : m.depends) {
    // For an installed 1.0.0 and a min_version of 2.0.0 the second branch adds the reason; with an
    // empty min_version being installed is enough.
    auto it = installed.find(d.id);
    if (it == installed.end()) {
      out.reasons.push_back(Format("depends on %q, which is not installed", d.id));
    } else if (!d.min_version.empty() && !gte(parseVer(it->second.Version), parseVer(d.min_version))) {
      out.reasons.push_back(Format("depends on %q ≥ %s (installed: %s)", d.id, d.min_version, it->second.Version));
    }
  }
  out.ok = out.reasons.empty();
  return out;
}

std::vector<std::string> SecretParamKeys(const Manifest& m) {
  std::vector<std::string> keys;
  for (const ParamSpec& p : m.params) {
    if (p.type == kSecretParam) keys.push_back(p.key);
  }
  return keys;
}

std::string WithoutMembers(std::string_view object, const std::vector<std::string>& keys) {
  Result<json::Value> v = json::Parse(object);
  if (!v.ok() || v->kind() != json::Kind::kObject || keys.empty()) return std::string(object);
  std::string out;
  json::WriteOptions plain;
  plain.escape_html = false;  // the members' raw texts are copied as they were
  json::Writer w(out, plain);
  w.BeginObject();
  for (const json::Member& member : v->members()) {
    if (std::find(keys.begin(), keys.end(), member.key) != keys.end()) continue;
    w.Key(member.key);
    // The value goes over as its raw text, so numbers and nested objects keep their spelling.
    w.RawValue(member.value.raw());
  }
  w.EndObject();
  return out;
}

void StripSecrets(Bundle& b) {
  Manifest m;
  // A manifest that does not decode names no secret; its parameters still
  // go, since nothing says which of them are safe to show.
  if (json::Decode(b.manifest.text, m)) {
    b.params = json::Raw{"{}"};
    return;
  }
  std::vector<std::string> keys = SecretParamKeys(m);
  if (!b.params.empty()) b.params.text = WithoutMembers(b.params.text, keys);
}

void StripSecrets(Manifest& m) {
  for (ParamSpec& p : m.params) {
    // An empty raw value is left out when the manifest is encoded, so the "default" key vanishes
    // too.
    if (p.type == kSecretParam) p.default_value = json::Raw{};
  }
}

}  // namespace quarnel::marketplace
