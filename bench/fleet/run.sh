#!/usr/bin/env bash
# The console's fleet figures, each beside its baseline in the same run:
# the sorted node list at each of NODES nodes (aim: p99 under 30 ms and at
# most 4x the page the database cuts) beside that page, and the change-stream fan-out to STREAMS open
# streams (aim: p99 under 250 ms) beside a single stream.
#   bench/fleet/run.sh [BUILD_DIR]
# Knobs (environment): NODES ("10000 50000"), REQUESTS (200), STREAMS (1000), EVENTS (200).
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
BUILD="${1:-$ROOT/build}"
[ -f "$BUILD/build.ninja" ] || cmake -S "$ROOT" -B "$BUILD" -G Ninja >/dev/null
cmake --build "$BUILD" --target bench_fleet dovrin-db -j3 >/dev/null
BIN="$BUILD/bench/fleet/bench_fleet"
export QUARNEL_BUILD_DIR="$BUILD"
for n in ${NODES:-10000 50000}; do
  "$BIN" list --nodes "$n" --requests "${REQUESTS:-200}"
done
"$BIN" fanout --streams 1 --events "${EVENTS:-200}"
"$BIN" fanout --streams "${STREAMS:-1000}" --events "${EVENTS:-200}"
