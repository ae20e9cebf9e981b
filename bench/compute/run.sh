#!/usr/bin/env bash
# Server discovery: POST /api/compute/{ext}/discover over NODES nodes with
# three reported addresses each, the provider listing SERVERS servers with
# /24 ranges (aim: p99 under 1 s), beside the same "servers" call through
# the gateway alone, in one run.
#   bench/compute/run.sh [BUILD_DIR]
# Knobs (environment): NODES (10000), SERVERS (2000), REQUESTS (30).
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
BUILD="${1:-$ROOT/build}"
[ -f "$BUILD/build.ninja" ] || cmake -S "$ROOT" -B "$BUILD" -G Ninja >/dev/null
cmake --build "$BUILD" --target bench_compute dovrin-db -j3 >/dev/null
export QUARNEL_BUILD_DIR="$BUILD"
echo "load: $(uptime)"
"$BUILD/bench/compute/bench_compute" --nodes "${NODES:-10000}" --servers "${SERVERS:-2000}" \
  --requests "${REQUESTS:-30}"
