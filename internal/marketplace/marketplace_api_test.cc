/*
 * Drives the marketplace through real HTTP: a fixture builds the store, extension host, broker and
 * console frame over a test database, serves them, and logs in an admin and a viewer. Tests sign
 * bundles with the development release key, post them, then compare the reply with the rows left
 * in the tables and, in some, with what the host still runs. Time comes from a fake clock that
 * requests and tests move, so cache ages are exact. Races are forced by hooks inside the store
 * which hold one install until another has reached the same point. A second fixture adds a
 * publisher extension with scripted answers and a small upstream server for the catalogue tests.
 */
#include "marketplace/marketplace_api.h"
#include "marketplace/ui_api.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <functional>
#include <future>
#include <mutex>
#include <set>
#include <thread>

#include "auth/password.h"
#include "dovrin-db-clients/literal.h"
#include "base/encoding.h"
#include "base/openssl.h"
#include "exthost/installed_grants.h"
#include "http/mux.h"
#include "http/testing_server.h"
#include "panel/frame.h"
#include "panel/sessions.h"
#include "panel/signin.h"
#include "panel/testing_console.h"
#include "testing/bundles.h"
#include "testing/engine_db.h"
#include "users/store.h"

namespace quarnel::marketplace {
namespace {

using panel::testing::Reply;

// A manifest of the test extension outside the platform category, so that
// it may be uninstalled; `more` as in testing::TestManifest.
std::string EmailManifest(std::string_view id, std::string_view version, std::string_view more = "") {
  // The object is left open here so that further members can be spliced in before the closing
  // brace. With more = "slug":"core" the text ends in "category":"email","slug":"core"}.
  std::string m = Format(R"({"id":%q,"name":"Mail %s","version":%q,"publisher":"tests","category":"email")", id, id,
                         version);
  // The comma is written only when something follows it; a trailing comma would make the manifest
  // invalid JSON.
  if (!more.empty()) m += "," + std::string(more);
  return m + "}";
}

// The console with the API under test behind a running server. Tests reach it by HTTP through
// call() and install(), and go to store_, host_ or SQL directly when they need to prepare a state
// or inspect what a request left.
class MarketplaceAPITest : public quarnel::testing::EngineDbTest {
 protected:
  // Builds from the bottom up, since each layer borrows the one before: keys, store, host, broker,
  // API, console frame, server. The users and sessions come last because logging in already needs
  // the running server.
  void SetUp() override {
    EngineDbTest::SetUp();
    // A fatal failure in the base SetUp only returns from that function, so it has to be asked for
    // here before the database is used.
    if (HasFatalFailure()) return;
    Result<trust::Signer> key = quarnel::testing::DevReleaseKey();
    // GTEST_SKIP returns from this function at once and leaves the members below null. TearDown
    // and derived fixtures must expect that.
    if (!key.ok()) GTEST_SKIP() << "the build embeds a release key of its own";
    key_ = std::make_unique<trust::Signer>(std::move(*key));
    Result<trust::Verifier> release = trust::Verifier::FromBase64(key_->PublicBase64());
    ASSERT_TRUE(release.ok());
    release_ = std::make_unique<trust::Verifier>(*release);
    module_ = quarnel::testing::TestExtModule();
    ASSERT_FALSE(module_.empty());

    // The store gets the fake clock and the address of sealing_, so both must outlive it; they are
    // declared above st_ for that.
    st_ = OpenStore(4, store::Store::Options{clock_, &sealing_});
    ASSERT_NE(st_, nullptr);
    ExtensionStoreOptions hooks{.install_race_hook = [this] { Rendezvous(); },
                                .claim_race_hook = [this] {
                                  // The callback is taken out of on_claim_ before it runs. It may
                                  // itself install a bundle and so come back into this hook; if it
                                  // were still set, it would call itself again without end.
                                  if (on_claim_) std::exchange(on_claim_, nullptr)();
                                  Rendezvous();
                                }};
    store_ = std::make_unique<ExtensionStore>(*st_, std::move(hooks));
    Result<std::unique_ptr<exthost::Host>> host = exthost::Host::New(ctx_);
    ASSERT_TRUE(host.ok()) << host.error().message();
    host_ = std::move(*host);
    grants_ = std::make_unique<exthost::StoreGrants>(*st_);
    broker_ = std::make_unique<exthost::Broker>(*store_, *grants_, smtp_);
    api_ = std::make_unique<MarketplaceAPI>(*store_, options(host_.get()));

    // Sessions and sign-in run on the system clock, not on clock_, so a test that moves the fake
    // time by minutes does not age its own logins.
    sessions_ = std::make_unique<panel::Sessions>(*st_, "test session key", true, SystemTime());
    frame_ = std::make_unique<panel::Frame>(*sessions_, nullptr);
    signin_ = std::make_unique<panel::SignInAPI>(*st_, *sessions_, SystemTime(), panel::SignInConfig{"1", nullptr, {}});
    ASSERT_TRUE(frame_->Install(*signin_).ok());
    ASSERT_TRUE(frame_->Install(*api_).ok());
    ui_api_ = std::make_unique<ExtensionUIAPI>(*store_);
    ASSERT_TRUE(frame_->Install(*ui_api_).ok());
    // The routes of the three groups enter mux_ here, after the installs into the frame and before
    // the server takes the mux as its handler.
    ASSERT_TRUE(frame_->Register(mux_).ok());
    http::ServerOptions opts;
    opts.handler = mux_.AsHandler();
    server_ = std::make_unique<http::testing::RunningServer>(opts);
    console_ = std::make_unique<panel::testing::ConsoleClient>(server_->url());
    // The accounts are written straight into the user store, all with one password. Only admin and
    // viewer are logged in below; their session cookies are what tests pass to choose a role.
    for (const char* role : {"admin", "operator", "viewer"}) {
      Result<std::string> hash = auth::HashPassword("password-1");
      ASSERT_TRUE(hash.ok());
      ASSERT_TRUE(users::UserStore(*st_).CreateUser(ctx_, role, "", "", role, *hash, "test").ok());
    }
    admin_ = console_->Login("admin", "password-1");
    viewer_ = console_->Login("viewer", "password-1");
  }
  // The server stops first so that no request is still using the host when it closes. host_ is
  // null when SetUp skipped or failed early, because TearDown runs in that case too.
  void TearDown() override {
    server_.reset();
    if (host_) host_->Close();
    EngineDbTest::TearDown();
  }

  // Options for an API over the given host; null builds one without an extension host. The lambdas
  // read mothership_ and on_host_call_ at the time of each call, so a test can change either after
  // the API has been built.
  MarketplaceOptions options(exthost::Host* host) {
    return MarketplaceOptions{.engine_version = "0.3.154",
                              .release = release_.get(),
                              .host = host,
                              .broker_for = [this](const std::string& id) -> wasm::HostCall {
                                wasm::HostCall inner = broker_->brokerFor(id);
                                // Wraps the real broker: the test's observer sees the call first,
                                // then the call goes on unchanged. An observer that blocks
                                // therefore holds the extension in the middle of its verb.
                                return [this, id, inner](const Context& ctx, std::string_view ns, std::string_view op,
                                                         std::string_view payload) {
                                  if (on_host_call_) on_host_call_(id, op, payload);
                                  return inner(ctx, ns, op, payload);
                                };
                              },
                              .mothership = [this] { return mothership_; },
                              .time = &clock_,
                              .prefixes_changed = nullptr};
  }

  // What the test extension answers to verb.
  void Answer(const std::string& id, const std::string& verb, const std::string& json) {
    // The test module looks its answer up in its own extension data, under "reply:" and the verb.
    // An Error is true when it holds a failure, so ASSERT_FALSE here demands success.
    ASSERT_FALSE(store_->ExtDataPut(ctx_, id, "reply:" + verb, json));
  }

