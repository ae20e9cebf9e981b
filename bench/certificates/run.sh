#!/usr/bin/env bash
# Ensure's fast path for one host and for HOSTS hosts (one state file each,
# one directory) from 1 and 8 threads, each beside its baseline (open, lock,
# read and certificate parse of the same files), after the machine's load:
#   bench/certificates/run.sh [BUILD_DIR]
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
BUILD="${1:-$ROOT/build}"
[ -f "$BUILD/build.ninja" ] || cmake -S "$ROOT" -B "$BUILD" -G Ninja >/dev/null
cmake --build "$BUILD" --target bench_certificates -j3 >/dev/null
echo "load: $(uptime)"
"$BUILD/bench/certificates/bench_certificates" "${HOSTS:-10000}" "${CALLS:-2000}"
