/*
 * Checks version parsing and comparison, the preflight, category lookup, contract matching, the
 * JSON form of manifests and bundles, and the removal of secrets. The larger tests are tables
 * whose rows run through one loop, with the row's name or input added to the failure message. They
 * work on plain records in memory, so no store or host is set up. Expected JSON and reasons are
 * compared as exact text, so a change of field order or wording shows up here.
 */
#include "marketplace/manifest.h"

#include <gtest/gtest.h>

namespace quarnel::marketplace {
namespace {

TEST(ParseVer, Table) {
  struct Case {
    std::string text;
    Version want;
  };
  const std::vector<Case> cases = {
      {"v2.0.0", {2, 0, 0, false}},     {"  2.0.0  ", {2, 0, 0, false}},
      {"2.0", {2, 0, 0, false}},        {" v 3.1.4", {3, 1, 4, false}},
      {"V2.0.0", {0, 0, 0, false}},   // only a lower-case v is dropped
      {"1.2.3.4", {1, 2, 0, false}},  // the third piece "3.4" is not a number
      {"1.2-rc1", {1, 0, 0, false}},  // only the third piece is cut at a suffix
      {"1.2.3-rc.1", {1, 2, 3, false}}, {"1.2.3+abc", {1, 2, 3, false}},
      {"dev", {0, 0, 0, true}},         {"", {0, 0, 0, true}},
      {"  v  ", {0, 0, 0, true}},
  };
  for (const Case& c : cases) {
    // The fields are compared one by one because Version declares no equality operator, and so a
    // failure names the piece that went wrong.
    Version v = parseVer(c.text);
    EXPECT_EQ(v.major, c.want.major) << c.text;
    EXPECT_EQ(v.minor, c.want.minor) << c.text;
    EXPECT_EQ(v.patch, c.want.patch) << c.text;
    EXPECT_EQ(v.dev, c.want.dev) << c.text;
  }
}

TEST(Compare, DevMatchesEveryBound) {
  const Version dev = parseVer("dev"), low = parseVer("0.1.0"), high = parseVer("9.9.9");
  EXPECT_TRUE(gte(dev, high));
  EXPECT_TRUE(lte(dev, low));
  // The bound is dev here, not the version being judged; either side is enough.
  EXPECT_TRUE(gte(low, dev));
  EXPECT_TRUE(gte(high, low));
  EXPECT_FALSE(gte(low, high));
  // A missing third piece counts as 0, so 1.2 and 1.2.0 are equal.
  EXPECT_TRUE(lte(parseVer("1.2"), parseVer("1.2.0")));
  EXPECT_TRUE(gte(parseVer("0.10.0"), parseVer("0.9.0")));  // numerically, not as text
}

TEST(Preflight, Table) {
  // InstalledInfo holds a version and no status, so "ext.disabled" differs from the others by its
  // name alone: the preflight cannot tell a disabled extension apart.
  const std::map<std::string, InstalledInfo> installed = {
      {"ext.old", {"1.0.0"}}, {"ext.dev", {"dev"}}, {"ext.disabled", {"0.1.0"}}};
  struct Case {
    std::string name, engine;
    Manifest m;
    std::vector<std::string> want;
  };
  // Fills the two bounds and the dependencies, which are what Preflight reads of a manifest; the
  // id is there for completeness.
  auto with = [](std::string min, std::string max, std::vector<Dependency> deps) {
    Manifest m;
    m.id = "ext.new";
    m.min_engine = std::move(min);
    m.max_engine = std::move(max);
    m.depends = std::move(deps);
    return m;
  };
  // No numbered engine can be at least 9.0.0 and at most 0.0.1, so the rows with those bounds pass
  // only because the engine counts as dev. In "max fails" 0.3.154 exceeds 0.3.100 by its patch,
  // 154 against 100. The last row breaks both bounds and both dependencies, to show that a failed
  // check does not stop the later ones.
  const std::vector<Case> cases = {
      {"no bounds", "0.3.154", with("", "", {}), {}},
      {"dev engine passes bounds", "dev", with("9.0.0", "0.0.1", {}), {}},
      {"empty engine passes bounds", "", with("9.0.0", "0.0.1", {}), {}},
      {"min passes", "0.3.154", with("0.3.0", "", {}), {}},
      {"max fails", "0.3.154", with("", "0.3.100", {}), {"needs engine ≤ 0.3.100 (this engine is 0.3.154)"}},
      {"min fails", "0.3.154", with("0.4", "", {}), {"needs engine ≥ 0.4 (this engine is 0.3.154)"}},
      {"dev dependency satisfies", "1.0.0", with("", "", {{"ext.dev", "5.0.0"}}), {}},
      {"dev minimum satisfied", "1.0.0", with("", "", {{"ext.old", "dev"}}), {}},
      {"empty minimum, disabled extension", "1.0.0", with("", "", {{"ext.disabled", ""}}), {}},
      {"every reason in order",
       "0.3.154",
       with("1.0.0", "0.1.0", {{"ext.gone", ""}, {"ext.old", "2.0.0"}}),
       {"needs engine ≥ 1.0.0 (this engine is 0.3.154)", "needs engine ≤ 0.1.0 (this engine is 0.3.154)",
        "depends on \"ext.gone\", which is not installed", "depends on \"ext.old\" ≥ 2.0.0 (installed: 1.0.0)"}},
  };
  for (const Case& c : cases) {
    PreflightResult r = Preflight(c.engine, installed, c.m);
    // Whole lists are compared, so the order and the wording of the reasons are both pinned.
    EXPECT_EQ(r.reasons, c.want) << c.name;
    EXPECT_EQ(r.ok, c.want.empty()) << c.name;
  }
}

TEST(Categories, ExactIDsOnlyInTaxonomyOrder) {
  EXPECT_TRUE(CategoryByID("email").has_value());
  EXPECT_EQ(CategoryByID("email")->label, "Email");
  EXPECT_FALSE(CategoryByID("Email").has_value());
  EXPECT_FALSE(CategoryByID("").has_value());
  // Pins the taxonomy order and the separator, which the refusal of a bundle with a bad category
  // shows to the caller.
  EXPECT_EQ(categoryIDs(), "platform, compute, networking, storage, monitoring, security, email");
  EXPECT_EQ(json::Encode(Categories().front()), R"({"id":"platform","label":"Platform","icon":"apps-24-regular"})");
}

TEST(Provides, ComparesExactly) {
  Manifest m;
  m.implements = "publisher@1";
  m.also_implements = {"role@1"};
  struct Case {
    std::string contract;
    bool want;
  };
  // The part after "@" belongs to the name: "publisher" alone and "publisher@2" both miss
  // "publisher@1".
  for (const Case& c : std::vector<Case>{{"publisher@1", true},
                                         {"role@1", true},
                                         {"Publisher@1", false},
                                         {"publisher@2", false},
                                         {"publisher", false},
                                         {"", false}}) {
    EXPECT_EQ(m.Provides(c.contract), c.want) << c.contract;
  }
  EXPECT_TRUE(m.NodeHosted());
  // With "role@1" gone only "publisher@1" is left, which is not node-hosted; below, the main
  // contract alone is enough to make it so.
  m.also_implements.clear();
  EXPECT_FALSE(m.NodeHosted());
  m.implements = "provisioner@1";
  EXPECT_TRUE(m.NodeHosted());
}

TEST(ManifestJSON, OptionalKeysAreLeftOutWhenEmpty) {
  Manifest m;
  m.id = "ext.a";
  // The six keys shown are the ones whose fields carry no kOmitEmpty, so they are written even
  // when empty.
  EXPECT_EQ(json::Encode(m), R"({"id":"ext.a","name":"","version":"","publisher":"","type":"","implements":""})");

  Manifest full;
  // Decode returns an error, which tests as false on success; hence ASSERT_FALSE.
  ASSERT_FALSE(json::Decode(R"({"id":"x","price":{"amount":0},"ui":{"nav":[]},"hidden":false,
      "params":[{"key":"k","label":"K","type":"text","required":false}],
      "resources":[{"key":"r"}],"depends":[{"id":"d"}]})",
                            full));
  // The price and ui objects were present, so their optionals are set and written, while the zero
  // amount and the empty nav inside them are dropped, leaving {}. The keys follow the order of
  // JsonFields, not of the input: "depends" came last and is written before "params".
  EXPECT_EQ(json::Encode(full),
            R"({"id":"x","name":"","version":"","publisher":"","type":"","implements":"","depends":[{"id":"d"}],)"
            R"("params":[{"key":"k","label":"K","type":"text"}],"price":{},"ui":{},"resources":[{"key":"r"}]})");
}

