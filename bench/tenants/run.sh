#!/usr/bin/env bash
# bench_tenants after the machine's load:
#   bench/tenants/run.sh [BUILD_DIR] [ROUNDS]
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/../lib.sh"
run_db_bench tenants 10 "$@"
