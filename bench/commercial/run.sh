#!/usr/bin/env bash
# bench_commercial, bench_billing_views and bench_commercial_api after the
# machine's load:
#   bench/commercial/run.sh [BUILD_DIR] [ROUNDS] [plans|credit|subscriptions|payments|orgs|draft|closure|moderation|sales|cycle|views|api] [N]
# N: VIEW_ROUNDS for views, the subscriptions billed for cycle (100,000).
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/../lib.sh"
part="${3:-}"
if [ "$part" = api ]; then
  run_db_bench commercial/commercial_api 200 "${1:-}" "${2:-200}"
  exit 0
elif [ "$part" = cycle ]; then
  run_db_bench commercial 200 "${1:-}" "${2:-200}" cycle ${4:+"$4"}
elif [ "$part" != views ]; then
  run_db_bench commercial 200 "${1:-}" "${2:-200}" ${part:+"$part"}
fi
if [ -z "$part" ] || [ "$part" = views ]; then
  build="${1:-$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)/build}"
  cmake --build "$build" --target bench_billing_views dovrin-db -j3 >/dev/null
  echo "load: $(uptime)"
  QUARNEL_BUILD_DIR="$build" "$build/bench/commercial/bench_billing_views" "${4:-20}" 2>/dev/null
fi
