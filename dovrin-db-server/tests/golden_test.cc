// psql scripts against the real server, compared with their recorded output.
// Each tests/golden/NAME.sql runs in a fresh server as the administrator
// (psql -X -q -v ON_ERROR_STOP=0, connection settings from the environment);
// its standard output and error, with the port replaced by PORT, Unix
// millisecond times by UNIX_MS and backend pids by N, must equal
// NAME.out. QUARNEL_UPDATE_GOLDEN=1 rewrites the .out files instead; review
// the difference before committing it.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>

#include "testing/dovrindb_server.h"

namespace quarnel::dovrindb_server {
namespace {

namespace fs = std::filesystem;

std::vector<std::string> Scripts() {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(QUARNEL_GOLDEN_DIR)) {
    if (e.path().extension() == ".sql") names.push_back(e.path().stem().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

std::string ReadFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

class GoldenTest : public quarnel::testing::DovrinDbTest, public ::testing::WithParamInterface<std::string> {};

TEST_P(GoldenTest, MatchesRecordedOutput) {
  const std::string name = GetParam();
  std::string cmd = "cd " QUARNEL_GOLDEN_DIR " && env PGHOST=127.0.0.1 PGPORT=" + std::to_string(db().port()) +
                    " PGUSER=" + db().admin_user() + " PGPASSWORD=" + db().admin_password() +
                    " PGDATABASE=" + db().admin_user() + " PGSSLMODE=disable PGCONNECT_TIMEOUT=10 PGAPPNAME=golden" +
                    " timeout 60 psql -X -q -v ON_ERROR_STOP=0 -f " + name + ".sql 2>&1";
  std::string out;
  FILE* p = popen(cmd.c_str(), "r");
  ASSERT_NE(p, nullptr);
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  pclose(p);
  out = std::regex_replace(out, std::regex("port [0-9]+"), "port PORT");
  out = std::regex_replace(out, std::regex("\\b1[0-9]{12}\\b"), "UNIX_MS");
  out = std::regex_replace(out, std::regex("process with PID [0-9]+"), "process with PID N");

  fs::path expected_path = fs::path(QUARNEL_GOLDEN_DIR) / (name + ".out");
  const char* update = std::getenv("QUARNEL_UPDATE_GOLDEN");
  if (update && std::string(update) == "1") {
    std::ofstream(expected_path, std::ios::binary) << out;
    GTEST_SKIP() << "rewrote " << expected_path;
  }
  ASSERT_TRUE(fs::exists(expected_path)) << "no recorded output " << expected_path << "; got:\n" << out;
  EXPECT_EQ(out, ReadFile(expected_path)) << "server log:\n" << db().Log();
}

INSTANTIATE_TEST_SUITE_P(Scripts, GoldenTest, ::testing::ValuesIn(Scripts()),
                         [](const ::testing::TestParamInfo<std::string>& i) { return i.param; });

}  // namespace
}  // namespace quarnel::dovrindb_server
