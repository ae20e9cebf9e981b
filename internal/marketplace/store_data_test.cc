/*
 * Runs the extension store through its side tables: key-value data, sealed secrets, WASM modules,
 * UI scripts, navigation items and HTTP prefixes. Each test writes through the fixture's store_
 * and checks the result through the matching getter, through SQL on the rows, or through the
 * recorded events. An Error is true when a call failed, hence ASSERT_FALSE on writes, while a
 * getter that finds no row succeeds with an empty optional. The sealing test reopens the
 * underlying store under other keys and builds new ExtensionStore objects over it, so its steps
 * depend on their order.
 */
#include <thread>

#include "dovrin-db-clients/errors.h"
#include "marketplace/store_test_fixture.h"

namespace quarnel::marketplace {
namespace {

using dovrindb::Lit;

NavContribution Nav(std::string id, std::string label) {
  NavContribution n;
  n.NavID = std::move(id);
  n.Label = std::move(label);
  return n;
}

TEST_F(ExtensionStoreTest, DataPutsGetsListsAndDeletes) {
  ASSERT_FALSE(store_->ExtDataPut(ctx_, "ext.a", "color", R"("red")"));
  ASSERT_FALSE(store_->ExtDataPut(ctx_, " ext.a ", " color ", R"( "blue" )"));  // the same row; the value as given
  // "c" is a whole key and also a prefix of "color", while "xc" contains a c without starting with
  // it, so a substring match would show up in the listings below.
  ASSERT_FALSE(store_->ExtDataPut(ctx_, "ext.a", "c", "1"));
  ASSERT_FALSE(store_->ExtDataPut(ctx_, "ext.a", "size", "2"));
  ASSERT_FALSE(store_->ExtDataPut(ctx_, "ext.a", "xc", "3"));
  ASSERT_FALSE(store_->ExtDataPut(ctx_, "ext.b", "color", R"("green")"));
  EXPECT_EQ(Count("SELECT count(*) FROM extension_kv WHERE ext_id = 'ext.a' AND k = 'color'"), 1);
  EXPECT_EQ(store_->ExtDataGet(ctx_, "ext.a", "color")->value_or(""), R"( "blue" )");

  // Sorted here so that the checks do not depend on the order in which ExtDataList returns its
  // rows.
  auto keys = [&](std::string_view ext, std::string_view prefix) {
    std::vector<std::string> out;
    for (const ExtKVPair& p : store_->ExtDataList(ctx_, ext, prefix).value_or({})) out.push_back(p.Key);
    std::sort(out.begin(), out.end());
    return out;
  };
  struct Case {
    std::string ext, prefix;
    std::vector<std::string> want;
  };
  // A key counts as its own prefix, an empty prefix lists the whole extension, a prefix longer
  // than the key finds nothing, and case matters: "C" does not find "color".
  for (const Case& c : std::vector<Case>{{"ext.a", "c", {"c", "color"}},
                                         {"ext.a", "", {"c", "color", "size", "xc"}},
                                         {"ext.a", "colorful", {}},
                                         {"ext.a", "C", {}},
                                         {"ext.b", "", {"color"}},
                                         {"ext.none", "", {}}}) {
    EXPECT_EQ(keys(c.ext, c.prefix), c.want) << c.ext << " " << c.prefix;
  }

  // Deleting a key that has no row succeeds. The next call passes " c", which is trimmed and
  // removes "c".
  ASSERT_FALSE(store_->ExtDataDelete(ctx_, "ext.a", "missing"));
  ASSERT_FALSE(store_->ExtDataDelete(ctx_, "ext.a", " c"));
  EXPECT_FALSE(store_->ExtDataGet(ctx_, "ext.a", "c")->has_value());
  EXPECT_TRUE(store_->ExtDataGet(ctx_, "ext.b", "color")->has_value());
  // A key that is blank after trimming and an empty extension id give the same error.
  EXPECT_TRUE(Is(store_->ExtDataPut(ctx_, "ext.a", " ", "1"), ErrExtKeyRequired));
  EXPECT_TRUE(Is(store_->ExtDataPut(ctx_, "", "k", "1"), ErrExtKeyRequired));
}

TEST_F(ExtensionStoreTest, SecretsAreSealedAndTheirEventsNameTheKeyOnly) {
  ASSERT_FALSE(store_->ExtSecretPut(ctx_, "ext.a", "token", "hunter2"));
  // Puts the two writes of one key into different milliseconds; an event is expected for each.
  clock_.Advance(std::chrono::milliseconds(1));
  ASSERT_FALSE(store_->ExtSecretPut(ctx_, "ext.a", "token", "hunter3"));
  EXPECT_EQ(store_->ExtSecretGet(ctx_, "ext.a", "token")->value_or(""), "hunter3");
  EXPECT_EQ(EventData("extension.secret_set"), (std::vector<std::string>{R"({"key":"token"})", R"({"key":"token"})"}));

  // Two writes left two events but one row. "hunter" begins both values, so the search would catch
  // either of them in clear text.
  std::vector<std::string> stored = Column("SELECT v FROM extension_secret WHERE k = 'token'");
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored[0].find("hunter"), std::string::npos);
  EXPECT_EQ(Count("SELECT count(*) FROM events WHERE data = " + Lit("hunter3")), 0);
  EXPECT_EQ(store_->ExtSecretNames(ctx_, "ext.a").value_or({}), std::vector<std::string>{"token"});

