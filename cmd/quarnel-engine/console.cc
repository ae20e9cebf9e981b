#include "console.h"

#include <csignal>
#include <cstdlib>
#include <memory>
#include <ostream>
#include <stdexcept>
#include <thread>

#include "base/format.h"
#include "base/strings.h"
#include "config/config.h"
#include "events/feed.h"
#include "http/mux.h"
#include "layers.h"
#include "obs/obs.h"
#include "panel/server.h"
#include "secrets.h"
#include "setup/setup.h"
#include "shutdown.h"
#include "store/event_tail.h"
#include "store/migrations.h"
#include "store/conn_ops.h"
#include "store/settings.h"
#include "store/store.h"
#include "version.h"
#include "webui/webui.h"

namespace quarnel::engine {

namespace {

// A slow client may not hold a connection open by trickling its request
// head; nothing else is bounded, so event streams and long polls stay open.
constexpr std::chrono::seconds kReadHeaderTimeout{20};

// Test-only knobs, named so that nobody takes them for settings: a shorter
// drain and two routes a test can hold open or make throw.
constexpr const char* kTestGraceEnv = "QUARNEL_TEST_ONLY_SHUTDOWN_GRACE_MS";
constexpr const char* kTestRoutesEnv = "QUARNEL_TEST_ONLY_ROUTES";

std::chrono::nanoseconds shutdownGrace() {
  const char* ms = std::getenv(kTestGraceEnv);
  if (ms == nullptr || *ms == '\0') return kShutdownGrace;
  return std::chrono::milliseconds(std::strtoll(ms, nullptr, 10));
}

Error addTestRoutes(http::Mux& mux) {
  const char* on = std::getenv(kTestRoutesEnv);
  if (on == nullptr || std::string_view(on) != "1") return Error();
  if (Error err = mux.Handle("GET /test-only/hold", [](http::ResponseWriter& w, http::Request&) {
        w.Header().Set("Content-Type", "text/plain; charset=utf-8");
        auto stream = w.Suspend();
        stream->WriteHeader(200);
        (void)stream->Write("holding\n");
        (void)stream->Flush();
        stream->Ctx().OnDone([stream] { stream->End(); }).release();
      })) {
    return err;
  }
  return mux.Handle("GET /test-only/throw",
                    [](http::ResponseWriter&, http::Request&) { throw std::runtime_error("test-only failure"); });
}

// Fatal start-up failure: one error record, then status 1.
Error fatal(const log::Logger& log, std::string_view step, const Error& err) {
  log.Error(step, {{"err", err}});
  return ErrStartupReported;
}

// The long-running tasks that end with the root context; it is ended and
// they are joined before serveConsole returns, so none outlives the store.
class Tasks {
 public:
  explicit Tasks(CancelFunc end_root) : end_root_(std::move(end_root)) {}
  ~Tasks() {
    end_root_();
    for (auto& t : threads_) t.join();
  }
  template <typename Fn>
  void Start(Fn fn) {
    threads_.emplace_back(std::move(fn));
  }

