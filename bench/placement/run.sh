#!/usr/bin/env bash
# bench_placement after the machine's load:
#   bench/placement/run.sh [BUILD_DIR] [ROUNDS]
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/../lib.sh"
run_db_bench placement 20 "$@"
