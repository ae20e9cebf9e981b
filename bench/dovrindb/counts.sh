#!/usr/bin/env bash
# What one commit costs dovrin-db's process in hand-offs and writes: context
# switches, futex calls, pwrite and fdatasync calls per commit (perf stat on
# the server while bench_dovrindb runs its commit load), at 1, 8 and 32
# connections. Not part of the test command; needs perf and the right to
# trace the server (root, or perf_event_paranoid low enough).
#   bench/dovrindb/counts.sh [SECONDS]           (default 5)
#   BEFORE_BUILD_DIR=DIR bench/dovrindb/counts.sh also the dovrin-db built in DIR
# BUILD_DIR defaults to build/ and must hold dovrin-db and bench_dovrindb.
set -euo pipefail
ROOT="$(cd "$(dirname "$0")/../.." && pwd)"
SECS="${1:-5}"
BUILD_DIR="${BUILD_DIR:-$ROOT/build}"
BENCH="$BUILD_DIR/bench/dovrindb/bench_dovrindb"
EVENTS=context-switches,syscalls:sys_enter_futex,syscalls:sys_enter_pwrite64,syscalls:sys_enter_fdatasync,syscalls:sys_enter_epoll_wait
command -v perf >/dev/null || { echo "counts.sh: perf missing" >&2; exit 1; }

WORK="$(mktemp -d /var/tmp/dovrindb-counts-XXXXXX)"
PID=""
cleanup() {
  if [ -n "$PID" ]; then kill "$PID" 2>/dev/null || true; wait "$PID" 2>/dev/null || true; fi
  rm -rf "$WORK"
}
trap cleanup EXIT
PW="$(head -c 16 /dev/urandom | od -An -tx1 | tr -d ' \n')"
umask 077; printf '%s' "$PW" > "$WORK/pw"; umask 022

# count LABEL BUILD CONNS: one fresh server, one load, the counts per commit.
count() {
  local label=$1 build=$2 n=$3 dir="$WORK/$1-$3"
  "$build/dovrin-db-server/dovrin-db" --data-dir "$dir" --listen 127.0.0.1:0 \
    --admin-password-file "$WORK/pw" --ready-file "$dir.ready" 2>"$dir.log" &
  PID=$!
  for _ in $(seq 500); do [ -s "$dir.ready" ] && break; sleep 0.02; done
  local port; port="$(cat "$dir.ready")"
  local ci="host=127.0.0.1 port=$port user=dovrin password=$PW sslmode=disable"
  psql -X -q "$ci dbname=dovrin" -c "CREATE DATABASE b" >/dev/null
  perf stat -x, -e "$EVENTS" -p "$PID" -o "$dir.perf" 2>/dev/null &
  local perf=$!
  sleep 0.3
  local out; out="$("$BENCH" commits dovrin "$ci dbname=b" "$n" "$SECS")"
  kill -INT "$perf"; wait "$perf" || true
  kill "$PID"; wait "$PID" 2>/dev/null || true; PID=""
  local commits; commits="$(echo "$out" | sed 's/.*commits=\([0-9]*\).*/\1/')"
  awk -F, -v c="$commits" -v label="$label" -v n="$n" -v rate="$(echo "$out" | sed 's/.*rate=\([0-9.]*\).*/\1/')" '
    /^[0-9]/ { v[$3] = $1 / c }
    END {
      printf "%-7s conns=%-3d c/s=%-8.0f cs=%.2f futex=%.2f pwrite=%.2f fdatasync=%.3f epoll_wait=%.2f\n", label, n, rate,
        v["context-switches"], v["syscalls:sys_enter_futex"], v["syscalls:sys_enter_pwrite64"],
        v["syscalls:sys_enter_fdatasync"], v["syscalls:sys_enter_epoll_wait"]
    }' "$dir.perf"
}

echo "load before: $(uptime)"
for n in 1 8 32; do
  [ -n "${BEFORE_BUILD_DIR:-}" ] && count before "$BEFORE_BUILD_DIR" "$n"
  count dovrin "$BUILD_DIR" "$n"
done
echo "load after: $(uptime)"
