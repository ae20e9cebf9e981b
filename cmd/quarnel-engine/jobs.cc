// "job-runtime" and "job-definition": the execution settings of the job
// "command-sweeper". Both check their argument as the jobs store expects it;
// the write itself belongs to the jobs store, which this build does not
// carry yet, so a valid request is refused with ErrNoJobsStore.
#include <charconv>

#include "base/context.h"
#include "base/format.h"
#include "store/store.h"
#include "subcommands.h"

namespace quarnel::engine {

namespace {

// Opens the store as every job subcommand does (no deadline), so that a
// database at another schema revision is refused first.
Error withStore(const SubcommandEnv& env) {
  Result<std::unique_ptr<store::Store>> st = store::Open(Context::Background(), env.cfg.Engine);
  if (!st.ok()) return st.error();
  (*st)->Close();
  return Error();
}

}  // namespace

Error runJobRuntime(const SubcommandEnv& env) {
  if (Error err = withStore(env)) return err;
  if (env.args.empty() || env.args.front() != "local") {
    return Error::New(
        "only the local runtime remains — the Temporal companion is archived (quarnel-cp/quarnel-workflow)");
  }
  return ErrNoJobsStore;
}

Error runJobDefinition(const SubcommandEnv& env) {
  std::string_view arg = env.args.empty() ? std::string_view() : std::string_view(env.args.front());
  int64_t version = 0;
  auto [end, ec] = std::from_chars(arg.data(), arg.data() + arg.size(), version);
  if (arg.empty() || ec != std::errc() || end != arg.data() + arg.size()) {
    return Errorf("invalid job definition version %q", arg);
  }
  if (Error err = withStore(env)) return err;
  return ErrNoJobsStore;
}

}  // namespace quarnel::engine