  // The sealed value opens neither under another key nor for another row.
  sealed::Key other = sealed::Key::FromBytes(std::string(32, '\x12'));
  // The row is still found under the foreign key, so the read must report ErrUnseal and not look
  // like a missing secret.
  ReopenStore(&other);
  ExtensionStore foreign(*st_);
  Result<std::optional<std::string>> got = foreign.ExtSecretGet(ctx_, "ext.a", "token");
  EXPECT_TRUE(Is(got.error(), sealed::ErrUnseal));
  // With the right key back, the sealed text is copied into a row that differs only in its ext_id.
  // That it still fails to open shows the extension id is bound into the sealing.
  ReopenStore(&key_);
  ExtensionStore same(*st_);
  ASSERT_TRUE(conn()
                  .Exec(ctx_, "INSERT INTO extension_secret (ext_id, k, v, updated_at) VALUES ('ext.b', 'token', " +
                                  Lit(stored[0]) + ", 1)")
                  .ok());
  EXPECT_TRUE(Is(same.ExtSecretGet(ctx_, "ext.b", "token").error(), sealed::ErrUnseal));

  // Without any key both directions answer ErrSecretsSealed, and the refused put leaves no row
  // behind.
  ReopenStore(nullptr);
  ExtensionStore unsealed(*st_);
  EXPECT_TRUE(Is(unsealed.ExtSecretPut(ctx_, "ext.a", "other", "x"), ErrSecretsSealed));
  EXPECT_TRUE(Is(unsealed.ExtSecretGet(ctx_, "ext.a", "token").error(), ErrSecretsSealed));
  EXPECT_EQ(Count("SELECT count(*) FROM extension_secret WHERE k = 'other'"), 0);
}

TEST_F(ExtensionStoreTest, SecretDeleteWritesItsEventOnlyForARow) {
  ASSERT_FALSE(store_->ExtSecretDelete(ctx_, "ext.a", "missing"));
  EXPECT_EQ(Events("extension.secret_removed"), 0);
  ASSERT_FALSE(store_->ExtSecretPut(ctx_, "ext.a", "token", "v"));
  ASSERT_FALSE(store_->ExtSecretDelete(ctx_, "ext.a", "token"));
  EXPECT_EQ(EventData("extension.secret_removed"), std::vector<std::string>{R"({"key":"token"})"});
  EXPECT_FALSE(store_->ExtSecretGet(ctx_, "ext.a", "token")->has_value());
}

TEST_F(ExtensionStoreTest, SecretInitializeKeepsTheFirstValue) {
  // An empty initial value is refused and stores nothing, so "first" can still be set on the next
  // line.
  EXPECT_TRUE(Is(store_->ExtSecretInitialize(ctx_, "ext.a", "k", "").error(), ErrSecretInitArgs));
  EXPECT_EQ(store_->ExtSecretInitialize(ctx_, "ext.a", "k", "first").value_or(""), "first");
  clock_.Advance(std::chrono::milliseconds(1));
  // The later caller gets the stored value back instead of its own, and no second event is
  // written.
  EXPECT_EQ(store_->ExtSecretInitialize(ctx_, "ext.a", "k", "second").value_or(""), "first");
  EXPECT_EQ(Events("extension.secret_set"), 1);

  // Callers racing on a new secret all come back with the one stored.
  constexpr int kCallers = 4;
  // Each thread writes only its own slot of a vector sized beforehand, so no lock is needed, and
  // the slots are read after the joins. The index is captured by value because the loop goes on
  // changing it. A failed call leaves "failed", which matches none of the values v0 to v3.
  std::vector<std::string> got(kCallers);
  std::vector<std::thread> threads;
  for (int i = 0; i < kCallers; ++i) {
    threads.emplace_back([&, i] {
      got[i] = store_->ExtSecretInitialize(ctx_, "ext.a", "race", "v" + std::to_string(i)).value_or("failed");
    });
  }
  for (std::thread& t : threads) t.join();
  std::string stored = store_->ExtSecretGet(ctx_, "ext.a", "race")->value_or("");
  for (const std::string& g : got) EXPECT_EQ(g, stored);
}

TEST_F(ExtensionStoreTest, ModulesAreReplacedInTheirRowAndLargeOnesRoundTrip) {
  EXPECT_FALSE(store_->GetExtensionWASM(ctx_, "ext.a")->has_value());
  EXPECT_FALSE(store_->ExtensionWASMByID(ctx_, "ext.a")->has_value());
  EXPECT_TRUE(Is(store_->PutExtensionWASM(ctx_, "ext.a", "", "sha256:x", "sig"), ErrWASMRequired));

  // The length is given because the literal starts with a NUL byte; built from the bare pointer,
  // the string would be empty.
  ASSERT_FALSE(store_->PutExtensionWASM(ctx_, "ext.a", std::string("\0asm\x01", 5), "sha256:one", "sig1"));
  // 32 MiB in a pattern that starts 0, 131, 11 and repeats every 251 bytes. That period does not
  // line up with power-of-two block sizes, so a lost or swapped block would change the content.
  std::string big(32 << 20, '\0');
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 131 % 251);
  Error put = store_->PutExtensionWASM(ctx_, " ext.a", big, "sha256:two", "sig2");
  ASSERT_FALSE(put) << put.message();
  EXPECT_EQ(Count("SELECT count(*) FROM extension_wasm WHERE ext_id = 'ext.a'"), 1);
  Result<std::optional<ExtensionModule>> m = store_->ExtensionWASMByID(ctx_, "ext.a");
  ASSERT_TRUE(m.ok() && m->has_value());
  // Compared inside EXPECT_TRUE so that a mismatch does not print two 32 MiB strings.
  EXPECT_TRUE((*m)->WASM == big);
  EXPECT_EQ((*m)->Digest, "sha256:two");
  EXPECT_EQ((*m)->Signature, "sig2");
  // GetExtensionWASM leaves the signature empty; ExtensionWASMByID returns it.
  EXPECT_EQ((*store_->GetExtensionWASM(ctx_, "ext.a"))->Signature, "");

