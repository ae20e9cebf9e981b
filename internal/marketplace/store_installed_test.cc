/*
 * Drives the extension store against a test database and checks what installs, status changes,
 * uninstalls and shelved bundles leave in the rows and in the event log. A test acts through the
 * store's calls, then reads back through the store or with plain SQL, so both the returned and the
 * stored form are pinned down. Races are staged by letting a second store write from a hook that
 * runs inside the first one's call. The clock moves when a test advances it, which makes
 * timestamps exact.
 */
#include "marketplace/store_test_fixture.h"

namespace quarnel::marketplace {
namespace {

using dovrindb::Lit;

// One secret and one plain parameter, so a single params object shows both treatments side by
// side.
const std::string kSecretManifest = R"({"id":"ext.s","params":[{"key":"api_key","label":"Key","type":"secret"},)"
                                    R"({"key":"region","label":"Region","type":"text"}]})";

class InstalledTest : public ExtensionStoreTest {
 protected:
  // Moves the clock on by 1 ms first, so each install has its own time. The name is built from the
  // version ("Name 2.0.0"), which shows which install wrote a row.
  Error Install(const std::string& id, const std::string& version, const std::string& manifest = "{}",
                const std::string& params = "{}") {
    clock_.Advance(std::chrono::milliseconds(1));
    return store_->InstallExtension(ctx_, id, "Name " + version, version, manifest, params, "alice");
  }
  // A missing row fails the test but still yields an empty record, so the caller's next
  // expectations run instead of dereferencing nothing.
  InstalledExtension Row(const std::string& id) {
    Result<std::optional<InstalledExtension>> r = store_->InstalledByID(ctx_, id);
    EXPECT_TRUE(r.ok() && r->has_value()) << id;
    return r.ok() && r->has_value() ? **r : InstalledExtension{};
  }
  // Reads the column with plain SQL, past the store's opening of secrets, to show the text as it
  // lies in the table.
  std::string StoredParams(const std::string& id) {
    auto v = Column("SELECT params FROM marketplace_installed WHERE ext_id = " + Lit(id));
    return v.empty() ? "" : v[0];
  }
};

TEST_F(InstalledTest, ReinstallsReplaceTheOneRow) {
  ASSERT_FALSE(Install("ext.a", "1.0.0", R"({"v":1})", R"({"x":1})"));
  const int64_t first = clock_.NowMillis();
  // Disabled in between, so that "installed" further down proves that a reinstall resets the
  // status.
  ASSERT_FALSE(store_->SetExtensionStatus(ctx_, "ext.a", "disabled", "alice"));
  ASSERT_FALSE(Install("ext.a", "2.0.0", R"({"v":2})", R"({"x":2})"));
  EXPECT_EQ(Count("SELECT count(*) FROM marketplace_installed"), 1);
  // The padded id still finds the row, because the lookup trims it.
  InstalledExtension row = Row("  ext.a ");
  EXPECT_EQ(row.ExtID, "ext.a");
  EXPECT_EQ(row.Name, "Name 2.0.0");
  EXPECT_EQ(row.Version, "2.0.0");
  EXPECT_EQ(row.Manifest, R"({"v":2})");
  EXPECT_EQ(row.Params, R"({"x":2})");
  EXPECT_EQ(row.Status, "installed");
  // The install time survives the reinstall while the update time moves on. The two differ by the
  // 1 ms that Install adds.
  EXPECT_EQ(row.InstalledAt, first);
  EXPECT_EQ(row.UpdatedAt, clock_.NowMillis());
  EXPECT_EQ(EventData("extension.installed"),
            std::vector<std::string>{R"({"ext_id":"ext.a","name":"Name 1.0.0","version":"1.0.0"})"});
  EXPECT_EQ(EventData("extension.updated"),
            std::vector<std::string>{R"({"ext_id":"ext.a","name":"Name 2.0.0","version":"2.0.0"})"});
  // A blank id trims to nothing and is refused.
  EXPECT_TRUE(Is(store_->InstallExtension(ctx_, " ", "n", "1", "{}", "{}", "alice"), ErrExtIDRequired));
}

TEST_F(InstalledTest, StatusChangesAndUninstalls) {
  struct Case {
    std::string id, status;
    std::string error;  // empty: succeeds
  };
  ASSERT_FALSE(Install("ext.a", "1"));
  // The cases run in order against the same row. A status must match exactly, so "Installed" is as
  // bad as "enabled", and a valid status for an unknown id gives a different error.
  for (const Case& c : std::vector<Case>{{"ext.a", "disabled", ""},
                                         {"ext.a", "disabled", ""},
                                         {"ext.a", "enabled", "store: bad extension status \"enabled\""},
                                         {"ext.a", "Installed", "store: bad extension status \"Installed\""},
                                         {"ext.none", "installed", "store: extension not installed"},
                                         {"ext.a", "installed", ""}}) {
    clock_.Advance(std::chrono::microseconds(1));  // a key of its own for each event
    Error err = store_->SetExtensionStatus(ctx_, c.id, c.status, "alice");
    EXPECT_EQ(err.ok() ? "" : err.message(), c.error) << c.status;
  }
  EXPECT_TRUE(Is(store_->SetExtensionStatus(ctx_, "ext.none", "installed", "a"), ErrExtensionNotInstalled));
  // Three of the six cases succeed: disabled, disabled again, installed.
  EXPECT_EQ(Events("extension.status_changed"), 3);  // the same status again writes all the same

  ASSERT_FALSE(store_->ExtDataPut(ctx_, "ext.a", "k", "1"));
  ASSERT_FALSE(store_->ExtSecretPut(ctx_, "ext.a", "s", "2"));
  ASSERT_FALSE(store_->UninstallExtension(ctx_, "ext.a", "alice"));
  // Removing what is already gone succeeds but logs nothing, so the event count below stays at 1.
  ASSERT_FALSE(store_->UninstallExtension(ctx_, "ext.a", "alice"));
  EXPECT_EQ(Events("extension.uninstalled"), 1);
  EXPECT_FALSE(store_->InstalledByID(ctx_, "ext.a")->has_value());
  // What the extension keeps outlives it.
  EXPECT_EQ(store_->ExtDataList(ctx_, "ext.a", "").value_or({}).size(), 1u);
  EXPECT_EQ(store_->ExtSecretNames(ctx_, "ext.a").value_or({}), std::vector<std::string>{"s"});
}

TEST_F(InstalledTest, OfTwoFirstInstallsAtOnceOneLosesTheRace) {
  ExtensionStore winner(*st_);
  // The hook runs inside the outer install and commits version 2 for the same id, so the outer
  // first insert finds the place taken.
  ExtensionStore racing(*st_, {.install_race_hook =
                                   [&] {
                                     ASSERT_FALSE(winner.InstallExtension(ctx_, "ext.r", "R", "2", "{}", "{}", "bob"));
                                   },
                               .claim_race_hook = nullptr});
  Error err = racing.InstallExtension(ctx_, "ext.r", "R", "1", "{}", "{}", "alice");
  EXPECT_TRUE(Is(err, ErrInstallRace)) << err.message();
  EXPECT_EQ(err.message(), "store: release write lost a concurrent race");
  EXPECT_EQ(Column("SELECT version FROM marketplace_installed WHERE ext_id = 'ext.r'"), std::vector<std::string>{"2"});
  // The loser's event is dropped along with its row; the one event is the winner's.
  EXPECT_EQ(Events("extension.installed"), 1);

  // A status change racing a reinstall loses the same way.
  ExtensionStore late(
      *st_, {.install_race_hook = [&] { ASSERT_FALSE(winner.SetExtensionStatus(ctx_, "ext.r", "disabled", "bob")); },
             .claim_race_hook = nullptr});
  // The row exists by now, so this install is an update, refused because the row changed under it.
  EXPECT_TRUE(Is(late.InstallExtension(ctx_, "ext.r", "R", "3", "{}", "{}", "alice"), ErrInstallRace));
}

TEST_F(InstalledTest, OfTwoFirstModuleWritesAtOnceOneLosesTheRace) {
  std::function<void(std::string_view)> hook;
  // The store holds the hook's address, so the function can be assigned later, once the racing
  // store stands.
  std::unique_ptr<store::Store> hooked = HookedStore(&hook);
  ExtensionStore racing(*hooked);
  bool raced = false;
  // The other install stores its module between this one's read and write.
  hook = [&](std::string_view text) {
    // Other statements pass through, and the flag lets just the first module insert set off the
    // rival write.
    if (raced || text.find("INSERT INTO extension_wasm") == std::string_view::npos) return;
    raced = true;
    ASSERT_FALSE(store_->PutExtensionWASM(ctx_, "ext.w", "module-2", "d2", "s2"));
  };
  Error err = racing.PutExtensionWASM(ctx_, "ext.w", "module-1", "d1", "s1");
  // Tells a hook that never matched its statement from a race that was handled wrongly.
  ASSERT_TRUE(raced);
  EXPECT_TRUE(Is(err, ErrInstallRace)) << err.message();
  EXPECT_EQ(Column("SELECT digest FROM extension_wasm WHERE ext_id = 'ext.w'"), std::vector<std::string>{"d2"});
}

TEST_F(InstalledTest, SecretParametersAreSealedOpenedAndKept) {
  ASSERT_FALSE(Install("ext.s", "1", kSecretManifest, R"({"api_key":"sk-live-1","region":"eu"})"));
  const std::string stored = StoredParams("ext.s");
  // The secret must not appear in the stored text, while the plain parameter beside it stays
  // readable.
  EXPECT_EQ(stored.find("sk-live-1"), std::string::npos);
  EXPECT_NE(stored.find(R"("region":"eu")"), std::string::npos);
  EXPECT_EQ(Row("ext.s").Params, R"({"api_key":"sk-live-1","region":"eu"})");
  // Redaction removes the secret's key altogether instead of masking its value.
  EXPECT_EQ(redactSecretParams(Row("ext.s")).Params, R"({"region":"eu"})");
  std::vector<InstalledExtension> all = store_->ListInstalled(ctx_).value_or({});
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(redactSecretParams(all[0]).Params.find("sk-live"), std::string::npos);

  struct Case {
    std::string name, params, want;
  };
  // Each case starts from what the one before left. A secret left out is appended and an empty one
  // is filled in place, hence the differing key order. Plain parameters are not carried over:
  // after "replaced" the region is gone, so "{}" brings back just the second secret.
  for (const Case& c : std::vector<Case>{
           {"left out", R"({"region":"us"})", R"({"region":"us","api_key":"sk-live-1"})"},
           {"left empty", R"({"api_key":"","region":"us"})", R"({"api_key":"sk-live-1","region":"us"})"},
           {"replaced", R"({"api_key":"sk-live-2"})", R"({"api_key":"sk-live-2"})"},
           {"no parameters", "{}", R"({"api_key":"sk-live-2"})"},
       }) {
    ASSERT_FALSE(Install("ext.s", "2", kSecretManifest, c.params)) << c.name;
    EXPECT_EQ(Row("ext.s").Params, c.want) << c.name;
  }

  // Another key cannot open them; without a key they are neither read nor written.
  sealed::Key other = sealed::Key::FromBytes(std::string(32, '\x12'));
  // The same rows are now read with a different 32-byte key.
  ReopenStore(&other);
  ExtensionStore foreign(*st_);
  EXPECT_TRUE(Is(foreign.InstalledByID(ctx_, "ext.s").error(), sealed::ErrUnseal));
  ReopenStore(nullptr);
  ExtensionStore unsealed(*st_);
  EXPECT_TRUE(Is(unsealed.ListInstalled(ctx_).error(), ErrSecretsSealed));
  // Without a key, a new install carrying a secret value is refused too.
  EXPECT_TRUE(Is(unsealed.InstallExtension(ctx_, "ext.t", "T", "1", kSecretManifest, R"({"api_key":"x"})", "a"),
                 ErrSecretsSealed));
}

TEST_F(InstalledTest, TheShelfKeepsOneRowPerVersionAndServesNoSecrets) {
  const std::string bundle =
      R"({"manifest":)" + kSecretManifest +
      R"(,"wasm_b64":"AA==","signature":"s","params":{"api_key":"publisher-key","region":"eu"}})";
  ASSERT_FALSE(store_->PutMarketBundle(ctx_, "ext.s", "1.0.0", "sha256:a", "{}", "alice"));
  clock_.Advance(std::chrono::milliseconds(1));
  // Same extension and version as before, so this replaces the row: the new digest and the later
  // time are what remain.
  ASSERT_FALSE(store_->PutMarketBundle(ctx_, "ext.s", "1.0.0", "sha256:b", bundle, "alice"));
  ASSERT_FALSE(store_->PutMarketBundle(ctx_, "ext.s", "1.1.0", "sha256:c", "{}", "alice"));
  EXPECT_EQ(Count("SELECT count(*) FROM market_bundles"), 2);
  EXPECT_EQ(Column("SELECT digest FROM market_bundles WHERE version = '1.0.0'"), std::vector<std::string>{"sha256:b"});
  EXPECT_EQ(Count("SELECT created FROM market_bundles WHERE version = '1.0.0'"), clock_.NowMillis());
  // Three puts log three events, though they leave two rows.
  EXPECT_EQ(Events("market.bundle_stored"), 3);
  // Index 1 is the second put; its byte count is that of the bundle as uploaded.
  EXPECT_EQ(EventData("market.bundle_stored")[1],
            R"({"bytes":)" + std::to_string(bundle.size()) + R"(,"digest":"sha256:b","version":"1.0.0"})");

  // This read returns the upload whole, publisher's secret included; the public read below strips
  // it.
  EXPECT_EQ(store_->GetMarketBundle(ctx_, "ext.s", "1.0.0")->value_or(""), bundle);
  EXPECT_FALSE(store_->GetMarketBundle(ctx_, "ext.s", "9")->has_value());
  std::string shown = store_->PublicMarketBundle(ctx_, "ext.s", "1.0.0")->value_or("");
  EXPECT_EQ(shown.find("publisher-key"), std::string::npos);
  EXPECT_NE(shown.find(kSecretManifest), std::string::npos);
  EXPECT_NE(shown.find(R"("params":{"region":"eu"})"), std::string::npos);
  // Without a secret value the public text is the uploaded one, byte for
  // byte.
  const std::string plain = R"({ "manifest":)" + kSecretManifest + R"(, "wasm_b64":"AA==","params":{"region":"eu"} })";
  ASSERT_FALSE(store_->PutMarketBundle(ctx_, "ext.s", "1.2.0", "sha256:d", plain, "alice"));
  EXPECT_EQ(store_->PublicMarketBundle(ctx_, "ext.s", "1.2.0")->value_or(""), plain);
  // A row kept before the public text was stored beside it is stripped as
  // it is read.
  ASSERT_FALSE(conn().Exec(ctx_,
                           "INSERT INTO market_bundles (ext_id, version, digest, bundle, created) VALUES "
                           "('ext.s', '0.9.0', 'sha256:e', " +
                               Lit(bundle) + ", 1)"));
  std::string legacy = store_->PublicMarketBundle(ctx_, "ext.s", "0.9.0")->value_or("");
  EXPECT_EQ(legacy.find("publisher-key"), std::string::npos);
  EXPECT_NE(legacy.find(R"("params":{"region":"eu"})"), std::string::npos);
  // The row inserted by plain SQL is listed with the others.
  EXPECT_EQ(store_->MarketBundleVersions(ctx_).value_or({}),
            (std::set<std::string>{"ext.s@0.9.0", "ext.s@1.0.0", "ext.s@1.1.0", "ext.s@1.2.0"}));
}

}  // namespace
}  // namespace quarnel::marketplace
