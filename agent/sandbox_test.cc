/*
 * Runs Sandbox, RunExtInvoke and NormalizeVerdict against real guests. Modules read from disk are
 * signed with a key made for the test, served over loopback HTTP by FakeControl, then fetched,
 * verified, cached and run. Failure tests spoil one part of that chain, such as the digest, the
 * signature or the body, and compare the error text. Request and failover counters and the files
 * in the cache directory show what happened besides the answer. Sandboxes made by NewSandbox
 * within a test share one cache directory, so a second one shows what survives on disk.
 */
#include "agent/sandbox.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "base/encoding.h"
#include "base/json.h"
#include "base/openssl.h"
#include "http/mux.h"
#include "http/testing_server.h"
#include "trust/signer.h"

namespace quarnel::agent {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// A file that cannot be read gives "", the same as an empty one, so a test that depends on the
// content has to check for that.
std::string ReadFile(const fs::path& p) {
  std::string out;
  ReadWholeFile(p.string(), out);
  return out;
}

std::string Guest(const std::string& name) { return ReadFile(std::string(QUARNEL_WASM_GUESTS) + "/" + name + ".wasm"); }

// An Ed25519 pair of the test's own, standing in for the release key.
class SigningKey {
 public:
  // Each object makes its own pair, so a second SigningKey yields well-formed signatures that the
  // fixture's release key must reject.
  SigningKey() : key_(trust::Signer::Generate().value()) {}
  std::string PublicB64() const { return key_.PublicBase64(); }
  // A release signature: over the SHA-256 digest of the module bytes.
  std::string Sign(std::string_view module) const { return key_.Sign(module).value_or(""); }

 private:
  trust::Signer key_;
};

// Holds one fixed address. Failover only counts the call and never changes Base, so a test can
// check whether the sandbox gave up on the endpoint.
class FakeEndpoints : public ControlEndpoints {
 public:
  explicit FakeEndpoints(std::string base) : base_(std::move(base)) {}
  std::string Base() const override { return base_; }
  void Failover(std::string_view) override { ++failovers; }
  std::atomic<int> failovers{0};

 private:
  std::string base_;
};

// The control endpoint's two routes the sandbox uses, served over real HTTP.
class FakeControl {
 public:
  FakeControl() {
    EXPECT_FALSE(mux_.Handle("GET /agent/ext-bundle/{ext}", [this](http::ResponseWriter& w, http::Request& r) {
      // Counted before the lookup, so requests answered with 404 count too.
      ++bundle_requests;
      std::lock_guard<std::mutex> lock(mu_);
      auto it = bundles_.find(std::string(r.PathValue("ext")));
      if (it == bundles_.end()) return http::ErrorText(w, 404, "no such extension");
      w.Header().Set("Content-Type", "application/json");
      (void)w.Write(it->second);
    }));
    EXPECT_FALSE(mux_.Handle("GET /agent/payloads/{ref}", [this](http::ResponseWriter& w, http::Request& r) {
      ++payload_requests;
      std::lock_guard<std::mutex> lock(mu_);
      auto it = payloads_.find(std::string(r.PathValue("ref")));
      if (it == payloads_.end()) return http::ErrorText(w, 404, "no such payload");
      (void)w.Write(it->second);
      // A second request for the same ref gets the 404 above, which RunExtInvoke reports as
      // expired or already taken.
      payloads_.erase(it);  // handed out once
    }));
    http::ServerOptions opts;
    opts.handler = mux_.AsHandler();
    // Started after both routes are registered, so no request can meet a half-filled mux.
    server_ = std::make_unique<http::testing::RunningServer>(std::move(opts));
  }
  std::string url() const { return server_->url(); }

  // The signature is stored as given, without a check, so tests can publish bad ones. Serving an
  // ext again replaces its former bundle.
  void Serve(const std::string& ext, std::string_view module, std::string_view signature) {
    std::string doc;
    json::Writer w(doc);
    w.BeginObject();
    w.Key("ext_id");
    w.String(ext);
    w.Key("wasm_b64");
    w.String(Base64Encode(module));
    w.Key("signature");
    w.String(signature);
    w.EndObject();
    std::lock_guard<std::mutex> lock(mu_);
    bundles_[ext] = doc;
  }
  // Takes the body untouched, for documents that Serve could not produce, such as cut JSON.
  void ServeRaw(const std::string& ext, std::string body) {
    std::lock_guard<std::mutex> lock(mu_);
    bundles_[ext] = std::move(body);
  }
  void Payload(const std::string& ref, std::string body) {
    std::lock_guard<std::mutex> lock(mu_);
    payloads_[ref] = std::move(body);
  }

