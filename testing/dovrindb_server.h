// A real dovrin-db server for tests: starts the built `dovrin-db` binary on a
// free 127.0.0.1 port with a fresh temporary data directory and a generated
// administrator password, waits until it accepts connections, and stops it
// (and removes the directory) on destruction. One object per server; use it
// from one thread.
//
// Tests that use it must make sure the binary is built:
//   add_dependencies(<your_test> dovrin-db)
// The binary is found at QUARNEL_BUILD_DIR "/dovrin-db-server/dovrin-db".
//
//   auto db = quarnel::testing::DovrinDbServer::Start();
//   ASSERT_TRUE(db.ok()) << db.error().message();
//   PQconnectdb((*db)->AdminUri().c_str());      // the administrator's own database
//   (*db)->Kill(); (*db)->Restart();             // crash and recover on the same data and port
//
// The server's log (standard output and error of every run) is kept in the
// temporary directory; Log() returns it, which a failing test can print.
#pragma once

#include <sys/types.h>

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "testing/process.h"

namespace quarnel::testing {

struct DovrinDbOptions {
  // Passed after the fixture's own flags, e.g. {"--version-report", "0.1.9"}
  // or {"--tls-cert", cert, "--tls-key", key}.
  std::vector<std::string> extra_flags;
  // A command the binary runs under, e.g. {"prlimit", "--nofile=256:256"}.
  std::vector<std::string> launcher;
  std::string admin_user = "dovrin";
  // Until the server must be listening.
  std::chrono::milliseconds start_timeout{30000};
};

class DovrinDbServer {
 public:
  static Result<std::unique_ptr<DovrinDbServer>> Start(DovrinDbOptions opts = {});
  ~DovrinDbServer();

  DovrinDbServer(const DovrinDbServer&) = delete;
  DovrinDbServer& operator=(const DovrinDbServer&) = delete;

  const std::string& host() const { return host_; }  // "127.0.0.1"
  int port() const { return port_; }
  std::string addr() const;  // "127.0.0.1:PORT"
  const std::string& admin_user() const { return opts_.admin_user; }
  const std::string& admin_password() const { return admin_password_; }
  const std::string& data_dir() const { return data_dir_; }
  pid_t pid() const { return proc_ ? proc_->pid() : -1; }
  bool running() const { return proc_ != nullptr; }

  // "postgres://USER:PASS@127.0.0.1:PORT/DB" with user and password
  // percent-encoded, then "?" and `query` when it is not empty.
  std::string Uri(std::string_view user, std::string_view password, std::string_view database,
                  std::string_view query = "sslmode=disable") const;
  // The administrator's URI; the database defaults to the login's own.
  std::string AdminUri(std::string_view database = {}, std::string_view query = "sslmode=disable") const;

  // SIGTERM, then waits for a clean exit (status 0); SIGKILL after 15 s.
  Error Stop();
  // SIGKILL, as a crash; waits for the process to go.
  Error Kill();
  // Starts again on the same data directory and port (stopping it first
  // when it runs); `extra_flags` replace the ones given at Start when not empty.
  Error Restart(std::vector<std::string> extra_flags = {});

  // Everything the server wrote so far, across restarts.
  std::string Log() const;

 private:
  DovrinDbServer() = default;
  Error Launch();
  Error WaitReady();

  DovrinDbOptions opts_;
  std::string host_ = "127.0.0.1";
  int port_ = 0;  // 0 until the first start picked one
  std::string tmp_dir_, data_dir_, password_file_, ready_file_, log_file_;
  std::string admin_password_;
  std::unique_ptr<Process> proc_;  // null while stopped
};

// One fresh server per test: `db()` in the test body.
class DovrinDbTest : public ::testing::Test {
 protected:
  void SetUp() override;
  // Flags for the server of this fixture; override to change them.
  virtual DovrinDbOptions ServerOptions() { return {}; }
  DovrinDbServer& db() { return *server_; }

  std::unique_ptr<DovrinDbServer> server_;
};

}  // namespace quarnel::testing
