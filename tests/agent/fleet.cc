/*
 * Starts a real engine on a database server of its own and runs built agents against it, all
 * inside one temporary directory. Launch brings the parts up in the order they depend on each
 * other: database, config file, schema, engine, and last the fleet's own store connection and the
 * root certificate. Nodes are then added straight through that store, while Console takes the
 * public way, over HTTP as a signed-in admin. Agents run as separate processes that belong to the
 * caller. The engine can be stopped and started in between, since the database and the store do
 * not depend on it.
 */
#include "tests/agent/fleet.h"
#include "enroll/store.h"
#include "fleet/nodes_store.h"
#include "fleet/telemetry_store.h"

#include <stdlib.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>

#include "agent/config.h"
#include "auth/password.h"
#include "base/files.h"
#include "base/log.h"
#include "dovrin-db-clients/dovrindb.h"
#include "http/testing_server.h"
#include "store/migrations.h"
#include "store/settings.h"
#include "testing/wait.h"
#include "users/store.h"

// POSIX leaves this declaration to the program; withEnv reads the test's own environment through
// it.
extern char** environ;

namespace quarnel::testing {

namespace fs = std::filesystem;

namespace {

// The variable, when set and not empty, wins at run time over the folder compiled in. With /b it
// turns "agent/quarnel-agent" into "/b/agent/quarnel-agent".
std::string built(const std::string& rel) {
  const char* build = std::getenv("QUARNEL_BUILD_DIR");
  return std::string(build != nullptr && *build != '\0' ? build : QUARNEL_BUILD_DIR) + "/" + rel;
}

// Inherited variables that `extra` also names are left out, so each such name appears once and
// with the new value: a PATH in `extra` replaces the inherited one and is not a second entry
// beside it.
std::vector<std::string> withEnv(const EnvVars& extra) {
  std::vector<std::string> out;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string_view kv(*e);
    if (!extra.contains(std::string(kv.substr(0, kv.find('='))))) out.emplace_back(kv);
  }
  for (const auto& [k, v] : extra) out.push_back(k + "=" + v);
  return out;
}

}  // namespace

Result<std::unique_ptr<AgentFleet>> AgentFleet::Start(FleetOptions options) {
  std::unique_ptr<AgentFleet> f(new AgentFleet());
  // On an error, f is destroyed on the way out, and its destructor takes down whatever Launch had
  // already started.
  if (Error err = f->Launch(options)) return err;
  return f;
}

