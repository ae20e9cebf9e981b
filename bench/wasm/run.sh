#!/usr/bin/env bash
# Runtime figures (aim: the C guest's call p50 under 1 ms).
#   bench/wasm/run.sh [BUILD_DIR]
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
BUILD="${1:-$ROOT/build}"
[ -f "$BUILD/build.ninja" ] || cmake -S "$ROOT" -B "$BUILD" -G Ninja >/dev/null
cmake --build "$BUILD" --target bench_wasm -j3 >/dev/null
"$BUILD/bench/wasm/bench_wasm" "${CALLS:-2000}"
