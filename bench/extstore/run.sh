#!/usr/bin/env bash
# bench_extstore after the machine's load:
#   bench/extstore/run.sh [BUILD_DIR] [ROUNDS]
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/../lib.sh"
run_db_bench extstore 10 "$@"