  // Signs the manifest together with the fixture's one module, so bundles differ only in manifest,
  // script and parameters. A signing failure is recorded without stopping the test, and the empty
  // bundle returned then makes the following request fail visibly.
  Bundle Signed(std::string_view manifest, std::string_view ui = "", std::string_view params = "") {
    Result<Bundle> b = quarnel::testing::SignedBundle(*key_, {manifest, module_, ui, params});
    EXPECT_TRUE(b.ok()) << b.error().message();
    return b.ok() ? *b : Bundle{};
  }
  // An empty cookie means the admin, not an anonymous caller. To come without a session, pass text
  // that is no session, as the public catalogue tests do with "none".
  Reply call(const std::string& method, const std::string& path, const std::string& body = "",
             const std::string& cookie = "") {
    // Each request comes at least 1 ms after the one before, so successive writes carry different
    // times. Tests that count cache ages have to add this millisecond.
    clock_.Advance(std::chrono::milliseconds(1));
    return console_->Call(method, path, cookie.empty() ? admin_ : cookie, body);
  }
  Reply install(const Bundle& b) { return call("POST", "/api/marketplace/install-bundle", json::Encode(b)); }
  // While racing_, each install waits here, its row read, until another
  // has read it too (bounded, so that a lost overlap fails rather than hangs).
  void Rendezvous() {
    // Both store hooks count into the same race_arrived_, and nothing sets it back. The first
    // arrival sleeps, the second wakes it, and later arrivals find the count at 2 or more and pass
    // straight through.
    std::unique_lock lock(race_mu_);
    if (!racing_) return;
    ++race_arrived_;
    race_cv_.notify_all();
    race_cv_.wait_for(lock, std::chrono::seconds(30), [this] { return race_arrived_ >= 2; });
  }
  // The table name is pasted in as it stands and must be a literal of the test; only the id is
  // quoted.
  int64_t Rows(const std::string& table, const std::string& id) {
    return Count("SELECT count(*) FROM " + table + " WHERE ext_id = " + dovrindb::Lit(id));
  }

