// Side-by-side load for dovrin-db and PostgreSQL, driven by run.sh.
//
//   bench_dovrindb commits dovrin|postgres CONNINFO CONNECTIONS SECONDS
//     Each connection owns one counter row and loops: a guarded UPDATE of its
//     row plus one event INSERT as one all-or-nothing unit, then reads the
//     row's new revision back (the next guard). Prints
//     "MODE conns=C commits=N seconds=S rate=R p50_ms=.. p99_ms=..".
//   bench_dovrindb reads CONNINFO SAMPLES
//     Fills 100,000 events and 500,000 jobs (once; skipped when present) and
//     times the engine's events page (count, then the page with a filter)
//     and a claim read (state and due time, LIMIT 1). Prints p50 and p99.
//
// dovrin: "ATOMIC UPDATE ... WHERE xid = .. AND x_rev = ..; INSERT ...; END ATOMIC"
// postgres: "BEGIN; UPDATE ... WHERE name = .. AND rev = ..; INSERT ...; COMMIT"
#include <libpq-fe.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

[[noreturn]] void Die(const std::string& what, const std::string& err) {
  std::fprintf(stderr, "bench_dovrindb: %s: %s\n", what.c_str(), err.c_str());
  std::exit(1);
}

PGconn* Connect(const char* conninfo) {
  PGconn* c = PQconnectdb(conninfo);
  if (PQstatus(c) != CONNECTION_OK) Die("connect", PQerrorMessage(c));
  return c;
}

struct Answer {
  std::string a, b;  // first row's first two cells of the last result with rows
  int updated = -1;  // rows of the last UPDATE
};

// Runs sql (one or more statements); every result must succeed.
Answer Run(PGconn* c, const std::string& sql) {
  if (!PQsendQuery(c, sql.c_str())) Die("send", PQerrorMessage(c));
  Answer ans;
  std::string failure;
  while (PGresult* r = PQgetResult(c)) {
    ExecStatusType s = PQresultStatus(r);
    if (s != PGRES_COMMAND_OK && s != PGRES_TUPLES_OK && failure.empty()) failure = PQresultErrorMessage(r);
    if (s == PGRES_TUPLES_OK && PQntuples(r) > 0) {
      ans.a = PQgetvalue(r, 0, 0);
      if (PQnfields(r) > 1) ans.b = PQgetvalue(r, 0, 1);
    }
    if (std::string(PQcmdStatus(r)).rfind("UPDATE ", 0) == 0) ans.updated = std::atoi(PQcmdTuples(r));
    PQclear(r);
  }
  if (!failure.empty()) Die("statement", failure);
  return ans;
}

double Percentile(std::vector<double>& v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  size_t i = std::min(v.size() - 1, size_t(p * double(v.size())));
  return v[i];
}

double MillisSince(Clock::time_point t) { return std::chrono::duration<double, std::milli>(Clock::now() - t).count(); }

std::string EventValues(long conn, long i) {
  std::string n = std::to_string(i), k = std::to_string(conn);
  return "('counter.bumped', 1, 1700000000000, 'engine', 'bench', 'counter', 'c" + k + "', 'r:" + k + ":" + n +
         "', '{\"n\":" + n + "}')";
}

constexpr const char* kEventInsert =
    "INSERT INTO events (event_type, event_version, occurred_at, producer, actor, aggregate, aggregate_id, "
    "dedupe_key, data) VALUES ";

void Setup(bool dovrin, PGconn* c, int conns) {
  if (dovrin) {
    Run(c, "CREATE ROWS TABLE counters (name TEXT, n INT, UNIQUE (name))");
    Run(c,
        "CREATE ROWS TABLE events (event_type TEXT, event_version INT, occurred_at INT, producer TEXT, actor TEXT, "
        "aggregate TEXT, aggregate_id TEXT, dedupe_key TEXT, data TEXT, UNIQUE (dedupe_key))");
    Run(c, "SHOW DURABILITY");
  } else {
    Run(c, "CREATE TABLE counters (name TEXT PRIMARY KEY, n BIGINT, rev BIGINT NOT NULL)");
    Run(c,
        "CREATE TABLE events (id BIGSERIAL PRIMARY KEY, event_type TEXT, event_version INT, occurred_at BIGINT, "
        "producer TEXT, actor TEXT, aggregate TEXT, aggregate_id TEXT, dedupe_key TEXT UNIQUE, data TEXT)");
    Run(c, "SHOW synchronous_commit");
  }
  for (int k = 0; k < conns; k++) {
    std::string name = "'c" + std::to_string(k) + "'";
    Run(c, dovrin ? "INSERT INTO counters (name, n) VALUES (" + name + ", 0)"
                  : "INSERT INTO counters (name, n, rev) VALUES (" + name + ", 0, 1)");
  }
}

