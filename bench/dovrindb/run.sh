#!/usr/bin/env bash
# dovrin-db against PostgreSQL 15 on this machine and disk: strict durability
# against synchronous_commit on, loopback, the same load from the same client.
# Each round runs 1, 8 and 32 connections on both servers, interleaved; every
# connection commits its own row's guarded UPDATE plus one INSERT and reads the
# revision back. Prints commits/s and p99 of each side and their ratios. Not
# part of the test command.
#   bench/dovrindb/run.sh [SECONDS] [ROUNDS]   (defaults 10 and 1)
#   READS=1 bench/dovrindb/run.sh               also the reads over large tables
#   BEFORE_BUILD_DIR=DIR bench/dovrindb/run.sh  also the dovrin-db built in DIR (an
#                                               earlier version), in the same rounds
# BUILD_DIR defaults to build/; SKIP_BUILD=1 uses the binaries found there.
set -euo pipefail
ROOT="$(cd "$(dirname "$0")/../.." && pwd)"
SECS="${1:-10}"
ROUNDS="${2:-1}"
BUILD_DIR="${BUILD_DIR:-$ROOT/build}"
PGBIN=/usr/lib/postgresql/15/bin
CONNS=(1 8 32)

[ -x "$PGBIN/postgres" ] || { echo "run.sh: PostgreSQL 15 missing (apt-get install postgresql-15)" >&2; exit 1; }
if [ -z "${SKIP_BUILD:-}" ]; then
  if [ ! -f "$BUILD_DIR/build.ninja" ]; then cmake -S "$ROOT" -B "$BUILD_DIR" -G Ninja >/dev/null; fi
  cmake --build "$BUILD_DIR" -j 4 --target dovrin-db bench_dovrindb >/dev/null
fi
BIN="$BUILD_DIR/dovrin-db-server/dovrin-db"
BENCH="$BUILD_DIR/bench/dovrindb/bench_dovrindb"

WORK="$(mktemp -d /var/tmp/dovrindb-bench-XXXXXX)"
DB_PID=""; BEFORE_PID=""; PG_STARTED=""
cleanup() {
  if [ -n "$DB_PID" ]; then kill "$DB_PID" 2>/dev/null || true; wait "$DB_PID" 2>/dev/null || true; fi
  if [ -n "$BEFORE_PID" ]; then kill "$BEFORE_PID" 2>/dev/null || true; wait "$BEFORE_PID" 2>/dev/null || true; fi
  if [ -n "$PG_STARTED" ]; then runuser -u postgres -- "$PGBIN/pg_ctl" -D "$WORK/pg" -m fast stop >/dev/null 2>&1 || true; fi
  rm -rf "$WORK"
}
trap cleanup EXIT

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }

# dovrin-db
PW="$(head -c 16 /dev/urandom | od -An -tx1 | tr -d ' \n')"
umask 077; printf '%s' "$PW" > "$WORK/pw"; umask 022
"$BIN" --data-dir "$WORK/dovrin" --listen 127.0.0.1:0 \
  --admin-password-file "$WORK/pw" --ready-file "$WORK/ready" 2>"$WORK/dovrin.log" &
DB_PID=$!
for _ in $(seq 500); do [ -s "$WORK/ready" ] && break; sleep 0.02; done
DB_PORT="$(cat "$WORK/ready")"
dv() { echo "host=127.0.0.1 port=$DB_PORT user=dovrin password=$PW dbname=$1 sslmode=disable"; }
SIDES=(dovrin postgres)
if [ -n "${BEFORE_BUILD_DIR:-}" ]; then
  "$BEFORE_BUILD_DIR/dovrin-db-server/dovrin-db" --data-dir "$WORK/before" --listen 127.0.0.1:0 \
    --admin-password-file "$WORK/pw" --ready-file "$WORK/ready-before" 2>"$WORK/before.log" &
  BEFORE_PID=$!
  for _ in $(seq 500); do [ -s "$WORK/ready-before" ] && break; sleep 0.02; done
  BEFORE_PORT="$(cat "$WORK/ready-before")"
  SIDES=(before dovrin postgres)
