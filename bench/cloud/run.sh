#!/usr/bin/env bash
# bench_cloud after the machine's load:
#   bench/cloud/run.sh [BUILD_DIR] [ROUNDS] [placement]
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/../lib.sh"
run_db_bench cloud 10 "$@"
