#!/usr/bin/env bash
# Node-report-sized writes (one read, then an ATOMIC guarded UPDATE of a node
# row plus an event INSERT, about 2 KB) from THREADS threads for SECONDS s:
# first on one shared serialised connection (the store before the pool),
# then on pools of 1 and 8 connections. Prints one line per run.
#   bench/store/run.sh [BUILD_DIR]
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
BUILD="${1:-$ROOT/build}"
THREADS="${THREADS:-64}"
SECONDS_EACH="${SECONDS_EACH:-10}"
[ -f "$BUILD/build.ninja" ] || cmake -S "$ROOT" -B "$BUILD" -G Ninja >/dev/null
cmake --build "$BUILD" --target bench_store dovrin-db -j4 >/dev/null
echo "load: $(uptime)"
for run in "shared 1" "pool 1" "pool 8"; do
  set -- $run
  QUARNEL_BUILD_DIR="$BUILD" "$BUILD/bench/store/bench_store" "$1" "$2" "$THREADS" "$SECONDS_EACH" 2>/dev/null
done