  // Time as the store and the API see it. It stands still unless call() or a test advances it.
  FakeTimeSource clock_{1'700'000'123'000};
  sealed::Key sealing_ = sealed::Key::FromBytes(std::string(32, '\x21'));
  std::unique_ptr<trust::Signer> key_;
  std::unique_ptr<trust::Verifier> release_;
  std::string module_;
  // Declared before store_, grants_, sessions_ and signin_, which are built over it: members are
  // destroyed in reverse order, so the store goes after its borrowers.
  std::unique_ptr<store::Store> st_;
  std::unique_ptr<ExtensionStore> store_;
  std::unique_ptr<exthost::Host> host_;
  std::unique_ptr<exthost::StoreGrants> grants_;
  smtpclient::Client smtp_;
  std::unique_ptr<exthost::Broker> broker_;
  std::unique_ptr<MarketplaceAPI> api_;
  std::unique_ptr<ExtensionUIAPI> ui_api_;
  std::unique_ptr<panel::Sessions> sessions_;
  std::unique_ptr<panel::Frame> frame_;
  std::unique_ptr<panel::SignInAPI> signin_;
  http::Mux mux_;
  std::unique_ptr<http::testing::RunningServer> server_;
  std::unique_ptr<panel::testing::ConsoleClient> console_;
  std::string admin_, viewer_;
  std::string mothership_;  // "": no upstream
  // Set before the calls it watches: sees each host call of every broker.
  std::function<void(const std::string& ext_id, std::string_view op, std::string_view payload)> on_host_call_;
  // Runs once, in the next claim of prefixes before it is written.
  std::function<void()> on_claim_;
  std::mutex race_mu_;
  std::condition_variable race_cv_;
  bool racing_ = false;    // guarded by race_mu_
  int race_arrived_ = 0;   // guarded by race_mu_
};

// Each case spoils one thing and is installed in turn. As a refused bundle must leave no row, the
// cases share one starting state and need no clean-up between them; a leftover is reported under
// the name of the case that caused it.
TEST_F(MarketplaceAPITest, EachRefusalLeavesNothingNew) {
  // Another extension holds "/taken/"; a resource of ext.r is registered
  // with the default scope.
  ASSERT_EQ(install(Signed(EmailManifest("ext.other", "1.0.0", R"("public_http":[{"prefix":"/taken/"}])"))).status,
            200);
  ASSERT_EQ(install(Signed(EmailManifest("ext.r", "1.0.0", R"("resources":[{"key":"disk"}])"))).status, 200);
  // A genuine key that is not the release key. Its signatures are well formed, so a refusal shows
  // that the key is compared and not merely the shape of the signature.
  Result<trust::Signer> stranger = trust::Signer::Generate();
  ASSERT_TRUE(stranger.ok());

  const std::string good = EmailManifest("ext.new", "1.0.0");
  // Signs a correct bundle first and changes it afterwards, so the signatures still cover the old
  // contents. Without the change the bundle would be accepted, which ties each refusal to that
  // change.
  auto with = [&](std::string manifest, auto&& change) {
    Bundle b = Signed(manifest);
    change(b);
    return b;
  };
  // The good bundle with a UI script under this signature.
  auto with_ui = [&](const std::string& signature) {
    // The script text is fixed, and the UI cases sign this same text; they differ only in the key,
    // the extension id or the version that the signature covers.
    return with(good, [&](Bundle& b) {
      b.ui_js_b64 = Base64Encode("export default 1");
      b.ui_signature = signature;
    });
  };
  // An empty error means that only the "compile: " prefix is checked, since the rest of that
  // message comes from the module compiler.
  struct Case {
    std::string name;
    Bundle bundle;
    int status;
    std::string error;
  };
  const std::string garbage = "not a module";
  // The garbage is signed with the release key, so it passes the signature checks and is refused
  // only when it is compiled.
  Bundle compile_fails = *quarnel::testing::SignedBundle(*key_, {good, garbage, "", ""});
  // Some cases pin the order of checks or a detail. The unknown category also carries a bad
  // signature, yet answers 400 and not 403. Preflight reports both reasons in one reply: 0.3.154
  // is above the bound 0.3.100, and ext.none is absent. The prefix " /taken/ " is reported as
  // "/taken/", so blanks are trimmed before prefixes are compared.
  const std::vector<Case> cases = {
      {"no manifest", with(good, [](Bundle& b) { b.manifest = {}; }), 400, "manifest needs id and version"},
      {"no version", Signed(R"({"id":"ext.new","category":"email"})"), 400, "manifest needs id and version"},
      {"an id that is no path segment", Signed(EmailManifest("../x", "1")), 400,
       "manifest id must be 1\u2013128 letters, digits, '.', '_' or '-'"},
      {"category Email, before the signature",
       with(R"({"id":"ext.new","version":"1","category":"Email"})", [](Bundle& b) { b.signature = "bad"; }), 400,
       "manifest category must be one of the engine taxonomy: platform, compute, networking, storage, monitoring, "
       "security, email"},
      {"module not base64", with(good, [](Bundle& b) { b.wasm_b64 = "!!"; }), 400, "wasm_b64 is not valid base64"},
      {"module signed by another key", with(good, [&](Bundle& b) { b.signature = *stranger->Sign(module_); }), 403,
       "trust: bundle signature does not verify against the release key"},
      {"no manifest signature", with(good, [](Bundle& b) { b.manifest_signature.clear(); }), 403,
       "manifest: trust: bundle signature does not verify against the release key"},
      {"a manifest signed for another module",
       with(good, [&](Bundle& b) { b.manifest_signature = *key_->SignManifest(good, trust::DigestText("other")); }),
       403, "manifest: trust: bundle signature does not verify against the release key"},
      {"preflight", Signed(EmailManifest("ext.new", "1", R"("max_engine":"0.3.100","depends":[{"id":"ext.none"}])")),
       409,
       "cannot install: needs engine \u2264 0.3.100 (this engine is 0.3.154); depends on \"ext.none\", which is not "
       "installed"},
      {"compile error", compile_fails, 400, ""},
      {"UI script not base64", with(good, [](Bundle& b) { b.ui_js_b64 = "%%"; }), 400, "ui_js_b64 is not valid base64"},
      {"UI script signed by another key", with_ui(*stranger->SignUI("export default 1", "ext.new", "1.0.0")), 403,
       "ui bundle: trust: bundle signature does not verify against the release key"},
      {"UI script signed for another extension", with_ui(*key_->SignUI("export default 1", "ext.other", "1.0.0")), 403,
       "ui bundle: trust: bundle signature does not verify against the release key"},
      {"UI script signed for another version", with_ui(*key_->SignUI("export default 1", "ext.new", "0.9.0")), 403,
       "ui bundle: trust: bundle signature does not verify against the release key"},
      {"UI script signed alone", with_ui(*key_->Sign("export default 1")), 403,
       "ui bundle: trust: bundle signature does not verify against the release key"},
      {"a resource another extension registered with another scope",
       Signed(EmailManifest("ext.new", "1", R"("slug":"ext.r","resources":[{"key":"disk","scope":"node"}])")), 409,
       "store: resource scope conflicts with the registered SKU: ext.r.disk is \"subscription\", manifest declares "
       "\"node\""},
      {"a core resource", Signed(EmailManifest("ext.new", "1", R"("slug":"core","resources":[{"key":"plenths"}])")),
       409, "store: a core resource belongs to the engine, not to an extension (core.plenths)"},
      {"a prefix under /api/", Signed(EmailManifest("ext.new", "1", R"("public_http":[{"prefix":"/api/x/"}])")), 400,
       "public_http: prefix \"/api/x/\" would shadow the console's own /api/ surface"},
      {"a prefix without its final /", Signed(EmailManifest("ext.new", "1", R"("public_http":[{"prefix":"/x"}])")), 400,
       "public_http: prefix \"/x\" must start and end with / (e.g. /legal/)"},
      {"a prefix another extension serves",
       Signed(EmailManifest("ext.new", "1", R"("public_http":[{"prefix":" /taken/ "}])")), 409,
       "public_http: prefix \"/taken/\" is served by another extension"},
  };
  for (const Case& c : cases) {
    Reply r = install(c.bundle);
    EXPECT_EQ(r.status, c.status) << c.name;
    if (!c.error.empty()) {
      EXPECT_EQ(r.body.value("error", ""), c.error) << c.name;
    } else {
      EXPECT_EQ(r.body.value("error", "").rfind("compile: ", 0), 0u) << r.body;
    }
    // Asked after each case and not once at the end. Several refusals, such as the resource and
    // prefix conflicts, come from claims made late in the installation, where an earlier write
    // could have been left behind.
    for (const char* table : {"marketplace_installed", "extension_wasm", "extension_ui", "extension_http"}) {
      EXPECT_EQ(Rows(table, "ext.new"), 0) << c.name << " " << table;
    }
  }
  // The host runs no module for the id either.
  EXPECT_EQ(call("POST", "/api/marketplace/installed/ext.new/invoke", R"({"verb":"echo"})").status, 502);
}

TEST_F(MarketplaceAPITest, ARefusedReinstallLeavesTheExtensionAsItWas) {
  // Two different modules: the second carries one more custom section.
  const std::string other_module = module_ + std::string("\x00\x06\x04note\x01", 8);
  // The appended bytes form one WebAssembly custom section: id 0, size 6, then a name of length 4,
  // "note", and one byte of content (1 + 4 + 1 = 6). The module stays valid but its digest
  // changes. The length 8 is given because the text begins with a zero byte.
  ASSERT_NE(trust::DigestText(other_module), trust::DigestText(module_));
  ASSERT_EQ(install(Signed(EmailManifest("ext.r", "1.0.0", R"("resources":[{"key":"disk"}])"), "ui one")).status, 200);
  // Folds the module's digest and signature, the UI script, the revision and the encoded install
  // row into one string, so a single comparison notices a change in any of them.
  auto stored = [&] {
    Result<std::optional<ExtensionModule>> wasm = store_->ExtensionWASMByID(ctx_, "ext.r");
    Result<std::optional<std::string>> ui = store_->GetExtensionUI(ctx_, "ext.r");
    Result<std::optional<InstalledExtension>> row = store_->InstalledByID(ctx_, "ext.r");
    EXPECT_TRUE(wasm.ok() && *wasm && ui.ok() && *ui && row.ok() && *row);
    if (!wasm.ok() || !*wasm || !ui.ok() || !*ui || !row.ok() || !*row) return std::string();
    return trust::DigestText((*wasm)->WASM) + " " + (*wasm)->Digest + " " + (*wasm)->Signature + " " +
           trust::DigestText(**ui) + " " + std::to_string((*row)->Rev) + " " + json::Encode(**row);
  };
  const std::string before = stored();
  // stored() returns "" when something is missing, and two empty strings would compare equal.
  // Finding the module's digest in the first snapshot proves that it is a real one.
  ASSERT_NE(before.find(trust::DigestText(module_)), std::string::npos);

  // Two refusals that come from the resource claim. Version 1.0.0 registered ext.r.disk with the
  // default scope, so "node" now conflicts with the extension's own earlier entry; the other
  // manifest reaches for a core resource.
  for (const std::string more :
       {R"("resources":[{"key":"disk","scope":"node"}])", R"("slug":"core","resources":[{"key":"nodes"}])"}) {
    // Version, module and script all differ from the installed ones, so a write made before the
    // refusal would show in the snapshot whichever part it touched.
    Result<Bundle> v2 =
        quarnel::testing::SignedBundle(*key_, {EmailManifest("ext.r", "2.0.0", more), other_module, "ui two", ""});
    ASSERT_TRUE(v2.ok());
    Reply refused = install(*v2);
    EXPECT_EQ(refused.status, 409) << more << " " << refused.body;
    EXPECT_EQ(stored(), before) << more;
  }
}

TEST_F(MarketplaceAPITest, InstallCallReinstallAndUninstall) {
  const std::string manifest = EmailManifest(
      "ext.mail", "1.0.0",
      R"("ui":{"nav":[{"id":"main","label":"Mail"}]},"public_http":[{"prefix":"/legal/"}],)"
      R"("params":[{"key":"api_key","label":"Key","type":"secret"}])");
  Reply r = install(Signed(manifest, "export default 1", R"({"api_key":"sk-secret","region":"eu"})"));
  ASSERT_EQ(r.status, 200) << r.body;
  // The counts are those of the manifest, one navigation item and one prefix, and bytes is the
  // size of the decoded module rather than of its base64 text.
  EXPECT_EQ(r.body, nlohmann::json({{"ok", true},
                                    {"ext_id", "ext.mail"},
                                    {"bytes", module_.size()},
                                    {"nav", 1},
                                    {"public_http", 1}}));
  EXPECT_EQ(Rows("extension_ui", "ext.mail"), 1);
  EXPECT_EQ(Rows("extension_nav", "ext.mail"), 1);
  EXPECT_EQ(Column("SELECT prefix FROM extension_http WHERE ext_id = 'ext.mail'"), std::vector<std::string>{"/legal/"});
  EXPECT_EQ(Column("SELECT digest FROM extension_wasm WHERE ext_id = 'ext.mail'"),
            std::vector<std::string>{trust::DigestText(module_)});

  // The installed list hides the secret parameter; the contract list finds
  // only enabled extensions.
  Reply listed = call("GET", "/api/marketplace/installed", "", viewer_);
  ASSERT_EQ(listed.status, 200);
  ASSERT_EQ(listed.body["installed"].size(), 1u);
  // params is JSON held in a string, not an object. api_key is dropped because the manifest
  // declares it secret; region is not declared at all and stays.
  EXPECT_EQ(listed.body["installed"][0]["params"], R"({"region":"eu"})");
  // The whole reply is searched, since the value could also slip out through another field than
  // params.
  EXPECT_EQ(listed.body.dump().find("sk-secret"), std::string::npos);
  EXPECT_FALSE(listed.body["installed"][0].contains("ID"));

  Reply echo = call("POST", "/api/marketplace/installed/ext.mail/invoke", R"({"verb":"echo","payload":{"a":1}})");
  EXPECT_EQ(echo.status, 200);
  EXPECT_EQ(echo.header.Get("Content-Type"), "application/json");
  EXPECT_NE(echo.body.dump().find(R"("a":1)"), std::string::npos) << echo.body;
  EXPECT_EQ(call("POST", "/api/marketplace/installed/ext.none/invoke", R"({"verb":"echo"})").status, 502);
  EXPECT_EQ(call("POST", "/api/marketplace/installed/ext.mail/invoke", R"({"verb":"echo"})", viewer_).status, 403);

  // A re-install without UI, navigation, prefixes or parameters clears the
  // first three, and keeps the secret.
  Reply again = install(Signed(EmailManifest("ext.mail", "1.1.0", R"("params":[{"key":"api_key","type":"secret"}])"),
                               "", "null"));
  ASSERT_EQ(again.status, 200) << again.body;
  for (const char* table : {"extension_ui", "extension_nav", "extension_http"}) {
    EXPECT_EQ(Rows(table, "ext.mail"), 0) << table;
  }
  Result<std::optional<InstalledExtension>> row = store_->InstalledByID(ctx_, "ext.mail");
  ASSERT_TRUE(row.ok() && row->has_value());
  // The "null" parameters of the second bundle replace the stored object, so region is gone.
  // api_key survives because the new manifest still declares it as a secret and nothing new was
  // given for it.
  EXPECT_EQ((*row)->Params, R"({"api_key":"sk-secret"})");

  // Status: unknown ids, bad words, a disabled extension leaves the contract list.
  struct Case {
    std::string id, body;
    int status;
    std::string error;
  };
  // "enabled" is refused by the store, hence 502 and not 400; the word for an active extension is
  // "installed". The last case really disables ext.mail, and the steps below run with it in that
  // state.
  for (const Case& c : std::vector<Case>{
           {"ext.none", R"({"status":"disabled"})", 404, "not installed"},
           {"ext.mail", R"({"status":"enabled"})", 502, "store: bad extension status \"enabled\""},
           {"ext.mail", R"({"status":)", 400, "bad request"},
           {"ext.mail", R"({"status":"disabled"})", 200, ""},
       }) {
    Reply s = call("POST", "/api/marketplace/extension/" + c.id + "/status", c.body);
    EXPECT_EQ(s.status, c.status) << c.body;
    EXPECT_EQ(s.body.value("error", ""), c.error) << c.body;
  }

  // Uninstall: a platform extension stays; an id never installed still
  // loses its leftovers.
  ASSERT_EQ(install(Signed(quarnel::testing::TestManifest("ext.core", "1.0.0"))).status, 200);
  Reply platform = call("POST", "/api/marketplace/uninstall/ext.core");
  EXPECT_EQ(platform.status, 409);
  EXPECT_EQ(platform.body.value("error", ""),
            "platform extensions cannot be uninstalled \u2014 they carry live product state");
  // Writes a navigation row with no installation behind it, the kind of leftover that the next
  // uninstall has to remove.
  ASSERT_FALSE(store_->SetExtensionNav(ctx_, "ext.ghost", {NavContribution{"", "n", "N", "", "", "", "", "", 0}}));
  ASSERT_EQ(call("POST", "/api/marketplace/uninstall/ext.ghost").status, 200);
  EXPECT_EQ(Rows("extension_nav", "ext.ghost"), 0);
  // ext.mail is disabled by now, which does not stand in the way of uninstalling it.
  ASSERT_EQ(call("POST", "/api/marketplace/uninstall/ext.mail").status, 200);
  for (const char* table : {"marketplace_installed", "extension_wasm", "extension_nav"}) {
    EXPECT_EQ(Rows(table, "ext.mail"), 0) << table;
  }
}

TEST_F(MarketplaceAPITest, StartUpCompilesTheEnabledModules) {
  ASSERT_EQ(install(Signed(EmailManifest("ext.on", "1"))).status, 200);
  ASSERT_EQ(install(Signed(EmailManifest("ext.off", "1"))).status, 200);
  ASSERT_FALSE(store_->SetExtensionStatus(ctx_, "ext.off", "disabled", "t"));
  ASSERT_FALSE(store_->InstallExtension(ctx_, "ext.nomodule", "N", "1", EmailManifest("ext.nomodule", "1"), "{}", "t"));

  // The fixture's host already holds both modules from the installs above. Only an empty host, as
  // after a restart, shows what LoadExtensions itself brings in.
  Result<std::unique_ptr<exthost::Host>> fresh = exthost::Host::New(ctx_);
  ASSERT_TRUE(fresh.ok());
  MarketplaceAPI restarted(*store_, options(fresh->get()));
  Result<MarketplaceAPI::Loaded> n = restarted.LoadExtensions(ctx_);
  ASSERT_TRUE(n.ok()) << n.error().message();
  EXPECT_EQ(n->loaded, 1);
  EXPECT_EQ(n->skipped, 1);
  EXPECT_TRUE((*fresh)->Invoke(ctx_, "ext.on", "echo", broker_->brokerFor("ext.on"), "{}").ok());
  EXPECT_FALSE((*fresh)->Invoke(ctx_, "ext.off", "echo", broker_->brokerFor("ext.off"), "{}").ok());
  (*fresh)->Close();

  // Without a host there is nothing to compile for, so the load succeeds and counts neither a
  // loaded nor a skipped row.
  MarketplaceAPI hostless(*store_, options(nullptr));
  Result<MarketplaceAPI::Loaded> none = hostless.LoadExtensions(ctx_);
  ASSERT_TRUE(none.ok());
  EXPECT_EQ(none->loaded + none->skipped, 0);
}

// Both requests read that ext.twice is not installed and wait in the store's hook until the other
// has read it too. They then write from the same outdated view, and the store lets only one
// through.
TEST_F(MarketplaceAPITest, OfTwoInstallsOfOneIdAtOnceOneAnswers502) {
  {
    // Set before either request starts, so that the first to arrive is already made to wait for
    // the second.
    std::lock_guard lock(race_mu_);
    racing_ = true;
  }
  const std::string body = json::Encode(Signed(EmailManifest("ext.twice", "1.0.0")));
  // The second thread has a client of its own and does not go through call(), so the fixture's
  // client and clock are used by one thread only.
  std::future<Reply> first = std::async(std::launch::async, [&] {
    panel::testing::ConsoleClient own(server_->url());
    return own.Call("POST", "/api/marketplace/install-bundle", admin_, body);
  });
  Reply second = call("POST", "/api/marketplace/install-bundle", body);
  Reply other = first.get();
  const Reply& lost = second.status == 502 ? second : other;
  // Which request wins is up to the scheduler, so the two statuses are compared as an unordered
  // pair.
  EXPECT_EQ(std::multiset<int>({second.status, other.status}), std::multiset<int>({200, 502}));
  EXPECT_EQ(lost.body.value("error", ""), "store: release write lost a concurrent race");
  EXPECT_EQ(Rows("marketplace_installed", "ext.twice"), 1);
  EXPECT_EQ(call("GET", "/api/marketplace/installed").body["installed"].size(), 1u);
}

// Two extensions claiming one public prefix, both past the check before
// either has written it: the one that loses answers 409 and leaves nothing
// of itself behind.
TEST_F(MarketplaceAPITest, OfTwoInstallsClaimingOnePrefixTheLoserLeavesNothing) {
  {
    std::lock_guard lock(race_mu_);
    racing_ = true;
  }
  // Both bundles also bring a navigation item, so that extension_nav is a real check for the
  // loser: a row there would mean that writes had begun before the prefix was claimed.
  const std::string left = json::Encode(Signed(EmailManifest(
      "ext.left", "1.0.0", R"("ui":{"nav":[{"id":"l","label":"L"}]},"public_http":[{"prefix":"/race/"}])")));
  const std::string right = json::Encode(Signed(EmailManifest(
      "ext.right", "1.0.0", R"("ui":{"nav":[{"id":"r","label":"R"}]},"public_http":[{"prefix":"/race/"}])")));
  std::future<Reply> first = std::async(std::launch::async, [&] {
    panel::testing::ConsoleClient own(server_->url());
    return own.Call("POST", "/api/marketplace/install-bundle", admin_, left);
  });
  Reply second = call("POST", "/api/marketplace/install-bundle", right);
  Reply other = first.get();
  ASSERT_EQ(std::multiset<int>({second.status, other.status}), std::multiset<int>({200, 409}))
      << second.body.dump() << other.body.dump();
  const bool left_won = other.status == 200;
  const Reply& lost = left_won ? second : other;
  const std::string winner = left_won ? "ext.left" : "ext.right";
  const std::string loser = left_won ? "ext.right" : "ext.left";
  EXPECT_EQ(lost.body.value("error", ""), "public_http: prefix \"/race/\" is served by another extension");
  // The winner is checked in the same loop: exactly one row in each table shows that cleaning up
  // after the loser has not taken anything from it.
  for (const char* table : {"marketplace_installed", "extension_wasm", "extension_nav", "extension_http"}) {
    EXPECT_EQ(Rows(table, loser), 0) << table;
    EXPECT_EQ(Rows(table, winner), 1) << table;
  }
  const Reply listed = call("GET", "/api/marketplace/installed");
  ASSERT_EQ(listed.body["installed"].size(), 1u);
  EXPECT_EQ(listed.body["installed"][0].value("ext_id", ""), winner);
}

// A re-install that loses a prefix to another install after its check has
// touched nothing: the earlier install keeps working as it was.
TEST_F(MarketplaceAPITest, AReinstallLosingAPrefixRaceLeavesTheEarlierInstall) {
  const std::string v1 = EmailManifest(
      "ext.keep", "1.0.0", R"("ui":{"nav":[{"id":"k1","label":"K"}]},"public_http":[{"prefix":"/keep/"}])");
  ASSERT_EQ(install(Signed(v1, "// ui one")).status, 200);
  Reply other;
  // Set only after version 1.0.0 is installed, or that install would use it up. It runs on the
  // server's thread inside the claim of version 2.0.0, after the prefix check has passed, and
  // completes a whole install of ext.other. The outer request is still waiting on console_, hence
  // a client of its own.
  on_claim_ = [&] {
    panel::testing::ConsoleClient own(server_->url());
    const std::string won = EmailManifest("ext.other", "1.0.0", R"("public_http":[{"prefix":"/won/"}])");
    other = own.Call("POST", "/api/marketplace/install-bundle", admin_, json::Encode(Signed(won)));
  };
  // "/keep/" already belongs to this extension and only "/won/" is lost. One lost prefix must
  // refuse the re-install as a whole rather than record the rest.
  const std::string v2 =
      EmailManifest("ext.keep", "2.0.0",
                    R"("ui":{"nav":[{"id":"k2","label":"K2"},{"id":"k3","label":"K3"}]},)"
                    R"("public_http":[{"prefix":"/keep/"},{"prefix":"/won/"}])");
  Reply lost = install(Signed(v2, "// ui two"));
  // Proves that the hook ran and ext.other got the prefix; otherwise the 409 below could have
  // another cause.
  ASSERT_EQ(other.status, 200) << other.body.dump();
  EXPECT_EQ(lost.status, 409) << lost.body.dump();
  EXPECT_EQ(lost.body.value("error", ""), "public_http: prefix \"/won/\" is served by another extension");

  const Reply listed = call("GET", "/api/marketplace/installed");
  bool found = false;
  // ext.other is in the list as well, so the entry is searched for. found catches the case that
  // ext.keep is missing and the checks in the loop never ran.
  for (const auto& e : listed.body["installed"]) {
    if (e.value("ext_id", "") != "ext.keep") continue;
    found = true;
    EXPECT_EQ(e.value("version", ""), "1.0.0");
    EXPECT_EQ(e.value("status", ""), "installed");
  }
  EXPECT_TRUE(found) << listed.body.dump();
  // Together with the row count below, this shows that the one item left is the old k1, with
  // neither k2 nor k3 beside it.
  EXPECT_EQ(Count("SELECT count(*) FROM extension_nav WHERE ext_id = 'ext.keep' AND nav_id = 'k1'"), 1);
  EXPECT_EQ(Rows("extension_nav", "ext.keep"), 1);
  EXPECT_EQ(Count("SELECT count(*) FROM extension_http WHERE ext_id = 'ext.keep' AND prefix = '/keep/'"), 1);
  EXPECT_EQ(Rows("extension_http", "ext.keep"), 1);
  EXPECT_EQ(Rows("extension_wasm", "ext.keep"), 1);
  Result<std::optional<std::string>> ui = store_->GetExtensionUI(ctx_, "ext.keep");
  ASSERT_TRUE(ui.ok()) << ui.error().message();
  EXPECT_EQ(ui->value_or(""), "// ui one");
  // The rows alone do not tell whether the host still has a module for ext.keep, so a verb is run
  // on it.
  EXPECT_TRUE(host_->Invoke(ctx_, "ext.keep", "echo", broker_->brokerFor("ext.keep"), "{}").ok());
}

// The UI script as the console fetches it: raw text, with the tag it holds.
struct Script {
  int status = 0;
  std::string body;
  http::Headers header;
};

TEST_F(MarketplaceAPITest, TheUIScriptIsRevalidatedByItsTag) {
  // Sends If-None-Match only when a tag is given, and comes as the viewer unless another cookie is
  // named. A failed request yields status 0, which matches no expected status.
  auto fetch = [&](const std::string& id, const std::string& tag = "", const std::string& cookie = "") {
    http::ClientRequest req;
    req.method = "GET";
    req.url = server_->url() + "/api/marketplace/installed/" + id + "/ui.js";
    req.header.Set("Cookie", std::string(panel::kSessionCookie) + "=" + (cookie.empty() ? viewer_ : cookie));
    if (!tag.empty()) req.header.Set("If-None-Match", tag);
    Result<http::ClientResponse> resp = http::Client().Do(ctx_, req);
    EXPECT_TRUE(resp.ok()) << resp.error().message();
    return resp.ok() ? Script{resp->status, resp->body, resp->header} : Script{};
  };
  const std::string manifest = EmailManifest("ext.ui", "1.0.0");
  ASSERT_EQ(install(Signed(manifest)).status, 200);
  Script none = fetch("ext.ui");
  // No script is not an error: an installed extension without one and an id never installed both
  // answer 204 with an empty body.
  EXPECT_EQ(none.status, 204);
  EXPECT_EQ(none.body, "");
  EXPECT_EQ(fetch("ext.never").status, 204);

  const std::string v1 = "window.__plenthExt['ext.ui'] = {};";
  ASSERT_EQ(install(Signed(manifest, v1)).status, 200);
  Script first = fetch("ext.ui");
  ASSERT_EQ(first.status, 200);
  EXPECT_EQ(first.body, v1);
  // The tag is the SHA-256 of the script in hex, within the double quotes that belong to an entity
  // tag. It depends on the text alone, so a client's copy stays valid until the script changes.
  const std::string tag = "\"" + ossl::Sha256Hex(v1) + "\"";
  EXPECT_EQ(first.header.Get("ETag"), tag);
  EXPECT_EQ(first.header.Get("Content-Type"), "text/javascript; charset=utf-8");
  // With no-store, HTTP caches keep no copy; the tag is useful to a caller that holds the script
  // itself and sends If-None-Match on its own.
  EXPECT_EQ(first.header.Get("Cache-Control"), "no-store");

  // Only the exact tag is "not modified": not its weak form, not a list.
  struct Case {
    std::string name, tag;
    int status;
  };
  // A near miss is answered with the full script, which costs a download but cannot leave the
  // caller with an outdated copy.
  for (const Case& c : std::vector<Case>{{"the tag", tag, 304},
                                         {"unquoted", ossl::Sha256Hex(v1), 200},
                                         {"weak", "W/" + tag, 200},
                                         {"in a list", "\"x\", " + tag, 200},
                                         {"another", "\"abc\"", 200}}) {
    Script r = fetch("ext.ui", c.tag);
    EXPECT_EQ(r.status, c.status) << c.name;
    EXPECT_EQ(r.body, c.status == 304 ? "" : v1) << c.name;
  }

  const std::string v2 = "window.__plenthExt['ext.ui'] = {main: () => null};";
  ASSERT_EQ(install(Signed(EmailManifest("ext.ui", "1.1.0"), v2)).status, 200);
  Script changed = fetch("ext.ui", tag);
  EXPECT_EQ(changed.status, 200);
  EXPECT_EQ(changed.body, v2);
  EXPECT_EQ(changed.header.Get("ETag"), "\"" + ossl::Sha256Hex(v2) + "\"");
  EXPECT_EQ(fetch("ext.ui", "", "not-a-session").status, 401);
}

TEST_F(MarketplaceAPITest, ContributionsAreThoseOfEnabledExtensionsInStoredOrder) {
  ASSERT_EQ(install(Signed(EmailManifest("ext.a", "1", R"("ui":{"nav":[)"
                                                      R"({"id":"main","label":"Main","icon":"mail-24-regular"},)"
                                                      R"({"id":"side","label":"Side","section":"node","slot":"node.power","when":"provider"}]})")))
                .status,
            200);
  ASSERT_EQ(install(Signed(EmailManifest("ext.b", "1", R"("ui":{"nav":[{"id":"b","label":"B","page":"home"}]})")))
                .status,
            200);
  // Reduces the reply to "extension/item" in reply order, so that the comparisons below check the
  // order as well as the membership.
  auto ids = [&] {
    Reply r = call("GET", "/api/ui/contributions", "", viewer_);
    EXPECT_EQ(r.status, 200);
    std::vector<std::string> out;
    for (const auto& n : r.body["nav"]) out.push_back(n["ext_id"].get<std::string>() + "/" + n["nav_id"].get<std::string>());
    return out;
  };
  // The order is by extension and, within one, that of the manifest: main comes before side
  // because it is listed first.
  EXPECT_EQ(ids(), (std::vector<std::string>{"ext.a/main", "ext.a/side", "ext.b/b"}));
  Reply all = call("GET", "/api/ui/contributions", "", viewer_);
  // Fields without a value are left out of the JSON, and so is a position of 0: "side" is the
  // second item and shows position 1, while "main" below shows none.
  EXPECT_EQ(all.body["nav"][1], nlohmann::json::parse(R"({"ext_id":"ext.a","nav_id":"side","label":"Side",)"
                                                       R"("section":"node","slot":"node.power","when":"provider","position":1})"));
  EXPECT_EQ(all.body["nav"][0], nlohmann::json::parse(R"({"ext_id":"ext.a","nav_id":"main","label":"Main","icon":"mail-24-regular"})"));

  ASSERT_EQ(call("POST", "/api/marketplace/extension/ext.a/status", R"({"status":"disabled"})").status, 200);
  EXPECT_EQ(ids(), std::vector<std::string>{"ext.b/b"});
  // Enabling again brings the items back in their old places without a new install, so disabling
  // hides the rows and does not delete them.
  ASSERT_EQ(call("POST", "/api/marketplace/extension/ext.a/status", R"({"status":"installed"})").status, 200);
  EXPECT_EQ(ids(), (std::vector<std::string>{"ext.a/main", "ext.a/side", "ext.b/b"}));
  // Items left behind by no installed row are nobody's to show.
  ASSERT_FALSE(store_->SetExtensionNav(ctx_, "ext.ghost", {NavContribution{"", "n", "N", "", "", "", "", "", 0}}));
  EXPECT_EQ(ids().size(), 3u);
}

// A publisher extension of the test module, listing what `listings` holds.
class CatalogueTest : public MarketplaceAPITest {
 protected:
  void SetUp() override {
    MarketplaceAPITest::SetUp();
    // A skip or failure in the base SetUp returns only from that function, so it is checked again
    // before anything is built on it.
    if (HasFatalFailure() || IsSkipped()) return;
    http::ServerOptions opts;
    // Counts each request whatever its path, and answers only the catalogue; a bundle download
    // from this upstream gets 404. It is not asked at all until a test sets mothership_ to its
    // address.
    opts.handler = [this](http::ResponseWriter& w, http::Request& r) {
      upstream_calls_++;
      if (r.Path() == "/api/market/catalog") {
        w.WriteHeader(upstream_status_);
        (void)w.Write(upstream_catalog_);
        return;
      }
      w.WriteHeader(404);
    };
    upstream_ = std::make_unique<http::testing::RunningServer>(opts);
  }
  // The upstream's handler uses upstream_calls_, upstream_status_ and upstream_catalog_, which are
  // declared after upstream_ and so destroyed before it. Stopping the server here keeps the
  // handler from outliving them.
  void TearDown() override {
    upstream_.reset();
    MarketplaceAPITest::TearDown();
  }
  void Publish(const std::string& listings) {
    // The publisher is installed on the first call only. Later calls just replace its stored
    // answer, so they send no request and do not move the clock.
    if (Rows("marketplace_installed", "ext.pub") == 0) {
      ASSERT_EQ(install(Signed(quarnel::testing::TestManifest("ext.pub", "1.0.0", "publisher@1"))).status, 200);
    }
    Answer("ext.pub", "catalog", R"({"listings":)" + listings + "}");
  }
  std::vector<std::string> Ids(const nlohmann::json& catalog) {
    std::vector<std::string> out;
    for (const auto& e : catalog) out.push_back(e["manifest"]["id"]);
    return out;
  }

