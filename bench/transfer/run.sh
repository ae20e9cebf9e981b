#!/usr/bin/env bash
# Migration data transfer figures: K concurrent archives of CHUNKS x 1 MiB
# uploaded, sealed and downloaded over mTLS on loopback, beside K concurrent
# plain copies of the same bytes on the same disk (`dd conv=fsync`, and 1 MiB
# files fsynced one by one), run just before and after each round.
#   bench/transfer/run.sh [BUILD_DIR]
# Knobs (environment): CHUNKS (1024), CONCURRENCY (1,8), ROUNDS (2), DIR (a folder under
# the system's temporary directory; needs CHUNKS MiB x (max K + 1) free).
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
BUILD="${1:-$ROOT/build}"
[ -f "$BUILD/build.ninja" ] || cmake -S "$ROOT" -B "$BUILD" -G Ninja >/dev/null
cmake --build "$BUILD" --target bench_transfer dovrin-db -j3 >/dev/null
echo "load before: $(cut -d' ' -f1-3 /proc/loadavg) on $(nproc) CPUs"
args=(--chunks "${CHUNKS:-1024}" --concurrency "${CONCURRENCY:-1,8}" --rounds "${ROUNDS:-2}")
[ -n "${DIR:-}" ] && args+=(--dir "$DIR")
"$BUILD/bench/transfer/bench_transfer" "${args[@]}"
echo "load after: $(cut -d' ' -f1-3 /proc/loadavg)"
