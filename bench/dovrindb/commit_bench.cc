// Commits per second of one connection writing the engine's typical change:
// a guarded UPDATE of one row plus one INSERT into an events table, as one
// all-or-nothing unit, waiting for each acknowledgement.
//
//   commit_bench dovrin|postgres CONNINFO SECONDS
//
// dovrin: "ATOMIC UPDATE ... WHERE xid = .. AND x_rev = ..; INSERT ...; END ATOMIC"
// postgres: "BEGIN; UPDATE ... WHERE name = .. AND rev = ..; INSERT ...; COMMIT"
// Both are one round trip per commit. Prints "MODE commits=N seconds=S rate=R".
#include <libpq-fe.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

PGconn* g_conn = nullptr;

[[noreturn]] void Die(const std::string& what, const std::string& err) {
  std::fprintf(stderr, "commit_bench: %s: %s\n", what.c_str(), err.c_str());
  std::exit(1);
}

// Runs sql; every result must succeed. Returns the last result's first cell
// pair when asked.
void Run(const std::string& sql, std::string* a = nullptr, std::string* b = nullptr, int* updated = nullptr) {
  if (!PQsendQuery(g_conn, sql.c_str())) Die("send", PQerrorMessage(g_conn));
  std::string failure;
  while (PGresult* r = PQgetResult(g_conn)) {
    ExecStatusType s = PQresultStatus(r);
    if (s != PGRES_COMMAND_OK && s != PGRES_TUPLES_OK && failure.empty()) failure = PQresultErrorMessage(r);
    if (s == PGRES_TUPLES_OK && PQntuples(r) > 0 && a) {
      *a = PQgetvalue(r, 0, 0);
      if (b) *b = PQgetvalue(r, 0, 1);
    }
    if (updated && std::string(PQcmdStatus(r)).rfind("UPDATE ", 0) == 0) *updated = std::atoi(PQcmdTuples(r));
    PQclear(r);
  }
  if (!failure.empty()) Die("statement", failure);
}

std::string EventInsert(long i) {
  std::string n = std::to_string(i);
  return "INSERT INTO events (event_type, event_version, occurred_at, producer, actor, aggregate, aggregate_id, "
         "dedupe_key, data) VALUES ('counter.bumped', 1, 1700000000000, 'engine', 'bench', 'counter', 'c', 'r:" +
         n + "', '{\"n\":" + n + "}')";
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: commit_bench dovrin|postgres CONNINFO SECONDS\n");
    return 2;
  }
  std::string mode = argv[1];
  double seconds = std::atof(argv[3]);
  g_conn = PQconnectdb(argv[2]);
  if (PQstatus(g_conn) != CONNECTION_OK) Die("connect", PQerrorMessage(g_conn));
  bool dovrin = mode == "dovrin";

  if (dovrin) {
    Run("CREATE ROWS TABLE counters (name TEXT, n INT, UNIQUE (name))");
    Run("CREATE ROWS TABLE events (event_type TEXT, event_version INT, occurred_at INT, producer TEXT, actor TEXT, "
        "aggregate TEXT, aggregate_id TEXT, dedupe_key TEXT, data TEXT, UNIQUE (dedupe_key))");
    Run("INSERT INTO counters (name, n) VALUES ('c', 0)");
  } else {
    Run("CREATE TABLE counters (name TEXT PRIMARY KEY, n BIGINT, rev BIGINT NOT NULL)");
    Run("CREATE TABLE events (id BIGSERIAL PRIMARY KEY, event_type TEXT, event_version INT, occurred_at BIGINT, "
        "producer TEXT, actor TEXT, aggregate TEXT, aggregate_id TEXT, dedupe_key TEXT UNIQUE, data TEXT)");
    Run("INSERT INTO counters (name, n, rev) VALUES ('c', 0, 1)");
    Run("SHOW synchronous_commit", nullptr);
  }

  std::string xid, rev;
  auto read_guard = [&] {
    if (dovrin) {
      Run("SELECT xid, x_rev FROM counters WHERE name = 'c'", &xid, &rev);
    } else {
      Run("SELECT name, rev FROM counters WHERE name = 'c'", &xid, &rev);
    }
  };
  read_guard();

  long commits = 0, rereads = 0;
  long rev_step = 0;
  auto start = std::chrono::steady_clock::now();
  double elapsed = 0;
  while (elapsed < seconds) {
    long i = commits + 1;
    std::string sql;
    int updated = -1;
    if (dovrin) {
      sql = "ATOMIC UPDATE counters SET n = " + std::to_string(i) + " WHERE xid = '" + xid + "' AND x_rev = " + rev +
            "; " + EventInsert(i) + "; END ATOMIC";
    } else {
      sql = "BEGIN; UPDATE counters SET n = " + std::to_string(i) + ", rev = rev + 1 WHERE name = '" + xid +
            "' AND rev = " + rev + "; " + EventInsert(i) + "; COMMIT";
    }
    Run(sql, nullptr, nullptr, &updated);
    if (!dovrin && updated != 1) Die("guard", "the guarded update matched " + std::to_string(updated) + " rows");
    commits++;
    // The row's next revision depends on the rows the batch wrote after it;
    // from the second commit on it moves by the same step each time.
    if (commits <= 2) {
      std::string before = rev;
      read_guard();
      rev_step = std::stol(rev) - std::stol(before);
      rereads++;
    } else {
      rev = std::to_string(std::stol(rev) + rev_step);
    }
    elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  }
  std::printf("%s commits=%ld seconds=%.2f rate=%.1f rereads=%ld\n", mode.c_str(), commits, elapsed,
              double(commits) / elapsed, rereads);
  PQfinish(g_conn);
  return 0;
}