  // The second delete finds no row and still succeeds.
  ASSERT_FALSE(store_->DeleteExtensionWASM(ctx_, "ext.a"));
  ASSERT_FALSE(store_->DeleteExtensionWASM(ctx_, "ext.a"));
  EXPECT_FALSE(store_->GetExtensionWASM(ctx_, "ext.a")->has_value());
}

TEST_F(ExtensionStoreTest, AnEmptyUIScriptIsStored) {
  EXPECT_FALSE(store_->GetExtensionUI(ctx_, "ext.a")->has_value());
  EXPECT_TRUE(Is(store_->PutExtensionUI(ctx_, " ", "x"), ErrExtIDRequired));
  ASSERT_FALSE(store_->PutExtensionUI(ctx_, "ext.a", "export default 1"));
  // Writing an empty script is not a delete: the getter must answer a present, empty string.
  ASSERT_FALSE(store_->PutExtensionUI(ctx_, "ext.a", ""));
  Result<std::optional<std::string>> ui = store_->GetExtensionUI(ctx_, "ext.a");
  ASSERT_TRUE(ui.ok() && ui->has_value());
  EXPECT_EQ(**ui, "");
  ASSERT_FALSE(store_->DeleteExtensionUI(ctx_, "ext.a"));
  EXPECT_FALSE(store_->GetExtensionUI(ctx_, "ext.a")->has_value());
}