  std::atomic<int> bundle_requests{0};
  std::atomic<int> payload_requests{0};

 private:
  http::Mux mux_;
  // Guards both maps, which the handlers use while a test may be replacing entries.
  std::mutex mu_;
  std::map<std::string, std::string> bundles_;
  std::map<std::string, std::string> payloads_;
  // Declared last and so destroyed first: the server is gone before the maps and the mux its
  // handlers use.
  std::unique_ptr<http::testing::RunningServer> server_;
};

class SandboxTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and test name keep parallel runs apart; remove_all clears what an earlier
    // process with the same id may have left.
    dir_ = fs::temp_directory_path() / ("quarnel-sandbox-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    eps_ = std::make_unique<FakeEndpoints>(control_.url());
  }
  void TearDown() override { fs::remove_all(dir_); }

  // An empty key selects the fixture's own. The sandbox borrows client_ and eps_ through plain
  // pointers, so it must not outlive the fixture.
  std::unique_ptr<Sandbox> NewSandbox(std::string key = "") {
    SandboxOptions o;
    o.cache_dir = (dir_ / "ext").string();
    o.release_key = key.empty() ? key_.PublicB64() : key;
    o.client = &client_;
    o.endpoints = eps_.get();
    o.log = [this](std::string_view l) {
      // Invoke may run on several threads of a test, so the log vector needs its lock.
      std::lock_guard<std::mutex> lock(log_mu_);
      log_.emplace_back(l);
    };
    return std::make_unique<Sandbox>(std::move(o));
  }

  // Publishes a signed module under ext and answers its digest.
  std::string Publish(const std::string& ext, const std::string& fixture) {
    // ext and fixture may differ: a test can publish the "trap" guest under the name "echo".
    std::string module = Guest(fixture);
    control_.Serve(ext, module, key_.Sign(module));
    return ossl::Sha256Hex(module);
  }

  // A directory that was never created counts as 0 files, just like an empty one.
  size_t CacheFiles() const {
    size_t n = 0;
    if (fs::exists(dir_ / "ext")) {
      for ([[maybe_unused]] const auto& e : fs::directory_iterator(dir_ / "ext")) ++n;
    }
    return n;
  }

  FakeControl control_;
  ControlClient client_;
  std::unique_ptr<FakeEndpoints> eps_;
  SigningKey key_;
  fs::path dir_;
  std::mutex log_mu_;
  std::vector<std::string> log_;
};

