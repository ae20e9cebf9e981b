#!/usr/bin/env bash
# Every mode of bench_jobs, one line each, after the machine's load:
#   pickup   AcceptJobOperation + Wake until the run starts, RUNS times
#   cycles   claim -> heartbeat -> complete on 1 and on 2 contending Stores
#   many     JOBS jobs due every second for SECONDS_EACH s: lag, threads, RSS
#   history  claim and ListJobOperations at 10,000 and 500,000 rows
#   liveness the liveness run over 10,000 enrolled nodes, quiet and with
#            1,000 transitions a run
#   bench/jobs/run.sh [BUILD_DIR]
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
BUILD="${1:-$ROOT/build}"
RUNS="${RUNS:-1000}"
JOBS="${JOBS:-1000}"
SECONDS_EACH="${SECONDS_EACH:-20}"
[ -f "$BUILD/build.ninja" ] || cmake -S "$ROOT" -B "$BUILD" -G Ninja >/dev/null
cmake --build "$BUILD" --target bench_jobs dovrin-db -j3 >/dev/null
echo "load: $(uptime)"
B="$BUILD/bench/jobs/bench_jobs"
export QUARNEL_BUILD_DIR="$BUILD"
"$B" pickup "$RUNS" 2>/dev/null
"$B" cycles 1 "$SECONDS_EACH" 2>/dev/null
"$B" cycles 2 "$SECONDS_EACH" 2>/dev/null
"$B" many "$JOBS" "$SECONDS_EACH" 2>/dev/null
"$B" history 10000 2>/dev/null
"$B" history 500000 2>/dev/null
"$B" liveness 10000 1000 2>/dev/null