TEST(ManifestJSON, UnknownKeysAreIgnoredAndKeptInTheRawText) {
  const std::string manifest =
      R"({"id":"ext.p","version":"1.0.0","provisions":"core.nodes","resources":[{"key":"db","fulfillment":"tenant","defaults":{"a": 1}}]})";
  // The irregular spaces, such as the one in {"a": 1}, are deliberate input: parsing and writing
  // the values again would be likely to lose them, so equal text below shows that the raw bytes
  // were kept.
  const std::string bundle = R"({"manifest": )" + manifest + R"(, "wasm_b64": "AA==", "params": {"x": 1}})";
  Bundle b;
  ASSERT_FALSE(json::Decode(bundle, b));
  EXPECT_EQ(b.manifest.text, manifest);
  EXPECT_EQ(b.params.text, R"({"x": 1})");
  Manifest m;
  ASSERT_FALSE(json::Decode(b.manifest.text, m));
  EXPECT_EQ(m.id, "ext.p");
  ASSERT_EQ(m.resources.size(), 1u);
  EXPECT_EQ(m.resources[0].defaults.text, R"({"a": 1})");
  // Re-encoding the bundle carries the manifest's bytes unchanged.
  EXPECT_NE(json::Encode(b).find(manifest), std::string::npos);
}

