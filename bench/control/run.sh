#!/usr/bin/env bash
# Control API delivery figures: N enrolled nodes hold mTLS long polls against
# a control Server on a real dovrin-db; latency from before the queue call to
# the node's 200, the end-to-end delivery rate of a burst, memory per poll
# and thread count.
#   bench/control/run.sh [BUILD_DIR]
# Knobs (environment): NODES (10000), LATENCY (200 samples), BURST (1000).
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
BUILD="${1:-$ROOT/build}"
[ -f "$BUILD/build.ninja" ] || cmake -S "$ROOT" -B "$BUILD" -G Ninja >/dev/null
cmake --build "$BUILD" --target bench_control dovrin-db -j3 >/dev/null
exec "$BUILD/bench/control/bench_control" --nodes "${NODES:-10000}" --latency "${LATENCY:-200}" --burst "${BURST:-1000}"
