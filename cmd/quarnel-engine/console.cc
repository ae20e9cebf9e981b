#include "console.h"

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <ostream>
#include <stdexcept>
#include <thread>

#include "base/file_limit.h"
#include "base/format.h"
#include "base/strings.h"
#include "built.h"
#include "builtin_jobs.h"
#include "commands/notifier.h"
#include "commands/relay.h"
#include "commands/store.h"
#include "commercial.h"
#include "compute.h"
#include "compute/gateway.h"
#include "compute/gateway_api.h"
#include "config/config.h"
#include "dns/zones_api.h"
#include "control/control.h"
#include "control/transfers.h"
#include "enroll/renewal.h"
#include "enroll/server.h"
#include "events/feed.h"
#include "events/tail.h"
#include "exthost/broker.h"
#include "exthost/host.h"
#include "exthost/host_invoker.h"
#include "exthost/installed_grants.h"
#include "fleet/agent_update_api.h"
#include "fleet/groups_api.h"
#include "fleet/node_commands_api.h"
#include "fleet/nodes_api.h"
#include "fleet/origins_store.h"
#include "fleet/telemetry_api.h"
#include "hosting.h"
#include "http/mux.h"
#include "http/security_headers.h"
#include "jobs/console_api.h"
#include "jobs/scheduler.h"
#include "layers.h"
#include "listener_caps.h"
#include "mail/console_api.h"
#include "mail/service.h"
#include "mail/store.h"
#include "mail/wake.h"
#include "marketplace/marketplace_api.h"
#include "marketplace/public_routes.h"
#include "marketplace/resources_api.h"
#include "marketplace/store.h"
#include "marketplace/ui_api.h"
#include "obs/obs.h"
#include "panel/console_config.h"
#include "panel/frame.h"
#include "panel/reply.h"
#include "placement/fleet_reads.h"
#include "placement/logical_servers_api.h"
#include "placement/node_verbs.h"
#include "placement/resources_api.h"
#include "placement/roles_api.h"
#include "providers/accounts_api.h"
#include "secrets.h"
#include "services.h"
#include "setup/setup.h"
#include "shutdown.h"
#include "smtpclient/client.h"
#include "startup.h"
#include "store/conn_ops.h"
#include "store/migrations.h"
#include "store/settings.h"
#include "store/store.h"
#include "tenants/store.h"
#include "trust/release.h"
#include "users/console_api.h"
#include "users/session_cache.h"
#include "version.h"
#include "webui/webui.h"

