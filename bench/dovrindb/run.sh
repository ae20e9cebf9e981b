#!/usr/bin/env bash
# Commits per second of dovrin-db against PostgreSQL 15 on this machine: one
# connection, strict durability / synchronous_commit on, loopback, the same
# guarded UPDATE + INSERT per commit. Not part of the test command.
#   bench/dovrindb/run.sh [SECONDS]   (default 10; BUILD_DIR defaults to build-dbwire)
set -euo pipefail
ROOT="$(cd "$(dirname "$0")/../.." && pwd)"
SECS="${1:-10}"
BUILD_DIR="${BUILD_DIR:-$ROOT/build-dbwire}"
PGBIN=/usr/lib/postgresql/15/bin

if [ ! -f "$BUILD_DIR/build.ninja" ]; then cmake -S "$ROOT" -B "$BUILD_DIR" -G Ninja >/dev/null; fi
BIN="$BUILD_DIR/dovrin-db-server/dovrin-db"
if ! cmake --build "$BUILD_DIR" -j 4 --target dovrin-db >/dev/null 2>&1; then
  [ -x "$BIN" ] || { echo "run.sh: cannot build dovrin-db" >&2; exit 1; }
  echo "run.sh: build failed, using the existing $BIN" >&2
fi

WORK="$(mktemp -d /var/tmp/dovrindb-bench-XXXXXX)"
DB_PID=""; PG_STARTED=""
cleanup() {
  if [ -n "$DB_PID" ]; then kill "$DB_PID" 2>/dev/null || true; wait "$DB_PID" 2>/dev/null || true; fi
  if [ -n "$PG_STARTED" ]; then runuser -u postgres -- "$PGBIN/pg_ctl" -D "$WORK/pg" -m fast stop >/dev/null 2>&1 || true; fi
  rm -rf "$WORK"
}
trap cleanup EXIT

g++ -O2 -std=c++20 -I/usr/include/postgresql -o "$WORK/commit_bench" "$ROOT/bench/dovrindb/commit_bench.cc" -lpq

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }

# dovrin-db
PW="$(head -c 16 /dev/urandom | od -An -tx1 | tr -d ' \n')"
umask 077; printf '%s' "$PW" > "$WORK/pw"; umask 022
"$BIN" --data-dir "$WORK/dovrin" --listen 127.0.0.1:0 \
  --admin-password-file "$WORK/pw" --ready-file "$WORK/ready" 2>"$WORK/dovrin.log" &
DB_PID=$!
for _ in $(seq 500); do [ -s "$WORK/ready" ] && break; sleep 0.02; done
DB_PORT="$(cat "$WORK/ready")"
PGPASSWORD="$PW" psql -X -q "host=127.0.0.1 port=$DB_PORT user=dovrin dbname=dovrin sslmode=disable" \
  -c "CREATE DATABASE bench" -c "SHOW DURABILITY" >/dev/null

# PostgreSQL 15, its own cluster as the postgres user
mkdir -p "$WORK/pg" && chown postgres "$WORK" "$WORK/pg"
runuser -u postgres -- "$PGBIN/initdb" -D "$WORK/pg" -A trust -U bench >/dev/null
PG_PORT="$(free_port)"
runuser -u postgres -- "$PGBIN/pg_ctl" -D "$WORK/pg" -l "$WORK/pg.log" -w \
  -o "-c listen_addresses=127.0.0.1 -c port=$PG_PORT -c unix_socket_directories=$WORK/pg -c fsync=on -c synchronous_commit=on" start >/dev/null
PG_STARTED=1
psql -X -q "host=127.0.0.1 port=$PG_PORT user=bench dbname=postgres" -c "CREATE DATABASE bench" >/dev/null

D="$("$WORK/commit_bench" dovrin "host=127.0.0.1 port=$DB_PORT user=dovrin password=$PW dbname=bench sslmode=disable" "$SECS")"
P="$("$WORK/commit_bench" postgres "host=127.0.0.1 port=$PG_PORT user=bench dbname=bench sslmode=disable" "$SECS")"
echo "$D"
echo "$P"
python3 - "$D" "$P" <<'PY'
import sys
rate = lambda line: float(line.split("rate=")[1].split()[0])
d, p = rate(sys.argv[1]), rate(sys.argv[2])
print(f"ratio dovrin-db/postgres = {d / p:.2f}x")
PY
