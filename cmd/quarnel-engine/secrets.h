// The engine's persistent identity, settled at every console start: the
// session secret, the control-plane root, the control listener's server
// certificate and the control URLs agents are told to use. Each is created
// on the first start against a database and reused afterwards; secret values
// are sealed by the store's settings under its sealing key, which start-up
// sets before calling these.
// Stateless functions; start-up calls them on one thread.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/random.h"
#include "base/sealed.h"
#include "ca/ca.h"
#include "store/store.h"

namespace quarnel::engine {

// A stored server certificate this close to its end is issued anew, so the
// control listener never serves an expired one to the agents.
inline constexpr std::chrono::hours kServerCertRenewBefore{24 * 30};

// 32 random bytes stored as standard base64 on first use; the stored value
// decoded afterwards (any length; undecodable text is an error).
Result<std::string> ensureSessionSecret(const Context& ctx, store::Store& st, RandomSource& random = SystemRandom());

// The root from ca_cert_pem and ca_key_pem; a new one, stored certificate
// first, when either is missing or empty.
Result<ca::Root> ensureCA(const Context& ctx, store::Store& st);

// The host of a URL without port or brackets; "127.0.0.1" when it has none.
std::string publicHost(std::string_view url);

// "https://control.<domain>:<port>" (with a system domain), then the public
// host's URL unless it is the same text; the port is control_listen's, else
// 8091.
std::vector<std::string> buildControlURLs(std::string_view system_domain, std::string_view public_url,
                                          std::string_view control_listen);

// The names a control server certificate carries, in order.
std::vector<std::string> serverCertNames(std::string_view public_host, std::string_view system_domain);

// The stored control server certificate when it was issued for the same
// names by this root and is not near its end; otherwise a new one, stored
// as server_cert_pem, server_key_pem, then server_cert_host.
Result<ca::ServerPair> ensureServerCert(const Context& ctx, store::Store& st, const ca::Root& root,
                                        std::string_view public_host, std::string_view system_domain,
                                        const TimeSource& clock = SystemTime());

// The setting system_domain, "" when it is not set; a failed read is an
// error, so that start-up never issues certificates without the domain's
// names because the database was briefly unreachable.
Result<std::string> readSystemDomain(const Context& ctx, store::Store& st);

// "host:port" split as the network layer splits it; false when the text has
// no port or an unbracketed host with a colon.
bool splitHostPort(std::string_view addr, std::string& host, std::string& port);

}  // namespace quarnel::engine
