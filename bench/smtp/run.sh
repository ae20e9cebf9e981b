#!/usr/bin/env bash
# SMTP client figures: Send over STARTTLS with PLAIN to the aiosmtpd test
# server on loopback, 1 and 8 senders, SECONDS_EACH s each (messages per
# second, p50/p99 per message); then Compose of a 100 KiB HTML mail.
#   bench/smtp/run.sh [BUILD_DIR]
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
BUILD="${1:-$ROOT/build}"
SECONDS_EACH="${SECONDS_EACH:-10}"
[ -f "$BUILD/build.ninja" ] || cmake -S "$ROOT" -B "$BUILD" -G Ninja >/dev/null
cmake --build "$BUILD" --target bench_smtp -j3 >/dev/null
echo "load: $(uptime)"
"$BUILD/bench/smtp/bench_smtp" "$SECONDS_EACH"
