// The engine's command line as an operator meets it: the subcommand dispatch
// in-process, and the built binary against a real dovrin-db server.
#include "engine.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>

#include "base/process.h"
#include "config/config.h"
#include "dovrin-db-clients/dovrindb.h"
#include "testing/dovrindb_server.h"

namespace quarnel::engine {
namespace {

namespace fs = std::filesystem;

// A fresh directory for one test, removed with its contents when the object goes. The error code
// overload keeps a failed removal from throwing out of the destructor.
struct TempDir {
  fs::path path;
  TempDir() {
    // mkdtemp replaces the X's in place, so the template has to be a writable string.
    std::string tmpl = (fs::temp_directory_path() / "quarnel-engine-test-XXXXXX").string();
    path = ::mkdtemp(tmpl.data());
  }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
};

// The status stays at -1 unless the binary ran and exited by itself, so a failed start cannot pass
// for an expected exit status.
struct Ran {
  int status = -1;
  std::string out, err;
};

std::string readFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Runs the built binary in `cwd` and collects its exit status and output.
Ran runBinary(const std::vector<std::string>& args, const fs::path& cwd) {
  // The environment variable, when set, wins over the directory fixed at build time.
  const char* build = std::getenv("QUARNEL_BUILD_DIR");
  quarnel::ProcessOptions opts;
  opts.argv = {std::string(build ? build : QUARNEL_BUILD_DIR) + "/cmd/quarnel-engine/quarnel-engine"};
  opts.argv.insert(opts.argv.end(), args.begin(), args.end());
  opts.dir = cwd.string();
  // Both streams go to files in the working directory and are read once the process has ended, so
  // no pipe has to be emptied while it runs.
  const fs::path out_file = cwd / ".stdout", err_file = cwd / ".stderr";
  opts.out = quarnel::Stdio::File(out_file.string());
  opts.err = quarnel::Stdio::File(err_file.string());
  Ran r;
  auto proc = quarnel::Process::Start(opts);
  if (!proc.ok()) {
    r.err = proc.error().message();
    return r;
  }
  auto status = proc->Wait(Context::Background());
  // Death by a signal counts as -1, as does a failed wait; the code is used only when the process
  // ended without a signal.
  r.status = status.ok() && status->signal == 0 ? status->code : -1;
  r.out = readFile(out_file);
  r.err = readFile(err_file);
  return r;
}

// ASSERT returns from this helper alone: a failed save marks the test as failed, but the caller
// runs on.
void writeConfig(const fs::path& path, const config::Engine& eng) {
  config::Config cfg;
  cfg.Engine = eng;
  Error err = config::Save(path.string(), cfg);
  ASSERT_TRUE(err.ok()) << err.message();
}

// Stands in for the terminal and the log. The logger's callback holds this object's address and
// term() hands out references to its streams, so the object must stay where it is while either is
// in use.
struct Captured {
  std::ostringstream out, err, log;
  log::Logger logger{
      std::make_shared<log::TextHandler>(log::Level::kInfo, [this](std::string_view line) { log << line; })};
  Terminal term() { return {out, err}; }
};

TEST(Subcommand, WithoutADatabaseEveryNameGetsTheInstallText) {
  TempDir dir;
  const std::string path = (dir.path / "absent.json").string();
  // The unknown name gets the same text as the real ones because the database address is checked
  // before the name is looked up.
  for (const char* name : {"migrate", "migrate-status", "frobnicate"}) {
    Captured c;
    EXPECT_EQ(runSubcommand({name}, path, c.logger, c.term()), 1) << name;
    EXPECT_EQ(c.err.str(),
              "no database configured in " + path + " — run the engine with no arguments to install first\n");
    EXPECT_EQ(c.out.str(), "");
  }
}

// The address needs no server behind it: the lookup fails before a subcommand could connect, and
// nothing is logged. The quote inside the name shows that it is printed escaped.
TEST(Subcommand, UnknownNameOnAConfiguredSystemGetsTheUsageText) {
  TempDir dir;
  const fs::path path = dir.path / "c.json";
  writeConfig(path, {.Addr = "127.0.0.1:1", .User = "u", .Pass = "p", .DB = "d", .TLS = false});
  Captured c;
  EXPECT_EQ(runSubcommand({"frob\"nicate"}, path.string(), c.logger, c.term()), 2);
  EXPECT_EQ(c.err.str(),
            "unknown command \"frob\\\"nicate\" (want: migrate, migrate-status, reset-password <username>, "
            "job-runtime <local>, job-definition <1|2>)\n");
  EXPECT_EQ(c.log.str(), "");
}

// A file that exists but does not parse must fail as a configuration error; taken for an empty
// configuration, it would send the operator off to install again.
TEST(Subcommand, UnreadableConfigurationIsAConfigFailure) {
  TempDir dir;
  const fs::path path = dir.path / "c.json";
  std::ofstream(path) << "{ not json";
  Captured c;
  EXPECT_EQ(runSubcommand({"migrate"}, path.string(), c.logger, c.term()), 1);
  EXPECT_NE(c.log.str().find("level=ERROR msg=config err="), std::string::npos) << c.log.str();
}

TEST(Subcommand, FailuresAreLoggedUnderTheSubcommandsName) {
  TempDir dir;
  const fs::path path = dir.path / "c.json";
  // Nothing listens on port 1.
  writeConfig(path, {.Addr = "127.0.0.1:1", .User = "u", .Pass = "p", .DB = "d", .TLS = false});
  for (const char* name : {"migrate", "migrate-status"}) {
    Captured c;
    EXPECT_EQ(runSubcommand({name}, path.string(), c.logger, c.term()), 1) << name;
    // The subcommand's name is the log message itself, and the store's error follows as a quoted
    // value.
    EXPECT_NE(c.log.str().find(std::string("level=ERROR msg=") + name + " err=\"store: connect: "), std::string::npos)
        << c.log.str();
    EXPECT_EQ(c.out.str(), "");
  }
}

class EngineBinaryTest : public quarnel::testing::DovrinDbTest {
 protected:
  void SetUp() override {
    DovrinDbTest::SetUp();
    // A failed ASSERT in the base SetUp only returned from that function, so it is checked here
    // before db() is used.
    if (HasFatalFailure()) return;
    eng_ = {
        .Addr = db().addr(), .User = db().admin_user(), .Pass = db().admin_password(), .DB = "quarnel", .TLS = false};
    dovrindb::Config cfg;
    cfg.Addr = eng_.Addr;
    cfg.User = eng_.User;
    cfg.Pass = eng_.Pass;
    // "quarnel" does not exist yet, so the first connection goes to the database named after the
    // admin user and creates it from there.
    cfg.DB = eng_.User;
    auto admin = dovrindb::Connect(Context::Background(), cfg);
    ASSERT_TRUE(admin.ok()) << admin.error().message();
    Error made = (*admin)->Exec(Context::Background(), "CREATE DATABASE quarnel");
    ASSERT_TRUE(made.ok()) << made.message();
    writeConfig(dir_.path / "c.json", eng_);
  }