int Commits(bool dovrin, const char* conninfo, int conns, double seconds) {
  {
    PGconn* c = Connect(conninfo);
    Setup(dovrin, c, conns);
    PQfinish(c);
  }
  std::vector<std::vector<double>> latencies(static_cast<size_t>(conns));
  std::vector<long> commits(size_t(conns), 0);
  std::atomic<int> ready{0};
  std::atomic<bool> go{false};
  std::vector<std::thread> threads;
  for (int k = 0; k < conns; k++) {
    threads.emplace_back([&, k] {
      PGconn* c = Connect(conninfo);
      const std::string name = "c" + std::to_string(k);
      const std::string read_back = dovrin ? "SELECT xid, x_rev FROM counters WHERE name = '" + name + "'"
                                           : "SELECT name, rev FROM counters WHERE name = '" + name + "'";
      Answer guard = Run(c, read_back);
      ready++;
      while (!go.load()) std::this_thread::yield();
      auto start = Clock::now();
      for (long i = 1; std::chrono::duration<double>(Clock::now() - start).count() < seconds; i++) {
        auto t0 = Clock::now();
        std::string sql;
        if (dovrin) {
          sql = "ATOMIC UPDATE counters SET n = " + std::to_string(i) + " WHERE xid = '" + guard.a +
                "' AND x_rev = " + guard.b + "; " + kEventInsert + EventValues(k, i) + "; END ATOMIC";
        } else {
          sql = "BEGIN; UPDATE counters SET n = " + std::to_string(i) + ", rev = rev + 1 WHERE name = '" + name +
                "' AND rev = " + guard.b + "; " + kEventInsert + EventValues(k, i) + "; COMMIT";
        }
        Answer a = Run(c, sql);
        if (!dovrin && a.updated != 1) Die("guard", "the guarded update matched " + std::to_string(a.updated));
        guard = Run(c, read_back);
        latencies[size_t(k)].push_back(MillisSince(t0));
        commits[size_t(k)]++;
      }
      PQfinish(c);
    });
  }
  while (ready.load() < conns) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  auto start = Clock::now();
  go = true;
  for (auto& t : threads) t.join();
  double elapsed = MillisSince(start) / 1000;
  std::vector<double> all;
  long total = 0;
  for (int k = 0; k < conns; k++) {
    all.insert(all.end(), latencies[size_t(k)].begin(), latencies[size_t(k)].end());
    total += commits[size_t(k)];
  }
  double p50 = Percentile(all, 0.50), p99 = Percentile(all, 0.99);
  std::printf("%s conns=%d commits=%ld seconds=%.2f rate=%.1f p50_ms=%.2f p99_ms=%.2f\n",
              dovrin ? "dovrin" : "postgres", conns, total, elapsed, double(total) / elapsed, p50, p99);
  return 0;
}

// ---- reads over large tables (dovrin-db only) ----

constexpr long kEvents = 100000;
constexpr long kJobs = 500000;
constexpr long kBatch = 500;

bool HasTable(PGconn* c, const std::string& table) {
  PGresult* r = PQexec(c, ("SHOW COLUMNS FROM " + table).c_str());
  bool ok = PQresultStatus(r) == PGRES_TUPLES_OK;
  PQclear(r);
  return ok;
}

