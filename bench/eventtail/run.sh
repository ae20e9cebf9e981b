#!/usr/bin/env bash
# Commit-to-publish latency of the event tail (p50, p99 over EVENTS events;
# the aim is p99 under 50 ms). Exit status 2 when p99 misses the aim.
#   bench/eventtail/run.sh [BUILD_DIR]
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
BUILD="${1:-$ROOT/build-storecore}"
EVENTS="${EVENTS:-1000}"
[ -f "$BUILD/build.ninja" ] || cmake -S "$ROOT" -B "$BUILD" -G Ninja >/dev/null
cmake --build "$BUILD" --target bench_eventtail dovrin-db -j4 >/dev/null
QUARNEL_BUILD_DIR="$BUILD" "$BUILD/bench/eventtail/bench_eventtail" "$EVENTS" 2>/dev/null
