#!/usr/bin/env bash
# bench_commercial after the machine's load:
#   bench/commercial/run.sh [BUILD_DIR] [ROUNDS]
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
BUILD="${1:-$ROOT/build}"
ROUNDS="${2:-200}"
[ -f "$BUILD/build.ninja" ] || cmake -S "$ROOT" -B "$BUILD" -G Ninja >/dev/null
cmake --build "$BUILD" --target bench_commercial dovrin-db -j3 >/dev/null
echo "load: $(uptime)"
export QUARNEL_BUILD_DIR="$BUILD"
"$BUILD/bench/commercial/bench_commercial" "$ROUNDS" 2>/dev/null
