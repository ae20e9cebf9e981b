// The extension sandbox of a node: fetches an installed extension's module
// from the control plane, keeps it in a disk cache, accepts it only when its
// digest is the one asked for and its release signature verifies, and runs
// one verb of it in a fresh instance (128 MiB of memory, 60 s, at most 2 at
// once). Built once at start-up and shared; every method is thread-safe.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "agent/control_client.h"
#include "agent/sandbox_net.h"
#include "base/channel.h"
#include "base/context.h"
#include "base/error.h"
#include "base/mutex.h"
#include "http/client.h"
#include "wasm/runtime.h"

namespace quarnel::agent {

// The control API's base URLs as the agent's control link keeps them: the
// current one, and a move to the next after a transport error.
class ControlEndpoints {
 public:
  virtual ~ControlEndpoints() = default;
  // "https://engine.example:8091", no trailing "/".
  virtual std::string Base() const = 0;
  // After a transport error on a call made to `from` (what Base() gave).
  virtual void Failover(std::string_view from) = 0;
};

// The release key this build carries (QUARNEL_RELEASE_KEY at configure time,
// standard base64 of a 32-byte Ed25519 public key; empty when none was set).
std::string_view BuiltInReleaseKey();

// Normalised digest: white space trimmed, lower case, "sha256:" removed.
std::string NormalizeDigest(std::string_view digest);
// Checks a plain Ed25519 signature (standard base64 of 64 bytes) over the
// SHA-256 digest of module against release_key (standard base64).
Error VerifyRelease(std::string_view release_key, std::string_view module, std::string_view signature);

struct SandboxOptions {
  std::string cache_dir;    // "ext" beside the agent's configuration file
  std::string release_key;  // BuiltInReleaseKey() outside tests
  // The control client (20 s per request) and endpoints; either may be
  // null, and then nothing can be fetched.
  ControlClient* client = nullptr;
  ControlEndpoints* endpoints = nullptr;
  AgentLog log;  // null: standard error
};

class Sandbox {
 public:
  explicit Sandbox(SandboxOptions options);
  Sandbox(const Sandbox&) = delete;
  Sandbox& operator=(const Sandbox&) = delete;

  // Runs verb of the extension's module with digest, payload as raw JSON
  // (empty: null), the guest's host calls going to broker.
  Result<std::string> Invoke(const Context& ctx, std::string_view ext_id, std::string_view digest,
                             std::string_view verb, std::string_view payload, const wasm::HostCall& broker);

  // The compiled module for the digest: from memory, the disk cache, or the
  // control plane.
  Result<std::shared_ptr<const wasm::Module>> Ensure(const Context& ctx, std::string_view ext_id,
                                                     std::string_view digest);

  struct Bundle {
    std::string module;
    std::string signature;
  };
  Result<Bundle> Fetch(const Context& ctx, std::string_view ext_id);

  const AgentLog& log() const { return opts_.log; }

 private:
  std::string CachePath(std::string_view ext_id, std::string_view digest) const;

  const SandboxOptions opts_;
  const wasm::Runtime rt_;
  Channel<int> slots_;  // holds the free invocation slots
  Mutex mu_;
  std::map<std::string, std::shared_ptr<const wasm::Module>> compiled_ QUARNEL_GUARDED_BY(mu_);
};

// The "ext.invoke" command's verb for the command loop: decodes the spec
// (ext_id, digest, verb, payload_ref), takes the one-time payload, runs the
// verb under 60 s with a fresh LocalBroker and returns the normalised
// verdict document. A null sandbox: "sandbox not available".
struct ControlLink {
  ControlClient* client = nullptr;  // the command client (40 s per request)
  ControlEndpoints* endpoints = nullptr;
};
Result<std::string> RunExtInvoke(const Context& ctx, Sandbox* sandbox, const ControlLink& link,
                                 std::string_view command_id, std::string_view spec);

// Whether ref has the form the engine's relay issues: "ps_" and 32 lower-case
// hexadecimal characters.
bool ValidRelayRef(std::string_view ref);
// The one-time payload of a relay reference: GET /agent/payloads/{ref}, a
// JSON object of text values. A reference of another form is refused unsent.
Result<std::map<std::string, std::string>> TakePayload(const Context& ctx, const ControlLink& link,
                                                       std::string_view ref);

// The extension's answer as a verdict: a JSON object that always carries a
// boolean "ok".
std::string NormalizeVerdict(std::string_view answer);

}  // namespace quarnel::agent
