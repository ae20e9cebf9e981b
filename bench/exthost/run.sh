#!/usr/bin/env bash
# Extension host figures (aim: p99 of the echo with one log call under 1 ms).
#   bench/exthost/run.sh [BUILD_DIR]
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
BUILD="${1:-$ROOT/build}"
[ -f "$BUILD/build.ninja" ] || cmake -S "$ROOT" -B "$BUILD" -G Ninja >/dev/null
cmake --build "$BUILD" --target bench_exthost -j3 >/dev/null
echo "load: $(uptime)"
"$BUILD/bench/exthost/bench_exthost" "${CALLS:-2000}"
