#!/usr/bin/env bash
# Node report ingestion (ReportHealth + RecordProcesses + RecordLogs, a
# 200-process snapshot and 20 log lines) over NODES nodes for SECONDS s, side
# by side for store pools of 8 (the engine's default) and 16 connections:
# flat out, then paced at RATE reports/s (10,000 nodes every 30 s is about
# 333). Prints the machine's load around the runs and one line per run.
#   bench/ingest/run.sh [BUILD_DIR]
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
BUILD="${1:-$ROOT/build}"
NODES="${NODES:-10000}"
THREADS="${THREADS:-32}"
POOLS="${POOLS:-8 16}"
SECONDS_EACH="${SECONDS_EACH:-30}"
RATE="${RATE:-333}"
[ -f "$BUILD/build.ninja" ] || cmake -S "$ROOT" -B "$BUILD" -G Ninja >/dev/null
cmake --build "$BUILD" --target bench_ingest dovrin-db -j3 >/dev/null
echo "load: $(uptime)"
for pool in $POOLS; do
  for rate in 0 "$RATE"; do
    QUARNEL_BUILD_DIR="$BUILD" "$BUILD/bench/ingest/bench_ingest" "$NODES" "$THREADS" "$pool" "$SECONDS_EACH" "$rate" \
      2>/dev/null
  done
done
echo "load: $(uptime)"
