// The bundle tool as a publisher runs it, against the build's development
// key: what it signs verifies under the key the programs embed, and the
// module it carries runs.
#include <gtest/gtest.h>

#include <cstdlib>

#include "base/encoding.h"
#include "base/files.h"
#include "base/process.h"
#include "marketplace/manifest.h"
#include "testing/bundles.h"
#include "trust/release.h"
#include "wasm/runtime.h"

namespace quarnel::marketplace {
namespace {

// Runs a program to its end, with argv[0] as its path. A failed run is reported in the result, so
// a test can also expect one.
RunResult Tool(std::vector<std::string> argv) {
  RunOptions o;
  o.argv = std::move(argv);
  return RunProgram(o);
}

class BundleToolTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the final name over the X characters of dir_, which is why dir_ is a writable
    // array and not a string literal. Each test gets a new fixture and so a directory of its own.
    ASSERT_NE(mkdtemp(dir_), nullptr);
    module_ = testing::TestExtModule();
    ASSERT_FALSE(module_.empty());
  }
  void TearDown() override { std::system((std::string("rm -rf ") + dir_).c_str()); }
  std::string Path(const std::string& name) { return std::string(dir_) + "/" + name; }

  char dir_[32] = "/tmp/bundle_tool_XXXXXX";
  std::string module_;
};

// Goes the whole way: the input files are written, the tool signs them, the bundle is read back,
// each signature is checked with the release verifier, and the carried module is run.
TEST_F(BundleToolTest, ASignedBundleVerifiesManifestTooAndEchoes) {
  if (std::string(QUARNEL_DEV_RELEASE_KEY).empty()) GTEST_SKIP() << "the build embeds its own release key";
  const std::string manifest = testing::TestManifest("ext.tool", "1.0.0", "", R"("capabilities":["http@1"])");
  // The spaces and the newline around the manifest are there for the trimming check further down.
  // WriteFileAtomic gives an error that is true when set, so ASSERT_FALSE means the write worked.
  ASSERT_FALSE(WriteFileAtomic(Path("manifest.json"), "  " + manifest + "\n"));
  ASSERT_FALSE(WriteFileAtomic(Path("testext.wasm"), module_));
  ASSERT_FALSE(WriteFileAtomic(Path("ui.js"), "export default {}"));
  ASSERT_FALSE(WriteFileAtomic(Path("params.json"), R"({"region":"eu"})"));
  RunResult run = Tool({QUARNEL_BUNDLE_TOOL, "sign", "--key", QUARNEL_DEV_RELEASE_KEY, "--manifest",
                        Path("manifest.json"), "--module", Path("testext.wasm"), "--ui", Path("ui.js"), "--params",
                        Path("params.json"), "--out", Path("bundle.json")});
  ASSERT_TRUE(run.error.ok()) << run.output;

  Result<std::string> text = ReadFile(Path("bundle.json"));
  ASSERT_TRUE(text.ok());
  Bundle b;
  ASSERT_FALSE(json::Decode(*text, b));
  EXPECT_EQ(b.manifest.text, manifest);  // carried without the file's surrounding white space
  EXPECT_EQ(b.params.text, R"({"region":"eu"})");

  Result<trust::Verifier> release = trust::ReleaseVerifier();
  ASSERT_TRUE(release.ok());
  std::optional<std::string> module = Base64Decode(b.wasm_b64);
  ASSERT_TRUE(module.has_value());
  EXPECT_EQ(*module, module_);
  // Verification returns an error, so EXPECT_FALSE here means the signature is accepted.
  EXPECT_FALSE(release->Verify(*module, b.signature));
  EXPECT_FALSE(release->VerifyManifest(b.manifest.text, trust::DigestText(*module), b.manifest_signature));
  // The UI script is signed for this extension's id and version alone.
  EXPECT_FALSE(release->VerifyUI(*Base64Decode(b.ui_js_b64), "ext.tool", "1.0.0", b.ui_signature));
  // The same script and signature must fail the plain check used for modules, which shows that the
  // id and version are part of what was signed.
  EXPECT_TRUE(release->Verify(*Base64Decode(b.ui_js_b64), b.ui_signature));

  wasm::Runtime rt(4096);
  auto compiled = rt.Compile(*module);
  ASSERT_TRUE(compiled.ok()) << compiled.error().message();
  // The module uses no host calls for this verb, so no broker is passed. The reply wraps the verb
  // and the unchanged payload.
  Result<std::string> reply = rt.Invoke(Context::Background(), **compiled, "echo", R"({"n":1})", nullptr, "test");
  ASSERT_TRUE(reply.ok()) << reply.error().message();
  EXPECT_EQ(*reply, R"({"verb":"echo","payload":{"n":1}})");
}