  std::unique_ptr<http::testing::RunningServer> upstream_;
  std::atomic<int> upstream_calls_{0};
  int upstream_status_ = 200;
  std::string upstream_catalog_ = R"({"catalog":[]})";
};

TEST_F(CatalogueTest, ThePublisherListsWhatItPublishes) {
  // Five listings give three entries. The hidden one and the one without an id are dropped. A null
  // price leaves ext.a at its manifest's 100, while 500 overrides the 100 of ext.b. The default of
  // ext.s's secret parameter must not appear in the reply.
  Publish(R"([{"manifest":{"id":"ext.hidden","version":"1","hidden":true}},)"
          R"({"manifest":{"id":"ext.a","version":"1.0.0","price":{"amount":100}},"price":null,"featured":true},)"
          R"({"manifest":{"id":"ext.b","version":"2.0.0","price":{"amount":100}},"price":{"amount":500}},)"
          R"({"manifest":{"id":"ext.s","version":"1","params":[{"key":"k","type":"secret","default":"sk-1"}]}},)"
          R"({"manifest":{"version":"1"}}])");
  Reply r = call("GET", "/api/marketplace/catalog", "", viewer_);
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.body["source"], "publisher");
  EXPECT_EQ(Ids(r.body["catalog"]), (std::vector<std::string>{"ext.a", "ext.b", "ext.s"}));
  EXPECT_EQ(r.body["catalog"][0]["manifest"]["price"]["amount"], 100);
  EXPECT_EQ(r.body["catalog"][0]["featured"], true);
  EXPECT_EQ(r.body["catalog"][1]["manifest"]["price"]["amount"], 500);
  EXPECT_EQ(r.body.dump().find("sk-1"), std::string::npos);
  EXPECT_EQ(upstream_calls_, 0);

