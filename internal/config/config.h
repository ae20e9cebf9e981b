// The engine's configuration file: what the engine needs before it can reach
// its database, plus first values of four settings that then live in the
// database. Config and Engine are plain values, copied to each user and never
// changed after start-up; the functions are stateless and thread-safe.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/json.h"

namespace quarnel::config {

// How to reach the database (the "engine" object of the file).
struct Engine {
  std::string Addr;  // "host:port" of the database server; empty: not configured
  std::string User;
  std::string Pass;  // never logged
  std::string DB;
  bool TLS = false;
  // Connections the engine's store keeps open; requests wait for a free one.
  int64_t Pool = 8;
  friend bool operator==(const Engine&, const Engine&) = default;
};

inline constexpr int64_t kDefaultControlMaxConnections = 20000;

struct Config {
  std::string Listen = "127.0.0.1:8090";
  std::string ControlListen = "0.0.0.0:8091";
  // Connections the control listener holds: enough for 10,000 nodes. The
  // engine lowers it to what its descriptor limit holds, and says so.
  int64_t ControlMaxConnections = kDefaultControlMaxConnections;
  std::string PublicURL = "http://127.0.0.1:8090";
  config::Engine Engine;
  std::string LogLevel = "info";
  bool InsecureCookies = false;
  std::string SentryDSN;
  std::string Environment;
  // Host names an extension's mail may go to whatever their addresses, such
  // as a relay on this machine; every other mail host must be public.
  std::vector<std::string> SMTPRelayHosts;
  friend bool operator==(const Config&, const Config&) = default;
};

template <class F>
void JsonFields(F& f, Engine& e) {
  f("addr", e.Addr);
  f("user", e.User);
  f("pass", e.Pass);
  f("db", e.DB);
  f("tls", e.TLS);
  f("pool", e.Pool);
}

template <class F>
void JsonFields(F& f, Config& c) {
  f("listen", c.Listen);
  f("control_listen", c.ControlListen);
  f("control_max_connections", c.ControlMaxConnections);
  f("public_url", c.PublicURL);
  f("engine", c.Engine);
  f("log_level", c.LogLevel);
  f("insecure_cookies", c.InsecureCookies);
  f("sentry_dsn", c.SentryDSN);
  f("environment", c.Environment);
  f("smtp_relay_hosts", c.SMTPRelayHosts);
}

inline const Error ErrEngineAddrRequired = Error::New("engine.addr is required: the control plane lives in dovrin-db");
inline const Error ErrListenRequired = Error::New("listen is required");
inline const Error ErrPoolSize = Error::New("engine.pool must be at least 1");

// The file at path decoded over the defaults and normalised. A missing file
// gives the defaults (with an empty engine.addr and engine.db) and no error;
// a decoding failure is "config <path>: <cause>".
Result<Config> Load(const std::string& path);

// The first missing requirement, in the order console start-up checks them.
Error Validate(const Config& c);

// Writes every key, two-space indented, to a mode-0600 temporary file beside
// path, syncs it and renames it over path, so a crash never leaves a torn or
// empty configuration.
Error Save(const std::string& path, const Config& c);

}  // namespace quarnel::config
