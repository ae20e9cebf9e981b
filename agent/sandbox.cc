/*
 * Turns an ext.invoke command into a verdict document. RunExtInvoke decodes the spec, takes the
 * payload and sets up a broker, then Sandbox::Invoke waits for a slot, obtains the module through
 * Ensure and runs it; NormalizeVerdict shapes the answer. Ensure looks in memory, then on disk,
 * then calls Fetch, and lets bytes be compiled only after both digest and release signature match.
 * The compiled map is shared between calls under mu_, while the slot channel bounds how many run
 * together.
 */
#include "agent/sandbox.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <regex>

#include "base/encoding.h"
#include "base/files.h"
#include "base/json.h"
#include "base/openssl.h"
#include "base/strings.h"
#include "base/utf8.h"
#include "http/headers.h"
#include "trust/release.h"
#include "trust/trust.h"

namespace quarnel::agent {
namespace {

using namespace std::chrono_literals;

constexpr uint32_t kMaxPages = 2048;  // 128 MiB
constexpr auto kBudget = 60s;
constexpr int kSlots = 2;
constexpr size_t kMaxBundleBytes = 64u << 20;
// A longer answer is replaced as a whole, since JSON cut at a limit would no longer parse.
constexpr size_t kMaxVerdictBytes = 8192;
constexpr size_t kMaxQuotedAnswer = 200;

// An extension id names a cache file and a URL path segment.
bool ValidExtID(std::string_view id) {
  static const std::regex re("^[A-Za-z0-9._-]{1,128}$");
  // "." and ".." match the pattern but have a special meaning in paths and URLs, so they are
  // refused by name. A "/" fails the pattern itself.
  return id != "." && id != ".." && std::regex_match(id.begin(), id.end(), re);
}

// Accepts the 64 hexadecimal digits of a SHA-256 in lower case only, so input has to pass
// NormalizeDigest first.
bool ValidDigest(std::string_view d) {
  if (d.size() != 64) return false;
  for (char c : d) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// Each call writes a temporary file of its own, so two calls filling the
// same cache entry never share one.
Error WriteReplacing(const std::string& path, std::string_view data) {
  FileWriteOptions opts;
  opts.sync_dir = false;  // a lost cache entry is fetched again
  if (Error err = WriteFileAtomic(path, data, opts)) return Errorf("sandbox: %w", err);
  return {};
}

struct BundleDoc {
  std::string wasm_b64;
  std::string signature;
};
template <class F>
void JsonFields(F& f, BundleDoc& b) {
  f("wasm_b64", b.wasm_b64);
  f("signature", b.signature);
}

struct ExtInvokeSpec {
  std::string ext_id;
  std::string digest;
  std::string verb;
  std::string payload_ref;
};
template <class F>
void JsonFields(F& f, ExtInvokeSpec& s) {
  f("ext_id", s.ext_id);
  f("digest", s.digest);
  f("verb", s.verb);
  f("payload_ref", s.payload_ref);
}

// A slot taken from the channel, given back on every path.
class Slot {
 public:
  explicit Slot(Channel<int>& slots) : slots_(slots) {}
  ~Slot() {
    if (held_) slots_.TryPublish(1);
  }
  // Waits until a slot is free or ctx ends. held_ records which it was, so the destructor gives
  // back only a slot that was really taken.
  bool Take(const Context& ctx) { return held_ = slots_.Receive(ctx).has_value(); }

 private:
  Channel<int>& slots_;
  bool held_ = false;
};

std::string Quoted(std::string_view answer) {
  std::string_view t = TrimSpace(answer);
  std::string out(t.substr(0, kMaxQuotedAnswer));
  if (t.size() > kMaxQuotedAnswer) out.append("…");
  return out;
}

// Builds the failed verdict {"error":...,"ok":false}; the writer does the escaping, so error may
// quote raw guest output.
std::string Replacement(std::string_view error) {
  std::string out;
  json::Writer w(out);
  w.BeginObject();
  w.Key("error");
  w.String(error);
  w.Key("ok");
  w.Bool(false);
  w.EndObject();
  return out;
}

}  // namespace

std::string_view BuiltInReleaseKey() { return trust::BuiltInReleaseKey(); }

std::string NormalizeDigest(std::string_view digest) {
  // Trimming and lower-casing come before the prefix test, so " SHA256:AB12" becomes "ab12" as
  // well.
  std::string d = utf8::AsciiLower(TrimSpace(digest));
  if (d.rfind("sha256:", 0) == 0) d.erase(0, 7);
  return d;
}

// An empty Error means the signature verified. The other outcomes keep separate texts because they
// call for different action: an absent signature is cured at the control plane, a mismatch is not
// a matter of format.
Error VerifyRelease(std::string_view release_key, std::string_view module, std::string_view signature) {
  Result<trust::Verifier> key = trust::Verifier::FromBase64(TrimSpace(release_key));
  if (!key.ok()) return Error::New("bad embedded release key");
  switch (key->Check(module, TrimSpace(signature))) {
    case trust::Failure::kNone:
      return {};
    case trust::Failure::kEmpty:
      return Error::New("the control plane has no release signature for these bytes — reinstall the extension there");
    case trust::Failure::kMalformed:
      return Error::New("release signature is malformed");
    case trust::Failure::kMismatch:
      break;
  }
  return Error::New("release signature does not verify against the release key");
}

Sandbox::Sandbox(SandboxOptions options)
    : opts_([&] {
        // opts_ is const, so the default log has to be filled in before the options are moved into
        // it.
        if (!options.log) options.log = StderrLog;
        return std::move(options);
      }()),
      rt_(kMaxPages),
      slots_(kSlots) {
  ::mkdir(opts_.cache_dir.c_str(), 0700);  // a failure shows when the cache is written
  // Each token in the channel is one free slot; without this filling the first Invoke would wait
  // until its time ran out.
  for (int i = 0; i < kSlots; ++i) slots_.TryPublish(1);
}

// Does no checking itself: ext_id and digest must have passed ValidExtID and ValidDigest, or the
// result could lie outside cache_dir.
std::string Sandbox::CachePath(std::string_view ext_id, std::string_view digest) const {
  return Format("%s/%s-%s.wasm", opts_.cache_dir, ext_id, digest);
}

// Returns the bytes as served, with neither digest nor signature checked; Ensure does both before
// it uses or stores them.
Result<Sandbox::Bundle> Sandbox::Fetch(const Context& ctx, std::string_view ext_id) {
  if (opts_.client == nullptr || opts_.endpoints == nullptr) {
    return Error::New("sandbox: no control-plane channel to fetch the bundle from");
  }
  if (!ValidExtID(ext_id)) return Error::New("sandbox: bad extension id");
  std::string body;
  // Only the first 64 MiB are read; a body cut there fails to decode.
  static const Error kCut = Error::New("sandbox: bundle cut at its limit");
  http::BodySink sink = [&](std::string_view chunk) {
    // body never exceeds the limit, so room cannot wrap below zero. With 100 bytes of room a chunk
    // of 300 adds 100 and ends the transfer with kCut; a chunk of exactly 100 still fits.
    size_t room = kMaxBundleBytes - body.size();
    body.append(chunk.substr(0, std::min(room, chunk.size())));
    return chunk.size() > room ? kCut : Error();
  };
  http::ClientRequest req;
  const std::string base = opts_.endpoints->Base();
  req.url = base + "/agent/ext-bundle/" + std::string(ext_id);
  auto resp = opts_.client->Do(ctx, req, sink);
  // Has to come before the general error branch: an oversized bundle is no transport failure and
  // must not move the agent to another endpoint. ErrSyntax stands in when the cut text happens to
  // decode.
  if (!resp.ok() && Is(resp.error(), kCut)) {
    BundleDoc doc;
    Error err = json::Decode(body, doc);
    return Errorf("sandbox: fetch bundle: %w", err ? err : json::ErrSyntax);
  }
  if (!resp.ok()) {
    // base is the URL this request used, which lets the endpoints tell a failure of the current
    // one from a late report. An HTTP status other than 200 does not fail over, as the server did
    // answer.
    opts_.endpoints->Failover(base);
    return Errorf("sandbox: fetch bundle: %w", resp.error());
  }
  if (resp->status != 200) return Errorf("sandbox: fetch bundle: HTTP %d", static_cast<int64_t>(resp->status));
  BundleDoc doc;
  if (Error err = json::Decode(body, doc)) return Errorf("sandbox: fetch bundle: %w", err);
  auto module = Base64Decode(doc.wasm_b64);
  if (!module) return Error::New("sandbox: fetch bundle: bad base64");
  return Bundle{std::move(*module), std::move(doc.signature)};
}

// mu_ is held only for the map lookups, not while reading, fetching or compiling, so a slow
// download does not block a caller whose module is in memory. Two callers may therefore compile
// the same digest; the later one replaces the map entry, and the earlier result lives on through
// its shared_ptr.
Result<std::shared_ptr<const wasm::Module>> Sandbox::Ensure(const Context& ctx, std::string_view ext_id,
                                                            std::string_view digest_in) {
  if (!ValidExtID(ext_id)) return Error::New("sandbox: bad extension id");
  std::string digest = NormalizeDigest(digest_in);
  if (!ValidDigest(digest)) return Error::New("sandbox: bad digest");
  {
    MutexLock lock(mu_);
    auto it = compiled_.find(digest);
    if (it != compiled_.end()) return it->second;
  }

  const std::string path = CachePath(ext_id, digest);
  std::string module, signature;
  bool cached = ReadWholeFile(path, module);
  if (cached) ReadWholeFile(path + ".sig", signature);  // missing: empty, which fails below
  // Files on disk are checked anew before use, so a damaged, altered or unsigned entry counts as
  // missing and is fetched and overwritten.
  if (!cached || ossl::Sha256Hex(module) != digest || VerifyRelease(opts_.release_key, module, signature)) {
    auto bundle = Fetch(ctx, ext_id);
    if (!bundle.ok()) return bundle.error();
    std::string served = ossl::Sha256Hex(bundle->module);
    // The signature alone would also accept another signed module, so the digest ties the bytes to
    // the one the command named.
    if (served != digest) {
      return Errorf("sandbox: the control plane served %s with digest %s, the command wants %s", ext_id, served,
                    digest);
    }
    if (Error err = VerifyRelease(opts_.release_key, bundle->module, bundle->signature)) {
      return Errorf("sandbox: %s: %w", ext_id, err);
    }
    if (Error err = WriteReplacing(path, bundle->module)) return err;
    if (Error err = WriteReplacing(path + ".sig", bundle->signature)) return err;
    module = std::move(bundle->module);
  }
  opts_.log(Format("sandbox: %s %s signature verified", ext_id, digest.substr(0, 12)));

  auto compiled = rt_.Compile(module);
  if (!compiled.ok()) return Errorf("sandbox: compile %s: %w", ext_id, compiled.error());
  MutexLock lock(mu_);
  // Entries get here only after the checks above, which is why a hit in memory skips them. The key
  // is the digest alone, so two ids with equal bytes share one module.
  compiled_[digest] = *compiled;
  return *compiled;
}

Result<std::string> Sandbox::Invoke(const Context& parent, std::string_view ext_id, std::string_view digest,
                                    std::string_view verb, std::string_view payload, const wasm::HostCall& broker) {
  // The budget starts before the wait for a slot, so queueing, fetching, compiling and running all
  // draw on the same 60 s.
  auto [ctx, cancel] = WithTimeout(parent, kBudget);
  // Calls cancel on every return path, early ones included.
  struct Cancel {
    CancelFunc& f;
    ~Cancel() { f(); }
  } end{cancel};
  Slot slot(slots_);
  if (!slot.Take(ctx)) return ctx.Err();
  auto module = Ensure(ctx, ext_id, digest);
  if (!module.ok()) return module.error();
  return rt_.Invoke(ctx, **module, verb, payload, broker, "sandbox");
}

bool ValidRelayRef(std::string_view ref) {
  constexpr std::string_view kPrefix = "ps_";
  // The size test fixes 3 + 32 = 35 characters, so the loop sees exactly 32.
  if (ref.size() != kPrefix.size() + 32 || !ref.starts_with(kPrefix)) return false;
  for (char c : ref.substr(kPrefix.size())) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

Result<std::map<std::string, std::string>> TakePayload(const Context& ctx, const ControlLink& link,
                                                       std::string_view ref) {
  if (link.client == nullptr || link.endpoints == nullptr) {
    return Error::New("ext.invoke: payload: no control-plane channel");
  }
  if (!ValidRelayRef(ref)) return Errorf("ext.invoke: payload: invalid reference %q", ref);
  const std::string base = link.endpoints->Base();
  auto resp = link.client->Get(ctx, base + "/agent/payloads/" + http::PathEscape(ref));
  if (!resp.ok()) {
    link.endpoints->Failover(base);
    return Errorf("ext.invoke: payload: %w", resp.error());
  }
  // Kept apart from other statuses because repeating the same reference cannot help; the action
  // has to issue a new one.
  if (resp->status == 404) {
    return Error::New("ext.invoke: the payload expired or was already taken — run the action again");
  }
  if (resp->status != 200) return Errorf("ext.invoke: payload: HTTP %d", static_cast<int64_t>(resp->status));
  std::map<std::string, std::string> out;
  if (Error err = json::Decode(resp->body, out)) return Errorf("ext.invoke: payload: %w", err);
  return out;
}

// Oversized, unparsable and non-object answers become a failed verdict. A non-empty text error
// forces ok to false, and otherwise an answer with a boolean ok passes through byte for byte. So
// {"ok":true,"error":"x"} turns into {"error":"x","ok":false}, while {"ok":true,"error":""} stays
// as it is.
std::string NormalizeVerdict(std::string_view answer) {
  if (answer.size() > kMaxVerdictBytes) {
    return Replacement(Format("the extension returned %d bytes; a verdict may carry at most %d",
                              static_cast<int64_t>(answer.size()), static_cast<int64_t>(kMaxVerdictBytes)));
  }
  auto v = json::Parse(answer);
  if (!v.ok() || v->kind() != json::Kind::kObject) {
    return Replacement("the extension returned no JSON verdict: " + Quoted(answer));
  }
  const json::Value* error = v->Find("error");
  if (error != nullptr && error->kind() == json::Kind::kString && !error->text().empty()) {
    std::map<std::string, std::string_view> members;  // key order, the last of duplicate keys
    for (const auto& m : v->members()) members[m.key] = m.value.raw();
    // Overwrites a contradicting ok or adds a missing one; the other members keep their raw JSON
    // text and are not re-encoded.
    members["ok"] = "false";
    std::string out;
    json::Writer w(out);
    w.BeginObject();
    for (const auto& [key, raw] : members) {
      w.Key(key);
      w.RawValue(raw);
    }
    w.EndObject();
    return out;
  }
  const json::Value* ok = v->Find("ok");
  if (ok != nullptr && ok->kind() == json::Kind::kBool) return std::string(answer);
  return Replacement("the extension returned no boolean ok in its verdict: " + Quoted(answer));
}

Result<std::string> RunExtInvoke(const Context& parent, Sandbox* sandbox, const ControlLink& link,
                                 std::string_view command_id, std::string_view spec_text) {
  if (sandbox == nullptr) return Error::New("sandbox not available");
  ExtInvokeSpec spec;
  // The spec is checked before the payload is taken, because a payload can be taken once and a bad
  // spec would use it up.
  if (json::Decode(spec_text, spec) || spec.ext_id.empty() || spec.digest.empty() || spec.verb.empty()) {
    return Error::New("ext.invoke: spec needs ext_id, digest and verb");
  }
  std::string payload;
  if (!spec.payload_ref.empty()) {
    // Runs under parent, so the time spent here does not count against the 60 s that start below.
    auto taken = TakePayload(parent, link, spec.payload_ref);
    if (!taken.ok()) return taken.error();
    auto it = taken->find("payload");
    if (it != taken->end()) payload = it->second;
  }
  auto [ctx, cancel] = WithTimeout(parent, kBudget);
  LocalBroker broker(spec.ext_id, sandbox->log());
  // Bound before the guest starts, so that the end of ctx shuts its streams and wakes a host call
  // waiting on one.
  broker.Bind(ctx);
  wasm::HostCall call = [&broker](const Context& c, std::string_view cap, std::string_view op, std::string_view body) {
    return broker.Call(c, cap, op, body);
  };
  auto answer = sandbox->Invoke(ctx, spec.ext_id, spec.digest, spec.verb, payload, call);
  // Closes what the guest left open, whether the run succeeded or failed, before the answer is
  // looked at.
  broker.CloseAll();
  cancel();
  if (!answer.ok()) return answer.error();
  return NormalizeVerdict(*answer);
}

}  // namespace quarnel::agent