  // An empty list is still the publisher's answer; a disabled publisher
  // leaves the catalogue to the upstream.
  Publish("[]");
  // An upstream is now available, so the next reply would name it if an empty publisher list were
  // taken for no answer.
  mothership_ = upstream_->url();
  EXPECT_EQ(call("GET", "/api/marketplace/catalog").body, nlohmann::json::parse(R"({"catalog":[],"source":"publisher"})"));
  ASSERT_FALSE(store_->SetExtensionStatus(ctx_, "ext.pub", "disabled", "t"));
  upstream_catalog_ = R"({"catalog":[{"manifest":{"id":"ext.up","version":"1"},"featured":false,"available":true}]})";
  Reply up = call("GET", "/api/marketplace/catalog");
  EXPECT_EQ(up.body["source"], "mothership");
  EXPECT_EQ(Ids(up.body["catalog"]), std::vector<std::string>{"ext.up"});
}

TEST_F(CatalogueTest, TheUpstreamIsAskedOncePerFiveMinutesFailuresToo) {
  mothership_ = upstream_->url();
  struct Case {
    std::string name;
    int status;
    std::string body, source;
    size_t entries;
  };
  // The entry count is 0 throughout; the source tells the outcomes apart. A well-formed empty list
  // is an answer from the "mothership", while a missing catalog, an error status or broken JSON
  // gives "none".
  for (const Case& c : std::vector<Case>{{"empty list", 200, R"({"catalog":[]})", "mothership", 0},
                                         {"no catalog", 200, "{}", "none", 0},
                                         {"an error status", 500, R"({"catalog":[]})", "none", 0},
                                         {"garbage", 200, "[", "none", 0}}) {
    upstream_status_ = c.status;
    upstream_catalog_ = c.body;
    const int before = upstream_calls_;
    // Moves a full 300 seconds on, so that the answer remembered for the previous case has expired
    // and this case's reply is really fetched.
    clock_.Advance(MarketplaceAPI::kRemoteCatalogTTL);
    // The second request comes 1 ms after the first and must be served from memory, which is why
    // the count rises by 1 and not 2, for failures too.
    for (int i = 0; i < 2; ++i) {
      Reply r = call("GET", "/api/marketplace/catalog");
      EXPECT_EQ(r.body["source"], c.source) << c.name;
      EXPECT_EQ(r.body["catalog"].size(), c.entries) << c.name;
    }
    EXPECT_EQ(upstream_calls_ - before, 1) << c.name;
  }
  // Unreachable: remembered like any failure.
  mothership_ = "http://127.0.0.1:1";
  // Lets the "garbage" failure expire first; otherwise "none" could come from memory without the
  // dead address ever being tried.
  clock_.Advance(MarketplaceAPI::kRemoteCatalogTTL);
  EXPECT_EQ(call("GET", "/api/marketplace/catalog").body["source"], "none");
}

TEST_F(CatalogueTest, TheShelfTakesOnlyPublishedVersionsAndServesNoSecrets) {
  const std::string manifest = EmailManifest("ext.m", "1.1.0", R"("params":[{"key":"token","type":"secret"}])");
  const std::string body = json::Encode(Signed(manifest, "", R"({"token":"publisher-secret","region":"eu"})"));
  // No publisher is installed yet, so nobody can vouch for the version: 424. This has to stay
  // ahead of the first Publish.
  EXPECT_EQ(call("POST", "/api/publisher/bundles", body).status, 424);
  // The publisher lists 1.0.0 and the bundle is 1.1.0. A listing of the same extension in another
  // version does not let it onto the shelf.
  Publish(R"([{"manifest":{"id":"ext.m","version":"1.0.0"}}])");
  Reply refused = call("POST", "/api/publisher/bundles", body);
  EXPECT_EQ(refused.status, 409);
  EXPECT_EQ(refused.body.value("error", ""),
            "no published listing for ext.m@1.1.0 \u2014 the publisher is the authority; publish it first");
  Publish(R"([{"manifest":)" + manifest + "}]");
  Reply stored = call("POST", "/api/publisher/bundles", body);
  ASSERT_EQ(stored.status, 200) << stored.body;
  EXPECT_EQ(stored.body["digest"], trust::DigestText(module_));
  // Uploading the same version again succeeds and replaces what is there; the row count below
  // stays at 1.
  EXPECT_EQ(call("POST", "/api/publisher/bundles", body).status, 200);
  EXPECT_EQ(Rows("market_bundles", "ext.m"), 1);

  struct Case {
    std::string name, body;
    int status;
    std::string error;
  };
  // ext.m 1.1.0 is published at this point, so the 403 for this bundle can only come from the
  // missing manifest signature.
  Bundle unsigned_manifest = Signed(manifest);
  unsigned_manifest.manifest_signature.clear();
  for (const Case& c : std::vector<Case>{
           {"not JSON", "{", 400, "not a bundle"},
           {"no version", json::Encode(Signed(R"({"id":"ext.m"})")), 400, "manifest needs id and version"},
           {"no manifest signature", json::Encode(unsigned_manifest), 403,
            "manifest: trust: bundle signature does not verify against the release key"},
       }) {
    Reply r = call("POST", "/api/publisher/bundles", c.body);
    EXPECT_EQ(r.status, c.status) << c.name;
    EXPECT_EQ(r.body.value("error", ""), c.error) << c.name;
  }

  // The public routes: no session, availability by exact id and version, no
  // secret parameter.
  Reply market = call("GET", "/api/market/catalog", "", "none");
  ASSERT_EQ(market.status, 200);
  ASSERT_EQ(market.body["catalog"].size(), 1u);
  EXPECT_EQ(market.body["catalog"][0]["available"], true);
  // The listing goes back to 1.0.0 while the shelf holds only 1.1.0, so the listed version is not
  // available although a bundle of the extension exists.
  Publish(R"([{"manifest":{"id":"ext.m","version":"1.0.0"}}])");
  // The public reply is remembered for 30 seconds; without this step the next request would still
  // see the earlier listing.
  clock_.Advance(MarketplaceAPI::kPublicCatalogTTL);
  EXPECT_EQ(call("GET", "/api/market/catalog", "", "none").body["catalog"][0]["available"], false);
  Reply served = call("GET", "/api/market/bundle/ext.m/1.1.0", "", "none");
  ASSERT_EQ(served.status, 200);
  EXPECT_EQ(served.header.Get("Content-Length"), std::to_string(served.text.size()));
  EXPECT_EQ(served.body.dump().find("publisher-secret"), std::string::npos);
  // The shelf serves params as an object, where the installed list gives a string. The token sent
  // with the upload is missing because the manifest declares it secret.
  EXPECT_EQ(served.body["params"], nlohmann::json::parse(R"({"region":"eu"})"));
  Reply missing = call("GET", "/api/market/bundle/ext.m/9.9.9", "", "none");
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.body.value("error", ""), "no bundle on the shelf for that version");
}