// The users of the database go before the database: first the store's connection, then the engine.
// The directory comes last, as it holds the engine's config and log. Every step copes with a part
// that was never started.
AgentFleet::~AgentFleet() {
  store_.reset();
  if (engine_) (void)engine_->Stop(std::chrono::seconds(30));
  db_.reset();
  if (!dir_.empty()) {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
}

Error AgentFleet::Launch(const FleetOptions& options) {
  // mkdtemp writes the chosen name over the X's, so it needs a string it may change. dir_ is set
  // only after it succeeds, so the destructor never removes a path that was not created here.
  std::string tmpl = (fs::temp_directory_path() / "quarnel-agent-e2e-XXXXXX").string();
  if (::mkdtemp(tmpl.data()) == nullptr) return Errorf("mkdtemp: %s", std::strerror(errno));
  dir_ = tmpl;

  Result<std::unique_ptr<DovrinDbServer>> db = DovrinDbServer::Start();
  if (!db.ok()) return db.error();
  db_ = std::move(*db);
  cfg_.Engine = {
      .Addr = db_->addr(), .User = db_->admin_user(), .Pass = db_->admin_password(), .DB = "quarnel", .TLS = false};
  cfg_.Listen = http::testing::FreeLoopbackAddr();
  cfg_.ControlListen = http::testing::FreeLoopbackAddr();
  cfg_.PublicURL = options.public_url.empty() ? "http://" + cfg_.Listen : options.public_url;
  {
    // The database "quarnel" does not exist yet, so this connection goes to the one named after
    // the admin user. It closes at the end of the block.
    dovrindb::Config admin;
    admin.Addr = db_->addr();
    admin.User = db_->admin_user();
    admin.Pass = db_->admin_password();
    admin.DB = db_->admin_user();
    Result<std::unique_ptr<dovrindb::Conn>> c = dovrindb::Connect(ctx_, admin);
    if (!c.ok()) return c.error();
    if (Error err = (*c)->Exec(ctx_, "CREATE DATABASE quarnel")) return err;
  }
  config_path_ = dir_ + "/engine.json";
  if (Error err = config::Save(config_path_, cfg_)) return err;
  log::Logger quiet(std::make_shared<log::TextHandler>(log::Level::kError, [](std::string_view) {}));
  // The tables must exist before the engine starts and before the fleet's store is used.
  if (Error err = store::Migrate(ctx_, quiet, cfg_.Engine)) return err;
  if (Error err = StartEngine()) return err;

  Result<sealed::Key> key = store::LoadSealingKey(config_path_);
  if (!key.ok()) return key.error();
  // Moved into the member before the store opens, because the store is given a pointer to it; a
  // local key would be gone when Launch returns.
  sealing_ = std::move(*key);
  Result<std::unique_ptr<store::Store>> st = store::Open(ctx_, cfg_.Engine, {SystemTime(), &*sealing_});
  if (!st.ok()) return st.error();
  store_ = std::move(*st);
  // Can only work after StartEngine, whose wait ends once the root exists. AddNode later writes
  // this certificate into each node's directory.
  Result<enroll::StoredCA> ca = enroll::EnrollmentStore(*store_).LoadCA(ctx_);
  if (!ca.ok()) return ca.error();
  if (!ca->found) return Error::New("the engine keeps no root");
  root_pem_ = ca->CertPEM;
  return Error();
}

Error AgentFleet::StartEngine() {
  // A second engine would want the same two addresses. One that has stopped is simply replaced
  // below.
  if (engine_ && engine_->running()) return Error::New("the engine runs already");
  const std::string log_path = dir_ + "/engine.log";
  // The log is appended to across restarts: only this run's lines count.
  std::error_code ec;
  const uintmax_t from = fs::exists(log_path, ec) ? fs::file_size(log_path, ec) : 0;
  Result<std::unique_ptr<Process>> engine =
      Process::Start({.argv = {built("cmd/quarnel-engine/quarnel-engine"), "-config", config_path_},
                      .env = std::nullopt,
                      .dir = dir_,
                      .log_path = log_path});
  if (!engine.ok()) return engine.error();
  engine_ = std::move(*engine);
  // By the "control listener" line the root exists; both listeners must
  // then answer (they start together, in no fixed order).
  bool up = Eventually(
      [&] {
        // Also true when the process has ended, so a failed start is noticed at once and not after
        // 60 s. That is why running() is asked again after the wait.
        return !engine_->running() || (engine_->Log().find("msg=\"control listener\"", from) != std::string::npos &&
                                       http::testing::RawConn::Dial(cfg_.ControlListen).ok() &&
                                       http::testing::RawConn::Dial(cfg_.Listen).ok());
      },
      std::chrono::seconds(60), std::chrono::milliseconds(20));
  if (!up || !engine_->running()) return Errorf("engine did not come up:\n%s", engine_->LogTail());
  return Error();
}

// Only a failure to stop is an error; the exit status itself is not looked at. engine_ is kept, so
// its log can still be read.
Error AgentFleet::StopEngine() {
  if (!engine_) return Error::New("no engine");
  Result<ExitStatus> st = engine_->Stop(std::chrono::seconds(30));
  return st.ok() ? Error() : st.error();
}

Result<http::ClientResponse> AgentFleet::Console(const std::string& method, const std::string& path,
                                                 const std::string& body) {
  // The first call creates the admin directly in the store and signs in over HTTP; later calls
  // reuse the session, also after the engine was restarted.
  if (session_.empty()) {
    const std::string password = "fleet-admin-password";
    Result<std::string> hash = auth::HashPassword(password);
    if (!hash.ok()) return hash.error();
    if (Error err =
            users::UserStore(*store_).CreateUser(ctx_, "admin", "admin@example.com", "Admin", "admin", *hash, "test")) {
      return err;
    }
    http::ClientRequest login;
    login.method = "POST";
    login.url = ConsoleURL() + "/api/auth/login";
    login.body = R"({"username":"admin","password":")" + password + "\"}";
    login.header.Set("Content-Type", "application/json");
    Result<http::ClientResponse> r = console_.Do(ctx_, login);
    if (!r.ok()) return r.error();
    if (r->status != 200) return Errorf("sign-in: HTTP %d: %s", r->status, r->body);
    std::string cookie(r->header.Get("Set-Cookie"));
    // Keeps only the pair a client sends back: "sid=1; Path=/" becomes "sid=1". Without a
    // semicolon the whole value is kept.
    session_ = cookie.substr(0, cookie.find(';'));
  }
  http::ClientRequest req;
  req.method = method;
  req.url = ConsoleURL() + path;
  req.body = body;
  req.header.Set("Cookie", session_);
  if (!body.empty()) req.header.Set("Content-Type", "application/json");
  return console_.Do(ctx_, req);
}

