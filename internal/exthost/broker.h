// The capability broker: answers the host calls of one extension's
// invocation ("log", "data@1", "secrets@1", "http@1", "smtp@1") for the
// extension it is bound to, granting HTTP and SMTP only as that extension's
// manifest declares. One Broker is built at start-up and shared; it keeps no
// state between calls and is safe from any thread.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/time_source.h"
#include "http/client.h"
#include "smtpclient/client.h"
#include "wasm/runtime.h"

namespace quarnel::marketplace {
class ExtensionStore;
}

namespace quarnel::exthost {

// Marks every refusal of a capability (not available, not declared, not
// allowed); the failures of the services behind them keep their own kinds.
inline const Error ErrCapabilityRefused = Error::New("exthost: capability refused", ErrorKind::kForbidden);

// What an installed extension's manifest grants.
struct Grants {
  std::vector<std::string> capabilities;
  std::vector<std::string> http_allowlist;
};

// Where the broker learns an extension's grants: its installed row's
// manifest, read afresh at every call.
class InstalledGrants {
 public:
  virtual ~InstalledGrants() = default;
  // nullopt when the extension is not installed or its manifest does not
  // parse; an error when the read failed.
  virtual Result<std::optional<Grants>> GrantsOf(const Context& ctx, std::string_view ext_id) = 0;
};

struct BrokerOptions {
  // Null: SystemTime().
  const TimeSource* time = nullptr;
  // Null: the system's resolver.
  http::HostResolver resolver;
  // Tests only: lets "http@1" reach loopback addresses, where their servers
  // listen. Every other inward address stays refused.
  bool admit_loopback = false;
  // The operator's SMTP relays: host names (or address literals) that
  // "smtp@1" may dial whatever addresses they have, such as a relay on this
  // machine. Every other host must lead to public addresses only.
  std::vector<std::string> smtp_relay_hosts;
};

class Broker {
 public:
  // extensions: where their data and secrets are kept; smtp: the engine's
  // one SMTP client.
  Broker(const marketplace::ExtensionStore& extensions, InstalledGrants& installed, smtpclient::Client& smtp,
         BrokerOptions options = {});
  Broker(const Broker&) = delete;
  Broker& operator=(const Broker&) = delete;

  // The broker bound to one extension, for one invocation of it.
  wasm::HostCall brokerFor(std::string ext_id);

  // Whether the extension's manifest lists the capability exactly.
  Result<bool> extDeclares(const Context& ctx, std::string_view ext_id, std::string_view capability);

 private:
  Result<std::string> dispatch(const Context& ctx, const std::string& ext_id, std::string_view ns, std::string_view op,
                               std::string_view payload);
  Result<std::string> brokerData(const Context& ctx, const std::string& ext_id, std::string_view op,
                                 std::string_view payload);
  Result<std::string> brokerSecrets(const Context& ctx, const std::string& ext_id, std::string_view op,
                                    std::string_view payload);
  Result<std::string> brokerHTTP(const Context& ctx, const std::string& ext_id, std::string_view op,
                                 std::string_view payload);
  Result<std::string> brokerSMTP(const Context& ctx, const std::string& ext_id, std::string_view op,
                                 std::string_view payload);

  const marketplace::ExtensionStore& extensions_;
  InstalledGrants& installed_;
  smtpclient::Client& smtp_;
  smtpclient::DialCheck smtp_check_;
  const TimeSource& time_;
  std::unique_ptr<http::Client> http_;
};

// The redirect rule of "http@1": at most 9 redirects, each to https on the
// first request's host and port. via: the URLs requested so far, the
// extension's own first.
Error brokerRedirect(const http::ClientRequest& next, const std::vector<std::string>& via);

// For rating, which must depend on its input alone: refuses every call.
wasm::HostCall DenyAllBroker();

}  // namespace quarnel::exthost
