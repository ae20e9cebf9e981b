#!/usr/bin/env bash
# Event notifications, one line each, after the machine's load:
#   wake  AppendEvent of "invoice.issued" -> the provider's "send" through the
#         event tail, the Feed, the wake and a run, p50/p99 over EVENTS (the
#         aim is p99 under 2 s)
#   scan  one run dealing with 100 trigger events after 100,000 and
#         1,000,000 other events rows: run time and time per mail
#   throughput  events read and mailed per second by the job's commit-order
#         cursor beside the time-order cursor it replaced, in turns on one
#         database, THROUGHPUT events a turn (the aim: at most 10 % slower)
#   bench/mail/run.sh [BUILD_DIR]
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
BUILD="${1:-$ROOT/build}"
EVENTS="${EVENTS:-200}"
THROUGHPUT="${THROUGHPUT:-500}"
[ -f "$BUILD/build.ninja" ] || cmake -S "$ROOT" -B "$BUILD" -G Ninja >/dev/null
cmake --build "$BUILD" --target bench_mail dovrin-db -j3 >/dev/null
echo "load: $(uptime)"
B="$BUILD/bench/mail/bench_mail"
export QUARNEL_BUILD_DIR="$BUILD"
"$B" wake "$EVENTS" 2>/dev/null
"$B" scan 100000 2>/dev/null
"$B" scan 1000000 2>/dev/null
"$B" throughput "$THROUGHPUT" 2>/dev/null
