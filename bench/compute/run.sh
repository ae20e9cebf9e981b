#!/usr/bin/env bash
# Compute providers at scale, each figure beside its baseline in one run:
#  - server discovery: POST /api/compute/{ext}/discover over NODES nodes
#    with three reported addresses each, the provider listing SERVERS
#    servers with /24 ranges (aim: p99 under 1 s), beside the same
#    "servers" call through the gateway alone;
#  - provider operations: a settler pass over OPEN running operations among
#    SETTLED settled ones (aim: under 3 s) beside the read of the open ones
#    alone, and a node's page for a node of 10,000 operations (aim: p99
#    under 50 ms) beside one of 10.
#   bench/compute/run.sh [BUILD_DIR]
# Knobs (environment): NODES (10000), SERVERS (2000), REQUESTS (30),
# SETTLED (200000), OPEN (2000), PASSES (5).
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
BUILD="${1:-$ROOT/build}"
[ -f "$BUILD/build.ninja" ] || cmake -S "$ROOT" -B "$BUILD" -G Ninja >/dev/null
cmake --build "$BUILD" --target bench_compute bench_compute_settle dovrin-db -j3 >/dev/null
export QUARNEL_BUILD_DIR="$BUILD"
echo "load: $(uptime)"
"$BUILD/bench/compute/bench_compute" --nodes "${NODES:-10000}" --servers "${SERVERS:-2000}" \
  --requests "${REQUESTS:-30}"
"$BUILD/bench/compute/bench_compute_settle" --settled "${SETTLED:-200000}" --open "${OPEN:-2000}" \
  --passes "${PASSES:-5}" --requests 50