TEST_F(ExtensionStoreTest, NavigationItemsKeepTheirPlacesAndAreReplacedWhole) {
  // The blank id is dropped but still uses up its index, and the Position passed in is ignored:
  // "home" gets 0 despite its 9, and "nodes" gets 2, not 1.
  std::vector<NavContribution> items = {{"", "home", "Home", "", "", "", "", "", 9},
                                        {"", "  ", "Blank", "", "", "", "", "", 0},
                                        {"", " nodes ", "Nodes", "icon", "node", "page", "node.power", "provider", 0}};
  ASSERT_FALSE(store_->SetExtensionNav(ctx_, "ext.a", items));
  ASSERT_FALSE(store_->SetExtensionNav(ctx_, "ext.b", {Nav("x", "X")}));
  std::vector<NavContribution> all = store_->ListAllNav(ctx_).value_or({});
  std::map<std::string, NavContribution> by_id;
  for (const NavContribution& n : all) by_id[n.ExtID + "/" + n.NavID] = n;
  ASSERT_EQ(by_id.size(), 3u);
  EXPECT_EQ(by_id["ext.a/home"].Position, 0);
  EXPECT_EQ(by_id["ext.a/nodes"].Position, 2);
  EXPECT_EQ(json::Encode(by_id["ext.a/nodes"]),
            R"({"ext_id":"ext.a","nav_id":"nodes","label":"Nodes","icon":"icon","section":"node","page":"page",)"
            R"("slot":"node.power","when":"provider","position":2})");
  // Empty members and a position of 0 are left out of the JSON.
  EXPECT_EQ(json::Encode(by_id["ext.a/home"]), R"({"ext_id":"ext.a","nav_id":"home","label":"Home"})");

  // An empty list clears this extension's items and leaves the one of ext.b.
  ASSERT_FALSE(store_->SetExtensionNav(ctx_, "ext.a", {}));
  EXPECT_EQ(store_->ListAllNav(ctx_).value_or({}).size(), 1u);
  EXPECT_TRUE(Is(store_->SetExtensionNav(ctx_, "", {}), ErrExtIDRequired));
  // A nav id repeated in the list stops at the repeat.
  EXPECT_TRUE(Is(store_->SetExtensionNav(ctx_, "ext.a", {Nav("d", "1"), Nav("d", "2")}), dovrindb::ErrUniqueViolation));
}

TEST_F(ExtensionStoreTest, APrefixAnotherExtensionServesStopsTheReplacement) {
  ASSERT_FALSE(store_->SetExtensionHTTP(ctx_, "ext.a", {"/legal/", "/old/"}));
  ASSERT_FALSE(store_->SetExtensionHTTP(ctx_, "ext.b", {"/shop/"}));
  // The taken prefix stands between two free ones, so a replacement applied in part would show as
  // a missing old prefix or as an added /new/ or /after/.
  Error err = store_->SetExtensionHTTP(ctx_, "ext.a", {" /new/ ", "", "/shop/", "/after/"});
  EXPECT_TRUE(Is(err, dovrindb::ErrUniqueViolation)) << err.message();
  std::vector<std::string> prefixes;
  for (const HTTPContribution& h : store_->ListExtensionHTTP(ctx_).value_or({})) {
    prefixes.push_back(h.ExtID + " " + h.Prefix);
  }
  std::sort(prefixes.begin(), prefixes.end());
  // Nothing of the replacement is done.
  EXPECT_EQ(prefixes, (std::vector<std::string>{"ext.a /legal/", "ext.a /old/", "ext.b /shop/"}));
  ASSERT_FALSE(store_->DeleteExtensionHTTP(ctx_, "ext.b"));
  EXPECT_EQ(store_->ListExtensionHTTP(ctx_).value_or({}).size(), 2u);
  // With ext.b gone, its prefix is free to take. The two spellings of /shop/ are equal after
  // trimming and count once, so three entries give two rows; a repeated nav id, by contrast, is an
  // error.
  ASSERT_FALSE(store_->SetExtensionHTTP(ctx_, "ext.a", {"/shop/", " /shop/", "/legal/"}));
  EXPECT_EQ(store_->ListExtensionHTTP(ctx_).value_or({}).size(), 2u);
}

}  // namespace
}  // namespace quarnel::marketplace