std::string AsUpper(std::string s) {
  // The cast to unsigned char matters because toupper is undefined for negative values other than
  // EOF.
  for (auto& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

TEST_F(SandboxTest, DigestFormsAllNameTheSameModule) {
  std::string digest = Publish("echo", "echo");
  // The forms vary in prefix, letter case and surrounding white space; each goes to a sandbox of
  // its own.
  for (const std::string& form :
       {digest, "sha256:" + digest, "SHA256:" + AsUpper(digest), "  sha256:" + digest + "\n"}) {
    auto sb = NewSandbox();
    auto r = sb->Invoke(Context::Background(), "echo", form, "v", "", nullptr);
    ASSERT_TRUE(r.ok()) << form << ": " << r.error().message();
    // The empty payload given to Invoke reaches the guest as JSON null.
    EXPECT_EQ(*r, R"({"verb":"v","payload":null})");
  }
}

TEST_F(SandboxTest, CachedModuleIsUsedWithoutARequest) {
  std::string digest = Publish("echo", "echo");
  auto first = NewSandbox();
  ASSERT_TRUE(first->Invoke(Context::Background(), "echo", digest, "v", "", nullptr).ok());
  ASSERT_TRUE(first->Invoke(Context::Background(), "echo", digest, "v", "", nullptr).ok());
  // Two calls, one request: the second call found the module already there.
  EXPECT_EQ(control_.bundle_requests.load(), 1);
  fs::path wasm = dir_ / "ext" / ("echo-" + digest + ".wasm");
  EXPECT_EQ(ReadFile(wasm), Guest("echo"));
  // The mask drops bits such as setgid before comparing, leaving 0600 for the file and 0700 for
  // its directory.
  EXPECT_EQ(fs::status(wasm).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(fs::status(dir_ / "ext").permissions() & fs::perms::all, fs::perms::owner_all);

  // A new process finds it on disk.
  auto second = NewSandbox();
  ASSERT_TRUE(second->Invoke(Context::Background(), "echo", digest, "v", "", nullptr).ok());
  EXPECT_EQ(control_.bundle_requests.load(), 1);
}

TEST_F(SandboxTest, DamagedOrMissingSignatureFileIsFetchedAgain) {
  std::string digest = Publish("echo", "echo");
  fs::path sig = dir_ / "ext" / ("echo-" + digest + ".wasm.sig");
  ASSERT_TRUE(NewSandbox()->Invoke(Context::Background(), "echo", digest, "v", "", nullptr).ok());
  std::string good = ReadFile(sig);
  ASSERT_FALSE(good.empty());

  { std::ofstream(sig, std::ios::trunc) << "damaged"; }
  // A stored signature that does not verify leads to a new fetch, not to an error. Each step uses
  // a new sandbox, so the file on disk has to be read; the request count goes from 1 to 2 to 3.
  ASSERT_TRUE(NewSandbox()->Invoke(Context::Background(), "echo", digest, "v", "", nullptr).ok());
  EXPECT_EQ(control_.bundle_requests.load(), 2);
  EXPECT_EQ(ReadFile(sig), good);

  fs::remove(sig);
  ASSERT_TRUE(NewSandbox()->Invoke(Context::Background(), "echo", digest, "v", "", nullptr).ok());
  EXPECT_EQ(control_.bundle_requests.load(), 3);
  EXPECT_EQ(ReadFile(sig), good);
}

TEST_F(SandboxTest, WrongServedDigestWritesNothing) {
  std::string wanted = ossl::Sha256Hex(Guest("echo"));
  // The served module carries a valid signature, so the digest is the one thing wrong with it.
  std::string served = Publish("echo", "trap");
  auto r = NewSandbox()->Invoke(Context::Background(), "echo", wanted, "v", "", nullptr);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(),
            "sandbox: the control plane served echo with digest " + served + ", the command wants " + wanted);
  EXPECT_EQ(CacheFiles(), 0u);
}

TEST_F(SandboxTest, SignaturesThatDoNotVerifyAreRefused) {
  std::string module = Guest("echo");
  std::string digest = ossl::Sha256Hex(module);
  SigningKey foreign;
  // An Ed25519 signature is 64 bytes, so 63 is malformed before any key is involved. The last two
  // rows are well formed: one has the right bytes under a foreign key, the other the right key
  // over different bytes.
  struct Case {
    std::string signature;
    std::string want;
  } cases[] = {
      {"", "sandbox: echo: the control plane has no release signature for these bytes — reinstall the extension there"},
      {"not base64!", "sandbox: echo: release signature is malformed"},
      {Base64Encode(std::string(63, 'x')), "sandbox: echo: release signature is malformed"},
      {foreign.Sign(module), "sandbox: echo: release signature does not verify against the release key"},
      {key_.Sign(module + "tampered"), "sandbox: echo: release signature does not verify against the release key"},
  };
  for (const auto& c : cases) {
    control_.Serve("echo", module, c.signature);
    auto r = NewSandbox()->Invoke(Context::Background(), "echo", digest, "v", "", nullptr);
    ASSERT_FALSE(r.ok()) << c.want;
    EXPECT_EQ(r.error().message(), c.want);
    // With nothing cached, the next row cannot pass or fail because of this one.
    EXPECT_EQ(CacheFiles(), 0u);
  }
  control_.Serve("echo", module, key_.Sign(module));
  // The bundle now has a good signature, so the refusal comes from the release key passed here.
  auto r = NewSandbox("c2hvcnQ=")->Invoke(Context::Background(), "echo", digest, "v", "", nullptr);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "sandbox: echo: bad embedded release key");
}

TEST_F(SandboxTest, BadExtensionIdsNameNoFileAndNoURL) {
  // The digest of 64 hex digits is well formed, so the id alone causes the refusal. The zero
  // request count at the end shows that the check comes before any fetch.
  for (const char* id : {"../x", "..", ".", "a/b", "", "x y"}) {
    auto r = NewSandbox()->Invoke(Context::Background(), id, std::string(64, 'a'), "v", "", nullptr);
    ASSERT_FALSE(r.ok()) << id;
    EXPECT_EQ(r.error().message(), "sandbox: bad extension id") << id;
  }
  auto r = NewSandbox()->Invoke(Context::Background(), "echo", "sha256:../../x", "v", "", nullptr);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "sandbox: bad digest");
  EXPECT_EQ(control_.bundle_requests.load(), 0);
}