TEST_F(CatalogueTest, ThePublicCatalogueIsAPublisherAnswerOfAtMostThirtySeconds) {
  // Atomic because the observer counts on a server thread while the test reads here.
  std::atomic<int> asked{0};
  on_host_call_ = [&](const std::string& id, std::string_view op, std::string_view payload) {
    // The test module records each verb it is asked through a "put" host call naming "seen:" and
    // the verb. Counting these for ext.pub counts how often the publisher was really asked for its
    // catalogue.
    if (id == "ext.pub" && op == "put" && payload.find("seen:catalog") != std::string_view::npos) asked++;
  };
  Publish(R"([{"manifest":{"id":"ext.a","version":"1.0.0"}}])");
  Reply first = call("GET", "/api/market/catalog", "", "none");
  ASSERT_EQ(first.status, 200) << first.text;
  EXPECT_EQ(Ids(first.body["catalog"]), std::vector<std::string>{"ext.a"});
  EXPECT_EQ(asked, 1);

  // Within the time the answer is kept, the publisher is not asked.
  Publish(R"([{"manifest":{"id":"ext.a","version":"1.0.0"}},{"manifest":)" + EmailManifest("ext.b", "1.0.0") + "}]");
  // With the millisecond added by call(), the kept answer is 29.001 seconds old at the next
  // request, still under the 30 seconds, so the new listing must not show yet.
  clock_.Advance(MarketplaceAPI::kPublicCatalogTTL - std::chrono::seconds(1));
  EXPECT_EQ(call("GET", "/api/market/catalog", "", "none").body, first.body);
  EXPECT_EQ(asked, 1);
  // One more second and another millisecond make it 30.002 seconds, past the limit, so the
  // publisher is asked a second time.
  clock_.Advance(std::chrono::seconds(1));
  Reply later = call("GET", "/api/market/catalog", "", "none");
  EXPECT_EQ(Ids(later.body["catalog"]), (std::vector<std::string>{"ext.a", "ext.b"}));
  EXPECT_EQ(later.body["catalog"][1]["available"], false);
  EXPECT_EQ(asked, 2);

  // A bundle stocked on the shelf is available at once.
  ASSERT_EQ(call("POST", "/api/publisher/bundles", json::Encode(Signed(EmailManifest("ext.b", "1.0.0")))).status, 200);
  // The kept reply is only milliseconds old here. It is passed over because it was made before the
  // upload: the cache remembers the upload count beside the time.
  EXPECT_EQ(call("GET", "/api/market/catalog", "", "none").body["catalog"][1]["available"], true);
}