TEST(StripSecrets, Table) {
  const std::string manifest = R"({"id":"e","version":"1","params":[
      {"key":"api_key","label":"Key","type":"secret","default":"sk-default"},
      {"key":"region","label":"Region","type":"text","default":"eu"}]})";
  struct Case {
    std::string name, manifest, params, want;
  };
  // An unreadable manifest loses all its parameters, while one that reads but declares none keeps
  // them, since no key is named as secret. Empty and non-object parameter texts come back
  // unchanged.
  const std::vector<Case> cases = {
      {"secret value dropped", manifest, R"({"api_key":"sk-live","region":"us"})", R"({"region":"us"})"},
      {"nothing secret given", manifest, R"({"region":"us"})", R"({"region":"us"})"},
      {"no parameters", manifest, "", ""},
      {"not an object", manifest, R"("text")", R"("text")"},
      {"manifest without params", R"({"id":"e"})", R"({"api_key":"k"})", R"({"api_key":"k"})"},
      {"manifest unreadable", R"([1])", R"({"api_key":"k"})", "{}"},
  };
  for (const Case& c : cases) {
    Bundle b;
    b.manifest.text = c.manifest;
    b.params.text = c.params;
    StripSecrets(b);
    EXPECT_EQ(b.params.text, c.want) << c.name;
    EXPECT_EQ(b.manifest.text, c.manifest) << c.name;
  }

  Manifest m;
  ASSERT_FALSE(json::Decode(manifest, m));
  StripSecrets(m);
  EXPECT_TRUE(m.params[0].default_value.empty());
  EXPECT_EQ(m.params[1].default_value.text, R"("eu")");
  // Searches the whole encoded manifest, so the value would be found wherever it was left.
  EXPECT_EQ(json::Encode(m).find("sk-default"), std::string::npos);
}

}  // namespace
}  // namespace quarnel::marketplace
