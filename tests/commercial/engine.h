// An engine built in-process from console start-up's phases, on a real
// dovrin-db holding the build's migrated schema, with one FakeTimeSource as
// the time source of its store and of every service; its console serves on
// loopback and its jobs run through the jobs API as an operator runs them.
// Every job's schedule is switched off, so that only the runs a test asks
// for happen. For the commercial end-to-end tests: one per test, driven
// from the test's thread (the races' second threads use the stores only).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/mutex.h"
#include "base/time_source.h"
#include "exthost/invoker.h"
#include "built.h"
#include "jobs/store.h"
#include "panel/testing_console.h"
#include "services.h"
#include "startup.h"
#include "store/store.h"
#include "testing/engine_db.h"

namespace quarnel::commercial::testing {

class InProcessEngine {
 public:
  static constexpr const char* kOperator = "operator";

  // The engine at now_ms, its operator signed in. With `extensions`, the
  // services built after the extension platform call extensions through it
  // instead of the engine's host (borrowed; it must outlive the engine).
  static Result<std::unique_ptr<InProcessEngine>> Start(int64_t now_ms, exthost::Invoker* extensions = nullptr);
  ~InProcessEngine();
  InProcessEngine(const InProcessEngine&) = delete;
  InProcessEngine& operator=(const InProcessEngine&) = delete;

  store::Store& store() { return *built_.store; }
  const engine::Built& built() const { return built_; }
  FakeTimeSource& clock() { return clock_; }
  // Another store on the same database and clock, as a second engine
  // process has it.
  Result<std::unique_ptr<store::Store>> SecondStore();

  // Runs `hook` before each text the engine's store sends, on whichever
  // thread sends it, until another replaces it; an error it returns fails
  // that text unsent, as a refusing database would. Empty: all go through.
  void SetBatchHook(std::function<Error(std::string_view text)> hook);

  // Moves the clock on to now_ms (never back), firing the timers that fall
  // due on the way.
  void AdvanceTo(int64_t now_ms);

  // A console request as the operator, signed in again when the session
  // ran out on the fake clock.
  panel::testing::Reply Call(const std::string& method, const std::string& path, const std::string& body = "");
  // POST /api/jobs/{key}/run, then the operation read on every committed
  // change until it is neither queued nor running: its last state.
  Result<jobs::JobOperation> RunJob(std::string_view key);

 private:
  InProcessEngine(int64_t now_ms, exthost::Invoker* extensions) : clock_(now_ms), extensions_(extensions) {}
  Error start();
  Error switchOffSchedules();

  FakeTimeSource clock_;  // outlives every service
  exthost::Invoker* const extensions_;  // null: the engine's own
  Mutex hook_mu_;         // like the hook, outlives the store that calls it
  std::function<Error(std::string_view)> hook_ QUARNEL_GUARDED_BY(hook_mu_);
  Error beforeSend(std::string_view text);
  std::unique_ptr<quarnel::testing::MigratedDb> db_;
  std::string dir_;  // the configuration's folder: sealing key, agents
  engine::Startup startup_;
  engine::Built built_;
  CancelFunc end_root_, end_drain_;
  Context drain_;
  std::unique_ptr<engine::EngineServices> services_;
  std::unique_ptr<http::testing::RunningServer> server_;
  std::unique_ptr<panel::testing::ConsoleClient> client_;
  std::string cookie_;
  int64_t runs_ = 0;  // makes each run's request id new
};

}  // namespace quarnel::commercial::testing
