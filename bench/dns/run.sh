#!/usr/bin/env bash
# bench_dns after the machine's load:
#   bench/dns/run.sh [BUILD_DIR] [ROUNDS]
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/../lib.sh"
run_db_bench dns 200 "$@"