fi
bf() { echo "host=127.0.0.1 port=$BEFORE_PORT user=dovrin password=$PW dbname=$1 sslmode=disable"; }

# PostgreSQL 15, its own cluster as the postgres user, on the same disk
mkdir -p "$WORK/pg" && chown postgres "$WORK" "$WORK/pg"
runuser -u postgres -- "$PGBIN/initdb" -D "$WORK/pg" -A trust -U bench >/dev/null
PG_PORT="$(free_port)"
runuser -u postgres -- "$PGBIN/pg_ctl" -D "$WORK/pg" -l "$WORK/pg.log" -w \
  -o "-c listen_addresses=127.0.0.1 -c port=$PG_PORT -c unix_socket_directories=$WORK/pg -c fsync=on -c synchronous_commit=on -c max_connections=100" \
  start >/dev/null
PG_STARTED=1
pg() { echo "host=127.0.0.1 port=$PG_PORT user=bench dbname=$1 sslmode=disable"; }

echo "load before: $(uptime)"
RESULTS="$WORK/results"
: > "$RESULTS"
for round in $(seq "$ROUNDS"); do
  for n in "${CONNS[@]}"; do
    db="c${n}_r${round}"
    psql -X -q "$(dv dovrin)" -c "CREATE DATABASE $db" >/dev/null
    psql -X -q "$(pg postgres)" -c "CREATE DATABASE $db" >/dev/null
    [ -n "${BEFORE_PORT:-}" ] && psql -X -q "$(bf dovrin)" -c "CREATE DATABASE $db" >/dev/null
    # Rotate which side goes first, so none always meets the warmest disk.
    for i in "${!SIDES[@]}"; do
      side="${SIDES[$(( (i + round) % ${#SIDES[@]} ))]}"
      case "$side" in
        dovrin) "$BENCH" commits dovrin "$(dv "$db")" "$n" "$SECS" | tee -a "$RESULTS" ;;
        before) "$BENCH" commits dovrin "$(bf "$db")" "$n" "$SECS" | sed 's/^dovrin/before/' | tee -a "$RESULTS" ;;
        postgres) "$BENCH" commits postgres "$(pg "$db")" "$n" "$SECS" | tee -a "$RESULTS" ;;
      esac
    done
  done
done
echo "load after: $(uptime)"

python3 - "$RESULTS" <<'PY'
import sys, collections
runs = collections.defaultdict(lambda: collections.defaultdict(list))
for line in open(sys.argv[1]):
    f = line.split()
    kv = dict(x.split("=") for x in f[1:])
    runs[int(kv["conns"])][f[0]].append((float(kv["rate"]), float(kv["p99_ms"])))
def mean(xs): return sum(xs) / len(xs)
# Ratios against PostgreSQL; p99 ratio is PostgreSQL's p99 over dovrin-db's, so above 1.0 is better.
before = any("before" in runs[n] for n in runs)
head = f"{'conns':>5} {'dovrin c/s':>11} {'pg c/s':>9} {'ratio':>6} {'dovrin p99':>11} {'pg p99':>8} {'p99 ratio':>9}"
if before: head += f" {'before c/s':>11} {'ratio':>6} {'before p99':>11}"
print(head)
for n in sorted(runs):
    d, p = runs[n]["dovrin"], runs[n]["postgres"]
    dr, pr = mean([r for r, _ in d]), mean([r for r, _ in p])
    dp, pp = mean([q for _, q in d]), mean([q for _, q in p])
    line = f"{n:>5} {dr:>11.0f} {pr:>9.0f} {dr / pr:>5.2f}x {dp:>9.2f}ms {pp:>6.2f}ms {pp / dp:>8.2f}x"
    if before:
        b = runs[n]["before"]
        br, bp = mean([r for r, _ in b]), mean([q for _, q in b])
        line += f" {br:>11.0f} {br / pr:>5.2f}x {bp:>9.2f}ms"
    print(line)
PY

if [ -n "${READS:-}" ]; then
  psql -X -q "$(dv dovrin)" -c "CREATE DATABASE reads" >/dev/null
  "$BENCH" reads "$(dv reads)" "${SAMPLES:-200}"
fi