  Ran run(const std::vector<std::string>& args) { return runBinary(args, dir_.path); }

  TempDir dir_;
  config::Engine eng_;
};

// Follows one database from empty to current: status, migrate, status again. The steps build on
// each other, hence the ASSERTs on the exit statuses.
TEST_F(EngineBinaryTest, MigrateThenStatus) {
  Ran before = run({"-config", "c.json", "migrate-status"});
  ASSERT_EQ(before.status, 0) << before.err;
  // The two numbers measure different things: 111 is the schema revision this binary wants, 100
  // the count of scripts. Revisions have gaps, such as the one between 0100 and 0109.
  EXPECT_TRUE(
      before.out.starts_with("database schema: 0\nthis binary:     111\n\n100 pending migration(s) — run "
                             "'migrate' to apply:\n  0001_baseline\n  0002_nodes\n"))
      << before.out;
  // The list is not in numeric order: 0093 stands before 0092, 0091 and 0090. The test pins the
  // order as printed, so sorting the list would break it.
  EXPECT_TRUE(
      before.out.ends_with("  0089_plan_groups\n  0093_cloud_setup_claims\n  0092_cloud_instance_endpoints\n"
                           "  0091_tenants\n  0090_plan_groups_backfill\n  0094_credit_requests\n"
                           "  0095_org_login_conflicts\n  0096_org_login_unique_name\n  0099_dns_record_keys\n"
                           "  0100_dns_record_keys_backfill\n  0109_sale_requests\n  0111_market_bundles_public\n"))
      << before.out;

  Ran migrated = run({"-config", "c.json", "migrate"});
  ASSERT_EQ(migrated.status, 0) << migrated.err;
  EXPECT_EQ(migrated.out, "");
  // Counts one log line for each applied script, which must match the 100 reported as pending
  // above.
  std::regex applied(R"(level=INFO msg="migration applied" revision=\d+ script=)");
  auto n =
      std::distance(std::sregex_iterator(migrated.err.begin(), migrated.err.end(), applied), std::sregex_iterator());
  EXPECT_EQ(n, 100);
  EXPECT_NE(migrated.err.find("revision=43 script=event_org_backfill"), std::string::npos);
  EXPECT_NE(migrated.err.find("level=INFO msg=\"database is up to date\""), std::string::npos) << migrated.err;

  // Uses the double-dash form with "=", so both spellings of the flag are run through the real
  // binary.
  Ran after = run({"--config=c.json", "migrate-status"});
  ASSERT_EQ(after.status, 0) << after.err;
  EXPECT_EQ(after.out, "database schema: 111\nthis binary:     111\nup to date\n");
}

// A c.json with a working database lies in the directory, yet it is not read: flags stop at
// "migrate", so the default path applies and names no file.
TEST_F(EngineBinaryTest, FlagsAfterTheSubcommandAreItsArguments) {
  // The default configuration path does not exist in the working directory.
  Ran r = run({"migrate", "-config", "c.json"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err,
            "no database configured in quarnel-engine.json — run the engine with no arguments to install "
            "first\n");
}

// The first four cases end in the flag parser; the last passes it and gets its 2 from the
// subcommand lookup. Standard output stays empty even for help, which goes to standard error.
TEST_F(EngineBinaryTest, BadFlagsAndHelp) {
  struct Case {
    std::vector<std::string> args;
    int status;
  };
  const Case cases[] = {
      {{"-bogus", "migrate"}, 2},
      {{"-config"}, 2},
      {{"-h"}, 0},
      {{"--help", "migrate"}, 0},
      {{"-config", "c.json", "unheard-of"}, 2},
  };
  for (const auto& c : cases) {
    Ran r = run(c.args);
    EXPECT_EQ(r.status, c.status) << ::testing::PrintToString(c.args) << r.err;
    EXPECT_EQ(r.out, "");
  }
}

}  // namespace
}  // namespace quarnel::engine