TEST_F(SandboxTest, FetchFailuresAreNamed) {
  auto sb = NewSandbox();
  auto r = sb->Invoke(Context::Background(), "missing", std::string(64, 'a'), "v", "", nullptr);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "sandbox: fetch bundle: HTTP 404");

  control_.ServeRaw("junk", R"({"wasm_b64":"@@@","signature":"x"})");
  r = sb->Invoke(Context::Background(), "junk", std::string(64, 'a'), "v", "", nullptr);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "sandbox: fetch bundle: bad base64");

  control_.ServeRaw("cut", "{\"wasm_b64\":\"");
  r = sb->Invoke(Context::Background(), "cut", std::string(64, 'a'), "v", "", nullptr);
  ASSERT_FALSE(r.ok());
  // Compared by its beginning only, since the rest of the text comes from the JSON parser.
  EXPECT_EQ(r.error().message().rfind("sandbox: fetch bundle: json", 0), 0u) << r.error().message();

  // Only the first 64 MiB of a bundle are read.
  control_.ServeRaw("huge", R"({"signature":"x","wasm_b64":")" + std::string((64u << 20) + 16, 'A') + R"("})");
  // The 'A' string alone is 67108864 + 16 characters. Its closing quote lies past the limit, so
  // the parser sees a document cut inside a string.
  r = sb->Invoke(Context::Background(), "huge", std::string(64, 'a'), "v", "", nullptr);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message().rfind("sandbox: fetch bundle: json", 0), 0u) << r.error().message();
  // The control endpoint answered each time, if badly, so none of these failures counts as a lost
  // endpoint.
  EXPECT_EQ(eps_->failovers.load(), 0);

  // The address is free, with no server behind it, so the connection itself fails. That is the
  // case which must call Failover, and exactly once.
  FakeEndpoints nowhere(http::testing::FreeLoopbackAddr().insert(0, "http://"));
  SandboxOptions o;
  o.cache_dir = (dir_ / "ext").string();
  o.release_key = key_.PublicB64();
  o.client = &client_;
  o.endpoints = &nowhere;
  Sandbox unreachable(std::move(o));
  r = unreachable.Invoke(Context::Background(), "echo", std::string(64, 'a'), "v", "", nullptr);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message().rfind("sandbox: fetch bundle: ", 0), 0u) << r.error().message();
  EXPECT_EQ(nowhere.failovers.load(), 1);

  Sandbox offline(SandboxOptions{(dir_ / "ext").string(), key_.PublicB64(), nullptr, nullptr, nullptr});
  r = offline.Invoke(Context::Background(), "echo", std::string(64, 'a'), "v", "", nullptr);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "sandbox: no control-plane channel to fetch the bundle from");
}

TEST_F(SandboxTest, AThirdCallWaitsForASlotUntilItsDeadline) {
  std::string digest = Publish("hc", "hostcall");
  auto sb = NewSandbox();
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  std::atomic<int> inside{0};
  // Captures the locals by reference, so the threads using it must be joined before they go out of
  // scope.
  wasm::HostCall blocking = [&](const Context&, std::string_view, std::string_view, std::string_view) {
    ++inside;
    std::unique_lock<std::mutex> lock(mu);
    cv.wait(lock, [&] { return release; });
    return Result<std::string>(std::string("done"));
  };
  std::vector<std::thread> running;
  std::atomic<int> ok{0};
  for (int i = 0; i < 2; ++i) {
    running.emplace_back([&] {
      auto r = sb->Invoke(Context::Background(), "hc", digest, "v", "", blocking);
      if (r.ok() && *r == "done") ++ok;
    });
  }
  // Waits at most 500 × 10 ms, about 5 s, until both guests sit in the host call and so hold their
  // slots.
  for (int i = 0; i < 500 && inside.load() < 2; ++i) std::this_thread::sleep_for(10ms);
  // The blocked calls are released and joined before FAIL returns, because destroying a joinable
  // thread terminates the process.
  if (inside.load() != 2) {
    {
      std::lock_guard<std::mutex> lock(mu);
      release = true;
    }
    cv.notify_all();
    for (auto& t : running) t.join();
    FAIL() << inside.load() << " of the two first calls reached the guest";
  }

  // The two calls in progress cannot finish yet, so the third can end only through its 300 ms
  // deadline. inside staying at 2 shows that its guest never reached the host call.
  auto [ctx, cancel] = WithTimeout(Context::Background(), 300ms);
  auto third = sb->Invoke(ctx, "hc", digest, "v", "", blocking);
  cancel();
  ASSERT_FALSE(third.ok());
  EXPECT_EQ(third.error().message(), "context deadline exceeded");
  EXPECT_EQ(inside.load(), 2);

  {
    std::lock_guard<std::mutex> lock(mu);
    // release stays true from here on, so the last call of the test passes through the host call
    // without waiting.
    release = true;
  }
  cv.notify_all();
  for (auto& t : running) t.join();
  EXPECT_EQ(ok.load(), 2);
  // The slots came back.
  EXPECT_TRUE(sb->Invoke(Context::Background(), "hc", digest, "v", "", blocking).ok());
}

