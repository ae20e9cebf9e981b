// The wizard's API: status, database test, finish and reconnect, behind the
// guards every wizard request passes.
#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include "auth/password.h"
#include "base/format.h"
#include "base/json.h"
#include "base/strings.h"
#include "base/utf8.h"
#include "http/cross_origin.h"
#include "http/jsonapi.h"
#include "http/mux.h"
#include "http/security_headers.h"
#include "setup/setup.h"
#include "store/install.h"
#include "store/store.h"
#include "users/store.h"

namespace quarnel::setup {

namespace {

constexpr size_t kBodyLimit = 16384;
// Bounds only the test-db probe; finish and reconnect probe under the request's own context.
constexpr auto kProbeTimeout = std::chrono::seconds(8);

// The login as typed. Members missing from the request stay empty, and engineOf then fills in a
// default or refuses.
struct dbReq {
  std::string host;
  std::string port;
  std::string name;
  std::string user;
  std::string pass;
  bool ssl = false;
};

// Ties each JSON key to its member. The strings are the API's wire names: a member can be renamed
// freely, a key cannot without changing the clients.
template <class F>
void JsonFields(F& f, dbReq& r) {
  f("host", r.host);
  f("port", r.port);
  f("name", r.name);
  f("user", r.user);
  f("pass", r.pass);
  f("ssl", r.ssl);
}

// What an install and a reconnect both set: the database and where the
// console answers. Its keys stand flat in either request.
struct placementReq {
  dbReq db;
  std::string listen;
  std::string public_url;
};

template <class F>
void JsonFields(F& f, placementReq& r) {
  f("db", r.db);
  f("listen", r.listen);
  f("public_url", r.public_url);
}

struct finishReq {
  placementReq at;
  std::string system_domain;
  std::string install_type;
  std::string admin_user;
  std::string admin_password;
};

template <class F>
void JsonFields(F& f, finishReq& r) {
  // Called directly instead of through f, so the placement keys land beside "system_domain" rather
  // than under an "at" object. Only "db" is nested.
  JsonFields(f, r.at);
  f("system_domain", r.system_domain);
  f("install_type", r.install_type);
  f("admin_user", r.admin_user);
  f("admin_password", r.admin_password);
}

struct versionReply {
  std::string version;
};
template <class F>
void JsonFields(F& f, versionReply& r) {
  f("version", r.version);
}

struct statusReply {
  std::string mode;
  std::string listen;
  std::string config_path;
};
template <class F>
void JsonFields(F& f, statusReply& r) {
  f("mode", r.mode);
  f("listen", r.listen);
  f("config_path", r.config_path);
}

// Sent only for a probe that succeeded, so ok keeps its default; failures go out through writeErr.
// A database that does not exist yet can still be a successful probe, told by db_exists.
struct probeReply {
  bool ok = true;
  bool db_exists = false;
  int64_t schema_version = 0;
  bool empty = false;
  bool installed = false;
  std::string admin_user;
  std::string engine_version;
};
template <class F>
void JsonFields(F& f, probeReply& r) {
  f("ok", r.ok);
  f("db_exists", r.db_exists);
  f("schema_version", r.schema_version);
  f("empty", r.empty);
  f("installed", r.installed);
  f("admin_user", r.admin_user);
  f("engine_version", r.engine_version);
}

struct finishReply {
  bool ok = true;
  std::string console;
};
template <class F>
void JsonFields(F& f, finishReply& r) {
  f("ok", r.ok);
  f("console", r.console);
}

// Tells the handler to stop; the 415 reply has been written by then, so this text does not reach
// the client.
inline const Error ErrNotJSON = Error::New("setup: request body is not JSON");

// The wizard's error bodies end without a line feed.
template <typename T>
void writeJSON(http::ResponseWriter& w, const T& v) {
  http::WriteJSON(w, v);
}

void writeErr(http::ResponseWriter& w, int status, std::string_view message) {
  http::WriteError(w, status, message, http::Newline::kNo);
}

// "application/json", parameters allowed. A page of another site can send
// only form and text types without asking the server first, so a body of
// any other type may have been posted by one.
bool isJSONBody(const http::Request& r) {
  std::string_view type = r.Header().Get("Content-Type");
  // Cuts the parameters off: "application/json; charset=utf-8" compares as "application/json".
  // Without a semicolon, find gives npos and substr keeps the whole value.
  type = TrimSpace(type.substr(0, type.find(';')));
  return utf8::EqualFoldAscii(type, "application/json");
}

// Handlers return at once on an error from here and write nothing more, so a failing path must
// have replied before it returns.
template <typename T>
Error readJSON(http::ResponseWriter& w, http::Request& r, T& out) {
  // Checked before the body is read, so a form post from another site is turned away without being
  // parsed.
  if (!isJSONBody(r)) {
    writeErr(w, 415, "the request body must be JSON (Content-Type: application/json)");
    return ErrNotJSON;
  }
  return http::ReadJSON(w, r, out, http::Newline::kNo, kBodyLimit);
}

inline const Error ErrAdminLoginRequired = Error::New("an engine admin username is required");

Result<config::Engine> engineOf(const dbReq& req) {
  std::string user(TrimSpace(req.user));
  if (user.empty()) return ErrAdminLoginRequired;
  std::string host(TrimSpace(req.host));
  if (host.empty()) host = "127.0.0.1";
  std::string port(TrimSpace(req.port));
  if (port.empty()) port = "5432";
  std::string name(TrimSpace(req.name));
  if (name.empty()) name = "quarnel";
  // A colon in the host marks a bare IPv6 address, which needs brackets to keep its colons apart
  // from the port: "::1" gives "[::1]:5432", "db.local" gives "db.local:5432".
  std::string addr = host.find(':') != std::string::npos ? "[" + host + "]:" + port : host + ":" + port;
  return config::Engine{.Addr = addr, .User = user, .Pass = req.pass, .DB = name, .TLS = req.ssl};
}

// The database client's sentences for a refused login name no field; the
// operator needs to know which field to fix.
std::string loginFailure(const Error& err) {
  const std::string& text = err.message();
  // Matched by substring, since the message may carry more text around these words. Anything else
  // is returned unchanged.
  if (text.find("password authentication failed") != std::string::npos ||
      text.find("fe_sendauth") != std::string::npos) {
    return "wrong user or password";
  }
  return text;
}

// One label of 1 to 63 letters, digits and inner hyphens.
bool validLabel(std::string_view label) {
  // The empty check is also what refuses doubled and leading dots, as "a..com" and ".com" each
  // yield an empty label. Capitals fail below, so callers lower the text first.
  if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') return false;
  return std::all_of(label.begin(), label.end(),
                     [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-'; });
}

// Dot-terminated labels, then a top label of two or more letters; written
// out rather than as a regular expression so that no input length can
// exhaust the matcher's stack.
bool validSystemDomain(std::string_view domain) {
  size_t last_dot = domain.rfind('.');
  if (last_dot == std::string_view::npos) return false;
  std::string_view top = domain.substr(last_dot + 1);
  if (top.size() < 2 || !std::all_of(top.begin(), top.end(), [](char c) { return c >= 'a' && c <= 'z'; })) {
    return false;
  }
  std::string_view rest = domain.substr(0, last_dot);
  // Takes one label per round. For "a.b.com" the rest is "a.b": the first round checks "a" and
  // leaves "b", the second finds no dot, checks "b" and ends.
  while (true) {
    size_t dot = rest.find('.');
    if (!validLabel(rest.substr(0, dot))) return false;
    if (dot == std::string_view::npos) return true;
    rest.remove_prefix(dot + 1);
  }
}

std::string alreadyInstalled(std::string_view admin) {
  return "this database is already an Quarnel installation (admin: " + std::string(admin) +
         ") — reconnect to it instead of installing over it";
}

}  // namespace

bool Server::servesHost(std::string_view host) const {
  if (!Token.empty() || host.empty()) return true;
  // Drops the port and lowers the case, so "LOCALHOST:8080" is compared as "localhost". A Host
  // that cannot be split is refused.
  const std::string name = hostOnly(host);
  if (name.empty()) return false;
  if (isLoopback(name)) return true;
  const std::string own = hostOnly(Listen);
  return own != "0.0.0.0" && own != "::" && name == own;
}

Server::~Server() {
  std::thread restart;
  {
    // The lock waits out a finish that is just starting the thread. The thread is moved out so
    // that the join happens with the lock released.
    std::lock_guard<std::mutex> lock(finishing_);
    restart = std::move(restarter_);
  }
  // A std::thread destroyed while joinable ends the program, so the join is required. Without a
  // finished setup there is nothing to join.
  if (restart.joinable()) restart.join();
}

http::Handler Server::Handler() {
  // Shared, because the returned handler keeps its own reference and outlives this call.
  auto mux = std::make_shared<http::Mux>();
  // Wraps a member function as a route handler. It captures the bare this pointer, so the routes
  // are valid only while the Server lives.
  auto bind = [this](auto op) { return [this, op](http::ResponseWriter& w, http::Request& r) { (this->*op)(w, r); }; };
  auto ui = [this](http::ResponseWriter& w, http::Request& r) { serveUI(w, r); };
  (void)mux->Handle("GET /api/setup/version", bind(&Server::version));
  (void)mux->Handle("GET /api/setup/status", bind(&Server::status));
  (void)mux->Handle("POST /api/setup/test-db", bind(&Server::testDB));
  (void)mux->Handle("POST /api/setup/finish", bind(&Server::finish));
  (void)mux->Handle("POST /api/setup/reconnect", bind(&Server::reconnect));
  (void)mux->Handle("/", ui);
  // Unknown paths and wrong methods go to the application instead of a plain 404 or 405; a GET on
  // the finish route therefore also ends in serveUI.
  mux->SetNotFound(ui);
  mux->SetMethodNotAllowed(ui);
  // The guards run from the outside in: security headers, no-store, host name, cross-origin, then
  // the route. Refusals written here thus carry the same headers as normal replies. The key is not
  // checked at this level but in the handlers.
  return http::WithSecurityHeaders([this, mux](http::ResponseWriter& w, http::Request& r) {
    w.Header().Set("Cache-Control", "no-store");
    // 421 rather than 403: the request reached a server that does not
    // answer to that name, which no key or login would change.
    if (!servesHost(r.Host())) {
      return writeErr(w, 421, "the install wizard does not answer to this host name: open the address it printed");
    }
    if (http::CheckCrossOrigin(r)) return writeErr(w, 403, "cross-origin request blocked");
    mux->ServeHTTP(w, r);
  });
}

// Asked twice by finish and reconnect: first without the lock, for a quick answer, then again
// under finishing_, where the answer can no longer change before the work is done.
bool Server::refuseWhenFinished(http::ResponseWriter& w) const {
  if (!finished_.load()) return false;
  writeErr(w, 409, "setup has finished; the engine is restarting into console mode");
  return true;
}

// Needs no key, unlike the other API handlers.
void Server::version(http::ResponseWriter& w, http::Request&) const { writeJSON(w, versionReply{Version}); }

void Server::status(http::ResponseWriter& w, http::Request& r) const {
  if (!authorized(r)) return writeErr(w, 403, "setup key required");
  writeJSON(w, statusReply{.mode = "setup", .listen = Listen, .config_path = ConfigPath});
}

// Takes no lock and leaves the Server unchanged, so tests may run beside each other and beside an
// install.
void Server::testDB(http::ResponseWriter& w, http::Request& r) const {
  if (!authorized(r)) return writeErr(w, 403, "setup key required");
  dbReq req;
  if (readJSON(w, r, req)) return;
  auto eng = engineOf(req);
  if (!eng.ok()) return writeErr(w, 400, eng.error().message());

  auto [ctx, cancel] = WithTimeout(r.Ctx(), kProbeTimeout);
  auto probe = store::Probe(ctx, *eng);
  // Called as soon as the probe is back, so that its timer does not linger while the reply is
  // written.
  cancel();
  if (!probe.ok()) return writeErr(w, 400, loginFailure(probe.error()));
  writeJSON(w, probeReply{.db_exists = probe->DBExists,
                          .schema_version = probe->SchemaVersion,
                          .empty = probe->Empty,
                          .installed = probe->Installed,
                          .admin_user = probe->AdminUser,
                          .engine_version = probe->EngineVersion});
}

// Checks the typed fields first, then takes the lock, probes the database, provisions the
// application login, installs, and last writes the configuration. Each step returns on failure, so
// the configuration file appears only after the install has succeeded and an earlier failure
// leaves the wizard open for another try.
void Server::finish(http::ResponseWriter& w, http::Request& r) {
  if (!authorized(r)) return writeErr(w, 403, "setup key required");
  if (refuseWhenFinished(w)) return;
  finishReq req;
  if (readJSON(w, r, req)) return;

  const std::string admin_user(TrimSpace(req.admin_user));
  if (admin_user.empty() || req.admin_password.empty()) {
    return writeErr(w, 400, "an admin username and password are required");
  }
  if (req.admin_password.size() < 8) return writeErr(w, 400, "the admin password must be at least 8 characters");
  // Lowered before the check, because validSystemDomain accepts small letters only: " Example.COM
  // " is stored as "example.com".
  const std::string domain = utf8::AsciiLower(TrimSpace(req.system_domain));
  if (domain.empty()) {
    return writeErr(w, 400,
                    "a system domain is required — it becomes the installation's naming root (e.g. control.<domain>)");
  }
  if (!validSystemDomain(domain)) return writeErr(w, 400, "system domain does not look like a valid domain name");
  // An empty type is allowed and simply leaves the setting out further down.
  if (!req.install_type.empty() && req.install_type != "single" && req.install_type != "multi") {
    return writeErr(w, 400, "install type must be \"single\" or \"multi\"");
  }
  auto typed = engineOf(req.at.db);
  if (!typed.ok()) return writeErr(w, 400, typed.error().message());

  // Held until the handler returns, across the reply and the start of the restart, as
  // writeConfigAndFinish requires.
  std::lock_guard<std::mutex> one_at_a_time(finishing_);
  // A request that waited behind a successful one passed the first check too early and is stopped
  // here.
  if (refuseWhenFinished(w)) return;
  const Context ctx = r.Ctx();
  // Probes afresh whatever test-db reported, since the database may have changed or the fields may
  // differ.
  auto probe = store::Probe(ctx, *typed);
  if (!probe.ok()) return writeErr(w, 400, loginFailure(probe.error()));
  if (probe->Installed) return writeErr(w, 409, alreadyInstalled(probe->AdminUser));
  if (Error err = store::CheckEngineVersion(probe->EngineVersion)) return writeErr(w, 400, err.message());
  // Hashed before the login is provisioned, so a hashing failure leaves the database's logins
  // untouched.
  auto hash = auth::HashPassword(req.admin_password);
  if (!hash.ok()) return writeErr(w, 400, hash.error().message());
  // From here on the application login is used: the install runs under it and the configuration
  // stores it, not the typed administrator login.
  auto app = store::ProvisionAppUser(ctx, typed->DB, *typed);
  if (!app.ok()) return writeErr(w, 400, app.error().message());

  const std::string public_url = resolvePublicURL(r, req.at.public_url, req.at.listen);
  std::map<std::string, std::string> settings = {
      {"admin_username", admin_user},
      {"system_domain", domain},
      {"public_url", public_url},
  };
  if (!req.install_type.empty()) settings["install_type"] = req.install_type;
  if (Error err = store::Install(ctx, users::installAdmin(admin_user, *hash, SystemTime()), settings, *app)) {
    return writeErr(w, 400, "database: " + err.message());
  }
  (void)writeConfigAndFinish(w, req.at.listen, public_url, *app);
}

// Adopts an existing installation: it demands what finish refuses, an installed database, and
// creates no administrator or settings. The lock and the double check work as in finish.
void Server::reconnect(http::ResponseWriter& w, http::Request& r) {
  if (!authorized(r)) return writeErr(w, 403, "setup key required");
  if (refuseWhenFinished(w)) return;
  placementReq req;
  if (readJSON(w, r, req)) return;
  auto typed = engineOf(req.db);
  if (!typed.ok()) return writeErr(w, 400, typed.error().message());

  std::lock_guard<std::mutex> one_at_a_time(finishing_);
  if (refuseWhenFinished(w)) return;
  const Context ctx = r.Ctx();
  auto probe = store::Probe(ctx, *typed);
  if (!probe.ok()) return writeErr(w, 400, loginFailure(probe.error()));
  if (!probe->Installed)
    return writeErr(w, 400, "this database is not a finished Quarnel install — use a fresh install");
  if (Error err = store::CheckEngineVersion(probe->EngineVersion)) return writeErr(w, 400, err.message());

  // The typed login may stand in only when it is the application login
  // itself: an administrator login never goes into the configuration file.
  config::Engine eng = *typed;
  // With user and database both "quarnel", a failed provisioning is tolerated and the typed login
  // is kept. With user "postgres" the same failure ends in a 400.
  auto app = store::ProvisionAppUser(ctx, typed->DB, *typed);
  if (app.ok()) {
    eng = *app;
  } else if (typed->User != typed->DB) {
    return writeErr(w, 400, app.error().message());
  }
  // Opens with the very login about to be saved, so one that does not work is found before the
  // wizard closes itself.
  auto opened = store::Open(ctx, eng, {SystemTime()});
  if (!opened.ok()) return writeErr(w, 400, opened.error().message());
  // The result is kept rather than returned on, so that the store is closed on every path.
  Error sealing = store::CheckSealingKey(**opened, ctx, ConfigPath);
  (*opened)->Close();
  // A foreign key is a conflict between this machine and the database, hence 409; other failures
  // of the check are 400.
  if (Is(sealing, store::ErrForeignSealingKey)) return writeErr(w, 409, sealing.message());
  if (sealing) return writeErr(w, 400, sealing.message());

  const std::string public_url = resolvePublicURL(r, req.public_url, req.listen);
  (void)writeConfigAndFinish(w, req.listen, public_url, eng);
}

std::string Server::resolvePublicURL(const http::Request& r, std::string_view public_url,
                                     std::string_view listen) const {
  std::string url(TrimSpace(public_url));
  if (url.empty() && !r.Host().empty()) url = "http://" + std::string(r.Host());
  if (url.empty()) {
    std::string_view l = TrimSpace(listen);
    url = "http://" + browserHost(l.empty() ? std::string_view(Listen) : l);
  }
  if (!url.empty() && url.back() == '/') url.pop_back();
  return url;
}

Error Server::writeConfigAndFinish(http::ResponseWriter& w, std::string_view listen, std::string_view public_url,
                                   const config::Engine& eng) {
  std::string console(TrimSpace(listen));
  // With no address typed, the console takes over the wizard's own, which the restart frees.
  if (console.empty()) console = Listen;
  std::string url(public_url);
  if (!url.empty() && url.back() == '/') url.pop_back();

  config::Config cfg;
  cfg.Listen = console;
  cfg.ControlListen = "";
  cfg.PublicURL = url;
  cfg.Engine = eng;
  cfg.LogLevel = "info";
  cfg.InsecureCookies = !url.starts_with("https");
  cfg.SentryDSN = "";
  cfg.Environment = "";
  // On failure finished_ stays false, the key file stays and no restart begins, so the wizard goes
  // on answering.
  if (Error err = config::Save(ConfigPath, cfg)) {
    writeErr(w, 500, "cannot write " + ConfigPath + ": " + err.message());
    return err;
  }
  // Set before the reply: a finish arriving in the restart window must not
  // install over the configuration just written.
  finished_.store(true);
  // A key file that cannot be removed, or was never made because the wizard listens on loopback,
  // must not spoil a finished setup.
  std::error_code ignored;
  std::filesystem::remove(tokenPath(), ignored);
  // Sent and flushed before the restart thread starts, since replacing the process cuts the
  // connection.
  writeJSON(w, finishReply{.console = console});
  (void)w.Flush();

  // Assigning to a joinable std::thread would end the program, hence the guard. An empty Restart
  // falls back to reexec, whose short sleep gives the reply time to leave.
  if (!restarter_.joinable()) restarter_ = std::thread(Restart ? Restart : std::function<void()>(reexec));
  return {};
}

}  // namespace quarnel::setup
