#!/usr/bin/env bash
# bench_marketplace after the machine's load:
#   bench/marketplace/run.sh [BUILD_DIR] [ROUNDS]
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
BUILD="${1:-$ROOT/build}"
ROUNDS="${2:-10}"
[ -f "$BUILD/build.ninja" ] || cmake -S "$ROOT" -B "$BUILD" -G Ninja >/dev/null
cmake --build "$BUILD" --target bench_marketplace dovrin-db -j3 >/dev/null
echo "load: $(uptime)"
export QUARNEL_BUILD_DIR="$BUILD"
"$BUILD/bench/marketplace/bench_marketplace" "$ROUNDS" 2>/dev/null
echo "load: $(uptime)"
