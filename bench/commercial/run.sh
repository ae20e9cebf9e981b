#!/usr/bin/env bash
# bench_commercial after the machine's load:
#   bench/commercial/run.sh [BUILD_DIR] [ROUNDS] [plans|credit|subscriptions|payments]
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/../lib.sh"
run_db_bench commercial 200 "$@"
