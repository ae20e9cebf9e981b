#!/usr/bin/env bash
# bench_tenants after the machine's load:
#   bench/tenants/run.sh [BUILD_DIR] [ROUNDS]
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
BUILD="${1:-$ROOT/build}"
ROUNDS="${2:-20}"
[ -f "$BUILD/build.ninja" ] || cmake -S "$ROOT" -B "$BUILD" -G Ninja >/dev/null
cmake --build "$BUILD" --target bench_tenants dovrin-db -j3 >/dev/null
echo "load: $(uptime)"
export QUARNEL_BUILD_DIR="$BUILD"
"$BUILD/bench/tenants/bench_tenants" "$ROUNDS" 2>/dev/null