 private:
  CancelFunc end_root_;
  std::vector<std::thread> threads_;
};

}  // namespace

std::string settingOrSeed(const Context& ctx, dovrindb::Conn& c, const std::string& key,
                          const std::string& file_value) {
  Result<store::Setting> stored = store::getSetting(ctx, c, key);
  if (stored.ok() && stored->found && !stored->value.empty()) return stored->value;
  std::string seed(TrimSpace(file_value));
  if (seed.empty()) return seed;
  if (!stored.ok()) {
    log::Warn("could not read setting; using the config file's value", {{"key", key}, {"err", stored.error()}});
    return seed;
  }
  if (Error err = store::setSetting(ctx, c, key, seed)) {
    log::Warn("could not seed setting from config file", {{"key", key}, {"err", err}});
  }
  return seed;
}

void printSchemaGuidance(std::ostream& err, const std::string& config_path, int64_t current, int64_t required) {
  if (required < current) {
    err << Format("\n  the database schema is %d, newer than this binary (%d) — deploy the newer build\n\n", current,
                  required);
    return;
  }
  err << Format(
      "\n  quarnel-engine — the database schema is behind\n    schema version:  %d   (this engine needs %d)\n\n"
      "  Apply the pending migrations deliberately:\n\n      quarnel-engine -config %s migrate\n\n",
      current, required, config_path);
}

Error serveConsole(const std::string& config_path, const log::Logger& logger, Terminal term) {
  // 1-2. Configuration.
  Result<config::Config> loaded = config::Load(config_path);
  if (!loaded.ok()) return fatal(logger, "config", loaded.error());
  const config::Config cfg = *loaded;
  if (Error err = config::Validate(cfg)) return fatal(logger, "config", err);

  // 3-4. Root context and store.
  auto [root, end_root] = WithCancel(Context::Background());
  store::SchemaOutOfDate revisions;
  Result<std::unique_ptr<store::Store>> opened = store::Open(root, cfg.Engine, &revisions);
  if (!opened.ok()) {
    if (Is(opened.error(), store::ErrSchemaOutOfDate)) {
      printSchemaGuidance(term.err, config_path, revisions.Current, revisions.Required);
      return ErrStartupReported;
    }
    return fatal(logger, "store", opened.error());
  }
  std::unique_ptr<store::Store> st = std::move(*opened);
  dovrindb::Conn& db = st->conn();

  // 5-6. Seeded settings and the cookie decision.
  const std::string public_url = settingOrSeed(root, db, "public_url", cfg.PublicURL);
  const std::string sentry_dsn = settingOrSeed(root, db, "sentry_dsn", cfg.SentryDSN);
  const std::string environment = settingOrSeed(root, db, "environment", cfg.Environment);
  const std::string log_level = settingOrSeed(root, db, "log_level", cfg.LogLevel);
  const bool insecure_cookies = cfg.InsecureCookies || !public_url.starts_with("https");

  // 7-8. Log level, then error reporting.
  log::SetDefault(obs::LoggerForLevel(log_level, log::Default()));
  obs::InitResult reporting = obs::Init(sentry_dsn, environment, kVersion);
  if (reporting.err) log::Warn("error reporting init failed", {{"err", reporting.err}});
  if (!sentry_dsn.empty()) {
    log::SetDefault(obs::WithReporting(log::Default()));
    log::Info("error reporting enabled", {{"environment", environment}});
  }
  std::shared_ptr<const log::Logger> log = log::Default();

  // 9-10. Session secret and control-plane root. The secret-bearing settings
  // are sealed under the key kept beside the configuration file.
  Result<sealed::Key> sealing = store::LoadSealingKey(config_path);
  if (!sealing.ok()) return fatal(*log, "session secret", sealing.error());
  Result<std::string> session_secret = ensureSessionSecret(root, db, *sealing);
  if (!session_secret.ok()) return fatal(*log, "session secret", session_secret.error());
  Result<ca::Root> ca_root = ensureCA(root, db, *sealing);
  if (!ca_root.ok()) return fatal(*log, "control-plane CA", ca_root.error());

  // 11. Control URLs.
  Result<store::Setting> domain_setting = store::getSetting(root, db, "system_domain");
  const std::string system_domain = domain_setting.ok() ? domain_setting->value : "";
  const std::vector<std::string> control_urls = buildControlURLs(system_domain, public_url, cfg.ControlListen);

  Tasks tasks(end_root);

  // 12. Hub, then the command Notifier and the SecretRelay with its purge
  // task every 60 s: both belong to the fleet service and join here.
  std::unique_ptr<events::Hub> hub = events::NewHub();

  // 13. Feed and the event tail on its own connection.
  std::unique_ptr<events::Feed> feed = events::NewFeed();
  tasks.Start([root = root, eng = cfg.Engine, feed = feed.get(), log] {
    store::runEventTail(
        root, [&eng](const Context& ctx) { return store::dial(ctx, eng.DB, eng); },
        [feed](const events::Change& c) { feed->Publish(c); },
        [log](const std::string& line) { log->Info(line); });
  });

  // 14. The extension Host, bound to the root context, joins here.

  // 15. Console Server. ExtInvoker and NodeVerb are bound here once the
  // extension host and node verbs exist.
  panel::Server console;
  console.Store = st.get();
  console.Secret = *session_secret;
  console.InsecureCookies = insecure_cookies;
  console.Version = std::string(kVersion);
  console.PublicURL = public_url;
  console.Hub = hub.get();
  console.Feed = feed.get();
  console.SentryDSN = sentry_dsn;
  console.Environment = environment;
  console.UI = &embedded::console_ui();

  // 16. The mail Service (console Mail, store SetupNotifier) joins here.
  // 17. The provider-operation settler task starts here.
  // 18. ExtRater, CloudProvisionVPS and CloudFindServer are bound here.
  // 19. The hosted-certificate Manager (directory "<config dir>/certificates/
  //     hosted") is built and bound as CloudTLS here.
  // 20-21. Core resources are registered and installed extensions loaded here.
  // 22. The enrolment Server (agents in "<config dir>/agents") joins here,
  //     with the root, the public URL and the control URLs.

  // 23. Control listener certificate and the pool that verifies agents.
  Result<ca::ServerPair> server_pair =
      ensureServerCert(root, db, *sealing, *ca_root, publicHost(public_url), system_domain);
  if (!server_pair.ok()) return fatal(*log, "control server cert", server_pair.error());
  Result<http::Certificate> server_cert = http::LoadCertificate(server_pair->CertPEM, server_pair->KeyPEM);
  if (!server_cert.ok()) return fatal(*log, "control server cert", server_cert.error());
  Result<http::CertPool> agent_pool = http::CertPool::FromPEM(ca_root->CertPEM);
  if (!agent_pool.ok()) return fatal(*log, "control server cert", agent_pool.error());

  // 24. The control Server (with the certificate, the pool, control_listen
  //     and the control URLs) joins here; its listener is served second.
  // 25. The Scheduler and its nine jobs, with the mail trigger task between
  //     the eighth and the ninth, join here.

  // 26. Signal and drain contexts. With no scheduler running, no job loop
  // holds the drain.
  auto [signal, stop_signals] = WithSignals(Context::Background(), {SIGINT, SIGTERM});
  auto [drain, end_drain] = WithCancel(signal);
  auto [scheduler_done, finish_scheduler] = WithCancel(Context::Background());
  finish_scheduler();

  // 27. Console multiplexer.
  http::Mux mux;
  if (Error err = console.Routes(mux)) return fatal(*log, "console routes", err);
  if (Error err = mux.Handle("/api/setup/", setup::GoneHandler())) return fatal(*log, "console routes", err);
  if (Error err = addTestRoutes(mux)) return fatal(*log, "console routes", err);
  // Extensions' public routes go in front of the application here. The
  // application is served from memory and never waits, so it runs on the
  // connection's I/O thread.
  if (Error err =
          mux.HandleInline("/", [&console](http::ResponseWriter& w, http::Request& r) { console.ServeSPA(w, r); })) {
    return fatal(*log, "console routes", err);
  }

  // 28-29. The listeners.
  log->Info("quarnel-engine listening", {{"addr", cfg.Listen}, {"version", kVersion}});
  http::ServerOptions console_listener;
  console_listener.addr = cfg.Listen;
  console_listener.handler = Recover(noStoreAPI(mux.AsHandler()));
  console_listener.runs_inline = mux.InlineRoutes();
  console_listener.read_header_timeout = kReadHeaderTimeout;
  console_listener.log = log;

  // 30. Serve until shutdown.
  Error served = serveUntilShutdown({.signal = signal,
                                     .drain = drain,
                                     .root = root,
                                     .end_drain = end_drain,
                                     .end_root = end_root,
                                     .scheduler_done = scheduler_done,
                                     .servers = {std::move(console_listener)},
                                     .log = log.get(),
                                     .grace = shutdownGrace()});

  // 31. Wind down.
  end_drain();
  stop_signals();
  reporting.flush();
  st->Close();
  end_root();
  return served;
}

}  // namespace quarnel::engine
