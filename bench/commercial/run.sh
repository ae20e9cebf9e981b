#!/usr/bin/env bash
# bench_commercial, then bench_billing_views, after the machine's load:
#   bench/commercial/run.sh [BUILD_DIR] [ROUNDS] [VIEW_ROUNDS]
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/../lib.sh"
run_db_bench commercial 200 "${1:-}" "${2:-200}"
build="${1:-$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)/build}"
cmake --build "$build" --target bench_billing_views -j3 >/dev/null
echo "load: $(uptime)"
QUARNEL_BUILD_DIR="$build" "$build/bench/commercial/bench_billing_views" "${3:-20}" 2>/dev/null
