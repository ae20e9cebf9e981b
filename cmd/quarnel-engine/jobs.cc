// "job-runtime" and "job-definition": the execution settings of the job
// "command-sweeper". "job-definition" checks its number before connecting,
// "job-runtime" its word after (a database that cannot be reached is the
// first thing an operator learns); both leave the write and its own checks
// to the jobs store.
#include <charconv>

#include "base/context.h"
#include "base/format.h"
#include "jobs/store.h"
#include "store/store.h"
#include "subcommands.h"

namespace quarnel::engine {

namespace {

constexpr std::string_view kJob = "command-sweeper";

// Opens the store as every job subcommand does (no deadline), so that a
// database at another schema revision is refused before the write.
template <typename F>
Error withStore(const SubcommandEnv& env, F&& write) {
  Result<std::unique_ptr<store::Store>> st = store::Open(Context::Background(), env.cfg.Engine, {SystemTime()});
  if (!st.ok()) return st.error();
  Error err = write(**st);
  (*st)->Close();
  return err;
}

}  // namespace

Error runJobRuntime(const SubcommandEnv& env) {
  return withStore(env, [&](store::Store& st) {
    if (env.args.empty() || env.args.front() != "local") {
      return Error::New(
          "only the local runtime remains — the Temporal companion is archived (quarnel-cp/quarnel-workflow)");
    }
    return jobs::JobStore(st).SetJobRuntime(Context::Background(), kJob, "local", "cli:job-runtime");
  });
}

Error runJobDefinition(const SubcommandEnv& env) {
  std::string_view arg = env.args.empty() ? std::string_view() : std::string_view(env.args.front());
  int64_t version = 0;
  auto [end, ec] = std::from_chars(arg.data(), arg.data() + arg.size(), version);
  if (arg.empty() || ec != std::errc() || end != arg.data() + arg.size()) {
    return Errorf("invalid job definition version %q", arg);
  }
  return withStore(env, [&](store::Store& st) {
    return jobs::JobStore(st).SetJobDefinition(Context::Background(), kJob, version, "cli:job-definition");
  });
}

}  // namespace quarnel::engine