// Each guest cancels its call through its first host call, then works on
// for ever: a branch loop, memory.fill, memory.copy, random_get, fd_write.
TEST_F(SandboxTest, EveryGuestStopsWhenItsCallEnds) {
  std::string digest = Publish("bulk", "bulk");
  auto sb = NewSandbox();
  for (const char* verb : {"s", "f", "c", "r", "w"}) {
    auto [ctx, cancel] = WithCancel(Context::Background());
    wasm::HostCall cancelling = [cancel = cancel](const Context&, std::string_view, std::string_view,
                                                  std::string_view) {
      // Cancelling from inside the host call guarantees that the guest is already running when its
      // context ends, without relying on sleeps.
      cancel();
      // The host call itself succeeds, so the guest carries on, and the error below comes from the
      // ended context.
      return Result<std::string>(std::string());
    };
    auto r = sb->Invoke(ctx, "bulk", digest, verb, "16777216", cancelling);
    ASSERT_FALSE(r.ok()) << verb;
    EXPECT_EQ(r.error().message(), "sandbox: handle: context canceled") << verb;
  }
}

std::string Spec(const std::string& ext, const std::string& digest, const std::string& verb,
                 const std::string& ref = "") {
  std::string out;
  json::Writer w(out);
  w.BeginObject();
  w.Key("ext_id");
  w.String(ext);
  w.Key("digest");
  w.String("sha256:" + digest);
  w.Key("verb");
  w.String(verb);
  // An empty ref leaves the key out altogether, which is how a command without a payload looks.
  if (!ref.empty()) {
    w.Key("payload_ref");
    w.String(ref);
  }
  // An extra key, present to show that the command is accepted with members it does not need.
  w.Key("slug");
  w.String("ignored");
  w.EndObject();
  return out;
}

TEST_F(SandboxTest, APayloadReferenceOfAnotherFormIsRefusedUnsent) {
  std::string digest = Publish("echo", "echo");
  auto sb = NewSandbox();
  ControlLink link{&client_, eps_.get()};
  const std::string hex(32, 'b');
  // The accepted form is "ps_" and 32 lower-case hex digits. "%2F" plus the 29 digits left by
  // substr(3) is again 32 characters, so a check of the length alone would let that row through.
  for (const std::string& ref : {std::string("../../agent/commands"), "ps_" + hex + "/x", "ps_%2F" + hex.substr(3),
                                 "ps_" + hex + "0", "ps_" + std::string(32, 'B'), std::string("ps_1")}) {
    auto r = RunExtInvoke(Context::Background(), sb.get(), link, "cmd_1", Spec("echo", digest, "apply", ref));
    ASSERT_FALSE(r.ok()) << ref;
    EXPECT_EQ(r.error().message(), "ext.invoke: payload: invalid reference " + json::Encode(ref)) << ref;
  }
  EXPECT_EQ(control_.payload_requests.load(), 0);
}