namespace quarnel::engine {

namespace {

// A slow client may not hold a connection open by trickling its request
// head; nothing else is bounded, so event streams and long polls stay open.
constexpr std::chrono::seconds kReadHeaderTimeout{20};
// Once the console holds three quarters of its cap: the time to send a
// request head, and to send the next one on a kept-alive connection.
constexpr std::chrono::seconds kBusyHeaderTimeout{5};
constexpr std::chrono::seconds kBusyIdleTimeout{5};

constexpr std::chrono::seconds kRelayPurgeEvery{60};

// Test-only knobs, named so that nobody takes them for settings: a shorter
// drain and two routes a test can hold open or make throw.
constexpr const char* kTestGraceEnv = "QUARNEL_TEST_ONLY_SHUTDOWN_GRACE_MS";
constexpr const char* kTestRoutesEnv = "QUARNEL_TEST_ONLY_ROUTES";
constexpr const char* kTestPollBudgetEnv = "QUARNEL_TEST_ONLY_POLL_BUDGET_MS";
// Lets tests that run several engines at once keep off the default control
// port, which binds every interface.
constexpr const char* kTestControlListenEnv = "QUARNEL_TEST_ONLY_CONTROL_LISTEN";

std::chrono::nanoseconds shutdownGrace() {
  const char* ms = std::getenv(kTestGraceEnv);
  if (ms == nullptr || *ms == '\0') return kShutdownGrace;
  return std::chrono::milliseconds(std::strtoll(ms, nullptr, 10));
}

std::chrono::milliseconds testPollBudget() {
  const char* ms = std::getenv(kTestPollBudgetEnv);
  if (ms == nullptr || *ms == '\0') return std::chrono::milliseconds(0);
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

// Whether the agents directory holds a binary the install script can fetch;
// an engine without one hands out install commands that cannot work.
bool holdsAgentBinary(const std::string& dir) {
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(dir, ec)) {
    if (entry.path().filename().string().starts_with("quarnel-agent-") && entry.is_regular_file(ec)) return true;
  }
  return false;
}

// The listeners' caps under the descriptor limit, logged once; a limit too
// low for the wished-for fleet is a warning an operator should act on.
ListenerCaps listenerCaps(const log::Logger& log, const Result<FileLimit>& limit, size_t control_wanted) {
  const uint64_t soft = limit.ok() ? limit->soft : 1024;
  ListenerCaps caps = SplitFileLimit(soft, control_wanted);
  auto count = [](uint64_t v) { return v == FileLimit::kUnlimited ? std::string("unlimited") : std::to_string(v); };
  log.Info("listener caps", {{"console", caps.console},
                             {"control", caps.control},
                             {"open_file_limit", count(soft)},
                             {"open_file_hard_limit", limit.ok() ? count(limit->hard) : std::string("unknown")}});
  if (caps.control < control_wanted) {
    log.Warn("the open file limit holds fewer control connections than configured; raise the hard limit",
             {{"control_max_connections", control_wanted}, {"control", caps.control}});
  }
  return caps;
}

// Fatal start-up failure: one error record, then status 1.
Error fatal(const log::Logger& log, std::string_view step, const Error& err) {
  log.Error(step, {{"err", err}});
  return ErrStartupReported;
}

// The extension platform: the release key (a built-in text that is not a
// key stops start-up), the extensions' storage, the host, the broker of its
// calls with the SMTP client it sends through and the call interface of the
// services that call extensions, then the registry's core resources, and
// the mail service that sends through those calls. Built first, so that the
// host is closed last: after the jobs and the route groups whose calls it
// runs.
Error buildExtensions(EngineServices& services, const Startup& s, Built& built) {
  Result<trust::Verifier> release = trust::ReleaseVerifier();
  if (!release.ok()) return release.error();
  built.release = &services.Own("release key", std::make_unique<trust::Verifier>(*release));
  built.extension_store =
      &services.Own("extension store", std::make_unique<marketplace::ExtensionStore>(*built.store));
  exthost::HostOptions host_opts;
  host_opts.time = s.time;
  Result<std::unique_ptr<exthost::Host>> host = exthost::Host::New(services.root(), host_opts);
  if (!host.ok()) return host.error();
  built.host =
      &services.Own("extension host", std::move(*host), std::function<void(exthost::Host&)>(&exthost::Host::Close));
  smtpclient::ClientOptions smtp_opts;
  smtp_opts.time = s.time;
  auto& smtp = services.Own("SMTP client", std::make_unique<smtpclient::Client>(smtp_opts));
  exthost::BrokerOptions broker_opts;
  broker_opts.time = s.time;
  broker_opts.smtp_relay_hosts = s.cfg.SMTPRelayHosts;
  auto& grants = services.Own("extension grants", std::make_unique<exthost::StoreGrants>(*built.store));
  built.broker = &services.Own("capability broker",
                               std::make_unique<exthost::Broker>(*built.extension_store, grants, smtp, broker_opts));
  built.extensions =
      &services.Own("extension calls", std::make_unique<exthost::HostInvoker>(built.host, *built.broker));
  if (Error err = built.extension_store->EnsureCoreResources(services.root())) {
    s.log->Warn("core resource registration failed", {{"err", err}});
  }
  auto broker_for = [broker = built.broker](const std::string& id) { return broker->brokerFor(id); };
  built.public_routes = &services.Own(
      "public web routes", std::make_unique<marketplace::PublicRoutes>(*built.extension_store, built.host, broker_for));
  if (Error err = built.public_routes->Refresh(services.root())) {
    s.log->Warn("public prefixes unreadable; extensions' public routes wait for the next install", {{"err", err}});
  }
  built.marketplace = &services.Own(
      "marketplace API",
      std::make_unique<marketplace::MarketplaceAPI>(
          *built.extension_store,
          marketplace::MarketplaceOptions{
              .engine_version = std::string(kVersion),
              .release = built.release,
              .host = built.host,
              .broker_for = broker_for,
              .mothership = nullptr,
              .time = s.time,
              .prefixes_changed =
                  [routes = built.public_routes, log = s.log](const Context& ctx) {
                    if (Error err = routes->Refresh(ctx)) log->Warn("public prefixes not refreshed", {{"err", err}});
                  }}));
  Result<marketplace::MarketplaceAPI::Loaded> loaded = built.marketplace->LoadExtensions(services.root());
  if (!loaded.ok()) {
    s.log->Warn("extension load failed", {{"err", loaded.error()}});
  } else if (loaded->loaded > 0 || loaded->skipped > 0) {
    s.log->Info("extensions loaded from store", {{"loaded", loaded->loaded}, {"skipped", loaded->skipped}});
  }
  // The one mail service, which sends through the extension calls.
  auto& mail_settings = services.Own("mail settings", std::make_unique<mail::MailStore>(*built.store));
  built.mail =
      &services.Own("mail service", std::make_unique<mail::Service>(&mail_settings, built.extensions, s.public_url));
  return Error();
}

// The store, the live fan-outs and the event tail, and the console frame
// with the routes of the features built so far.
Error buildCore(EngineServices& services, const Startup& s, Built& built) {
  built.hub = &services.Own("hub", events::NewHub());
  built.feed = &services.Own("feed", events::NewFeed());
  services.Start("event tail", [eng = s.cfg.Engine, feed = built.feed, log = s.log,
                                 &time = *s.time](const Context& ctx) {
    events::runEventTail(
        ctx, [&eng](const Context& c) { return store::dial(c, eng.DB, eng); },
        [feed](const events::Change& c) { feed->Publish(c); }, [log](const std::string& line) { log->Info(line); },
        time);
  });

  // Command wake-up and the relay of command secrets, purged every minute.
  built.notify = &services.Own("command notifier", std::make_unique<commands::Notifier>());
  built.tenant_verdicts =
      &services.Own("tenant verdicts", std::make_unique<tenants::TenantVerdicts>(*built.store));
  built.commands = &services.Own("command store",
                                 std::make_unique<commands::CommandStore>(*built.store, built.tenant_verdicts));
  built.relay = &services.Own("secret relay", std::make_unique<commands::SecretRelay>(*s.time));
  built.node_verbs = &services.Own("node verbs", std::make_unique<placement::NodeVerbDispatch>(
                                                      *built.store, *built.commands, built.relay, built.notify));
  // A wait on the source's timers rather than its Sleep, which a fake
  // clock answers at once by moving itself on.
  services.Start("secret relay purge", [relay = built.relay, &time = *s.time](const Context& ctx) {
    while (!ctx.Done()) {
      auto [tick, end_tick] = WithTimeout(ctx, kRelayPurgeEvery, time);
      tick.Wait();
      end_tick();
      if (ctx.Done()) return;
      relay->Purge();
    }
  });

  store::Store& st = *built.store;
  auto& session_cache = services.Own("session cache", std::make_unique<users::SessionCache>(st, *s.time));
  services.Start("session cache", [&session_cache](const Context& ctx) { session_cache.Run(ctx); });
  auto& sessions = services.Own("sessions", std::make_unique<panel::Sessions>(st, s.session_secret, s.insecure_cookies,
                                                                              *s.time, &session_cache));
  auto& frame = services.Own("console frame", std::make_unique<panel::Frame>(sessions, &embedded::console_ui()));
  built.frame = &frame;
  auto& fleet_view = services.Own("placement's fleet view", std::make_unique<placement::FleetReads>(st));
  built.fleet_view = &fleet_view;
  built.tenants = &services.Own("tenants", std::make_unique<tenants::TenantStore>(st, fleet_view, built.extensions,
                                                                                built.node_verbs));
  built.sessions = &sessions;
  built.origins = &services.Own("node origins", std::make_unique<fleet::OriginStore>(st, built.extensions));
  built.compute = &services.Own("compute gateway", std::make_unique<compute::Gateway>(
                                                       *built.origins, *built.extension_store, built.extensions));
  std::vector<panel::RouteGroup*> groups = {
      &services.Own("users API", std::make_unique<users::UsersAPI>(st)),
      &services.Own("groups API", std::make_unique<fleet::GroupsAPI>(st, *s.time)),
      &services.Own("node commands API", std::make_unique<fleet::NodeCommandsAPI>(st, *built.commands, *built.notify)),
      &services.Own("nodes API", std::make_unique<fleet::NodesAPI>(st, *s.time, SystemRandom(), s.public_url,
                                                                   built.extensions, *built.compute)),
      &services.Own("compute gateway API", std::make_unique<compute::GatewayAPI>(st, *built.compute)),
      &services.Own("telemetry API", std::make_unique<fleet::TelemetryAPI>(st, *s.time)),
      &services.Own("event log API", std::make_unique<fleet::EventLogAPI>(st)),
      &services.Own("console configuration", std::make_unique<panel::ConsoleConfigAPI>(panel::ClientConfig{
                                                 s.sentry_dsn, s.environment, std::string(kVersion)})),
      &services.Own("extension resources API", std::make_unique<marketplace::ResourcesAPI>(*built.extension_store)),
      &services.Own("mail API", std::make_unique<mail::MailConsoleAPI>(built.mail, st, *built.extension_store,
                                                                       built.extensions)),
      built.marketplace,
      &services.Own("extension UI API", std::make_unique<marketplace::ExtensionUIAPI>(*built.extension_store)),
      &services.Own("logical servers API", std::make_unique<placement::LogicalServersAPI>(st, fleet_view)),
      &services.Own("DNS zones API", std::make_unique<dns::ZonesAPI>(st, built.extensions)),
      &services.Own("provider accounts API",
                    std::make_unique<providers::AccountsAPI>(st, *built.origins, built.extensions)),
      &services.Own("resources API", std::make_unique<placement::ResourcesAPI>(st, fleet_view)),
      &services.Own("node roles API", std::make_unique<placement::NodeRolesAPI>(st, fleet_view, built.extensions,
                                                                                *built.node_verbs)),
  };
  for (panel::RouteGroup* g : groups) {
    if (Error err = frame.Install(*g)) return err;
  }
  return Error();
}

// The fleet's servers: enrolment, whose routes follow the console's, with
// the agent binaries' console routes; certificate renewal; the control API
// for enrolled agents and its migration data transfers; then the compute
// providers' operations, which provision through enrolment.
Error buildFleet(EngineServices& services, const Startup& s, Built& built) {
  store::Store& st = *built.store;
  built.enroll = &services.Own(
      "enrolment server",
      std::make_unique<enroll::Server>(
          st, enroll::Settings{s.ca_root, s.public_url, s.control_urls, std::string(kVersion), s.agent_dir},
          *s.time, SystemRandom(), s.log));
  if (!holdsAgentBinary(s.agent_dir)) {
    std::error_code ec;
    const std::filesystem::path shown = std::filesystem::absolute(s.agent_dir, ec);
    s.log->Warn("no agent binary to hand out; install commands fail until quarnel-agent-linux-x86_64 is put there",
                {{"dir", ec ? s.agent_dir : shown.string()}});
  }
  auto& agent_api =
      services.Own("agent update API", std::make_unique<fleet::AgentUpdateAPI>(st, *built.commands, built.enroll, built.notify));
  if (Error err = built.frame->Install(agent_api)) return Errorf("console routes: %w", err);

  // Control listener certificate and the pool that verifies agents.
  const Context& root = services.root();
  Result<ca::ServerPair> server_pair =
      ensureServerCert(root, st, s.ca_root, publicHost(s.public_url), s.system_domain, *s.time);
  if (!server_pair.ok()) return Errorf("control server cert: %w", server_pair.error());
  Result<http::Certificate> server_cert = http::LoadCertificate(server_pair->CertPEM, server_pair->KeyPEM);
  if (!server_cert.ok()) return Errorf("control server cert: %w", server_cert.error());
  Result<http::CertPool> agent_pool = http::CertPool::FromPEM(s.ca_root.CertPEM);
  if (!agent_pool.ok()) return Errorf("control server cert: %w", agent_pool.error());

  // The transfer root is left to its default.
  control::Options control_opts;
  control_opts.Relay = built.relay;
  control_opts.Commands = built.commands;
  control_opts.Store = &st;
  control_opts.ServerCert = *server_cert;
  control_opts.CAPool = *agent_pool;
  control_opts.CA = s.ca_root;
  control_opts.Listen = s.cfg.ControlListen;
  control_opts.Log = s.log;
  control_opts.Hub = built.hub;
  control_opts.Notify = built.notify;
  control_opts.MaxConnections = s.caps.control;
  control_opts.SentryDSN = s.sentry_dsn;
  control_opts.Environment = s.environment;
  control_opts.ControlURLs = s.control_urls;
  control_opts.TestOnlyPollBudget = testPollBudget();
  control_opts.Stopping = s.held_requests_end;
  control_opts.Time = s.time;
  // Renewal is built first, so that it outlives the server that calls it.
  auto& renewal =
      services.Own("certificate renewal", std::make_unique<enroll::Renewal>(st, s.ca_root, *s.time, s.log));
  built.control = &services.Own("control server", std::make_unique<control::Server>(std::move(control_opts)));
  if (Error err = built.control->Handle(
          "POST /agent/renew", [&renewal](http::ResponseWriter& w, http::Request& r) { renewal.Serve(w, r); })) {
    return Errorf("control routes: %w", err);
  }
  built.transfers = &services.Own("data transfers", std::make_unique<control::Transfers>(*built.control, *s.time));
  if (Error err = control::HandleTransfers(*built.control, *built.transfers)) return Errorf("control routes: %w", err);
  return buildComputeOperations(services, s, built);
}

// The scheduler over the store with the built-in jobs, and the jobs
// console routes.
Error buildJobs(EngineServices& services, const Startup& s, Built& built) {
  jobs::SchedulerOptions scheduler_opts;
  scheduler_opts.time = s.time;
  auto& backend = services.Own("job store", std::make_unique<jobs::JobStore>(*built.store));
  built.jobs = &services.Own("job scheduler", std::make_unique<jobs::Scheduler>(backend, s.log, scheduler_opts));
  if (Error err = registerBuiltinJobs(*built.jobs, built)) return err;
  // A mail event brings the notifications run forward; the job's own cursor
  // decides what it mails, so a missed change only waits for the interval.
  services.Start("mail wake-up", [feed = built.feed, waker = mail::Waker(backend, *built.jobs)](
                                     const Context& ctx) mutable {
    events::Subscription<events::Change> sub = feed->Subscribe();
    while (std::optional<events::Change> c = sub.channel->Receive(ctx)) waker.Notice(ctx, c->Type, c->ID);
    sub.cancel();
  });
  auto& api = services.Own("jobs API", std::make_unique<jobs::JobsAPI>(built.jobs, *built.store));
  return built.frame->Install(api);
}

// Each phase builds on what the earlier ones built: the saga on the fleet
// and the extension calls, the commercial services on the saga.
constexpr Phase kPhases[] = {{"extensions", buildExtensions},
                              {"core", buildCore},
                              {"fleet", buildFleet},
                              {"hosting", buildHosting},
                              {"commercial", buildCommercial},
                              {"jobs", buildJobs}};

}  // namespace

std::span<const Phase> startupPhases() { return kPhases; }

Error settleIdentity(const Context& ctx, store::Store& st, Startup& s) {
  Result<std::string> session_secret = ensureSessionSecret(ctx, st);
  if (!session_secret.ok()) return Errorf("session secret: %w", session_secret.error());
  s.session_secret = *session_secret;
  Result<ca::Root> ca_root = ensureCA(ctx, st);
  if (!ca_root.ok()) return Errorf("control-plane CA: %w", ca_root.error());
  s.ca_root = *ca_root;
  Result<std::string> system_domain = readSystemDomain(ctx, st);
  if (!system_domain.ok()) return Errorf("system domain: %w", system_domain.error());
  s.system_domain = *system_domain;
  s.control_urls = buildControlURLs(s.system_domain, s.public_url, s.cfg.ControlListen);
  return Error();
}

Error buildMux(const Built& built, http::Mux& mux) {
  if (Error err = built.frame->Register(mux)) return err;
  if (built.enroll != nullptr) {
    if (Error err = built.enroll->Routes(mux)) return err;
  }
  if (Error err = mux.Handle("/api/setup/", setup::GoneHandler())) return err;
  if (Error err = addTestRoutes(mux)) return err;
  // Extensions' public routes go in front of the application. The
  // application is served from memory and never waits, so it runs on the
  // connection's I/O thread; requests an extension may answer run on a
  // worker (the listener's runs_inline asks the public routes).
  panel::Frame* frame = built.frame;
  return mux.HandleInline("/", built.public_routes->Handler(
                                   [frame](http::ResponseWriter& w, http::Request& r) { frame->ServeSPA(w, r); }));
}

http::ServerOptions consoleListener(const Startup& s, const Built& built, http::Mux& mux) {
  http::ServerOptions listener;
  listener.addr = s.cfg.Listen;
  listener.handler = http::WithSecurityHeaders(Recover(noStoreAPI(mux.AsHandler())));
  listener.runs_inline = built.public_routes->RunsInline(mux.InlineRoutes());
  listener.read_header_timeout = kReadHeaderTimeout;
  listener.write_timeout = panel::kReplyLimit;
  listener.reply_margin = panel::kReplyMargin;
  listener.time = s.time;
  // One client must not fill the console either: every address and network
  // has its share, and a newcomer past one takes the place of the heaviest
  // client's oldest waiting connection.
  listener.max_connections = s.caps.console;
  listener.max_connections_per_addr = std::max<size_t>(s.caps.console / 4, control::kMaxHandshakingPerAddr);
  listener.max_connections_per_net = std::max<size_t>(s.caps.console / 2, control::kMaxHandshakingPerAddr);
  listener.max_handshaking_per_addr = control::kMaxHandshakingPerAddr;
  listener.busy_handshake_timeout = kBusyHeaderTimeout;
  listener.busy_idle_timeout = kBusyIdleTimeout;
  listener.log = s.log;
  return listener;
}

void startJobLoops(EngineServices& services, const Built& built, const Context& drain, CancelFunc done) {
  services.Start("job loops", [jobs = built.jobs, drain = drain, done = std::move(done)](const Context& task) {
    auto [scheduling, end_scheduling] = WithCancel(task);
    auto link = drain.OnDone(end_scheduling);
    jobs->RunWithDrain(scheduling, task);
    done();
  });
}

std::string settingOrSeed(const Context& ctx, store::Store& st, const std::string& key, const std::string& file_value) {
  Result<store::Setting> stored = store::GetSetting(st, ctx, key);
  if (stored.ok() && stored->found && !stored->value.empty()) return stored->value;
  std::string seed(TrimSpace(file_value));
  if (seed.empty()) return seed;
  if (!stored.ok()) {
    log::Warn("could not read setting; using the config file's value", {{"key", key}, {"err", stored.error()}});
    return seed;
  }
  if (Error err = store::SetSetting(st, ctx, key, seed)) {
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
  Startup s;
  Result<config::Config> loaded = config::Load(config_path);
  if (!loaded.ok()) return fatal(logger, "config", loaded.error());
  s.cfg = *loaded;
  if (Error err = config::Validate(s.cfg)) return fatal(logger, "config", err);
  if (const char* addr = std::getenv(kTestControlListenEnv); addr != nullptr && *addr != '\0') {
    s.cfg.ControlListen = addr;
  }

  // Before anything opens a descriptor: every held connection is one.
  Result<FileLimit> file_limit = RaiseFileLimit();
  if (!file_limit.ok()) {
    logger.Warn("open file limit", {{"err", file_limit.error()}});
    file_limit = CurrentFileLimit();
  }

  // The secret-bearing settings are sealed under the key kept beside the
  // configuration file (it outlives the services); a key that cannot be
  // read fails start-up below, where the session secret is made.
  Result<sealed::Key> sealing = store::LoadSealingKey(config_path);
  auto [root, end_root] = WithCancel(Context::Background());
  auto [held_requests_end, end_held_requests] = WithCancel(Context::Background());
  s.held_requests_end = held_requests_end;
  EngineServices services(root);
  Built built;
  store::SchemaOutOfDate revisions;
  Result<std::unique_ptr<store::Store>> opened = store::Open(
      root, s.cfg.Engine, store::Store::Options{*s.time, sealing.ok() ? &*sealing : nullptr}, &revisions);
  if (!opened.ok()) {
    if (Is(opened.error(), store::ErrSchemaOutOfDate)) {
      printSchemaGuidance(term.err, config_path, revisions.Current, revisions.Required);
      return ErrStartupReported;
    }
    return fatal(logger, "store", opened.error());
  }
  built.store = &services.Own("store", std::move(*opened), std::function<void(store::Store&)>(&store::Store::Close));
  store::Store& st = *built.store;

  // Seeded settings and the cookie decision.
  s.public_url = settingOrSeed(root, st, "public_url", s.cfg.PublicURL);
  s.sentry_dsn = settingOrSeed(root, st, "sentry_dsn", s.cfg.SentryDSN);
  s.environment = settingOrSeed(root, st, "environment", s.cfg.Environment);
  const std::string log_level = settingOrSeed(root, st, "log_level", s.cfg.LogLevel);
  s.insecure_cookies = s.cfg.InsecureCookies || !s.public_url.starts_with("https");

  // Log level, then error reporting.
  log::SetDefault(obs::LoggerForLevel(log_level, log::Default()));
  obs::InitResult reporting = obs::Init(s.sentry_dsn, s.environment, kVersion);
  if (reporting.err) log::Warn("error reporting init failed", {{"err", reporting.err}});
  if (!s.sentry_dsn.empty()) {
    log::SetDefault(obs::WithReporting(log::Default()));
    log::Info("error reporting enabled", {{"environment", s.environment}});
  }
  s.log = log::Default();
  const log::Logger& log = *s.log;

  // Session secret and control-plane root, sealed under the key loaded
  // before the store was opened; control URLs, for the enrolment and
  // control servers of the fleet phase.
  if (!sealing.ok()) return fatal(log, "session secret", sealing.error());
  if (Error err = settleIdentity(root, st, s)) return fatal(log, "start-up identity", err);
  s.caps = listenerCaps(log, file_limit, static_cast<size_t>(s.cfg.ControlMaxConnections));
  // The agent binaries live in "agents" beside the configuration file.
  s.agent_dir = (std::filesystem::path(config_path).parent_path() / "agents").lexically_normal().string();

  for (const Phase& phase : startupPhases()) {
    if (Error err = phase.build(services, s, built)) return fatal(log, Format("%s services", phase.name), err);
  }

  Result<http::ServerOptions> control_listener = built.control->HTTPServer();
  if (!control_listener.ok()) return fatal(log, "control server", control_listener.error());
  control_listener->handler = Recover(std::move(control_listener->handler));

  // Signal and drain contexts. The scheduler's passes stop when drain ends;
  // the runs in flight go on until they finish or root ends. Its task also
  // ends when the services stop, should start-up fail after this point.
  auto [signal, stop_signals] = WithSignals(Context::Background(), {SIGINT, SIGTERM});
  auto [drain, end_drain] = WithCancel(signal);
  Context::Registration release_held = drain.OnDone(end_held_requests);
  auto [scheduler_done, finish_scheduler] = WithCancel(Context::Background());
  startJobLoops(services, built, drain, finish_scheduler);

  http::Mux& mux = services.Own("console routes", std::make_unique<http::Mux>());
  if (Error err = buildMux(built, mux)) return fatal(log, "console routes", err);

  log.Info("quarnel-engine listening", {{"addr", s.cfg.Listen}, {"version", kVersion}});
  log.Info("control listener", {{"addr", s.cfg.ControlListen}});
  http::ServerOptions console_listener = consoleListener(s, built, mux);

  Error served = serveUntilShutdown({.signal = signal,
                                     .drain = drain,
                                     .root = root,
                                     .end_drain = end_drain,
                                     .end_root = end_root,
                                     .scheduler_done = scheduler_done,
                                     .servers = {std::move(console_listener), std::move(*control_listener)},
                                     .log = s.log.get(),
                                     .grace = shutdownGrace()});

  // Wind down: every task is joined before what it uses goes, the store last.
  end_drain();
  stop_signals();
  reporting.flush();
  services.Stop();
  end_root();
  return served;
}

}  // namespace quarnel::engine