void Fill(PGconn* c) {
  if (!HasTable(c, "events")) {
    Run(c,
        "CREATE ROWS TABLE events (event_type TEXT, event_version INT, occurred_at INT, producer TEXT, actor TEXT, "
        "aggregate TEXT, aggregate_id TEXT, dedupe_key TEXT, data TEXT, UNIQUE (dedupe_key))");
    for (long i = 0; i < kEvents; i += kBatch) {
      std::string sql = std::string("ATOMIC ") + kEventInsert;
      for (long j = i; j < i + kBatch; j++) {
        std::string n = std::to_string(j);
        // 20 aggregate kinds, one of them ("node") a tenth of the log.
        std::string kind = j % 10 == 0 ? "node" : "kind" + std::to_string(j % 19);
        if (j > i) sql += ", ";
        sql += "('type" + std::to_string(j % 7) + "', 1, " + std::to_string(1700000000000 + j * 1000) +
               ", 'engine', 'bench', '" + kind + "', 'a" + std::to_string(j % 1000) + "', 'd:" + n + "', '{}')";
      }
      Run(c, sql + "; END ATOMIC");
    }
  }
  if (!HasTable(c, "jobs")) {
    Run(c, "CREATE ROWS TABLE jobs (job_id TEXT, state TEXT, due_at INT, payload TEXT, UNIQUE (job_id))");
    for (long i = 0; i < kJobs; i += kBatch) {
      std::string sql = "ATOMIC INSERT INTO jobs (job_id, state, due_at, payload) VALUES ";
      for (long j = i; j < i + kBatch; j++) {
        // Most jobs are done; one in fifty waits, due at a spread of times.
        const char* state = j % 50 == 0 ? "pending" : (j % 50 == 1 ? "running" : "done");
        if (j > i) sql += ", ";
        sql += "('j" + std::to_string(j) + "', '" + state + "', " + std::to_string((j * 7919) % 1000000) + ", 'p')";
      }
      Run(c, sql + "; END ATOMIC");
    }
  }
}

void Report(const char* what, std::vector<double>& v) {
  double p50 = Percentile(v, 0.50), p99 = Percentile(v, 0.99);
  std::printf("%s samples=%zu p50_ms=%.2f p99_ms=%.2f\n", what, v.size(), p50, p99);
}

int Reads(const char* conninfo, int samples) {
  PGconn* c = Connect(conninfo);
  Fill(c);
  std::vector<double> page, claim, claim_none;
  // The first round may make the indexes the reads want; it is reported on
  // its own.
  for (int s = -1; s < samples; s++) {
    // The engine's events page, newest first: count, then the tail of the
    // filtered log in table order.
    auto t0 = Clock::now();
    Answer n = Run(c, "SELECT count(*) FROM events WHERE aggregate = 'node'");
    long total = std::atol(n.a.c_str());
    long offset = std::max(0L, total - 50 - ((s + 5) % 5) * 50);
    Run(c,
        "SELECT xid, event_type, event_version, occurred_at, producer, actor, aggregate, aggregate_id, data FROM "
        "events WHERE aggregate = 'node' LIMIT 50 OFFSET " +
            std::to_string(offset));
    page.push_back(MillisSince(t0));

    auto t1 = Clock::now();
    Run(c, "SELECT xid, x_rev, job_id FROM jobs WHERE state = 'pending' AND due_at <= " +
               std::to_string(500000 + (s + 1) * 37 % 1000) + " ORDER BY due_at LIMIT 1");
    claim.push_back(MillisSince(t1));

    auto t2 = Clock::now();
    Run(c, "SELECT xid, x_rev, job_id FROM jobs WHERE state = 'pending' AND due_at <= -1 ORDER BY due_at LIMIT 1");
    claim_none.push_back(MillisSince(t2));
  }
  std::printf("first round (may make indexes) ms: events_page=%.2f claim=%.2f claim_nothing_due=%.2f\n", page[0],
              claim[0], claim_none[0]);
  page.erase(page.begin());
  claim.erase(claim.begin());
  claim_none.erase(claim_none.begin());
  Report("events_page", page);
  Report("claim", claim);
  Report("claim_nothing_due", claim_none);
  PQfinish(c);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "commits" && argc == 6) {
    std::string side = argv[2];
    if (side != "dovrin" && side != "postgres") Die("usage", "side is dovrin or postgres");
    return Commits(side == "dovrin", argv[3], std::atoi(argv[4]), std::atof(argv[5]));
  }
  if (mode == "reads" && argc == 4) return Reads(argv[2], std::atoi(argv[3]));
  std::fprintf(stderr,
               "usage: bench_dovrindb commits dovrin|postgres CONNINFO CONNECTIONS SECONDS\n"
               "       bench_dovrindb reads CONNINFO SAMPLES\n");
  return 2;
}