// The store gets only the token's hash, while the token itself goes into the agent's config and
// the returned PendingNode. The node is not enrolled yet; Enrol does that by running the agent.
Result<PendingNode> AgentFleet::AddNode(const std::string& name, const std::vector<std::string>& control_urls) {
  Result<fleet::EnrollToken> token = fleet::GenerateEnrollToken();
  if (!token.ok()) return token.error();
  Result<fleet::Node> node =
      fleet::NodeStore(*store_, {}).CreateNode(ctx_, name, token->Hash, 0, NowMillis() / 1000, "", "", "test");
  if (!node.ok()) return node.error();
  PendingNode p{.node = *node, .dir = dir_ + "/" + name, .config_path = "", .token = token->Token};
  p.config_path = p.dir + "/config.json";
  std::error_code ec;
  fs::create_directories(p.dir, ec);
  if (ec) return Errorf("mkdir %s: %s", p.dir, ec.message());
  FileWriteOptions opts;
  opts.mode = 0644;
  if (Error err = WriteFileAtomic(p.dir + "/ca.pem", root_pem_, opts)) return err;
  // As the install script leaves it: no key, certificate or resolved paths.
  agent::Config cfg;
  cfg.path = p.config_path;
  cfg.CPURL = ConsoleURL();
  cfg.ControlURL = ControlURL();
  cfg.ControlURLs = control_urls;
  cfg.NodeID = node->ID;
  cfg.EnrollToken = token->Token;
  cfg.CAFile = p.dir + "/ca.pem";
  if (Error err = cfg.Save()) return err;
  return p;
}

Result<PendingNode> AgentFleet::Enrol(const std::string& name) {
  Result<PendingNode> p = AddNode(name);
  if (!p.ok()) return p.error();
  std::string log;
  Result<ExitStatus> st = RunAgent({"enroll", "--config", p->config_path}, &log);
  // Two different failures: here the agent could not be run to its end, below it ended with a bad
  // status, and its log tells why.
  if (!st.ok()) return st.error();
  if (!st->ok()) return Errorf("enroll: %s\n%s", st->String(), log);
  return p;
}

bool AgentFleet::Reported(const std::string& id, int64_t since_s) {
  return Eventually(
      [&] {
        Result<fleet::Node> n = Node(id);
        // A node seen before since_s does not count, so an earlier process's last report cannot
        // stand for the new one: with 100, a LastSeen of 99 is refused and 100 is accepted.
        if (!n.ok() || !n->Online || n->LastSeen < since_s) return false;
        Result<fleet::NodeHealth> h = fleet::TelemetryStore(*store_).GetHealth(ctx_, id);
        return h.ok() && !h->Snapshot.empty();
      },
      std::chrono::seconds(60), std::chrono::milliseconds(50));
}

Result<std::string> AgentFleet::CopyAgent(const std::string& rel) {
  const fs::path to = fs::path(dir_) / rel;
  std::error_code ec;
  fs::create_directories(to.parent_path(), ec);
  if (ec) return Errorf("mkdir %s: %s", to.parent_path().string(), ec.message());
  // copy_file takes the permissions along, so the copy can be executed. An existing file at that
  // path is replaced.
  fs::copy_file(built("agent/quarnel-agent"), to, fs::copy_options::overwrite_existing, ec);
  if (ec) return Errorf("copy the agent to %s: %s", to.string(), ec.message());
  return to.string();
}

Result<std::unique_ptr<Process>> AgentFleet::StartAgent(const std::vector<std::string>& args, const EnvVars& env,
                                                        const std::string& program) {
  ProcessOptions opts;
  opts.argv = {program.empty() ? built("agent/quarnel-agent") : program};
  opts.argv.insert(opts.argv.end(), args.begin(), args.end());
  opts.env = withEnv(env);
  opts.dir = dir_;
  // Each run has a log of its own, agent1.log, agent2.log and so on, so a search in one process's
  // log cannot hit a line of its predecessor.
  opts.log_path = dir_ + "/agent" + std::to_string(++agent_runs_) + ".log";
  return Process::Start(std::move(opts));
}

Result<ExitStatus> AgentFleet::RunAgent(const std::vector<std::string>& args, std::string* log,
                                        std::chrono::milliseconds limit, const std::string& program) {
  Result<std::unique_ptr<Process>> p = StartAgent(args, {}, program);
  if (!p.ok()) return p.error();
  Result<ExitStatus> status = (*p)->Wait(limit);
  // Read before the status is checked, so the caller has the log also when the wait ran out and
  // the process is killed.
  if (log != nullptr) *log = (*p)->Log();
  if (!status.ok()) (void)(*p)->Kill();
  return status;
}

Result<fleet::Node> AgentFleet::Node(const std::string& id) { return fleet::NodeStore(*store_, {}).NodeByID(ctx_, id); }

}  // namespace quarnel::testing