// A second keygen on the same path must print what the first printed, so an existing key is kept
// and not replaced. The printed text is also the content of the ".pub" file. The same key file
// then serves to show that sign fails without its other arguments and names the missing one.
TEST_F(BundleToolTest, KeygenKeepsThePairItMade) {
  RunResult first = Tool({QUARNEL_BUNDLE_TOOL, "keygen", "--key", Path("k")});
  ASSERT_TRUE(first.error.ok()) << first.output;
  RunResult second = Tool({QUARNEL_BUNDLE_TOOL, "keygen", "--key", Path("k")});
  ASSERT_TRUE(second.error.ok()) << second.output;
  EXPECT_EQ(first.output, second.output);
  EXPECT_EQ(ReadFile(Path("k.pub")).value_or(""), first.output);
  RunResult bad = Tool({QUARNEL_BUNDLE_TOOL, "sign", "--key", Path("k")});
  EXPECT_FALSE(bad.error.ok());
  EXPECT_NE(bad.output.find("sign needs --manifest"), std::string::npos);
}

// The module's scripted verbs answer through the host calls the test gives
// it; the host here is a map standing in for data@1.
TEST_F(BundleToolTest, TheTestExtensionAnswersWhatItsDataSays) {
  wasm::Runtime rt(4096);
  auto compiled = rt.Compile(module_);
  ASSERT_TRUE(compiled.ok());
  // The reply to the "catalog" verb, stored under "reply:" and the verb's name. No such entry
  // exists for "ui.render", which gives the error expected below.
  std::map<std::string, std::string> data = {{"reply:catalog", R"({"listings":[]})"}};
  wasm::HostCall broker = [&](const Context&, std::string_view ns, std::string_view op,
                              std::string_view payload) -> Result<std::string> {
    // Other namespaces fail as a capability that was not granted would; the "x@1" call below
    // depends on this text.
    if (ns != "data@1") return Errorf("capability not available: %s.%s", ns, op);
    json::Value v = *json::Parse(payload);
    std::string key = v.Find("key")->text();
    if (op == "put") {
      // The value is kept as raw JSON, not as decoded text, so that a later read can put it into
      // its reply without quoting it again.
      data[key] = std::string(v.Find("value")->raw());
      return std::string(R"({"ok":true})");
    }
    // Any operation other than "put" is treated as a read. A missing key is a normal answer with
    // found set to false, not an error.
    auto it = data.find(key);
    if (it == data.end()) return std::string(R"({"found":false,"value":null})");
    return R"({"found":true,"value":)" + it->second + "}";
  };
  struct Case {
    std::string verb, payload, want;
  };
  // The "call" case makes two host calls in one run: the first finds the stored catalogue, the
  // second is refused. The replies keep the order of the calls, and the refused one becomes an
  // error entry without failing the run.
  const std::vector<Case> cases = {
      {"catalog", "{}", R"({"listings":[]})"},
      {"ui.render", R"({"page":"home"})", R"({"error":"testext: no reply stored for ui.render"})"},
      {"call", R"({"calls":[{"ns":"data@1","op":"get","payload":{"key":"reply:catalog"}},{"ns":"x@1","op":"y"}]})",
       R"({"replies":[{"found":true,"value":{"listings":[]}},{"error":"capability not available: x@1.y"}]})"},
      {"rate", R"({"q":2})", R"({"denied":null,"payload":{"q":2}})"},
  };
  for (const Case& c : cases) {
    Result<std::string> reply = rt.Invoke(Context::Background(), **compiled, c.verb, c.payload, broker, "test");
    // Holds for "ui.render" too: its error is part of the reply's JSON, while the invocation
    // itself succeeds.
    ASSERT_TRUE(reply.ok()) << c.verb << ": " << reply.error().message();
    EXPECT_EQ(*reply, c.want) << c.verb;
  }
  // The module stored the payload it was given through the broker's "put", which lets a test see
  // what a verb received.
  EXPECT_EQ(data["seen:ui.render"], R"({"page":"home"})");

  // The same verb and payload as the "rate" case above, now with a host that refuses every call.
  // The refusal shows up in "denied", which was null before, and the run still succeeds.
  wasm::HostCall deny = [](const Context&, std::string_view, std::string_view,
                           std::string_view) -> Result<std::string> {
    return Error::New("rating is pure: capabilities are denied");
  };
  Result<std::string> rated = rt.Invoke(Context::Background(), **compiled, "rate", R"({"q":2})", deny, "test");
  ASSERT_TRUE(rated.ok());
  EXPECT_EQ(*rated, R"({"denied":"rating is pure: capabilities are denied","payload":{"q":2}})");
}

}  // namespace
}  // namespace quarnel::marketplace
