/*
 * Builds an engine inside the test process and drives it through its HTTP console. Start makes the
 * database, folder, contexts and store, runs the start-up phases over them, starts the job loops
 * and the server, then creates the operator that console requests sign in as. The store's texts
 * pass through a replaceable hook, which is how a test slips a rival write in between. Services
 * run on the fake clock, while RunJob waits in real time. The destructor takes the parts down from
 * the server inward to the database.
 */
#include "engine.h"

#include <stdlib.h>

#include <chrono>
#include <filesystem>

#include "auth/password.h"
#include "base/format.h"
#include "events/feed.h"
#include "jobs/scheduler.h"
#include "listener_caps.h"
#include "store/settings.h"
#include "users/store.h"

namespace quarnel::commercial::testing {

namespace {

constexpr const char* kPassword = "operator-password-1";
// How long a run may take on a loaded machine before the test gives up.
constexpr auto kRunBound = std::chrono::seconds(120);
// A re-read when no change came for this long, in case the change that
// ended the run was published before the subscription.
constexpr auto kRereadAfter = std::chrono::seconds(1);

// An empty or unknown status counts as ended too, so RunJob hands it to the test at once instead
// of polling until the bound.
bool ended(std::string_view status) { return status != "queued" && status != "running"; }

}  // namespace

Result<std::unique_ptr<InProcessEngine>> InProcessEngine::Start(int64_t now_ms, exthost::Invoker* extensions) {
  std::unique_ptr<InProcessEngine> e(new InProcessEngine(now_ms, extensions));
  if (Error err = e->start()) return err;
  return e;
}

Error InProcessEngine::start() {
  Result<std::unique_ptr<quarnel::testing::MigratedDb>> db = quarnel::testing::MigratedDb::Start();
  if (!db.ok()) return db.error();
  db_ = std::move(*db);
  // mkdtemp writes the chosen name over the X's in tmpl. dir_ is set only once that worked, so the
  // destructor never deletes a folder this engine did not make.
  std::string tmpl = (std::filesystem::temp_directory_path() / "quarnel-commercial-XXXXXX").string();
  if (::mkdtemp(tmpl.data()) == nullptr) return Error::New("temporary directory");
  dir_ = tmpl;

  engine::Startup& s = startup_;
  s.time = &clock_;
  s.cfg.Engine = db_->EngineConfig(8);
  s.public_url = "http://127.0.0.1";
  s.insecure_cookies = true;
  s.log = log::Default();
  s.agent_dir = dir_ + "/agents";
  s.caps = engine::SplitFileLimit(4096, 64);
  // drain ends the job loops and the held requests; root carries the services and the store. They
  // are separate so that the destructor can end the first while the second is still live.
  auto [root, end_root] = WithCancel(Context::Background());
  auto [drain, end_drain] = WithCancel(Context::Background());
  end_root_ = end_root;
  end_drain_ = end_drain;
  drain_ = drain;
  s.held_requests_end = drain;
  services_ = std::make_unique<engine::EngineServices>(root);

  // Owned before the store, so that it outlives the store's pointer to it.
  Result<sealed::Key> sealing = store::LoadSealingKey(dir_ + "/quarnel.json");
  if (!sealing.ok()) return sealing.error();
  sealed::Key& sealing_key = services_->Own("sealing key", std::make_unique<sealed::Key>(*sealing));
  store::Store::Options opts{clock_, &sealing_key};
  opts.before_send = [this](std::string_view text) { return beforeSend(text); };
  Result<std::unique_ptr<store::Store>> opened = store::Open(root, s.cfg.Engine, opts);
  if (!opened.ok()) return opened.error();
  built_.store = &services_->Own("store", std::move(*opened), std::function<void(store::Store&)>(&store::Store::Close));
  if (Error err = engine::settleIdentity(root, *built_.store, s)) return err;
  for (const engine::Phase& phase : engine::startupPhases()) {
    if (Error err = phase.build(*services_, s, built_)) return Errorf("%s services: %w", phase.name, err);
    // Swapped right after this phase, so that earlier phases and this one have the engine's host
    // and later ones pick up the test's. The name has to match the phase's own for the swap to
    // happen.
    if (phase.name == "extensions" && extensions_ != nullptr) built_.extensions = extensions_;
  }
  // The rows exist before the loops start, so that no loop makes one of
  // its own with the schedule switched on.
  Result<std::vector<jobs::View>> views = built_.jobs->List(root);
  if (!views.ok()) return views.error();
  jobs::JobStore job_rows(*built_.store);
  for (const jobs::View& v : *views) {
    if (Error err = job_rows.EnsureJob(root, v.Key, std::chrono::seconds(v.DefaultIntervalSec))) return err;
  }
  engine::startJobLoops(*services_, built_, drain, [] {});
  http::Mux& mux = services_->Own("console routes", std::make_unique<http::Mux>());
  if (Error err = engine::buildMux(built_, mux)) return err;
  http::ServerOptions listener = engine::consoleListener(s, built_, mux);
  listener.addr.clear();  // a free loopback port
  server_ = std::make_unique<http::testing::RunningServer>(listener);
  client_ = std::make_unique<panel::testing::ConsoleClient>(server_->url());

  Result<std::string> hash = auth::HashPassword(kPassword);
  if (!hash.ok()) return hash.error();
  if (Error err = users::UserStore(*built_.store).CreateUser(root, kOperator, "", "", "admin", *hash, "test")) {
    return err;
  }
  return switchOffSchedules();
}

Error InProcessEngine::switchOffSchedules() {
  panel::testing::Reply list = Call("GET", "/api/jobs");
  if (list.status != 200 || !list.body.contains("jobs")) return Errorf("GET /api/jobs: %d", list.status);
  for (const auto& job : list.body["jobs"]) {
    const std::string key = job.value("key", "");
    nlohmann::json body{{"enabled", false}, {"interval_sec", job.value("default_interval_sec", int64_t{60})}};
    panel::testing::Reply r = Call("PATCH", "/api/jobs/" + key, body.dump());
    if (r.status != 200) return Errorf("PATCH /api/jobs/%s: %d %s", key, r.status, r.body.dump());
  }
  return Error();
}

// Requests stop first, then the loops, then the services, all while root is live; the database
// goes last because the store uses it. The parts are checked before use, since start() may have
// failed before making them.
InProcessEngine::~InProcessEngine() {
  server_.reset();
  if (end_drain_) end_drain_();
  if (services_) services_->Stop();
  if (end_root_) end_root_();
  services_.reset();
  db_.reset();
  if (!dir_.empty()) {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
}

// Has no before_send, so its texts bypass the batch hook; that lets a hook write through this
// store without locking hook_mu_ twice.
Result<std::unique_ptr<store::Store>> InProcessEngine::SecondStore() {
  return store::Open(Context::Background(), startup_.cfg.Engine, store::Store::Options{clock_});
}

void InProcessEngine::SetBatchHook(std::function<Error(std::string_view text)> hook) {
  MutexLock lock(hook_mu_);
  hook_ = std::move(hook);
}

// The lock is held while the hook runs, so SetBatchHook returns only when no hook is running, and
// the old one's captures may then go. A hook must not call SetBatchHook or send through the
// engine's own store.
Error InProcessEngine::beforeSend(std::string_view text) {
  MutexLock lock(hook_mu_);
  return hook_ ? hook_(text) : Error();
}

void InProcessEngine::AdvanceTo(int64_t now_ms) {
  const int64_t now = clock_.NowMillis();
  // With the clock at 5000, AdvanceTo(8000) advances it by 3000 ms and AdvanceTo(4000) does
  // nothing.
  if (now_ms > now) clock_.Advance(std::chrono::milliseconds(now_ms - now));
}

panel::testing::Reply InProcessEngine::Call(const std::string& method, const std::string& path,
                                            const std::string& body) {
  if (cookie_.empty()) cookie_ = client_->Login(kOperator, kPassword);
  panel::testing::Reply r = client_->Call(method, path, cookie_, body);
  // One new login and one retry at most: a second 401 is returned to the caller.
  if (r.status != 401) return r;
  cookie_ = client_->Login(kOperator, kPassword);
  return client_->Call(method, path, cookie_, body);
}

Result<jobs::JobOperation> InProcessEngine::RunJob(std::string_view key) {
  // Subscribed before the run is asked for, so that no change is missed.
  events::Subscription<events::Change> changes = built_.feed->Subscribe();
  const std::string request_id = Format("e2e-%s-%d", key, ++runs_);
  panel::testing::Reply accepted =
      Call("POST", Format("/api/jobs/%s/run", key), nlohmann::json{{"request_id", request_id}}.dump());
  if (accepted.status != 202) {
    changes.cancel();
    return Errorf("POST /api/jobs/%s/run: %d %s", key, accepted.status, accepted.body.dump());
  }
  const std::string id = accepted.body["operation"].value("id", "");
  // Real time, because the fake clock moves only when a test moves it, and a timeout on it would
  // not fire here.
  auto [bound, end_bound] = WithTimeout(Context::Background(), kRunBound, SystemTime());
  Result<jobs::JobOperation> out = Error::New("no operation read");
  while (!bound.Done()) {
    panel::testing::Reply r = Call("GET", Format("/api/jobs/%s/operations/%s", key, id));
    if (r.status != 200) {
      out = Errorf("GET operation %s: %d", id, r.status);
      break;
    }
    const nlohmann::json& op = r.body["operation"];
    jobs::JobOperation got;
    got.ID = id;
    got.Job = std::string(key);
    got.Status = op.value("status", "");
    got.Summary = op.value("summary", "");
    got.Actor = op.value("actor", "");
    if (ended(got.Status)) {
      out = got;
      break;
    }
    // Ends after kRereadAfter or with the bound, whichever comes first. A change to something else
    // may end the wait as well, so the operation is read again each time.
    auto [wait, end_wait] = WithTimeout(bound, kRereadAfter, SystemTime());
    (void)changes.channel->Receive(wait);
    end_wait();
    out = Errorf("operation %s still %s", id, got.Status);
  }
  end_bound();
  changes.cancel();
  return out;
}

}  // namespace quarnel::commercial::testing