// With N = kMaxPublicCatalogHeld, N + 2 anonymous requests are sent while the publisher is blocked
// in a host call. N are held, one inside the publisher and the others waiting for its answer, and
// 2 are turned away at once.
TEST_F(CatalogueTest, AnonymousCataloguesBeyondTheBoundAre503AndLeaveTheEngineASlot) {
  Publish(R"([{"manifest":{"id":"ext.a","version":"1.0.0"}}])");
  // The publisher's first host call waits until released.
  std::mutex mu;
  std::condition_variable cv;
  bool entered = false, released = false;
  int asked = 0;
  on_host_call_ = [&](const std::string& id, std::string_view op, std::string_view payload) {
    // Only the publisher's note of a catalogue request blocks; other host calls pass, so the
    // engine's call further down is not caught here.
    if (id != "ext.pub" || op != "put" || payload.find("seen:catalog") == std::string_view::npos) return;
    std::unique_lock lock(mu);
    asked++;
    entered = true;
    cv.notify_all();
    // Waits for the release, bounded at 60 seconds so that a broken test ends. The wait gives up
    // mu, which the askers need to record their replies.
    cv.wait_for(lock, std::chrono::seconds(60), [&] { return released; });
  };
  std::vector<int> statuses;
  std::vector<std::string> errors;
  std::vector<std::thread> askers;
  auto release = [&] {
    std::lock_guard lock(mu);
    released = true;
    cv.notify_all();
  };
  // A failed ASSERT returns from the middle of the test. The blocked publisher must then still be
  // released and the threads joined, since destroying a joinable std::thread ends the process. It
  // is declared after the mutex and threads it uses, so it runs before they are destroyed.
  struct Finally {
    std::function<void()> f;
    ~Finally() { f(); }
  } finally{[&] {
    release();
    for (auto& t : askers) {
      // On the normal way out the threads have been joined already, and joining one twice is an
      // error.
      if (t.joinable()) t.join();
    }
  }};
  auto ask = [&] {
    // Goes past call(), which would turn the empty cookie into the admin's and move the shared
    // clock from many threads.
    Reply r = console_->Call("GET", "/api/market/catalog", "");
    std::lock_guard lock(mu);
    statuses.push_back(r.status);
    errors.push_back(r.body.is_object() ? r.body.value("error", "") : "");
    cv.notify_all();
  };
  askers.emplace_back(ask);
  {
    std::unique_lock lock(mu);
    // Goes on only when the first request is known to be inside the publisher, so that the later
    // ones find the catalogue call in progress.
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(60), [&] { return entered; }));
  }
  // These N + 1 and the first make N + 2, two over the bound.
  for (int i = 0; i < MarketplaceAPI::kMaxPublicCatalogHeld + 1; ++i) askers.emplace_back(ask);
  {
    // Those beyond the bound are answered while the others still wait.
    std::unique_lock lock(mu);
    EXPECT_TRUE(cv.wait_for(lock, std::chrono::seconds(60), [&] { return statuses.size() >= 2; }));
    // Nothing has been released yet, so a 200 is impossible here: exactly two replies, both 503,
    // have come in, and the other N requests are still held.
    EXPECT_EQ(statuses, (std::vector<int>{503, 503}));
    EXPECT_EQ(errors, (std::vector<std::string>{"the public catalogue is busy; try again shortly",
                                                "the public catalogue is busy; try again shortly"}));
  }
  // The engine's own calls still find a slot.
  Result<std::string> engine_call = host_->Invoke(ctx_, "ext.pub", "echo", nullptr, "{}");
  EXPECT_TRUE(engine_call.ok()) << engine_call.error().message();
  release();
  for (auto& t : askers) t.join();
  // One answer of the publisher served every caller that waited.
  EXPECT_EQ(asked, 1);
  ASSERT_EQ(statuses.size(), size_t(MarketplaceAPI::kMaxPublicCatalogHeld + 2));
  // The threads are joined, so statuses is read without the lock. Besides the two refusals, the N
  // held requests all got the catalogue.
  EXPECT_EQ(std::count(statuses.begin(), statuses.end(), 200), MarketplaceAPI::kMaxPublicCatalogHeld);
}