TEST_F(SandboxTest, ExtInvokeRunsTheVerbWithItsPayload) {
  std::string digest = Publish("echo", "echo");
  auto sb = NewSandbox();
  ControlLink link{&client_, eps_.get()};

  // No payload_ref: the guest gets null (the echo is no verdict, so it comes
  // back quoted in the replacement).
  auto r = RunExtInvoke(Context::Background(), sb.get(), link, "cmd_1", Spec("echo", digest, "apply"));
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(
      *r,
      R"({"error":"the extension returned no boolean ok in its verdict: {\"verb\":\"apply\",\"payload\":null}","ok":false})");

  const std::string ref = "ps_" + std::string(32, 'a');
  // The document holds the payload as JSON text inside a string. It is unwrapped on the way: the
  // echo below shows {"ok":true,"n":5} as a nested object, whose ok does not count as the
  // verdict's own.
  control_.Payload(ref, R"({"payload":"{\"ok\":true,\"n\":5}"})");
  r = RunExtInvoke(Context::Background(), sb.get(), link, "cmd_2", Spec("echo", digest, "apply", ref));
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(
      *r,
      R"({"error":"the extension returned no boolean ok in its verdict: {\"verb\":\"apply\",\"payload\":{\"ok\":true,\"n\":5}}","ok":false})");

  // The relay hands a payload out once.
  r = RunExtInvoke(Context::Background(), sb.get(), link, "cmd_3", Spec("echo", digest, "apply", ref));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "ext.invoke: the payload expired or was already taken — run the action again");

  // The rows lack all three members, lack only the verb, or are not JSON; one message covers them
  // all.
  for (const char* bad : {"{}", R"({"ext_id":"echo","digest":"x"})", "not json"}) {
    r = RunExtInvoke(Context::Background(), sb.get(), link, "cmd_4", bad);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), "ext.invoke: spec needs ext_id, digest and verb");
  }
  // The spec is good, so the null sandbox is what gets refused, as an error and not as a crash.
  r = RunExtInvoke(Context::Background(), nullptr, link, "cmd_5", Spec("echo", digest, "apply"));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "sandbox not available");
}

TEST_F(SandboxTest, ExtInvokeGuestReachesOnlyTheNodeBroker) {
  std::string digest = Publish("cg", "guest");
  auto sb = NewSandbox();
  ControlLink link{&client_, eps_.get()};
  // The C guest's "host" verb calls capability "test", which a node does not
  // offer: the refusal reaches the guest, which answers it as its verdict.
  auto r = RunExtInvoke(Context::Background(), sb.get(), link, "cmd_1", Spec("cg", digest, "host"));
  ASSERT_TRUE(r.ok()) << r.error().message();
  // The invocation itself succeeds. The refusal travels as data inside the verdict, with ok set to
  // false.
  EXPECT_EQ(*r, R"({"error":"capability not available on a node: test.echo","ok":false})");
  std::lock_guard<std::mutex> lock(log_mu_);
  ASSERT_FALSE(log_.empty());
  // The line on the verified signature comes first in the log and names the module by the first 12
  // digits of its digest.
  EXPECT_EQ(log_[0], "sandbox: cg " + digest.substr(0, 12) + " signature verified");
}

TEST(NormalizeVerdict, AlwaysAnObjectWithABooleanOk) {
  // The text around the padding is 18 characters before and 2 after, so 8192 - 20 = 8172 fill
  // characters land exactly on the limit.
  std::string at_limit = R"({"ok":true,"pad":")" + std::string(8192 - 20, 'p') + R"("})";
  ASSERT_EQ(at_limit.size(), 8192u);
  std::string long_word(300, 'w');
  // A valid verdict comes back byte for byte, inner spaces included, and a trailing space counts
  // towards the 8192. A non-empty error forces ok to false and the object is rewritten with sorted
  // keys, while an empty error changes nothing. null parses but is still no verdict, and quoted
  // answers are cut at 200 characters.
  struct Case {
    std::string answer;
    std::string want;
  } cases[] = {
      {R"({ "ok": true, "x": 1 })", R"({ "ok": true, "x": 1 })"},
      {at_limit, at_limit},
      {at_limit + " ", R"({"error":"the extension returned 8193 bytes; a verdict may carry at most 8192","ok":false})"},
      {R"({"z":1,"ok":true,"error":"broke","a":[1]})", R"({"a":[1],"error":"broke","ok":false,"z":1})"},
      {R"({"ok":"yes"})",
       R"({"error":"the extension returned no boolean ok in its verdict: {\"ok\":\"yes\"}","ok":false})"},
      {R"({"ok":true,"error":""})", R"({"ok":true,"error":""})"},
      {"done", R"({"error":"the extension returned no JSON verdict: done","ok":false})"},
      {"null", R"({"error":"the extension returned no JSON verdict: null","ok":false})"},
      {"", R"({"error":"the extension returned no JSON verdict: ","ok":false})"},
      {long_word,
       R"({"error":"the extension returned no JSON verdict: )" + std::string(200, 'w') + R"(…","ok":false})"},
  };
  for (const auto& c : cases) EXPECT_EQ(NormalizeVerdict(c.answer), c.want) << c.answer.substr(0, 60);
}

}  // namespace
}  // namespace quarnel::agent