TEST_F(CatalogueTest, InstallFromTheCatalogueAndTheDetail) {
  const std::string manifest = EmailManifest("ext.c", "1.0.0");
  // ext.c will have a bundle on the shelf and ext.later only a listing. No upstream is set in this
  // test, so the shelf is the only source of a bundle.
  Publish(R"([{"manifest":)" + manifest + R"(},{"manifest":{"id":"ext.later","version":"1"}}])");
  ASSERT_EQ(call("POST", "/api/publisher/bundles", json::Encode(Signed(manifest, "", R"({"from":"shelf"})"))).status,
            200);
  struct Case {
    std::string name, body;
    int status;
    std::string error;
  };
  for (const Case& c : std::vector<Case>{
           {"unknown", R"({"ext_id":"ext.none"})", 404, "no such extension"},
           {"nothing on the shelf or upstream", R"({"ext_id":"ext.later"})", 409,
            "no signed bundle is published for ext.later@1 \u2014 stock it on the mothership shelf first"},
           {"bad body", "{", 400, "bad request"},
           {"installed, parameters replaced", R"({"ext_id":"ext.c"})", 200, ""},
       }) {
    Reply r = call("POST", "/api/marketplace/install", c.body);
    EXPECT_EQ(r.status, c.status) << c.name << " " << r.body;
    EXPECT_EQ(r.body.value("error", ""), c.error) << c.name;
  }
  // The shelf's bundle was uploaded with {"from":"shelf"}. The install request named no
  // parameters, and the stored ones are empty: those of the publisher are not taken over.
  EXPECT_EQ(Column("SELECT params FROM marketplace_installed WHERE ext_id = 'ext.c'"), std::vector<std::string>{"{}"});

  EXPECT_EQ(call("GET", "/api/marketplace/extension/ext.none", "", viewer_).status, 404);
  Reply detail = call("GET", "/api/marketplace/extension/ext.c", "", viewer_);
  ASSERT_EQ(detail.status, 200);
  EXPECT_EQ(detail.body["installed"], true);
  EXPECT_EQ(detail.body["install"]["version"], "1.0.0");
  EXPECT_EQ(detail.body["preflight"]["ok"], true);
  // Listed but never installed: the detail is still served, with installed false and no install
  // member at all.
  Reply later = call("GET", "/api/marketplace/extension/ext.later", "", viewer_);
  EXPECT_EQ(later.body["installed"], false);
  EXPECT_FALSE(later.body.contains("install"));
}

}  // namespace
}  // namespace quarnel::marketplace
